#include "engines/param_check.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "model/alphabet.hpp"

namespace vireon {

namespace {

// Messages are built here only, so checking valid parameters (every alignment does, on the
// batch workers too) allocates nothing.
[[noreturn]] void refuse(const std::string& field, const std::string& what, std::string_view why,
                         std::string_view advice = {}) {
    std::string text = "vireon: params " + field + " is " + what + ": ";
    text += why;
    text += advice;
    throw std::invalid_argument(text);
}

std::string matrix_field(const AlignParams& params, std::size_t k) {
    const std::size_t N = static_cast<std::size_t>(params.alphabet->size);
    const std::string& sym = params.alphabet->symbols;
    const std::size_t r = k / N, c = k % N;
    return "matrix[" + std::to_string(r) + "][" + std::to_string(c) + "] ('" +
           printable_byte(sym[r]) + "', '" + printable_byte(sym[c]) + "')";
}

// The shortest text that reads back as x (1e+39, 2.5e+37).
template <class F>
std::string shortest(F x) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, x).ptr;
    return std::string(text, end);
}

struct GapField {
    const char* name;
    double value;
};

struct GapSide {
    GapField open, extend;
};

constexpr const char* kUseDouble =
    "use the double twin (a _double function, SeqPairDouble, SeqPairBatchDouble or "
    "BatchAlignerDouble)";

}  // namespace

void check_params_usable(const AlignParams& params) {
    for (std::size_t k = 0; k < params.matrix.size(); ++k) {
        const double s = params.matrix[k];
        if (!std::isnan(s) && s != HUGE_VAL) continue;
        const std::string field = matrix_field(params, k);
        if (std::isnan(s)) refuse(field, "NaN", "scores and gap costs must be numbers");
        refuse(field, "+inf",
               "an infinite substitution score makes every score infinite (-inf forbids a pair)");
    }
    const GapField gaps[] = {{"gap_open_a", params.gap_open_a},
                             {"gap_extend_a", params.gap_extend_a},
                             {"gap_open_b", params.gap_open_b},
                             {"gap_extend_b", params.gap_extend_b}};
    for (const auto& g : gaps) {
        if (std::isnan(g.value)) refuse(g.name, "NaN", "scores and gap costs must be numbers");
        if (g.value == -HUGE_VAL)
            refuse(g.name, "-inf",
                   "an infinite negative gap cost makes every score infinite (+inf forbids the gap)");
    }
}

void check_params_fit_float(const AlignParams& params, uint64_t path_steps) {
    constexpr float kMax = std::numeric_limits<float>::max();
    // Halfway between the largest float and 2^128: from here on a double rounds to infinity
    // (a tie goes to the even neighbour, which is 2^128). Compared, not converted: converting
    // a double beyond the float range is undefined behaviour.
    constexpr double kRoundsToInf = 0x1.ffffffp+127;
    for (std::size_t k = 0; k < params.matrix.size(); ++k) {
        const double s = params.matrix[k];
        if (s >= kRoundsToInf && s != HUGE_VAL)
            refuse(matrix_field(params, k), shortest(s),
                   "beyond the float range, a float fill rounds it to +inf, an infinite "
                   "substitution score that makes every score infinite; ",
                   kUseDouble);
    }
    const GapSide sides[] = {
        {{"gap_open_a", params.gap_open_a}, {"gap_extend_a", params.gap_extend_a}},
        {{"gap_open_b", params.gap_open_b}, {"gap_extend_b", params.gap_extend_b}}};
    for (const auto& side : sides)
        for (const GapField& g : {side.open, side.extend})
            if (g.value <= -kRoundsToInf && g.value != -HUGE_VAL)
                refuse(g.name, shortest(g.value),
                       "beyond the float range, a float fill rounds it to -inf, an infinite "
                       "negative gap cost that makes every score infinite; ",
                       kUseDouble);

    if (path_steps == 0) return;
    // The largest step magnitude and where it is: a matrix entry, or the larger cost of a
    // gap side (which then wins over the entry). Named only when refused.
    auto size_of = [](double x) { return std::isinf(x) ? 0.0 : std::fabs(x); };
    double step = 0.0;
    std::size_t entry = 0;
    const GapField* gap = nullptr;
    for (std::size_t k = 0; k < params.matrix.size(); ++k) {
        const double s = size_of(params.matrix[k]);
        if (s > step) {
            step = s;
            entry = k;
        }
    }
    for (const auto& side : sides) {
        const double s = size_of(side.open.value) + size_of(side.extend.value);
        if (s > step) {
            step = s;
            gap = size_of(side.extend.value) > size_of(side.open.value) ? &side.extend : &side.open;
        }
    }
    if (4.0 * static_cast<double>(path_steps) * step <= static_cast<double>(kMax)) return;
    const std::string why = "along a path of m + n = " + std::to_string(path_steps) +
                            " steps a float fill's sums, with their rounding, could pass the "
                            "largest float (" + shortest(kMax) + "); ";
    if (gap != nullptr) refuse(gap->name, shortest(gap->value), why, kUseDouble);
    refuse(matrix_field(params, entry), shortest(params.matrix[entry]), why, kUseDouble);
}

}  // namespace vireon
