#pragma once
// Forward-backward in log space for the four models, on full and banded tables.
//
// Every value here is double at both element types: the substitution scores come from the
// parameters' double matrix and the gap costs are the parameters' doubles, so a float
// engine and a double engine produce bit-identical tables and log_Z.  The soft tables of
// full engines are row-major with stride n+1 whatever layout the last Viterbi fill left its
// own tables in; banded engines keep the band's compact rows (BandLayout).
//
// The grouping of every sum below is fixed (chains are evaluated left to right); the soft
// gradients and any caller that repeats a pass rely on it to get the same bits.
//
// At a vector kernel level, full and banded tables run on the vector soft kernels
// (kernels/soft_kernels.hpp), which give the bits of the code here; this code runs for
// kernel "scalar_fallback".
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "engines/band.hpp"
#include "engines/engine.hpp"
#include "kernels/isa.hpp"
#include "kernels/soft_args.hpp"
#include "kernels/soft_math.hpp"
#include "model/dp_buffer.hpp"

namespace vireon {

namespace fb_detail {

// The inputs of one soft pass, read once from the engine.  Cells says where cell (i, j)
// lives (row-major for full tables, the band's compact layout for banded ones); every
// table access of the passes and the gradients goes through at(i, j).
template <class Cells>
struct SoftProblemT {
    int32_t m;
    int32_t n;
    Cells cells;
    const uint8_t* a;
    const uint8_t* b;
    const double* mat;
    int64_t n_sym;
    double go_a, ge_a, go_b, ge_b;

