// Vector kernels of the linear-memory traceback: half passes (exact and prefix-max
// horizontal-gap carry), base-case block pointers and the best-cell sweep.
//
// Every value is formed with the same operations, in the same order and with the same
// first-candidate-wins maxima as the scalar counterparts in hirschberg_scalar.hpp, so
// the rows agree bit for bit (up to the sign of a zero where a maximum chose between
// +0 and -0).  Subtracting a cost is monotone under rounding, which is what lets the
// kernels take max(M, X) before subtracting an open cost, and lets the lazy correction
// reproduce the serial horizontal chain value for value.

#include "kernels/sweep_kernels.hpp"

#include <cstddef>
#include <cstdint>

#include "kernels/hirschberg_scalar.hpp"
#include "kernels/simd.hpp"
#include "model/dp_buffer.hpp"

namespace vireon {

namespace {

using hb_detail::Candidates;
using hb_detail::max2;
using hb_detail::max3;
using hb_detail::RollingRows;

template <class T>
using Vec = simd::vec_t<T>;

template <class V>
inline V vmax3(V a, V b, V c) {
    return simd::max_first(simd::max_first(a, b), c);
}

// Direction codes as T values: 0 when m >= x and m >= y, else 1 when x >= y, else 2.
template <class V>
inline V vpick3(V m, V x, V y, V zero, V one, V two) {
    const auto m_wins = and_(cmpge(m, x), cmpge(m, y));
    return select(m_wins, zero, select(cmpge(x, y), one, two));
}

// S = ceil(ncols / L), 0 for an empty row.
template <class T>
inline int32_t seg_len_of(int32_t ncols) {
    constexpr int L = Vec<T>::lanes;
    return ncols <= 0 ? 0 : int32_t((int64_t(ncols) + L - 1) / L);
}

// Position of sweep column c >= 1 in a striped row of S segment positions.
template <class T>
inline size_t striped_pos(int64_t c, int32_t S) {
    constexpr int L = Vec<T>::lanes;
    return size_t((c - 1) % S) * L + size_t((c - 1) / S);
}

// Calls f(pos, c) for every position of a striped row of S segment positions, c being
// the position's sweep column (above ncols for surplus positions).
template <class T, class F>
inline void for_each_position(int32_t S, F&& f) {
    constexpr int L = Vec<T>::lanes;
    for (int l = 0; l < L; ++l)
        for (int32_t k = 0; k < S; ++k) f(size_t(k) * L + size_t(l), int64_t(l) * S + k + 1);
}

// Striped substitution profile: prof[x*L*S + pos] = s(x, column of pos), -inf for
// surplus columns.
template <class T>
void build_profile(const StripedSweepArgsT<T>& a, int32_t S, T* prof) {
    const size_t LS = size_t(Vec<T>::lanes) * size_t(S);
    const size_t N = size_t(a.n_symbols);
    for_each_position<T>(S, [&](size_t pos, int64_t c) {
        if (c <= a.ncols) {
            const size_t bc = hb_detail::col_symbol(a, c);
            for (size_t x = 0; x < N; ++x) prof[x * LS + pos] = a.matrix[x * N + bc];
        } else {
            for (size_t x = 0; x < N; ++x) prof[x * LS + pos] = neg_inf<T>();
        }
    });
}

// Lazy correction of a striped horizontal chain whose lanes were run without what
// crosses in from the lane below: at most L passes, each ending at the first segment
// position where no lane improves.  Every pass starts from the chain continued past the
// last column of each lane, max(E, Y - ge_a) there (e_last = E of the last segment
// position, or -inf where the chain already holds it), shifted up one lane.  Dirs: the
// pending direction of every raised value becomes 2 (extension).
template <class T, bool Dirs>
inline void lazy_correct(T* cy, int32_t S, Vec<T> ge_a, Vec<T> e_last, T* pend) {
    using V = Vec<T>;
    constexpr int L = V::lanes;
    const size_t last = size_t(S - 1) * L;
    for (int pass = 0; pass < L; ++pass) {
        V carry = shift_up(simd::max_first(e_last, V::load(cy + last) - ge_a), neg_inf<T>());
        bool changed = false;
        for (int32_t k = 0; k < S; ++k) {
            const size_t o = size_t(k) * L;
            V y = V::load(cy + o);
            const auto raise = cmpgt(carry, y);
            if (!any(raise)) break;
            y = select(raise, carry, y);
            store(cy + o, y);
            if constexpr (Dirs) store(pend + o, select(raise, V::set1(T(2)), V::load(pend + o)));
            changed = true;
            carry = y - ge_a;
        }
        if (!changed) break;
    }
}

// One row of M, X and Y, all lanes at once.  p* / c* are striped rows of L*S values
// (vector k at offset k*L); (m0, x0, y0) is the previous row's column 0, which enters
// lane 0 of the diagonal at k = 0, and e0 is the open candidate of the new row's column 0.
//
// The horizontal chain runs inside each lane in the same sweep as M and X, each lane
// starting from -inf except lane 0, which starts from e0; what crosses from one lane
// into the next (the open from the lane's last column and the chain's continuation) is
// added afterwards: by the lazy correction (Pmax false), or by one carry per lane
// (Pmax true, Y(c) = max over c' < c of (E(c') + ramp(c')) - ramp(c - 1)).
template <class T, bool Clamp, bool Pmax>
inline void row_sweep(const T* pm, const T* px, const T* py, T m0, T x0, T y0, T e0,
                      const T* P, int32_t S, const GapCosts<T>& g, const T* ramp, T* cm, T* cx,
                      T* cy) {
    using V = Vec<T>;
    constexpr int L = V::lanes;
    const V go_a = V::set1(g.go_a), ge_a = V::set1(g.ge_a);
    const V go_b = V::set1(g.go_b), ge_b = V::set1(g.ge_b);
    const V zero = V::zero();
    const V ninf = V::neg_inf();
    const size_t last = size_t(S - 1) * L;
    V dM = shift_up(V::load(pm + last), m0);
    V dX = shift_up(V::load(px + last), x0);
    V dY = shift_up(V::load(py + last), y0);
    // Exact: Y of the current position.  Pmax: running maximum Q of E + ramp.
    V Y;
    if constexpr (Pmax)
        Y = V::load(ramp) + shift_up(ninf, e0);
    else
        Y = shift_up(ninf, e0);
    V E = ninf;
    for (int32_t k = 0; k < S; ++k) {
        const size_t o = size_t(k) * L;
        const V uM = V::load(pm + o), uX = V::load(px + o), uY = V::load(py + o);
        V M = vmax3(dM, dX, dY) + V::load(P + o);
        if constexpr (Clamp) M = select(cmplt(M, zero), zero, M);
        const V X = vmax3((uM - go_b) - ge_b, uX - ge_b, (uY - go_b) - ge_b);
        store(cm + o, M);
        store(cx + o, X);
        store(cy + o, Y);
        E = (simd::max_first(M, X) - go_a) - ge_a;
        if constexpr (Pmax) {
            if (k + 1 < S) Y = simd::max_first(Y, E + V::load(ramp + o + L));
        } else {
            Y = simd::max_first(E, Y - ge_a);
        }
        dM = uM;
        dX = uX;
        dY = uY;
    }

    if constexpr (!Pmax) {
        lazy_correct<T, false>(cy, S, ge_a, E, nullptr);
    } else {
        // Lane l misses the predecessors left of its first column: the open candidate of
        // column l*S (shifted in with its ramp) and everything in lanes below l.
        const V first = V::load(ramp) + shift_up(E, e0);
        alignas(16) T q[L];
        alignas(16) T f[L];
        alignas(16) T carry[L];
        store(q, simd::max_first(first, Y));
        store(f, first);
        // below = the full prefix maximum over all lanes before l (lane order, first wins).
        T below = neg_inf<T>();
        for (int l = 0; l < L; ++l) {
            carry[l] = max2(below, f[l]);
            below = max2(below, q[l]);
        }
        const V C = V::load(carry);
        for (int32_t k = 0; k < S; ++k) {
            const size_t o = size_t(k) * L;
            store(cy + o, simd::max_first(C, V::load(cy + o)) - V::load(ramp + o));
        }
    }
}

// Half pass: the start row (row-major, straight into the outputs), then the rows in the
// striped layout, then the last row back into the outputs.
template <class T, bool Pmax>
void half_pass(StripedSweepArgsT<T>& a) {
    constexpr int L = Vec<T>::lanes;
    const T ninf = neg_inf<T>();
    const auto g = GapCosts<T>::of(a);
    const int32_t nr = a.nrows, nc = a.ncols;
    T* oM = a.out_M;
    T* oX = a.out_X;
    T* oY = a.out_Y;

    // Start row: the serial chain, in both modes.
    const Candidates<T> s = hb_detail::start_cell<T>(a);
    oM[0] = s.m;
    oX[0] = s.x;
    oY[0] = s.y;
    hb_detail::start_row_chain<T>(s, nc, g.go_a, g.ge_a, [&](int32_t c, T y, uint8_t) {
        oM[c] = ninf;
        oX[c] = ninf;
        oY[c] = y;
    });
    if (nr <= 0) return;

    T m0 = oM[0], x0 = oX[0], y0 = oY[0];
    const int32_t S = seg_len_of<T>(nc);
    if (S == 0) {
        for (int32_t r = 1; r <= nr; ++r) {
            x0 = hb_detail::x_step(m0, x0, y0, g.go_b, g.ge_b).value();
            m0 = ninf;
            y0 = ninf;
        }
        oM[0] = m0;
        oX[0] = x0;
        oY[0] = y0;
        return;
    }

    DpBufferT<T>& buf = *a.buf;
    const size_t LS = size_t(L) * size_t(S);
    RollingRows<T> rows(buf, LS);
    grow_to(buf.sweep_profile, size_t(a.n_symbols) * LS);
    if constexpr (Pmax) grow_to(buf.pmax_ramp, LS);
    T* prof = buf.sweep_profile.data();
    build_profile(a, S, prof);
    T* ramp = nullptr;
    if constexpr (Pmax) {
        ramp = buf.pmax_ramp.data();
        for_each_position<T>(S, [&](size_t pos, int64_t c) { ramp[pos] = T(c - 1) * g.ge_a; });
    }

    for_each_position<T>(S, [&](size_t pos, int64_t c) {
        rows.pm[pos] = ninf;
        rows.px[pos] = ninf;
        rows.py[pos] = c <= nc ? oY[c] : ninf;
    });

    for (int32_t r = 1; r <= nr; ++r) {
        const T* P = prof + size_t(hb_detail::row_symbol(a, r)) * LS;
        const T nx0 = hb_detail::x_step(m0, x0, y0, g.go_b, g.ge_b).value();
        const T e0 = (max2(ninf, nx0) - g.go_a) - g.ge_a;
        row_sweep<T, false, Pmax>(rows.pm, rows.px, rows.py, m0, x0, y0, e0, P, S, g, ramp,
                                  rows.cm, rows.cx, rows.cy);
        rows.next_row();
        m0 = ninf;
        x0 = nx0;
        y0 = ninf;
    }

    oM[0] = m0;
    oX[0] = x0;
    oY[0] = y0;
    for_each_position<T>(S, [&](size_t pos, int64_t c) {
        if (c > nc) return;
        oM[c] = rows.pm[pos];
        oX[c] = rows.px[pos];
        oY[c] = rows.py[pos];
    });
}

template <class T>
void block_pointers(StripedSweepArgsT<T>& a) {
    using V = Vec<T>;
    constexpr int L = V::lanes;
    const T ninf = neg_inf<T>();
    const auto g = GapCosts<T>::of(a);
    const int32_t nr = a.nrows, nc = a.ncols;
    const int32_t S = seg_len_of<T>(nc);
    a.seg_len = S;
    a.lanes = L;

    DpBufferT<T>& buf = *a.buf;
    const size_t LS = size_t(L) * size_t(S);
    const size_t rowlen = size_t(L) * (size_t(S) + 1);
    const size_t plane = (size_t(nr) + 1) * rowlen;
    grow_to(buf.hb_dir, 3 * plane);
    // Element 0 of a row is column 0; vector k of the columns starts at L + k*L.
    RollingRows<T> rows(buf, rowlen);
    grow_to(buf.block_pending_row(), LS);
    grow_to(buf.sweep_profile, size_t(a.n_symbols) * LS);
    grow_to(buf.sweep_row, 2 * LS);
    uint8_t* dM = buf.hb_dir.data();
    uint8_t* dX = dM + plane;
    uint8_t* dY = dX + plane;
    T* pend = buf.block_pending_row().data();
    T* E = buf.sweep_row.data();
    T* SRC = E + LS;
    T* prof = buf.sweep_profile.data();
    if (S > 0) build_profile(a, S, prof);

    // Row 0: the serial chain; Y bytes compare the reduced candidates.
    {
        const Candidates<T> s = hb_detail::start_cell<T>(a);
        rows.pm[0] = s.m;
        rows.px[0] = s.x;
        rows.py[0] = s.y;
        dM[0] = dX[0] = dY[0] = 3;
        for_each_position<T>(S, [&](size_t pos, int64_t) {
            rows.pm[L + pos] = ninf;
            rows.px[L + pos] = ninf;
            rows.py[L + pos] = ninf;
            dM[L + pos] = 3;
            dX[L + pos] = 3;
            dY[L + pos] = 3;
        });
        hb_detail::start_row_chain<T>(s, nc, g.go_a, g.ge_a, [&](int32_t c, T y, uint8_t dir) {
            const size_t pos = L + striped_pos<T>(c, S);
            rows.py[pos] = y;
            dY[pos] = dir;
        });
    }

    const V go_a = V::set1(g.go_a), ge_a = V::set1(g.ge_a);
    const V go_b = V::set1(g.go_b), ge_b = V::set1(g.ge_b);
    const V zero = V::zero(), one = V::set1(T(1)), two = V::set1(T(2));

    for (int32_t r = 1; r <= nr; ++r) {
        const size_t row = size_t(r) * rowlen;
        const T *pm = rows.pm, *px = rows.px, *py = rows.py;
        T *cm = rows.cm, *cx = rows.cx, *cy = rows.cy;
        hb_detail::block_column0<T>(pm, px, py, cm, cx, cy, dM, dX, dY, row, g.go_b, g.ge_b);
        if (S > 0) {
            const T* P = prof + size_t(hb_detail::row_symbol(a, r)) * LS;
            const T e0 = (max2(cm[0], cx[0]) - g.go_a) - g.ge_a;
            const T src0 = cm[0] >= cx[0] ? T(0) : T(1);
            const size_t last = size_t(L) + size_t(S - 1) * L;
            V vdM = shift_up(V::load(pm + last), pm[0]);
            V vdX = shift_up(V::load(px + last), px[0]);
            V vdY = shift_up(V::load(py + last), py[0]);
            for (int32_t k = 0; k < S; ++k) {
                const size_t o = size_t(k) * L;
                const size_t ro = size_t(L) + o;
                const V uM = V::load(pm + ro), uX = V::load(px + ro), uY = V::load(py + ro);
                const V M = vmax3(vdM, vdX, vdY) + V::load(P + o);
                const V mcode = vpick3(vdM, vdX, vdY, zero, one, two);
                const V Mc = (uM - go_b) - ge_b;
                const V Xc = uX - ge_b;
                const V Yc = (uY - go_b) - ge_b;
                const V X = vmax3(Mc, Xc, Yc);
                const V xcode = vpick3(Mc, Xc, Yc, zero, one, two);
                store(cm + ro, M);
                store(cx + ro, X);
                store_u8(dM + row + ro, mcode);
                store_u8(dX + row + ro, xcode);
                // The open candidate remembers which state it opens from, judged on the
                // values before the costs are subtracted.
                store(E + o, (simd::max_first(M, X) - go_a) - ge_a);
                store(SRC + o, select(cmpge(M, X), zero, one));
                vdM = uM;
                vdX = uX;
                vdY = uY;
            }
            // Horizontal chain with pending directions: an open beats an equal extension.
            // Lanes above 0 start from the shifted open of the lane below, so the
            // correction needs only the chain's own continuation.
            const size_t elast = size_t(S - 1) * L;
            V Y = shift_up(V::load(E + elast), e0);
            V D = shift_up(V::load(SRC + elast), src0);
            store(cy + L, Y);
            store(pend, D);
            for (int32_t k = 1; k < S; ++k) {
                const size_t o = size_t(k) * L;
                const V open = V::load(E + o - L);
                const V ext = Y - ge_a;
                const auto take_ext = cmpgt(ext, open);
                Y = select(take_ext, ext, open);
                D = select(take_ext, two, V::load(SRC + o - L));
                store(cy + L + o, Y);
                store(pend + o, D);
            }
            lazy_correct<T, true>(cy + L, S, ge_a, V::neg_inf(), pend);
            for (int32_t k = 0; k < S; ++k) {
                const size_t o = size_t(k) * L;
                store_u8(dY + row + L + o, V::load(pend + o));
            }
        }
        rows.next_row();
    }

    const size_t pos = nc > 0 ? L + striped_pos<T>(nc, S) : 0;
    a.corner_M = rows.pm[pos];
    a.corner_X = rows.px[pos];
    a.corner_Y = rows.py[pos];
}

template <class T>
void best_cell(StripedSweepArgsT<T>& a) {
    using V = Vec<T>;
    constexpr int L = V::lanes;
    a.best = T(0);
    a.best_i = 0;
    a.best_j = 0;
    a.best_state = DpState::M;
    const int32_t nr = a.nrows, nc = a.ncols;
    if (nr <= 0 || nc <= 0) return;
    const T ninf = neg_inf<T>();
    const auto g = GapCosts<T>::of(a);
    const bool free_start = a.free_start != 0;
    const int32_t S = seg_len_of<T>(nc);

    DpBufferT<T>& buf = *a.buf;
    const size_t LS = size_t(L) * size_t(S);
    RollingRows<T> rows(buf, LS);
    grow_to(buf.sweep_profile, size_t(a.n_symbols) * LS);
    T* prof = buf.sweep_profile.data();
    build_profile(a, S, prof);

    // The vector scan below finds each row's candidate; the anchored sweep's row 0 and
    // column 0 are offered cell by cell, in scan order.
    hb_detail::BestCellScan<T> scan(!free_start, nr, nc);

    // Start row: free start is M = 0 everywhere; anchored is the serial chain from (0, 0),
    // whose cells are ends of paths too.
    for_each_position<T>(S, [&](size_t pos, int64_t) {
        rows.pm[pos] = free_start ? T(0) : ninf;
        rows.px[pos] = ninf;
        rows.py[pos] = ninf;
    });
    if (!free_start)
        hb_detail::start_row_chain<T>(hb_detail::start_cell<T>(DpState::M, T(0)), nc, g.go_a,
                                      g.ge_a, [&](int32_t c, T y, uint8_t) {
            rows.py[striped_pos<T>(c, S)] = y;
            scan.offer(0, c, ninf, ninf, y);
        });

    // Surplus columns (only at the high end of the last lanes) never take part in the
    // scan: from segment position k_surplus on, lanes at or above the count of real
    // lanes are masked out.
    alignas(16) T lane_index[L];
    for (int l = 0; l < L; ++l) lane_index[l] = T(l);
    const V lanes_v = V::load(lane_index);
    const int64_t k_surplus = int64_t(nc) - int64_t(L - 1) * S;
    // The anchored sweep's last column (a table border: no vertical step ends there).
    const int32_t k_last = (nc - 1) % S;
    const V last_lane = V::set1(T((nc - 1) / S));
    // Segment positions below k_plain hold no surplus column and, anchored, not the last
    // column: there H is the plain max(M, X, Y), with no test per position in this hot
    // loop.
    int32_t k_plain = int32_t(k_surplus < 0 ? 0 : k_surplus < S ? k_surplus : S);
    if (!free_start && k_last < k_plain) k_plain = k_last;

    T m0 = T(0), x0 = ninf, y0 = ninf;
    for (int32_t r = 1; r <= nr; ++r) {
        const T* P = prof + size_t(hb_detail::row_symbol(a, r)) * LS;
        // Free start: column 0 is the table's border, M = 0 and no vertical gap down it.
        const T nm0 = free_start ? T(0) : ninf;
        const T nx0 = free_start ? ninf : hb_detail::x_step(m0, x0, y0, g.go_b, g.ge_b).value();
        const T e0 = (max2(nm0, nx0) - g.go_a) - g.ge_a;
        if (free_start)
            row_sweep<T, true, false>(rows.pm, rows.px, rows.py, m0, x0, y0, e0, P, S, g, nullptr,
                                      rows.cm, rows.cx, rows.cy);
        else
            row_sweep<T, false, false>(rows.pm, rows.px, rows.py, m0, x0, y0, e0, P, S, g, nullptr,
                                       rows.cm, rows.cx, rows.cy);
        if (!free_start) scan.offer(r, 0, nm0, nx0, ninf);

        // Scan: each lane keeps its running maximum above the best so far and the first
        // segment position that strictly raised it; lanes hold increasing column ranges,
        // so combining them in lane order with strict comparisons gives the smallest
        // column of the row maximum.  The anchored sweep leaves Y out on its last row and
        // X on its last column: those, and the surplus positions, take the second loop.
        const bool no_y = !free_start && r == nr;
        V bv = V::set1(scan.best);
        int32_t bk[L];
        for (int l = 0; l < L; ++l) bk[l] = -1;
        bool raised = false;
        auto take = [&](int32_t k, V H) {
            const auto up = cmpgt(H, bv);
            const int bits = movemask(up);
            if (bits != 0) {
                bv = select(up, H, bv);
                for (int l = 0; l < L; ++l)
                    if ((bits >> l) & 1) bk[l] = k;
                raised = true;
            }
        };
        const int32_t k_end_plain = no_y ? 0 : k_plain;
        for (int32_t k = 0; k < k_end_plain; ++k) {
            const size_t o = size_t(k) * L;
            take(k, vmax3(V::load(rows.cm + o), V::load(rows.cx + o), V::load(rows.cy + o)));
        }
        for (int32_t k = k_end_plain; k < S; ++k) {
            const size_t o = size_t(k) * L;
            V X = V::load(rows.cx + o);
            if (!free_start && k == k_last) X = select(cmpeq(lanes_v, last_lane), V::neg_inf(), X);
            V H = simd::max_first(V::load(rows.cm + o), X);
            if (!no_y) H = simd::max_first(H, V::load(rows.cy + o));
            if (k >= k_surplus) {
                const int64_t real = (int64_t(nc) - k - 1) / S + 1;
                const T n_real = T(real < L ? real : L);
                H = select(cmplt(lanes_v, V::set1(n_real)), H, V::set1(ninf));
            }
            take(k, H);
        }
        if (raised) {
            alignas(16) T lane_best[L];
            store(lane_best, bv);
            for (int l = 0; l < L; ++l) {
                if (bk[l] >= 0 && lane_best[l] > scan.best) {
                    scan.best = lane_best[l];
                    scan.i = r;
                    scan.j = int32_t(int64_t(l) * S + bk[l] + 1);
                }
            }
            if (scan.i == r) {
                const size_t pos = striped_pos<T>(scan.j, S);
                scan.end_of(r, scan.j, rows.cm[pos], rows.cx[pos], rows.cy[pos], scan.state);
            }
        }

        rows.next_row();
        m0 = nm0;
        x0 = nx0;
        y0 = ninf;
    }
    scan.store_into(a);
}

}  // namespace

template <class T>
void striped_affine_last_row(StripedSweepArgsT<T>& args) {
    half_pass<T, false>(args);
}

template <class T>
void striped_affine_last_row_pmax(StripedSweepArgsT<T>& args) {
    half_pass<T, true>(args);
}

template <class T>
void striped_affine_block_pointers(StripedSweepArgsT<T>& args) {
    block_pointers<T>(args);
}

template <class T>
void striped_affine_best_cell(StripedSweepArgsT<T>& args) {
    best_cell<T>(args);
}

template void striped_affine_last_row<float>(StripedSweepArgsT<float>&);
template void striped_affine_last_row<double>(StripedSweepArgsT<double>&);
template void striped_affine_last_row_pmax<float>(StripedSweepArgsT<float>&);
template void striped_affine_last_row_pmax<double>(StripedSweepArgsT<double>&);
template void striped_affine_block_pointers<float>(StripedSweepArgsT<float>&);
template void striped_affine_block_pointers<double>(StripedSweepArgsT<double>&);
template void striped_affine_best_cell<float>(StripedSweepArgsT<float>&);
template void striped_affine_best_cell<double>(StripedSweepArgsT<double>&);

}  // namespace vireon
