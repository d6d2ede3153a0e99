// Forward-backward and soft gradients of the four models, on full and banded tables.
//
// References written here from the models' definitions: log_Z by enumerating every
// alignment each model allows on tiny problems, and the gradient by central finite
// differences of log_Z.  Soft tables are poisoned with NaN before every pass, so a pass
// or a gradient that reads a cell nobody wrote shows up as NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "engines/engines.hpp"
#include "engines/forward_backward.hpp"
#include "engines/soft_grad.hpp"
#include "kernels/vmath.hpp"

namespace {

using namespace vireon;

constexpr double kInf = std::numeric_limits<double>::infinity();
const char* const kModelNames[] = {"NwLinear", "SwLinear", "NwAffine", "SwAffine"};
constexpr DpModel kModels[] = {DpModel::NwLinear, DpModel::SwLinear, DpModel::NwAffine,
                               DpModel::SwAffine};

const Alphabet* dna() { return Alphabet::get("ACGT"); }

struct Problem {
    std::vector<uint8_t> a, b;
    AlignParams params;
};

AlignParams random_params(std::mt19937& rng) {
    std::uniform_real_distribution<double> score(-1.3, 1.7), gap(0.15, 1.6);
    AlignParams p;
    p.alphabet = dna();
    p.matrix.resize(16);
    for (double& v : p.matrix) v = score(rng);
    p.gap_open_a = gap(rng);
    p.gap_extend_a = gap(rng);
    p.gap_open_b = gap(rng);
    p.gap_extend_b = gap(rng);
    return p;
}

std::vector<uint8_t> random_seq(std::mt19937& rng, int len) {
    std::uniform_int_distribution<int> sym(0, 3);
    std::vector<uint8_t> s(static_cast<size_t>(len));
    for (auto& c : s) c = static_cast<uint8_t>(sym(rng));
    return s;
}

AlignParams zero_grad() {
    AlignParams g;
    g.alphabet = dna();
    g.matrix.assign(16, 0.0);
    return g;
}

// ---------------------------------------------------------------------------------------
// Reference: every alignment of the model, enumerated.
//
// Global: paths from (0, 0) to (m, n).  Local: a path starts at any cell, in the
// diagonal state, takes any number of steps and ends at any cell; every step must land
// on an interior cell (i >= 1, j >= 1), since the border cells are starting points only.
// Linear gaps cost the extend cost per step; affine gaps additionally pay the open cost
// whenever a vertical (horizontal) step follows anything but a vertical (horizontal) one.
struct Enumerator {
    const Problem& pr;
    bool affine, local;
    int m, n;
    double z = 0.0;

    Enumerator(const Problem& p, DpModel model)
        : pr(p),
          affine(model == DpModel::NwAffine || model == DpModel::SwAffine),
          local(model == DpModel::SwLinear || model == DpModel::SwAffine),
          m(static_cast<int>(p.a.size())),
          n(static_cast<int>(p.b.size())) {}

    double s(int i, int j) const { return pr.params.matrix[4 * pr.a[i - 1] + pr.b[j - 1]]; }

    bool may_step(int ni, int nj) const {
        if (ni > m || nj > n) return false;
        return !local || (ni >= 1 && nj >= 1);
    }

    // state: 0 diagonal (or start), 1 vertical, 2 horizontal.
    void walk(int i, int j, int state, double score) {
        if (local || (i == m && j == n)) z += std::exp(score);
        const AlignParams& p = pr.params;
        if (may_step(i + 1, j + 1)) walk(i + 1, j + 1, 0, score + s(i + 1, j + 1));
        if (may_step(i + 1, j)) {
            double c = p.gap_extend_b;
            if (affine && state != 1) c += p.gap_open_b;
            walk(i + 1, j, 1, score - c);
        }
        if (may_step(i, j + 1)) {
            double c = p.gap_extend_a;
            if (affine && state != 2) c += p.gap_open_a;
            walk(i, j + 1, 2, score - c);
        }
    }

