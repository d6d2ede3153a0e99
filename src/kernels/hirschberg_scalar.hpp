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

#include <cstddef>
#include <cstdint>
#include <limits>

#include "kernels/sweep_args.hpp"
#include "model/dp_buffer.hpp"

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

// Direction code of a three-way choice with ties M before X before Y.
template <class T>
inline uint8_t pick3(T m, T x, T y) {
    if (m >= x && m >= y) return 0;
    return x >= y ? 1 : 2;
}

template <class T>
inline T neg_inf() {
    return -std::numeric_limits<T>::infinity();
}

// Substitution score of sweep cell (r, c), r, c >= 1.
template <class T>
inline T subst(const StripedSweepArgsT<T>& a, uint8_t alpha, int32_t c) {
    const int64_t bi = int64_t(a.col_start) + int64_t(c - 1) * a.col_step;
    return a.matrix[size_t(alpha) * size_t(a.n_symbols) + a.b_codes[bi]];
}

template <class T>
inline uint8_t row_symbol(const StripedSweepArgsT<T>& a, int32_t r) {
    return a.a_codes[int64_t(a.row_start) + int64_t(r - 1) * a.row_step];
}

// Shared body of both half-pass modes.
template <class T, bool Pmax>
void last_row_scalar_impl(StripedSweepArgsT<T>& a) {
    DpBufferT<T>& buf = *a.buf;
    const int32_t nc = a.ncols;
    const size_t w = size_t(nc) + 1;
    for (int k = 0; k < 6; ++k) grow_to(buf.hb_rows[k], w);
    const T ninf = neg_inf<T>();
    const T go_a = a.gap_open_a, ge_a = a.gap_extend_a;
    const T go_b = a.gap_open_b, ge_b = a.gap_extend_b;

    T* pm = buf.hb_rows[0].data();
    T* px = buf.hb_rows[1].data();
    T* py = buf.hb_rows[2].data();
    T* cm = buf.hb_rows[3].data();
    T* cx = buf.hb_rows[4].data();
    T* cy = buf.hb_rows[5].data();

    // Start row: always the serial chain, in both modes.  The left neighbour is carried
    // in registers rather than read back from the row being written.
    pm[0] = a.flag ? ninf : T(0);
    px[0] = a.flag ? T(0) : ninf;
    py[0] = ninf;
    {
        T lm = pm[0], lx = px[0], ly = py[0];
        for (int32_t c = 1; c <= nc; ++c) {
            const T y = max3<T>((lm - go_a) - ge_a, (lx - go_a) - ge_a, ly - ge_a);
            pm[c] = ninf;
            px[c] = ninf;
            py[c] = y;
            lm = ninf;
            lx = ninf;
            ly = y;
        }
    }

    const T* ramp = nullptr;
    if (Pmax && a.nrows > 0) {
        grow_to(buf.pmax_ramp, w);
        T* rp = buf.pmax_ramp.data();
        for (int32_t k = 0; k <= nc; ++k) rp[k] = T(k) * ge_a;
        ramp = rp;
    }

    for (int32_t r = 1; r <= a.nrows; ++r) {
        const uint8_t alpha = row_symbol(a, r);
        cm[0] = ninf;
        cx[0] = max3<T>((pm[0] - go_b) - ge_b, px[0] - ge_b, (py[0] - go_b) - ge_b);
        cy[0] = ninf;
        T p = ninf;  // running prefix maximum of the ramp-shifted open candidates
        for (int32_t c = 1; c <= nc; ++c) {
            cm[c] = subst(a, alpha, c) + max3<T>(pm[c - 1], px[c - 1], py[c - 1]);
            cx[c] = max3<T>((pm[c] - go_b) - ge_b, px[c] - ge_b, (py[c] - go_b) - ge_b);
            if constexpr (Pmax) {
                p = max2<T>(p, ((max2<T>(cm[c - 1], cx[c - 1]) - go_a) - ge_a) + ramp[c - 1]);
                cy[c] = p - ramp[c - 1];
            } else {
                cy[c] = max3<T>((cm[c - 1] - go_a) - ge_a, (cx[c - 1] - go_a) - ge_a,
                                cy[c - 1] - ge_a);
            }
        }
        T* t;
        t = pm; pm = cm; cm = t;
        t = px; px = cx; cx = t;
        t = py; py = cy; cy = t;
    }

    for (int32_t c = 0; c <= nc; ++c) {
        a.out_M[c] = pm[c];
        a.out_X[c] = px[c];
        a.out_Y[c] = py[c];
    }
}

}  // namespace hb_detail

