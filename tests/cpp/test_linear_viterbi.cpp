// Linear-gap Viterbi fills against a textbook recurrence written here, on random problems.
#include <gtest/gtest.h>

#include "float_double.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "engines/engines.hpp"

using namespace vireon;

namespace {

constexpr int kN = 4;  // "ACGT"

struct Problem {
    std::vector<uint8_t> a, b;
    AlignParams params;
};

Problem random_problem(std::mt19937& rng, int m, int n) {
    std::uniform_int_distribution<int> sym(0, kN - 1);
    std::uniform_real_distribution<double> score(-1.3, 1.7);
    std::uniform_real_distribution<double> gap(0.05, 1.1);
    Problem p;
    for (int i = 0; i < m; ++i) p.a.push_back(static_cast<uint8_t>(sym(rng)));
    for (int j = 0; j < n; ++j) p.b.push_back(static_cast<uint8_t>(sym(rng)));
    std::vector<double> mat(kN * kN);
    for (auto& x : mat) x = score(rng);
    p.params = AlignParams::from_rows(mat.data(), kN, kN, "ACGT", 0.0, gap(rng), 0.0, gap(rng));
    return p;
}

template <class E>
E make_engine(int traceback = 1) {
    E e{};
    e.hb_cutoff = 512;
    e.lanes = 1;
    e.traceback = static_cast<TracebackMode>(traceback);
    e.kernel = -1;
    return e;
}

// Textbook Needleman-Wunsch / Smith-Waterman with linear gaps over a cell set:
// cells outside the set are -inf (the borders of row 0 and column 0 come from in_set too).
template <class T>
struct Reference {
    std::vector<std::vector<T>> H;
    double score = 0;
    GridCell end{0, 0};
};

template <class T, class InSet>
Reference<T> reference(const Problem& p, bool local, InSet in_set) {
    const int m = static_cast<int>(p.a.size()), n = static_cast<int>(p.b.size());
    const T ninf = -std::numeric_limits<T>::infinity();
    const T ge_a = static_cast<T>(p.params.gap_extend_a);
    const T ge_b = static_cast<T>(p.params.gap_extend_b);
    Reference<T> r;
    r.H.assign(m + 1, std::vector<T>(n + 1, ninf));
    for (int i = 0; i <= m; ++i) {
        for (int j = 0; j <= n; ++j) {
            if (!in_set(i, j)) continue;
            T& h = r.H[i][j];
            if (i == 0 && j == 0) h = 0;
            else if (local && (i == 0 || j == 0)) h = 0;
            else if (i == 0) h = -(static_cast<T>(j) * ge_a);
            else if (j == 0) h = -(static_cast<T>(i) * ge_b);
            else {
                const T s = static_cast<T>(p.params.matrix[kN * p.a[i - 1] + p.b[j - 1]]);
                h = std::max({s + r.H[i - 1][j - 1], r.H[i - 1][j] - ge_b, r.H[i][j - 1] - ge_a});
                if (local) h = std::max(h, T(0));
            }
        }
    }
    if (local) {
        for (int i = 1; i <= m; ++i)
            for (int j = 1; j <= n; ++j)
                if (in_set(i, j) && r.H[i][j] > r.score) {
                    r.score = r.H[i][j];
                    r.end = {i, j};
                }
    } else {
        r.score = r.H[m][n];
    }
    return r;
}

// Window membership written from the definition of the band, not from the engine's code.
struct BandSet {
    std::vector<int32_t> g;
    int bw, m, n;
    bool local;
    int last(int i) const {
        if (i == m && !local) return n;
        int reach = g[i] + bw;
        if (i < m) reach = std::max(reach, g[i + 1] - 1 + std::max(bw, 1));
        return std::min(n, reach);
    }
    bool operator()(int i, int j) const {
        if (i == 0 && j == 0) return true;
        if (local && (i == 0 || j == 0)) return true;
        if (i == 0) return j <= last(0);
        if (j == 0) {
            for (int k = 1; k <= i; ++k)
                if (g[k] > bw) return false;
            return true;
        }
        return j >= std::max(1, g[i] - bw) && j <= last(i);
    }
};

std::vector<int32_t> random_guide(std::mt19937& rng, int m, int n) {
    // Non-decreasing, g[0] = 0, g[m] = n, with occasional jumps.
    std::vector<int32_t> g(m + 1, 0);
    std::uniform_int_distribution<int> col(0, n);
    std::vector<int32_t> cols(m > 0 ? m - 1 : 0);
    for (auto& c : cols) c = col(rng);
    std::sort(cols.begin(), cols.end());
    for (int i = 1; i < m; ++i) g[i] = cols[i - 1];
    if (m > 0) g[m] = n;
    return g;
}

// Every stale cell of the buffer holds a large value that would win any maximum it reaches.
template <class T>
void poison(DpBufferT<T>& buf, std::size_t cells) {
    buf.H.assign(std::max(buf.H.size(), cells), static_cast<T>(1e30));
}

template <class T, DpModel Mo>
void check_random_problems(uint32_t seed) {
    constexpr bool local = Mo == DpModel::SwLinear;
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> len(0, 13);
    DpBufferT<T> buf;
    for (int trial = 0; trial < 150; ++trial) {
        const int m = trial < 4 ? (trial & 1) * 5 : len(rng);
        const int n = trial < 4 ? (trial >> 1) * 6 : len(rng);
        SCOPED_TRACE("trial " + std::to_string(trial) + " m=" + std::to_string(m) +
                     " n=" + std::to_string(n));
        Problem p = random_problem(rng, m, n);
        const auto cells = static_cast<std::size_t>((m + 1) * (n + 1));

        // Full tables.
        auto full = make_engine<FullDpEngineT<T, Mo>>();
        full.set_problem(p.a, p.b, p.params, 0);
        poison(buf, cells);
        full.compute_viterbi(buf);
        const auto ref = reference<T>(p, local, [](int, int) { return true; });
        for (int i = 0; i <= m; ++i)
            for (int j = 0; j <= n; ++j) ASSERT_EQ(buf.H[i * (n + 1) + j], ref.H[i][j]) << i << "," << j;
        EXPECT_EQ(full.score(), ref.score);
        if (local) EXPECT_EQ(full.end_cell, ref.end);
        const std::vector<T> full_H(buf.H.begin(), buf.H.begin() + cells);

        // A band around a random guide.
        std::uniform_int_distribution<int> bwd(0, 3);
        const int bw = bwd(rng);
        std::vector<int32_t> g = trial % 3 == 0 ? std::vector<int32_t>{} : random_guide(rng, m, n);
        auto banded = make_engine<BandedDpEngineT<T, Mo>>();
        banded.set_problem(p.a, p.b, p.params, bw, g);
        BandSet set{banded.guide_j, bw, m, n, local};
        poison(buf, cells);
        banded.compute_viterbi(buf);
        const auto bref = reference<T>(p, local, set);
        for (int i = 0; i <= m; ++i)
            for (int j = 0; j <= n; ++j)
                if (set(i, j) && table_stores(banded, i, j))
                    ASSERT_EQ(dp_at(banded, buf.H, i, j), bref.H[i][j]) << i << "," << j;
        EXPECT_EQ(banded.score(), bref.score);
        if (local) EXPECT_EQ(banded.end_cell, bref.end);

        // A band that covers every cell gives the full result bit for bit (and keeps every
        // row whole, so its compact table is the row-major one).
        auto wide = make_engine<BandedDpEngineT<T, Mo>>();
        wide.set_problem(p.a, p.b, p.params, n, trial % 2 ? random_guide(rng, m, n) : std::vector<int32_t>{});
        poison(buf, cells);
        wide.compute_viterbi(buf);
        ASSERT_EQ(std::memcmp(buf.H.data(), full_H.data(), cells * sizeof(T)), 0);
        EXPECT_EQ(std::memcmp(&wide.viterbi_score, &full.viterbi_score, sizeof(double)), 0);
        EXPECT_EQ(wide.end_cell, full.end_cell);
    }
}

}  // namespace

