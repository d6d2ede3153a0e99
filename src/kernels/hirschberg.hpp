#pragma once
// Linear-memory (Hirschberg) traceback of the full affine engines.
//
// hirschberg_rec halves a rectangle of the DP grid at its middle row, finds where an
// optimal path crosses that row from a forward and a reverse half pass, and recurses
// until a piece has at most hb_cutoff rows; hirschberg_base records each such piece from
// direction bytes.  The path lands in the engine's op_path, one DpState byte per step, in
// path order.  Memory grows with the width of the grid and with hb_cutoff, never with
// the number of rows.
//
// Local problems first locate the best end cell with a free-start sweep and the start
// cell with an anchored sweep run backwards from it (local_sweep), then trace the
// rectangle between them with the same recursion.
//
// Every sweep takes the vector kernel of the engine's ISA level when that level provides
// it and the scalar counterpart otherwise; both give identical values, so the splits do
// not depend on the level. The level is resolved once per traceback and its kernel set
// (ks, nullptr for the scalar code) handed to every sweep: the direction bytes of a vector
// and a scalar block may legitimately differ, and one path must not mix them.
//
// Grid lines: grid row i lies after the first i symbols of a, grid column j after the
// first j symbols of b; a rectangle top..bottom x left..right includes both ends.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "engines/engine.hpp"
#include "kernels/hirschberg_scalar.hpp"
#include "kernels/isa.hpp"
#include "kernels/sweep_args.hpp"
#include "model/dp_buffer.hpp"