// Half pass, exact chain: out_M/out_X/out_Y = the sweep's last row (c = 0..ncols).
// Work rows: buf->hb_rows[0..5], grown to ncols+1.  The output arrays must not be any
// of those six rows.
template <class T>
void last_row_scalar(StripedSweepArgsT<T>& a) {
    hb_detail::last_row_scalar_impl<T, false>(a);
}

// Half pass, prefix-max carry: rows after the start row evaluate the horizontal chain as
// a running maximum of ramp-shifted open candidates (ramp[k] = T(k) * gap_extend_a in
// buf->pmax_ramp).  Equal to last_row_scalar in exact arithmetic.
template <class T>
void last_row_pmax_scalar(StripedSweepArgsT<T>& a) {
    hb_detail::last_row_scalar_impl<T, true>(a);
}

// Base-case block fill: the global affine sweep over the block (flag = start in X),
// recording for every cell and state the state of its predecessor (0 M, 1 X, 2 Y,
// 3 none) in three planes of buf->hb_dir (M, X, Y), row-major with stride ncols+1.
// Reports seg_len = ncols and lanes = 1, for which block_dir_offset() is that row-major
// layout, and M, X, Y at (nrows, ncols) in corner_M/X/Y.  Work rows: hb_rows[0..5].
template <class T>
void block_pointers_scalar(StripedSweepArgsT<T>& a) {
    using namespace hb_detail;
    DpBufferT<T>& buf = *a.buf;
    const int32_t nr = a.nrows, nc = a.ncols;
    a.seg_len = nc;
    a.lanes = 1;
    const size_t w = size_t(nc) + 1;
    const size_t plane = (size_t(nr) + 1) * w;
    grow_to(buf.hb_dir, 3 * plane);
    for (int k = 0; k < 6; ++k) grow_to(buf.hb_rows[k], w);
    uint8_t* dm = buf.hb_dir.data();
    uint8_t* dx = dm + plane;
    uint8_t* dy = dx + plane;

    const T ninf = neg_inf<T>();
    const T go_a = a.gap_open_a, ge_a = a.gap_extend_a;
    const T go_b = a.gap_open_b, ge_b = a.gap_extend_b;
    T* pm = buf.hb_rows[0].data();
    T* px = buf.hb_rows[1].data();
    T* py = buf.hb_rows[2].data();
    T* cm = buf.hb_rows[3].data();
    T* cx = buf.hb_rows[4].data();
    T* cy = buf.hb_rows[5].data();

    pm[0] = a.flag ? ninf : T(0);
    px[0] = a.flag ? T(0) : ninf;
    py[0] = ninf;
    dm[0] = dx[0] = dy[0] = 3;
    {
        T lm = pm[0], lx = px[0], ly = py[0];
        for (int32_t c = 1; c <= nc; ++c) {
            const T mo = (lm - go_a) - ge_a;
            const T xo = (lx - go_a) - ge_a;
            const T ye = ly - ge_a;
            const T y = max3<T>(mo, xo, ye);
            pm[c] = ninf;
            px[c] = ninf;
            py[c] = y;
            dm[c] = 3;
            dx[c] = 3;
            dy[c] = pick3<T>(mo, xo, ye);
            lm = ninf;
            lx = ninf;
            ly = y;
        }
    }

    for (int32_t r = 1; r <= nr; ++r) {
        const uint8_t alpha = row_symbol(a, r);
        const size_t row = size_t(r) * w;
        {
            const T mc = (pm[0] - go_b) - ge_b;
            const T xc = px[0] - ge_b;
            const T yc = (py[0] - go_b) - ge_b;
            cm[0] = ninf;
            cx[0] = max3<T>(mc, xc, yc);
            cy[0] = ninf;
            dm[row] = 3;
            dx[row] = pick3<T>(mc, xc, yc);
            dy[row] = 3;
        }
        for (int32_t c = 1; c <= nc; ++c) {
            const T md = pm[c - 1], xd = px[c - 1], yd = py[c - 1];
            cm[c] = subst(a, alpha, c) + max3<T>(md, xd, yd);
            dm[row + c] = pick3<T>(md, xd, yd);
            const T mc = (pm[c] - go_b) - ge_b;
            const T xc = px[c] - ge_b;
            const T yc = (py[c] - go_b) - ge_b;
            cx[c] = max3<T>(mc, xc, yc);
            dx[row + c] = pick3<T>(mc, xc, yc);
            const T mo = (cm[c - 1] - go_a) - ge_a;
            const T xo = (cx[c - 1] - go_a) - ge_a;
            const T ye = cy[c - 1] - ge_a;
            cy[c] = max3<T>(mo, xo, ye);
            dy[row + c] = pick3<T>(mo, xo, ye);
        }
        T* t;
        t = pm; pm = cm; cm = t;
        t = px; px = cx; cx = t;
        t = py; py = cy; cy = t;
    }
    a.corner_M = pm[nc];
    a.corner_X = px[nc];
    a.corner_Y = py[nc];
}