VIREON_FLOAT_DOUBLE_SUITE(LinearViterbiTyped);
TYPED_TEST(LinearViterbiTyped, RandomGlobal) {
    check_random_problems<TypeParam, DpModel::NwLinear>(vireon_test::seed_for<TypeParam>(11, 12));
}
TYPED_TEST(LinearViterbiTyped, RandomLocal) {
    check_random_problems<TypeParam, DpModel::SwLinear>(vireon_test::seed_for<TypeParam>(13, 14));
}

namespace {

Problem fixed_problem(const char* a, const char* b, std::vector<double> mat, double ge_a, double ge_b,
                      const char* alphabet = "ACGT") {
    const Alphabet* al = Alphabet::get(alphabet);
    Problem p;
    p.a = al->encode(a);
    p.b = al->encode(b);
    const auto N = static_cast<std::size_t>(al->size);
    p.params = AlignParams::from_rows(mat.data(), N, N, alphabet, 0.0, ge_a, 0.0, ge_b);
    return p;
}

std::vector<double> match_mismatch(double match, double mismatch) {
    std::vector<double> mat(kN * kN, mismatch);
    for (int c = 0; c < kN; ++c) mat[c * kN + c] = match;
    return mat;
}

}  // namespace

TEST(LinearViterbi, SmallGlobalTableAndEmptySequences) {
    DpBufferT<double> buf;
    auto e = make_engine<FullDpEngineT<double, DpModel::NwLinear>>();
    Problem p = fixed_problem("A", "A", match_mismatch(2, -1), 1.0, 1.0);
    e.set_problem(p.a, p.b, p.params, 0);
    e.compute_viterbi(buf);
    EXPECT_EQ(std::vector<double>(buf.H.begin(), buf.H.begin() + 4), (std::vector<double>{0, -1, -1, 2}));
    EXPECT_EQ(e.score(), 2.0);

    Problem q = fixed_problem("", "ACG", match_mismatch(2, -1), 0.5, 1.0);
    e.set_problem(q.a, q.b, q.params, 0);
    e.compute_viterbi(buf);
    EXPECT_EQ(e.score(), -1.5);
    Problem r = fixed_problem("", "", match_mismatch(2, -1), 0.5, 1.0);
    e.set_problem(r.a, r.b, r.params, 0);
    e.compute_viterbi(buf);
    EXPECT_EQ(e.score(), 0.0);
}