    double log_z() {
        if (local) {
            for (int i = 0; i <= m; ++i)
                for (int j = 0; j <= n; ++j) walk(i, j, 0, 0.0);
        } else {
            walk(0, 0, 0, 0.0);
        }
        return std::log(z);
    }
};

// ---------------------------------------------------------------------------------------
// Driving the sixteen engines.

struct Band {
    bool on = false;
    int bw = 0;
    std::vector<int32_t> guide;  // empty: the automatic diagonal
};

Band full_tables() { return Band{}; }
Band band(int bw, std::vector<int32_t> guide = {}) { return Band{true, bw, std::move(guide)}; }
// A band that covers every cell of the problem.
Band full_cover(const Problem& pr) {
    return band(static_cast<int>(std::max(pr.a.size(), pr.b.size())) + 1);
}

// What the soft tables hold before each pass.  NaN spreads through every sum that reads
// an unwritten cell; a finite value also shows in the opening terms, whose threshold test
// would drop a NaN exponent silently.
double g_poison = std::numeric_limits<double>::quiet_NaN();
// The kernel level the engines run at (the vector soft kernels, or the scalar code).
IsaLevel g_kernel = kIsaAuto;

template <class T>
void poison(DpBufferT<T>& buf, size_t cells) {
    for (auto* v : {&buf.F, &buf.B, &buf.FM, &buf.FX, &buf.FY, &buf.BM, &buf.BX, &buf.BY}) {
        if (v->size() < cells) v->resize(cells);
        std::fill(v->begin(), v->end(), g_poison);
    }
}

struct SoftRun {
    double log_z = 0.0;
    AlignParams grad;
    std::vector<std::vector<double>> tables;  // the soft tables of the model, n_cells each
};

template <class E>
SoftRun run_engine(E& e, const Problem& pr, const Band& bd, const AlignParams& grad_start) {
    using T = typename E::value_type;
    DpBufferT<T> buf;
    const size_t cells = (pr.a.size() + 1) * (pr.b.size() + 1);
    poison(buf, cells + 37);
    e.kernel = g_kernel;
    if constexpr (E::banded)
        e.set_problem(pr.a, pr.b, pr.params, bd.bw, bd.guide);
    else
        e.set_problem(pr.a, pr.b, pr.params, bd.bw);
    e.compute_forward_back(buf);
    SoftRun r;
    r.log_z = e.log_z();
    r.grad = grad_start;
    soft_grad(e, buf, r.grad);
    auto keep = [&](const auto& v) { r.tables.emplace_back(v.begin(), v.begin() + cells); };
    if constexpr (is_affine(E::model)) {
        keep(buf.FM); keep(buf.FX); keep(buf.FY); keep(buf.BM); keep(buf.BX); keep(buf.BY);
    } else {
        keep(buf.F); keep(buf.B);
    }
    return r;
}

template <class T, DpModel Mo>
SoftRun run_model(const Problem& pr, const Band& bd, const AlignParams& grad_start) {
    if (bd.on) {
        BandedDpEngineT<T, Mo> e;
        return run_engine(e, pr, bd, grad_start);
    }
    FullDpEngineT<T, Mo> e;
    return run_engine(e, pr, bd, grad_start);
}

template <class T>
SoftRun run_typed(DpModel model, const Problem& pr, const Band& bd, const AlignParams& g) {
    switch (model) {
        case DpModel::NwLinear: return run_model<T, DpModel::NwLinear>(pr, bd, g);
        case DpModel::SwLinear: return run_model<T, DpModel::SwLinear>(pr, bd, g);
        case DpModel::NwAffine: return run_model<T, DpModel::NwAffine>(pr, bd, g);
        case DpModel::SwAffine: return run_model<T, DpModel::SwAffine>(pr, bd, g);
    }
    return {};
}

SoftRun run_soft(DpModel model, const Problem& pr, const Band& bd, bool use_float = false,
                 const AlignParams* grad_start = nullptr) {
    const AlignParams g = grad_start ? *grad_start : zero_grad();
    return use_float ? run_typed<float>(model, pr, bd, g) : run_typed<double>(model, pr, bd, g);
}

double log_z_of(DpModel model, const Problem& pr, const Band& bd) {
    return run_soft(model, pr, bd).log_z;
}

std::string describe(DpModel model, const Problem& pr, const Band& bd) {
    std::string s = std::string(kModelNames[static_cast<int>(model)]) + " m=" +
                    std::to_string(pr.a.size()) + " n=" + std::to_string(pr.b.size());
    if (bd.on) {
        s += " band bw=" + std::to_string(bd.bw) + " guide=[";
        for (int32_t g : bd.guide) s += std::to_string(g) + ",";
        s += "]";
    }
    return s;
}

// Every parameter of an AlignParams, addressed uniformly: 16 matrix entries, then the
// four gap costs.
double& param_at(AlignParams& p, int k) {
    if (k < 16) return p.matrix[static_cast<size_t>(k)];
    switch (k) {
        case 16: return p.gap_open_a;
        case 17: return p.gap_extend_a;
        case 18: return p.gap_open_b;
        default: return p.gap_extend_b;
    }
}
double param_at(const AlignParams& p, int k) { return param_at(const_cast<AlignParams&>(p), k); }
constexpr int kParamCount = 20;

// ---------------------------------------------------------------------------------------

TEST(LogAddExp, NeutralInfinityAndTies) {
    EXPECT_EQ(log_add_exp(-kInf, -kInf), -kInf);
    EXPECT_EQ(log_add_exp(1.25, -kInf), 1.25);
    EXPECT_EQ(log_add_exp(-kInf, -3.5), -3.5);
    EXPECT_EQ(log_add_exp(0.7, 0.7), 0.7 + vireon::simd::vmath::log1p(1.0));
    EXPECT_EQ(log_add_exp(0.3, -2.0), log_add_exp(-2.0, 0.3));
    EXPECT_NEAR(log_add_exp(std::log(2.0), std::log(5.0)), std::log(7.0), 1e-15);
    // Far apart: the smaller term vanishes without overflow.
    EXPECT_EQ(log_add_exp(800.0, -800.0), 800.0);
}

// The exp and log1p of the soft passes, and those of the C library, which the passes
// used before (their log_Z must stay within a few ulps of that).
struct OurMath {
    static double exp(double x) { return vireon::simd::vmath::exp(x); }
    static double log1p(double x) { return vireon::simd::vmath::log1p(x); }
};
struct CLibraryMath {
    static double exp(double x) { return std::exp(x); }
    static double log1p(double x) { return std::log1p(x); }
};

// The plain definition, with no shortcut: every soft value must come out exactly as if
// it were computed this way.
template <class Math>
double plain_lae_with(double a, double b) {
    if (a == -kInf) return b;
    if (b == -kInf) return a;
    if (a > b) return a + Math::log1p(Math::exp(b - a));
    return b + Math::log1p(Math::exp(a - b));
}
double plain_lae(double a, double b) { return plain_lae_with<OurMath>(a, b); }

bool same_bits(double x, double y) {
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return std::memcmp(&x, &y, sizeof x) == 0;
}

// log_add_exp skips exp and log1p where they cannot change the sum; it must agree bit for
// bit with the plain formula everywhere, above all around the skip limits (a gap of 45 or
// 746 between the terms, |hi| = 2^-8, powers of two, signed zeros).
TEST(LogAddExp, BitIdenticalToThePlainFormula) {
    std::vector<double> his = {0.0, -0.0, 0x1p-8, -0x1p-8, std::nextafter(0x1p-8, 0.0),
                               -std::nextafter(0x1p-8, 0.0), 1.0, -1.0, 0x1p-7, -0x1p-7, 3.0,
                               -2048.0, 2048.0, 1e-300, -1e-300, 5e-324, 700.0, -3000.5, 1e300,
                               -1e300, kInf, std::numeric_limits<double>::quiet_NaN()};
    std::vector<double> gaps = {0.0, -1e-300, -1.0, -36.0, -44.999, -45.0, -45.000001, -46.0,
                                -60.0, -700.0, -745.1, -745.2, -745.9, -746.0, -746.0001,
                                -800.0, -1e10, -kInf};
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> expo(-30.0, 30.0), gap(-800.0, 0.0), near(-2.0, 2.0);
    for (int k = 0; k < 1500; ++k) {
        const double h = std::ldexp(1.0 + near(rng) * 0.25, static_cast<int>(expo(rng)));
        his.push_back(k % 2 ? h : -h);
    }
    for (int k = 0; k < 400; ++k) {
        gaps.push_back(gap(rng));
        gaps.push_back(-45.0 + near(rng) * 1e-3);
        gaps.push_back(-746.0 + near(rng) * 1e-3);
    }
    for (size_t k = 0; k < his.size(); ++k) {
        const double hi = his[k];
        for (size_t t = 0; t < gaps.size(); t += 1 + k % 7) {
            const double lo = hi + gaps[t];
            EXPECT_TRUE(same_bits(log_add_exp(hi, lo), plain_lae(hi, lo))) << hi << " " << lo;
            EXPECT_TRUE(same_bits(log_add_exp(lo, hi), plain_lae(lo, hi))) << lo << " " << hi;
        }
    }
    EXPECT_TRUE(same_bits(log_add_exp(-0.0, -800.0), 0.0));  // -0 + 0 is +0
}

TEST(SoftLogZ, MatchesEnumerationOfAllAlignments) {
    std::mt19937 rng(11);
    int checked = 0;
    for (int m = 0; m <= 3; ++m) {
        for (int n = 0; n <= 3; ++n) {
            for (int rep = 0; rep < 2; ++rep) {
                Problem pr{random_seq(rng, m), random_seq(rng, n), random_params(rng)};
                for (DpModel model : kModels) {
                    const double want = Enumerator(pr, model).log_z();
                    for (const Band& bd : {full_tables(), full_cover(pr)}) {
                        for (bool use_float : {false, true}) {
                            const double got = run_soft(model, pr, bd, use_float).log_z;
                            EXPECT_NEAR(got, want, 1e-12 * (1.0 + std::fabs(want)))
                                << describe(model, pr, bd);
                            ++checked;
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(checked, 16 * 2 * 4 * 2 * 2);
}

// Large gaps and large scores: the log-space sums must neither overflow nor lose the
// dominant alignment.
TEST(SoftLogZ, ExtremeParametersStayFinite) {
    std::mt19937 rng(5);
    Problem pr{random_seq(rng, 3), random_seq(rng, 3), random_params(rng)};
    for (double& v : pr.params.matrix) v *= 400.0;
    pr.params.gap_open_a = pr.params.gap_open_b = 600.0;
    for (DpModel model : kModels) {
        const double want = Enumerator(pr, model).log_z();
        if (!std::isfinite(want)) continue;  // the reference itself overflowed
        EXPECT_NEAR(log_z_of(model, pr, full_tables()), want, 1e-9 * std::fabs(want))
            << kModelNames[static_cast<int>(model)];
    }
    for (double& v : pr.params.matrix) v = 800.0;  // exp(score) overflows double
    for (DpModel model : kModels) {
        const double lz = log_z_of(model, pr, full_tables());
        EXPECT_TRUE(std::isfinite(lz)) << kModelNames[static_cast<int>(model)];
        EXPECT_GE(lz, 2400.0);
    }
}

// Central differences of log_Z against the soft gradient, every parameter.
void expect_gradient_matches(DpModel model, const Problem& pr, const Band& bd) {
    const SoftRun base = run_soft(model, pr, bd);
    ASSERT_TRUE(std::isfinite(base.log_z)) << describe(model, pr, bd);
    AlignParams grad = base.grad;
    const double h = 1e-5;
    for (int k = 0; k < kParamCount; ++k) {
        Problem up = pr, down = pr;
        param_at(up.params, k) += h;
        param_at(down.params, k) -= h;
        const double fd = (log_z_of(model, up, bd) - log_z_of(model, down, bd)) / (2 * h);
        const double got = param_at(grad, k);
        EXPECT_NEAR(got, fd, 2e-7 * (1.0 + std::fabs(fd)))
            << describe(model, pr, bd) << " parameter " << k;
    }
}

TEST(SoftGrad, MatchesFiniteDifferencesOnFullTables) {
    std::mt19937 rng(23);
    const int shapes[][2] = {{1, 1}, {2, 3}, {3, 2}, {4, 4}, {5, 3}, {1, 4}, {0, 3}, {3, 0}, {6, 7}};
    for (auto [m, n] : shapes) {
        Problem pr{random_seq(rng, m), random_seq(rng, n), random_params(rng)};
        for (DpModel model : kModels) expect_gradient_matches(model, pr, full_tables());
    }
}

TEST(SoftGrad, MatchesFiniteDifferencesOnBands) {
    std::mt19937 rng(31);
    struct Case {
        int m, n;
        Band bd;
    };
    const Case cases[] = {
        {4, 4, band(0)},                       // the diagonal only
        {4, 4, band(1)},
        {5, 7, band(1)},                       // rectangular diagonal
        {7, 4, band(2)},
        {5, 6, band(1, {0, 0, 3, 4, 4, 6})},   // a guide that jumps
        {4, 5, band(1, {0, 2, 2, 1, 5})},      // a guide that steps back
        {3, 4, band(1, {2, 2, 3, 4})},         // guides that start beyond the band:
        {3, 5, band(1, {4, 4, 5, 5})},         // row 0 is still walked from column 0
        {6, 3, band(0, {0, 0, 1, 1, 2, 3, 3})},
        {5, 5, band(2, {0, 3, 3, 3, 5, 5})},   // column 0 in the band again later
    };
    for (const Case& c : cases) {
        Problem pr{random_seq(rng, c.m), random_seq(rng, c.n), random_params(rng)};
        for (double poison_value : {std::numeric_limits<double>::quiet_NaN(), 1.5}) {
            g_poison = poison_value;
            for (DpModel model : kModels) expect_gradient_matches(model, pr, c.bd);
        }
        g_poison = std::numeric_limits<double>::quiet_NaN();
    }
    Problem pr{random_seq(rng, 3), random_seq(rng, 5), random_params(rng)};
    for (DpModel model : kModels) expect_gradient_matches(model, pr, full_cover(pr));
}

// A non-decreasing guide from (0, 0) to (m, n) that advances in jumps of two.
std::vector<int32_t> jumpy_guide(int m, int n) {
    std::vector<int32_t> g(static_cast<size_t>(m) + 1, 0);
    for (int i = 1; i <= m; ++i) g[i] = std::min(n, g[i - 1] + (i % 2 ? 2 : 0));
    g[m] = n;
    return g;
}

// A float engine and a double engine read only double values here: same bits.
TEST(SoftGrad, FloatAndDoubleEnginesAreBitIdentical) {
    std::mt19937 rng(41);
    for (int rep = 0; rep < 3; ++rep) {
        Problem pr{random_seq(rng, 5 + rep), random_seq(rng, 6), random_params(rng)};
        pr.params.matrix[5] = 0.1;  // not a float
        for (DpModel model : kModels) {
            for (const Band& bd : {full_tables(), band(1), band(1, jumpy_guide(5 + rep, 6))}) {
                const SoftRun d = run_soft(model, pr, bd, false);
                const SoftRun f = run_soft(model, pr, bd, true);
                const std::string what = describe(model, pr, bd);
                EXPECT_EQ(std::memcmp(&d.log_z, &f.log_z, sizeof(double)), 0) << what;
                EXPECT_EQ(std::memcmp(d.grad.matrix.data(), f.grad.matrix.data(), 16 * sizeof(double)), 0)
                    << what;
                EXPECT_EQ(d.grad.gap_open_a, f.grad.gap_open_a) << what;
                EXPECT_EQ(d.grad.gap_extend_a, f.grad.gap_extend_a) << what;
                EXPECT_EQ(d.grad.gap_open_b, f.grad.gap_open_b) << what;
                EXPECT_EQ(d.grad.gap_extend_b, f.grad.gap_extend_b) << what;
                ASSERT_EQ(d.tables.size(), f.tables.size());
                for (size_t t = 0; t < d.tables.size(); ++t)
                    EXPECT_EQ(std::memcmp(d.tables[t].data(), f.tables[t].data(),
                                          d.tables[t].size() * sizeof(double)),
                              0)
                        << what << " table " << t;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Reference of the exact arithmetic: the full-table recurrences written cell by cell in
// pull form (each backward cell sums its successors diagonal, below, right, the order in
// which the passes push), and the gradient terms written out as plain sums, all with the
// plain log_add_exp.  The engine must match it bit for bit, tables included (with our exp
// and log1p; with the C library's, log_Z within a few ulps).
template <class Math>
struct ExactReferenceT {
    const Problem& pr;
    bool affine, local;
    int m, n;
    std::vector<std::vector<double>> tables;  // F, B or FM, FX, FY, BM, BX, BY
    double log_z = -kInf;
    AlignParams grad = zero_grad();

    ExactReferenceT(const Problem& p, DpModel model)
        : pr(p), affine(is_affine(model)), local(is_local(model)),
          m(static_cast<int>(p.a.size())), n(static_cast<int>(p.b.size())) {
        tables.assign(affine ? 6 : 2,
                      std::vector<double>(static_cast<size_t>((m + 1) * (n + 1)), -kInf));
        affine ? run_affine() : run_linear();
    }

    size_t at(int i, int j) const { return static_cast<size_t>(i * (n + 1) + j); }
    double s(int i, int j) const { return pr.params.matrix[4 * pr.a[i - 1] + pr.b[j - 1]]; }
    static double lse3(double x, double y, double z) { return plain_lae_with<Math>(plain_lae_with<Math>(x, y), z); }

    void run_linear() {
        const AlignParams& p = pr.params;
        auto& F = tables[0];
        auto& B = tables[1];
        for (int i = 0; i <= m; ++i)
            for (int j = 0; j <= n; ++j) {
                double v;
                if (i == 0 && j == 0) {
                    v = 0.0;
                } else if (i == 0 || j == 0) {
                    v = local ? 0.0 : i == 0 ? -(static_cast<double>(j) * p.gap_extend_a)
                                             : -(static_cast<double>(i) * p.gap_extend_b);
                } else {
                    v = lse3(s(i, j) + F[at(i - 1, j - 1)], F[at(i - 1, j)] - p.gap_extend_b,
                             F[at(i, j - 1)] - p.gap_extend_a);
                    if (local) v = plain_lae_with<Math>(v, 0.0);
                }
                F[at(i, j)] = v;
                if (local) log_z = plain_lae_with<Math>(log_z, v);
            }
        if (!local) log_z = F[at(m, n)];
        for (int i = m; i >= 0; --i)
            for (int j = n; j >= 0; --j) {
                double v = local ? 0.0 : (i == m && j == n ? 0.0 : -kInf);
                if (i < m && j < n) v = plain_lae_with<Math>(v, B[at(i + 1, j + 1)] + s(i + 1, j + 1));
                if (i < m) v = plain_lae_with<Math>(v, B[at(i + 1, j)] - p.gap_extend_b);
                if (j < n) v = plain_lae_with<Math>(v, B[at(i, j + 1)] - p.gap_extend_a);
                B[at(i, j)] = v;
            }
        // Terms; a local model charges no step onto row 0 or column 0.
        for (int i = 1; i <= m; ++i)
            for (int j = 1; j <= n; ++j)
                if (B[at(i, j)] != -kInf)
                    grad.matrix[4 * pr.a[i - 1] + pr.b[j - 1]] +=
                        Math::exp(((F[at(i - 1, j - 1)] + s(i, j)) + B[at(i, j)]) - log_z);
        for (int i = 1; i <= m; ++i)
            for (int j = local ? 1 : 0; j <= n; ++j)
                if (B[at(i, j)] != -kInf && F[at(i - 1, j)] != -kInf)
                    grad.gap_extend_b -=
                        Math::exp(((F[at(i - 1, j)] - p.gap_extend_b) + B[at(i, j)]) - log_z);
        for (int i = local ? 1 : 0; i <= m; ++i)
            for (int j = 1; j <= n; ++j)
                if (B[at(i, j)] != -kInf && F[at(i, j - 1)] != -kInf)
                    grad.gap_extend_a -=
                        Math::exp(((F[at(i, j - 1)] - p.gap_extend_a) + B[at(i, j)]) - log_z);
    }

    void run_affine() {
        const AlignParams& p = pr.params;
        const double goa = p.gap_open_a, gea = p.gap_extend_a, gob = p.gap_open_b,
                     geb = p.gap_extend_b;
        auto &FM = tables[0], &FX = tables[1], &FY = tables[2];
        auto &BM = tables[3], &BX = tables[4], &BY = tables[5];
        for (int i = 0; i <= m; ++i)
            for (int j = 0; j <= n; ++j) {
                const size_t k = at(i, j);
                if (i == 0 || j == 0) {
                    if (local) {
                        FM[k] = 0.0;
                    } else if (i == 0 && j == 0) {
                        FM[k] = 0.0;
                    } else if (j == 0) {
                        FX[k] = -(static_cast<double>(i) * geb + gob);
                    } else {
                        FY[k] = -(static_cast<double>(j) * gea + goa);
                    }
                } else {
                    const size_t d = at(i - 1, j - 1), u = at(i - 1, j), l = at(i, j - 1);
                    FM[k] = lse3(FM[d], FX[d], FY[d]) + s(i, j);
                    if (local) FM[k] = plain_lae_with<Math>(FM[k], 0.0);
                    FX[k] = lse3((FM[u] - gob) - geb, FX[u] - geb, (FY[u] - gob) - geb);
                    FY[k] = lse3((FM[l] - goa) - gea, (FX[l] - goa) - gea, FY[l] - gea);
                }
                if (local) log_z = plain_lae_with<Math>(log_z, lse3(FM[k], FX[k], FY[k]));
            }
        if (!local) log_z = lse3(FM[at(m, n)], FX[at(m, n)], FY[at(m, n)]);
        for (int i = m; i >= 0; --i)
            for (int j = n; j >= 0; --j) {
                const double init = local ? 0.0 : (i == m && j == n ? 0.0 : -kInf);
                double vm = init, vx = init, vy = init;
                if (i < m && j < n) {
                    const double v = BM[at(i + 1, j + 1)] + s(i + 1, j + 1);
                    vm = plain_lae_with<Math>(vm, v);
                    vx = plain_lae_with<Math>(vx, v);
                    vy = plain_lae_with<Math>(vy, v);
                }
                if (i < m) {
                    const double x = BX[at(i + 1, j)];
                    vm = plain_lae_with<Math>(vm, (x - gob) - geb);
                    vx = plain_lae_with<Math>(vx, x - geb);
                    vy = plain_lae_with<Math>(vy, (x - gob) - geb);
                }
                if (j < n) {
                    const double y = BY[at(i, j + 1)];
                    vm = plain_lae_with<Math>(vm, (y - goa) - gea);
                    vx = plain_lae_with<Math>(vx, (y - goa) - gea);
                    vy = plain_lae_with<Math>(vy, y - gea);
                }
                BM[at(i, j)] = vm;
                BX[at(i, j)] = vx;
                BY[at(i, j)] = vy;
            }
        const int c0 = local ? 1 : 0;  // first column of vertical terms, first row of horizontal
        for (int i = 1; i <= m; ++i)
            for (int j = 1; j <= n; ++j) {
                const size_t k = at(i, j), d = at(i - 1, j - 1);
                if (BM[k] != -kInf)
                    grad.matrix[4 * pr.a[i - 1] + pr.b[j - 1]] +=
                        Math::exp(((lse3(FM[d], FX[d], FY[d]) + s(i, j)) + BM[k]) - log_z);
            }
        for (int i = 1; i <= m; ++i)
            for (int j = c0; j <= n; ++j) {
                const size_t k = at(i, j);
                if (BX[k] != -kInf && FX[k] != -kInf)
                    grad.gap_extend_b -= Math::exp((BX[k] + FX[k]) - log_z);
            }
        for (int i = c0; i <= m; ++i)
            for (int j = 1; j <= n; ++j) {
                const size_t k = at(i, j);
                if (BY[k] != -kInf && FY[k] != -kInf)
                    grad.gap_extend_a -= Math::exp((BY[k] + FY[k]) - log_z);
            }
        for (int i = 1; i <= m; ++i)
            for (int j = c0; j <= n; ++j) {
                const size_t k = at(i, j), u = at(i - 1, j);
                if (BX[k] == -kInf) continue;
                const double x = (((plain_lae_with<Math>(FM[u], FY[u]) - gob) - geb) + BX[k]) - log_z;
                if (x > -700.0) grad.gap_open_b -= Math::exp(x);
            }
        for (int i = c0; i <= m; ++i)
            for (int j = 1; j <= n; ++j) {
                const size_t k = at(i, j), l = at(i, j - 1);
                if (BY[k] == -kInf) continue;
                const double x = (((plain_lae_with<Math>(FM[l], FX[l]) - goa) - gea) + BY[k]) - log_z;
                if (x > -700.0) grad.gap_open_a -= Math::exp(x);
            }
    }
};
using ExactReference = ExactReferenceT<OurMath>;

void expect_same_run(const SoftRun& got, const SoftRun& want, const std::string& what) {
    EXPECT_TRUE(same_bits(got.log_z, want.log_z)) << what << ": " << got.log_z << " " << want.log_z;
    for (int k = 0; k < kParamCount; ++k)
        EXPECT_TRUE(same_bits(param_at(got.grad, k), param_at(want.grad, k)))
            << what << " parameter " << k << ": " << param_at(got.grad, k) << " "
            << param_at(want.grad, k);
    ASSERT_EQ(got.tables.size(), want.tables.size()) << what;
    for (size_t t = 0; t < got.tables.size(); ++t) {
        ASSERT_EQ(got.tables[t].size(), want.tables[t].size()) << what;
        for (size_t c = 0; c < got.tables[t].size(); ++c)
            ASSERT_TRUE(same_bits(got.tables[t][c], want.tables[t][c]))
                << what << " table " << t << " cell " << c << ": " << got.tables[t][c] << " "
                << want.tables[t][c];
    }
}

// Bit for bit against the reference: every table cell, log_Z and every gradient field.
// Scores scaled up make the log-space sums meet terms far below them (the shortcuts of
// log_add_exp); a zero extend cost gives signed zeros on the global borders.  A band that
// covers the whole table computes the very same sums.
TEST(SoftExact, TablesLogZAndGradientBitForBit) {
    std::mt19937 rng(47);
    const int shapes[][2] = {{1, 1}, {3, 5}, {6, 4}, {9, 9}, {0, 4}, {4, 0}, {12, 7}};
    int variant = 0;
    for (auto [m, n] : shapes) {
        for (double scale : {1.0, 25.0, 300.0}) {
            Problem pr{random_seq(rng, m), random_seq(rng, n), random_params(rng)};
            for (double& v : pr.params.matrix) v *= scale;
            pr.params.gap_open_a *= scale;
            pr.params.gap_extend_b *= scale;
            if (++variant % 4 == 0) pr.params.gap_extend_a = 0.0;
            for (DpModel model : kModels) {
                ExactReference ref(pr, model);
                SoftRun want;
                want.log_z = ref.log_z;
                want.grad = ref.grad;
                want.tables = ref.tables;
                for (const Band& bd : {full_tables(), full_cover(pr)})
                    for (bool use_float : {false, true})
                        expect_same_run(run_soft(model, pr, bd, use_float), want,
                                        describe(model, pr, bd) + " scale " + std::to_string(scale));
            }
        }
    }
}

// Against the same reference on the C library's exp and log1p, which the passes used
// before: each exp and log1p is within an ulp of the correctly rounded value on both
// sides, so log_Z moves by a few ulps at most and the gradient by a few parts in 10^14.
TEST(SoftExact, LogZWithinFourUlpsOfTheCLibraryPasses) {
    std::mt19937 rng(53);
    double worst = 0.0;
    const int shapes[][2] = {{2, 3}, {7, 7}, {15, 11}, {24, 30}, {40, 37}};
    for (auto [m, n] : shapes) {
        for (int rep = 0; rep < 4; ++rep) {
            Problem pr{random_seq(rng, m), random_seq(rng, n), random_params(rng)};
            for (double& v : pr.params.matrix) v *= 1.0 + rep;
            for (DpModel model : kModels) {
                const ExactReferenceT<CLibraryMath> old(pr, model);
                for (const Band& bd : {full_tables(), full_cover(pr)}) {
                    const SoftRun got = run_soft(model, pr, bd, rep % 2 == 1);
                    const std::string what = describe(model, pr, bd);
                    const double rel = std::fabs(got.log_z - old.log_z) / std::fabs(old.log_z);
                    worst = std::max(worst, rel);
                    EXPECT_LE(rel, 4 * std::numeric_limits<double>::epsilon()) << what;
                    for (int k = 0; k < kParamCount; ++k)
                        EXPECT_NEAR(param_at(got.grad, k), param_at(old.grad, k),
                                    1e-13 * (1.0 + std::fabs(param_at(old.grad, k))))
                            << what << " parameter " << k;
                }
            }
        }
    }
    std::printf("largest relative change of log_Z: %.3g ulps\n",
                worst / std::numeric_limits<double>::epsilon());
}

// The vector soft kernels against the scalar code (kernel "scalar_fallback"), bit for
// bit: tables, log_Z and gradient.  Shapes around the two-row strips and column pairs
// (0 to 3 rows or columns, odd and even); parameters that make the passes meet every
// branch of log_add_exp: large scores (the shortcuts), an infinite gap cost and -inf
// matrix entries (-inf cells and skipped pushes), equal costs on a one-symbol problem
// (ties, log1p(1)), and a local problem whose cells are ruled by the fresh start.
// The problems the vector kernels are held to: plain, large scores (the shortcuts of
// log_add_exp), infinite gap costs and -inf matrix entries (-inf cells), ties, and local
// problems ruled by the fresh start.
enum VectorVariant { Plain, Large, InfGap, NegInfScore, Ties, FreshStart, kVectorVariants };
Problem vector_problem(std::mt19937& rng, int m, int n, int variant) {
    Problem pr{random_seq(rng, m), random_seq(rng, n), random_params(rng)};
    AlignParams& p = pr.params;
    switch (variant) {
        case Large:
            for (double& v : p.matrix) v *= 300.0;
            p.gap_open_b *= 300.0;
            break;
        case InfGap:
            (rng() % 2 ? p.gap_open_a : p.gap_extend_b) = kInf;
            break;
        case NegInfScore:
            for (int k : {0, 5, 7, 10, 13}) p.matrix[static_cast<size_t>(k)] = -kInf;
            break;
        case Ties:
            std::fill(pr.a.begin(), pr.a.end(), 2);
            std::fill(pr.b.begin(), pr.b.end(), 2);
            p.gap_open_a = p.gap_open_b = 0.5;
            p.gap_extend_a = p.gap_extend_b = 0.5;
            p.matrix[10] = -0.5;
            break;
        case FreshStart:
            for (double& v : p.matrix) v = v - 40.0;
            p.matrix[0] = 1e-3;
            break;
    }
    return pr;
}

// The vector kernels against the scalar passes, bit for bit, on one problem and band, at
// both element types and for every model.
void expect_kernels_match_scalar(const Problem& pr, const Band& bd, const std::string& tag) {
    for (DpModel model : kModels) {
        for (bool use_float : {false, true}) {
            g_kernel = kIsaScalarFallback;
            const SoftRun want = run_soft(model, pr, bd, use_float);
            g_kernel = 0;
            const SoftRun got = run_soft(model, pr, bd, use_float);
            g_kernel = kIsaAuto;
            expect_same_run(got, want, describe(model, pr, bd) + " " + tag);
        }
    }
}

// Every pairing of the lengths around the two-lane and eight-row strip boundaries, and
// two larger shapes.
std::vector<std::pair<int, int>> lane_boundary_shapes() {
    const int sizes[] = {0, 1, 2, 3, 4, 7, 8};
    std::vector<std::pair<int, int>> shapes;
    for (int m : sizes)
        for (int n : sizes) shapes.push_back({m, n});
    shapes.push_back({31, 18});
    shapes.push_back({18, 31});
    return shapes;
}

TEST(SoftVector, KernelsEqualTheScalarPasses) {
    std::mt19937 rng(59);
    const std::vector<std::pair<int, int>> shapes = lane_boundary_shapes();
    for (auto [m, n] : shapes)
        for (int variant = 0; variant < kVectorVariants; ++variant)
            expect_kernels_match_scalar(vector_problem(rng, m, n, variant), full_tables(),
                                        "variant " + std::to_string(variant));
}

// A guide of the shape a traceback or a pair of gapped strings gives: the column where a
// random path of diagonal, vertical and horizontal steps from (0, 0) to (m, n) enters
// each row.
std::vector<int32_t> path_guide(std::mt19937& rng, int m, int n) {
    std::vector<int32_t> g(static_cast<size_t>(m) + 1, 0);
    int i = 0, j = 0;
    while (i < m) {
        const unsigned step = rng() % 4;  // 0, 1: diagonal; 2: vertical; 3: horizontal
        if (step == 3 && j < n) {
            ++j;
            continue;
        }
        if (step <= 1 && j < n) ++j;
        g[static_cast<size_t>(++i)] = j;
    }
    return g;
}

// Any entries in 0..n: guides that step back, jump, start beyond the band or cut it in
// two (log_Z = -inf).
std::vector<int32_t> wild_guide(std::mt19937& rng, int m, int n) {
    std::vector<int32_t> g(static_cast<size_t>(m) + 1);
    for (int32_t& v : g) v = static_cast<int32_t>(rng() % static_cast<unsigned>(n + 1));
    return g;
}

// The same on banded tables: the band's compact rows, ragged and empty windows, row 0 of
// guides that start beyond the band, column 0 reached again later, cut bands.
TEST(SoftVector, BandedKernelsEqualTheScalarPasses) {
    std::mt19937 rng(61);
    std::vector<std::pair<int, int>> shapes = lane_boundary_shapes();
    shapes.push_back({40, 41});
    const int widths[] = {0, 1, 2, 5, 1000};
    enum Guide { Diagonal, Path, Beyond, Wild, kGuides };
    int cut = 0;
    for (auto [m, n] : shapes) {
        for (int variant = 0; variant < kVectorVariants; ++variant) {
            const Problem pr = vector_problem(rng, m, n, variant);
            for (int bw : widths) {
                for (int kind = 0; kind < kGuides; ++kind) {
                    std::vector<int32_t> guide;
                    if (kind == Path) guide = path_guide(rng, m, n);
                    if (kind == Beyond) {
                        // A path guide shifted right: row 0 starts past the band.
                        guide = path_guide(rng, m, n);
                        const int32_t shift = static_cast<int32_t>(bw) + 1 + static_cast<int32_t>(rng() % 3);
                        for (int32_t& v : guide) v = std::min<int32_t>(n, v + shift);
                    }
                    if (kind == Wild) guide = wild_guide(rng, m, n);
                    const Band bd = band(bw, guide);
                    if (kind == Wild) cut += run_soft(DpModel::NwAffine, pr, bd).log_z == -kInf;
                    expect_kernels_match_scalar(pr, bd, "variant " + std::to_string(variant));
                }
            }
        }
    }
    // The wild guides include bands cut in two.
    EXPECT_GT(cut, 0);
}

// Empty sequences: closed forms of log_Z, and which gradient fields can move.
TEST(SoftEdges, EmptySequences) {
    std::mt19937 rng(3);
    const AlignParams p = random_params(rng);
    AlignParams start = zero_grad();
    for (int k = 0; k < kParamCount; ++k) param_at(start, k) = 0.25 * (k + 1);

    struct Case {
        DpModel model;
        int m, n;
        double log_z;
        // Expected changes of (gap_open_a, gap_extend_a, gap_open_b, gap_extend_b).
        double d_open_a, d_ext_a, d_open_b, d_ext_b;
    };
    const Case cases[] = {
        {DpModel::NwLinear, 0, 0, 0.0, 0, 0, 0, 0},
        {DpModel::SwLinear, 0, 0, 0.0, 0, 0, 0, 0},
        {DpModel::NwAffine, 0, 0, 0.0, 0, 0, 0, 0},
        {DpModel::SwAffine, 0, 0, 0.0, 0, 0, 0, 0},
        {DpModel::NwLinear, 0, 3, -(3 * p.gap_extend_a), 0, -3, 0, 0},
        {DpModel::NwLinear, 2, 0, -(2 * p.gap_extend_b), 0, 0, 0, -2},
        {DpModel::NwAffine, 0, 3, -(3 * p.gap_extend_a + p.gap_open_a), -1, -3, 0, 0},
        {DpModel::NwAffine, 2, 0, -(2 * p.gap_extend_b + p.gap_open_b), 0, 0, -1, -2},
        // Local: the border cells are empty alignments, one each; no step is possible.
        {DpModel::SwLinear, 0, 2, std::log(3.0), 0, 0, 0, 0},
        {DpModel::SwLinear, 1, 0, std::log(2.0), 0, 0, 0, 0},
        {DpModel::SwAffine, 0, 3, std::log(4.0), 0, 0, 0, 0},
        {DpModel::SwAffine, 3, 0, std::log(4.0), 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Problem pr{random_seq(rng, c.m), random_seq(rng, c.n), p};
        for (const Band& bd : {full_tables(), full_cover(pr), band(0), band(2)}) {
            for (bool use_float : {false, true}) {
                const SoftRun r = run_soft(c.model, pr, bd, use_float, &start);
                const std::string what = describe(c.model, pr, bd);
                double want = c.log_z;
                if (bd.on && is_local(c.model)) {
                    // Banded local log_Z counts only the border cells of the row spans;
                    // the diagonal guide of an empty sequence is all zeros.
                    const int cells = c.m == 0 ? std::min(c.n, bd.bw) + 1 : c.m + 1;
                    want = std::log(static_cast<double>(cells));
                }
                EXPECT_NEAR(r.log_z, want, 1e-15) << what;
                for (int k = 0; k < 16; ++k) EXPECT_EQ(r.grad.matrix[k], start.matrix[k]) << what;
                EXPECT_NEAR(r.grad.gap_open_a - start.gap_open_a, c.d_open_a, 1e-12) << what;
                EXPECT_NEAR(r.grad.gap_extend_a - start.gap_extend_a, c.d_ext_a, 1e-12) << what;
                EXPECT_NEAR(r.grad.gap_open_b - start.gap_open_b, c.d_open_b, 1e-12) << what;
                EXPECT_NEAR(r.grad.gap_extend_b - start.gap_extend_b, c.d_ext_b, 1e-12) << what;
                if (c.d_open_a == 0) EXPECT_EQ(r.grad.gap_open_a, start.gap_open_a) << what;
                if (c.d_ext_a == 0) EXPECT_EQ(r.grad.gap_extend_a, start.gap_extend_a) << what;
                if (c.d_open_b == 0) EXPECT_EQ(r.grad.gap_open_b, start.gap_open_b) << what;
                if (c.d_ext_b == 0) EXPECT_EQ(r.grad.gap_extend_b, start.gap_extend_b) << what;
            }
        }
    }
}

// The gradient is added on top of what the caller passes, and linear models never touch
// the open costs.
TEST(SoftGrad, AddsIntoTheCallersGradient) {
    std::mt19937 rng(8);
    Problem pr{random_seq(rng, 4), random_seq(rng, 3), random_params(rng)};
    for (DpModel model : kModels) {
        const SoftRun once = run_soft(model, pr, full_tables());
        const SoftRun twice = run_soft(model, pr, full_tables(), false, &once.grad);
        for (int k = 0; k < kParamCount; ++k)
            EXPECT_DOUBLE_EQ(param_at(twice.grad, k), 2 * param_at(once.grad, k))
                << kModelNames[static_cast<int>(model)] << " parameter " << k;
        if (!is_affine(model)) {
            EXPECT_EQ(once.grad.gap_open_a, 0.0);
            EXPECT_EQ(once.grad.gap_open_b, 0.0);
        }
    }
}

TEST(SoftGrad, RejectsAGradientOverAnotherAlphabet) {
    std::mt19937 rng(9);
    Problem pr{random_seq(rng, 2), random_seq(rng, 2), random_params(rng)};
    FullDpEngineT<double, DpModel::NwAffine> e;
    DpBufferT<double> buf;
    e.set_problem(pr.a, pr.b, pr.params, 0);
    e.compute_forward_back(buf);
    AlignParams other;
    other.alphabet = Alphabet::get("ACGU");
    other.matrix.assign(16, 1.5);
    other.gap_open_a = 2.5;
    const AlignParams before = other;
    try {
        soft_grad(e, buf, other);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& ex) {
        EXPECT_STREQ(ex.what(),
                     "vireon: gradient alphabet \"ACGU\" does not match params alphabet \"ACGT\"");
    }
    EXPECT_EQ(other.matrix, before.matrix);
    EXPECT_EQ(other.gap_open_a, before.gap_open_a);
}

// A global band that its own guide cuts in two (a guide that steps back further than the
// band reaches): (m, n) is computed but cut off from (0, 0), so log_Z is -inf and the
// gradient adds nothing (the backward values are finite, and the terms would be
// -inf - -inf = NaN).
TEST(SoftEdges, BandMissingTheResultCell) {
    std::mt19937 rng(13);
    const AlignParams p = random_params(rng);
    struct Case {
        int m, n, bw;
        std::vector<int32_t> guide;
    };
    const Case cases[] = {
        {3, 5, 0, {0, 5, 0, 0}},     // row 2's window is empty
        {4, 4, 0, {0, 4, 1, 1, 1}},  // rows 1 and 2 do not touch
        {4, 8, 1, {0, 8, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        Problem pr{random_seq(rng, c.m), random_seq(rng, c.n), p};
        for (DpModel model : {DpModel::NwLinear, DpModel::NwAffine}) {
            for (bool use_float : {false, true}) {
                const SoftRun r = run_soft(model, pr, band(c.bw, c.guide), use_float);
                const std::string what = describe(model, pr, band(c.bw, c.guide));
                EXPECT_EQ(r.log_z, -kInf) << what;
                for (int k = 0; k < kParamCount; ++k)
                    EXPECT_EQ(param_at(r.grad, k), 0.0) << what << " parameter " << k;
            }
        }
    }
}

// Through one reused buffer: a full pass leaves finite values everywhere, then a band cut
// in two runs in the same buffer and reads none of them.
TEST(SoftEdges, BandCutInTwoReadsNoStaleValue) {
    std::mt19937 rng(17);
    Problem pr{random_seq(rng, 3), random_seq(rng, 5), random_params(rng)};
    const std::vector<int32_t> cut = {0, 5, 0, 0};
    DpBufferT<double> buf;
    FullDpEngineT<double, DpModel::NwAffine> full;
    full.set_problem(pr.a, pr.b, pr.params, 0);
    full.compute_forward_back(buf);
    ASSERT_TRUE(std::isfinite(full.log_z()));
    BandedDpEngineT<double, DpModel::NwAffine> banded;
    banded.set_problem(pr.a, pr.b, pr.params, 0, cut);
    banded.compute_forward_back(buf);
    EXPECT_EQ(banded.log_z(), -kInf);

    FullDpEngineT<double, DpModel::NwLinear> lfull;
    lfull.set_problem(pr.a, pr.b, pr.params, 0);
    lfull.compute_forward_back(buf);
    BandedDpEngineT<double, DpModel::NwLinear> lbanded;
    lbanded.set_problem(pr.a, pr.b, pr.params, 0, cut);
    lbanded.compute_forward_back(buf);
    EXPECT_EQ(lbanded.log_z(), -kInf);
}

// Local models make no moves along the borders, so a border-only problem has a gradient
// of zero in every field, as its log_Z does not depend on any parameter.
TEST(SoftEdges, LocalBordersChargeNothing) {
    std::mt19937 rng(19);
    const AlignParams p = random_params(rng);
    for (DpModel model : {DpModel::SwLinear, DpModel::SwAffine}) {
        for (auto [m, n] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{4, 0}}) {
            Problem pr{random_seq(rng, m), random_seq(rng, n), p};
            for (const Band& bd : {full_tables(), band(1)}) {
                const SoftRun r = run_soft(model, pr, bd);
                EXPECT_NEAR(r.log_z, std::log(static_cast<double>((m + 1) * (n + 1))), 1e-15);
                for (int k = 0; k < kParamCount; ++k)
                    EXPECT_EQ(param_at(r.grad, k), 0.0) << describe(model, pr, bd) << " " << k;
            }
        }
    }
}

// Opening terms are applied only when their exponent is strictly above -700.
//
// Global affine, m = n = 1, zero scores and zero extend costs, one open cost c: the
// diagonal path scores 0 and the two paths through a vertical and a horizontal step
// score -c, so log_Z rounds to a value far below one ulp of 700 and every opening term
// of the costly gap has exponent exactly -c.  Extension terms have no threshold.
TEST(SoftEdges, OpeningThresholdAt700) {
    for (bool x_side : {true, false}) {
        for (double c : {700.0, 699.99}) {
            AlignParams p;
            p.alphabet = dna();
            p.matrix.assign(16, 0.0);
            (x_side ? p.gap_open_b : p.gap_open_a) = c;
            Problem pr{{0}, {0}, p};
            for (const Band& bd : {full_tables(), full_cover(pr)}) {
                for (bool use_float : {false, true}) {
                    const SoftRun r = run_soft(DpModel::NwAffine, pr, bd, use_float);
                    const std::string what =
                        std::string(x_side ? "X" : "Y") + " side, open " + std::to_string(c);
                    const double open_costly = x_side ? r.grad.gap_open_b : r.grad.gap_open_a;
                    const double ext_costly = x_side ? r.grad.gap_extend_b : r.grad.gap_extend_a;
                    // The extension posterior exp(-c) is applied either way.
                    EXPECT_LT(ext_costly, 0.0) << what;
                    EXPECT_NEAR(ext_costly, -2 * std::exp(-c), 1e-310) << what;
                    if (c == 700.0) {
                        EXPECT_EQ(open_costly, 0.0) << what;
                    } else {
                        EXPECT_LT(open_costly, 0.0) << what;
                        EXPECT_NEAR(open_costly, -2 * std::exp(-c), 1e-310) << what;
                    }
                }
            }
        }
    }
}

// The soft pass on an engine's own buffer: the flags of the frame, and a second pass on
// a reused (larger) buffer gives the same bits as a fresh one.
TEST(SoftFrame, OwnBufferAndReuse) {
    std::mt19937 rng(29);
    Problem big{random_seq(rng, 6), random_seq(rng, 6), random_params(rng)};
    Problem small{random_seq(rng, 3), random_seq(rng, 2), random_params(rng)};
    BandedDpEngineT<float, DpModel::SwAffine> e;
    e.set_problem(big.a, big.b, big.params, 2, {});
    EXPECT_THROW(e.compute_forward_back(e.own_buffer), std::logic_error);
    e.alloc_buf();
    e.compute_forward_back(e.own_buffer);
    EXPECT_NO_THROW(e.require_fb());
    EXPECT_EQ(e.score(), e.log_z());
    e.set_problem(small.a, small.b, small.params, 2, {});
    e.compute_forward_back(e.own_buffer);
    AlignParams g1 = zero_grad();
    soft_grad(e, e.own_buffer, g1);
    const SoftRun fresh = run_soft(DpModel::SwAffine, small, band(2), true);
    EXPECT_EQ(e.log_z(), fresh.log_z);
    for (int k = 0; k < kParamCount; ++k) EXPECT_EQ(param_at(g1, k), param_at(fresh.grad, k)) << k;
}

}  // namespace