// Best-cell sweep: flag != 0 = free start (local: value 0 in state M on row 0, column 0
// and as a floor of M everywhere); flag = 0 = anchored at the sweep's start corner in
// state M.  best/best_i/best_j = the first cell (r >= 1, c >= 1, sweep row-major order)
// whose max(M, X, Y) is the strict maximum and above 0; (0, 0, 0) when none.
// Work rows: hb_rows[0..5]; an empty sweep touches no table.
template <class T>
void local_sweep_scalar(StripedSweepArgsT<T>& a) {
    using namespace hb_detail;
    a.best = T(0);
    a.best_i = 0;
    a.best_j = 0;
    const int32_t nr = a.nrows, nc = a.ncols;
    if (nr <= 0 || nc <= 0) return;
    DpBufferT<T>& buf = *a.buf;
    const size_t w = size_t(nc) + 1;
    for (int k = 0; k < 6; ++k) grow_to(buf.hb_rows[k], w);
    const bool free_start = a.flag != 0;
    const T ninf = neg_inf<T>();
    const T go_a = a.gap_open_a, ge_a = a.gap_extend_a;
    const T go_b = a.gap_open_b, ge_b = a.gap_extend_b;
    T* pm = buf.hb_rows[0].data();
    T* px = buf.hb_rows[1].data();
    T* py = buf.hb_rows[2].data();
    T* cm = buf.hb_rows[3].data();
    T* cx = buf.hb_rows[4].data();
    T* cy = buf.hb_rows[5].data();

    pm[0] = T(0);
    px[0] = ninf;
    py[0] = ninf;
    if (free_start) {
        for (int32_t c = 1; c <= nc; ++c) {
            pm[c] = T(0);
            px[c] = ninf;
            py[c] = ninf;
        }
    } else {
        T lm = pm[0], lx = px[0], ly = py[0];
        for (int32_t c = 1; c <= nc; ++c) {
            const T y = max3<T>((lm - go_a) - ge_a, (lx - go_a) - ge_a, ly - ge_a);
            pm[c] = ninf;
            px[c] = ninf;
            py[c] = y;
            lm = ninf;
            lx = ninf;
            ly = y;
        }
    }

    T best = T(0);
    int32_t bi = 0, bj = 0;
    for (int32_t r = 1; r <= nr; ++r) {
        const uint8_t alpha = row_symbol(a, r);
        cm[0] = free_start ? T(0) : ninf;
        cx[0] = max3<T>((pm[0] - go_b) - ge_b, px[0] - ge_b, (py[0] - go_b) - ge_b);
        cy[0] = ninf;
        for (int32_t c = 1; c <= nc; ++c) {
            T m = subst(a, alpha, c) + max3<T>(pm[c - 1], px[c - 1], py[c - 1]);
            if (free_start && m < T(0)) m = T(0);
            cm[c] = m;
            cx[c] = max3<T>((pm[c] - go_b) - ge_b, px[c] - ge_b, (py[c] - go_b) - ge_b);
            cy[c] = max3<T>((cm[c - 1] - go_a) - ge_a, (cx[c - 1] - go_a) - ge_a, cy[c - 1] - ge_a);
            const T v = max3<T>(cm[c], cx[c], cy[c]);
            if (v > best) {
                best = v;
                bi = r;
                bj = c;
            }
        }
        T* t;
        t = pm; pm = cm; cm = t;
        t = px; px = cx; cx = t;
        t = py; py = cy; cy = t;
    }
    a.best = best;
    a.best_i = bi;
    a.best_j = bj;
}

}  // namespace vireon
