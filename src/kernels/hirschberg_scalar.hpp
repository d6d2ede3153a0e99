#pragma once
// Scalar counterparts of the linear-memory sweep kernels.  They are the fallback when a
// vector level lacks a kernel (or the level is scalar_fallback) and the reference the
// kernels are tested against.  Each takes the same StripedSweepArgsT<T>& as its vector
// kernel, so a caller picks a function pointer and calls it:
//
//   last_row_scalar<T>         half pass, exact horizontal-gap chain
//   last_row_pmax_scalar<T>    half pass, prefix-max horizontal-gap carry
//   block_pointers_scalar<T>   base-case block fill with direction bytes (row-major)
//   local_sweep_scalar<T>      best-cell sweep (free or anchored start)
//
// Arithmetic is in T with every operation rounded on its own; "v - open - extend" is
// always two subtractions in this order.  A maximum keeps the first candidate and is
// replaced only by a strictly greater one.
//
// The step helpers in hb_detail are shared with the vector kernels, so that both form
// every value with the same operations in the same order.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "kernels/sweep_args.hpp"
#include "model/dp_buffer.hpp"
#include "model/dp_rules.hpp"

namespace vireon {

namespace hb_detail {

// Maximum that keeps the first candidate unless the second is strictly greater.
template <class T>
inline T max2(T a, T b) {
    return b > a ? b : a;
}

template <class T>
inline T max3(T a, T b, T c) {
    return max2(max2(a, b), c);
}


// The three candidates of one step into a state, from M, X and Y of the predecessor
// cell, each already reduced by its costs; value() is the state's value, dir() its
// direction byte.
template <class T>
struct Candidates {
    T m, x, y;
    T value() const { return max3<T>(m, x, y); }
    uint8_t dir() const { return best_state<T>(m, x, y); }
};

// Vertical step (into X): opens from M and Y, extends X.
template <class T>
inline Candidates<T> x_step(T m, T x, T y, T go_b, T ge_b) {
    return {(m - go_b) - ge_b, x - ge_b, (y - go_b) - ge_b};
}

// Column 0 of a block row r >= 1 (row offset `row` into the direction planes): only X is
// reachable, from the cell above; the scalar and the vector block fills share it.
template <class T>
inline void block_column0(const T* pm, const T* px, const T* py, T* cm, T* cx, T* cy,
                          uint8_t* dm, uint8_t* dx, uint8_t* dy, size_t row, T go_b, T ge_b) {
    const Candidates<T> xs = x_step(pm[0], px[0], py[0], go_b, ge_b);
    cm[0] = neg_inf<T>();
    cx[0] = xs.value();
    cy[0] = neg_inf<T>();
    dm[row] = DpState::Start;
    dx[row] = xs.dir();
    dy[row] = DpState::Start;
}

// Horizontal step (into Y): opens from M and X, extends Y.
template <class T>
inline Candidates<T> y_step(T m, T x, T y, T go_a, T ge_a) {
    return {(m - go_a) - ge_a, (x - go_a) - ge_a, y - ge_a};
}

// M, X, Y of the start cell of an anchored sweep: v0 in the start state (DpState code),
// -inf in the other two.
template <class T>
inline Candidates<T> start_cell(int32_t state, T v0) {
    const T ninf = neg_inf<T>();
    return {state == DpState::M ? v0 : ninf, state == DpState::X ? v0 : ninf,
            state == DpState::Y ? v0 : ninf};
}
template <class T>
inline Candidates<T> start_cell(const StripedSweepArgsT<T>& a) {
    return start_cell<T>(a.start_state, a.start_value);
}

// Value and state of a cell as the end of a best-cell sweep's path (ties M, X, Y): an
// anchored sweep's far row and column are table borders, where no horizontal (last row)
// or vertical (last column) step may start a local path.
template <class T>
inline T end_value(T m, T x, T y, bool no_x, bool no_y, uint8_t& state) {
    if (no_x) x = neg_inf<T>();
    if (no_y) y = neg_inf<T>();
    state = best_state<T>(m, x, y);
    return max3<T>(m, x, y);
}

// The running result of a best-cell sweep's scan: the first cell offered, in scan order,
// whose end value (end_value; anchored: the far row nr and column nc are table borders) is
// the strict maximum and above 0, and the state holding it.  Masking X or Y out only lowers
// the maximum (-inf is below every value), so a cell whose unmasked max(M, X, Y) does not
// beat the best cannot beat it masked either: most cells cost one maximum and one
// comparison, and only a cell that may win pays for the masks and its state.
template <class T>
struct BestCellScan {
    bool anchored;
    int32_t nr, nc;
    T best = T(0);
    int32_t i = 0, j = 0;
    uint8_t state = DpState::M;

