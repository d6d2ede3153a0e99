// Linear-memory traceback: the recorded path against an independent full-table reference
// (score, uniqueness of the optimum, the optimal path itself), for global and local
// problems, float and double, both carry modes, vector kernels and the scalar code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "engines/engines.hpp"
#include "kernels/hirschberg.hpp"
#include "kernels/isa.hpp"
#include "model/alphabet.hpp"
#include "model/params.hpp"

namespace vireon {
namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------------------
// Reference: the three-state affine recurrences over the full table in double, with a
// count of the optimal paths reaching every (cell, state).  Local problems follow the local
// fill: a path starts at any cell (value 0) and ends at any cell with i, j >= 1, in any
// state; it may start with a gap (which pays its open), except a vertical one down column
// 0 or a horizontal one along row 0.  Inputs are small integers, so every value is exact.
struct Reference {
    int m = 0, n = 0;
    bool local = false;
    std::vector<double> V[3];
    std::vector<double> C[3];  // number of optimal paths (saturating as double)
    double score = 0.0;
    int end_i = 0, end_j = 0, end_state = 0;
    double n_optimal = 0.0;  // number of optimal alignments
    std::vector<uint8_t> path;  // one optimal path (the only one when n_optimal == 1)
    int start_i = 0, start_j = 0;