    int64_t at(int32_t i, int32_t j) const noexcept { return cells.at(i, j); }
    // Row i's substitution scores are mat_row(i)[b_j].
    const double* mat_row(int32_t i) const noexcept { return mat + n_sym * a[i - 1]; }
};

template <class E>
auto soft_problem_of(const E& e) noexcept {
    const AlignParams& p = *e.params;
    return SoftProblemT<decltype(cells_of(e))>{e.m,
                                               e.n,
                                               cells_of(e),
                                               e.a_codes,
                                               e.b_codes,
                                               e.params_matrix,
                                               static_cast<int64_t>(e.n_symbols),
                                               p.gap_open_a,
                                               p.gap_extend_a,
                                               p.gap_open_b,
                                               p.gap_extend_b};
}

// The cells a pass touches.  Full tables are the band that covers everything, so one body
// per model serves both table kinds:
// - preset(t, v): the neutral value before a pass (every cell, or every cell a band keeps);
// - stores(i, j): whether the tables keep cell (i, j) (a band keeps only its presets);
// - col0_rows(), row0_last(): the global border runs, rows 1..c of column 0 and columns
//   1..last(0) of row 0;
// - window(i): the cells the forward recurrence computes; span(i): the cells the backward
//   pass walks and a local log_Z sums;
// - row0_left(): how many row-0 cells lie left of the presets (banded guides that start
//   beyond the band), which the global passes still need.
struct FullCols {
    int32_t m, n;
    std::size_t cells;
    template <class T>
    void preset(T* t, T v) const { std::fill(t, t + cells, v); }
    bool stores(int32_t, int32_t) const noexcept { return true; }
    int32_t col0_rows() const noexcept { return m; }
    int32_t row0_last() const noexcept { return n; }
    int32_t row0_left() const noexcept { return 0; }
    ColRange window(int32_t) const noexcept { return {1, n}; }
    ColRange span(int32_t) const noexcept { return {0, n}; }
};

struct BandCols {
    BandGeometry geo;
    const BandLayout* layout;
    template <class T>
    void preset(T* t, T v) const { band_fill(*layout, t, v); }
    bool stores(int32_t i, int32_t j) const noexcept { return layout->stores(i, j); }
    int32_t col0_rows() const noexcept { return geo.col0_border_rows(); }
    int32_t row0_last() const noexcept { return geo.row0_border_last(); }
    int32_t row0_left() const noexcept { return geo.band_range(0).first; }
    ColRange window(int32_t i) const noexcept { return geo.row_window(i); }
    ColRange span(int32_t i) const noexcept { return geo.row_span(i); }
};

template <class E>
FullCols cols_of(const E& e) noexcept
    requires(!E::banded)
{
    return FullCols{e.m, e.n, static_cast<std::size_t>(e.n_cells)};
}
template <class E>
BandCols cols_of(const E& e) noexcept
    requires(E::banded)
{
    return BandCols{band_of(e), &e.layout};
}

// The rows' walk of a backward pass.  Row 0 of a global model: the forward pass writes
// the row-0 border over columns 1..last(0) whatever the guide says, so the backward values
// (and the gradient's row-0 gap terms) cover that same run, down to column 0.  For a
// guide that starts within the band (g[0] <= bw, every guide the system makes) this is
// row 0's span itself.
template <bool Local, class Cols>
ColRange backward_walk(const Cols& cols, int32_t i) noexcept {
    if (!Local && i == 0) return {0, cols.row0_last()};
    return cols.span(i);
}

// Local log_Z: every cell of the spans, row-major, each cell's value given by cell_sum.
template <class P, class Cols, class CellSum>
double local_log_z(const P& p, const Cols& cols, CellSum&& cell_sum) {
    double acc = kNegInf;
    for (int32_t i = 0; i <= p.m; ++i) {
        const ColRange s = cols.span(i);
        for (int32_t j = s.first; j <= s.last; ++j) acc = log_add_exp(acc, cell_sum(p.at(i, j)));
    }
    return acc;
}

// The vector soft kernels of the engine's level, or nullptr for the scalar code.
template <class E>
const SimdKernelSet* soft_kernels_of(const E& e) {
    const SimdKernelSet* set = kernel_set_for(resolve_isa_level(e.kernel));
    if (set == nullptr) return nullptr;
    const SoftKernel k = is_affine(E::model) ? set->soft_affine_forward : set->soft_linear_forward;
    return k != nullptr ? set : nullptr;
}

// The band's rows as the kernels read them, into rows (grown to m + 1 entries, never
// shrunk); nothing for full tables.
template <bool Local>
void soft_band_rows(const FullCols&, HugePageVector<SoftBandRow>&) {}
template <bool Local>
void soft_band_rows(const BandCols& cols, HugePageVector<SoftBandRow>& rows) {
    auto range = [](ColRange r) { return SoftRange{r.first, r.last}; };
    grow_to(rows, static_cast<std::size_t>(cols.geo.m) + 1);
    for (int32_t i = 0; i <= cols.geo.m; ++i) {
        SoftBandRow& r = rows[static_cast<std::size_t>(i)];
        r.window = range(cols.window(i));
        r.span = range(cols.span(i));
        r.walk = range(backward_walk<Local>(cols, i));
        r.stored = SoftRange{cols.layout->first[i], cols.layout->last[i]};
    }
}

// The kernels' record of the problem; the caller adds the tables.
template <class P>
SoftArgs soft_args(const P& p, bool local) {
    SoftArgs g;
    g.m = p.m;
    g.n = p.n;
    g.a = p.a;
    g.b = p.b;
    g.mat = p.mat;
    g.n_sym = p.n_sym;
    g.go_a = p.go_a;
    g.ge_a = p.ge_a;
    g.go_b = p.go_b;
    g.ge_b = p.ge_b;
    g.local = local;
    return g;
}
// The same with the band's rows, which `rows` (a table of the pass's buffer) keeps for the
// kernels' calls.
template <class P, class E>
SoftArgs soft_args(const P& p, const E& e, HugePageVector<SoftBandRow>& rows) {
    constexpr bool local = is_local(E::model);
    SoftArgs g = soft_args(p, local);
    if constexpr (E::banded) {
        soft_band_rows<local>(cols_of(e), rows);
        g.row_off = e.layout.row_off.data();
        g.rows = rows.data();
    }
    return g;
}

// ---------------------------------------------------------------------------------------
// Linear models: F, B.

template <bool Local, class P, class Cols>
inline void linear_forward_rows(const P& p, double* F, const Cols& cols) {
    for (int32_t i = 1; i <= p.m; ++i) {
        const ColRange w = cols.window(i);
        if (w.empty()) continue;
        const double* srow = p.mat_row(i);
        // Index offsets of rows i and i - 1 (cell (r, j) at offset + j), taken at column
        // w.first - 1, which both rows keep; only stored columns are read.
        const int64_t cur = p.at(i, w.first - 1) - (w.first - 1);
        const int64_t up = p.at(i - 1, w.first - 1) - (w.first - 1);
        for (int32_t j = w.first; j <= w.last; ++j) {
            const double D = srow[p.b[j - 1]] + F[up + j - 1];
            const double U = F[up + j] - p.ge_b;
            const double L = F[cur + j - 1] - p.ge_a;
            double v = log_add_exp(log_add_exp(D, U), L);
            if constexpr (Local) v = log_add_exp(v, 0.0);
            F[cur + j] = v;
        }
    }
}

// Pushes of one backward cell (i, j) into its predecessors: diagonal, up, left.
template <class P>
inline void linear_push(const P& p, double* B, int32_t i, int32_t j) {
    const double v = B[p.at(i, j)];
    if (v == kNegInf) return;
    if (i >= 1 && j >= 1) {
        double& d = B[p.at(i - 1, j - 1)];
        d = log_add_exp(d, v + p.mat_row(i)[p.b[j - 1]]);
    }
    if (i >= 1) {
        double& u = B[p.at(i - 1, j)];
        u = log_add_exp(u, v - p.ge_b);
    }
    if (j >= 1) {
        double& l = B[p.at(i, j - 1)];
        l = log_add_exp(l, v - p.ge_a);
    }
}

template <class E>
void linear_pass(E& e, DpBufferT<typename E::value_type>& buf) {
    constexpr bool local = is_local(E::model);
    const auto p = soft_problem_of(e);
    const auto cols = cols_of(e);
    double* F = buf.F.data();
    double* B = buf.B.data();

    // Full tables write every F cell below, so only bands need the preset.
    if constexpr (E::banded) cols.preset(F, kNegInf);
    if constexpr (local) {
        // The zero borders, wherever the tables keep them.
        for (int32_t i = 0; i <= p.m; ++i)
            if (cols.stores(i, 0)) F[p.at(i, 0)] = 0.0;
        for (int32_t j = 0; j <= p.n; ++j)
            if (cols.stores(0, j)) F[p.at(0, j)] = 0.0;
    } else {
        F[p.at(0, 0)] = 0.0;
        const int32_t c = cols.col0_rows();
        for (int32_t i = 1; i <= c; ++i) F[p.at(i, 0)] = -(static_cast<double>(i) * p.ge_b);
        const int32_t last0 = cols.row0_last();
        for (int32_t j = 1; j <= last0; ++j) F[p.at(0, j)] = -(static_cast<double>(j) * p.ge_a);
    }
    const SimdKernelSet* vec = soft_kernels_of(e);
    SoftArgs args = soft_args(p, e, buf.soft_band_rows);
    args.F = F;
    args.B = B;
    if (vec != nullptr)
        vec->soft_linear_forward(args);
    else
        linear_forward_rows<local>(p, F, cols);

    if constexpr (local) {
        e.log_z_value = vec != nullptr ? args.log_z : local_log_z(p, cols, [&](int64_t k) { return F[k]; });
        cols.preset(B, 0.0);
    } else {
        e.log_z_value = F[p.at(p.m, p.n)];
        cols.preset(B, kNegInf);
        // Row 0 left of the band joins the backward walk (row 0 keeps it from column 0).
        for (int32_t j = 0; j < cols.row0_left(); ++j) B[p.at(0, j)] = kNegInf;
        B[p.at(p.m, p.n)] = 0.0;
    }
    if (vec != nullptr) {
        vec->soft_linear_backward(args);
        return;
    }
    for (int32_t i = p.m; i >= 0; --i) {
        const ColRange s = backward_walk<local>(cols, i);
        for (int32_t j = s.last; j >= s.first; --j) linear_push(p, B, i, j);
    }
}

// ---------------------------------------------------------------------------------------
// Affine models: FM, FX, FY, BM, BX, BY.

template <class D>
struct AffineTablesOf {
    D* M;
    D* X;
    D* Y;
};
using AffineTables = AffineTablesOf<double>;
using ConstAffineTables = AffineTablesOf<const double>;

template <bool Local, class P, class Cols>
inline void affine_forward_rows(const P& p, AffineTables f, const Cols& cols) {
    for (int32_t i = 1; i <= p.m; ++i) {
        const ColRange w = cols.window(i);
        if (w.empty()) continue;
        const double* srow = p.mat_row(i);
        // Index offsets of rows i and i - 1, as in the linear rows.
        const int64_t r = p.at(i, w.first - 1) - (w.first - 1);
        const int64_t u = p.at(i - 1, w.first - 1) - (w.first - 1);
        for (int32_t j = w.first; j <= w.last; ++j) {
            double vm = log_add_exp(log_add_exp(f.M[u + j - 1], f.X[u + j - 1]), f.Y[u + j - 1]) +
                        srow[p.b[j - 1]];
            if constexpr (Local) vm = log_add_exp(vm, 0.0);
            const double vx = log_add_exp(
                log_add_exp((f.M[u + j] - p.go_b) - p.ge_b, f.X[u + j] - p.ge_b),
                (f.Y[u + j] - p.go_b) - p.ge_b);
            const double vy = log_add_exp(
                log_add_exp((f.M[r + j - 1] - p.go_a) - p.ge_a, (f.X[r + j - 1] - p.go_a) - p.ge_a),
                f.Y[r + j - 1] - p.ge_a);
            f.M[r + j] = vm;
            f.X[r + j] = vx;
            f.Y[r + j] = vy;
        }
    }
}

template <class D>
inline double affine_cell_sum(AffineTablesOf<D> f, int64_t k) noexcept {
    return log_add_exp(log_add_exp(f.M[k], f.X[k]), f.Y[k]);
}

inline void add_into(double& t, double x) noexcept { t = log_add_exp(t, x); }

// Pushes of one backward cell (i, j), each into BM, BX, BY in turn: M-push to the
// diagonal predecessor, X-push to the cell above, Y-push to the cell on the left.
template <class P>
inline void affine_push(const P& p, AffineTables b, int32_t i, int32_t j) {
    const int64_t k = p.at(i, j);
    if (i >= 1 && j >= 1 && b.M[k] != kNegInf) {
        const double v = b.M[k] + p.mat_row(i)[p.b[j - 1]];
        const int64_t d = p.at(i - 1, j - 1);
        add_into(b.M[d], v);
        add_into(b.X[d], v);
        add_into(b.Y[d], v);
    }
    if (i >= 1 && b.X[k] != kNegInf) {
        const double x = b.X[k];
        const int64_t u = p.at(i - 1, j);
        add_into(b.M[u], (x - p.go_b) - p.ge_b);
        add_into(b.X[u], x - p.ge_b);
        add_into(b.Y[u], (x - p.go_b) - p.ge_b);
    }
    if (j >= 1 && b.Y[k] != kNegInf) {
        const double y = b.Y[k];
        const int64_t l = k - 1;
        add_into(b.M[l], (y - p.go_a) - p.ge_a);
        add_into(b.X[l], (y - p.go_a) - p.ge_a);
        add_into(b.Y[l], y - p.ge_a);
    }
}

template <class E>
void affine_pass(E& e, DpBufferT<typename E::value_type>& buf) {
    constexpr bool local = is_local(E::model);
    const auto p = soft_problem_of(e);
    const auto cols = cols_of(e);
    const AffineTables f{buf.FM.data(), buf.FX.data(), buf.FY.data()};
    const AffineTables b{buf.BM.data(), buf.BX.data(), buf.BY.data()};

    cols.preset(f.M, kNegInf);
    cols.preset(f.X, kNegInf);
    cols.preset(f.Y, kNegInf);
    if constexpr (local) {
        // The zero borders, wherever the tables keep them.
        for (int32_t i = 0; i <= p.m; ++i)
            if (cols.stores(i, 0)) f.M[p.at(i, 0)] = 0.0;
        for (int32_t j = 0; j <= p.n; ++j)
            if (cols.stores(0, j)) f.M[p.at(0, j)] = 0.0;
    } else {
        // A guide that starts beyond the band still gets the whole row-0 border; the M and
        // X cells there are read by the gradient's row-0 openings, so they are preset too
        // (the Y cells are the border itself, and Y(0, 0) is read only inside the preset).
        for (int32_t j = 0; j < cols.row0_left(); ++j) {
            f.M[p.at(0, j)] = kNegInf;
            f.X[p.at(0, j)] = kNegInf;
        }
        f.M[p.at(0, 0)] = 0.0;
        const int32_t c = cols.col0_rows();
        for (int32_t i = 1; i <= c; ++i) f.X[p.at(i, 0)] = -(static_cast<double>(i) * p.ge_b + p.go_b);
        const int32_t last0 = cols.row0_last();
        for (int32_t j = 1; j <= last0; ++j) f.Y[p.at(0, j)] = -(static_cast<double>(j) * p.ge_a + p.go_a);
    }
    const SimdKernelSet* vec = soft_kernels_of(e);
    SoftArgs args = soft_args(p, e, buf.soft_band_rows);
    args.FM = f.M;
    args.FX = f.X;
    args.FY = f.Y;
    args.BM = b.M;
    args.BX = b.X;
    args.BY = b.Y;
    if (vec != nullptr)
        vec->soft_affine_forward(args);
    else
        affine_forward_rows<local>(p, f, cols);

    const double neutral = local ? 0.0 : kNegInf;
    if constexpr (local) {
        e.log_z_value = vec != nullptr ? args.log_z
                                       : local_log_z(p, cols, [&](int64_t k) { return affine_cell_sum(f, k); });
    } else {
        e.log_z_value = affine_cell_sum(f, p.at(p.m, p.n));
    }
    cols.preset(b.M, neutral);
    cols.preset(b.X, neutral);
    cols.preset(b.Y, neutral);
    if constexpr (!local) {
        // Row-0 cells left of the preset join the walk, as in the linear pass.
        for (int32_t j = 0; j < cols.row0_left(); ++j) {
            b.M[p.at(0, j)] = kNegInf;
            b.X[p.at(0, j)] = kNegInf;
            b.Y[p.at(0, j)] = kNegInf;
        }
        const int64_t end = p.at(p.m, p.n);
        b.M[end] = 0.0;
        b.X[end] = 0.0;
        b.Y[end] = 0.0;
    }
    if (vec != nullptr) {
        vec->soft_affine_backward(args);
        return;
    }
    for (int32_t i = p.m; i >= 0; --i) {
        const ColRange s = backward_walk<local>(cols, i);
        for (int32_t j = s.last; j >= s.first; --j) affine_push(p, b, i, j);
    }
}

}  // namespace fb_detail

// The soft pass of the engine's model and table kind, after growing its tables to their
// shape.  The caller (the forward-backward frame) has checked the engine.
template <class E>
void forward_backward_fill(E& e, DpBufferT<typename E::value_type>& buf) {
    prepare_band(e);
    const std::size_t cells = table_cells(e);
    if constexpr (is_affine(E::model)) {
        e.reserve_soft(buf, static_cast<int64_t>(cells));
        fb_detail::affine_pass(e, buf);
    } else {
        grow_to(buf.F, cells);
        grow_to(buf.B, cells);
        fb_detail::linear_pass(e, buf);
    }
}

}  // namespace vireon