TEST(LinearViterbi, FloatBorderIsClosedForm) {
    DpBufferT<float> buf;
    auto e = make_engine<FullDpEngineT<float, DpModel::NwLinear>>();
    Problem p = fixed_problem("AAAAAAA", "", match_mismatch(1, -1), 0.1, 0.1);
    e.set_problem(p.a, p.b, p.params, 0);
    e.compute_viterbi(buf);
    const float closed = -(7.0f * 0.1f);
    float running = 0.0f;
    for (int k = 0; k < 7; ++k) running -= 0.1f;
    ASSERT_NE(closed, running);
    EXPECT_EQ(buf.H[7], closed);
    EXPECT_EQ(e.score(), static_cast<double>(closed));
}

TEST(LinearViterbi, LocalZeroAndTies) {
    DpBufferT<double> buf;
    auto e = make_engine<FullDpEngineT<double, DpModel::SwLinear>>();
    Problem none = fixed_problem("ACGT", "TGCA", match_mismatch(-1, -2), 1.0, 1.0);
    e.set_problem(none.a, none.b, none.params, 0);
    e.compute_viterbi(buf);
    EXPECT_EQ(e.score(), 0.0);
    EXPECT_EQ(e.end_cell, (GridCell{0, 0}));
    // "AC" appears twice in b: the first occurrence in row-major order wins.
    Problem tie = fixed_problem("AC", "ACGAC", match_mismatch(1, -5), 5.0, 5.0);
    e.set_problem(tie.a, tie.b, tie.params, 0);
    e.compute_viterbi(buf);
    EXPECT_EQ(e.score(), 2.0);
    EXPECT_EQ(e.end_cell, (GridCell{2, 2}));
}

