// Affine row kernels (double): one row of the affine Viterbi score tables VM, VX, VY over
// the columns j_lo..j_hi, on row-major rows, so they serve full and banded tables alike.
//
// The caller sets the previous row over j_lo-1..j_hi, the current row's three values at
// column j_lo-1 and subst[j] = s(i, j) over j_lo..j_hi. Every stored value equals, bit for
// bit, what the scalar recurrence stores, for any block length >= 1:
//   * VM and VX of a column depend on the previous row only, so they are computed two
//     columns per vector (pass 1);
//   * VY is a serial chain along the row (pass 2), run over each block right after the
//     block's pass 1 while its values are still in cache. It opens from max(VM, VX) of the
//     left cell: subtracting a cost is monotone under round-to-nearest, so
//     (max(p, q) - o) - e is bit-equal to the larger of (p - o) - e and (q - o) - e.
// Results: affine_row_nw returns -inf; affine_row_sw returns the largest state value over
// the new row's columns (-inf for an empty range). Both write nothing when j_lo > j_hi.
#pragma once

#include <cstdint>

#include "kernels/isa.hpp"

namespace vireon {

// Each ISA's instances, in their own namespaces; only the one this build compiles exists.
#if defined(__x86_64__) || defined(_M_X64)
namespace sse2 {
#else
namespace neon {
#endif
// One body per model (Local: M floored at 0, the row's best value returned).
template <bool Local>
AffineRowFn affine_row;
inline constexpr AffineRowFn& affine_row_nw = affine_row<false>;
inline constexpr AffineRowFn& affine_row_sw = affine_row<true>;
}

// The build's level-0 kernels are the vector code of this architecture.
#if defined(__x86_64__) || defined(_M_X64)
using sse2::affine_row_nw;
using sse2::affine_row_sw;
#else
using neon::affine_row_nw;
using neon::affine_row_sw;
#endif

}  // namespace vireon
