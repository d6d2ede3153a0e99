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
// Gap costs of either sign.  With every gap cost >= 0 a split may join two halves that
// each end as they like: a gap run cut by the middle row can only be charged a second
// open, never rewarded twice, so the halves' own optima join into a path at least as good
// as the split promised.  With any negative cost that is no longer so, and the split scan
// only joins halves whose boundary states it fixes (signed_costs below); the local front
// end then also records a path's first step itself, so that the path starts as the local
// fill lets it (no gap along the table's borders).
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
// caller sets start_state and start_value (half passes, block fills) or free_start
// (best-cell sweeps); left alone they mean a start in M at 0 and an anchored sweep.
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

// True when any gap cost, as T, is negative: the traceback then uses the split and start
// rules that hold for costs of either sign.
template <class E>
bool signed_costs(const E& e) {
    const auto c = GapCosts<value_t<E>>::of(*e.params);
    const value_t<E> zero(0);
    return c.go_a < zero || c.ge_a < zero || c.go_b < zero || c.ge_b < zero;
}

// How an optimal path crosses the middle row of a split, at column offset k from the
// rectangle's left edge.
enum class SplitKind : uint8_t {
    // The upper half ends at (mid, k) in any state, the lower one starts there afresh.
    Plain,
    // The upper half ends with a diagonal step into (mid, k): it is traced as the
    // rectangle up to (mid - 1, k - 1), then that step; the lower half starts afresh.
    ThroughM,
    // The upper half ends at (mid, k) in X and the lower half goes on inside that gap.
    ThroughX,
};

struct MidRowSplit {
    int32_t k = 0;
    SplitKind kind = SplitKind::Plain;
};

