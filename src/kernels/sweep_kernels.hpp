#pragma once
// Vector kernels of the linear-memory (Hirschberg) traceback, on the build's 128-bit
// vector level (4 float / 2 double lanes).  Each yields exactly what its scalar
// counterpart in kernels/hirschberg_scalar.hpp yields for the same record, except that
// the block pointers kernel decides an open from M against an open from X on the
// unreduced values (see striped_affine_block_pointers).
//
// Work rows are striped: with L lanes and S = ceil(ncols / L), sweep column c >= 1 sits
// at position k*L + l with k = (c-1) mod S, l = (c-1) div S, so each lane holds a run of
// consecutive columns and the horizontal chain crosses lanes only at segment ends.
//
// Tables of args.buf used (grown, never shrunk): the rolling sweep rows of hb_rows,
// sweep_profile, pmax_ramp (prefix-max only), sweep_row, block_pending_row() and hb_dir (block
// pointers only).  Output rows passed by the caller must not be any of those tables.

#include "kernels/sweep_args.hpp"

namespace vireon {

// Half pass with the exact horizontal-gap chain (lazy correction across segments):
// out_M/out_X/out_Y = the sweep's last row.  Same values as last_row_scalar.
template <class T>
void striped_affine_last_row(StripedSweepArgsT<T>& args);

// Half pass with the prefix-maximum carry: same values as last_row_pmax_scalar.
template <class T>
void striped_affine_last_row_pmax(StripedSweepArgsT<T>& args);

// Base-case block fill: direction planes in buf->hb_dir in the striped layout given by
// the reported seg_len and lanes (block_dir_offset), and the corner values.  Values and
// bytes equal block_pointers_scalar's, except for a Y byte whose left neighbour has
// M < X while the open costs absorb the difference: 1 here, 0 in the scalar fill.
template <class T>
void striped_affine_block_pointers(StripedSweepArgsT<T>& args);

// Best-cell sweep (free_start): same best, best_i, best_j as local_sweep_scalar.
template <class T>
void striped_affine_best_cell(StripedSweepArgsT<T>& args);

extern template void striped_affine_last_row<float>(StripedSweepArgsT<float>&);
extern template void striped_affine_last_row<double>(StripedSweepArgsT<double>&);
extern template void striped_affine_last_row_pmax<float>(StripedSweepArgsT<float>&);
extern template void striped_affine_last_row_pmax<double>(StripedSweepArgsT<double>&);
extern template void striped_affine_block_pointers<float>(StripedSweepArgsT<float>&);
extern template void striped_affine_block_pointers<double>(StripedSweepArgsT<double>&);
extern template void striped_affine_best_cell<float>(StripedSweepArgsT<float>&);
extern template void striped_affine_best_cell<double>(StripedSweepArgsT<double>&);

}  // namespace vireon
