// Linear-memory sweep kernels and their scalar counterparts: hand examples, brute-force
// enumeration of all paths on tiny sweeps, and kernel against scalar on seeded random
// sweeps around lane and segment boundaries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels/hirschberg_scalar.hpp"
#include "kernels/sweep_args.hpp"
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
        r.flag = flag;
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
template <class T>
Problem<T> integer_problem(std::mt19937& rng, int m, int n, int n_symbols = 4) {
    Problem<T> p;
    p.n_symbols = n_symbols;
    std::uniform_int_distribution<int> sym(0, n_symbols - 1), sc(-4, 5), gap(1, 4);
    for (int i = 0; i < m; ++i) p.a.push_back(uint8_t(sym(rng)));
    for (int j = 0; j < n; ++j) p.b.push_back(uint8_t(sym(rng)));
    for (int k = 0; k < n_symbols * n_symbols; ++k) p.matrix.push_back(T(sc(rng)));
    p.go_a = T(gap(rng));
    p.ge_a = T(gap(rng));
    p.go_b = T(gap(rng));
    p.ge_b = T(gap(rng));
    return p;
}

// ---- brute force: every path of a sweep, values in double -------------------------

struct Brute {
    int nr, nc;
    std::vector<double> best;  // [(r*(nc+1)+c)*3 + state]
    double& at(int r, int c, int s) { return best[(size_t(r) * (nc + 1) + c) * 3 + s]; }
};

// Best value of every (cell, state) over all paths from the given starts; a start is
// (r, c, state) with value 0.  Gap runs pay the open cost on their first step only.
template <class T>
Brute brute_force(const StripedSweepArgsT<T>& a, const std::vector<std::array<int, 3>>& starts) {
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
        if (r < a.nrows) dfs(r + 1, c, 1, (st == 1 ? v : v - double(a.gap_open_b)) - double(a.gap_extend_b));
        if (c < a.ncols) dfs(r, c + 1, 2, (st == 2 ? v : v - double(a.gap_open_a)) - double(a.gap_extend_a));
    };
    for (auto& s : starts) dfs(s[0], s[1], s[2], 0.0);
    return br;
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

// All paths of tiny sweeps: forward and reverse, both flags, both modes.
TEST(SweepScalar, HalfPassMatchesEveryPathOnTinySweeps) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 40; ++trial) {
        auto p = integer_problem<double>(rng, 7, 7);
        const int nr = trial % 5, nc = (trial / 5) % 6;
        const bool reverse = trial % 2;
        const int flag = (trial / 3) % 2;
        const int r0 = 1, c0 = 1;
        for (bool pmax : {false, true}) {
            auto a = p.args(reverse, r0, r0 + nr, c0, c0 + nc, flag);
            pmax ? last_row_pmax_scalar(a) : last_row_scalar(a);
            auto br = brute_force(a, {{0, 0, flag ? 1 : 0}});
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
double path_score(const StripedSweepArgsT<T>& a, const std::vector<int>& path, int start_state) {
    double v = 0;
    int r = 0, c = 0, prev = start_state;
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
    for (int trial = 0; trial < 40; ++trial) {
        auto p = integer_problem<float>(rng, 6, 6);
        const int nr = trial % 5, nc = (trial / 5) % 6, flag = (trial / 2) % 2;
        auto a = p.args(false, 0, nr, 1, 1 + nc, flag);
        block_pointers_scalar(a);
        EXPECT_EQ(a.lanes, 1);
        EXPECT_EQ(a.seg_len, nc);
        auto br = brute_force(a, {{0, 0, flag ? 1 : 0}});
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
            EXPECT_EQ(path_score(a, path, flag ? 1 : 0), want) << "trial " << trial;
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

TEST(SweepScalar, LocalSweepMatchesEveryPathOnTinySweeps) {
    std::mt19937 rng(13);
    for (int trial = 0; trial < 60; ++trial) {
        auto p = integer_problem<double>(rng, 7, 7);
        const int nr = trial % 5, nc = (trial / 5) % 6;
        const bool reverse = trial % 2, free_start = (trial / 2) % 2;
        auto a = p.args(reverse, 1, 1 + nr, 0, nc, free_start);
        local_sweep_scalar(a);
        std::vector<std::array<int, 3>> starts;
        if (free_start) {
            for (int r = 0; r <= nr; ++r)
                for (int c = 0; c <= nc; ++c) starts.push_back({r, c, 0});
        } else {
            starts.push_back({0, 0, 0});
        }
        auto br = brute_force(a, starts);
        double best = 0;
        int bi = 0, bj = 0;
        for (int r = 1; r <= nr; ++r)
            for (int c = 1; c <= nc; ++c) {
                const double v = std::max({br.at(r, c, 0), br.at(r, c, 1), br.at(r, c, 2)});
                if (v > best) { best = v; bi = r; bj = c; }
            }
        EXPECT_EQ(a.best, best) << "trial " << trial;
        EXPECT_EQ(a.best_i, bi) << "trial " << trial;
        EXPECT_EQ(a.best_j, bj) << "trial " << trial;
    }
}

TEST(SweepScalar, LocalSweepWithoutPositiveCellIsEmpty) {
    Problem<float> p;
    p.a = {0, 1, 2};
    p.b = {0, 1, 2, 3};
    p.matrix.assign(16, -1.0f);
    p.go_a = p.ge_a = p.go_b = p.ge_b = 1.0f;
    for (int free_start : {0, 1}) {
        auto a = p.args(false, 0, 3, 0, 4, free_start);
        a.best = 7; a.best_i = 7; a.best_j = 7;
        local_sweep_scalar(a);
        EXPECT_EQ(a.best, 0.0f);
        EXPECT_EQ(a.best_i, 0);
        EXPECT_EQ(a.best_j, 0);
    }
}

}  // namespace
}  // namespace vireon