    double& v(int s, int i, int j) { return V[s][size_t(i) * (n + 1) + j]; }
    double& c(int s, int i, int j) { return C[s][size_t(i) * (n + 1) + j]; }
};

struct Problem {
    std::vector<uint8_t> a, b;
    std::vector<double> matrix;  // 4 x 4
    double go_a = 0, ge_a = 0, go_b = 0, ge_b = 0;
    double s(int i, int j) const { return matrix[size_t(a[i - 1]) * 4 + b[j - 1]]; }
};

Reference reference(const Problem& p, bool local) {
    Reference r;
    r.m = int(p.a.size());
    r.n = int(p.b.size());
    r.local = local;
    const size_t cells = size_t(r.m + 1) * size_t(r.n + 1);
    for (int s = 0; s < 3; ++s) {
        r.V[s].assign(cells, kNegInf);
        r.C[s].assign(cells, 0.0);
    }
    // Best of candidate values with their counts; all ties are summed.
    auto combine = [](std::initializer_list<std::pair<double, double>> cands, double& val, double& cnt) {
        val = kNegInf;
        cnt = 0.0;
        for (auto [v, c] : cands) {
            if (v == kNegInf) continue;
            if (v > val) {
                val = v;
                cnt = c;
            } else if (v == val) {
                cnt += c;
            }
        }
    };
    if (!local) {
        r.v(0, 0, 0) = 0.0;
        r.c(0, 0, 0) = 1.0;
    }
    for (int i = 0; i <= r.m; ++i) {
        for (int j = 0; j <= r.n; ++j) {
            if (i == 0 && j == 0) continue;
            if (i >= 1 && j >= 1) {
                double d, dc;
                if (local)
                    combine({{r.v(0, i - 1, j - 1), r.c(0, i - 1, j - 1)},
                             {r.v(1, i - 1, j - 1), r.c(1, i - 1, j - 1)},
                             {r.v(2, i - 1, j - 1), r.c(2, i - 1, j - 1)},
                             {0.0, 1.0}},
                            d, dc);
                else
                    combine({{r.v(0, i - 1, j - 1), r.c(0, i - 1, j - 1)},
                             {r.v(1, i - 1, j - 1), r.c(1, i - 1, j - 1)},
                             {r.v(2, i - 1, j - 1), r.c(2, i - 1, j - 1)}},
                            d, dc);
                if (d != kNegInf) {
                    r.v(0, i, j) = d + p.s(i, j);
                    r.c(0, i, j) = dc;
                }
            }
            // A local path may start with a gap, from a fresh start at the cell before it.
            const bool fresh_x = local && j >= 1, fresh_y = local && i >= 1;
            if (i >= 1) {
                double vx, cx;
                combine({{r.v(0, i - 1, j) - p.go_b - p.ge_b, r.c(0, i - 1, j)},
                         {r.v(1, i - 1, j) - p.ge_b, r.c(1, i - 1, j)},
                         {r.v(2, i - 1, j) - p.go_b - p.ge_b, r.c(2, i - 1, j)},
                         {fresh_x ? 0.0 - p.go_b - p.ge_b : kNegInf, 1.0}},
                        vx, cx);
                r.v(1, i, j) = vx;
                r.c(1, i, j) = cx;
            }
            if (j >= 1) {
                double vy, cy;
                combine({{r.v(0, i, j - 1) - p.go_a - p.ge_a, r.c(0, i, j - 1)},
                         {r.v(1, i, j - 1) - p.go_a - p.ge_a, r.c(1, i, j - 1)},
                         {r.v(2, i, j - 1) - p.ge_a, r.c(2, i, j - 1)},
                         {fresh_y ? 0.0 - p.go_a - p.ge_a : kNegInf, 1.0}},
                        vy, cy);
                r.v(2, i, j) = vy;
                r.c(2, i, j) = cy;
            }
        }
    }
    // End: (m, n) for global; the first strict maximum above 0 (row-major) for local.
    if (!local) {
        r.end_i = r.m;
        r.end_j = r.n;
        double best = kNegInf, cnt = 0;
        for (int s = 0; s < 3; ++s) {
            const double v = (r.m == 0 && r.n == 0 && s == 0) ? 0.0 : r.v(s, r.m, r.n);
            if (v > best) {
                best = v;
                cnt = r.c(s, r.m, r.n);
                r.end_state = s;
            } else if (v == best) {
                cnt += r.c(s, r.m, r.n);
            }
        }
        r.score = best;
        r.n_optimal = cnt;
    } else {
        double best = 0.0, cnt = 0.0;
        for (int i = 1; i <= r.m; ++i)
            for (int j = 1; j <= r.n; ++j)
                for (int s = 0; s < 3; ++s) {
                    const double v = r.v(s, i, j);
                    if (v > best) {
                        best = v;
                        cnt = r.c(s, i, j);
                        r.end_i = i;
                        r.end_j = j;
                        r.end_state = s;
                    } else if (v == best && best > 0) {
                        cnt += r.c(s, i, j);
                    }
                }
        r.score = best;
        r.n_optimal = best > 0 ? cnt : 1.0;
    }
    // One optimal path, walked back with ties M before X before Y (and, locally, a fresh
    // start last); none when no finite path reaches the global end.
    if ((local && r.score <= 0) || r.score == kNegInf) return r;
    int i = r.end_i, j = r.end_j, s = r.end_state;
    std::vector<uint8_t> back;
    for (;;) {
        if (!local && i == 0 && j == 0) break;
        back.push_back(uint8_t(s));
        const double val = r.v(s, i, j);
        if (s == 0) {
            const double need = val - p.s(i, j);
            --i;
            --j;
            int next = -1;
            for (int t = 0; t < 3 && next < 0; ++t)
                if (r.v(t, i, j) == need) next = t;
            if (next < 0) break;  // local fresh start at (i, j)
            s = next;
        } else if (s == 1) {
            --i;
            if (r.v(0, i, j) - p.go_b - p.ge_b == val) s = 0;
            else if (r.v(1, i, j) - p.ge_b == val) s = 1;
            else if (r.v(2, i, j) - p.go_b - p.ge_b == val) s = 2;
            else break;  // local fresh start at (i, j)
        } else {
            --j;
            if (r.v(0, i, j) - p.go_a - p.ge_a == val) s = 0;
            else if (r.v(1, i, j) - p.go_a - p.ge_a == val) s = 1;
            else if (r.v(2, i, j) - p.ge_a == val) s = 2;
            else break;  // local fresh start at (i, j)
        }
    }
    r.start_i = i;
    r.start_j = j;
    r.path.assign(back.rbegin(), back.rend());
    return r;
}

// Score of a path summed in T from the parameters rounded to T, with the gap rule of the
// traceback (an X or Y step opens a gap unless the step before it was of the same kind).
template <class T = double>
T path_score(const Problem& p, int i, int j, const std::vector<uint8_t>& path) {
    T sum = 0;
    int prev = -1;
    for (uint8_t s : path) {
        if (s == 0) {
            ++i;
            ++j;
            sum += static_cast<T>(p.s(i, j));
        } else if (s == 1) {
            if (prev != 1) sum -= static_cast<T>(p.go_b);
            sum -= static_cast<T>(p.ge_b);
            ++i;
        } else {
            if (prev != 2) sum -= static_cast<T>(p.go_a);
            sum -= static_cast<T>(p.ge_a);
            ++j;
        }
        prev = s;
    }
    return sum;
}

// ---------------------------------------------------------------------------------------
// Engines

const Alphabet* dna() { return Alphabet::get("ACGT"); }

AlignParams make_params(const Problem& p) {
    AlignParams ap;
    ap.alphabet = dna();
    ap.matrix = p.matrix;
    ap.gap_open_a = p.go_a;
    ap.gap_extend_a = p.ge_a;
    ap.gap_open_b = p.go_b;
    ap.gap_extend_b = p.ge_b;
    return ap;
}

struct Config {
    bool dbl;
    bool local;
    int traceback;  // 2 exact carry, 3 prefix-max carry
    int kernel;     // 0 vector level, -1 scalar code
    int cutoff;
};

std::string describe(const Config& c) {
    return std::string(c.dbl ? "double" : "float") + (c.local ? " local" : " global") +
           (c.traceback == 3 ? " pmax" : " exact") + (c.kernel < 0 ? " scalar" : " vector") +
           " cutoff " + std::to_string(c.cutoff);
}

// What a Hirschberg run leaves in the engine.
struct HbResult {
    std::vector<uint8_t> path;
    GridCell start, end;
    int end_state = -1;
    double score = 0;
    bool has_op_path = false;
};

template <class T, DpModel Mo>
HbResult run_hirschberg(const Problem& p, const AlignParams& ap, const Config& c, DpBufferT<T>& buf) {
    FullDpEngineT<T, Mo> e;
    e.traceback = static_cast<TracebackMode>(c.traceback);
    e.kernel = c.kernel;
    e.hb_cutoff = c.cutoff;
    e.set_problem(p.a, p.b, ap, 0);
    e.set_path_source(PathSource::Scores);
    hirschberg_traceback(e, buf);
    return {e.op_path, e.path_start, e.end_cell, e.end_state, e.viterbi_score, e.has_op_path() != 0};
}

HbResult run_config(const Problem& p, const Config& c) {
    const AlignParams ap = make_params(p);
    if (c.dbl) {
        DpBufferT<double> buf;
        return c.local ? run_hirschberg<double, DpModel::SwAffine>(p, ap, c, buf)
                       : run_hirschberg<double, DpModel::NwAffine>(p, ap, c, buf);
    }
    DpBufferT<float> buf;
    return c.local ? run_hirschberg<float, DpModel::SwAffine>(p, ap, c, buf)
                   : run_hirschberg<float, DpModel::NwAffine>(p, ap, c, buf);
}

// The path is a walk of M/X/Y steps from its start to its end inside the grid; a local one
// is also a path of the local fill, with no gap along row 0 or down column 0.
::testing::AssertionResult valid_path(const HbResult& r, int m, int n, bool local = false) {
    int i = r.start.row, j = r.start.col;
    if (i < 0 || j < 0 || i > m || j > n) return ::testing::AssertionFailure() << "start outside the grid";
    for (size_t k = 0; k < r.path.size(); ++k) {
        const uint8_t s = r.path[k];
        if (s > 2) return ::testing::AssertionFailure() << "step " << k << " has code " << int(s);
        if (local && ((s == 1 && j == 0) || (s == 2 && i == 0)))
            return ::testing::AssertionFailure() << "local step " << k << " is a gap along a border";
        if (s != 2) ++i;
        if (s != 1) ++j;
        if (i > m || j > n) return ::testing::AssertionFailure() << "step " << k << " leaves the grid";
    }
    if (i != r.end.row || j != r.end.col)
        return ::testing::AssertionFailure() << "path ends at (" << i << ", " << j << "), end_cell is ("
                                             << r.end.row << ", " << r.end.col << ")";
    const int last = r.path.empty() ? 0 : r.path.back();
    if (r.end_state != last) return ::testing::AssertionFailure() << "end_state is not the last step";
    return ::testing::AssertionSuccess();
}

// signed_gaps: each gap cost is drawn negative (a reward) with probability 1/3.
Problem random_problem(std::mt19937& rng, int m, int n, bool signed_gaps = false) {
    Problem p;
    std::uniform_int_distribution<int> sym(0, 3), mat(2, 5), mis(-4, 0), open(1, 4), ext(1, 2),
        coin(0, 2), neg_open(-3, -1), neg_ext(-1, 0);
    p.a.resize(size_t(m));
    p.b.resize(size_t(n));
    for (auto& x : p.a) x = uint8_t(sym(rng));
    for (auto& x : p.b) x = uint8_t(sym(rng));
    p.matrix.resize(16);
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) p.matrix[size_t(x) * 4 + y] = x == y ? mat(rng) : mis(rng);
    p.go_a = open(rng);
    p.ge_a = ext(rng);
    p.go_b = open(rng);
    p.ge_b = ext(rng);
    if (signed_gaps) {
        if (coin(rng) == 0) p.go_a = neg_open(rng);
        if (coin(rng) == 0) p.ge_a = neg_ext(rng);
        if (coin(rng) == 0) p.go_b = neg_open(rng);
        if (coin(rng) == 0) p.ge_b = neg_ext(rng);
    }
    return p;
}

