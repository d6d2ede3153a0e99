#include "engines/param_check.hpp"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace vireon {

namespace {

[[noreturn]] void refuse(const std::string& field, const char* what, const char* why) {
    throw std::invalid_argument("vireon: params " + field + " is " + what + ": " + why);
}

}  // namespace

void check_params_usable(const AlignParams& params) {
    const std::size_t N = static_cast<std::size_t>(params.alphabet->size);
    const std::string& sym = params.alphabet->symbols;
    for (std::size_t k = 0; k < params.matrix.size(); ++k) {
        const double s = params.matrix[k];
        if (!std::isnan(s) && s != HUGE_VAL) continue;
        const std::size_t r = k / N, c = k % N;
        const std::string field = "matrix[" + std::to_string(r) + "][" + std::to_string(c) +
                                  "] ('" + printable_byte(sym[r]) + "', '" + printable_byte(sym[c]) + "')";
        if (std::isnan(s)) refuse(field, "NaN", "scores and gap costs must be numbers");
        refuse(field, "+inf",
               "an infinite substitution score makes every score infinite (-inf forbids a pair)");
    }
    const struct {
        const char* name;
        double value;
    } gaps[] = {{"gap_open_a", params.gap_open_a},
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

}  // namespace vireon
