/*
 * Converts the Python-facing option texts to their enums and back. Each parser accepts only its
 * exact lower-case words and otherwise throws std::invalid_argument quoting the rejected text and
 * listing the accepted ones. Each name function maps an enum back to its word and never throws.
 */
#include "model/options.hpp"

#include <stdexcept>

namespace vireon {

// Matching is exact: "Linear" or " affine" throws, with the text echoed raw inside the quotes.
GapModel parse_gap_model(const std::string& text) {
    if (text == "linear") return GapModel::Linear;
    if (text == "affine") return GapModel::Affine;
    throw std::invalid_argument("vireon: unknown gap_model \"" + text +
                                "\" (expected \"linear\" or \"affine\")");
}

AlignMode parse_align_mode(const std::string& text) {
    if (text == "global") return AlignMode::Global;
    if (text == "local") return AlignMode::Local;
    throw std::invalid_argument("vireon: unknown mode \"" + text +
                                "\" (expected \"global\" or \"local\")");
}

GradMode parse_grad_mode(const std::string& text) {
    if (text == "hard") return GradMode::Hard;
    if (text == "soft") return GradMode::Soft;
    if (text == "none") return GradMode::None;
    throw std::invalid_argument("vireon: unknown grad_mode \"" + text +
                                "\" (expected \"hard\", \"soft\" or \"none\")");
}

TracebackMode parse_traceback(const std::string& text) {
    if (text == "auto") return TracebackMode::Auto;
    if (text == "pointers") return TracebackMode::Pointers;
    if (text == "scores") return TracebackMode::Scores;
    if (text == "hirschberg") return TracebackMode::Hirschberg;
    if (text == "hirschberg_pmax") return TracebackMode::HirschbergPmax;
    throw std::invalid_argument(
        "vireon: unknown traceback \"" + text +
        "\" (expected \"auto\", \"pointers\", \"scores\", \"hirschberg\" or \"hirschberg_pmax\")");
}

Schedule parse_schedule(const std::string& text) {
    if (text == "dynamic") return Schedule::Dynamic;
    if (text == "sorted") return Schedule::Sorted;
    throw std::invalid_argument("vireon: unknown schedule \"" + text +
                                "\" (expected \"dynamic\" or \"sorted\")");
}

// Any value other than Linear, an out-of-range cast included, names as "affine".
const char* gap_model_name(GapModel g) noexcept {
    return g == GapModel::Linear ? "linear" : "affine";
}

// Global is the fallback: anything but Local names as "global".
const char* align_mode_name(AlignMode m) noexcept {
    return m == AlignMode::Local ? "local" : "global";
}

// None and any out-of-range value both fall to the default "none".
const char* grad_mode_name(GradMode g) noexcept {
    switch (g) {
        case GradMode::Hard: return "hard";
        case GradMode::Soft: return "soft";
        default: return "none";
    }
}

// Auto has its own name here, so "auto" round-trips through parse_traceback and this function.
const char* traceback_name(TracebackMode t) noexcept {
    switch (t) {
        case TracebackMode::Pointers: return "pointers";
        case TracebackMode::Hirschberg: return "hirschberg";
        case TracebackMode::HirschbergPmax: return "hirschberg_pmax";
        case TracebackMode::Auto: return "auto";
        default: return "scores";
    }
}

const char* schedule_name(Schedule s) noexcept {
    return s == Schedule::Sorted ? "sorted" : "dynamic";
}

}  // namespace vireon
