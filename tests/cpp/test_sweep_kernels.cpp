// Linear-memory sweep kernels and their scalar counterparts: hand examples, brute-force
// enumeration of all paths on tiny sweeps, and kernel against scalar on seeded random
// sweeps around lane and segment boundaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels/hirschberg_scalar.hpp"
#include "kernels/isa.hpp"
#include "kernels/simd.hpp"
#include "kernels/sweep_args.hpp"
#include "kernels/sweep_kernels.hpp"
#include "model/dp_buffer.hpp"

namespace vireon {
namespace {

template <class T>
constexpr T kNegInf = -std::numeric_limits<T>::infinity();

// One sweep problem: codes, matrix and costs, plus the rows a half pass writes into.
template <class T>
struct Problem {
    int n_symbols = 4;
    std::vector<uint8_t> a, b;
    std::vector<T> matrix;
    T go_a = 0, ge_a = 0, go_b = 0, ge_b = 0;
    DpBufferT<T> buf;
    std::vector<T> oM, oX, oY;

    StripedSweepArgsT<T> args(bool reverse, int32_t row_lo, int32_t row_hi, int32_t col_lo,
                              int32_t col_hi, int32_t flag) {
        StripedSweepArgsT<T> r{};
        r.a_codes = a.data();
        r.b_codes = b.data();
        r.matrix = matrix.data();
        r.n_symbols = n_symbols;
        r.gap_open_a = go_a;
        r.gap_extend_a = ge_a;
        r.gap_open_b = go_b;
        r.gap_extend_b = ge_b;
        set_sweep_rect(r, reverse, row_lo, row_hi, col_lo, col_hi);
        // The half passes and block fills read the start state, the best-cell sweep
        // free_start.  Flag 0: M at 0 (anchored); 1: X at 0; 2: the start of a reverse
        // pass after a forced vertical step, in X at -gap_extend_b; 3: Y at 0.  Every
        // nonzero flag is a free start for the best-cell sweep.
        r.start_state = flag == 0 ? 0 : flag == 3 ? 2 : 1;
        if (flag == 2) r.start_value = T(0) - ge_b;
        r.free_start = flag != 0;
        r.buf = &buf;
        oM.assign(size_t(r.ncols) + 1, T(12345));
        oX.assign(size_t(r.ncols) + 1, T(12345));
        oY.assign(size_t(r.ncols) + 1, T(12345));
        r.out_M = oM.data();
        r.out_X = oX.data();
        r.out_Y = oY.data();
        return r;
    }
};

// Small integer problem: every value the sweeps form is exact in float and double.
// signed_gaps: each gap cost is negative (a reward) with probability 1/3.
template <class T>
Problem<T> integer_problem(std::mt19937& rng, int m, int n, int n_symbols = 4, bool signed_gaps = false) {
    Problem<T> p;
    p.n_symbols = n_symbols;
    std::uniform_int_distribution<int> sym(0, n_symbols - 1), sc(-4, 5), gap(1, 4), neg(-3, -1), coin(0, 2);
    for (int i = 0; i < m; ++i) p.a.push_back(uint8_t(sym(rng)));
    for (int j = 0; j < n; ++j) p.b.push_back(uint8_t(sym(rng)));
    for (int k = 0; k < n_symbols * n_symbols; ++k) p.matrix.push_back(T(sc(rng)));
    for (T* g : {&p.go_a, &p.ge_a, &p.go_b, &p.ge_b}) *g = T(signed_gaps && coin(rng) == 0 ? neg(rng) : gap(rng));
    return p;
}

// ---- brute force: every path of a sweep, values in double -------------------------

struct Brute {
    int nr, nc;
    std::vector<double> best;  // [(r*(nc+1)+c)*3 + state]
    double& at(int r, int c, int s) { return best[(size_t(r) * (nc + 1) + c) * 3 + s]; }
};

// Best value of every (cell, state) over all paths from the given starts; a start is
// (r, c, state) with value 0, except that a start at (0, 0) in the sweep's start state
// takes its start value.  Gap runs pay the open cost on their first step only.  borders:
// the local fill's table borders, no vertical step down column 0 and no horizontal step
// along row 0.
template <class T>
Brute brute_force(const StripedSweepArgsT<T>& a, const std::vector<std::array<int, 3>>& starts,
                  bool borders = false) {
    Brute br{a.nrows, a.ncols, {}};
    br.best.assign(size_t(a.nrows + 1) * (a.ncols + 1) * 3, -std::numeric_limits<double>::infinity());
    auto s_of = [&](int r, int c) {
        int x = a.a_codes[a.row_start + (r - 1) * a.row_step];
        int y = a.b_codes[a.col_start + (c - 1) * a.col_step];
        return double(a.matrix[x * a.n_symbols + y]);
    };
    std::function<void(int, int, int, double)> dfs = [&](int r, int c, int st, double v) {
        double& slot = br.at(r, c, st);
        if (v > slot) slot = v;
        if (r < a.nrows && c < a.ncols) dfs(r + 1, c + 1, 0, v + s_of(r + 1, c + 1));
        if (r < a.nrows && !(borders && c == 0))
            dfs(r + 1, c, 1, (st == 1 ? v : v - double(a.gap_open_b)) - double(a.gap_extend_b));
        if (c < a.ncols && !(borders && r == 0))
            dfs(r, c + 1, 2, (st == 2 ? v : v - double(a.gap_open_a)) - double(a.gap_extend_a));
    };
    for (auto& s : starts) {
        const bool origin = s[0] == 0 && s[1] == 0 && s[2] == a.start_state;
        dfs(s[0], s[1], s[2], origin ? double(a.start_value) : 0.0);
    }
    return br;
}

// The best-cell sweep's result by brute force: the first cell in row-major sweep order
// whose end value is the strict maximum above 0, ends taken as the sweep takes them
// (free start: cells r, c >= 1, any state; anchored: any cell but the origin, with no
// horizontal end on the last row and no vertical end on the last column; end_masks false
// drops that rule, to show where it decides).
struct BruteBest {
    double best = 0;
    int i = 0, j = 0, state = 0;
};

template <class T>
BruteBest brute_best_cell(const StripedSweepArgsT<T>& a, bool end_masks = true) {
    const int nr = a.nrows, nc = a.ncols;
    const bool free_start = a.free_start != 0;
    const bool masks = end_masks && !free_start;
    BruteBest r;
    if (nr <= 0 || nc <= 0) return r;
    std::vector<std::array<int, 3>> starts;
    if (free_start) {
        for (int row = 0; row <= nr; ++row)
            for (int c = 0; c <= nc; ++c) starts.push_back({row, c, 0});
    } else {
        starts.push_back({0, 0, 0});
    }
    auto br = brute_force(a, starts, free_start);
    for (int row = free_start ? 1 : 0; row <= nr; ++row)
        for (int c = free_start ? 1 : 0; c <= nc; ++c) {
            if (row == 0 && c == 0) continue;
            double v[3] = {br.at(row, c, 0), br.at(row, c, 1), br.at(row, c, 2)};
            if (masks && c == nc) v[1] = -INFINITY;
            if (masks && row == nr) v[2] = -INFINITY;
            const int st = v[0] >= v[1] && v[0] >= v[2] ? 0 : v[1] >= v[2] ? 1 : 2;
            if (v[st] > r.best) r = {v[st], row, c, st};
        }
    return r;
}

template <class T>
bool same_value(T x, T y) {
    return x == y || (std::isnan(x) && std::isnan(y));
}

// ---- scalar counterparts: hand examples -----------------------------------------

TEST(SweepScalar, StartRowOnlyForBothFlags) {
    Problem<double> p;
    p.a = {0};
    p.b = {0, 1, 2};
    p.matrix.assign(16, 1.0);
    p.go_a = 3; p.ge_a = 0.5; p.go_b = 2; p.ge_b = 1;
    for (int flag : {0, 1}) {
        auto a = p.args(false, 0, 0, 0, 3, flag);
        last_row_scalar(a);
        EXPECT_EQ(p.oM[0], flag ? kNegInf<double> : 0.0);
        EXPECT_EQ(p.oX[0], flag ? 0.0 : kNegInf<double>);
        EXPECT_EQ(p.oY[0], kNegInf<double>);
        for (int c = 1; c <= 3; ++c) {
            EXPECT_EQ(p.oM[c], kNegInf<double>);
            EXPECT_EQ(p.oX[c], kNegInf<double>);
        }
        EXPECT_EQ(p.oY[1], -3.5);
        EXPECT_EQ(p.oY[2], -4.0);
        EXPECT_EQ(p.oY[3], -4.5);
    }
}

TEST(SweepScalar, ColumnZeroOnly) {
    Problem<float> p;
    p.a = {0, 1};
    p.b = {};
    p.matrix.assign(16, 1.0f);
    p.go_a = 1; p.ge_a = 1; p.go_b = 2.5f; p.ge_b = 0.75f;
    for (int flag : {0, 1}) {
        for (bool pmax : {false, true}) {
            auto a = p.args(false, 0, 2, 0, 0, flag);
            pmax ? last_row_pmax_scalar(a) : last_row_scalar(a);
            EXPECT_EQ(p.oM[0], kNegInf<float>);
            EXPECT_EQ(p.oY[0], kNegInf<float>);
            EXPECT_EQ(p.oX[0], flag ? (0.0f - 0.75f) - 0.75f : ((0.0f - 2.5f) - 0.75f) - 0.75f);
        }
    }
}

// All paths of tiny sweeps: forward and reverse, every start, both modes.
TEST(SweepScalar, HalfPassMatchesEveryPathOnTinySweeps) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 80; ++trial) {
        auto p = integer_problem<double>(rng, 7, 7, 4, trial >= 40);
        const int nr = trial % 5, nc = (trial / 5) % 6;
        const bool reverse = trial % 2;
        const int flag = (trial / 3) % 4;
        const int r0 = 1, c0 = 1;
        for (bool pmax : {false, true}) {
            auto a = p.args(reverse, r0, r0 + nr, c0, c0 + nc, flag);
            pmax ? last_row_pmax_scalar(a) : last_row_scalar(a);
            auto br = brute_force(a, {{0, 0, a.start_state}});
            for (int c = 0; c <= nc; ++c) {
                EXPECT_EQ(p.oM[c], br.at(nr, c, 0)) << "trial " << trial << " c " << c;
                EXPECT_EQ(p.oX[c], br.at(nr, c, 1)) << "trial " << trial << " c " << c;
                EXPECT_EQ(p.oY[c], br.at(nr, c, 2)) << "trial " << trial << " c " << c;
            }
        }
    }
}

