#include "kernels/int_fill.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/simd.hpp"
#include "model/dp_buffer.hpp"

namespace vireon {

namespace int_fill_detail {

using namespace simd::native;
using V = i32x4;
using Mask = mi32x4;
constexpr int L = V::lanes;

// Stands for -inf.  Reachable sums stay below 2^24 in magnitude, and a value derived from
// -inf takes at most a few costs before a finite candidate outvotes it
// (every interior cell of the fill is finite), so nothing comes near 2^31.
constexpr int32_t kNeg = -(1 << 29);
// Lanes hold value + kBias: every value then lies in [2^29 - 2^25, 2^30 + 2^24], inside
// the range of max_pos (bit patterns of positive normal floats, ordered as the integers).
constexpr int32_t kBias = 1 << 30;
constexpr int32_t kLow = kBias + kNeg;
constexpr double kExactLimit = 16777216.0;  // 2^24

// Problem in integers, as the fill reads it.
struct IntProblem {
    const uint8_t* a = nullptr;
    const uint8_t* b = nullptr;
    int32_t m = 0, n = 0, N = 0;
    const int32_t* matrix = nullptr;  // N x N
    int32_t go_a = 0, ge_a = 0, go_b = 0, ge_b = 0;
};

struct IntResult {
    int32_t score = 0, end_i = 0, end_j = 0, end_state = 0, seg_len = 0;
};

// Work rows: tables of the buffer the fill runs on, kept for its next problem like every
// other table; every element a fill reads is written by it first.
using Rows32 = HugePageVector<int32_t>;
using Rows16 = HugePageVector<int16_t>;
struct Work {
    Rows32 &matrix, &prof, &h0, &h1, &x, &y;
    Rows16 &prof16, &h16_0, &h16_1, &x16;
};
template <class T>
Work work_in(DpBufferT<T>& buf) {
    using B = DpBufferT<T>;
    auto& r = buf.int_rows;
    auto& q = buf.int16_rows;
    return Work{r[B::kIntMatrix], r[B::kIntProfile], r[B::kIntPrevH], r[B::kIntCurH],
                r[B::kIntX],      r[B::kIntY],       q[B::kInt16Profile], q[B::kInt16PrevH],
                q[B::kInt16CurH], q[B::kInt16X]};
}

// The striped score profile of every symbol of a, Lanes columns to a vector: column
// l * seg_len + k of symbol c sits at out[c * seg_len * Lanes + k * Lanes + l].  Surplus
// columns (beyond n) score 0; no real cell ever reads them, and the local row maxima mask
// them out.  Returns the profile's first element.
template <int Lanes, class Elem>
Elem* striped_profile(const IntProblem& p, int32_t seg_len, HugePageVector<Elem>& out) {
    const std::size_t N = static_cast<std::size_t>(p.N);
    const std::size_t seg = static_cast<std::size_t>(seg_len) * Lanes;
    out.resize(N * seg);
    Elem* const prof = out.data();
    for (std::size_t c = 0; c < N; ++c) {
        const int32_t* mrow = p.matrix + c * N;
        Elem* block = prof + c * seg;
        for (int32_t k = 0; k < seg_len; ++k)
            for (int l = 0; l < Lanes; ++l) {
                const int64_t col = int64_t(l) * seg_len + k;
                block[std::size_t(k) * Lanes + l] = static_cast<Elem>(col < p.n ? mrow[p.b[col]] : 0);
            }
    }
    return prof;
}

template <class T>
bool integral(T x, double& mag) {
    if (!(std::fabs(x) < static_cast<T>(kExactLimit))) return false;  // also NaN and inf
    if (std::trunc(x) != x) return false;
    mag = std::max(mag, std::fabs(static_cast<double>(x)));
    return true;
}

// Where column j sits in a striped row of Lanes lanes: column 0 first, then the vectors.
template <int Lanes = L>
inline std::size_t col_offset(int32_t seg_len, int32_t j) {
    if (j == 0) return 0;
    const int32_t t = j - 1;
    return Lanes + static_cast<std::size_t>(Lanes) * static_cast<std::size_t>(t % seg_len) +
           static_cast<std::size_t>(t / seg_len);
}

// State of a cell with value h = max(M, X, Y), by the tie rule M before X before Y: the
// choice of the float fills' rules (first of the largest, or X only when strictly above M
// and Y only when strictly above the one chosen so far), which agree on numbers.
inline int32_t state_of(int32_t vm, int32_t vx, int32_t h) {
    if (vm == h) return 0;
    return vx == h ? 1 : 2;
}

// The striped core on integers.  It keeps H = max(M, X, Y) and X of the previous row, and
// Y of the current one (H, M and X decide every state): M = H(diag) + s; X = max(H(up) - (open + extend), X(up) - extend),
// which is the model's max(M - open - extend, X - extend, Y - open - extend) because an
// open cost >= 0 makes X - open - extend never the larger; Y opens from max(M, X) and
// extends along the row, with the lazy correction across segments of the float fill.
// Integer sums are exact, so open + extend may be taken as one cost.
template <bool Local>
void fill(const IntProblem& p, Work& w, IntResult& r) {
    const int32_t m = p.m, n = p.n;
    const int32_t seg_len = (n + L - 1) / L;
    const std::size_t seg = static_cast<std::size_t>(seg_len) * L;
    const std::size_t row = seg + L;
    const std::size_t N = static_cast<std::size_t>(p.N);
    w.h0.resize(row);
    w.h1.resize(row);
    w.x.resize(row);
    w.y.resize(row);

    const int32_t* const prof = striped_profile<L>(p, seg_len, w.prof);

    int32_t* hp = w.h0.data();  // H of the previous row
    int32_t* hc = w.h1.data();  // H of the current row
    int32_t* const X = w.x.data();
    int32_t* const Y = w.y.data();
    std::fill(hp, hp + row, kLow);
    std::fill(X, X + row, kLow);
    hp[0] = kBias;
    for (int32_t j = 1; j <= n; ++j)
        hp[col_offset(seg_len, j)] = kBias - (Local ? 0 : j * p.ge_a + p.go_a);

    const int32_t goe_a = p.go_a + p.ge_a, goe_b = p.go_b + p.ge_b;
    const V vgo_a = V::set1(p.go_a), vge_a = V::set1(p.ge_a), vgoe_a = V::set1(goe_a);
    const V vge2_a = V::set1(2 * p.ge_a);
    const V vge_b = V::set1(p.ge_b), vgoe_b = V::set1(goe_b);
    const V vzero = V::zero(), vbias = V::set1(kBias), vlow = V::set1(kLow);
    const std::size_t last = static_cast<std::size_t>(seg_len - 1) * L;

    // Local: lanes of real columns in the last vectors (surplus columns sit there only).
    const int32_t tail0 = std::max<int32_t>(0, n - (L - 1) * seg_len);
    Mask tail_mask[L];
    for (int32_t k = tail0; k < seg_len; ++k) {
        int32_t real[L];
        for (int l = 0; l < L; ++l) real[l] = int64_t(l) * seg_len + k + 1 <= n ? 1 : 0;
        tail_mask[k - tail0] = cmpgt(load(real), vzero);
    }
    auto lane_max = [&](V& acc, V h, int32_t k) {
        if (k >= tail0) h = select(tail_mask[k - tail0], h, vlow);
        acc = max_pos(acc, h);
    };

    int32_t best = kBias, best_i = 0, best_j = 0, best_state = 0;
    const int32_t* const sm = p.matrix;
    // M at (i, j >= 1) from the previous row's H (hp must still hold row i - 1).
    auto m_at = [&](int32_t i, int32_t j) {
        const int32_t v = hp[col_offset(seg_len, j - 1)] +
                          sm[std::size_t(p.a[i - 1]) * N + p.b[j - 1]];
        return Local ? std::max(v, kBias) : v;
    };

    for (int32_t i = 1; i <= m; ++i) {
        const int32_t m0 = Local ? kBias : kLow;
        const int32_t x0 = Local ? kLow : kBias - (i * p.ge_b + p.go_b);
        const int32_t mx0 = std::max(m0, x0);
        hc[0] = mx0;  // H at column 0 (Y there is -inf)
        const int32_t seed = mx0 - goe_a;

        const int32_t* P = prof + std::size_t(p.a[i - 1]) * seg;
        const int32_t* hpv = hp + L;
        int32_t* hcv = hc + L;
        int32_t* Xv = X + L;
        int32_t* Yv = Y + L;
        V rowmax = vlow;
        V Hd = shift_up(load(hpv + last), hp[0]);
        // M, X (stored) and max(M, X) of vector k; H of vector k (stored).
        auto mx_of = [&](int32_t k) {
            const std::size_t o = std::size_t(k) * L;
            const V Hu = load(hpv + o);
            V M = Hd + load(P + o);
            if constexpr (Local) M = max_pos(M, vbias);
            const V x = max_pos(Hu - vgoe_b, load(Xv + o) - vge_b);
            store(Xv + o, x);
            Hd = Hu;
            return max_pos(M, x);
        };
        auto emit = [&](int32_t k, V y, V h) {
            store(Yv + std::size_t(k) * L, y);
            store(hcv + std::size_t(k) * L, h);
            if constexpr (Local) lane_max(rowmax, h, k);
        };
        // The row's chain Y[k] = max(E[k-1], Y[k-1] - extend), two vectors a step:
        // Y[k+1] = max(max(E[k], E[k-1] - extend), Y[k-1] - 2 extend) (exact in integers),
        // with Y[k] off the chain.  On the chain the integer maximum has the shorter latency.
        V y = shift_up(vlow, seed);  // vector 0: the column-0 seed in lane 0 only
        V mx = mx_of(0);
        emit(0, y, max_pos(mx, y));
        V e = mx - vgoe_a;
        int32_t k = 1;
        for (; k + 1 < seg_len; k += 2) {
            const V mx1 = mx_of(k);
            const V e1 = mx1 - vgoe_a;
            const V y1 = max_pos(e, y - vge_a);
            emit(k, y1, max_pos(mx1, y1));
            const V mx2 = mx_of(k + 1);
            y = max(max_pos(e1, e - vge_a), y - vge2_a);
            emit(k + 1, y, max_pos(mx2, y));
            e = mx2 - vgoe_a;
        }
        if (k < seg_len) {
            mx = mx_of(k);
            y = max(e, y - vge_a);
            emit(k, y, max_pos(mx, y));
            e = mx - vgoe_a;
        }

        // Vector 0 opens from the lane before; then a carry from the lane before runs on
        // while it beats, in some lane, both Y there and H - open.  Either bound ends a
        // lane's carry: Y of a segment is already a chain (Y[k+1] >= Y[k] - extend), and
        // the chain from there on is at least H - open - extend (Y opens from M and X, and
        // with open >= 0 extending Y beats reopening it), so no H can change.
        {
            const V y0 = max_pos(shift_up(e, seed), shift_up(load(Yv + last), kLow) - vge_a);
            store(Yv, y0);
            const V h0 = max_pos(load(hcv), y0);
            store(hcv, h0);
            if constexpr (Local) lane_max(rowmax, h0, 0);
            V carry = y0 - vge_a;
            int32_t k0 = 1;
            for (int pass = 0; pass <= L; ++pass) {
                bool through = true;
                for (int32_t k = k0; k < seg_len; ++k) {
                    const std::size_t o = std::size_t(k) * L;
                    const V hk = load(hcv + o), yk = load(Yv + o);
                    if (!any(cmpgt(carry, max_pos(yk, hk - vgo_a)))) { through = false; break; }
                    store(Yv + o, max_pos(yk, carry));
                    const V hn = max_pos(hk, carry);
                    store(hcv + o, hn);
                    if constexpr (Local) lane_max(rowmax, hn, k);
                    carry = carry - vge_a;
                }
                if (!through) break;
                carry = shift_up(load(Yv + last), kLow) - vge_a;
                k0 = 0;
            }
        }

        // Local: a row holds a new best only when its largest value beats the best so far;
        // it is then the first column holding that value (lowest lane, then lowest vector).
        if constexpr (Local) {
            int32_t lm[L];
            store(lm, rowmax);
            int ls = 0;
            for (int l = 1; l < L; ++l)
                if (lm[l] > lm[ls]) ls = l;
            if (lm[ls] > best) {
                for (int32_t k = 0; k < seg_len; ++k) {
                    const std::size_t o = std::size_t(k) * L + ls;
                    if (hcv[o] != lm[ls]) continue;
                    const int32_t j = ls * seg_len + k + 1;
                    best = lm[ls];
                    best_i = i;
                    best_j = j;
                    best_state = state_of(m_at(i, j), Xv[o], hcv[o]);
                    break;
                }
            }
        }

        if (i == m) {
            if constexpr (!Local) {
                const std::size_t o = col_offset(seg_len, n);
                r.score = hc[o] - kBias;
                r.end_state = state_of(m_at(m, n), X[o], hc[o]);
            }
        }
        std::swap(hp, hc);
    }

    if constexpr (Local) {
        r.score = best - kBias;
        r.end_i = best_i;
        r.end_j = best_j;
        r.end_state = best_state;
    } else {
        r.end_i = m;
        r.end_j = n;
    }
    r.seg_len = seg_len;
}

// The local fill of `fill` on eight 16-bit lanes, with sums clamped to [-32768, 32767].
// Why clamping keeps it exact, for open and extend costs >= 0 (with open + extend and
// 2 extend below 2^15):
//   * below: H and M are >= 0, and the only sums are H + score; every other value is H or
//     X or Y less a cost >= 0, or a maximum of such.  The clamp commutes with maxima and
//     with taking a cost >= 0 (max(max(v, -2^15) - c, -2^15) = max(v - c, -2^15)), so every
//     X and Y is its exact value or -2^15 when that lies lower.  A value < 0 never becomes
//     H (H >= 0) nor equals a best H >= 1, and the lazy carry, comparing clamped values,
//     stops early only where the exact carry lies below -2^15, so below every H too.
//   * above: every X, Y and M of a cell is at most its H, so no sum exceeds the largest
//     H; if one was clamped, its cell's H is 32767 and so is its row's maximum.  A row
//     reaching 32767 therefore ends the fill with false, and the 32-bit fill takes over.
// XFromH: the open cost of b is 0, so X = H(up) - extend (X(up) <= H(up)) and no X row is
// kept.  Results, ties and states are those of fill<true>.
template <bool XFromH>
bool fill16(const IntProblem& p, Work& w, IntResult& r) {
    using V16 = i16x8;
    using Mask16 = mi16x8;
    constexpr int L16 = V16::lanes;
    constexpr int16_t kFloor = INT16_MIN, kTop = INT16_MAX;
    const int32_t m = p.m, n = p.n;
    const int32_t seg_len = (n + L16 - 1) / L16;
    const std::size_t seg = static_cast<std::size_t>(seg_len) * L16;
    const std::size_t row = seg + L16;
    const std::size_t N = static_cast<std::size_t>(p.N);
    w.h16_0.resize(row);
    w.h16_1.resize(row);
    w.x16.resize(XFromH ? 0 : row);

    const int16_t* const prof = striped_profile<L16>(p, seg_len, w.prof16);

    int16_t* hp = w.h16_0.data();
    int16_t* hc = w.h16_1.data();
    int16_t* const X = XFromH ? nullptr : w.x16.data();
    std::fill(hp, hp + row, int16_t(0));  // row 0 and column 0 of a local fill
    if constexpr (!XFromH) std::fill(X, X + row, kFloor);

    const auto c16 = [](int32_t c) { return V16::set1(static_cast<int16_t>(c)); };
    const int32_t goe_a = p.go_a + p.ge_a, goe_b = p.go_b + p.ge_b;
    const V16 vgo_a = c16(p.go_a), vge_a = c16(p.ge_a), vgoe_a = c16(goe_a);
    const V16 vge2_a = c16(2 * p.ge_a), vge_b = c16(p.ge_b), vgoe_b = c16(goe_b);
    const V16 vzero = V16::zero(), vfloor = V16::set1(kFloor);
    const int16_t seed = static_cast<int16_t>(-goe_a);  // Y at column 1 from H = 0 at column 0
    const std::size_t last = static_cast<std::size_t>(seg_len - 1) * L16;

    const int32_t tail0 = std::max<int32_t>(0, n - (L16 - 1) * seg_len);
    Mask16 tail_mask[L16];
    for (int32_t k = tail0; k < seg_len; ++k) {
        int16_t real[L16];
        for (int l = 0; l < L16; ++l) real[l] = int64_t(l) * seg_len + k + 1 <= n ? 1 : 0;
        tail_mask[k - tail0] = cmpgt(load(real), vzero);
    }

    int32_t best = 0, best_i = 0, best_j = 0, best_state = 0;
    for (int32_t i = 1; i <= m; ++i) {
        hc[0] = 0;
        const int16_t* P = prof + std::size_t(p.a[i - 1]) * seg;
        const int16_t* hpv = hp + L16;
        int16_t* hcv = hc + L16;
        int16_t* Xv = XFromH ? nullptr : X + L16;
        V16 rowmax = vzero;
        V16 Hd = shift_up(load(hpv + last), int16_t(0));
        auto mx_of = [&](int32_t k) {
            const std::size_t o = std::size_t(k) * L16;
            const V16 Hu = load(hpv + o);
            const V16 M = max(adds(Hd, load(P + o)), vzero);
            V16 x;
            if constexpr (XFromH) {
                x = subs(Hu, vge_b);
            } else {
                x = max(subs(Hu, vgoe_b), subs(load(Xv + o), vge_b));
                store(Xv + o, x);
            }
            Hd = Hu;
            return max(M, x);
        };
        auto emit = [&](int32_t k, V16 h) {
            store(hcv + std::size_t(k) * L16, h);
            if (k >= tail0) h = select(tail_mask[k - tail0], h, vzero);
            rowmax = max(rowmax, h);
        };
        // First pass: Y chained within each lane's segment only (lane 0 from the seed).
        V16 y = shift_up(vfloor, seed);
        V16 mx = mx_of(0);
        emit(0, max(mx, y));
        V16 e = subs(mx, vgoe_a);
        int32_t k = 1;
        for (; k + 1 < seg_len; k += 2) {
            const V16 mx1 = mx_of(k);
            const V16 e1 = subs(mx1, vgoe_a);
            const V16 y1 = max(e, subs(y, vge_a));
            emit(k, max(mx1, y1));
            const V16 mx2 = mx_of(k + 1);
            y = max(max(e1, subs(e, vge_a)), subs(y, vge2_a));
            emit(k + 1, max(mx2, y));
            e = subs(mx2, vgoe_a);
        }
        if (k < seg_len) {
            mx = mx_of(k);
            y = max(e, subs(y, vge_a));
            emit(k, max(mx, y));
            e = subs(mx, vgoe_a);
        }

        // Y entering each lane's segment, exactly: a lane is entered from the end of the
        // lane before (its last column's max(M, X) - open - extend, or its Y there less an
        // extend), and a segment's Y at its end is its own chain's or the entering Y
        // carried over the segment.  Inside a segment Y is then max(own chain, entering Y
        // - k extend), so one pass brings the carries in; a lane's carry ends where it does
        // not beat H - open (the own chain covers it from there: with open >= 0 extending
        // Y beats reopening it), and the pass ends where no lane's carry goes on.  The row
        // maximum needs no carried value: each is an earlier column's max(M, X) of this row
        // less costs >= 0, and that column is in the maximum already.
        {
            int16_t e_end[L16], y_end[L16], enter[L16];
            store(e_end, e);
            store(y_end, y);
            const int32_t span = (seg_len - 1) * p.ge_a;  // below 2^24 by the bound of run
            int32_t in = seed;
            for (int l = 0; l < L16; ++l) {
                enter[l] = static_cast<int16_t>(std::max<int32_t>(in, kFloor));
                const int32_t yl = std::max<int32_t>(y_end[l], in - span);
                in = std::max<int32_t>(e_end[l], yl - p.ge_a);
            }
            V16 carry = load(enter);
            for (int32_t k = 0; k < seg_len; ++k) {
                const std::size_t o = std::size_t(k) * L16;
                const V16 hk = load(hcv + o);
                if (!any(cmpgt(carry, subs(hk, vgo_a)))) break;
                store(hcv + o, max(hk, carry));
                carry = subs(carry, vge_a);
            }
        }

        const int32_t top = hmax(rowmax);
        if (top >= kTop) return false;  // a sum may have been clamped
        if (top > best) {
            int16_t lm[L16];
            store(lm, rowmax);
            int ls = 0;
            while (lm[ls] != top) ++ls;
            for (int32_t k = 0; k < seg_len; ++k) {
                const std::size_t o = std::size_t(k) * L16 + ls;
                if (hcv[o] != top) continue;
                const int32_t j = ls * seg_len + k + 1;
                const int32_t hd = hp[col_offset<L16>(seg_len, j - 1)];
                const int32_t vm = std::max(hd + p.matrix[std::size_t(p.a[i - 1]) * N + p.b[j - 1]], 0);
                const int32_t vx = XFromH ? hpv[o] - p.ge_b : Xv[o];
                best = top;
                best_i = i;
                best_j = j;
                best_state = state_of(vm, vx, top);
                break;
            }
        }
        std::swap(hp, hc);
    }
    r.score = best;
    r.end_i = best_i;
    r.end_j = best_j;
    r.end_state = best_state;
    r.seg_len = seg_len;
    return true;
}

// The 16-bit local fill's conditions (see fill16): costs >= 0, open + extend and 2 extend
// below 2^15, scores inside the 16-bit range.
inline bool fits16(const IntProblem& p) {
    constexpr int32_t top = INT16_MAX;
    for (const int32_t ge : {p.ge_a, p.ge_b})
        if (ge < 0 || 2 * ge > top) return false;
    if (p.go_a + p.ge_a > top || p.go_b + p.ge_b > top) return false;  // open >= 0 already
    const std::size_t nn = std::size_t(p.N) * std::size_t(p.N);
    for (std::size_t k = 0; k < nn; ++k)
        if (p.matrix[k] < INT16_MIN || p.matrix[k] > top) return false;
    return true;
}

template <class T>
bool run(StripedFillArgsT<T>& a, bool linear) {
    if (a.buf == nullptr || a.m < 1 || a.n < 1 || a.n_symbols < 1) return false;
    const T go_a = linear ? T(0) : a.gap_open_a, go_b = linear ? T(0) : a.gap_open_b;
    const T ge_a = a.gap_extend_a, ge_b = a.gap_extend_b;
    double smax = 0.0, gomax = 0.0, gemax = 0.0;
    // X opens from H only with open costs >= 0 (see fill).
    if (!(go_a >= T(0) && go_b >= T(0))) return false;
    if (!integral(go_a, gomax) || !integral(go_b, gomax) || !integral(ge_a, gemax) ||
        !integral(ge_b, gemax))
        return false;
    const std::size_t nn = std::size_t(a.n_symbols) * std::size_t(a.n_symbols);
    bool neg_zero_entry = false;
    for (std::size_t k = 0; k < nn; ++k) {
        const T s = a.matrix[k];
        if (!integral(s, smax)) return false;
        if (s == T(0) && std::signbit(s)) neg_zero_entry = true;
    }
    // Every reachable partial sum: at most m + n steps along the table plus the surplus
    // columns, each one score or one gap step, and one open on top.
    const double steps = double(a.m) + double(a.n) + 2.0 * L;
    if (!(steps * (smax + gomax + gemax) < kExactLimit)) return false;

    Work w = work_in(*a.buf);
    w.matrix.resize(nn);
    for (std::size_t k = 0; k < nn; ++k) w.matrix[k] = static_cast<int32_t>(a.matrix[k]);
    IntProblem p;
    p.a = a.a_codes;
    p.b = a.b_codes;
    p.m = a.m;
    p.n = a.n;
    p.N = a.n_symbols;
    p.matrix = w.matrix.data();
    p.go_a = static_cast<int32_t>(go_a);
    p.ge_a = static_cast<int32_t>(ge_a);
    p.go_b = static_cast<int32_t>(go_b);
    p.ge_b = static_cast<int32_t>(ge_b);
    IntResult r;
    // Local fills run on 16-bit lanes first; the 32-bit fill runs when those do not fit.
    const bool done16 =
        a.local && fits16(p) && (p.go_b == 0 ? fill16<true>(p, w, r) : fill16<false>(p, w, r));
    if (done16) {
        // nothing more to fill
    } else if (a.local) {
        fill<true>(p, w, r);
    } else {
        fill<false>(p, w, r);
    }

    if (!a.local && r.score == 0) {
        // A -0 starts only at a negated zero border (-(k * extend + open) with a zero sum)
        // or at a -0 input; without one the float zero is +0 as well.
        auto zero_border_possible = [](T ge, T go) {
            return std::signbit(ge) || std::signbit(go) || (ge == T(0) && go == T(0));
        };
        if (neg_zero_entry || zero_border_possible(ge_a, go_a) || zero_border_possible(ge_b, go_b))
            return false;
    }
    a.score = static_cast<double>(static_cast<T>(r.score));
    a.end_i = r.end_i;
    a.end_j = r.end_j;
    a.end_state = r.end_state;
    a.striped = 0;
    a.seg_len = r.seg_len;
    a.lanes = done16 ? i16x8::lanes : L;
    return true;
}

}  // namespace int_fill_detail

template <class T>
bool int_score_only(StripedFillArgsT<T>& args, bool linear) {
    return int_fill_detail::run(args, linear);
}

template bool int_score_only<float>(StripedFillArgsT<float>&, bool);
template bool int_score_only<double>(StripedFillArgsT<double>&, bool);

}  // namespace vireon