namespace vireon {

namespace hirschberg_detail {

template <class E>
using value_t = typename E::value_type;

// A record holding the engine's problem, its gap costs rounded to T and the buffer, for
// the sweep of the rectangle row_lo..row_hi x col_lo..col_hi (see set_sweep_rect). The
// caller sets start_in_x or free_start.
template <class E>
StripedSweepArgsT<value_t<E>> sweep_args(const E& e, DpBufferT<value_t<E>>& buf, bool reverse,
                                         int32_t row_lo, int32_t row_hi, int32_t col_lo,
                                         int32_t col_hi) {
    using T = value_t<E>;
    StripedSweepArgsT<T> a{};
    a.a_codes = e.a_codes;
    a.b_codes = e.b_codes;
    a.matrix = e.fill_matrix;
    a.n_symbols = e.n_symbols;
    GapCosts<T>::of(*e.params).store_into(a);
    set_sweep_rect(a, reverse, row_lo, row_hi, col_lo, col_hi);
    a.buf = &buf;
    return a;
}

// The slot of element type T among a float and a double slot of a kernel set; nullptr
// for scalar_fallback.
template <class T>
StripedSweepKernel<T> slot_of(const SimdKernelSet* s, StripedSweepKernel<float> SimdKernelSet::*f32,
                              StripedSweepKernel<double> SimdKernelSet::*f64) {
    if (s == nullptr) return nullptr;
    if constexpr (std::is_same_v<T, float>)
        return s->*f32;
    else
        return s->*f64;
}

template <class T>
StripedSweepKernel<T> last_row_slot(const SimdKernelSet* s, bool pmax) {
    return pmax ? slot_of<T>(s, &SimdKernelSet::last_row_pmax_f32, &SimdKernelSet::last_row_pmax_f64)
                : slot_of<T>(s, &SimdKernelSet::last_row_f32, &SimdKernelSet::last_row_f64);
}

template <class T>
StripedSweepKernel<T> block_pointers_slot(const SimdKernelSet* s) {
    return slot_of<T>(s, &SimdKernelSet::block_pointers_f32, &SimdKernelSet::block_pointers_f64);
}

template <class T>
StripedSweepKernel<T> best_cell_slot(const SimdKernelSet* s) {
    return slot_of<T>(s, &SimdKernelSet::best_cell_f32, &SimdKernelSet::best_cell_f64);
}

// One half pass of the engine's carry mode (prefix-max for HirschbergPmax, else exact).
template <class E>
void half_pass(const E& e, const SimdKernelSet* ks, StripedSweepArgsT<value_t<E>>& a) {
    using T = value_t<E>;
    const bool pmax = e.traceback == TracebackMode::HirschbergPmax;
    if (StripedSweepKernel<T> k = last_row_slot<T>(ks, pmax))
        k(a);
    else
        (pmax ? last_row_pmax_scalar<T> : last_row_scalar<T>)(a);
}

// Where an optimal path crosses the middle row of a split: column offset k from the
// rectangle's left edge, and whether it crosses inside one vertical gap.
struct MidRowSplit {
    int32_t k = 0;
    bool crossing = false;
};

// Split scan over the results of the two half passes: the forward rows (kForwardM/X/Y)
// hold M, X, Y of the middle row from the forward pass (index k = column left + k), the
// reverse rows (kReverseM/X/Y) those of
// the reverse pass (index cols - k names the same column).  The crossing alternative is
// a path that passes the middle row inside one vertical gap: both halves charged that
// gap's open, so one open is given back.  Comparisons are strict, so the lowest offset
// wins among equal values and a crossing equal to the plain sum is not taken; with no
// finite candidate the split is offset 0 without crossing.
template <class T, class Rows>
MidRowSplit split_scan(const Rows& hb_rows, int32_t cols, T go_b) {
    const T* fM = hb_rows[DpBufferT<T>::kForwardM].data();
    const T* fX = hb_rows[DpBufferT<T>::kForwardX].data();
    const T* fY = hb_rows[DpBufferT<T>::kForwardY].data();
    const T* gM = hb_rows[DpBufferT<T>::kReverseM].data();
    const T* gX = hb_rows[DpBufferT<T>::kReverseX].data();
    const T* gY = hb_rows[DpBufferT<T>::kReverseY].data();
    const T neg_max = -std::numeric_limits<T>::max();
    T best = neg_inf<T>();
    MidRowSplit split;
    for (int32_t k = 0; k <= cols; ++k) {
        const int32_t r = cols - k;
        const T v = hb_detail::max3<T>(fM[k], fX[k], fY[k]) + hb_detail::max3<T>(gM[r], gX[r], gY[r]);
        if (v > best) {
            best = v;
            split = {k, false};
        }
        if (fX[k] >= neg_max && gX[r] >= neg_max) {
            const T w = (fX[k] + gX[r]) + go_b;
            if (w > best) {
                best = w;
                split = {k, true};
            }
        }
    }
    return split;
}

// Score of op_path walked from cell start, in T: an X or Y step pays the open
// cost unless the step before it was of the same kind, then the extension cost.
template <class E>
value_t<E> resum_path(const E& e, GridCell start) {
    using T = value_t<E>;
    const auto [go_a, ge_a, go_b, ge_b] = GapCosts<T>::of(*e.params);
    const std::size_t n_sym = static_cast<std::size_t>(e.n_symbols);
    T sum = T(0);
    int prev = -1;
    int64_t i = start.row, j = start.col;
    for (const uint8_t s : e.op_path) {
        if (s == DpState::M) {
            ++i;
            ++j;
            sum += e.fill_matrix[n_sym * e.a_codes[i - 1] + e.b_codes[j - 1]];
        } else if (s == DpState::X) {
            if (prev != DpState::X) sum -= go_b;
            sum -= ge_b;
            ++i;
        } else {
            if (prev != DpState::Y) sum -= go_a;
            sum -= ge_a;
            ++j;
        }
        prev = s;
    }
    return sum;
}

// The result of a local problem without any cell above 0 (at: (0, 0)), or of an empty
// rectangle at the forward end cell: score 0, an empty path starting and ending at `at`.
template <class E>
void set_empty_local_result(E& e, GridCell at = GridCell{0, 0}) {
    e.op_path.clear();
    e.path_start = at;
    e.viterbi_score = 0.0;
    e.end_cell = at;
    e.end_state = DpState::M;
    e.set_path_source(PathSource::OpPath);
}

}  // namespace hirschberg_detail

// Records the path of one block of at most hb_cutoff rows (any width) from direction
// bytes: appends between max(rows, cols) and rows + cols states to op_path, in path order.
// entry_X: the path enters (top, left) inside an open vertical gap; exit_X: it must leave
// (bottom, right) in state X.
template <class E>
void hirschberg_base(E& e, const SimdKernelSet* ks, DpBufferT<typename E::value_type>& buf,
                     int32_t top, int32_t bottom, int32_t left, int32_t right, bool entry_X,
                     bool exit_X) {
    using T = typename E::value_type;
    using namespace hirschberg_detail;
    const int32_t rows = bottom - top;
    const int32_t cols = right - left;
    if (rows == 0 && cols == 0) return;

    StripedSweepArgsT<T> a = sweep_args(e, buf, false, top, bottom, left, right);
    a.start_in_x = entry_X;
    if (StripedSweepKernel<T> k = block_pointers_slot<T>(ks))
        k(a);
    else
        block_pointers_scalar<T>(a);

    uint8_t state = exit_X ? uint8_t(DpState::X)
                            : uint8_t(best_state<T>(a.corner_M, a.corner_X, a.corner_Y));
    const uint8_t* dir = buf.hb_dir.data();
    std::vector<uint8_t>& path = e.op_path;
    const std::size_t first = path.size();
    int32_t i = rows, j = cols;
    while (i > 0 || j > 0) {
        // On the block's top row only a horizontal step exists and on its left column only
        // a vertical one; the bytes say so too, and forcing it keeps the walk inside the
        // planes even for costs (infinities, NaN) that make every comparison fail.
        if (i == 0)
            state = DpState::Y;
        else if (j == 0)
            state = DpState::X;
        path.push_back(state);
        const uint8_t d = dir[block_dir_offset(a.seg_len, a.lanes, rows, state, i, j)];
        if (state == DpState::M) {
            --i;
            --j;
        } else if (state == DpState::X) {
            --i;
        } else {
            --j;
        }
        state = d == 1 ? uint8_t(DpState::X) : d == 2 ? uint8_t(DpState::Y) : uint8_t(DpState::M);
    }
    std::reverse(path.begin() + static_cast<std::ptrdiff_t>(first), path.end());
}

// Appends an optimal path of the rectangle top..bottom x left..right to op_path, in path
// order.  Only the upper half of each split is a nested call; the lower half continues in
// the loop, so the depth grows with log2(rows / hb_cutoff).
template <class E>
void hirschberg_rec(E& e, const SimdKernelSet* ks, DpBufferT<typename E::value_type>& buf,
                    int32_t top, int32_t bottom, int32_t left, int32_t right, bool entry_X,
                    bool exit_X) {
    using T = typename E::value_type;
    using namespace hirschberg_detail;
    // A cutoff below 1 would split one-row pieces forever; the setter rejects it, and the
    // recursion does not rely on that.
    const int32_t cutoff = e.hb_cutoff < 1 ? 1 : e.hb_cutoff;
    int32_t rows = bottom - top;
    if (rows <= cutoff) {
        hirschberg_base(e, ks, buf, top, bottom, left, right, entry_X, exit_X);
        return;
    }
    const T go_b = static_cast<T>(e.params->gap_open_b);
    for (;;) {
        const int32_t cols = right - left;
        const int32_t half = rows / 2;
        const int32_t mid = top + half;
        for (auto& r : buf.hb_rows) grow_to(r, static_cast<std::size_t>(cols) + 1);

        StripedSweepArgsT<T> fwd = sweep_args(e, buf, false, top, mid, left, right);
        fwd.start_in_x = entry_X;
        fwd.out_M = buf.hb_row(DpBufferT<T>::kForwardM).data();
        fwd.out_X = buf.hb_row(DpBufferT<T>::kForwardX).data();
        fwd.out_Y = buf.hb_row(DpBufferT<T>::kForwardY).data();
        half_pass(e, ks, fwd);

        // A rectangle with exit_X is the upper piece of a crossing split: its path reaches
        // the corner by a vertical step, and the gap goes on below it with its open cost
        // already paid.  The reverse pass must therefore leave the corner by that vertical
        // step only; a diagonal or horizontal step out of it would stand for a path that
        // ends in another state, whose gap below is then charged no open anywhere, and a
        // split that chose it could not be followed by the base case (which ends in X).
        // So the pass starts one row up, after that step, at X = -gap_extend_b.
        const int32_t rev_bottom = exit_X ? bottom - 1 : bottom;
        StripedSweepArgsT<T> rev = sweep_args(e, buf, true, mid, rev_bottom, left, right);
        rev.start_in_x = exit_X;
        if (exit_X) rev.start_x = T(0) - rev.gap_extend_b;
        rev.out_M = buf.hb_row(DpBufferT<T>::kReverseM).data();
        rev.out_X = buf.hb_row(DpBufferT<T>::kReverseX).data();
        rev.out_Y = buf.hb_row(DpBufferT<T>::kReverseY).data();
        half_pass(e, ks, rev);

        const MidRowSplit split = split_scan<T>(buf.hb_rows, cols, go_b);
        const int32_t k_best = split.k;
        const bool crossing = split.crossing;

        hirschberg_rec(e, ks, buf, top, mid, left, left + k_best, entry_X, crossing);

        left += k_best;
        entry_X = crossing;
        top = mid;
        rows = bottom - mid;
        if (rows <= cutoff) {
            hirschberg_base(e, ks, buf, top, bottom, left, right, entry_X, exit_X);
            return;
        }
    }
}

// Best-cell sweep of the rectangle row_lo..row_hi x col_lo..col_hi, forward from
// (row_lo, col_lo) or, with reverse, backwards from (row_hi, col_hi).  free_start: a path
// may start anywhere (local); otherwise it starts at the sweep's first corner.  best is
// the first strict maximum above 0 in sweep order and (best_row, best_col) its offsets
// from that corner; (0, 0, 0) when no cell exceeds 0.
template <class E>
void local_sweep(E& e, const SimdKernelSet* ks, DpBufferT<typename E::value_type>& buf,
                 bool free_start, bool reverse,
                 int32_t row_lo, int32_t row_hi, int32_t col_lo, int32_t col_hi,
                 typename E::value_type& best, int32_t& best_row, int32_t& best_col) {
    using T = typename E::value_type;
    using namespace hirschberg_detail;
    StripedSweepArgsT<T> a = sweep_args(e, buf, reverse, row_lo, row_hi, col_lo, col_hi);
    a.free_start = free_start;
    if (StripedSweepKernel<T> k = best_cell_slot<T>(ks))
        k(a);
    else
        local_sweep_scalar<T>(a);
    best = a.best;
    best_row = a.best_i;
    best_col = a.best_j;
}

// Second half of the local front end, from the end cell (r_e, c_e) the forward sweep
// found and the reverse anchored sweep's result (rev_best at offsets d_r, d_c from it).
// Kept apart so that the case in which the reverse sweep finds nothing above 0 while the
// forward best was positive (possible only through rounding) can be exercised directly:
// the rectangle is then empty, and the result is score 0 with an empty path that starts
// and ends at the forward end cell.
template <class E>
void hirschberg_local_trace(E& e, const SimdKernelSet* ks, DpBufferT<typename E::value_type>& buf,
                            int32_t r_e, int32_t c_e, typename E::value_type rev_best, int32_t d_r,
                            int32_t d_c) {
    using T = typename E::value_type;
    using namespace hirschberg_detail;
    if (!(rev_best > T(0)) || (d_r == 0 && d_c == 0)) {
        set_empty_local_result(e, GridCell{r_e, c_e});
        return;
    }
    const int32_t r_s = r_e - d_r;
    const int32_t c_s = c_e - d_c;
    e.op_path.clear();
    hirschberg_rec(e, ks, buf, r_s, r_e, c_s, c_e, false, false);
    e.path_start = GridCell{r_s, c_s};
    e.viterbi_score = static_cast<double>(resum_path(e, e.path_start));
    e.end_cell = GridCell{r_e, c_e};
    e.end_state = e.op_path.empty() ? DpState::M : DpState(e.op_path.back());
    e.set_path_source(PathSource::OpPath);
}

// Local front end: forward free-start sweep for the end cell, reverse anchored sweep for
// the start cell, the recursion between them, and the score re-summed along the path.
template <class E>
void hirschberg_local(E& e, const SimdKernelSet* ks, DpBufferT<typename E::value_type>& buf) {
    using T = typename E::value_type;
    e.op_path.clear();
    e.path_start = GridCell{0, 0};
    T best = T(0);
    int32_t r_e = 0, c_e = 0;
    local_sweep(e, ks, buf, true, false, 0, e.m, 0, e.n, best, r_e, c_e);
    if (!(best > T(0)) || r_e < 1 || c_e < 1) {
        hirschberg_detail::set_empty_local_result(e);
        return;
    }
    T rev_best = T(0);
    int32_t d_r = 0, d_c = 0;
    local_sweep(e, ks, buf, false, true, 0, r_e, 0, c_e, rev_best, d_r, d_c);
    hirschberg_local_trace(e, ks, buf, r_e, c_e, rev_best, d_r, d_c);
}

// Global problems: the recursion over the whole grid, then the score re-summed along the
// recorded path.
template <class E>
void hirschberg_global(E& e, const SimdKernelSet* ks, DpBufferT<typename E::value_type>& buf) {
    e.op_path.clear();
    e.op_path.reserve(static_cast<std::size_t>(e.m) + static_cast<std::size_t>(e.n));
    e.path_start = GridCell{0, 0};
    hirschberg_rec(e, ks, buf, 0, e.m, 0, e.n, false, false);
    e.viterbi_score = static_cast<double>(hirschberg_detail::resum_path(e, e.path_start));
    e.end_cell = GridCell{e.m, e.n};
    e.end_state = e.op_path.empty() ? DpState::M : DpState(e.op_path.back());
    e.set_path_source(PathSource::OpPath);
}

// The Hirschberg branch of the full affine dispatch (traceback "hirschberg" or
// "hirschberg_pmax" with more rows than hb_cutoff), on the kernel set of the level the
// dispatch resolved.  The dispatch has reset the path source to the score tables; it becomes
// the op path only once a complete path is recorded.
template <class E>
void hirschberg_traceback(E& e, const SimdKernelSet* ks, DpBufferT<typename E::value_type>& buf) {
    static_assert(!E::banded, "the linear-memory traceback is for full tables only");
    if constexpr (E::model == DpModel::SwAffine)
        hirschberg_local(e, ks, buf);
    else
        hirschberg_global(e, ks, buf);
}

// Entry points that resolve the engine's level themselves, once for the whole traceback.
template <class E>
void hirschberg_traceback(E& e, DpBufferT<typename E::value_type>& buf) {
    hirschberg_traceback(e, kernel_set_for(resolve_isa_level(e.kernel)), buf);
}
template <class E>
void hirschberg_local_trace(E& e, DpBufferT<typename E::value_type>& buf, int32_t r_e, int32_t c_e,
                            typename E::value_type rev_best, int32_t d_r, int32_t d_c) {
    hirschberg_local_trace(e, kernel_set_for(resolve_isa_level(e.kernel)), buf, r_e, c_e, rev_best,
                           d_r, d_c);
}

}  // namespace vireon