// Walks a block's direction planes back from the corner; returns the path in path
// order (steps as DpState codes).
std::vector<int> walk_block(const uint8_t* dir, int32_t seg_len, int32_t lanes, int32_t nr,
                            int32_t nc, int end_state) {
    std::vector<int> path;
    int i = nr, j = nc, s = end_state;
    while (i > 0 || j > 0) {
        path.push_back(s);
        const int d = dir[block_dir_offset(seg_len, lanes, nr, s, i, j)];
        if (s == 0) { --i; --j; } else if (s == 1) { --i; } else { --j; }
        s = d == 1 ? 1 : d == 2 ? 2 : 0;
        if (i < 0 || j < 0) return {};
    }
    std::reverse(path.begin(), path.end());
    return path;
}

template <class T>
double path_score(const StripedSweepArgsT<T>& a, const std::vector<int>& path) {
    double v = double(a.start_value);
    int r = 0, c = 0, prev = a.start_state;
    for (int s : path) {
        if (s == 0) {
            ++r; ++c;
            v += double(a.matrix[a.a_codes[a.row_start + (r - 1) * a.row_step] * a.n_symbols +
                                 a.b_codes[a.col_start + (c - 1) * a.col_step]]);
        } else if (s == 1) {
            ++r;
            v = (prev == 1 ? v : v - double(a.gap_open_b)) - double(a.gap_extend_b);
        } else {
            ++c;
            v = (prev == 2 ? v : v - double(a.gap_open_a)) - double(a.gap_extend_a);
        }
        prev = s;
    }
    return v;
}