// Checks one run against the reference; counts problems whose optimum was unique.
void check_against_reference(const Problem& p, const Config& c, const Reference& ref, int& unique_count) {
    SCOPED_TRACE(describe(c) + " m=" + std::to_string(p.a.size()) + " n=" + std::to_string(p.b.size()));
    const HbResult r = run_config(p, c);
    const int m = int(p.a.size()), n = int(p.b.size());
    ASSERT_TRUE(r.has_op_path);
    ASSERT_TRUE(valid_path(r, m, n, c.local));
    // Integer problems: the re-summed score is the optimum, in float as in double.
    EXPECT_EQ(r.score, ref.score);
    EXPECT_EQ(path_score(p, r.start.row, r.start.col, r.path), ref.score);
    if (!c.local) {
        EXPECT_EQ(r.start, (GridCell{0, 0}));
        EXPECT_EQ(r.end, (GridCell{m, n}));
    } else if (ref.score > 0) {
        EXPECT_EQ(r.end, (GridCell{ref.end_i, ref.end_j}));
    } else {
        EXPECT_TRUE(r.path.empty());
        EXPECT_EQ(r.end, (GridCell{0, 0}));
    }
    if (ref.n_optimal == 1.0 && (!c.local || ref.score > 0)) {
        ++unique_count;
        EXPECT_EQ(r.path, ref.path);
        EXPECT_EQ(r.start, (GridCell{ref.start_i, ref.start_j}));
    }
}

std::vector<Config> all_configs(const std::vector<int>& cutoffs) {
    std::vector<Config> out;
    for (bool dbl : {false, true})
        for (bool local : {false, true})
            for (int tb : {2, 3})
                for (int kernel : {0, -1})
                    for (int cutoff : cutoffs) out.push_back({dbl, local, tb, kernel, cutoff});
    return out;
}

// Random integer problems around the lane and segment boundaries, with small cutoffs so
// that the recursion goes deep and every split is scanned.  signed_gaps: some gap costs
// are negative, where a split must not join two halves of one gap run as two, and local
// paths may start and end with gaps.
void check_random_integer_problems(unsigned seed, bool signed_gaps) {
    std::mt19937 rng(seed);
    int unique_count = 0, total = 0;
    const std::vector<int> cutoffs = {1, 2, 3};
    for (int trial = 0; trial < 40; ++trial) {
        const int m = 4 + int(rng() % 30);
        const int n = int(rng() % 20);  // includes 0, and 1..lanes+1 boundaries
        const Problem p = random_problem(rng, m, n, signed_gaps);
        const Reference ref_g = reference(p, false);
        const Reference ref_l = reference(p, true);
        for (const Config& c : all_configs(cutoffs)) {
            check_against_reference(p, c, c.local ? ref_l : ref_g, unique_count);
            ++total;
        }
    }
    // The path comparison must actually have run on a good share of the problems.
    EXPECT_GT(unique_count, total / 4);
}

TEST(Hirschberg, RandomIntegerProblemsMatchReference) { check_random_integer_problems(20240611, false); }
TEST(Hirschberg, RandomSignedIntegerProblemsMatchReference) { check_random_integer_problems(20261216, true); }

// rows = cutoff + 1: one split, both halves straight to the base case.
TEST(Hirschberg, RowsJustAboveCutoff) {
    std::mt19937 rng(7);
    int unique_count = 0;
    for (int cutoff : {1, 2, 3, 8}) {
        for (int trial = 0; trial < 6; ++trial) {
            const Problem p = random_problem(rng, cutoff + 1, 1 + int(rng() % 12));
            const Reference ref_g = reference(p, false);
            const Reference ref_l = reference(p, true);
            for (Config c : all_configs({cutoff})) check_against_reference(p, c, c.local ? ref_l : ref_g, unique_count);
        }
    }
}

// n = 0: both passes compute column 0 only; the path is one vertical run.
TEST(Hirschberg, NoColumns) {
    Problem p;
    p.a = {0, 1, 2, 3, 0, 1, 2};
    p.matrix.assign(16, -1.0);
    p.go_a = 2;
    p.ge_a = 1;
    p.go_b = 3;
    p.ge_b = 2;
    for (const Config& c : all_configs({1, 2, 3})) {
        SCOPED_TRACE(describe(c));
        const HbResult r = run_config(p, c);
        ASSERT_TRUE(r.has_op_path);
        if (c.local) {
            EXPECT_TRUE(r.path.empty());
            EXPECT_EQ(r.score, 0.0);
            EXPECT_EQ(r.end, (GridCell{0, 0}));
        } else {
            EXPECT_EQ(r.path, std::vector<uint8_t>(7, DpState::X));
            EXPECT_EQ(r.score, -(3.0 + 7 * 2.0));
            EXPECT_EQ(r.end_state, DpState::X);
            EXPECT_EQ(r.end, (GridCell{7, 0}));
        }
    }
}

