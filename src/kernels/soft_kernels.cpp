#include "kernels/soft_kernels.hpp"

#include <algorithm>
#include <cstdint>

#include "kernels/simd.hpp"
#include "kernels/soft_math.hpp"

namespace vireon {

namespace {

using fb_detail::kNegInf;

// Cells as lanes: lane l is the cell at row-major index c[l] (stride n + 1), at row i[l]
// and column j[l].  The vector kernels run the cells of one step in two lanes and the
// cells left at the ends of a strip in one lane (the layer's scalar type), through the
// same template, so the two give the same bits.
template <class V>
struct Lanes {
    int64_t c[V::lanes];
    int32_t i[V::lanes];
    int32_t j[V::lanes];
};

template <class V>
inline V gather(const double* t, const Lanes<V>& at, int64_t off) {
    if constexpr (V::lanes == 1)
        return V::set(t[at.c[0] + off]);
    else
        return V::set(t[at.c[0] + off], t[at.c[1] + off]);
}
// t[c + off] where lane's ok holds, -inf elsewhere (nothing is read there).
template <class V, class Ok>
inline V gather_if(const double* t, const Lanes<V>& at, int64_t off, Ok ok) {
    double v[V::lanes];
    for (int l = 0; l < V::lanes; ++l) v[l] = ok(l) ? t[at.c[l] + off] : kNegInf;
    if constexpr (V::lanes == 1)
        return V::set(v[0]);
    else
        return V::set(v[0], v[1]);
}
template <class V>
inline void lanes_of(V v, double* out) {
    out[0] = get_lane<0>(v);
    if constexpr (V::lanes == 2) out[1] = get_lane<1>(v);
}
template <class V>
inline void scatter(double* t, const Lanes<V>& at, V v) {
    double x[V::lanes];
    lanes_of(v, x);
    for (int l = 0; l < V::lanes; ++l) t[at.c[l]] = x[l];
}
// s(i + di, j + dj) of every lane.
template <class V>
inline V subst(const SoftArgs& g, const Lanes<V>& at, int di, int dj) {
    double v[V::lanes];
    for (int l = 0; l < V::lanes; ++l) v[l] = g.mat[g.n_sym * g.a[at.i[l] + di - 1] + g.b[at.j[l] + dj - 1]];
    if constexpr (V::lanes == 1)
        return V::set(v[0]);
    else
        return V::set(v[0], v[1]);
}
template <class V>
inline V splat(double x) {
    return V::set1(x);
}

// x where the source is finite, -inf where it is -inf: a push the scalar pass skips.
template <class V>
inline V from_finite(V src, V x) {
    return select(cmpeq(src, V::neg_inf()), V::neg_inf(), x);
}

// ---- cells of the passes ----------------------------------------------------------

// Affine forward: M, X and Y of (i, j) from the three neighbours.

template <bool Local, class V>
inline void forward_cells(const SoftArgs& g, const Lanes<V>& at) {
    const int64_t st = g.n + 1;
    const V go_a = splat<V>(g.go_a), ge_a = splat<V>(g.ge_a), go_b = splat<V>(g.go_b), ge_b = splat<V>(g.ge_b);
    V vm = log_add_exp(log_add_exp(gather(g.FM, at, -st - 1), gather(g.FX, at, -st - 1)), gather(g.FY, at, -st - 1)) +
           subst(g, at, 0, 0);
    if constexpr (Local) vm = log_add_exp(vm, V::zero());
    const V vx = log_add_exp(log_add_exp((gather(g.FM, at, -st) - go_b) - ge_b, gather(g.FX, at, -st) - ge_b),
                             (gather(g.FY, at, -st) - go_b) - ge_b);
    const V vy = log_add_exp(log_add_exp((gather(g.FM, at, -1) - go_a) - ge_a, (gather(g.FX, at, -1) - go_a) - ge_a),
                             gather(g.FY, at, -1) - ge_a);
    scatter(g.FM, at, vm);
    scatter(g.FX, at, vx);
    scatter(g.FY, at, vy);
}

template <class V>
Lanes<V> one_cell(int32_t n, int32_t i, int32_t j) {
    return {{static_cast<int64_t>(i) * (n + 1) + j}, {i}, {j}};
}

// Rows in strips of kStrip, each strip swept along its anti-diagonals: at step t, row
// i + r holds column t - r.  The cells of one step are independent (their neighbours are
// cells of the two steps before or of the strip above), so they run two to a vector and
// the vectors of one step overlap; a cell whose partner lies outside the table runs in
// one lane.
constexpr int32_t kStrip = 8;

// The cells (i0 - dir r, j0 + dir r) for r = 0..rows-1 that lie in columns lo..hi, in
// lane pairs of consecutive r, through cell(lanes): dir = -1 walks down a forward strip,
// dir = +1 up a backward one.
template <class Cell>
inline void strip_step(int32_t n, int32_t i0, int32_t rows, int32_t j0, int32_t dir, int32_t lo, int32_t hi,
                       Cell&& cell) {
    using V2 = simd::native::f64x2;
    using V1 = simd::scalar::f64x1;
    const int64_t st = n + 1;
    auto in = [&](int32_t r) { return r < rows && j0 + dir * r >= lo && j0 + dir * r <= hi; };
    for (int32_t r = 0; r < rows; r += 2) {
        const bool a = in(r), b = in(r + 1);
        const int32_t i = i0 - dir * r, j = j0 + dir * r;
        if (a && b) {
            const int64_t c = static_cast<int64_t>(i) * st + j;
            cell(Lanes<V2>{{c, c - dir * st + dir}, {i, i - dir}, {j, j + dir}});
        } else if (a) {
            cell(one_cell<V1>(n, i, j));
        } else if (b) {
            cell(one_cell<V1>(n, i - dir, j + dir));
        }
    }
}

// The diagonal push cell (i, j) receives from (i+1, j+1) of table t: t(i+1, j+1) +
// s(i+1, j+1), or -inf where there is none (last row or column, or a -inf source).
template <class V>
inline V diagonal_push(const SoftArgs& g, const double* t, const Lanes<V>& at) {
    auto diag = [&](int l) { return at.i[l] < g.m && at.j[l] < g.n; };
    const V src = gather_if(t, at, g.n + 2, diag);
    double sd[V::lanes];
    for (int l = 0; l < V::lanes; ++l) sd[l] = diag(l) ? g.mat[g.n_sym * g.a[at.i[l]] + g.b[at.j[l]]] : 0.0;
    V s;
    if constexpr (V::lanes == 1)
        s = V::set(sd[0]);
    else
        s = V::set(sd[0], sd[1]);
    return from_finite(src, src + s);
}

// log_add_exp(preset, v), which is v itself where the preset is -inf (every cell of a
// global backward pass but the last), without the -inf branches of log_add_exp.
template <class V>
inline V onto_preset(V preset, V v) {
    return all(cmpeq(preset, V::neg_inf())) ? v : log_add_exp(preset, v);
}

// Linear models: F(i, j) from its three neighbours; B(i, j) from its three successors,
// in the order the scalar pass pushes (diagonal, vertical, horizontal) on top of the
// preset; a -inf successor pushes nothing.
template <bool Local, class V>
inline void linear_forward_cells(const SoftArgs& g, const Lanes<V>& at) {
    const int64_t st = g.n + 1;
    const V d = subst(g, at, 0, 0) + gather(g.F, at, -st - 1);
    const V u = gather(g.F, at, -st) - splat<V>(g.ge_b);
    const V l = gather(g.F, at, -1) - splat<V>(g.ge_a);
    V v = log_add_exp(log_add_exp(d, u), l);
    if constexpr (Local) v = log_add_exp(v, V::zero());
    scatter(g.F, at, v);
}
template <class V>
inline void linear_backward_cells(const SoftArgs& g, const Lanes<V>& at) {
    const int64_t st = g.n + 1;
    const V dv = diagonal_push(g, g.B, at);
    const V us = gather_if(g.B, at, st, [&](int l) { return at.i[l] < g.m; });
    const V ls = gather_if(g.B, at, 1, [&](int l) { return at.j[l] < g.n; });
    const V uv = from_finite(us, us - splat<V>(g.ge_b)), lv = from_finite(ls, ls - splat<V>(g.ge_a));
    scatter(g.B, at, log_add_exp(log_add_exp(onto_preset(gather(g.B, at, 0), dv), uv), lv));
}

// Affine models: the pull form of the scalar pushes: cell (i, j) receives, in this order, the diagonal
// push of (i+1, j+1), the vertical push of (i+1, j) and the horizontal push of (i, j+1),
// each into M, X and Y on top of the preset (the same in all three tables).
template <class V>
inline void backward_cells(const SoftArgs& g, const Lanes<V>& at) {
    const int64_t st = g.n + 1;
    const V go_a = splat<V>(g.go_a), ge_a = splat<V>(g.ge_a), go_b = splat<V>(g.go_b), ge_b = splat<V>(g.ge_b);
    const V dv = diagonal_push(g, g.BM, at);
    const V xs = gather_if(g.BX, at, st, [&](int l) { return at.i[l] < g.m; });
    const V ys = gather_if(g.BY, at, 1, [&](int l) { return at.j[l] < g.n; });
    const V xo = from_finite(xs, (xs - go_b) - ge_b), xe = from_finite(xs, xs - ge_b);
    const V yo = from_finite(ys, (ys - go_a) - ge_a), ye = from_finite(ys, ys - ge_a);
    const V base = onto_preset(gather(g.BM, at, 0), dv);
    // M and Y take the same first two pushes.
    const V mo = log_add_exp(base, xo);
    scatter(g.BM, at, log_add_exp(mo, yo));
    scatter(g.BX, at, log_add_exp(log_add_exp(base, xe), yo));
    scatter(g.BY, at, log_add_exp(mo, ye));
}

// The model's cells, by model: Affine and Linear give the forward and backward cells and
// a cell's sum over its states (what a local log_Z adds up).
struct Affine {
    template <bool Local, class V>
    static void forward(const SoftArgs& g, const Lanes<V>& at) { forward_cells<Local>(g, at); }
    template <class V>
    static void backward(const SoftArgs& g, const Lanes<V>& at) { backward_cells(g, at); }
    template <class V>
    static V cell_sum(const SoftArgs& g, const Lanes<V>& at) {
        return log_add_exp(log_add_exp(gather(g.FM, at, 0), gather(g.FX, at, 0)), gather(g.FY, at, 0));
    }
};
struct Linear {
    template <bool Local, class V>
    static void forward(const SoftArgs& g, const Lanes<V>& at) { linear_forward_cells<Local>(g, at); }
    template <class V>
    static void backward(const SoftArgs& g, const Lanes<V>& at) { linear_backward_cells(g, at); }
    template <class V>
    static V cell_sum(const SoftArgs& g, const Lanes<V>& at) { return gather(g.F, at, 0); }
};

// A local log_Z: the chain over every cell, row-major, of each cell's sum over its
// states; the sums run two cells to a vector, the chain itself one term after the other.
template <class Model>
double local_log_z(const SoftArgs& g) {
    using V2 = simd::native::f64x2;
    using V1 = simd::scalar::f64x1;
    const int64_t cells = static_cast<int64_t>(g.m + 1) * (g.n + 1);
    double acc = kNegInf;
    int64_t c = 0;
    for (; c + 1 < cells; c += 2) {
        double v[2];
        lanes_of(Model::cell_sum(g, Lanes<V2>{{c, c + 1}, {0, 0}, {0, 0}}), v);
        acc = log_add_exp(log_add_exp(acc, v[0]), v[1]);
    }
    if (c < cells) {
        double v[1];
        lanes_of(Model::cell_sum(g, Lanes<V1>{{c}, {0}, {0}}), v);
        acc = log_add_exp(acc, v[0]);
    }
    return acc;
}

template <class Model, bool Local>
void forward(SoftArgs& g) {
    // Row i + r is row i0 - dir r with dir = -1.
    for (int32_t i = 1; g.n > 0 && i <= g.m; i += kStrip) {
        const int32_t rows = std::min(kStrip, g.m - i + 1);
        for (int32_t t = 1; t <= g.n + rows - 1; ++t)
            strip_step(g.n, i, rows, t, -1, 1, g.n,
                       [&](const auto& at) { Model::template forward<Local>(g, at); });
    }
    if constexpr (Local) g.log_z = local_log_z<Model>(g);
}

// Strips of kStrip rows from the bottom, swept along anti-diagonals from the right: at
// step t, row i - r holds column n - t + r.
template <class Model>
void backward(const SoftArgs& g) {
    for (int32_t i = g.m; i >= 0; i -= kStrip) {
        const int32_t rows = std::min(kStrip, i + 1);
        for (int32_t t = 0; t <= g.n + rows - 1; ++t)
            strip_step(g.n, i, rows, g.n - t, 1, 0, g.n, [&](const auto& at) { Model::backward(g, at); });
    }
}

// ---- gradient terms ---------------------------------------------------------------

// The terms of the cells of one row, consecutive columns in the lanes: Diag, Vert and
// Horiz say which kinds of step end there.  The exps run in lanes, on 0 where a term does
// not count (so that no lane takes a slow path on -inf); each lane's term is then added,
// in column order, into the accumulator the scalar code adds it to.
template <class V>
struct TermLanes {
    double e[V::lanes];
    bool counts[V::lanes];
};
template <class V, class Keep>
inline TermLanes<V> term_exps(Keep keep, V x) {
    TermLanes<V> t;
    lanes_of(simd::vmath::exp(select(keep, x, V::zero())), t.e);
    double k[V::lanes];
    lanes_of(select(keep, splat<V>(1.0), V::zero()), k);
    for (int l = 0; l < V::lanes; ++l) t.counts[l] = k[l] != 0.0;
    return t;
}
template <class V>
inline auto finite(V x) {
    return not_(cmpeq(x, V::neg_inf()));
}

struct AffineTerms {
    template <bool Local, bool Diag, bool Vert, bool Horiz, class V>
    static void cells(SoftArgs& g, const Lanes<V>& at) {
        const int64_t st = g.n + 1;
        const V lz = splat<V>(g.log_z);
        const V cut = splat<V>(-700.0);
        const V bm = gather(g.BM, at, 0), bx = gather(g.BX, at, 0), by = gather(g.BY, at, 0);
        TermLanes<V> d{}, xb{}, yb{}, ob{}, oa{};
        if constexpr (Diag) {
            // A global FM(i, j) is the diagonal sum itself (see the scalar terms).
            V into;
            if constexpr (Local)
                into = log_add_exp(log_add_exp(gather(g.FM, at, -st - 1), gather(g.FX, at, -st - 1)),
                                   gather(g.FY, at, -st - 1)) +
                       subst(g, at, 0, 0);
            else
                into = gather(g.FM, at, 0);
            d = term_exps(finite(bm), (into + bm) - lz);
        }
        if constexpr (Vert) {
            const V fx = gather(g.FX, at, 0);
            xb = term_exps(and_(finite(bx), finite(fx)), (bx + fx) - lz);
            const V x = (((log_add_exp(gather(g.FM, at, -st), gather(g.FY, at, -st)) - splat<V>(g.go_b)) -
                          splat<V>(g.ge_b)) +
                         bx) -
                        lz;
            ob = term_exps(and_(finite(bx), cmpgt(x, cut)), x);
        }
        if constexpr (Horiz) {
            const V fy = gather(g.FY, at, 0);
            yb = term_exps(and_(finite(by), finite(fy)), (by + fy) - lz);
            const V x = (((log_add_exp(gather(g.FM, at, -1), gather(g.FX, at, -1)) - splat<V>(g.go_a)) -
                          splat<V>(g.ge_a)) +
                         by) -
                        lz;
            oa = term_exps(and_(finite(by), cmpgt(x, cut)), x);
        }
        for (int l = 0; l < V::lanes; ++l) {
            if (Diag && d.counts[l]) g.gm[g.n_sym * g.a[at.i[l] - 1] + g.b[at.j[l] - 1]] += d.e[l];
            if (Vert && xb.counts[l]) g.g_ext_b -= xb.e[l];
            if (Vert && ob.counts[l]) g.g_open_b -= ob.e[l];
            if (Horiz && yb.counts[l]) g.g_ext_a -= yb.e[l];
            if (Horiz && oa.counts[l]) g.g_open_a -= oa.e[l];
        }
    }
};

struct LinearTerms {
    template <bool Local, bool Diag, bool Vert, bool Horiz, class V>
    static void cells(SoftArgs& g, const Lanes<V>& at) {
        const int64_t st = g.n + 1;
        const V lz = splat<V>(g.log_z);
        const V bv = gather(g.B, at, 0);
        TermLanes<V> d{}, v{}, h{};
        if constexpr (Diag)
            d = term_exps(finite(bv), ((gather(g.F, at, -st - 1) + subst(g, at, 0, 0)) + bv) - lz);
        if constexpr (Vert) {
            const V fv = gather(g.F, at, -st);
            v = term_exps(and_(finite(bv), finite(fv)), ((fv - splat<V>(g.ge_b)) + bv) - lz);
        }
        if constexpr (Horiz) {
            const V fv = gather(g.F, at, -1);
            h = term_exps(and_(finite(bv), finite(fv)), ((fv - splat<V>(g.ge_a)) + bv) - lz);
        }
        for (int l = 0; l < V::lanes; ++l) {
            if (Diag && d.counts[l]) g.gm[g.n_sym * g.a[at.i[l] - 1] + g.b[at.j[l] - 1]] += d.e[l];
            if (Vert && v.counts[l]) g.g_ext_b -= v.e[l];
            if (Horiz && h.counts[l]) g.g_ext_a -= h.e[l];
        }
    }
};

// Rows ascending, columns ascending: the order in which the scalar code visits each
// kind of term (a local model has no steps onto row 0 or column 0).
template <class Terms, bool Local>
void terms(SoftArgs& g) {
    using V2 = simd::native::f64x2;
    using V1 = simd::scalar::f64x1;
    const int64_t st = g.n + 1;
    if constexpr (!Local)
        for (int32_t j = 1; j <= g.n; ++j)
            Terms::template cells<false, false, false, true>(g, one_cell<V1>(g.n, 0, j));
    for (int32_t i = 1; i <= g.m; ++i) {
        if constexpr (!Local) Terms::template cells<false, false, true, false>(g, one_cell<V1>(g.n, i, 0));
        int32_t j = 1;
        for (; j + 1 <= g.n; j += 2) {
            const int64_t c0 = i * st + j;
            Terms::template cells<Local, true, true, true>(g, Lanes<V2>{{c0, c0 + 1}, {i, i}, {j, j + 1}});
        }
        if (j <= g.n) Terms::template cells<Local, true, true, true>(g, one_cell<V1>(g.n, i, j));
    }
}

}  // namespace

void soft_affine_forward(SoftArgs& args) {
    args.local ? forward<Affine, true>(args) : forward<Affine, false>(args);
}
void soft_affine_backward(SoftArgs& args) { backward<Affine>(args); }
void soft_affine_terms(SoftArgs& args) {
    args.local ? terms<AffineTerms, true>(args) : terms<AffineTerms, false>(args);
}
void soft_linear_forward(SoftArgs& args) {
    args.local ? forward<Linear, true>(args) : forward<Linear, false>(args);
}
void soft_linear_backward(SoftArgs& args) { backward<Linear>(args); }
void soft_linear_terms(SoftArgs& args) {
    args.local ? terms<LinearTerms, true>(args) : terms<LinearTerms, false>(args);
}

}  // namespace vireon