TEST(SweepScalar, BlockFillCornersAndWalkMatchEveryPath) {
    std::mt19937 rng(12);
    for (int trial = 0; trial < 80; ++trial) {
        auto p = integer_problem<float>(rng, 6, 6, 4, trial >= 40);
        const int nr = trial % 5, nc = (trial / 5) % 6, flag = (trial / 2) % 4;
        auto a = p.args(false, 0, nr, 1, 1 + nc, flag);
        block_pointers_scalar(a);
        EXPECT_EQ(a.lanes, 1);
        EXPECT_EQ(a.seg_len, nc);
        auto br = brute_force(a, {{0, 0, a.start_state}});
        EXPECT_EQ(double(a.corner_M), br.at(nr, nc, 0));
        EXPECT_EQ(double(a.corner_X), br.at(nr, nc, 1));
        EXPECT_EQ(double(a.corner_Y), br.at(nr, nc, 2));
        if (nr == 0 && nc == 0) continue;
        for (int end = 0; end < 3; ++end) {
            const double want = br.at(nr, nc, end);
            if (std::isinf(want)) continue;
            auto path = walk_block(p.buf.hb_dir.data(), a.seg_len, a.lanes, nr, nc, end);
            ASSERT_FALSE(path.empty());
            EXPECT_EQ(path.back(), end);
            EXPECT_EQ(path_score(a, path), want) << "trial " << trial;
        }
    }
}

TEST(SweepScalar, BlockFillHandExamples) {
    Problem<double> p;
    p.a = {0, 0, 0};
    p.b = {0, 0, 0};
    p.matrix.assign(16, 1.0);
    p.go_a = 2; p.ge_a = 1; p.go_b = 2; p.ge_b = 1;
    for (int flag : {0, 1}) {
        // 0 x 3 block: Y plane of row 0 reads 3, open source, then extensions.
        auto a = p.args(false, 0, 0, 0, 3, flag);
        block_pointers_scalar(a);
        const uint8_t* d = p.buf.hb_dir.data();
        const size_t plane = 4;
        EXPECT_EQ(std::vector<int>(d + 2 * plane, d + 3 * plane),
                  (std::vector<int>{3, flag ? 1 : 0, 2, 2}));
        EXPECT_EQ(std::vector<int>(d, d + plane), (std::vector<int>{3, 3, 3, 3}));
        EXPECT_EQ(std::vector<int>(d + plane, d + 2 * plane), (std::vector<int>{3, 3, 3, 3}));
        EXPECT_EQ(a.corner_M, kNegInf<double>);
        EXPECT_EQ(a.corner_X, kNegInf<double>);
        EXPECT_EQ(a.corner_Y, -5.0);
        // 3 x 0 block: X plane of column 0 reads 3, then the open source, then 1.
        auto b = p.args(false, 0, 3, 0, 0, flag);
        block_pointers_scalar(b);
        d = p.buf.hb_dir.data();
        EXPECT_EQ(std::vector<int>(d + 4, d + 8), (std::vector<int>{3, flag ? 1 : 0, 1, 1}));
        EXPECT_EQ(b.corner_X, flag ? -3.0 : -5.0);
        EXPECT_EQ(b.corner_M, kNegInf<double>);
        EXPECT_EQ(b.corner_Y, kNegInf<double>);
    }
}

// Free start: the local fill's paths (start anywhere in M at 0, no gap along row 0 or down
// column 0, end at r, c >= 1).  Anchored: paths from (0, 0) ending anywhere else, the far
// row and column being the table's borders.  Gap costs of both signs, where paths that
// start or end with a gap win.
TEST(SweepScalar, LocalSweepMatchesEveryPathOnTinySweeps) {
    std::mt19937 rng(13);
    int gap_ends = 0;
    for (int trial = 0; trial < 120; ++trial) {
        auto p = integer_problem<double>(rng, 7, 7, 4, trial >= 40);
        const int nr = trial % 5, nc = (trial / 5) % 6;
        const bool reverse = trial % 2, free_start = (trial / 2) % 2;
        auto a = p.args(reverse, 1, 1 + nr, 0, nc, free_start);
        local_sweep_scalar(a);
        const BruteBest want = brute_best_cell(a);
        gap_ends += want.state != 0;
        EXPECT_EQ(a.best, want.best) << "trial " << trial;
        EXPECT_EQ(a.best_i, want.i) << "trial " << trial;
        EXPECT_EQ(a.best_j, want.j) << "trial " << trial;
        EXPECT_EQ(a.best_state, want.state) << "trial " << trial;
    }
    EXPECT_GT(gap_ends, 5);  // negative costs make gap ends common
}

// All substitution scores negative, gap costs positive: nothing exceeds 0, free or
// anchored, forward or reverse, in the scalar sweep and the kernel alike.
TEST(SweepScalar, LocalSweepWithoutPositiveCellIsEmpty) {
    Problem<float> p;
    p.a = {0, 1, 2};
    p.b = {0, 1, 2, 3, 0, 1};
    p.matrix.assign(16, -1.0f);
    p.go_a = p.ge_a = p.go_b = p.ge_b = 1.0f;
    for (auto fn : {&local_sweep_scalar<float>, &striped_affine_best_cell<float>})
        for (int free_start : {0, 1})
            for (bool reverse : {false, true}) {
                auto a = p.args(reverse, 0, 3, 0, 6, free_start);
                a.best = 7; a.best_i = 7; a.best_j = 7;
                fn(a);
                EXPECT_EQ(a.best, 0.0f);
                EXPECT_EQ(a.best_i, 0);
                EXPECT_EQ(a.best_j, 0);
            }
}


// ---- kernels against their scalar counterparts ----------------------------------

// Fractional problem: costs and scores that T cannot represent exactly, so every
// rounding of the sweep must happen in the same order in kernel and scalar code.
// signed_gaps: each gap cost is negative with probability 1/3.
template <class T>
Problem<T> fractional_problem(std::mt19937& rng, int m, int n, int n_symbols = 5, bool signed_gaps = false) {
    Problem<T> p;
    p.n_symbols = n_symbols;
    std::uniform_int_distribution<int> sym(0, n_symbols - 1), coin(0, 2);
    std::uniform_real_distribution<double> sc(-3.0, 4.0), gap(0.1, 2.9);
    for (int i = 0; i < m; ++i) p.a.push_back(uint8_t(sym(rng)));
    for (int j = 0; j < n; ++j) p.b.push_back(uint8_t(sym(rng)));
    for (int k = 0; k < n_symbols * n_symbols; ++k) p.matrix.push_back(T(sc(rng)));
    auto cost = [&](double scale) { return T((signed_gaps && coin(rng) == 0 ? -0.6 : 1.0) * gap(rng) * scale); };
    p.go_a = cost(1.0);
    p.ge_a = cost(0.3);
    p.go_b = cost(1.0);
    p.ge_b = cost(0.3);
    return p;
}