// A vertical gap across the middle row that only the crossing alternative of the split
// scan can keep in one piece: splitting it costs a second open (20), more than the best
// path that avoids it loses (12).
TEST(Hirschberg, VerticalGapAcrossMiddleRow) {
    Problem p;
    const Alphabet* ab = dna();
    p.a = ab->encode("CCGGGGGCCC");
    p.b = ab->encode("CCCCC");
    p.matrix.assign(16, -3.0);
    for (int x = 0; x < 4; ++x) p.matrix[size_t(x) * 5] = 3.0;
    p.go_a = p.go_b = 20;
    p.ge_a = p.ge_b = 1;
    const Reference ref = reference(p, false);
    ASSERT_EQ(ref.score, -10.0);

    // The fixture needs the crossing: at the middle row (5) every plain split sum, forward
    // state plus reverse state, stays below the optimum.
    {
        Problem top = p, bot = p;
        top.a.assign(p.a.begin(), p.a.begin() + 5);
        bot.a.assign(p.a.rbegin(), p.a.rbegin() + 5);
        bot.b.assign(p.b.rbegin(), p.b.rend());
        Reference f = reference(top, false), g = reference(bot, false);
        double best_plain = kNegInf;
        const int cols = 5;
        for (int k = 0; k <= cols; ++k) {
            double fm = kNegInf, gm = kNegInf;
            for (int s = 0; s < 3; ++s) {
                fm = std::max(fm, f.v(s, 5, k));
                gm = std::max(gm, g.v(s, 5, cols - k));
            }
            best_plain = std::max(best_plain, fm + gm);
        }
        ASSERT_LT(best_plain, ref.score);
    }

    std::vector<uint8_t> expect = {0, 0, 1, 1, 1, 1, 1, 0, 0, 0};
    for (const Config& c : all_configs({5, 3, 2, 1})) {
        if (c.local) continue;
        SCOPED_TRACE(describe(c));
        const HbResult r = run_config(p, c);
        EXPECT_EQ(r.path, expect);
        EXPECT_EQ(r.score, -10.0);
    }
}