// Split scan over the results of the two half passes: the forward rows (kForwardM/X/Y)
// hold M, X, Y of the middle row from the forward pass (index k = column left + k), the
// reverse rows (kReverseM/X/Y) those of the reverse pass (index cols - k names the same
// column): f is the best upper path ending at the cell in each state, g the best lower
// path leaving it by each step, each charging every gap run it holds an open.
//
// Costs >= 0: the plain sum max(f) + max(g) never exceeds a real path (a gap run cut by
// the row is charged two opens); the crossing alternative (fX + gX) + go_b gives one open
// back for a vertical run through the row (ThroughX).
//
// signed: every candidate is the value of one path, and fixes the states the halves
// join by.  A path first meets the middle row by a diagonal or a vertical step, so
// splitting it at that cell covers every path: fM + max(g) (ThroughM), and
// fX + max(gM, gX + go_b, gY) (ThroughX: the lower half starts inside the gap, whose open
// the upper half paid).  A horizontal run along the row is never cut.
//
// Comparisons are strict, so the lowest offset wins among equal values and, at one
// column, the first alternative; with no finite candidate the split is offset 0, plain
// (or, signed, ThroughX, which every start state can follow).
template <class T, class Rows>
MidRowSplit split_scan(const Rows& hb_rows, int32_t cols, T go_b, bool signed_mode = false) {
    const T* fM = hb_rows[DpBufferT<T>::kForwardM].data();
    const T* fX = hb_rows[DpBufferT<T>::kForwardX].data();
    const T* fY = hb_rows[DpBufferT<T>::kForwardY].data();
    const T* gM = hb_rows[DpBufferT<T>::kReverseM].data();
    const T* gX = hb_rows[DpBufferT<T>::kReverseX].data();
    const T* gY = hb_rows[DpBufferT<T>::kReverseY].data();
    const T neg_max = -std::numeric_limits<T>::max();
    T best = neg_inf<T>();
    MidRowSplit split{0, signed_mode ? SplitKind::ThroughX : SplitKind::Plain};
    auto take = [&](T v, int32_t k, SplitKind kind) {
        if (v > best) {
            best = v;
            split = {k, kind};
        }
    };
    for (int32_t k = 0; k <= cols; ++k) {
        const int32_t r = cols - k;
        if (signed_mode) {
            // (Column 0 has no diagonal step into it; its fM is -inf.)
            if (k > 0) take(fM[k] + hb_detail::max3<T>(gM[r], gX[r], gY[r]), k, SplitKind::ThroughM);
            take(fX[k] + hb_detail::max3<T>(gM[r], gX[r] + go_b, gY[r]), k, SplitKind::ThroughX);
            continue;
        }
        take(hb_detail::max3<T>(fM[k], fX[k], fY[k]) + hb_detail::max3<T>(gM[r], gX[r], gY[r]), k,
             SplitKind::Plain);
        if (fX[k] >= neg_max && gX[r] >= neg_max) take((fX[k] + gX[r]) + go_b, k, SplitKind::ThroughX);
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
// entry: the state the path is in at (top, left) (DpState::M: it starts there; X or Y: it
// enters inside an open gap of that kind); exit_X: it must leave (bottom, right) in state X.
template <class E>
void hirschberg_base(E& e, const SimdKernelSet* ks, DpBufferT<typename E::value_type>& buf,
                     int32_t top, int32_t bottom, int32_t left, int32_t right, uint8_t entry,
                     bool exit_X) {
    using T = typename E::value_type;
    using namespace hirschberg_detail;
    const int32_t rows = bottom - top;
    const int32_t cols = right - left;
    if (rows == 0 && cols == 0) return;

    StripedSweepArgsT<T> a = sweep_args(e, buf, false, top, bottom, left, right);
    a.start_state = entry;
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
// order; entry and exit_X as for hirschberg_base.  Only the upper half of each split is a
// nested call; the lower half continues in the loop, so the depth grows with
// log2(rows / hb_cutoff).
template <class E>
void hirschberg_rec(E& e, const SimdKernelSet* ks, DpBufferT<typename E::value_type>& buf,
                    int32_t top, int32_t bottom, int32_t left, int32_t right, uint8_t entry,
                    bool exit_X) {
    using T = typename E::value_type;
    using namespace hirschberg_detail;
    // A cutoff below 1 would split one-row pieces forever; the setter rejects it, and the
    // recursion does not rely on that.
    const int32_t cutoff = e.hb_cutoff < 1 ? 1 : e.hb_cutoff;
    int32_t rows = bottom - top;
    if (rows <= cutoff) {
        hirschberg_base(e, ks, buf, top, bottom, left, right, entry, exit_X);
        return;
    }
    const T go_b = static_cast<T>(e.params->gap_open_b);
    const bool signed_mode = signed_costs(e);
    for (;;) {
        const int32_t cols = right - left;
        const int32_t half = rows / 2;
        const int32_t mid = top + half;
        for (auto& r : buf.hb_rows) grow_to(r, static_cast<std::size_t>(cols) + 1);

        StripedSweepArgsT<T> fwd = sweep_args(e, buf, false, top, mid, left, right);
        fwd.start_state = entry;
        fwd.out_M = buf.hb_row(DpBufferT<T>::kForwardM).data();
        fwd.out_X = buf.hb_row(DpBufferT<T>::kForwardX).data();
        fwd.out_Y = buf.hb_row(DpBufferT<T>::kForwardY).data();
        half_pass(e, ks, fwd);

        // A rectangle with exit_X is the upper piece of a ThroughX split: its path reaches
        // the corner by a vertical step, and the gap goes on below it with its open cost
        // already paid.  The reverse pass must therefore leave the corner by that vertical
        // step only; a diagonal or horizontal step out of it would stand for a path that
        // ends in another state, whose gap below is then charged no open anywhere, and a
        // split that chose it could not be followed by the base case (which ends in X).
        // So the pass starts one row up, after that step, at X = -gap_extend_b.  The open
        // of that last run is charged to no lower path, the same for all of them, so it
        // shifts every split candidate alike and changes no choice.
        const int32_t rev_bottom = exit_X ? bottom - 1 : bottom;
        StripedSweepArgsT<T> rev = sweep_args(e, buf, true, mid, rev_bottom, left, right);
        if (exit_X) {
            rev.start_state = DpState::X;
            rev.start_value = T(0) - rev.gap_extend_b;
        }
        rev.out_M = buf.hb_row(DpBufferT<T>::kReverseM).data();
        rev.out_X = buf.hb_row(DpBufferT<T>::kReverseX).data();
        rev.out_Y = buf.hb_row(DpBufferT<T>::kReverseY).data();
        half_pass(e, ks, rev);

        const MidRowSplit split = split_scan<T>(buf.hb_rows, cols, go_b, signed_mode);
        const int32_t k = split.k;
        switch (split.kind) {
            case SplitKind::Plain:
                hirschberg_rec(e, ks, buf, top, mid, left, left + k, entry, false);
                entry = DpState::M;
                break;
            case SplitKind::ThroughM:
                hirschberg_rec(e, ks, buf, top, mid - 1, left, left + k - 1, entry, false);
                e.op_path.push_back(DpState::M);
                entry = DpState::M;
                break;
            case SplitKind::ThroughX:
                hirschberg_rec(e, ks, buf, top, mid, left, left + k, entry, true);
                entry = DpState::X;
                break;
        }

        left += k;
        top = mid;
        rows = bottom - mid;
        if (rows <= cutoff) {
            hirschberg_base(e, ks, buf, top, bottom, left, right, entry, exit_X);
            return;
        }
    }
}

// Best-cell sweep of the rectangle row_lo..row_hi x col_lo..col_hi, forward from
// (row_lo, col_lo) or, with reverse, backwards from (row_hi, col_hi).  free_start: a path
// may start anywhere (local); otherwise it starts at the sweep's first corner and the far
// row and column are the table's borders.  best is the first strict maximum above 0 in
// sweep order, (best_row, best_col) its offsets from that corner and best_state the state
// holding it; (0, 0, 0, M) when no cell exceeds 0.
template <class E>
void local_sweep(E& e, const SimdKernelSet* ks, DpBufferT<typename E::value_type>& buf,
                 bool free_start, bool reverse,
                 int32_t row_lo, int32_t row_hi, int32_t col_lo, int32_t col_hi,
                 typename E::value_type& best, int32_t& best_row, int32_t& best_col,
                 uint8_t& best_state) {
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
    best_state = static_cast<uint8_t>(a.best_state);
}

// Second half of the local front end, from the end cell (r_e, c_e) the forward sweep
// found and the reverse anchored sweep's result (rev_best at offsets d_r, d_c from it,
// first_step the state holding it there: the path's first step).  Kept apart so that the
// case in which the reverse sweep finds nothing above 0 while the forward best was
// positive (possible only through rounding) can be exercised directly: the rectangle is
// then empty, and the result is score 0 with an empty path that starts and ends at the
// forward end cell.
//
// With a negative gap cost the first step is recorded here and the recursion traces the
// rest, entering in that step's state: a start on row 0 or column 0 must not open a gap
// along that border, which the global recursion inside the rectangle would allow.
template <class E>
void hirschberg_local_trace(E& e, const SimdKernelSet* ks, DpBufferT<typename E::value_type>& buf,
                            int32_t r_e, int32_t c_e, typename E::value_type rev_best, int32_t d_r,
                            int32_t d_c, uint8_t first_step) {
    using T = typename E::value_type;
    using namespace hirschberg_detail;
    if (!(rev_best > T(0)) || (d_r == 0 && d_c == 0)) {
        set_empty_local_result(e, GridCell{r_e, c_e});
        return;
    }
    const int32_t r_s = r_e - d_r;
    const int32_t c_s = c_e - d_c;
    e.op_path.clear();
    if (signed_costs(e)) {
        const uint8_t s = first_step <= DpState::Y ? first_step : uint8_t(DpState::M);
        e.op_path.push_back(s);
        const int32_t r1 = r_s + (s != DpState::Y ? 1 : 0);
        const int32_t c1 = c_s + (s != DpState::X ? 1 : 0);
        hirschberg_rec(e, ks, buf, r1, r_e, c1, c_e, s, false);
    } else {
        hirschberg_rec(e, ks, buf, r_s, r_e, c_s, c_e, DpState::M, false);
    }
    e.path_start = GridCell{r_s, c_s};
    e.viterbi_score = static_cast<double>(resum_path(e, e.path_start));
    e.end_cell = GridCell{r_e, c_e};
    e.end_state = e.op_path.empty() ? DpState::M : DpState(e.op_path.back());
    e.set_path_source(PathSource::OpPath);
}

// Local front end: forward free-start sweep for the end cell, reverse anchored sweep for
// the start cell and first step, the recursion between them, and the score re-summed
// along the path.
template <class E>
void hirschberg_local(E& e, const SimdKernelSet* ks, DpBufferT<typename E::value_type>& buf) {
    using T = typename E::value_type;
    e.op_path.clear();
    e.path_start = GridCell{0, 0};
    T best = T(0);
    int32_t r_e = 0, c_e = 0;
    uint8_t end_state = DpState::M;
    local_sweep(e, ks, buf, true, false, 0, e.m, 0, e.n, best, r_e, c_e, end_state);
    if (!(best > T(0)) || r_e < 1 || c_e < 1) {
        hirschberg_detail::set_empty_local_result(e);
        return;
    }
    T rev_best = T(0);
    int32_t d_r = 0, d_c = 0;
    uint8_t first_step = DpState::M;
    local_sweep(e, ks, buf, false, true, 0, r_e, 0, c_e, rev_best, d_r, d_c, first_step);
    hirschberg_local_trace(e, ks, buf, r_e, c_e, rev_best, d_r, d_c, first_step);
}

// Global problems: the recursion over the whole grid, then the score re-summed along the
// recorded path.
//
// When no path of finite score reaches (m, n) (forbidden gaps or pairs), the recursion
// still joins its -inf splits into some path, and that path is not an alignment of the
// problem.  Its sum is then -inf, the only way it can be: the parameter checks leave no
// +inf score and no float sum that could overflow.  The result is then no path, as a
// table fill reports it: an empty op path, score -inf, end state M.
template <class E>
void hirschberg_global(E& e, const SimdKernelSet* ks, DpBufferT<typename E::value_type>& buf) {
    e.op_path.clear();
    e.op_path.reserve(static_cast<std::size_t>(e.m) + static_cast<std::size_t>(e.n));
    e.path_start = GridCell{0, 0};
    hirschberg_rec(e, ks, buf, 0, e.m, 0, e.n, DpState::M, false);
    e.viterbi_score = static_cast<double>(hirschberg_detail::resum_path(e, e.path_start));
    if (e.viterbi_score == neg_inf<double>()) e.op_path.clear();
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
                            typename E::value_type rev_best, int32_t d_r, int32_t d_c,
                            uint8_t first_step) {
    hirschberg_local_trace(e, kernel_set_for(resolve_isa_level(e.kernel)), buf, r_e, c_e, rev_best,
                           d_r, d_c, first_step);
}

}  // namespace vireon