// Kernel and scalar implementations of each sweep, for tests that run them alike.
template <class T>
struct Impls {
    using Fn = void (*)(StripedSweepArgsT<T>&);
    std::vector<std::pair<const char*, Fn>> last_row{{"scalar", &last_row_scalar<T>},
                                                     {"scalar pmax", &last_row_pmax_scalar<T>},
                                                     {"kernel", &striped_affine_last_row<T>},
                                                     {"kernel pmax", &striped_affine_last_row_pmax<T>}};
    std::vector<std::pair<const char*, Fn>> block{{"scalar", &block_pointers_scalar<T>},
                                                  {"kernel", &striped_affine_block_pointers<T>}};
    std::vector<std::pair<const char*, Fn>> best{{"scalar", &local_sweep_scalar<T>},
                                                 {"kernel", &striped_affine_best_cell<T>}};
};

// Full tables of a sweep by the textbook recurrence in T (row-major, stride ncols+1);
// used to name the left neighbour of a Y byte where kernel and scalar fill may differ.
template <class T>
struct Full {
    int nc;
    std::vector<T> M, X, Y;
    size_t at(int r, int c) const { return size_t(r) * (nc + 1) + c; }
};

template <class T>
Full<T> full_tables(const StripedSweepArgsT<T>& a) {
    const T ninf = kNegInf<T>;
    Full<T> f{a.ncols, {}, {}, {}};
    const size_t cells = size_t(a.nrows + 1) * (a.ncols + 1);
    f.M.assign(cells, ninf);
    f.X.assign(cells, ninf);
    f.Y.assign(cells, ninf);
    auto mx = [](T x, T y) { return y > x ? y : x; };
    f.M[0] = a.start_state == 0 ? a.start_value : ninf;
    f.X[0] = a.start_state == 1 ? a.start_value : ninf;
    f.Y[0] = a.start_state == 2 ? a.start_value : ninf;
    for (int r = 0; r <= a.nrows; ++r) {
        for (int c = 0; c <= a.ncols; ++c) {
            if (r == 0 && c == 0) continue;
            if (r > 0 && c > 0) {
                const int x = a.a_codes[a.row_start + (r - 1) * a.row_step];
                const int y = a.b_codes[a.col_start + (c - 1) * a.col_step];
                const size_t d = f.at(r - 1, c - 1);
                f.M[f.at(r, c)] = a.matrix[x * a.n_symbols + y] + mx(mx(f.M[d], f.X[d]), f.Y[d]);
            }
            if (r > 0) {
                const size_t u = f.at(r - 1, c);
                f.X[f.at(r, c)] = mx(mx((f.M[u] - a.gap_open_b) - a.gap_extend_b, f.X[u] - a.gap_extend_b),
                                     (f.Y[u] - a.gap_open_b) - a.gap_extend_b);
            }
            if (c > 0) {
                const size_t l = f.at(r, c - 1);
                f.Y[f.at(r, c)] = mx(mx((f.M[l] - a.gap_open_a) - a.gap_extend_a,
                                        (f.X[l] - a.gap_open_a) - a.gap_extend_a),
                                     f.Y[l] - a.gap_extend_a);
            }
        }
    }
    return f;
}

template <class T>
std::string describe(const StripedSweepArgsT<T>& a, bool integer) {
    return std::string(sizeof(T) == 4 ? "float" : "double") + (integer ? " integer" : " fractional") +
           " rows " + std::to_string(a.nrows) + " cols " + std::to_string(a.ncols) + " start state " +
           std::to_string(a.start_state) + " value " + std::to_string(a.start_value) +
           " free " + std::to_string(a.free_start) +
           (a.row_step < 0 ? " reverse" : " forward");
}

