// Problem options and the parsers of their lower-case Python texts.
#pragma once

#include <cstdint>
#include <string>

namespace vireon {

enum class GapModel : int32_t { Linear = 0, Affine = 1 };
enum class AlignMode : int32_t { Global = 0, Local = 1 };
enum class GradMode : int32_t { None = 0, Hard = 1, Soft = 2 };
// Auto exists only as an option value: pairs and batches resolve it before building engines.
enum class TracebackMode : int32_t { Scores = 0, Pointers = 1, Hirschberg = 2, HirschbergPmax = 3, Auto = 4 };
// The two linear-memory modes (exact and prefix-max carry of the horizontal gap).
constexpr bool is_hirschberg(TracebackMode t) noexcept {
    return t == TracebackMode::Hirschberg || t == TracebackMode::HirschbergPmax;
}
// The modes whose full fills keep direction pointers (the Hirschberg ones do for problems
// at or below their row cutoff).
constexpr bool keeps_pointers(TracebackMode t) noexcept {
    return t == TracebackMode::Pointers || is_hirschberg(t);
}
// How a pair batch spreads its pairs over the workers.
enum class Schedule : uint8_t { Dynamic = 0, Sorted = 1 };

// Exact, case-sensitive matches; anything else throws std::invalid_argument (ValueError in
// Python) naming the accepted texts.
GapModel parse_gap_model(const std::string& text);
AlignMode parse_align_mode(const std::string& text);
GradMode parse_grad_mode(const std::string& text);
TracebackMode parse_traceback(const std::string& text);
Schedule parse_schedule(const std::string& text);

const char* gap_model_name(GapModel g) noexcept;
const char* align_mode_name(AlignMode m) noexcept;
const char* grad_mode_name(GradMode g) noexcept;
// "scores" for Scores and for any value outside the enumerators.
const char* traceback_name(TracebackMode t) noexcept;
// "sorted" for Sorted, "dynamic" for anything else.
const char* schedule_name(Schedule s) noexcept;

}  // namespace vireon