    BestCellScan(bool anchored_sweep, int32_t nrows, int32_t ncols)
        : anchored(anchored_sweep), nr(nrows), nc(ncols) {}
    // Value and state of cell (r, c) as a path end.
    T end_of(int32_t r, int32_t c, T m, T x, T y, uint8_t& st) const {
        return end_value<T>(m, x, y, anchored && c == nc, anchored && r == nr, st);
    }
    void offer(int32_t r, int32_t c, T m, T x, T y) {
        if (!(max3<T>(m, x, y) > best)) return;
        uint8_t st;
        const T v = end_of(r, c, m, x, y, st);
        if (v > best) {
            best = v;
            i = r;
            j = c;
            state = st;
        }
    }
    void store_into(StripedSweepArgsT<T>& a) const {
        a.best = best;
        a.best_i = i;
        a.best_j = j;
        a.best_state = state;
    }
};

// Row 0 of an anchored sweep after its start cell s: M and X are -inf and Y is the serial
// horizontal chain out of the start cell.  Calls put(c, y, dir) for c = 1..nc in column
// order, dir being the cell's Y byte.
template <class T, class Put>
inline void start_row_chain(const Candidates<T>& s, int32_t nc, T go_a, T ge_a, Put&& put) {
    T lm = s.m, lx = s.x, ly = s.y;
    for (int32_t c = 1; c <= nc; ++c) {
        const Candidates<T> k = y_step(lm, lx, ly, go_a, ge_a);
        ly = k.value();
        put(c, ly, k.dir());
        lm = neg_inf<T>();
        lx = neg_inf<T>();
    }
}

// Symbol of a that sweep row r >= 1 consumes.
template <class T>
inline uint8_t row_symbol(const StripedSweepArgsT<T>& a, int32_t r) {
    return a.a_codes[int64_t(a.row_start) + int64_t(r - 1) * a.row_step];
}

// Symbol of b that sweep column c >= 1 consumes.
template <class T>
inline uint8_t col_symbol(const StripedSweepArgsT<T>& a, int64_t c) {
    return a.b_codes[int64_t(a.col_start) + (c - 1) * a.col_step];
}

// Substitution score of sweep cell (r, c), r, c >= 1, for alpha = row_symbol(a, r).
template <class T>
inline T subst(const StripedSweepArgsT<T>& a, uint8_t alpha, int32_t c) {
    return a.matrix[size_t(alpha) * size_t(a.n_symbols) + col_symbol(a, c)];
}

// The previous and the current row of M, X and Y in the sweep rows of hb_rows, each grown
// to width values; next_row() makes the current row the previous one.
template <class T>
struct RollingRows {
    using B = DpBufferT<T>;
    T *pm, *px, *py, *cm, *cx, *cy;
    RollingRows(B& buf, size_t width) {
        T** const rows[] = {&pm, &px, &py, &cm, &cx, &cy};
        const typename B::HbRow roles[] = {B::kSweepPrevM, B::kSweepPrevX, B::kSweepPrevY,
                                           B::kSweepCurM,  B::kSweepCurX,  B::kSweepCurY};
        for (int k = 0; k < 6; ++k) {
            grow_to(buf.hb_row(roles[k]), width);
            *rows[k] = buf.hb_row(roles[k]).data();
        }
    }
    void next_row() {
        std::swap(pm, cm);
        std::swap(px, cx);
        std::swap(py, cy);
    }
};

// One body for the half passes (exact chain or prefix-max carry) and the best-cell sweep,
// which run the same recurrences.  The best-cell sweep adds the free start (0 in state M
// on row 0, on column 0 and as a floor of M; no vertical gap down column 0) and the scan
// for the first strict maximum.
template <class T, bool Pmax, bool BestCell>
void sweep_scalar(StripedSweepArgsT<T>& a) {
    static_assert(!(Pmax && BestCell), "the best-cell sweep uses the exact chain");
    const int32_t nr = a.nrows, nc = a.ncols;
    if constexpr (BestCell) {
        a.best = T(0);
        a.best_i = 0;
        a.best_j = 0;
        a.best_state = DpState::M;
        if (nr <= 0 || nc <= 0) return;
    }
    const bool free_start = BestCell && a.free_start != 0;
    const bool anchored_scan = BestCell && !free_start;
    const size_t w = size_t(nc) + 1;
    RollingRows<T> rows(*a.buf, w);
    const T ninf = neg_inf<T>();
    const T go_a = a.gap_open_a, ge_a = a.gap_extend_a;
    const T go_b = a.gap_open_b, ge_b = a.gap_extend_b;

    // Cells are offered in sweep row-major order.
    BestCellScan<T> scan(anchored_scan, nr, nc);

    // The best-cell sweep always starts in M.
    const Candidates<T> s = BestCell ? start_cell<T>(DpState::M, T(0)) : start_cell<T>(a);
    rows.pm[0] = s.m;
    rows.px[0] = s.x;
    rows.py[0] = s.y;
    if (free_start) {
        for (int32_t c = 1; c <= nc; ++c) {
            rows.pm[c] = T(0);
            rows.px[c] = ninf;
            rows.py[c] = ninf;
        }
    } else {
        start_row_chain<T>(s, nc, go_a, ge_a, [&](int32_t c, T y, uint8_t) {
            rows.pm[c] = ninf;
            rows.px[c] = ninf;
            rows.py[c] = y;
            if (anchored_scan) scan.offer(0, c, ninf, ninf, y);
        });
    }

    const T* ramp = nullptr;
    if constexpr (Pmax) {
        if (nr > 0) {
            grow_to(a.buf->pmax_ramp, w);
            T* rp = a.buf->pmax_ramp.data();
            for (int32_t k = 0; k <= nc; ++k) rp[k] = T(k) * ge_a;
            ramp = rp;
        }
    }

    for (int32_t r = 1; r <= nr; ++r) {
        const uint8_t alpha = row_symbol(a, r);
        T *pm = rows.pm, *px = rows.px, *py = rows.py;
        T *cm = rows.cm, *cx = rows.cx, *cy = rows.cy;
        cm[0] = free_start ? T(0) : ninf;
        cx[0] = free_start ? ninf : x_step(pm[0], px[0], py[0], go_b, ge_b).value();
        cy[0] = ninf;
        if (anchored_scan) scan.offer(r, 0, cm[0], cx[0], cy[0]);
        T p = ninf;  // prefix-max: running maximum of the ramp-shifted open candidates
        for (int32_t c = 1; c <= nc; ++c) {
            T m = subst(a, alpha, c) + max3<T>(pm[c - 1], px[c - 1], py[c - 1]);
            if (free_start && m < T(0)) m = T(0);
            cm[c] = m;
            cx[c] = x_step(pm[c], px[c], py[c], go_b, ge_b).value();
            if constexpr (Pmax) {
                p = max2<T>(p, ((max2<T>(cm[c - 1], cx[c - 1]) - go_a) - ge_a) + ramp[c - 1]);
                cy[c] = p - ramp[c - 1];
            } else {
                cy[c] = y_step(cm[c - 1], cx[c - 1], cy[c - 1], go_a, ge_a).value();
            }
            if constexpr (BestCell) scan.offer(r, c, cm[c], cx[c], cy[c]);
        }
        rows.next_row();
    }

    if constexpr (BestCell) {
        scan.store_into(a);
    } else {
        for (int32_t c = 0; c <= nc; ++c) {
            a.out_M[c] = rows.pm[c];
            a.out_X[c] = rows.px[c];
            a.out_Y[c] = rows.py[c];
        }
    }
}

}  // namespace hb_detail

// Half pass, exact chain: out_M/out_X/out_Y = the sweep's last row (c = 0..ncols).
// Work rows: the sweep rows of buf->hb_rows, grown to ncols+1.  The output arrays must not be any
// of those six rows.
template <class T>
void last_row_scalar(StripedSweepArgsT<T>& a) {
    hb_detail::sweep_scalar<T, false, false>(a);
}

// Half pass, prefix-max carry: rows after the start row evaluate the horizontal chain as
// a running maximum of ramp-shifted open candidates (ramp[k] = T(k) * gap_extend_a in
// buf->pmax_ramp).  Equal to last_row_scalar in exact arithmetic.
template <class T>
void last_row_pmax_scalar(StripedSweepArgsT<T>& a) {
    hb_detail::sweep_scalar<T, true, false>(a);
}

// Best-cell sweep: free_start != 0 = free start (the local fill: value 0 in state M on
// row 0, column 0 and as a floor of M everywhere, no vertical gap down column 0);
// free_start = 0 = anchored at the sweep's start corner in state M, its far row and column
// being table borders.  best/best_i/best_j/best_state = the first cell (sweep row-major
// order; free start: r >= 1, c >= 1) whose value as a path end is the strict maximum and
// above 0, with the state holding it; (0, 0, 0, M) when none.  Work rows: the sweep rows of
// hb_rows; an empty sweep touches no table.
template <class T>
void local_sweep_scalar(StripedSweepArgsT<T>& a) {
    hb_detail::sweep_scalar<T, false, true>(a);
}

// Base-case block fill: the global affine sweep over the block from its start state,
// recording for every cell and state the state of its predecessor (0 M, 1 X, 2 Y,
// 3 none) in three planes of buf->hb_dir (M, X, Y), row-major with stride ncols+1.
// Reports seg_len = ncols and lanes = 1, for which block_dir_offset() is that row-major
// layout, and M, X, Y at (nrows, ncols) in corner_M/X/Y.  Work rows: the sweep rows of hb_rows.
template <class T>
void block_pointers_scalar(StripedSweepArgsT<T>& a) {
    using namespace hb_detail;
    const int32_t nr = a.nrows, nc = a.ncols;
    a.seg_len = nc;
    a.lanes = 1;
    const size_t w = size_t(nc) + 1;
    const size_t plane = (size_t(nr) + 1) * w;
    grow_to(a.buf->hb_dir, 3 * plane);
    RollingRows<T> rows(*a.buf, w);
    uint8_t* dm = a.buf->hb_dir.data();
    uint8_t* dx = dm + plane;
    uint8_t* dy = dx + plane;

    const T ninf = neg_inf<T>();
    const T go_a = a.gap_open_a, ge_a = a.gap_extend_a;
    const T go_b = a.gap_open_b, ge_b = a.gap_extend_b;

    const Candidates<T> s = start_cell<T>(a);
    rows.pm[0] = s.m;
    rows.px[0] = s.x;
    rows.py[0] = s.y;
    dm[0] = dx[0] = dy[0] = 3;
    start_row_chain<T>(s, nc, go_a, ge_a, [&](int32_t c, T y, uint8_t dir) {
        rows.pm[c] = ninf;
        rows.px[c] = ninf;
        rows.py[c] = y;
        dm[c] = 3;
        dx[c] = 3;
        dy[c] = dir;
    });

    for (int32_t r = 1; r <= nr; ++r) {
        const uint8_t alpha = row_symbol(a, r);
        const size_t row = size_t(r) * w;
        const T *pm = rows.pm, *px = rows.px, *py = rows.py;
        T *cm = rows.cm, *cx = rows.cx, *cy = rows.cy;
        block_column0<T>(pm, px, py, cm, cx, cy, dm, dx, dy, row, go_b, ge_b);
        for (int32_t c = 1; c <= nc; ++c) {
            const T md = pm[c - 1], xd = px[c - 1], yd = py[c - 1];
            cm[c] = subst(a, alpha, c) + max3<T>(md, xd, yd);
            dm[row + c] = best_state<T>(md, xd, yd);
            const Candidates<T> xs = x_step(pm[c], px[c], py[c], go_b, ge_b);
            cx[c] = xs.value();
            dx[row + c] = xs.dir();
            const Candidates<T> ys = y_step(cm[c - 1], cx[c - 1], cy[c - 1], go_a, ge_a);
            cy[c] = ys.value();
            dy[row + c] = ys.dir();
        }
        rows.next_row();
    }
    a.corner_M = rows.pm[nc];
    a.corner_X = rows.px[nc];
    a.corner_Y = rows.py[nc];
}

}  // namespace vireon