// One seeded table of sweeps: every combination of type, data kind, flag, direction,
// row count and column count around the lane and segment boundaries.  The kernels
// share one buffer across all cases, so stale contents of larger earlier sweeps are
// present and must never be read.
template <class T>
void check_kernels_against_scalar() {
    constexpr int L = simd::vec_t<T>::lanes;
    std::mt19937 rng(sizeof(T) == 4 ? 2024 : 2025);
    const int row_counts[] = {0, 1, 2, 5, 9};
    const int col_counts[] = {0, 1, L - 1, L, L + 1, 2 * L + 1, 37};
    DpBufferT<T> kbuf;  // shared by the kernels across cases
    int exception_bytes = 0;
    for (int integer = 1; integer >= 0; --integer) {
        for (int nr : row_counts) {
            for (int nc : col_counts) {
                for (int flag = 0; flag < 4; ++flag) {
                    for (int reverse = 0; reverse < 2; ++reverse) {
                        // Gap costs of both signs on alternate cases.
                        const bool signed_gaps = (nr + nc + flag + reverse) % 2;
                        auto p = integer ? integer_problem<T>(rng, nr + 3, nc + 4, 4, signed_gaps)
                                         : fractional_problem<T>(rng, nr + 3, nc + 4, 5, signed_gaps);
                        auto sa = p.args(reverse, 1, 1 + nr, 2, 2 + nc, flag);
                        const std::string what = describe(sa, integer);

                        // Half passes, both carry modes.
                        std::vector<T> sM[2], sX[2], sY[2];
                        for (int pm = 0; pm < 2; ++pm) {
                            auto s_args = p.args(reverse, 1, 1 + nr, 2, 2 + nc, flag);
                            pm ? last_row_pmax_scalar(s_args) : last_row_scalar(s_args);
                            sM[pm] = p.oM; sX[pm] = p.oX; sY[pm] = p.oY;
                            auto k_args = p.args(reverse, 1, 1 + nr, 2, 2 + nc, flag);
                            k_args.buf = &kbuf;
                            pm ? striped_affine_last_row_pmax(k_args) : striped_affine_last_row(k_args);
                            for (int c = 0; c <= nc; ++c) {
                                ASSERT_TRUE(same_value(p.oM[c], sM[pm][c])) << what << " pmax " << pm << " M c " << c;
                                ASSERT_TRUE(same_value(p.oX[c], sX[pm][c])) << what << " pmax " << pm << " X c " << c;
                                ASSERT_TRUE(same_value(p.oY[c], sY[pm][c])) << what << " pmax " << pm << " Y c " << c
                                                                            << ": " << p.oY[c] << " vs " << sY[pm][c];
                            }
                        }
                        if (integer) {
                            for (int c = 0; c <= nc; ++c) {
                                EXPECT_TRUE(same_value(sM[0][c], sM[1][c])) << what << " c " << c;
                                EXPECT_TRUE(same_value(sX[0][c], sX[1][c])) << what << " c " << c;
                                EXPECT_TRUE(same_value(sY[0][c], sY[1][c])) << what << " c " << c;
                            }
                        }

                        // Block pointers, bytes of every real cell and plane (the base
                        // case sweeps forward; the record allows both directions).
                        if (nr > 0 || nc > 0) {
                            auto s_args = p.args(reverse, 1, 1 + nr, 2, 2 + nc, flag);
                            block_pointers_scalar(s_args);
                            std::vector<uint8_t> sdir(p.buf.hb_dir.begin(),
                                                      p.buf.hb_dir.begin() + block_dir_size(s_args.seg_len, 1, nr));
                            auto k_args = p.args(reverse, 1, 1 + nr, 2, 2 + nc, flag);
                            k_args.buf = &kbuf;
                            striped_affine_block_pointers(k_args);
                            ASSERT_EQ(k_args.lanes, L);
                            ASSERT_EQ(k_args.seg_len, (nc + L - 1) / L);
                            ASSERT_GE(kbuf.hb_dir.size(), block_dir_size(k_args.seg_len, L, nr));
                            EXPECT_TRUE(same_value(k_args.corner_M, s_args.corner_M)) << what;
                            EXPECT_TRUE(same_value(k_args.corner_X, s_args.corner_X)) << what;
                            EXPECT_TRUE(same_value(k_args.corner_Y, s_args.corner_Y)) << what;
                            Full<T> full = full_tables(s_args);
                            for (int pl = 0; pl < 3; ++pl)
                                for (int r = 0; r <= nr; ++r)
                                    for (int c = 0; c <= nc; ++c) {
                                        const int kb = kbuf.hb_dir[block_dir_offset(k_args.seg_len, L, nr, pl, r, c)];
                                        const int sb = sdir[block_dir_offset(nc, 1, nr, pl, r, c)];
                                        if (kb == sb) continue;
                                        // The one allowed difference: a Y byte whose left
                                        // neighbour has M < X with equal reduced opens.
                                        const size_t left = full.at(r, c - 1);
                                        const bool absorbed =
                                            pl == 2 && r > 0 && c > 0 && kb == 1 && sb == 0 &&
                                            full.M[left] < full.X[left] &&
                                            (full.M[left] - p.go_a) - p.ge_a == (full.X[left] - p.go_a) - p.ge_a;
                                        EXPECT_TRUE(absorbed && !integer)
                                            << what << " plane " << pl << " r " << r << " c " << c << ": kernel " << kb
                                            << " scalar " << sb;
                                        ++exception_bytes;
                                    }
                            // Walking the kernel's planes back from the corner stays on
                            // real columns and re-sums to the end state's value.
                            if (integer) {
                                const T corner[3] = {k_args.corner_M, k_args.corner_X, k_args.corner_Y};
                                for (int end = 0; end < 3; ++end) {
                                    if (std::isinf(corner[end])) continue;
                                    auto path = walk_block(kbuf.hb_dir.data(), k_args.seg_len, L, nr, nc, end);
                                    ASSERT_FALSE(path.empty()) << what;
                                    EXPECT_EQ(path_score(s_args, path), double(corner[end])) << what;
                                }
                            }
                        }

                        // Best cell, free and anchored start (the flag of the sweep).
                        {
                            auto s_args = p.args(reverse, 1, 1 + nr, 2, 2 + nc, flag);
                            local_sweep_scalar(s_args);
                            auto k_args = p.args(reverse, 1, 1 + nr, 2, 2 + nc, flag);
                            k_args.buf = &kbuf;
                            k_args.best = T(99);
                            k_args.best_i = k_args.best_j = k_args.best_state = 99;
                            striped_affine_best_cell(k_args);
                            EXPECT_TRUE(same_value(k_args.best, s_args.best)) << what;
                            EXPECT_EQ(k_args.best_i, s_args.best_i) << what;
                            EXPECT_EQ(k_args.best_j, s_args.best_j) << what;
                            EXPECT_EQ(k_args.best_state, s_args.best_state) << what;
                        }
                    }
                }
            }
        }
    }
    // Random data rarely hits the absorbed-open case; it is allowed, never required.
    EXPECT_LT(exception_bytes, 20);
}

TEST(SweepKernels, FloatMatchesScalarOverSeededTable) { check_kernels_against_scalar<float>(); }
TEST(SweepKernels, DoubleMatchesScalarOverSeededTable) { check_kernels_against_scalar<double>(); }

