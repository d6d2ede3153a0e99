// Refusal of parameters no alignment can use.  A NaN anywhere, a +inf substitution score
// or a -inf gap cost (an infinite reward) makes every score infinite or NaN: Viterbi fills
// would silently drop the paths through a NaN, and soft passes return NaN.  -inf scores and
// +inf gap costs stay allowed: they forbid a pair or a gap.
//
// A float fill adds its own limits: a finite double beyond the float range is an infinite
// reward once rounded, and sums along a long path of large finite values can pass the
// float range and come out as +-inf (or NaN, once an overflowed +inf meets a -inf).
#pragma once

#include <cstdint>
#include <type_traits>

#include "model/params.hpp"

namespace vireon {

// Throws std::invalid_argument naming the first offending field (matrix entries row by row
// with their index and symbols, then gap_open_a, gap_extend_a, gap_open_b, gap_extend_b).
// Every alignment entry point calls it before it aligns anything.
void check_params_usable(const AlignParams& params);

// For a Viterbi fill in float, after check_params_usable. Throws std::invalid_argument,
// naming the field and pointing to the double twins, when
//   - a matrix entry rounds to +inf in float, or a gap cost to -inf (first in the order of
//     check_params_usable), or
//   - a path of path_steps steps could sum past the largest float: 4 * path_steps * the
//     largest step magnitude > FLT_MAX, where a step's magnitude is |score| for a matrix
//     entry and |open| + |extend| for a gap side, infinite values left out (they only
//     forbid).  Every value a fill computes is a sum over one path's terms, each rounding
//     adding at most the size of the term it adds, so it stays within twice the terms'
//     sum; the other factor 2 covers sums of two half paths (linear-memory traceback).
// A problem of m rows and n columns has paths of at most m + n steps; 0 checks the values
// alone.
void check_params_fit_float(const AlignParams& params, uint64_t path_steps);

// check_params_fit_float for a float fill; double fills need nothing beyond
// check_params_usable.
template <class T>
void check_params_fit_fill(const AlignParams& params, uint64_t path_steps) {
    if constexpr (std::is_same_v<T, float>) check_params_fit_float(params, path_steps);
}

}  // namespace vireon
