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
inline V subst(const SoftAffineArgs& g, const Lanes<V>& at, int di, int dj) {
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

// ---- forward ----------------------------------------------------------------------

template <bool Local, class V>
inline void forward_cells(const SoftAffineArgs& g, const Lanes<V>& at) {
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

// The cells (i0 + r, j0 + dir r) for r = 0..rows-1 that lie in columns lo..hi, in lane
// pairs of consecutive r, through cell(lanes).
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

// A local log_Z: the chain over every cell, row-major, of each cell's three-state sum;
// the sums run two cells to a vector, the chain itself one term after the other.
double local_log_z(const SoftAffineArgs& g) {
    using V2 = simd::native::f64x2;
    using V1 = simd::scalar::f64x1;
    auto cell_sums = [&](const auto& at, double* out) {
        lanes_of(log_add_exp(log_add_exp(gather(g.FM, at, 0), gather(g.FX, at, 0)), gather(g.FY, at, 0)), out);
    };
    const int64_t cells = static_cast<int64_t>(g.m + 1) * (g.n + 1);
    double acc = kNegInf;
    int64_t c = 0;
    for (; c + 1 < cells; c += 2) {
        double v[2];
        cell_sums(Lanes<V2>{{c, c + 1}, {0, 0}, {0, 0}}, v);
        acc = log_add_exp(log_add_exp(acc, v[0]), v[1]);
    }
    if (c < cells) {
        double v[1];
        cell_sums(Lanes<V1>{{c}, {0}, {0}}, v);
        acc = log_add_exp(acc, v[0]);
    }
    return acc;
}

template <bool Local>
void forward(SoftAffineArgs& g) {
    if constexpr (Local) {
        if (g.n == 0) {
            g.log_z = local_log_z(g);
            return;
        }
    } else {
        if (g.n == 0) return;
    }
    for (int32_t i = 1; i <= g.m; i += kStrip) {
        const int32_t rows = std::min(kStrip, g.m - i + 1);
        // Row i + r is row i0 - dir r with dir = -1.
        for (int32_t t = 1; t <= g.n + rows - 1; ++t)
            strip_step(g.n, i, rows, t, -1, 1, g.n, [&](const auto& at) { forward_cells<Local>(g, at); });
    }
    if constexpr (Local) g.log_z = local_log_z(g);
}

// ---- backward ---------------------------------------------------------------------

// The pull form of the scalar pushes: cell (i, j) receives, in this order, the diagonal
// push of (i+1, j+1), the vertical push of (i+1, j) and the horizontal push of (i, j+1),
// each into M, X and Y on top of the preset (the same in all three tables).
template <class V>
inline void backward_cells(const SoftAffineArgs& g, const Lanes<V>& at) {
    const int64_t st = g.n + 1;
    const V go_a = splat<V>(g.go_a), ge_a = splat<V>(g.ge_a), go_b = splat<V>(g.go_b), ge_b = splat<V>(g.ge_b);
    auto below = [&](int l) { return at.i[l] < g.m; };
    auto right = [&](int l) { return at.j[l] < g.n; };
    auto diag = [&](int l) { return at.i[l] < g.m && at.j[l] < g.n; };
    const V dsrc = gather_if(g.BM, at, st + 1, diag);
    double sd[V::lanes];
    for (int l = 0; l < V::lanes; ++l) sd[l] = diag(l) ? g.mat[g.n_sym * g.a[at.i[l]] + g.b[at.j[l]]] : 0.0;
    V s;
    if constexpr (V::lanes == 1)
        s = V::set(sd[0]);
    else
        s = V::set(sd[0], sd[1]);
    const V dv = from_finite(dsrc, dsrc + s);
    const V xs = gather_if(g.BX, at, st, below);
    const V ys = gather_if(g.BY, at, 1, right);
    const V xo = from_finite(xs, (xs - go_b) - ge_b), xe = from_finite(xs, xs - ge_b);
    const V yo = from_finite(ys, (ys - go_a) - ge_a), ye = from_finite(ys, ys - ge_a);
    const V base = log_add_exp(gather(g.BM, at, 0), dv);
    // M and Y take the same first two pushes.
    const V mo = log_add_exp(base, xo);
    scatter(g.BM, at, log_add_exp(mo, yo));
    scatter(g.BX, at, log_add_exp(log_add_exp(base, xe), yo));
    scatter(g.BY, at, log_add_exp(mo, ye));
}

// Strips of kStrip rows from the bottom, swept along anti-diagonals from the right: at
// step t, row i - r holds column n - t + r.
void backward(const SoftAffineArgs& g) {
    for (int32_t i = g.m; i >= 0; i -= kStrip) {
        const int32_t rows = std::min(kStrip, i + 1);
        for (int32_t t = 0; t <= g.n + rows - 1; ++t)
            strip_step(g.n, i, rows, g.n - t, 1, 0, g.n, [&](const auto& at) { backward_cells(g, at); });
    }
}

// ---- gradient terms ---------------------------------------------------------------

// The terms of the cells of one row, consecutive columns in the lanes: Diag, Vert and
// Horiz say which kinds of step end there.  The exps run in lanes; each lane's term is
// then added in column order into its accumulator, where the scalar code adds it.
template <bool Local, bool Diag, bool Vert, bool Horiz, class V>
inline void term_cells(SoftAffineArgs& g, const Lanes<V>& at) {
    using simd::vmath::exp;
    const int64_t st = g.n + 1;
    const V lz = splat<V>(g.log_z), zero = V::zero();
    const V cut = splat<V>(-700.0);
    double e_d[V::lanes], e_xb[V::lanes], e_yb[V::lanes], e_ob[V::lanes], e_oa[V::lanes];
    double bm[V::lanes], bx[V::lanes], by[V::lanes], fx[V::lanes], fy[V::lanes], ob[V::lanes], oa[V::lanes];
    // exp only where the term counts (0 elsewhere, so no lane takes a slow path on -inf).
    auto exp_where = [&](auto keep, V x, double* out) { lanes_of(exp(select(keep, x, zero)), out); };
    const V BMv = gather(g.BM, at, 0), BXv = gather(g.BX, at, 0), BYv = gather(g.BY, at, 0);
    const V FXv = gather(g.FX, at, 0), FYv = gather(g.FY, at, 0);
    lanes_of(BMv, bm);
    lanes_of(BXv, bx);
    lanes_of(BYv, by);
    lanes_of(FXv, fx);
    lanes_of(FYv, fy);
    const V ninf = V::neg_inf();
    if constexpr (Diag) {
        V into;
        if constexpr (Local)
            into = log_add_exp(log_add_exp(gather(g.FM, at, -st - 1), gather(g.FX, at, -st - 1)),
                               gather(g.FY, at, -st - 1)) +
                   subst(g, at, 0, 0);
        else
            into = gather(g.FM, at, 0);
        exp_where(not_(cmpeq(BMv, ninf)), (into + BMv) - lz, e_d);
    }
    if constexpr (Vert) {
        exp_where(not_(or_(cmpeq(BXv, ninf), cmpeq(FXv, ninf))), (BXv + FXv) - lz, e_xb);
        const V x = (((log_add_exp(gather(g.FM, at, -st), gather(g.FY, at, -st)) - splat<V>(g.go_b)) -
                      splat<V>(g.ge_b)) +
                     BXv) -
                    lz;
        lanes_of(x, ob);
        exp_where(and_(not_(cmpeq(BXv, ninf)), cmpgt(x, cut)), x, e_ob);
    }
    if constexpr (Horiz) {
        exp_where(not_(or_(cmpeq(BYv, ninf), cmpeq(FYv, ninf))), (BYv + FYv) - lz, e_yb);
        const V x = (((log_add_exp(gather(g.FM, at, -1), gather(g.FX, at, -1)) - splat<V>(g.go_a)) -
                      splat<V>(g.ge_a)) +
                     BYv) -
                    lz;
        lanes_of(x, oa);
        exp_where(and_(not_(cmpeq(BYv, ninf)), cmpgt(x, cut)), x, e_oa);
    }
    for (int l = 0; l < V::lanes; ++l) {
        if constexpr (Diag)
            if (bm[l] != kNegInf) g.gm[g.n_sym * g.a[at.i[l] - 1] + g.b[at.j[l] - 1]] += e_d[l];
        if constexpr (Vert) {
            if (bx[l] != kNegInf && fx[l] != kNegInf) g.g_ext_b -= e_xb[l];
            if (bx[l] != kNegInf && ob[l] > -700.0) g.g_open_b -= e_ob[l];
        }
        if constexpr (Horiz) {
            if (by[l] != kNegInf && fy[l] != kNegInf) g.g_ext_a -= e_yb[l];
            if (by[l] != kNegInf && oa[l] > -700.0) g.g_open_a -= e_oa[l];
        }
    }
}

// Rows ascending, columns ascending: the order in which the scalar code visits each
// kind of term (a local model has no steps onto row 0 or column 0).
template <bool Local>
void terms(SoftAffineArgs& g) {
    using V2 = simd::native::f64x2;
    using V1 = simd::scalar::f64x1;
    const int64_t st = g.n + 1;
    if constexpr (!Local)
        for (int32_t j = 1; j <= g.n; ++j) term_cells<false, false, false, true>(g, one_cell<V1>(g.n, 0, j));
    for (int32_t i = 1; i <= g.m; ++i) {
        if constexpr (!Local) term_cells<false, false, true, false>(g, one_cell<V1>(g.n, i, 0));
        int32_t j = 1;
        for (; j + 1 <= g.n; j += 2) {
            const int64_t c0 = i * st + j;
            term_cells<Local, true, true, true>(g, Lanes<V2>{{c0, c0 + 1}, {i, i}, {j, j + 1}});
        }
        if (j <= g.n) term_cells<Local, true, true, true>(g, one_cell<V1>(g.n, i, j));
    }
}

}  // namespace

void soft_affine_forward(SoftAffineArgs& args) {
    if (args.local)
        forward<true>(args);
    else
        forward<false>(args);
}

void soft_affine_backward(SoftAffineArgs& args) { backward(args); }

void soft_affine_terms(SoftAffineArgs& args) {
    if (args.local)
        terms<true>(args);
    else
        terms<false>(args);
}

}  // namespace vireon