// Longer random sweeps: horizontal gaps that run across several segment boundaries.
template <class T>
void check_long_sweeps() {
    std::mt19937 rng(77);
    DpBufferT<T> kbuf;
    for (int trial = 0; trial < 12; ++trial) {
        const int nr = 20 + trial, nc = 60 + 7 * trial;
        const bool signed_gaps = trial % 4 >= 2;
        auto p = (trial % 2) ? fractional_problem<T>(rng, nr, nc, 3, signed_gaps)
                             : integer_problem<T>(rng, nr, nc, 3, signed_gaps);
        // Cheap extensions and a costly diagonal make long horizontal runs win.
        p.ge_a = T(0.25);
        for (auto& v : p.matrix) v = v - T(2);
        for (int pm = 0; pm < 2; ++pm) {
            auto s_args = p.args(trial % 3 == 0, 0, nr, 0, nc, trial % 2);
            pm ? last_row_pmax_scalar(s_args) : last_row_scalar(s_args);
            auto want = p.oY;
            auto k_args = p.args(trial % 3 == 0, 0, nr, 0, nc, trial % 2);
            k_args.buf = &kbuf;
            pm ? striped_affine_last_row_pmax(k_args) : striped_affine_last_row(k_args);
            for (int c = 0; c <= nc; ++c) ASSERT_TRUE(same_value(p.oY[c], want[c])) << "trial " << trial << " c " << c;
        }
        for (int free_start : {1, 0}) {
            auto s_args = p.args(trial % 3 == 1, 0, nr, 0, nc, free_start);
            local_sweep_scalar(s_args);
            auto k_args = p.args(trial % 3 == 1, 0, nr, 0, nc, free_start);
            k_args.buf = &kbuf;
            striped_affine_best_cell(k_args);
            EXPECT_EQ(k_args.best, s_args.best) << "trial " << trial;
            EXPECT_EQ(k_args.best_i, s_args.best_i) << "trial " << trial;
            EXPECT_EQ(k_args.best_j, s_args.best_j) << "trial " << trial;
            EXPECT_EQ(k_args.best_state, s_args.best_state) << "trial " << trial;
        }
    }
}

// A reverse sweep over a rectangle equals a forward sweep over the reversed pieces of
// both sequences, for every sweep of either kind.
template <class T>
void check_reverse_is_forward_on_reversed() {
    std::mt19937 rng(31);
    Impls<T> impls;
    for (int trial = 0; trial < 6; ++trial) {
        const int nr = 3 + trial, nc = 5 + 3 * trial;
        auto p = fractional_problem<T>(rng, nr + 4, nc + 6);
        Problem<T> q = p;
        // The rectangle covers a[3 .. 3+nr) and b[4 .. 4+nc); q holds both pieces reversed.
        q.a.assign(p.a.rbegin() + 1, p.a.rbegin() + 1 + nr);
        q.b.assign(p.b.rbegin() + 2, p.b.rbegin() + 2 + nc);
        const int a_lo = int(p.a.size()) - 1 - nr, b_lo = int(p.b.size()) - 2 - nc;
        for (auto& [name, fn] : impls.last_row) {
            auto r = p.args(true, a_lo, a_lo + nr, b_lo, b_lo + nc, trial % 2);
            fn(r);
            auto want = std::array{p.oM, p.oX, p.oY};
            auto f = q.args(false, 0, nr, 0, nc, trial % 2);
            fn(f);
            EXPECT_EQ(want[0], q.oM) << name;
            EXPECT_EQ(want[1], q.oX) << name;
            EXPECT_EQ(want[2], q.oY) << name;
        }
        for (auto& [name, fn] : impls.best) {
            auto r = p.args(true, a_lo, a_lo + nr, b_lo, b_lo + nc, trial % 2);
            fn(r);
            auto f = q.args(false, 0, nr, 0, nc, trial % 2);
            fn(f);
            EXPECT_EQ(r.best, f.best) << name;
            EXPECT_EQ(r.best_i, f.best_i) << name;
            EXPECT_EQ(r.best_j, f.best_j) << name;
            EXPECT_EQ(r.best_state, f.best_state) << name;
        }
    }
}

TEST(SweepKernels, ReverseSweepIsForwardOnReversedSequences) {
    check_reverse_is_forward_on_reversed<float>();
    check_reverse_is_forward_on_reversed<double>();
}

TEST(SweepKernels, LongHorizontalGapsAcrossSegments) {
    check_long_sweeps<float>();
    check_long_sweeps<double>();
}

// ---- worked examples, through kernel and scalar code alike ----------------------

template <class T>
void check_worked_examples() {
    Impls<T> impls;
    Problem<T> p;
    p.a = {0, 1, 0};
    p.b = {0, 1, 2};
    p.matrix.assign(16, T(1));
    p.go_a = T(3); p.ge_a = T(0.5); p.go_b = T(2); p.ge_b = T(1.25);
    for (auto& [name, fn] : impls.last_row) {
        for (int flag : {0, 1}) {
            // nrows = 0, ncols = 3: the start row.
            auto a = p.args(false, 0, 0, 0, 3, flag);
            fn(a);
            EXPECT_EQ(p.oM, (std::vector<T>{flag ? kNegInf<T> : T(0), kNegInf<T>, kNegInf<T>, kNegInf<T>})) << name;
            EXPECT_EQ(p.oX, (std::vector<T>{flag ? T(0) : kNegInf<T>, kNegInf<T>, kNegInf<T>, kNegInf<T>})) << name;
            EXPECT_EQ(p.oY, (std::vector<T>{kNegInf<T>, T(-3.5), T(-4), T(-4.5)})) << name;
            // ncols = 0, nrows = 2: the vertical chain of column 0.
            auto b = p.args(false, 0, 2, 0, 0, flag);
            fn(b);
            EXPECT_EQ(p.oM[0], kNegInf<T>) << name;
            EXPECT_EQ(p.oY[0], kNegInf<T>) << name;
            EXPECT_EQ(p.oX[0], flag ? T(-2.5) : T(-4.5)) << name;
        }
    }
    for (auto& [name, fn] : impls.block) {
        for (int flag : {0, 1}) {
            auto a = p.args(false, 0, 0, 0, 3, flag);
            fn(a);
            auto byte = [&](const StripedSweepArgsT<T>& r, int pl, int i, int j) {
                return int(p.buf.hb_dir[block_dir_offset(r.seg_len, r.lanes, r.nrows, pl, i, j)]);
            };
            for (int j = 0; j <= 3; ++j) {
                EXPECT_EQ(byte(a, 0, 0, j), 3) << name;
                EXPECT_EQ(byte(a, 1, 0, j), 3) << name;
            }
            EXPECT_EQ(byte(a, 2, 0, 0), 3) << name;
            EXPECT_EQ(byte(a, 2, 0, 1), flag ? 1 : 0) << name;
            EXPECT_EQ(byte(a, 2, 0, 2), 2) << name;
            EXPECT_EQ(byte(a, 2, 0, 3), 2) << name;
            EXPECT_EQ(a.corner_M, kNegInf<T>) << name;
            EXPECT_EQ(a.corner_X, kNegInf<T>) << name;
            EXPECT_EQ(a.corner_Y, T(-4.5)) << name;
            auto b = p.args(false, 0, 3, 0, 0, flag);
            fn(b);
            EXPECT_EQ(byte(b, 1, 0, 0), 3) << name;
            EXPECT_EQ(byte(b, 1, 1, 0), flag ? 1 : 0) << name;
            EXPECT_EQ(byte(b, 1, 2, 0), 1) << name;
            EXPECT_EQ(byte(b, 1, 3, 0), 1) << name;
            EXPECT_EQ(b.corner_M, kNegInf<T>) << name;
            EXPECT_EQ(b.corner_X, flag ? T(-3.75) : T(-5.75)) << name;
            EXPECT_EQ(b.corner_Y, kNegInf<T>) << name;
        }
    }
}

