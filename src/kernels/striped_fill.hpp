#pragma once
// Striped whole-table affine Viterbi fills (global and local, float and double), the
// vector counterparts of the scalar score and pointer fills.  Both run one striped core:
// the same profile, the same sweeps per row (M, X and the horizontal chain inside each
// segment, then the lazy correction across segments) and the same arithmetic, so their
// values are bit-identical to each other and to the scalar fills.
//
//  * striped_affine_fill_scores keeps the three score tables VM, VX, VY in the striped
//    layout (read them back with dp_at).
//  * striped_affine_fill_pointers keeps two rolling striped rows of scores and one
//    direction byte per cell and state in ptr_M, ptr_X, ptr_Y, striped (read them with
//    striped_index).
//
//  * striped_affine_score_only runs the same core on two rolling striped rows and keeps no
//    table: score, end cell and end state only, in O(n) memory.
//  * striped_linear_score_only is the score-only fill of the linear gap model (the open
//    costs of the record are ignored; borders are -(k * extend)): bit-identical to the
//    scalar linear fill whenever no value is NaN (no NaN or +inf score, no NaN or -inf
//    cost), since every candidate is then the linear one.  Its end state means nothing.
//
// None checks its arguments: m, n >= 0, n_symbols >= 1 and every code below n_symbols.
// Results (score, end cell and state, striped geometry) are written into the record.

#include "kernels/fill_args.hpp"

namespace vireon {

template <class T>
void striped_affine_fill_scores(StripedFillArgsT<T>& args);

template <class T>
void striped_affine_fill_pointers(StripedFillArgsT<T>& args);

extern template void striped_affine_fill_scores<float>(StripedFillArgsT<float>&);
extern template void striped_affine_fill_scores<double>(StripedFillArgsT<double>&);
extern template void striped_affine_fill_pointers<float>(StripedFillArgsT<float>&);
extern template void striped_affine_fill_pointers<double>(StripedFillArgsT<double>&);

template <class T>
void striped_affine_score_only(StripedFillArgsT<T>& args);

template <class T>
void striped_linear_score_only(StripedFillArgsT<T>& args);

extern template void striped_affine_score_only<float>(StripedFillArgsT<float>&);
extern template void striped_affine_score_only<double>(StripedFillArgsT<double>&);
extern template void striped_linear_score_only<float>(StripedFillArgsT<float>&);
extern template void striped_linear_score_only<double>(StripedFillArgsT<double>&);

}  // namespace vireon
