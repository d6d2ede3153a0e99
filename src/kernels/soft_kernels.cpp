#include "kernels/soft_kernels.hpp"

#include <algorithm>
#include <cstdint>

#include "kernels/simd.hpp"
#include "kernels/soft_math.hpp"

namespace vireon {

namespace {

using fb_detail::kNegInf;

// Where the kernels find the cells.  Full tables are the band that covers everything:
// every row keeps, computes and walks all its columns, at stride n + 1.
struct FullRows {
    static constexpr bool full = true;
    int32_t n;
    int64_t off(int32_t i) const noexcept { return static_cast<int64_t>(i) * (n + 1); }
    SoftRange window(int32_t) const noexcept { return {1, n}; }
    SoftRange span(int32_t) const noexcept { return {0, n}; }
    SoftRange walk(int32_t) const noexcept { return {0, n}; }
    SoftRange stored(int32_t) const noexcept { return {0, n}; }
    bool in_walk(int32_t, int32_t) const noexcept { return true; }
};
// The band's compact rows, as the engine describes them.
struct BandRows {
    static constexpr bool full = false;
    const int64_t* row_off;
    const SoftBandRow* rows;
    int64_t off(int32_t i) const noexcept { return row_off[i]; }
    SoftRange window(int32_t i) const noexcept { return rows[i].window; }
    SoftRange span(int32_t i) const noexcept { return rows[i].span; }
    SoftRange walk(int32_t i) const noexcept { return rows[i].walk; }
    SoftRange stored(int32_t i) const noexcept { return rows[i].stored; }
    bool in_walk(int32_t i, int32_t j) const noexcept { return rows[i].walk.has(j); }
};

// Cells as lanes: lane l is the cell at row i[l] and column j[l], at index c[l] of the
// tables; u[l] and d[l] are the indices of the same column one row up and one row down
// (where those rows exist).  The vector kernels run the cells of one step in two lanes
// and the cells left at the ends of a strip in one lane (the layer's scalar type),
// through the same template, so the two give the same bits.
template <class V>
struct Lanes {
    int64_t c[V::lanes];
    int64_t u[V::lanes];
    int64_t d[V::lanes];
    int32_t i[V::lanes];
    int32_t j[V::lanes];
};

template <class V, class Rows>
inline Lanes<V> lanes_at(const Rows& rows, int32_t m, const int32_t (&i)[V::lanes], const int32_t (&j)[V::lanes]) {
    Lanes<V> at;
    for (int l = 0; l < V::lanes; ++l) {
        at.i[l] = i[l];
        at.j[l] = j[l];
        at.c[l] = rows.off(i[l]) + j[l];
        at.u[l] = i[l] >= 1 ? rows.off(i[l] - 1) + j[l] : 0;
        at.d[l] = i[l] < m ? rows.off(i[l] + 1) + j[l] : 0;
    }
    return at;
}
template <class V, class Rows>
inline Lanes<V> one_cell(const Rows& rows, int32_t m, int32_t i, int32_t j) {
    return lanes_at<V>(rows, m, {i}, {j});
}

// t[idx + off] of every lane, idx one of a Lanes' index rows.
template <class V>
inline V gather(const double* t, const int64_t (&idx)[V::lanes], int64_t off) {
    if constexpr (V::lanes == 1)
        return V::set(t[idx[0] + off]);
    else
        return V::set(t[idx[0] + off], t[idx[1] + off]);
}
// The same where lane's ok holds, -inf elsewhere (nothing is read there).
template <class V, class Ok>
inline V gather_if(const double* t, const int64_t (&idx)[V::lanes], int64_t off, Ok ok) {
    double v[V::lanes];
    for (int l = 0; l < V::lanes; ++l) v[l] = ok(l) ? t[idx[l] + off] : kNegInf;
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
    const V go_a = splat<V>(g.go_a), ge_a = splat<V>(g.ge_a), go_b = splat<V>(g.go_b), ge_b = splat<V>(g.ge_b);
    V vm = log_add_exp(log_add_exp(gather<V>(g.FM, at.u, -1), gather<V>(g.FX, at.u, -1)), gather<V>(g.FY, at.u, -1)) +
           subst(g, at, 0, 0);
    if constexpr (Local) vm = log_add_exp(vm, V::zero());
    const V vx = log_add_exp(log_add_exp((gather<V>(g.FM, at.u, 0) - go_b) - ge_b, gather<V>(g.FX, at.u, 0) - ge_b),
                             (gather<V>(g.FY, at.u, 0) - go_b) - ge_b);
    const V vy =
        log_add_exp(log_add_exp((gather<V>(g.FM, at.c, -1) - go_a) - ge_a, (gather<V>(g.FX, at.c, -1) - go_a) - ge_a),
                    gather<V>(g.FY, at.c, -1) - ge_a);
    scatter(g.FM, at, vm);
    scatter(g.FX, at, vx);
    scatter(g.FY, at, vy);
}

// Rows in strips of kStrip, each strip swept along its anti-diagonals: at step t, row
// i + r holds column t - r.  The cells of one step are independent (their neighbours are
// cells of the two steps before or of the strip above), so they run two to a vector and
// the vectors of one step overlap; a cell whose partner lies outside its row's range
// runs in one lane.  A band's rows have ranges of their own: a step runs the cells of
// the strip whose rows' ranges hold them.
constexpr int32_t kStrip = 8;

// The cells (i0 - dir r, j0 + dir r) for r = 0..rows-1 that lie in their row's range
// (range(row)), in lane pairs of consecutive r, through cell(lanes): dir = -1 walks down
// a forward strip, dir = +1 up a backward one.
template <class Rows, class Range, class Cell>
inline void strip_step(const Rows& rws, int32_t m, int32_t i0, int32_t rows, int32_t j0, int32_t dir,
                       const Range& range, Cell&& cell) {
    using V2 = simd::native::f64x2;
    using V1 = simd::scalar::f64x1;
    auto in = [&](int32_t r) { return r < rows && range(i0 - dir * r).has(j0 + dir * r); };
    for (int32_t r = 0; r < rows; r += 2) {
        const bool a = in(r), b = in(r + 1);
        const int32_t i = i0 - dir * r, j = j0 + dir * r;
        if (a && b) {
            cell(lanes_at<V2>(rws, m, {i, i - dir}, {j, j + dir}));
        } else if (a) {
            cell(one_cell<V1>(rws, m, i, j));
        } else if (b) {
            cell(one_cell<V1>(rws, m, i - dir, j + dir));
        }
    }
}

// Sweeps one strip: rows i0 - dir r (r < rows), at step j0 row i0 - dir r holds column
// j0 + dir r, from the first step any row's range needs to the last, j0 ascending down a
// forward strip (dir = -1) and descending up a backward one.
template <class Rows, class Range, class Cell>
inline void strip_sweep(const Rows& rws, int32_t m, int32_t i0, int32_t rows, int32_t dir, const Range& range,
                        Cell&& cell) {
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (int32_t r = 0; r < rows; ++r) {
        const SoftRange w = range(i0 - dir * r);
        if (w.empty()) continue;
        lo = std::min<int64_t>(lo, static_cast<int64_t>(w.first) - dir * r);
        hi = std::max<int64_t>(hi, static_cast<int64_t>(w.last) - dir * r);
    }
    if (lo > hi) return;
    if (dir < 0) {
        for (int64_t j0 = lo; j0 <= hi; ++j0) strip_step(rws, m, i0, rows, static_cast<int32_t>(j0), dir, range, cell);
    } else {
        for (int64_t j0 = hi; j0 >= lo; --j0) strip_step(rws, m, i0, rows, static_cast<int32_t>(j0), dir, range, cell);
    }
}

// The diagonal push cell (i, j) receives from (i+1, j+1) of table t: t(i+1, j+1) +
// s(i+1, j+1), or -inf where there is none (last row or column, a source outside the
// backward walk, or a -inf source).
template <class V, class Rows>
inline V diagonal_push(const SoftArgs& g, const Rows& rows, const double* t, const Lanes<V>& at) {
    auto diag = [&](int l) { return at.i[l] < g.m && at.j[l] < g.n && rows.in_walk(at.i[l] + 1, at.j[l] + 1); };
    const V src = gather_if<V>(t, at.d, 1, diag);
    double sd[V::lanes];
    for (int l = 0; l < V::lanes; ++l) sd[l] = diag(l) ? g.mat[g.n_sym * g.a[at.i[l]] + g.b[at.j[l]]] : 0.0;
    V s;
    if constexpr (V::lanes == 1)
        s = V::set(sd[0]);
    else
        s = V::set(sd[0], sd[1]);
    return from_finite(src, src + s);
}
// The sources of the vertical push (i+1, j) and the horizontal push (i, j+1) of table
// t, or -inf where there is none.
template <class V, class Rows>
inline V vertical_source(const SoftArgs& g, const Rows& rows, const double* t, const Lanes<V>& at) {
    return gather_if<V>(t, at.d, 0, [&](int l) { return at.i[l] < g.m && rows.in_walk(at.i[l] + 1, at.j[l]); });
}
template <class V, class Rows>
inline V horizontal_source(const SoftArgs& g, const Rows& rows, const double* t, const Lanes<V>& at) {
    return gather_if<V>(t, at.c, 1, [&](int l) { return at.j[l] < g.n && rows.in_walk(at.i[l], at.j[l] + 1); });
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
    const V d = subst(g, at, 0, 0) + gather<V>(g.F, at.u, -1);
    const V u = gather<V>(g.F, at.u, 0) - splat<V>(g.ge_b);
    const V l = gather<V>(g.F, at.c, -1) - splat<V>(g.ge_a);
    V v = log_add_exp(log_add_exp(d, u), l);
    if constexpr (Local) v = log_add_exp(v, V::zero());
    scatter(g.F, at, v);
}
template <class V, class Rows>
inline void linear_backward_cells(const SoftArgs& g, const Rows& rows, const Lanes<V>& at) {
    const V dv = diagonal_push(g, rows, g.B, at);
    const V us = vertical_source(g, rows, g.B, at);
    const V ls = horizontal_source(g, rows, g.B, at);
    const V uv = from_finite(us, us - splat<V>(g.ge_b)), lv = from_finite(ls, ls - splat<V>(g.ge_a));
    scatter(g.B, at, log_add_exp(log_add_exp(onto_preset(gather<V>(g.B, at.c, 0), dv), uv), lv));
}

// Affine models: the pull form of the scalar pushes: cell (i, j) receives, in this order, the diagonal
// push of (i+1, j+1), the vertical push of (i+1, j) and the horizontal push of (i, j+1),
// each into M, X and Y on top of the preset (the same in all three tables).
template <class V, class Rows>
inline void backward_cells(const SoftArgs& g, const Rows& rows, const Lanes<V>& at) {
    const V go_a = splat<V>(g.go_a), ge_a = splat<V>(g.ge_a), go_b = splat<V>(g.go_b), ge_b = splat<V>(g.ge_b);
    const V dv = diagonal_push(g, rows, g.BM, at);
    const V xs = vertical_source(g, rows, g.BX, at);
    const V ys = horizontal_source(g, rows, g.BY, at);
    const V xo = from_finite(xs, (xs - go_b) - ge_b), xe = from_finite(xs, xs - ge_b);
    const V yo = from_finite(ys, (ys - go_a) - ge_a), ye = from_finite(ys, ys - ge_a);
    const V base = onto_preset(gather<V>(g.BM, at.c, 0), dv);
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
    template <class V, class Rows>
    static void backward(const SoftArgs& g, const Rows& rows, const Lanes<V>& at) { backward_cells(g, rows, at); }
    template <class V>
    static V cell_sum(const SoftArgs& g, const Lanes<V>& at) {
        return log_add_exp(log_add_exp(gather<V>(g.FM, at.c, 0), gather<V>(g.FX, at.c, 0)), gather<V>(g.FY, at.c, 0));
    }
};
struct Linear {
    template <bool Local, class V>
    static void forward(const SoftArgs& g, const Lanes<V>& at) { linear_forward_cells<Local>(g, at); }
    template <class V, class Rows>
    static void backward(const SoftArgs& g, const Rows& rows, const Lanes<V>& at) {
        linear_backward_cells(g, rows, at);
    }
    template <class V>
    static V cell_sum(const SoftArgs& g, const Lanes<V>& at) { return gather<V>(g.F, at.c, 0); }
};

// A local log_Z: the chain over every cell of the spans, row-major, of each cell's sum
// over its states; the sums run two cells to a vector, the chain itself one term after
// the other.
template <class Model, class Rows>
double local_log_z(const SoftArgs& g, const Rows& rows) {
    using V2 = simd::native::f64x2;
    using V1 = simd::scalar::f64x1;
    double acc = kNegInf;
    for (int32_t i = 0; i <= g.m; ++i) {
        const SoftRange s = rows.span(i);
        int32_t j = s.first;
        for (; j + 1 <= s.last; j += 2) {
            double v[2];
            lanes_of(Model::cell_sum(g, lanes_at<V2>(rows, g.m, {i, i}, {j, j + 1})), v);
            acc = log_add_exp(log_add_exp(acc, v[0]), v[1]);
        }
        if (j <= s.last) {
            double v[1];
            lanes_of(Model::cell_sum(g, one_cell<V1>(rows, g.m, i, j)), v);
            acc = log_add_exp(acc, v[0]);
        }
    }
    return acc;
}

template <class Model, bool Local, class Rows>
void forward(SoftArgs& g, const Rows& rows) {
    // Row i + r is row i0 - dir r with dir = -1.
    const auto window = [&](int32_t i) { return rows.window(i); };
    for (int32_t i = 1; i <= g.m; i += kStrip) {
        const int32_t n_rows = std::min(kStrip, g.m - i + 1);
        strip_sweep(rows, g.m, i, n_rows, -1, window, [&](const auto& at) { Model::template forward<Local>(g, at); });
    }
    if constexpr (Local) g.log_z = local_log_z<Model>(g, rows);
}

// Strips of kStrip rows from the bottom, swept along anti-diagonals from the right: at
// step t, row i - r holds column n - t + r.  Every stored cell takes its pulls (a cell
// that no walked cell pushes into keeps its preset).
template <class Model, class Rows>
void backward(const SoftArgs& g, const Rows& rows) {
    const auto stored = [&](int32_t i) { return rows.stored(i); };
    for (int32_t i = g.m; i >= 0; i -= kStrip) {
        const int32_t n_rows = std::min(kStrip, i + 1);
        strip_sweep(rows, g.m, i, n_rows, 1, stored, [&](const auto& at) { Model::backward(g, rows, at); });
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
        const V lz = splat<V>(g.log_z);
        const V cut = splat<V>(-700.0);
        const V bm = gather<V>(g.BM, at.c, 0), bx = gather<V>(g.BX, at.c, 0), by = gather<V>(g.BY, at.c, 0);
        TermLanes<V> d{}, xb{}, yb{}, ob{}, oa{};
        if constexpr (Diag) {
            // A global FM(i, j) is the diagonal sum itself (see the scalar terms).
            V into;
            if constexpr (Local)
                into = log_add_exp(log_add_exp(gather<V>(g.FM, at.u, -1), gather<V>(g.FX, at.u, -1)),
                                   gather<V>(g.FY, at.u, -1)) +
                       subst(g, at, 0, 0);
            else
                into = gather<V>(g.FM, at.c, 0);
            d = term_exps(finite(bm), (into + bm) - lz);
        }
        if constexpr (Vert) {
            const V fx = gather<V>(g.FX, at.c, 0);
            xb = term_exps(and_(finite(bx), finite(fx)), (bx + fx) - lz);
            const V x = (((log_add_exp(gather<V>(g.FM, at.u, 0), gather<V>(g.FY, at.u, 0)) - splat<V>(g.go_b)) -
                          splat<V>(g.ge_b)) +
                         bx) -
                        lz;
            ob = term_exps(and_(finite(bx), cmpgt(x, cut)), x);
        }
        if constexpr (Horiz) {
            const V fy = gather<V>(g.FY, at.c, 0);
            yb = term_exps(and_(finite(by), finite(fy)), (by + fy) - lz);
            const V x = (((log_add_exp(gather<V>(g.FM, at.c, -1), gather<V>(g.FX, at.c, -1)) - splat<V>(g.go_a)) -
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
        const V lz = splat<V>(g.log_z);
        const V bv = gather<V>(g.B, at.c, 0);
        TermLanes<V> d{}, v{}, h{};
        if constexpr (Diag)
            d = term_exps(finite(bv), ((gather<V>(g.F, at.u, -1) + subst(g, at, 0, 0)) + bv) - lz);
        if constexpr (Vert) {
            const V fv = gather<V>(g.F, at.u, 0);
            v = term_exps(and_(finite(bv), finite(fv)), ((fv - splat<V>(g.ge_b)) + bv) - lz);
        }
        if constexpr (Horiz) {
            const V fv = gather<V>(g.F, at.c, -1);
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
// kind of term.  Row 0 of a global model has horizontal steps only, over its border
// run; a later row has a vertical step into column 0 where its span holds it, then all
// three kinds over its window.  A local model has no steps onto row 0 or column 0.
template <class Terms, bool Local, class Rows>
void terms(SoftArgs& out, const Rows& rows) {
    using V2 = simd::native::f64x2;
    using V1 = simd::scalar::f64x1;
    // A local copy, whose accumulators no store into the matrix gradient can alias: they
    // stay in registers instead of going through memory at every term.
    SoftArgs g = out;
    if constexpr (!Local)
        for (int32_t j = 1; j <= rows.walk(0).last; ++j)
            Terms::template cells<false, false, false, true>(g, one_cell<V1>(rows, g.m, 0, j));
    for (int32_t i = 1; i <= g.m; ++i) {
        if constexpr (!Local) {
            const SoftRange s = rows.span(i);
            if (s.first == 0 && s.last >= 0)
                Terms::template cells<false, false, true, false>(g, one_cell<V1>(rows, g.m, i, 0));
        }
        const SoftRange w = rows.window(i);
        int32_t j = w.first;
        for (; j + 1 <= w.last; j += 2)
            Terms::template cells<Local, true, true, true>(g, lanes_at<V2>(rows, g.m, {i, i}, {j, j + 1}));
        if (j <= w.last) Terms::template cells<Local, true, true, true>(g, one_cell<V1>(rows, g.m, i, j));
    }
    out.g_open_a = g.g_open_a;
    out.g_ext_a = g.g_ext_a;
    out.g_open_b = g.g_open_b;
    out.g_ext_b = g.g_ext_b;
}

// Runs body with the rows of the args' tables.
template <class Body>
inline void with_rows(const SoftArgs& g, Body&& body) {
    if (g.row_off != nullptr)
        body(BandRows{g.row_off, g.rows});
    else
        body(FullRows{g.n});
}

}  // namespace

void soft_affine_forward(SoftArgs& args) {
    with_rows(args, [&](const auto& rows) {
        args.local ? forward<Affine, true>(args, rows) : forward<Affine, false>(args, rows);
    });
}
void soft_affine_backward(SoftArgs& args) {
    with_rows(args, [&](const auto& rows) { backward<Affine>(args, rows); });
}
void soft_affine_terms(SoftArgs& args) {
    with_rows(args, [&](const auto& rows) {
        args.local ? terms<AffineTerms, true>(args, rows) : terms<AffineTerms, false>(args, rows);
    });
}
void soft_linear_forward(SoftArgs& args) {
    with_rows(args, [&](const auto& rows) {
        args.local ? forward<Linear, true>(args, rows) : forward<Linear, false>(args, rows);
    });
}
void soft_linear_backward(SoftArgs& args) {
    with_rows(args, [&](const auto& rows) { backward<Linear>(args, rows); });
}
void soft_linear_terms(SoftArgs& args) {
    with_rows(args, [&](const auto& rows) {
        args.local ? terms<LinearTerms, true>(args, rows) : terms<LinearTerms, false>(args, rows);
    });
}

}  // namespace vireon