TEST(SweepKernels, WorkedExamples) {
    check_worked_examples<float>();
    check_worked_examples<double>();
}

// Ties in every plane: bytes recomputed from the full tables by the tie rule (M before
// X before Y, judged on the raw diagonal values for M and on the reduced candidates for
// X and Y, so an open beats an equal extension).  Small integer data with unit gap
// costs makes ties common; the test insists that each kind of tie actually occurs.
template <class T>
void check_block_tie_bytes() {
    Impls<T> impls;
    std::mt19937 rng(99);
    int ties[3] = {0, 0, 0};
    for (int trial = 0; trial < 6; ++trial) {
        Problem<T> p;
        p.n_symbols = 3;
        std::uniform_int_distribution<int> sym(0, 2), sc(-1, 1);
        for (int i = 0; i < 6; ++i) p.a.push_back(uint8_t(sym(rng)));
        for (int j = 0; j < 11; ++j) p.b.push_back(uint8_t(sym(rng)));
        for (int k = 0; k < 9; ++k) p.matrix.push_back(T(sc(rng)));
        p.go_a = p.ge_a = p.go_b = p.ge_b = T(1);
        const int nr = 6, nc = 11, flag = trial % 2;
        auto ref_args = p.args(false, 0, nr, 0, nc, flag);
        const Full<T> f = full_tables(ref_args);
        auto rule = [](T m, T x, T y, int& tie_count) {
            if ((m == x && m >= y) || (m == y && m >= x) || (x == y && x > m)) ++tie_count;
            return m >= x && m >= y ? 0 : x >= y ? 1 : 2;
        };
        for (auto& [name, fn] : impls.block) {
            auto a = p.args(false, 0, nr, 0, nc, flag);
            fn(a);
            int dummy = 0;
            for (int r = 1; r <= nr; ++r)
                for (int c = 1; c <= nc; ++c) {
                    int& t0 = name[0] == 's' ? ties[0] : dummy;
                    int& t1 = name[0] == 's' ? ties[1] : dummy;
                    int& t2 = name[0] == 's' ? ties[2] : dummy;
                    const size_t d = f.at(r - 1, c - 1), u = f.at(r - 1, c), l = f.at(r, c - 1);
                    const int want_m = rule(f.M[d], f.X[d], f.Y[d], t0);
                    const int want_x = rule((f.M[u] - p.go_b) - p.ge_b, f.X[u] - p.ge_b, (f.Y[u] - p.go_b) - p.ge_b, t1);
                    const int want_y = rule((f.M[l] - p.go_a) - p.ge_a, (f.X[l] - p.go_a) - p.ge_a, f.Y[l] - p.ge_a, t2);
                    auto byte = [&](int pl) {
                        return int(p.buf.hb_dir[block_dir_offset(a.seg_len, a.lanes, nr, pl, r, c)]);
                    };
                    EXPECT_EQ(byte(0), want_m) << name << " trial " << trial << " r " << r << " c " << c;
                    EXPECT_EQ(byte(1), want_x) << name << " trial " << trial << " r " << r << " c " << c;
                    EXPECT_EQ(byte(2), want_y) << name << " trial " << trial << " r " << r << " c " << c;
                }
        }
    }
    EXPECT_GT(ties[0], 0);
    EXPECT_GT(ties[1], 0);
    EXPECT_GT(ties[2], 0);
}

TEST(SweepKernels, BlockTieBytesAgree) {
    check_block_tie_bytes<float>();
    check_block_tie_bytes<double>();
}

// Best-cell tie rules: within a row across lanes, across rows, equal later cells, and
// the reverse sweep's count back from the corner.
template <class T>
void check_best_cell_ties() {
    constexpr int L = simd::vec_t<T>::lanes;
    Impls<T> impls;
    // Symbol 1 matches only itself (+5); everything else scores -5; gaps are costly.
    auto make = [](std::vector<uint8_t> a, std::vector<uint8_t> b) {
        Problem<T> p;
        p.n_symbols = 3;
        p.a = std::move(a);
        p.b = std::move(b);
        p.matrix.assign(9, T(-5));
        p.matrix[1 * 3 + 1] = T(5);
        p.go_a = p.go_b = T(10);
        p.ge_a = p.ge_b = T(1);
        return p;
    };
    for (auto& [name, fn] : impls.best) {
        // ncols = 2L: lane 0 holds columns 1..2, lane 2 (L = 4) or lane 1 (L = 2)
        // starts at column L+1.  Matches at column 2 (lane 0, second position) and
        // column L+1 (a later lane, first position): the smaller column wins.
        {
            std::vector<uint8_t> b(2 * L, 0);
            b[1] = 1;
            b[L] = 1;
            auto p = make({1}, b);
            auto a = p.args(false, 0, 1, 0, 2 * L, 1);
            fn(a);
            EXPECT_EQ(a.best, T(5)) << name;
            EXPECT_EQ(a.best_i, 1) << name;
            EXPECT_EQ(a.best_j, 2) << name;
        }
        // Equal maxima in rows 2 and 4: the earlier row wins; a later equal cell with a
        // smaller column does not replace it.
        {
            auto p = make({0, 1, 0, 1}, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1});
            p.b[2] = 2;  // row 2 matches at column 11 only
            auto a = p.args(false, 0, 4, 0, 11, 1);
            fn(a);
            EXPECT_EQ(a.best, T(5)) << name;
            EXPECT_EQ(a.best_i, 2) << name;
            EXPECT_EQ(a.best_j, 11) << name;
        }
        // ncols = L+1, best in the last real column.
        {
            std::vector<uint8_t> b(L + 1, 0);
            b[L] = 1;
            auto p = make({0, 1}, b);
            auto a = p.args(false, 0, 2, 0, L + 1, 1);
            fn(a);
            EXPECT_EQ(a.best_i, 2) << name;
            EXPECT_EQ(a.best_j, L + 1) << name;
        }
        // Reverse sweep: fewest rows back from the corner, then fewest columns back.
        {
            auto p = make({1, 0, 1, 1}, {1, 0, 1, 0, 0});
            auto a = p.args(true, 0, 4, 0, 5, 1);
            fn(a);
            EXPECT_EQ(a.best, T(5)) << name;
            EXPECT_EQ(a.best_i, 1) << name;  // table row 3
            EXPECT_EQ(a.best_j, 3) << name;  // table column 2 (b[2]), fewer back than b[0]
        }
        // Anchored sweep where every scanned cell is negative.
        {
            auto p = make({0, 0}, {0, 0, 0});
            auto a = p.args(false, 0, 2, 0, 3, 0);
            fn(a);
            EXPECT_EQ(a.best, T(0)) << name;
            EXPECT_EQ(a.best_i, 0) << name;
            EXPECT_EQ(a.best_j, 0) << name;
        }
    }
}

