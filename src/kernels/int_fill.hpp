#pragma once
// Exact integer form of the striped score-only fill (striped_affine_score_only and
// striped_linear_score_only), on 32-bit integer lanes.
//
// When every value the fill reads is an integer (matrix entries and the gap costs the model
// uses) and every partial sum a path can reach stays below 2^24 in magnitude, each float or
// double operation of the fill is exact, so the fill computes the same real numbers as an
// integer fill does; -inf (the borders) becomes a sentinel far below every reachable sum.
// The sign of a zero is the one thing integers cannot carry: it changes no value and no
// comparison, only the sign of a zero result, and only a negated zero border or a -0 input
// can start a -0.  So a global zero result of such a problem is left to the float fill, and
// a local result is never -0 (its best starts at +0 and only a strictly greater value
// replaces it).
//
// int_score_only runs the fill when the problem qualifies and returns true with score, end
// cell, end state and striped geometry written into args (end state: the global corner's
// state, or the local best cell's, by the tie rules of the float fill); otherwise it
// returns false and the caller runs the float fill.  linear: the linear gap model (the
// open costs of args are not read).  Same argument rules as the float fills.

#include "kernels/fill_args.hpp"

namespace vireon {

template <class T>
bool int_score_only(StripedFillArgsT<T>& args, bool linear);

extern template bool int_score_only<float>(StripedFillArgsT<float>&, bool);
extern template bool int_score_only<double>(StripedFillArgsT<double>&, bool);

}  // namespace vireon
