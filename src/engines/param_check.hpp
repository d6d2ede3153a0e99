// Refusal of parameters no alignment can use.  A NaN anywhere, a +inf substitution score
// or a -inf gap cost (an infinite reward) makes every score infinite or NaN: Viterbi fills
// would silently drop the paths through a NaN, and soft passes return NaN.  -inf scores and
// +inf gap costs stay allowed: they forbid a pair or a gap.
#pragma once

#include "model/params.hpp"

namespace vireon {

// Throws std::invalid_argument naming the first offending field (matrix entries row by row
// with their index and symbols, then gap_open_a, gap_extend_a, gap_open_b, gap_extend_b).
// Every alignment entry point calls it before it aligns anything.
void check_params_usable(const AlignParams& params);

}  // namespace vireon
