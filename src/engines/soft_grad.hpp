#pragma once
// Soft gradients: the derivative of log_Z, as the forward-backward pass of the same engine
// computed it, with respect to every matrix entry and gap cost.  Each parameter receives
// its expected count over all alignments weighted by exp(score - log_Z): +1 per diagonal
// step that pairs its two symbols, -1 per charge of a gap cost.
//
// Everything is read in double (soft tables, the parameters' matrix and gap costs,
// log_Z), so float and double engines give the same bits.  Terms are added straight into
// the caller's gradient, part by part, row-major within a part.
//
// Full and banded tables at a vector kernel level add the same terms in the same order
// through the vector soft kernels (kernels/soft_kernels.hpp).
//
// Local models make no moves along row 0 or column 0 (their border cells are fixed
// starting points), even though the backward tables hold values there; the gap terms
// whose step would end on a border are therefore left out, so the gradient stays exactly
// the derivative of the local log_Z.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engines/band.hpp"
#include "engines/engine.hpp"
#include "engines/forward_backward.hpp"
#include "kernels/vmath.hpp"
#include "model/dp_buffer.hpp"
#include "model/params.hpp"

namespace vireon {

// An opening term at or below this exponent is dropped: it cannot change a double
// gradient of ordinary size, and the exp is saved.
inline constexpr double kSoftOpenCutoff = -700.0;

namespace soft_detail {

using fb_detail::kNegInf;

// Columns of row i visited by each kind of term: diagonal and horizontal steps read
// column j - 1 and start at column 1, vertical steps start at column 0.
struct FullGradCols {
    int32_t n;
    ColRange diag(int32_t) const noexcept { return {1, n}; }
    ColRange vert(int32_t) const noexcept { return {0, n}; }
    ColRange horiz(int32_t) const noexcept { return {1, n}; }
};

struct BandGradCols {
    BandGeometry geo;
    bool global;
    ColRange diag(int32_t i) const noexcept { return geo.row_window(i); }
    ColRange vert(int32_t i) const noexcept { return geo.row_span(i); }
    ColRange horiz(int32_t i) const noexcept {
        // Row 0 of a global model: the forward border covers 1..last(0) whatever the guide,
        // and the backward pass walks that whole run.
        if (global && i == 0) return {1, geo.last(0)};
        return geo.row_window(i);
    }
};

// The cells of each kind of term, rows ascending and columns ascending within a row; body
// gets (i, j, k) with k the row-major index of (i, j).  A local model makes no step onto
// row 0 or column 0, so its vertical steps start at column 1 and its horizontal steps at
// row 1.
template <class P, class Cols, class Body>
void each_diag(const P& p, const Cols& cols, Body&& body) {
    for (int32_t i = 1; i <= p.m; ++i) {
        const ColRange r = cols.diag(i);
        for (int32_t j = r.first; j <= r.last; ++j) body(i, j, p.at(i, j));
    }
}
template <bool Local, class P, class Cols, class Body>
void each_vert(const P& p, const Cols& cols, Body&& body) {
    for (int32_t i = 1; i <= p.m; ++i) {
        ColRange r = cols.vert(i);
        if (Local && r.first < 1) r.first = 1;
        for (int32_t j = r.first; j <= r.last; ++j) body(i, j, p.at(i, j));
    }
}
template <bool Local, class P, class Cols, class Body>
void each_horiz(const P& p, const Cols& cols, Body&& body) {
    for (int32_t i = Local ? 1 : 0; i <= p.m; ++i) {
        const ColRange r = cols.horiz(i);
        for (int32_t j = r.first; j <= r.last; ++j) body(i, j, p.at(i, j));
    }
}

// grad.matrix entry of the diagonal step into (i, j).
template <class P>
inline double& matrix_cell(const P& p, double* gm, int32_t i, int32_t j) {
    return gm[p.n_sym * p.a[i - 1] + p.b[j - 1]];
}

template <bool Local, class P, class Cols>
void linear_terms(const P& p, const double* F, const double* B, double log_z, const Cols& cols,
                  double* gm, AlignParams& grad) {
    // 1: diagonal steps into (i, j).
    each_diag(p, cols, [&](int32_t i, int32_t j, int64_t k) {
        const double bv = B[k];
        if (bv == kNegInf) return;
        const double x = ((F[p.at(i - 1, j - 1)] + p.mat_row(i)[p.b[j - 1]]) + bv) - log_z;
        matrix_cell(p, gm, i, j) += simd::vmath::exp(x);
    });
    // 2: vertical steps into (i, j).
    double g = grad.gap_extend_b;
    each_vert<Local>(p, cols, [&](int32_t i, int32_t j, int64_t k) {
        const double bv = B[k];
        if (bv == kNegInf) return;
        const double fv = F[p.at(i - 1, j)];
        if (fv == kNegInf) return;
        g -= simd::vmath::exp(((fv - p.ge_b) + bv) - log_z);
    });
    grad.gap_extend_b = g;
    // 3: horizontal steps into (i, j).
    g = grad.gap_extend_a;
    each_horiz<Local>(p, cols, [&](int32_t, int32_t, int64_t k) {
        const double bv = B[k];
        if (bv == kNegInf) return;
        const double fv = F[k - 1];
        if (fv == kNegInf) return;
        g -= simd::vmath::exp(((fv - p.ge_a) + bv) - log_z);
    });
    grad.gap_extend_a = g;
}

template <bool Local, class P, class Cols>
void affine_terms(const P& p, fb_detail::ConstAffineTables f, fb_detail::ConstAffineTables b,
                  double log_z, const Cols& cols, double* gm, AlignParams& grad) {
    // 1: diagonal steps into M at (i, j), from any state.  In a global model FM(i, j) is
    // exactly lse3(FM, FX, FY)(i-1, j-1) + s(i, j): the forward pass formed that same sum
    // in the same order for every cell visited here, so it is read back instead of being
    // summed again.  A local FM also holds the fresh start and is summed here.
    each_diag(p, cols, [&](int32_t i, int32_t j, int64_t k) {
        const double bv = b.M[k];
        if (bv == kNegInf) return;
        double into;
        if constexpr (Local)
            into = fb_detail::affine_cell_sum(f, p.at(i - 1, j - 1)) + p.mat_row(i)[p.b[j - 1]];
        else
            into = f.M[k];
        matrix_cell(p, gm, i, j) += simd::vmath::exp((into + bv) - log_z);
    });
    // 2: every X cell is charged one extension.
    double g = grad.gap_extend_b;
    each_vert<Local>(p, cols, [&](int32_t, int32_t, int64_t k) {
        if (b.X[k] == kNegInf || f.X[k] == kNegInf) return;
        g -= simd::vmath::exp((b.X[k] + f.X[k]) - log_z);
    });
    grad.gap_extend_b = g;
    // 3: every Y cell is charged one extension.
    g = grad.gap_extend_a;
    each_horiz<Local>(p, cols, [&](int32_t, int32_t, int64_t k) {
        if (b.Y[k] == kNegInf || f.Y[k] == kNegInf) return;
        g -= simd::vmath::exp((b.Y[k] + f.Y[k]) - log_z);
    });
    grad.gap_extend_a = g;
    // 4: openings, the steps into X from M or Y one row up.
    g = grad.gap_open_b;
    each_vert<Local>(p, cols, [&](int32_t i, int32_t j, int64_t k) {
        const double bv = b.X[k];
        if (bv == kNegInf) return;
        const int64_t u = p.at(i - 1, j);
        const double x = (((log_add_exp(f.M[u], f.Y[u]) - p.go_b) - p.ge_b) + bv) - log_z;
        if (x > kSoftOpenCutoff) g -= simd::vmath::exp(x);
    });
    grad.gap_open_b = g;
    // 5: openings, the steps into Y from M or X one column left.
    g = grad.gap_open_a;
    each_horiz<Local>(p, cols, [&](int32_t, int32_t, int64_t k) {
        const double bv = b.Y[k];
        if (bv == kNegInf) return;
        const double x = (((log_add_exp(f.M[k - 1], f.X[k - 1]) - p.go_a) - p.ge_a) + bv) - log_z;
        if (x > kSoftOpenCutoff) g -= simd::vmath::exp(x);
    });
    grad.gap_open_a = g;
}

}  // namespace soft_detail

// Adds the soft gradient of the engine's last forward-backward (run in buf for the bound
// problem) into grad.  Throws std::invalid_argument, with grad untouched, when grad is over
// another alphabet.  Checks no flag: the callers make sure buf holds this problem's tables.
// Besides reading the soft tables it writes buf: at a vector kernel level a banded problem
// remakes the band-row table the kernel reads.
template <class E>
void soft_grad(const E& e, DpBufferT<typename E::value_type>& buf, AlignParams& grad) {
    double* gm = e.check_grad_alphabet(grad);
    constexpr bool local = is_local(E::model);
    const auto p = fb_detail::soft_problem_of(e);
    const double log_z = e.log_z_value;
    // No alignment fits the band (a global band that misses (m, n) or is cut in two):
    // there is nothing to take an expectation over, and a term with finite backward values
    // would be exp(-inf - -inf) = NaN.
    if (log_z == soft_detail::kNegInf) return;

    if (const SimdKernelSet* vec = fb_detail::soft_kernels_of(e)) {
        // The kernel reads the soft tables and writes only the gradient.
        SoftArgs g = fb_detail::soft_args(p, e, buf.soft_band_rows);
        g.F = buf.F.data();
        g.B = buf.B.data();
        g.FM = buf.FM.data();
        g.FX = buf.FX.data();
        g.FY = buf.FY.data();
        g.BM = buf.BM.data();
        g.BX = buf.BX.data();
        g.BY = buf.BY.data();
        g.log_z = log_z;
        g.gm = gm;
        g.g_open_a = grad.gap_open_a;
        g.g_ext_a = grad.gap_extend_a;
        g.g_open_b = grad.gap_open_b;
        g.g_ext_b = grad.gap_extend_b;
        (is_affine(E::model) ? vec->soft_affine_terms : vec->soft_linear_terms)(g);
        grad.gap_open_a = g.g_open_a;
        grad.gap_extend_a = g.g_ext_a;
        grad.gap_open_b = g.g_open_b;
        grad.gap_extend_b = g.g_ext_b;
        return;
    }
    auto run = [&](const auto& cols) {
        if constexpr (is_affine(E::model)) {
            const fb_detail::ConstAffineTables f{buf.FM.data(), buf.FX.data(), buf.FY.data()};
            const fb_detail::ConstAffineTables b{buf.BM.data(), buf.BX.data(), buf.BY.data()};
            soft_detail::affine_terms<local>(p, f, b, log_z, cols, gm, grad);
        } else {
            soft_detail::linear_terms<local>(p, buf.F.data(), buf.B.data(), log_z, cols, gm, grad);
        }
    };
    if constexpr (E::banded)
        run(soft_detail::BandGradCols{band_of(e), !local});
    else
        run(soft_detail::FullGradCols{p.n});
}

}  // namespace vireon