// The split scan's tie rules and its signed candidates on hand-made middle rows (cols = 3;
// g given by table column here and stored reversed, as the reverse pass leaves it).
template <class T>
void check_split_scan_ties() {
    const double I = kNegInf;
    using K = hirschberg_detail::SplitKind;
    struct Case {
        const char* what;
        std::vector<double> fM, fX, fY, gM, gX, gY;
        double go_b;
        bool signed_mode;
        int k;
        K kind;
    };
    const std::vector<double> none = {I, I, I, I};
    const Case cases[] = {
        {"equal plain sums: the lowest column", {0, 5, 0, 5}, none, none, {0, 1, 0, 1}, none, none, 3, false, 1, K::Plain},
        {"crossing equal to the plain sum at its column", {0, 5, 0, 0}, {I, 2, I, I}, none, {0, 1, 0, 0}, {I, 1, I, I}, none, 3, false, 1, K::Plain},
        {"crossing above the plain sum at its column", {0, 5, 0, 0}, {I, 2, I, I}, none, {0, 1, 0, 0}, {I, 1, I, I}, none, 4, false, 1, K::ThroughX},
        {"later crossing above an earlier plain sum", {5, 0, 0, 0}, {I, I, 3, I}, none, {1, 0, 0, 0}, {I, I, 2, I}, none, 2, false, 2, K::ThroughX},
        {"later crossing equal to an earlier plain sum", {5, 0, 0, 0}, {I, I, 3, I}, none, {1, 0, 0, 0}, {I, I, 2, I}, none, 1, false, 0, K::Plain},
        {"later plain sum above an earlier crossing", {0, 0, 4, 0}, {3, I, I, I}, none, {0, 0, 4, 0}, {2, I, I, I}, none, 2, false, 2, K::Plain},
        {"X on one side only", {1, I, I, I}, {I, 100, I, I}, none, {1, I, I, I}, none, none, 50, false, 0, K::Plain},
        {"no finite candidate", none, none, none, none, none, none, 1, false, 0, K::Plain},
        // Signed: each candidate is one path's value, with the join states fixed.
        // (plain would join the two Y ends at column 2 for 18)
        {"signed: a Y end is never joined (its run is cut where it starts)", {I, 1, I, I}, none, {I, I, 9, I},
         {I, 0, 0, I}, none, {I, I, 9, I}, 1, true, 1, K::ThroughM},
        // (plain would take column 1 for 6, both X runs rewarded their open)
        {"signed: X into X gives the open back once", {I, 2, 5, I}, {I, 5, I, I}, none, {I, -5, 0, I},
         {I, 1, I, I}, none, -2, true, 2, K::ThroughM},
        {"signed: X then another step", {I, 2, I, I}, {I, 3, I, I}, none, {I, 1, I, I}, {I, -5, I, I},
         {I, 3, I, I}, -1, true, 1, K::ThroughX},
        {"signed: M before X at one column", {I, 4, I, I}, {I, 3, I, I}, none, {I, 1, I, I}, {I, 1, I, I},
         none, 1, true, 1, K::ThroughM},
        {"signed: equal values, the lowest column", {I, 4, 4, I}, none, none, {I, 1, 1, I}, none, none, 1, true,
         1, K::ThroughM},
        {"signed: no finite candidate", none, none, none, none, none, none, 1, true, 0, K::ThroughX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DpBufferT<T> buf;
        for (auto& r : buf.hb_rows) r.assign(4, static_cast<T>(kNegInf));
        for (int k = 0; k <= 3; ++k) {
            buf.hb_row(DpBufferT<T>::kForwardM)[k] = static_cast<T>(c.fM[k]);
            buf.hb_row(DpBufferT<T>::kForwardX)[k] = static_cast<T>(c.fX[k]);
            buf.hb_row(DpBufferT<T>::kForwardY)[k] = static_cast<T>(c.fY[k]);
            buf.hb_row(DpBufferT<T>::kReverseM)[3 - k] = static_cast<T>(c.gM[k]);
            buf.hb_row(DpBufferT<T>::kReverseX)[3 - k] = static_cast<T>(c.gX[k]);
            buf.hb_row(DpBufferT<T>::kReverseY)[3 - k] = static_cast<T>(c.gY[k]);
        }
        const hirschberg_detail::MidRowSplit s =
            hirschberg_detail::split_scan<T>(buf.hb_rows, 3, static_cast<T>(c.go_b), c.signed_mode);
        EXPECT_EQ(s.k, c.k);
        EXPECT_EQ(int(s.kind), int(c.kind));
    }
}

TEST(Hirschberg, SplitScanTieRules) {
    check_split_scan_ties<float>();
    check_split_scan_ties<double>();
}

// Local problems: no positive cell, and exactly one positive pair.
TEST(Hirschberg, LocalNoPositiveCell) {
    std::mt19937 rng(3);
    Problem p = random_problem(rng, 9, 7);
    for (auto& v : p.matrix) v = -std::abs(v) - 1;
    for (const Config& c : all_configs({1, 3})) {
        if (!c.local) continue;
        SCOPED_TRACE(describe(c));
        const HbResult r = run_config(p, c);
        EXPECT_TRUE(r.has_op_path);
        EXPECT_TRUE(r.path.empty());
        EXPECT_EQ(r.score, 0.0);
        EXPECT_EQ(r.start, (GridCell{0, 0}));
        EXPECT_EQ(r.end, (GridCell{0, 0}));
        EXPECT_EQ(r.end_state, DpState::M);
    }
}

TEST(Hirschberg, LocalOnePositivePair) {
    const Alphabet* ab = dna();
    Problem p;
    p.a = ab->encode("CCGCCTCCC");  // the only G at a[2], the only T at a[5]
    p.b = ab->encode("TTTGTT");     // the only G at b[3]
    p.matrix.assign(16, -2.0);
    p.matrix[2 * 4 + 2] = 5.0;      // G/G, the one positive pair
    p.go_a = p.go_b = 2;
    p.ge_a = p.ge_b = 1;
    for (const Config& c : all_configs({1, 2, 3})) {
        if (!c.local) continue;
        SCOPED_TRACE(describe(c));
        const HbResult r = run_config(p, c);
        EXPECT_EQ(r.path, std::vector<uint8_t>{DpState::M});
        EXPECT_EQ(r.score, 5.0);
        EXPECT_EQ(r.start, (GridCell{2, 3}));
        EXPECT_EQ(r.end, (GridCell{3, 4}));
        EXPECT_EQ(r.end_state, DpState::M);
    }
}

// When the reverse sweep finds no start above 0 although the forward best was positive
// (rounding can do that), the rectangle is empty: score 0 and an empty path that starts and
// ends at the forward end cell.
TEST(Hirschberg, LocalReverseSweepWithoutStartGivesEmptyResult) {
    std::mt19937 rng(5);
    const Problem p = random_problem(rng, 6, 6);
    const AlignParams ap = make_params(p);
    FullDpEngineT<float, DpModel::SwAffine> e;
    e.traceback = TracebackMode::Hirschberg;
    e.set_problem(p.a, p.b, ap, 0);
    e.op_path = {0, 1, 2};
    e.path_start = {1, 1};
    e.end_cell = {4, 5};
    e.end_state = DpState::X;
    e.viterbi_score = 7;
    DpBufferT<float> buf;
    hirschberg_local_trace(e, buf, 4, 5, 0.0f, 0, 0, DpState::M);
    EXPECT_TRUE(e.has_op_path());
    EXPECT_TRUE(e.op_path.empty());
    EXPECT_EQ(e.viterbi_score, 0.0);
    EXPECT_EQ(e.end_cell, (GridCell{4, 5}));
    EXPECT_EQ(e.path_start, (GridCell{4, 5}));
    EXPECT_EQ(e.end_state, DpState::M);
}

// Costs that float cannot represent: both carry modes still record a valid path; the
// recorded score is that path's own score summed in the element type, and it lies within
// rounding of the optimum.
TEST(Hirschberg, NonIntegerCostsGiveValidNearOptimalPaths) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 6; ++trial) {
        Problem p = random_problem(rng, 20 + int(rng() % 20), 10 + int(rng() % 30));
        for (auto& v : p.matrix) v = v * 0.37 + 0.1;
        p.go_a += 0.3;
        p.ge_a = 0.1 * p.ge_a + 0.01;
        p.go_b += 0.7;
        p.ge_b = 0.2 * p.ge_b + 0.03;
        const Reference ref_g = reference(p, false);
        const Reference ref_l = reference(p, true);
        for (const Config& c : all_configs({2, 7})) {
            SCOPED_TRACE(describe(c));
            const HbResult r = run_config(p, c);
            const Reference& ref = c.local ? ref_l : ref_g;
            ASSERT_TRUE(valid_path(r, int(p.a.size()), int(p.b.size())));
            const double own = c.dbl ? path_score<double>(p, r.start.row, r.start.col, r.path)
                                     : double(path_score<float>(p, r.start.row, r.start.col, r.path));
            EXPECT_EQ(r.score, own);
            EXPECT_NEAR(r.score, ref.score, c.dbl ? 1e-9 : 1e-3);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Fractional parameters: rounding makes near-ties between a split that crosses the middle
// row inside a vertical gap and one that does not, and a path that loses such a tie at one
// level of the recursion must still be one the next level can follow.  Every run must score
// the optimum of the pointer fill of the same element type, up to rounding.

// signed_gaps: each gap cost is negative with probability 1/3 (opens down to -1.5,
// extends down to -0.3), several at once as often as chance makes them.
Problem fractional_problem(std::mt19937& rng, int m, int n, bool signed_gaps = false) {
    Problem p;
    std::uniform_int_distribution<int> sym(0, 3), coin(0, 2);
    std::normal_distribution<double> score(0.0, 1.2);
    std::uniform_real_distribution<double> open(0.2, 3.0), ext(0.01, 1.0);
    p.a.resize(size_t(m));
    p.b.resize(size_t(n));
    for (auto& x : p.a) x = uint8_t(sym(rng));
    for (auto& x : p.b) x = uint8_t(sym(rng));
    p.matrix.resize(16);
    for (auto& v : p.matrix) v = score(rng);
    for (int x = 0; x < 4; ++x) p.matrix[size_t(x) * 5] += 1.0;
    p.go_a = open(rng);
    p.ge_a = ext(rng);
    p.go_b = open(rng);
    p.ge_b = ext(rng);
    if (signed_gaps) {
        if (coin(rng) == 0) p.go_a *= -0.5;
        if (coin(rng) == 0) p.ge_a *= -0.3;
        if (coin(rng) == 0) p.go_b *= -0.5;
        if (coin(rng) == 0) p.ge_b *= -0.3;
    }
    return p;
}

template <class T, DpModel Mo>
double pointer_fill_score(const Problem& p, const AlignParams& ap) {
    FullDpEngineT<T, Mo> e;
    e.traceback = TracebackMode::Pointers;
    e.kernel = -1;
    e.set_problem(p.a, p.b, ap, 0);
    DpBufferT<T> buf;
    e.compute_viterbi(buf);
    return e.score();
}

// What rounding may cost a path: 8 units of T's epsilon for each step of the longest path
// (m + n) times the largest cost a step can have.  Every value and partial sum is at most
// steps x big, and each is rounded a bounded number of times; the prefix-max carry's ramp
// (column x extend) is of the same size.  The largest loss seen over these problems is
// 1.5 such units; losing a split near-tie costs whole substitution scores.
template <class T>
double rounding_allowance(const Problem& p) {
    double big = std::max({std::abs(p.go_a) + std::abs(p.ge_a), std::abs(p.go_b) + std::abs(p.ge_b)});
    for (double v : p.matrix) big = std::max(big, std::abs(v));
    const double steps = double(p.a.size() + p.b.size());
    return 8.0 * double(std::numeric_limits<T>::epsilon()) * steps * big;
}

// The reproducer of a near-tie: the pointer fill aligns "CTC" at the end of a's first stretch,
// a split that flipped to another state at the corner of a crossing lost about 3.9.
Problem near_tie_problem() {
    Problem p;
    const Alphabet* ab = dna();
    p.a = ab->encode("TTGTGGTTTCAATCA");
    p.b = ab->encode("CTC");
    p.matrix = {-0.52480048411718005, 0.18384205049891111, -0.7292264735012457, -0.50014157986976193,
                2.2667684425422401,   1.8459683491211143,  1.0108054150431265,  1.6438863257550271,
                0.033660366616481419, 1.468548961634649,   -0.70955114527205065, 1.6129344197845943,
                -0.90023626271307977, 2.3836601324483784,  0.19621164517880363, -1.4742537343829936};
    p.go_a = 1.0273271886290294;
    p.ge_a = 0.025846256192705454;
    p.go_b = 1.0158920664308502;
    p.ge_b = 0.4673319672212487;
    return p;
}

template <class T>
void expect_optimal_runs(const Problem& p, const std::vector<int>& cutoffs, int& checked) {
    const AlignParams ap = make_params(p);
    const int m = int(p.a.size()), n = int(p.b.size());
    const double tol = rounding_allowance<T>(p);
    for (bool local : {false, true}) {
        const double best = local ? pointer_fill_score<T, DpModel::SwAffine>(p, ap)
                                  : pointer_fill_score<T, DpModel::NwAffine>(p, ap);
        for (int tb : {2, 3})
            for (int kernel : {0, -1})
                for (int cutoff : cutoffs) {
                    const Config c{std::is_same_v<T, double>, local, tb, kernel, cutoff};
                    const HbResult r = run_config(p, c);
                    ++checked;
                    ASSERT_TRUE(valid_path(r, m, n, local)) << describe(c);
                    EXPECT_EQ(r.score, double(path_score<T>(p, r.start.row, r.start.col, r.path)))
                        << describe(c);
                    ASSERT_GE(r.score, best - tol)
                        << describe(c) << " m=" << m << " n=" << n << " lost " << best - r.score;
                    // A path of the fill's model cannot beat the fill's optimum.
                    ASSERT_LE(r.score, best + tol)
                        << describe(c) << " m=" << m << " n=" << n << " gained " << r.score - best;
                }
    }
}

TEST(Hirschberg, NearTieReproducerScoresTheOptimum) {
    int checked = 0;
    const Problem p = near_tie_problem();
    expect_optimal_runs<float>(p, {1, 2, 3, 4, 16}, checked);
    expect_optimal_runs<double>(p, {1, 2, 3, 4, 16}, checked);
    // The pointer fill's alignment, found by both carries at the cutoff of the report.
    for (int tb : {2, 3}) {
        const HbResult r = run_config(p, Config{true, false, tb, 0, 3});
        EXPECT_NEAR(r.score, -1.259513, 1e-6);
    }
}

TEST(Hirschberg, FractionalProblemsScoreTheOptimum) {
    std::mt19937 rng(260611);
    int checked = 0;
    const std::vector<int> cutoffs = {1, 2, 3, 4, 16};
    for (int trial = 0; trial < 1200; ++trial) {
        // Mostly small shapes on both sides of square, some up to a few hundred rows.
        const bool large = trial % 100 == 0;
        int m = large ? 100 + int(rng() % 250) : 2 + int(rng() % 40);
        int n = large ? 1 + int(rng() % 60) : 1 + int(rng() % 24);
        if (trial % 2) std::swap(m, n);
        if (m < 2) m = 2;  // a split needs two rows
        const Problem p = fractional_problem(rng, m, n, (trial / 2) % 2 == 1);
        if (trial % 3)
            expect_optimal_runs<double>(p, cutoffs, checked);
        else
            expect_optimal_runs<float>(p, cutoffs, checked);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(checked, 40000);
}

// The vector kernels and the scalar code choose the same splits and, on integer problems
// (no rounding, so no tie that the two break differently), the same path.
TEST(Hirschberg, VectorLevelAndScalarCodeAgree) {
    std::mt19937 rng(99);
    for (int trial = 0; trial < 12; ++trial) {
        const Problem p = random_problem(rng, 8 + int(rng() % 40), 1 + int(rng() % 40));
        for (Config c : all_configs({1, 4})) {
            if (c.kernel != 0) continue;
            SCOPED_TRACE(describe(c));
            const HbResult v = run_config(p, c);
            c.kernel = -1;
            const HbResult s = run_config(p, c);
            EXPECT_EQ(v.path, s.path);
            EXPECT_EQ(v.start, s.start);
            EXPECT_EQ(v.score, s.score);
        }
    }
}


// ---------------------------------------------------------------------------------------
// Through the engine's Viterbi dispatch: the Hirschberg branch against the pointer fill of
// the same problem, read by the same path readers (hard gradient, gapped strings).

struct Readout {
    double score = 0;
    GridCell end;
    int end_state = 0;
    bool has_op_path = false, has_pointers = false;
    AlignParams grad;
    std::pair<std::string, std::string> rows;
    std::vector<int32_t> guide;
    std::vector<uint8_t> op_path;
};

template <class T, DpModel Mo>
Readout viterbi_readout(const Problem& p, const AlignParams& ap, int traceback, int kernel, int cutoff) {
    FullDpEngineT<T, Mo> e;
    e.traceback = static_cast<TracebackMode>(traceback);
    e.kernel = kernel;
    e.hb_cutoff = cutoff;
    e.set_problem(p.a, p.b, ap, 0);
    DpBufferT<T> buf;
    e.compute_viterbi(buf);
    Readout r;
    r.score = e.score();
    r.end = e.end_cell;
    r.end_state = e.end_state;
    r.has_op_path = e.has_op_path() != 0;
    r.has_pointers = e.has_pointers() != 0;
    r.grad = AlignParams::zero_like(ap);
    hard_grad(e, buf, r.grad);
    r.rows = traceback_strings(e, buf);
    r.guide = traceback_guide(e, buf);
    r.op_path = e.op_path;
    return r;
}

Readout readout(const Problem& p, const AlignParams& ap, bool dbl, bool local, int traceback, int kernel,
                int cutoff) {
    if (dbl)
        return local ? viterbi_readout<double, DpModel::SwAffine>(p, ap, traceback, kernel, cutoff)
                     : viterbi_readout<double, DpModel::NwAffine>(p, ap, traceback, kernel, cutoff);
    return local ? viterbi_readout<float, DpModel::SwAffine>(p, ap, traceback, kernel, cutoff)
                 : viterbi_readout<float, DpModel::NwAffine>(p, ap, traceback, kernel, cutoff);
}

void expect_same_grad(const AlignParams& g, const AlignParams& h) {
    EXPECT_EQ(g.matrix, h.matrix);
    EXPECT_EQ(g.gap_open_a, h.gap_open_a);
    EXPECT_EQ(g.gap_extend_a, h.gap_extend_a);
    EXPECT_EQ(g.gap_open_b, h.gap_open_b);
    EXPECT_EQ(g.gap_extend_b, h.gap_extend_b);
}

TEST(HirschbergDispatch, MatchesPointerFillThroughPathReaders) {
    std::mt19937 rng(424242);
    int compared = 0, total = 0;
    for (int trial = 0; trial < 24; ++trial) {
        const Problem p = random_problem(rng, 4 + int(rng() % 24), int(rng() % 18));
        const AlignParams ap = make_params(p);
        const Reference ref_g = reference(p, false);
        const Reference ref_l = reference(p, true);
        for (const Config& c : all_configs({1, 3})) {
            SCOPED_TRACE(describe(c) + " m=" + std::to_string(p.a.size()) + " n=" + std::to_string(p.b.size()));
            const Reference& ref = c.local ? ref_l : ref_g;
            const Readout h = readout(p, ap, c.dbl, c.local, c.traceback, c.kernel, c.cutoff);
            const Readout q = readout(p, ap, c.dbl, c.local, 1, c.kernel, c.cutoff);
            ++total;
            EXPECT_TRUE(h.has_op_path);
            EXPECT_FALSE(h.has_pointers);
            EXPECT_FALSE(q.has_op_path);
            EXPECT_EQ(h.score, q.score);
            EXPECT_EQ(h.end, q.end);
            if (ref.n_optimal == 1.0) {
                ++compared;
                EXPECT_EQ(h.end_state, q.end_state);
                expect_same_grad(h.grad, q.grad);
                EXPECT_EQ(h.rows, q.rows);
            }
        }
    }
    EXPECT_GT(compared, total / 4);
}

// m = hb_cutoff takes the pointer path; m = hb_cutoff + 1 takes the linear-memory branch;
// both give the same score and path on an integer problem with a unique optimum.
TEST(HirschbergDispatch, CutoffBoundary) {
    const Alphabet* ab = dna();
    Problem p;
    p.a = ab->encode("ACGTAGCA");
    p.b = ab->encode("ACGTGCA");
    p.matrix.assign(16, -2.0);
    for (int x = 0; x < 4; ++x) p.matrix[size_t(x) * 5] = 3.0;
    p.go_a = p.go_b = 3;
    p.ge_a = p.ge_b = 1;
    const AlignParams ap = make_params(p);
    ASSERT_EQ(reference(p, false).n_optimal, 1.0);
    for (bool dbl : {false, true})
        for (int tb : {2, 3}) {
            const Readout at = readout(p, ap, dbl, false, tb, -1, 8);
            const Readout above = readout(p, ap, dbl, false, tb, -1, 7);
            EXPECT_FALSE(at.has_op_path);
            EXPECT_TRUE(at.has_pointers);
            EXPECT_TRUE(above.has_op_path);
            EXPECT_EQ(at.score, above.score);
            EXPECT_EQ(at.rows, above.rows);
            expect_same_grad(at.grad, above.grad);
        }
}

// A global path that ends inside a vertical gap reports end_state X.
TEST(HirschbergDispatch, PathEndingInVerticalGap) {
    const Alphabet* ab = dna();
    Problem p;
    p.a = ab->encode("ACGTAAAA");
    p.b = ab->encode("ACGT");
    p.matrix.assign(16, -3.0);
    for (int x = 0; x < 4; ++x) p.matrix[size_t(x) * 5] = 4.0;
    p.go_a = p.go_b = 2;
    p.ge_a = p.ge_b = 1;
    const AlignParams ap = make_params(p);
    for (bool dbl : {false, true})
        for (int tb : {2, 3})
            for (int kernel : {0, -1}) {
                const Readout h = readout(p, ap, dbl, false, tb, kernel, 2);
                EXPECT_TRUE(h.has_op_path);
                EXPECT_EQ(h.end_state, DpState::X);
                EXPECT_EQ(h.score, 16.0 - 2.0 - 4.0);
                EXPECT_EQ(h.rows.first, "ACGTAAAA");
                EXPECT_EQ(h.rows.second, "ACGT----");
            }
}

// Forbidden gaps (+inf costs) and pairs (-inf scores) that leave no path of finite score
// to (m, n). The linear-memory branch still joins its -inf splits into some walk; it must
// report no path, as the table fills do: score -inf, no steps, end state M, and the readers
// give empty rows, a zero gradient and the guide straight from (0, 0) to (m, n). The local
// versions of the same problems always have a path (at worst the empty one), and the
// branch finds the pointer fill's.
TEST(HirschbergDispatch, NoFinitePath) {
    const double inf = std::numeric_limits<double>::infinity();
    const Alphabet* ab = dna();
    std::vector<double> two_minus_one(16, -1.0), matches_only(16, -inf), no_pair(16, -inf);
    for (int x = 0; x < 4; ++x) {
        two_minus_one[size_t(x) * 5] = 2.0;
        matches_only[size_t(x) * 5] = 1.5;
    }
    struct Case {
        const char* what;
        const char* a;
        const char* b;
        const std::vector<double>& matrix;
        double go_a, ge_a, go_b, ge_b;
    };
    // The last two have a negative cost, which switches the split scan to its signed rule.
    const Case cases[] = {
        {"every gap forbidden, m > n", "GGGC", "G", two_minus_one, inf, 1.0, inf, 1.0},
        {"every gap forbidden, n = 0", "GGG", "", two_minus_one, inf, 0.5, inf, 0.5},
        {"every gap forbidden, m = n, one mismatch", "ACGTTA", "ACGATA", matches_only, inf, 0.5, inf, 0.25},
        {"no pair, gaps in a forbidden, gaps in b rewarded", "ACGTA", "TG", no_pair, inf, 0.5, -0.75, 0.25},
        {"mismatches forbidden, gaps in a rewarded to open, never extended", "AAAA", "CC", matches_only,
         -1.0, inf, 0.5, 0.5},
    };
    for (const Case& k : cases) {
        Problem p;
        p.a = ab->encode(k.a);
        p.b = ab->encode(k.b);
        p.matrix = k.matrix;
        p.go_a = k.go_a;
        p.ge_a = k.ge_a;
        p.go_b = k.go_b;
        p.ge_b = k.ge_b;
        const AlignParams ap = make_params(p);
        const int m = int(p.a.size()), n = int(p.b.size());
        std::vector<int32_t> straight(size_t(m) + 1);
        for (int i = 0; i <= m; ++i) straight[size_t(i)] = int32_t(int64_t(n) * i / m);
        const Reference ref_g = reference(p, false);
        const Reference ref_l = reference(p, true);
        ASSERT_EQ(ref_g.score, kNegInf) << k.what;
        for (const Config& c : all_configs({1, 2})) {
            SCOPED_TRACE(std::string(k.what) + ", " + describe(c));
            const Readout h = readout(p, ap, c.dbl, c.local, c.traceback, c.kernel, c.cutoff);
            const Readout q = readout(p, ap, c.dbl, c.local, 1, c.kernel, c.cutoff);
            const Readout sc = readout(p, ap, c.dbl, c.local, 0, c.kernel, c.cutoff);
            EXPECT_TRUE(h.has_op_path);
            if (c.local) {
                EXPECT_EQ(h.score, ref_l.score);
                for (const Readout* r : {&q, &sc}) {
                    EXPECT_EQ(h.score, r->score);
                    EXPECT_EQ(h.end, r->end);
                    EXPECT_EQ(h.rows, r->rows);
                    EXPECT_EQ(h.guide, r->guide);
                    expect_same_grad(h.grad, r->grad);
                }
                continue;
            }
            EXPECT_TRUE(h.op_path.empty());
            EXPECT_EQ(h.end_state, DpState::M);
            for (const Readout* r : {&h, &q, &sc}) {
                EXPECT_EQ(r->score, kNegInf);
                EXPECT_EQ(r->end, (GridCell{m, n}));
                EXPECT_EQ(r->rows, (std::pair<std::string, std::string>{}));
                EXPECT_EQ(r->guide, straight);
                expect_same_grad(r->grad, AlignParams::zero_like(ap));
            }
        }
    }
}

// A long pair at the default cutoff (512): two levels of splits over wide rows, the vector
// kernels working on many segments; the score is the full-table optimum.
TEST(HirschbergDispatch, LongPairAtDefaultCutoff) {
    std::mt19937 rng(2024);
    Problem p = random_problem(rng, 1100, 0);
    // b: a mutated copy of a stretch of a, so that the path has long diagonal runs and gaps.
    for (size_t k = 100; k < 420; ++k) {
        const unsigned r = rng() % 20;
        if (r == 0) continue;                          // deletion
        if (r == 1) p.b.push_back(uint8_t(rng() % 4));  // insertion
        p.b.push_back(r == 2 ? uint8_t(rng() % 4) : p.a[k]);
    }
    const AlignParams ap = make_params(p);
    const Reference ref_g = reference(p, false);
    const Reference ref_l = reference(p, true);
    for (bool dbl : {false, true})
        for (bool local : {false, true})
            for (int tb : {2, 3}) {
                SCOPED_TRACE(std::string(dbl ? "double" : "float") + (local ? " local" : " global") +
                             (tb == 3 ? " pmax" : " exact"));
                const Reference& ref = local ? ref_l : ref_g;
                const Readout h = readout(p, ap, dbl, local, tb, -2, 512);
                const Readout q = readout(p, ap, dbl, local, 1, -2, 512);
                EXPECT_TRUE(h.has_op_path);
                EXPECT_EQ(h.score, ref.score);
                EXPECT_EQ(h.score, q.score);
                EXPECT_EQ(h.end, q.end);
                // Optima of pairs this long are far from unique (gap placement in repeats),
                // so the path itself is compared on the small problems above.
            }
}

}  // namespace
}  // namespace vireon