TEST(SweepKernels, BestCellTieRules) {
    check_best_cell_ties<float>();
    check_best_cell_ties<double>();
}

// Anchored sweeps whose largest values lie where no path may end.  Symbol 2 meets symbol 2
// (+20, all else -5) only at the far column's first row (vertical) or at the last row's
// first column (horizontal), and a rewarded gap then runs down that column or along that
// row, so the largest X (Y) of the sweep sits on the far column (last row).  Every column
// count up to 3L + 2 puts the far column at each segment position and lane, with and
// without surplus positions, so each place where the kernel's scan leaves its unmasked
// positions is crossed; scalar sweep and kernel against every path.
template <class T>
void check_best_cell_far_borders() {
    constexpr int L = simd::vec_t<T>::lanes;
    Impls<T> impls;
    int cases = 0, border_decides = 0;
    for (int horizontal = 0; horizontal < 2; ++horizontal) {
        // (A horizontal run after the first column needs a second one.)
        for (int nc = 1 + horizontal; nc <= 3 * L + 2; ++nc) {
            for (int reverse = 0; reverse < 2; ++reverse) {
                Problem<T> p;
                p.n_symbols = 3;
                p.matrix.assign(9, T(-5));
                p.matrix[2 * 3 + 2] = T(20);
                p.a = {0, 0, 0};
                p.b.assign(size_t(nc), 0);
                (horizontal ? p.a.back() : p.a.front()) = 2;
                (horizontal ? p.b.front() : p.b.back()) = 2;
                if (reverse) {
                    std::reverse(p.a.begin(), p.a.end());
                    std::reverse(p.b.begin(), p.b.end());
                }
                p.go_a = p.ge_a = p.go_b = p.ge_b = T(1);
                (horizontal ? p.ge_a : p.ge_b) = T(-3);
                const std::string what = std::string(horizontal ? "horizontal" : "vertical") +
                                         " reward, cols " + std::to_string(nc) +
                                         (reverse ? " reverse" : " forward");
                auto ref = p.args(reverse, 0, 3, 0, nc, 0);
                const BruteBest want = brute_best_cell(ref);
                const BruteBest unmasked = brute_best_cell(ref, false);
                ++cases;
                border_decides += unmasked.i != want.i || unmasked.j != want.j;
                for (auto& [name, fn] : impls.best) {
                    auto a = p.args(reverse, 0, 3, 0, nc, 0);
                    fn(a);
                    EXPECT_EQ(a.best, T(want.best)) << name << ", " << what;
                    EXPECT_EQ(a.best_i, want.i) << name << ", " << what;
                    EXPECT_EQ(a.best_j, want.j) << name << ", " << what;
                    EXPECT_EQ(a.best_state, want.state) << name << ", " << what;
                }
            }
        }
    }
    EXPECT_EQ(border_decides, cases);
}

TEST(SweepKernels, BestCellAnchoredFarBordersAcrossLanes) {
    check_best_cell_far_borders<float>();
    check_best_cell_far_borders<double>();
}

// Empty sweeps return (0, 0, 0) without touching the buffer.
TEST(SweepKernels, EmptyBestCellSweepTouchesNothing) {
    Problem<float> p;
    p.a = {0, 1};
    p.b = {0, 1};
    p.matrix.assign(16, 1.0f);
    for (auto dims : {std::array<int, 2>{0, 2}, std::array<int, 2>{2, 0}}) {
        auto a = p.args(false, 0, dims[0], 0, dims[1], 1);
        a.best = 3; a.best_i = 3; a.best_j = 3;
        striped_affine_best_cell(a);
        EXPECT_EQ(a.best, 0.0f);
        EXPECT_EQ(a.best_i, 0);
        EXPECT_EQ(a.best_j, 0);
        EXPECT_TRUE(p.buf.hb_rows[0].empty());
        EXPECT_TRUE(p.buf.sweep_profile.empty());
    }
}

// Plane offsets of a block wide enough to pass 2^31 bytes are formed in 64 bits.
TEST(SweepKernels, BlockDirOffsetsAreSixtyFourBit) {
    const int32_t nrows = 512, ncols = 1400000, lanes = 4;
    const int32_t seg = (ncols + lanes - 1) / lanes;
    const int64_t row_len = int64_t(lanes) * (seg + 1);
    const int64_t want = 2 * (int64_t(nrows) + 1) * row_len + int64_t(nrows) * row_len + lanes +
                         int64_t(lanes) * ((ncols - 1) % seg) + (ncols - 1) / seg;
    EXPECT_EQ(block_dir_offset(seg, lanes, nrows, 2, nrows, ncols), want);
    EXPECT_GT(want, int64_t(1) << 31);
    EXPECT_EQ(block_dir_size(seg, lanes, nrows), size_t(3) * (nrows + 1) * row_len);
}

}  // namespace
}  // namespace vireon