TEST(LinearViterbi, ZeroHalfWidthKeepsEachRowsExitColumn) {
    DpBufferT<float> buf;
    auto e = make_engine<BandedDpEngineT<float, DpModel::NwLinear>>();
    // The diagonal guide at half-width 0: row i holds columns i and i + 1 (a path may
    // leave row i by a vertical step at column g[i+1]), the last row only column n.
    Problem p = fixed_problem("ACGT", "CATG", match_mismatch(1, -3), 0.25, 0.25);
    e.set_problem(p.a, p.b, p.params, 0, {});
    poison(buf, 25);
    e.compute_viterbi(buf);
    // Best staircase path: -A.C.G.T over CA.TG: gap, A/A, vertical, C/T, ... by hand:
    // H[1][2] = 0.75, H[2][2] = 0.5, H[2][3] = 0.25, H[3][3] = 0, H[3][4] = 1.25, H[4][4] = 1.
    EXPECT_EQ(e.score(), 1.0);
    EXPECT_EQ(dp_at(e, buf.H, 1, 2), 0.75f);
    EXPECT_EQ(dp_at(e, buf.H, 3, 4), 1.25f);
    // Below the staircase nothing is computed: the preset -inf.
    EXPECT_EQ(dp_at(e, buf.H, 2, 1), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(dp_at(e, buf.H, 4, 3), -std::numeric_limits<float>::infinity());
}

// A global guide that ends far from (m, n): the last row runs on to column n, so the
// score is the guide's path followed by a horizontal run, whatever the buffer held.
TEST(LinearViterbi, GlobalBandReachesTheResultCell) {
    for (int extra : {1, 2, 5}) {
        SCOPED_TRACE(extra);
        DpBufferT<double> buf;
        const Problem p = fixed_problem("ACGT", std::string("ACGT").append(extra, 'A').c_str(),
                                        match_mismatch(1, -1), 1.0, 1.0);
        const int n = 4 + extra;
        auto e = make_engine<BandedDpEngineT<double, DpModel::NwLinear>>();
        e.set_problem(p.a, p.b, p.params, 0, {0, 1, 2, 3, 4});
        poison(buf, static_cast<std::size_t>(5 * (n + 1)));
        e.compute_viterbi(buf);
        EXPECT_EQ(e.score(), 4.0 - extra);
    }
}

// A refused fill changes nothing: the previous fill's score and path source stay readable.
TEST(LinearViterbi, HirschbergModesAreRefused) {
    for (int tb : {2, 3}) {
        DpBufferT<double> buf;
        auto e = make_engine<FullDpEngineT<double, DpModel::SwLinear>>(1);
        Problem p = fixed_problem("AC", "AG", match_mismatch(1, -1), 1.0, 1.0);
        e.set_problem(p.a, p.b, p.params, 0);
        e.compute_viterbi(buf);
        const double before = e.score();
        e.traceback = static_cast<TracebackMode>(tb);
        try {
            e.compute_viterbi(buf);
            FAIL() << "no exception";
        } catch (const std::logic_error& ex) {
            EXPECT_STREQ(ex.what(),
                         "vireon: traceback=\"hirschberg\" is implemented for the affine gap model "
                         "only (the linear model has no gap-open state to carry across a split)");
        }
        EXPECT_EQ(e.striped() + e.has_pointers() + e.has_op_path(), 0);
        EXPECT_EQ(e.viterbi_done, 1);
        EXPECT_EQ(e.score(), before);
    }
}
