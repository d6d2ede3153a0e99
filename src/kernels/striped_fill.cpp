#include "kernels/striped_fill.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "kernels/simd.hpp"
#include "model/dp_buffer.hpp"
#include "model/dp_rules.hpp"

namespace vireon {

namespace striped_detail {

using namespace simd::native;
using simd::max_first;

// Sizes of the tables one call needs.  Every product is taken in 64 bits: a 50 000 x
// 50 000 float problem already needs more than 2^31 elements per table.
struct Geometry {
    int32_t seg_len = 0;     // vectors per striped row, excluding the column-0 vector
    std::size_t seg = 0;     // seg_len * lanes: elements of one row without column 0
    std::size_t row = 0;     // lanes * (seg_len + 1): elements of one striped row
    std::size_t table = 0;   // (m + 1) * row
    std::size_t profile = 0; // n_symbols * seg
};

template <int L>
Geometry geometry(int32_t m, int32_t n, int32_t n_symbols) {
    Geometry g;
    g.seg_len = static_cast<int32_t>((static_cast<int64_t>(n) + L - 1) / L);
    g.seg = static_cast<std::size_t>(g.seg_len) * L;
    g.row = static_cast<std::size_t>(L) * (static_cast<std::size_t>(g.seg_len) + 1);
    g.table = (static_cast<std::size_t>(m) + 1) * g.row;
    g.profile = static_cast<std::size_t>(n_symbols) * g.seg;
    return g;
}

// Offset of column j inside a striped row of the given geometry.
template <int L>
inline std::size_t col_offset(int32_t seg_len, int32_t j) {
    if (j == 0) return 0;
    const int32_t t = j - 1;
    return L + static_cast<std::size_t>(L) * static_cast<std::size_t>(t % seg_len) +
           static_cast<std::size_t>(t / seg_len);
}

// Striped substitution profile: block c holds, for vector k and lane l, the score of
// symbol c against b[l*seg_len + k], and -inf for surplus columns beyond n.
template <class T, int L>
void build_profile(const StripedFillArgsT<T>& a, const Geometry& g, T* prof) {
    const T ninf = neg_inf<T>();
    const std::size_t N = static_cast<std::size_t>(a.n_symbols);
    for (std::size_t c = 0; c < N; ++c) {
        const T* mrow = a.matrix + c * N;
        T* block = prof + c * g.seg;
        for (int32_t k = 0; k < g.seg_len; ++k) {
            for (int l = 0; l < L; ++l) {
                const int64_t col = static_cast<int64_t>(l) * g.seg_len + k;
                block[static_cast<std::size_t>(k) * L + l] = col < a.n ? mrow[a.b_codes[col]] : ninf;
            }
        }
    }
}

// State of a cell by the tie rule, and its value.
template <class T>
inline int32_t pick_state(T vm, T vx, T vy, T& v) {
    return best_state(vm, vx, vy, v);
}

// The same value for every lane of one vector (the local best-cell rule, cell by cell).
template <class V>
inline V pick_value(V vm, V vx, V vy) {
    return select(and_(cmpge(vm, vx), cmpge(vm, vy)), vm, select(cmpge(vx, vy), vx, vy));
}

// True when no value of the fill can be NaN: every score finite or -inf, every cost finite
// or +inf, and no sum along a path (at most m + n + 2 steps of one score or one open plus
// one extend) near overflow, so no +inf ever meets a -inf.  Then each maximum of cell
// values is a plain maximum and the first one attaining it is the scalar rule's choice.
template <class T>
bool nan_free(const StripedFillArgsT<T>& a, T go_a, T go_b) {
    const T inf = std::numeric_limits<T>::infinity();
    double smax = 0.0;
    const std::size_t nn = static_cast<std::size_t>(a.n_symbols) * a.n_symbols;
    for (std::size_t k = 0; k < nn; ++k) {
        const T s = a.matrix[k];
        if (s == -inf) continue;
        if (!(s > -inf && s < inf)) return false;  // NaN or +inf
        smax = std::max(smax, std::fabs(static_cast<double>(s)));
    }
    double gmax = 0.0;
    for (const T c : {go_a, a.gap_extend_a, go_b, a.gap_extend_b}) {
        if (c == inf) continue;
        if (!(c > -inf && c < inf)) return false;  // NaN or -inf
        gmax = std::max(gmax, std::fabs(static_cast<double>(c)));
    }
    const double steps = static_cast<double>(a.m) + static_cast<double>(a.n) + 2.0;
    return steps * (smax + 2.0 * gmax) <= static_cast<double>(std::numeric_limits<T>::max()) / 4;
}

// What a fill keeps: the three score tables of every row, two rolling score rows plus the
// direction bytes, or the two rolling score rows alone (the score-only fill).
enum class Keep { Tables, Pointers, Scores };

// The striped core shared by every fill.  Linear runs the linear gap model as the affine
// one with no open cost: x - (+0) is x for every x, so each candidate is the linear one, bit
// for bit, and only the borders need the linear closed form -(k * extend).
template <class T, bool Local, Keep K, bool Linear = false>
void striped_fill(StripedFillArgsT<T>& a) {
    constexpr bool Ptrs = K == Keep::Pointers;
    constexpr bool Rolling = K != Keep::Tables;
    using V = simd::vec_t<T>;
    constexpr int L = V::lanes;
    using Mask = typename V::mask_type;
    const T ninf = neg_inf<T>();

    DpBufferT<T>& buf = *a.buf;
    const int32_t m = a.m;
    const int32_t n = a.n;
    const Geometry g = geometry<L>(m, n, a.n_symbols);
    const int32_t seg_len = g.seg_len;

    const T go_a = Linear ? T(0) : a.gap_open_a, ge_a = a.gap_extend_a;
    const T go_b = Linear ? T(0) : a.gap_open_b, ge_b = a.gap_extend_b;
    // Closed-form border of a gap run of k steps.
    auto border = [](int32_t k, T extend, T open) {
        if constexpr (Linear) return -(static_cast<T>(k) * extend);
        else return -(static_cast<T>(k) * extend + open);
    };

    // Growth: each table is checked against its own length, so a group left unequal by an
    // earlier failed growth can never be written past its end.
    grow_to(buf.striped_profile, g.profile);
    if constexpr (Ptrs) {
        grow_to(buf.striped_ycode_row(), g.seg);
        grow_to(buf.ptr_M, g.table);
        grow_to(buf.ptr_X, g.table);
        grow_to(buf.ptr_Y, g.table);
    }
    if constexpr (Rolling) {
        grow_to(buf.cur_M, g.row); grow_to(buf.cur_X, g.row); grow_to(buf.cur_Y, g.row);
        grow_to(buf.prev_M, g.row); grow_to(buf.prev_X, g.row); grow_to(buf.prev_Y, g.row);
    } else {
        grow_to(buf.VM, g.table);
        grow_to(buf.VX, g.table);
        grow_to(buf.VY, g.table);
    }

    T* const prof = buf.striped_profile.data();
    build_profile<T, L>(a, g, prof);

    T* const ycode = Ptrs ? buf.subst_row.data() : nullptr;  // Y codes until the row ends

    // Rows: the score tables themselves, or the two rolling sets.
    T *pM, *pX, *pY, *cM, *cX, *cY;
    if constexpr (Rolling) {
        pM = buf.prev_M.data(); pX = buf.prev_X.data(); pY = buf.prev_Y.data();
        cM = buf.cur_M.data(); cX = buf.cur_X.data(); cY = buf.cur_Y.data();
    } else {
        pM = buf.VM.data(); pX = buf.VX.data(); pY = buf.VY.data();
        cM = pM; cX = pX; cY = pY;
    }

    // ---- row 0 ----
    for (std::size_t e = 0; e < g.row; ++e) { pM[e] = ninf; pX[e] = ninf; pY[e] = ninf; }
    pM[0] = T(0);
    for (int32_t j = 1; j <= n; ++j) {
        const std::size_t o = col_offset<L>(seg_len, j);
        if constexpr (Local) pM[o] = T(0);
        else pY[o] = border(j, ge_a, go_a);
    }
    if constexpr (Ptrs) {
        uint8_t* bm = buf.ptr_M.data();
        uint8_t* bx = buf.ptr_X.data();
        uint8_t* by = buf.ptr_Y.data();
        std::memset(bm, 3, g.row);
        std::memset(bx, 0, g.row);
        std::memset(by, 2, g.row);
        by[0] = 0;
        if (seg_len > 0) by[L] = 0;  // column 1
    }

    const V vgo_a = V::set1(go_a), vge_a = V::set1(ge_a);
    const V vgo_b = V::set1(go_b), vge_b = V::set1(ge_b);
    const V vzero = V::zero();
    const V vninf = V::neg_inf();
    const V one = V::set1(T(1)), two = V::set1(T(2)), three = V::set1(T(3));

    T best = T(0);
    int32_t best_i = 0, best_j = 0, best_state = 0;

    // Local: per-lane maxima of the row's real cells, accumulated while the row is
    // computed.  Surplus columns (beyond n) sit in the last vectors only, at most L - 1 of
    // them, from tail0 on; tail_mask[k - tail0] keeps the lanes of real columns.
    const bool plain_max = Local && nan_free(a, go_a, go_b);
    const int32_t tail0 = static_cast<int32_t>(
        std::max<int64_t>(0, int64_t(n) - int64_t(L - 1) * seg_len));
    Mask tail_mask[L];
    for (int32_t k = tail0; k < seg_len && k - tail0 < L; ++k) {
        T real[L];
        for (int l = 0; l < L; ++l)
            real[l] = int64_t(l) * seg_len + k + 1 <= n ? T(1) : T(0);
        tail_mask[k - tail0] = cmpgt(load(real), vzero);
    }
    // Each value on its own, so a NaN in one state cannot hide the others.
    auto lane_max = [&](V& acc, V vm, V vx, V vy, int32_t k) {
        if (k >= tail0) {
            const Mask t = tail_mask[k - tail0];
            vm = select(t, vm, vninf); vx = select(t, vx, vninf); vy = select(t, vy, vninf);
        }
        acc = max_first(max_first(max_first(acc, vm), vx), vy);
    };
    auto lane_max_y = [&](V& acc, V vy, int32_t k) {
        if (k >= tail0) vy = select(tail_mask[k - tail0], vy, vninf);
        acc = max_first(acc, vy);
    };

    for (int32_t i = 1; i <= m; ++i) {
        if constexpr (!Rolling) {
            const std::size_t base = static_cast<std::size_t>(i) * g.row;
            pM = buf.VM.data() + (base - g.row); pX = buf.VX.data() + (base - g.row);
            pY = buf.VY.data() + (base - g.row);
            cM = buf.VM.data() + base; cX = buf.VX.data() + base; cY = buf.VY.data() + base;
        }
        uint8_t *bm = nullptr, *bx = nullptr, *by = nullptr;
        if constexpr (Ptrs) {
            const std::size_t base = static_cast<std::size_t>(i) * g.row;
            bm = buf.ptr_M.data() + base; bx = buf.ptr_X.data() + base; by = buf.ptr_Y.data() + base;
            bm[0] = 3;
            bx[0] = i == 1 ? 0 : 1;
            by[0] = 0;
        }

        // Column 0.
        const T m0 = Local ? T(0) : ninf;
        const T x0 = Local ? ninf : border(i, ge_b, go_b);
        cM[0] = m0; cX[0] = x0; cY[0] = ninf;
        if (seg_len == 0) {
            if constexpr (Rolling) { std::swap(pM, cM); std::swap(pX, cX); std::swap(pY, cY); }
            continue;
        }

        const T* P = prof + static_cast<std::size_t>(a.a_codes[i - 1]) * g.seg;
        const T* pMv = pM + L; const T* pXv = pX + L; const T* pYv = pY + L;
        T* cMv = cM + L; T* cXv = cX + L; T* cYv = cY + L;
        const std::size_t last = static_cast<std::size_t>(seg_len - 1) * L;

        // Local: per lane, the largest value of its real cells so far (NaN ignored); it
        // only grows, and once the row is final it is the lane's largest cell value.
        V rowmax = vninf;

        // Open candidate of a horizontal gap from column 0 (the seed of lane 0, vector 0):
        // the larger of M and X (M on ties), minus open, then extend.
        const bool seed_x = x0 > m0;
        const T seed = ((seed_x ? x0 : m0) - go_a) - ge_a;
        const T seed_src = seed_x ? T(1) : T(0);

        // ---- first and second pass in one sweep ----
        // M and X of vector k, its open candidate E[k], and the horizontal chain inside
        // each segment, Y[k] = max(E[k-1], Y[k-1] - extend).  Doing both in one loop lets
        // the chain's latency overlap the independent M/X work.  Vector 0 starts with only
        // the column-0 seed in lane 0: the other lanes open from the last vector of the
        // lane before (E[seg_len-1], known only after the sweep), added below.
        V Md = shift_up(load(pMv + last), pM[0]);
        V Xd = shift_up(load(pXv + last), pX[0]);
        V Yd = shift_up(load(pYv + last), pY[0]);
        V Yv = shift_up(vninf, seed);
        V Eprev = vninf, Eprev_src = vzero;
        Mask e_numbers = cmpeq(vzero, vzero);  // lanes whose open candidates are all numbers
        for (int32_t k = 0; k < seg_len; ++k) {
            const std::size_t o = static_cast<std::size_t>(k) * L;
            const V Mu = load(pMv + o), Xu = load(pXv + o), Yu = load(pYv + o);

            // Diagonal: keep M, replace by X, then Y, only when strictly greater.
            // Vertical: open from M, extend X, open from Y, in this order of preference.
            const V vM = (Mu - vgo_b) - vge_b;
            const V vX = Xu - vge_b;
            const V vY = (Yu - vgo_b) - vge_b;
            V Mv, Xv;
            if constexpr (Ptrs) {
                // The code of each maximum names the candidate its select kept.
                const Mask dx = cmpgt(Xd, Md);
                const V bd = select(dx, Xd, Md);
                const Mask dy = cmpgt(Yd, bd);
                Mv = select(dy, Yd, bd) + load(P + o);
                const Mask ux = cmpgt(vX, vM);
                const V sx = select(ux, vX, vM);
                const Mask uy = cmpgt(vY, sx);
                Xv = select(uy, vY, sx);
                V codeM = select(dy, two, select(dx, one, vzero));
                if constexpr (Local) codeM = select(cmpgt(Mv, vzero), codeM, three);
                const V codeX = select(uy, two, select(ux, one, vzero));
                store_u8(bm + L + o, codeM);
                store_u8(bx + L + o, codeX);
            } else {
                Mv = max_first(max_first(Md, Xd), Yd) + load(P + o);
                Xv = max_first(max_first(vM, vX), vY);
            }
            if constexpr (Local) Mv = max_first(Mv, vzero);

            store(cMv + o, Mv);
            store(cXv + o, Xv);

            // Open candidate after this cell: max(M, X) (M on ties) minus open, then
            // extend; equal to the larger of the two subtracted candidates, because
            // subtracting a cost is monotone.
            const V Ev = (max_first(Mv, Xv) - vgo_a) - vge_a;
            e_numbers = and_(e_numbers, cmpeq(Ev, Ev));

            // Horizontal chain; ties keep the open candidate.
            if (k > 0) {
                const V chain = Yv - vge_a;
                if constexpr (Ptrs) {
                    const Mask gt = cmpgt(chain, Eprev);
                    Yv = select(gt, chain, Eprev);
                    store(ycode + o, select(gt, two, Eprev_src));
                } else {
                    Yv = max_first(Eprev, chain);
                }
            }
            store(cYv + o, Yv);
            if constexpr (Local) lane_max(rowmax, Mv, Xv, Yv, k);

            Eprev = Ev;
            if constexpr (Ptrs) Eprev_src = select(cmpgt(Xv, Mv), one, vzero);
            Md = Mu; Xd = Xu; Yd = Yu;
        }

        // ---- vector 0 and the lazy correction ----
        // Vector 0 opens from the lane before: E[seg_len-1] shifted up one lane, with the
        // column-0 seed in lane 0.  Its chain operand, the end of the lane before minus
        // extend, is the first carry of the lazy correction.
        const V Y0open = shift_up(Eprev, seed);
        const V carry0 = shift_up(load(cYv + last), ninf) - vge_a;
        const Mask gt0 = cmpgt(carry0, Y0open);
        const V Y0 = select(gt0, carry0, Y0open);
        store(cYv, Y0);
        if constexpr (Ptrs) store(ycode, select(gt0, two, shift_up(Eprev_src, seed_src)));
        if constexpr (Local) lane_max_y(rowmax, Y0, 0);

        // The carry then runs on from vector 0's new value through the segment, and across
        // the next boundary in a further pass whenever it reached the segment's end.  The
        // carry is a plain chain of extend steps, max(Y[k], carry) taken on the side: since
        // subtracting a cost is monotone and Y is already consistent inside its segment,
        // this equals carrying max(Y[k], carry) - extend, with a shorter dependency.  A
        // pass ends at the first vector the carry improves in no lane.
        V carry = Y0 - vge_a;
        // A NaN open candidate makes its cell NaN and ends the scalar chain there; only a
        // row that has one needs the carry to stop at NaN cells.
        const bool nan_cells = movemask(e_numbers) != (1 << L) - 1 || seed != seed;
        int32_t k0 = 1;
        for (int pass = 0; pass <= L; ++pass) {
            bool through = true;
            for (int32_t k = k0; k < seg_len; ++k) {
                const std::size_t o = static_cast<std::size_t>(k) * L;
                const V Yk = load(cYv + o);
                const Mask gt = cmpgt(carry, Yk);
                if (!any(gt)) { through = false; break; }
                const V Yn = select(gt, carry, Yk);
                store(cYv + o, Yn);
                if constexpr (Ptrs) store(ycode + o, select(gt, two, load(ycode + o)));
                if constexpr (Local) lane_max_y(rowmax, Yn, k);
                // A NaN cell (its open candidate was NaN) ends the carry in its lane, as it
                // ends the scalar chain: the next cell is its own open candidate.
                if (nan_cells) carry = select(cmpeq(Yk, Yk), carry, vninf);
                carry = carry - vge_a;
            }
            if (!through) break;
            carry = shift_up(load(cYv + last), ninf) - vge_a;
            k0 = 0;
        }

        if constexpr (Ptrs) {
            for (int32_t k = 0; k < seg_len; ++k) {
                const std::size_t o = static_cast<std::size_t>(k) * L;
                store_u8(by + L + o, load(ycode + o));
            }
        }

        // ---- local: best cell, first strict maximum in row-major order ----
        // A row can hold a new best cell only when its largest value beats the best so
        // far.  Then the new best is the row's largest real value at the first column (in
        // column order) that holds it, which is what scanning j = 1..n with strict
        // improvement finds.
        if constexpr (Local) {
            if (plain_max) {
                // The row's maximum is the largest lane maximum, the first lane holding it
                // the one with the lowest columns; a new best lies in that lane at the first
                // position whose value equals it.  So one compare per lane, and only a
                // row that beats the best so far searches one lane, up to the cell.
                T lm[L];
                store(lm, rowmax);
                int ls = 0;
                for (int l = 1; l < L; ++l)
                    if (lm[l] > lm[ls]) ls = l;
                if (lm[ls] > best) {
                    const V vh = V::set1(lm[ls]);
                    for (int32_t k = 0; k < seg_len; ++k) {
                        const std::size_t o = static_cast<std::size_t>(k) * L;
                        const V v = max_first(max_first(load(cMv + o), load(cXv + o)),
                                              load(cYv + o));
                        if (!((movemask(cmpeq(v, vh)) >> ls) & 1)) continue;
                        T bv;
                        best_state = pick_state(cMv[o + ls], cXv[o + ls], cYv[o + ls], bv);
                        best = bv;
                        best_i = i;
                        best_j = ls * seg_len + k + 1;
                        break;
                    }
                }
            } else if (any(cmpgt(rowmax, V::set1(best)))) {
                // Surplus columns are scratch: their M is 0 (clamped) and their X and Y are
                // set to -inf, so that they can neither win nor tie a positive maximum.
                for (int64_t j = int64_t(n) + 1; j <= int64_t(L) * seg_len; ++j) {
                    const std::size_t o = col_offset<L>(seg_len, int32_t(j));
                    cX[o] = ninf;
                    cY[o] = ninf;
                }
                // Cell values by the scalar rule, folded per lane in column order and
                // then across lanes with the same strict comparison: hmax is the value of
                // a cell the search below then finds, NaN cells never win (as in the
                // scalar scan) and the search compares the very bits it folded.
                auto cell_value = [&](std::size_t o) {
                    return pick_value(load(cMv + o), load(cXv + o), load(cYv + o));
                };
                V vmax = vninf;
                for (int32_t k = 0; k < seg_len; ++k)
                    vmax = max_first(vmax, cell_value(static_cast<std::size_t>(k) * L));
                T hmax = simd::lane(vmax, 0);
                for (int l = 1; l < L; ++l) {
                    const T v = simd::lane(vmax, l);
                    if (v > hmax) hmax = v;
                }
                if (hmax > best) {
                    const V vh = V::set1(hmax);
                    int32_t first_k[L];
                    for (int l = 0; l < L; ++l) first_k[l] = -1;
                    int found = 0;  // lanes with a hit so far, as bits
                    for (int32_t k = 0; k < seg_len && !(found & 1); ++k) {
                        const int bits =
                            movemask(cmpeq(cell_value(static_cast<std::size_t>(k) * L), vh)) & ~found;
                        if (bits == 0) continue;
                        for (int l = 0; l < L; ++l)
                            if (bits & (1 << l)) first_k[l] = k;
                        found |= bits;
                    }
                    // The lowest lane holds the lowest column.  Some lane always has a hit;
                    // the bound keeps the search inside first_k whatever the values.
                    int l = 0;
                    while (l < L && first_k[l] < 0) ++l;
                    if (l < L) {
                        const int32_t k = first_k[l];
                        const std::size_t o = static_cast<std::size_t>(k) * L + l;
                        T v;
                        best_state = pick_state(cMv[o], cXv[o], cYv[o], v);
                        best = v;
                        best_i = i;
                        best_j = l * seg_len + k + 1;
                    }
                }
            }
        }

        if constexpr (Rolling) { std::swap(pM, cM); std::swap(pX, cX); std::swap(pY, cY); }
    }

    // ---- results ----
    if constexpr (Local) {
        a.score = static_cast<double>(best);
        a.end_i = best_i;
        a.end_j = best_j;
        a.end_state = best_state;
    } else {
        // The last row computed: row m of the tables, or the rolling set just swapped in.
        const T* rM = Rolling ? pM : buf.VM.data() + static_cast<std::size_t>(m) * g.row;
        const T* rX = Rolling ? pX : buf.VX.data() + static_cast<std::size_t>(m) * g.row;
        const T* rY = Rolling ? pY : buf.VY.data() + static_cast<std::size_t>(m) * g.row;
        const std::size_t o = col_offset<L>(seg_len, n);
        T v;
        a.end_state = pick_state(rM[o], rX[o], rY[o], v);
        a.score = static_cast<double>(v);
        a.end_i = m;
        a.end_j = n;
    }
    a.striped = Rolling && !Ptrs ? 0 : 1;  // the score-only fill keeps no table
    a.seg_len = seg_len;
    a.lanes = L;
}

}  // namespace striped_detail

template <class T>
void striped_affine_fill_scores(StripedFillArgsT<T>& args) {
    using striped_detail::Keep;
    if (args.local) striped_detail::striped_fill<T, true, Keep::Tables>(args);
    else striped_detail::striped_fill<T, false, Keep::Tables>(args);
}

template <class T>
void striped_affine_fill_pointers(StripedFillArgsT<T>& args) {
    using striped_detail::Keep;
    if (args.local) striped_detail::striped_fill<T, true, Keep::Pointers>(args);
    else striped_detail::striped_fill<T, false, Keep::Pointers>(args);
}

template <class T>
void striped_affine_score_only(StripedFillArgsT<T>& args) {
    using striped_detail::Keep;
    if (args.local) striped_detail::striped_fill<T, true, Keep::Scores>(args);
    else striped_detail::striped_fill<T, false, Keep::Scores>(args);
}

template <class T>
void striped_linear_score_only(StripedFillArgsT<T>& args) {
    using striped_detail::Keep;
    if (args.local) striped_detail::striped_fill<T, true, Keep::Scores, true>(args);
    else striped_detail::striped_fill<T, false, Keep::Scores, true>(args);
}

template void striped_affine_fill_scores<float>(StripedFillArgsT<float>&);
template void striped_affine_fill_scores<double>(StripedFillArgsT<double>&);
template void striped_affine_fill_pointers<float>(StripedFillArgsT<float>&);
template void striped_affine_fill_pointers<double>(StripedFillArgsT<double>&);
template void striped_affine_score_only<float>(StripedFillArgsT<float>&);
template void striped_affine_score_only<double>(StripedFillArgsT<double>&);
template void striped_linear_score_only<float>(StripedFillArgsT<float>&);
template void striped_linear_score_only<double>(StripedFillArgsT<double>&);

}  // namespace vireon
