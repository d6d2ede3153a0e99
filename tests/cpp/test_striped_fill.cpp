// Striped whole-table affine fills against scalar fills, cell by cell and byte by byte, on
// seeded random problems whose sizes sit around lane and segment boundaries.
#include <gtest/gtest.h>

#include "float_double.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engines/engines.hpp"
#include "engines/hard_grad.hpp"
#include "engines/traceback.hpp"
#include "kernels/fill_args.hpp"
#include "kernels/isa.hpp"
#include "kernels/striped_fill.hpp"
#include "model/alphabet.hpp"
#include "model/dp_buffer.hpp"
#include "model/params.hpp"
#include "model/striped.hpp"

namespace {

using namespace vireon;

// ---------------------------------------------------------------------------
// Problems

enum class Kind {
    Integer, Fractional, LongGap, NoPositive, SignedZeros, Forbidden,
    // Values the entry points refuse, reaching the fills directly: the fills must still
    // agree with the scalar code cell for cell and stay inside their tables.
    NaNScores, InfiniteScores, NegativeCosts
};

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Integer: return "integer";
        case Kind::Fractional: return "fractional";
        case Kind::LongGap: return "long-gap";
        case Kind::NoPositive: return "no-positive";
        case Kind::SignedZeros: return "signed-zeros";
        case Kind::Forbidden: return "forbidden-gap";
        case Kind::NaNScores: return "nan-scores";
        case Kind::InfiniteScores: return "infinite-scores";
        case Kind::NegativeCosts: return "negative-costs";
    }
    return "?";
}

struct Problem {
    int32_t N = 2;
    std::vector<uint8_t> a, b;
    std::vector<double> matrix;  // N x N
    double go_a = 0, ge_a = 0, go_b = 0, ge_b = 0;
    Kind kind = Kind::Integer;

    // Exact problems: every subtraction is exact, so the one rounding case of the pointer
    // bytes cannot occur (an infinite cost collapses finite values, so Forbidden is not).
    bool integer() const {
        return kind == Kind::Integer || kind == Kind::NoPositive || kind == Kind::SignedZeros ||
               kind == Kind::NegativeCosts;
    }
};

Problem random_problem(std::mt19937_64& rng, int32_t m, int32_t n, Kind kind) {
    Problem p;
    p.kind = kind;
    p.N = std::uniform_int_distribution<int32_t>(2, 4)(rng);
    std::uniform_int_distribution<int> sym(0, p.N - 1);
    p.a.resize(m);
    p.b.resize(n);
    for (auto& c : p.a) c = static_cast<uint8_t>(sym(rng));
    for (auto& c : p.b) c = static_cast<uint8_t>(sym(rng));
    p.matrix.resize(static_cast<std::size_t>(p.N) * p.N);
    auto ri = [&](int lo, int hi) { return double(std::uniform_int_distribution<int>(lo, hi)(rng)); };
    auto rr = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    switch (kind) {
        case Kind::Integer:
            for (auto& v : p.matrix) v = ri(-4, 4);
            // Zero costs included: ties everywhere, and -0 on the gap borders.
            p.go_a = ri(0, 4); p.ge_a = ri(0, 3); p.go_b = ri(0, 4); p.ge_b = ri(0, 3);
            break;
        case Kind::Fractional:
            for (auto& v : p.matrix) v = rr(-2.5, 2.5);
            p.go_a = rr(0.0, 3.0); p.ge_a = rr(0.05, 1.5); p.go_b = rr(0.0, 3.0); p.ge_b = rr(0.05, 1.5);
            break;
        case Kind::LongGap:
            // Matches pay, mismatches cost a lot and extending a gap almost nothing: long
            // horizontal runs that cross several segment boundaries in one row.
            for (int32_t x = 0; x < p.N; ++x)
                for (int32_t y = 0; y < p.N; ++y)
                    p.matrix[x * p.N + y] = x == y ? rr(1.0, 3.0) : rr(-12.0, -6.0);
            p.go_a = rr(0.5, 2.0); p.ge_a = rr(0.001, 0.05); p.go_b = rr(0.5, 2.0); p.ge_b = rr(0.001, 0.05);
            break;
        case Kind::NoPositive:
            for (auto& v : p.matrix) v = ri(-5, 0);
            p.go_a = ri(1, 3); p.ge_a = ri(0, 2); p.go_b = ri(1, 3); p.ge_b = ri(0, 2);
            break;
        case Kind::SignedZeros: {
            // Mostly zero scores and costs, with -0 in the matrix: nearly every maximum is a
            // tie between +0 and -0, so any maximum that does not keep its first candidate,
            // or takes its candidates in another order, changes the sign bit of a cell.
            const double vals[] = {0.0, -0.0, 0.0, -0.0, 1.0, -1.0};
            for (auto& v : p.matrix) v = vals[std::uniform_int_distribution<int>(0, 5)(rng)];
            auto cost = [&] { return std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? 1.0 : 0.0; };
            p.go_a = cost(); p.ge_a = cost(); p.go_b = cost(); p.ge_b = cost();
            break;
        }
        case Kind::Forbidden: {
            // An infinite open cost forbids the gaps of one side (or both): whole border
            // columns and rows are -inf, and so is the column-0 seed of the horizontal chain.
            for (auto& v : p.matrix) v = ri(-3, 3);
            p.go_a = ri(0, 3); p.ge_a = ri(0, 2); p.go_b = ri(0, 3); p.ge_b = ri(0, 2);
            const int which = std::uniform_int_distribution<int>(0, 2)(rng);
            const double inf = std::numeric_limits<double>::infinity();
            if (which != 1) p.go_b = inf;
            if (which != 0) p.go_a = inf;
            break;
        }
        case Kind::NaNScores:
        case Kind::InfiniteScores: {
            // A few entries NaN (or +inf and -inf, whose sums with each other are NaN),
            // the rest small integers; the local best cell then sits among NaN cells.
            const double inf = std::numeric_limits<double>::infinity();
            for (auto& v : p.matrix) v = ri(-3, 4);
            for (int k = 0; k < 2; ++k) {
                double& v = p.matrix[std::uniform_int_distribution<std::size_t>(0, p.matrix.size() - 1)(rng)];
                v = kind == Kind::NaNScores ? std::numeric_limits<double>::quiet_NaN() : (k ? -inf : inf);
            }
            p.go_a = ri(0, 3); p.ge_a = ri(0, 2); p.go_b = ri(0, 3); p.ge_b = ri(0, 2);
            break;
        }
        case Kind::NegativeCosts:
            // Gaps that pay: horizontal chains grow across every segment and lane boundary.
            for (auto& v : p.matrix) v = ri(-3, 3);
            p.go_a = ri(-2, 2); p.ge_a = ri(-2, 1); p.go_b = ri(-2, 2); p.ge_b = ri(-2, 1);
            break;
    }
    return p;
}

template <class T>
std::vector<T> matrix_in(const Problem& p) {
    std::vector<T> mt(p.matrix.size());
    for (std::size_t k = 0; k < mt.size(); ++k) mt[k] = static_cast<T>(p.matrix[k]);
    return mt;
}

// ---------------------------------------------------------------------------
// Textbook scalar reference: row-major score tables and direction bytes, in T, each
// operation rounded on its own, maxima keep the first candidate on ties.

template <class T>
struct RefFill {
    int32_t m = 0, n = 0;
    std::vector<T> VM, VX, VY;
    std::vector<uint8_t> pM, pX, pY;
    double score = 0;
    int32_t end_i = 0, end_j = 0, end_state = 0;
    std::size_t at(int32_t i, int32_t j) const { return std::size_t(i) * (n + 1) + j; }
};

template <class T>
int pick3(T c0, T c1, T c2, T& v) {
    int s = 0;
    v = c0;
    if (c1 > v) { v = c1; s = 1; }
    if (c2 > v) { v = c2; s = 2; }
    return s;
}

template <class T>
int tie_state(T vm, T vx, T vy) {
    if (vm >= vx && vm >= vy) return 0;
    if (vx >= vy) return 1;
    return 2;
}

template <class T>
RefFill<T> reference_fill(const Problem& p, bool local) {
    const T ninf = -std::numeric_limits<T>::infinity();
    const std::vector<T> mt = matrix_in<T>(p);
    const T go_a = T(p.go_a), ge_a = T(p.ge_a), go_b = T(p.go_b), ge_b = T(p.ge_b);
    RefFill<T> r;
    r.m = int32_t(p.a.size());
    r.n = int32_t(p.b.size());
    const int32_t m = r.m, n = r.n;
    const std::size_t cells = std::size_t(m + 1) * (n + 1);
    r.VM.assign(cells, ninf); r.VX.assign(cells, ninf); r.VY.assign(cells, ninf);
    r.pM.assign(cells, 3); r.pX.assign(cells, 0); r.pY.assign(cells, 0);
    r.VM[0] = T(0);
    for (int32_t j = 1; j <= n; ++j) {
        if (local) r.VM[r.at(0, j)] = T(0);
        else r.VY[r.at(0, j)] = -(T(j) * ge_a + go_a);
        r.pY[r.at(0, j)] = j == 1 ? 0 : 2;
    }
    for (int32_t i = 1; i <= m; ++i) {
        if (local) r.VM[r.at(i, 0)] = T(0);
        else r.VX[r.at(i, 0)] = -(T(i) * ge_b + go_b);
        r.pX[r.at(i, 0)] = i == 1 ? 0 : 1;
    }
    T best = T(0);
    for (int32_t i = 1; i <= m; ++i) {
        for (int32_t j = 1; j <= n; ++j) {
            const std::size_t c = r.at(i, j), d = r.at(i - 1, j - 1), u = r.at(i - 1, j), l = r.at(i, j - 1);
            T v;
            int s = pick3(r.VM[d], r.VX[d], r.VY[d], v);
            T vm = v + mt[std::size_t(p.N) * p.a[i - 1] + p.b[j - 1]];
            if (local && vm < T(0)) vm = T(0);
            r.VM[c] = vm;
            r.pM[c] = uint8_t(local && vm <= T(0) ? 3 : s);
            s = pick3((r.VM[u] - go_b) - ge_b, r.VX[u] - ge_b, (r.VY[u] - go_b) - ge_b, v);
            r.VX[c] = v;
            r.pX[c] = uint8_t(s);
            s = pick3((r.VM[l] - go_a) - ge_a, (r.VX[l] - go_a) - ge_a, r.VY[l] - ge_a, v);
            r.VY[c] = v;
            r.pY[c] = uint8_t(s);
            if (local) {
                const int st = tie_state(r.VM[c], r.VX[c], r.VY[c]);
                const T cv = st == 0 ? r.VM[c] : (st == 1 ? r.VX[c] : r.VY[c]);
                if (cv > best) { best = cv; r.end_i = i; r.end_j = j; r.end_state = st; }
            }
        }
    }
    if (local) {
        r.score = double(best);
    } else {
        const std::size_t c = r.at(m, n);
        r.end_state = tie_state(r.VM[c], r.VX[c], r.VY[c]);
        r.score = double(r.end_state == 0 ? r.VM[c] : (r.end_state == 1 ? r.VX[c] : r.VY[c]));
        r.end_i = m;
        r.end_j = n;
    }
    return r;
}

// ---------------------------------------------------------------------------
// Running the kernels

template <class T>
StripedFillArgsT<T> make_args(const Problem& p, const std::vector<T>& mt, bool local, DpBufferT<T>& buf) {
    StripedFillArgsT<T> a{};
    a.a_codes = p.a.data();
    a.m = int32_t(p.a.size());
    a.b_codes = p.b.data();
    a.n = int32_t(p.b.size());
    a.matrix = mt.data();
    a.n_symbols = p.N;
    a.gap_open_a = T(p.go_a);
    a.gap_extend_a = T(p.ge_a);
    a.gap_open_b = T(p.go_b);
    a.gap_extend_b = T(p.ge_b);
    a.local = local ? 1 : 0;
    a.buf = &buf;
    return a;
}

template <class T>
bool same_bits(T x, T y) {
    if constexpr (sizeof(T) == 4) return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y);
    else return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
}

// The one case in which the striped pointers fill may name another horizontal-gap source
// than the scalar fill: the left neighbour has M < X, yet both open candidates round to
// the same value, which is at least the extend candidate.  The kernel compares M and X
// before subtracting and records X; the scalar fill records M.
template <class T>
bool y_rounding_case(const RefFill<T>& r, int32_t i, int32_t j, T go_a, T ge_a) {
    const std::size_t l = r.at(i, j - 1);
    const T cm = (r.VM[l] - go_a) - ge_a, cx = (r.VX[l] - go_a) - ge_a, cy = r.VY[l] - ge_a;
    return r.VM[l] < r.VX[l] && cm == cx && cm >= cy;
}

std::string describe(const Problem& p, bool local) {
    return std::string(local ? "local" : "global") + " " + kind_name(p.kind) + " m=" +
           std::to_string(p.a.size()) + " n=" + std::to_string(p.b.size()) + " N=" + std::to_string(p.N);
}

struct Counts {
    long y_exceptions = 0;
    long problems = 0;
};

template <class T>
void check_scores_fill(const Problem& p, bool local, const RefFill<T>& ref, DpBufferT<T>& buf) {
    const std::vector<T> mt = matrix_in<T>(p);
    StripedFillArgsT<T> a = make_args(p, mt, local, buf);
    striped_affine_fill_scores(a);
    const std::string what = describe(p, local);
    constexpr int L = 16 / sizeof(T);
    ASSERT_EQ(a.striped, 1) << what;
    ASSERT_EQ(a.lanes, L) << what;
    ASSERT_EQ(a.seg_len, (ref.n + L - 1) / L) << what;
    EXPECT_TRUE(same_bits(a.score, ref.score)) << what << ": " << a.score << " vs " << ref.score;
    EXPECT_EQ(a.end_i, ref.end_i) << what;
    EXPECT_EQ(a.end_j, ref.end_j) << what;
    EXPECT_EQ(a.end_state, ref.end_state) << what;
    int bad = 0;
    for (int32_t i = 0; i <= ref.m && bad < 5; ++i) {
        for (int32_t j = 0; j <= ref.n && bad < 5; ++j) {
            const std::size_t s = std::size_t(striped_index(a.seg_len, a.lanes, i, j));
            const std::size_t r = ref.at(i, j);
            if (!same_bits(buf.VM[s], ref.VM[r]) || !same_bits(buf.VX[s], ref.VX[r]) ||
                !same_bits(buf.VY[s], ref.VY[r])) {
                ADD_FAILURE() << what << " cell (" << i << "," << j << "): striped " << buf.VM[s] << " "
                              << buf.VX[s] << " " << buf.VY[s] << " scalar " << ref.VM[r] << " "
                              << ref.VX[r] << " " << ref.VY[r];
                ++bad;
            }
        }
    }
}

template <class T>
void check_pointers_fill(const Problem& p, bool local, const RefFill<T>& ref, DpBufferT<T>& buf,
                         Counts& counts) {
    const std::vector<T> mt = matrix_in<T>(p);
    StripedFillArgsT<T> a = make_args(p, mt, local, buf);
    striped_affine_fill_pointers(a);
    const std::string what = describe(p, local);
    EXPECT_EQ(a.striped, 1) << what;
    EXPECT_TRUE(same_bits(a.score, ref.score)) << what << ": " << a.score << " vs " << ref.score;
    EXPECT_EQ(a.end_i, ref.end_i) << what;
    EXPECT_EQ(a.end_j, ref.end_j) << what;
    EXPECT_EQ(a.end_state, ref.end_state) << what;
    int bad = 0;
    const T go_a = T(p.go_a), ge_a = T(p.ge_a);
    for (int32_t i = 0; i <= ref.m && bad < 5; ++i) {
        for (int32_t j = 0; j <= ref.n && bad < 5; ++j) {
            const std::size_t s = std::size_t(striped_index(a.seg_len, a.lanes, i, j));
            const std::size_t r = ref.at(i, j);
            if (buf.ptr_M[s] != ref.pM[r] || buf.ptr_X[s] != ref.pX[r]) {
                ADD_FAILURE() << what << " bytes M/X at (" << i << "," << j << "): striped "
                              << int(buf.ptr_M[s]) << "/" << int(buf.ptr_X[s]) << " scalar "
                              << int(ref.pM[r]) << "/" << int(ref.pX[r]);
                ++bad;
            }
            if (buf.ptr_Y[s] != ref.pY[r]) {
                if (j >= 1 && buf.ptr_Y[s] == 1 && ref.pY[r] == 0 && y_rounding_case(ref, i, j, go_a, ge_a)) {
                    ++counts.y_exceptions;
                    EXPECT_FALSE(p.integer()) << what << ": rounding case on an integer problem";
                } else {
                    ADD_FAILURE() << what << " byte Y at (" << i << "," << j << "): striped "
                                  << int(buf.ptr_Y[s]) << " scalar " << int(ref.pY[r]);
                    ++bad;
                }
            }
        }
    }
}

constexpr int32_t kLanesF = 4, kLanesD = 2;

template <class T>
std::vector<int32_t> boundary_sizes() {
    constexpr int32_t L = sizeof(T) == 4 ? kLanesF : kLanesD;
    return {0, 1, L - 1, L, L + 1, 2 * L - 1, 2 * L + 1, 3 * L + 1, 17, 37, 100};
}

template <class T>
void run_harness(uint64_t seed) {
    std::mt19937_64 rng(seed);
    // One buffer for every problem, so that stale values of a larger earlier problem
    // would show up wherever a fill forgets to initialise a cell.
    DpBufferT<T> sbuf, pbuf;
    Counts counts;
    const auto sizes = boundary_sizes<T>();
    for (Kind kind : {Kind::Integer, Kind::Fractional, Kind::LongGap, Kind::NoPositive,
                      Kind::SignedZeros, Kind::Forbidden}) {
        for (int32_t m : sizes) {
            for (int32_t n : sizes) {
                const Problem p = random_problem(rng, m, n, kind);
                for (bool local : {false, true}) {
                    if (kind == Kind::NoPositive && !local) continue;
                    const RefFill<T> ref = reference_fill<T>(p, local);
                    check_scores_fill<T>(p, local, ref, sbuf);
                    check_pointers_fill<T>(p, local, ref, pbuf, counts);
                    ++counts.problems;
                    if (::testing::Test::HasFailure()) return;
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Through the engines: scalar_fallback against the kernel table's level 0, in both the
// scores and the pointers traceback modes.

AlignParams params_of(const Problem& p) {
    static const char* kSymbols = "ACGT";
    return AlignParams::from_rows(p.matrix.data(), std::size_t(p.N), std::size_t(p.N),
                                  std::string(kSymbols, std::size_t(p.N)), p.go_a, p.ge_a, p.go_b,
                                  p.ge_b);
}

template <class T>
struct EngineBuffers {
    DpBufferT<T> scalar_scores, kernel_scores, scalar_ptrs, kernel_ptrs;
};

template <class T, DpModel Mo>
FullDpEngineT<T, Mo> run_engine(const Problem& p, const AlignParams& params, IsaLevel kernel,
                                int32_t traceback, DpBufferT<T>& buf) {
    FullDpEngineT<T, Mo> e;
    e.kernel = kernel;
    e.traceback = static_cast<TracebackMode>(traceback);
    e.set_problem(std::span<const uint8_t>(p.a), std::span<const uint8_t>(p.b), params, 0);
    e.compute_viterbi(buf);
    return e;
}

bool same_grad(const AlignParams& x, const AlignParams& y) {
    return x.matrix == y.matrix && x.gap_open_a == y.gap_open_a && x.gap_extend_a == y.gap_extend_a &&
           x.gap_open_b == y.gap_open_b && x.gap_extend_b == y.gap_extend_b;
}

template <class T, DpModel Mo>
void check_engines(const Problem& p, EngineBuffers<T>& bufs, Counts& counts) {
    constexpr bool local = Mo == DpModel::SwAffine;
    const AlignParams params = params_of(p);
    const std::string what = describe(p, local) + (sizeof(T) == 4 ? " float" : " double");
    auto ss = run_engine<T, Mo>(p, params, kIsaScalarFallback, 0, bufs.scalar_scores);
    auto ks = run_engine<T, Mo>(p, params, 0, 0, bufs.kernel_scores);
    auto sp = run_engine<T, Mo>(p, params, kIsaScalarFallback, 1, bufs.scalar_ptrs);
    auto kp = run_engine<T, Mo>(p, params, 0, 1, bufs.kernel_ptrs);

    ASSERT_EQ(ss.striped(), 0) << what;
    ASSERT_EQ(sp.striped(), 0) << what;
    ASSERT_EQ(sp.has_pointers(), 1) << what;
    ASSERT_EQ(ks.striped(), 1) << what;
    ASSERT_EQ(ks.has_pointers(), 0) << what;
    ASSERT_EQ(kp.striped(), 1) << what;
    ASSERT_EQ(kp.has_pointers(), 1) << what;
    for (const auto* e : {&ks, &sp, &kp}) {
        EXPECT_TRUE(same_bits(e->viterbi_score, ss.viterbi_score))
            << what << ": " << e->viterbi_score << " vs " << ss.viterbi_score;
        EXPECT_EQ(e->end_cell, ss.end_cell) << what;
        EXPECT_EQ(e->end_state, ss.end_state) << what;
    }

    const DpBufferT<T>& S = bufs.scalar_scores;
    const DpBufferT<T>& K = bufs.kernel_scores;
    const DpBufferT<T>& SP = bufs.scalar_ptrs;
    const DpBufferT<T>& KP = bufs.kernel_ptrs;
    const T go_a = T(p.go_a), ge_a = T(p.ge_a);
    int bad = 0;
    for (int32_t i = 0; i <= ss.m && bad < 5; ++i) {
        for (int32_t j = 0; j <= ss.n && bad < 5; ++j) {
            const T sm = dp_at(ss, S.VM, i, j), sx = dp_at(ss, S.VX, i, j), sy = dp_at(ss, S.VY, i, j);
            const T km = dp_at(ks, K.VM, i, j), kx = dp_at(ks, K.VX, i, j), ky = dp_at(ks, K.VY, i, j);
            if (!same_bits(sm, km) || !same_bits(sx, kx) || !same_bits(sy, ky)) {
                ADD_FAILURE() << what << " cell (" << i << "," << j << "): kernel " << km << " " << kx
                              << " " << ky << " scalar " << sm << " " << sx << " " << sy;
                ++bad;
            }
            using path_walk::dir_at;
            if (dir_at(sp, SP.ptr_M, i, j) != dir_at(kp, KP.ptr_M, i, j) ||
                dir_at(sp, SP.ptr_X, i, j) != dir_at(kp, KP.ptr_X, i, j)) {
                ADD_FAILURE() << what << " M/X bytes at (" << i << "," << j << ")";
                ++bad;
            }
            const uint8_t sby = dir_at(sp, SP.ptr_Y, i, j), kby = dir_at(kp, KP.ptr_Y, i, j);
            if (sby != kby) {
                bool rounding = false;
                if (j >= 1 && sby == 0 && kby == 1) {
                    const T lm = dp_at(ss, S.VM, i, j - 1), lx = dp_at(ss, S.VX, i, j - 1),
                            ly = dp_at(ss, S.VY, i, j - 1);
                    const T cm = (lm - go_a) - ge_a, cx = (lx - go_a) - ge_a, cy = ly - ge_a;
                    rounding = lm < lx && cm == cx && cm >= cy;
                }
                if (rounding) {
                    ++counts.y_exceptions;
                    EXPECT_FALSE(p.integer()) << what << ": rounding case on an integer problem";
                } else {
                    ADD_FAILURE() << what << " Y byte at (" << i << "," << j << "): kernel " << int(kby)
                                  << " scalar " << int(sby);
                    ++bad;
                }
            }
        }
    }

    // Paths and hard gradients.  The score tables are identical, so re-deriving from them
    // gives one path in both layouts; on integer problems the bytes agree too.
    const auto path_ss = traceback_strings(ss, S);
    EXPECT_EQ(traceback_strings(ks, K), path_ss) << what;
    const auto guide_ss = traceback_guide(ss, S);
    EXPECT_EQ(traceback_guide(ks, K), guide_ss) << what;
    AlignParams g_ss = AlignParams::zero_like(params), g_ks = AlignParams::zero_like(params);
    hard_grad(ss, S, g_ss);
    hard_grad(ks, K, g_ks);
    EXPECT_TRUE(same_grad(g_ss, g_ks)) << what;
    if (p.integer()) {
        EXPECT_EQ(traceback_strings(sp, SP), path_ss) << what;
        EXPECT_EQ(traceback_strings(kp, KP), path_ss) << what;
        EXPECT_EQ(traceback_guide(kp, KP), guide_ss) << what;
        AlignParams g_sp = AlignParams::zero_like(params), g_kp = AlignParams::zero_like(params);
        hard_grad(sp, SP, g_sp);
        hard_grad(kp, KP, g_kp);
        EXPECT_TRUE(same_grad(g_ss, g_sp)) << what;
        EXPECT_TRUE(same_grad(g_ss, g_kp)) << what;
    }
    ++counts.problems;
}

template <class T>
void run_engine_harness(uint64_t seed) {
    std::mt19937_64 rng(seed);
    EngineBuffers<T> bufs;  // shared by all problems: stale cells must never leak through
    Counts counts;
    const auto sizes = boundary_sizes<T>();
    for (Kind kind : {Kind::Integer, Kind::Fractional, Kind::LongGap, Kind::NoPositive,
                      Kind::SignedZeros, Kind::Forbidden}) {
        for (int32_t m : sizes) {
            for (int32_t n : sizes) {
                const Problem p = random_problem(rng, m, n, kind);
                if (kind != Kind::NoPositive) check_engines<T, DpModel::NwAffine>(p, bufs, counts);
                check_engines<T, DpModel::SwAffine>(p, bufs, counts);
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
    EXPECT_GT(counts.problems, 0);
}

// NaN and infinite scores: the kernels must give the scalar fill's values (NaN where it
// has NaN), score, end cell and end state, in both traceback modes.  The direction bytes
// are not compared: at a NaN candidate the two codes may name different states.
template <class T, DpModel Mo>
void check_engines_values(const Problem& p, EngineBuffers<T>& bufs) {
    const AlignParams params = params_of(p);
    const std::string what = describe(p, Mo == DpModel::SwAffine) + (sizeof(T) == 4 ? " float" : " double");
    auto ss = run_engine<T, Mo>(p, params, kIsaScalarFallback, 0, bufs.scalar_scores);
    auto ks = run_engine<T, Mo>(p, params, 0, 0, bufs.kernel_scores);
    auto sp = run_engine<T, Mo>(p, params, kIsaScalarFallback, 1, bufs.scalar_ptrs);
    auto kp = run_engine<T, Mo>(p, params, 0, 1, bufs.kernel_ptrs);
    auto same = [](auto x, auto y) { return same_bits(x, y) || (std::isnan(x) && std::isnan(y)); };
    for (const auto* e : {&ks, &sp, &kp}) {
        EXPECT_TRUE(same(e->viterbi_score, ss.viterbi_score))
            << what << ": " << e->viterbi_score << " vs " << ss.viterbi_score;
        EXPECT_EQ(e->end_cell, ss.end_cell) << what;
        EXPECT_EQ(e->end_state, ss.end_state) << what;
    }
    int bad = 0;
    for (int32_t i = 0; i <= ss.m && bad < 5; ++i) {
        for (int32_t j = 0; j <= ss.n && bad < 5; ++j) {
            const auto& S = bufs.scalar_scores;
            const auto& K = bufs.kernel_scores;
            if (!same(dp_at(ss, S.VM, i, j), dp_at(ks, K.VM, i, j)) ||
                !same(dp_at(ss, S.VX, i, j), dp_at(ks, K.VX, i, j)) ||
                !same(dp_at(ss, S.VY, i, j), dp_at(ks, K.VY, i, j))) {
                ADD_FAILURE() << what << " cell (" << i << "," << j << "): kernel "
                              << dp_at(ks, K.VM, i, j) << " " << dp_at(ks, K.VX, i, j) << " "
                              << dp_at(ks, K.VY, i, j) << " scalar " << dp_at(ss, S.VM, i, j) << " "
                              << dp_at(ss, S.VX, i, j) << " " << dp_at(ss, S.VY, i, j);
                ++bad;
            }
        }
    }
}

template <class T>
void run_unusable_values_harness(uint64_t seed) {
    std::mt19937_64 rng(seed);
    EngineBuffers<T> bufs;
    Counts counts;
    const auto sizes = boundary_sizes<T>();
    int nan_scores = 0;
    for (int rep = 0; rep < 3; ++rep) {
        for (int32_t m : sizes) {
            for (int32_t n : sizes) {
                for (Kind kind : {Kind::NaNScores, Kind::InfiniteScores}) {
                    const Problem p = random_problem(rng, m, n, kind);
                    check_engines_values<T, DpModel::NwAffine>(p, bufs);
                    check_engines_values<T, DpModel::SwAffine>(p, bufs);
                    nan_scores += std::isnan(run_engine<T, DpModel::NwAffine>(
                                                 p, params_of(p), 0, 0, bufs.kernel_scores)
                                                 .viterbi_score);
                }
                // Negative costs stay exact: the full check, bytes and paths included.
                const Problem p = random_problem(rng, m, n, Kind::NegativeCosts);
                check_engines<T, DpModel::NwAffine>(p, bufs, counts);
                check_engines<T, DpModel::SwAffine>(p, bufs, counts);
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
    EXPECT_GT(nan_scores, 10);  // the NaN cells reach the results, not only the tables
}

VIREON_FLOAT_DOUBLE_SUITE(StripedFillTyped);
TYPED_TEST(StripedFillTyped, NanInfiniteAndNegativeValuesMatchScalar) {
    run_unusable_values_harness<TypeParam>(vireon_test::seed_for<TypeParam>(0x5eed0021, 0x5eed0022));
}

TYPED_TEST(StripedFillTyped, EnginesMatchScalarFallback) {
    run_engine_harness<TypeParam>(vireon_test::seed_for<TypeParam>(0x5eed0011, 0x5eed0012));
}

// The one byte on which the striped pointers fill and the scalar fill may differ, built by
// hand: at (2, 1), X = 8 beats M = 7.999 (from s(a2, b1) = 9.999 after a vertical border
// step), yet both open candidates round to the same value once an open cost far above the
// precision of T is subtracted, and that value ties the extend candidate.  The scalar fill
// compares after subtracting and names M; the kernel compares M and X before and names X.
template <class T>
void check_hand_built_rounding_case(double huge_open) {
    Problem p;
    p.kind = Kind::Fractional;
    p.N = 2;
    p.a = {0, 1};
    p.b = {0, 0};
    p.matrix = {10.0, 0.0, 9.999, 0.0};
    p.go_a = huge_open; p.ge_a = 0.5; p.go_b = 1.0; p.ge_b = 1.0;

    const RefFill<T> ref = reference_fill<T>(p, false);
    const std::size_t left = ref.at(2, 1);
    ASSERT_LT(ref.VM[left], ref.VX[left]);
    ASSERT_TRUE(y_rounding_case(ref, 2, 2, T(p.go_a), T(p.ge_a)));
    ASSERT_EQ(ref.pY[ref.at(2, 2)], 0);

    DpBufferT<T> buf;
    const std::vector<T> mt = matrix_in<T>(p);
    StripedFillArgsT<T> a = make_args(p, mt, false, buf);
    striped_affine_fill_pointers(a);
    EXPECT_EQ(buf.ptr_Y[std::size_t(striped_index(a.seg_len, a.lanes, 2, 2))], 1);

    // Everything else agrees, and the harness accepts exactly this one byte.
    Counts counts;
    DpBufferT<T> pbuf;
    check_pointers_fill<T>(p, false, ref, pbuf, counts);
    EXPECT_EQ(counts.y_exceptions, 1);
    DpBufferT<T> sbuf;
    check_scores_fill<T>(p, false, ref, sbuf);

    // Through the engines the same byte differs, and nothing else.
    EngineBuffers<T> bufs;
    Counts engine_counts;
    check_engines<T, DpModel::NwAffine>(p, bufs, engine_counts);
    EXPECT_EQ(engine_counts.y_exceptions, 1);
}

TEST(StripedFill, HandBuiltHorizontalSourceRoundingCase) {
    check_hand_built_rounding_case<float>(1e9);    // float spacing at 1e9 is 64
    check_hand_built_rounding_case<double>(1e17);  // double spacing at 1e17 is 16
}

// Tables of one group left with unequal lengths (as a growth that failed part-way would
// leave them): each is grown by its own length, never written past its end.
template <class T>
void check_unequal_groups() {
    std::mt19937_64 rng(77);
    const Problem p = random_problem(rng, 37, 17, Kind::Integer);
    const std::vector<T> mt = matrix_in<T>(p);
    for (bool local : {false, true}) {
        const RefFill<T> ref = reference_fill<T>(p, local);
        DpBufferT<T> sbuf;
        sbuf.VM.resize(100000);
        check_scores_fill<T>(p, local, ref, sbuf);
        StripedFillArgsT<T> a = make_args(p, mt, local, sbuf);
        striped_affine_fill_scores(a);
        const std::size_t need = std::size_t(p.a.size() + 1) * a.lanes * (a.seg_len + 1);
        EXPECT_EQ(sbuf.VM.size(), 100000u);
        EXPECT_EQ(sbuf.VX.size(), need);
        EXPECT_EQ(sbuf.VY.size(), need);

        DpBufferT<T> pbuf;
        pbuf.ptr_M.resize(100000);
        pbuf.ptr_Y.resize(3);
        pbuf.cur_M.resize(1000);
        pbuf.prev_Y.resize(1);
        Counts counts;
        check_pointers_fill<T>(p, local, ref, pbuf, counts);
        EXPECT_EQ(pbuf.ptr_X.size(), need);
        EXPECT_EQ(pbuf.ptr_Y.size(), need);
        EXPECT_EQ(pbuf.cur_X.size(), std::size_t(a.lanes) * (a.seg_len + 1));
        EXPECT_EQ(pbuf.prev_Y.size(), std::size_t(a.lanes) * (a.seg_len + 1));
    }
}

TEST(StripedFill, GrowsEachTableByItsOwnLength) {
    check_unequal_groups<float>();
    check_unequal_groups<double>();
}

TYPED_TEST(StripedFillTyped, MatchesTextbookRecurrence) {
    run_harness<TypeParam>(vireon_test::seed_for<TypeParam>(0x5eed0001, 0x5eed0002));
}

}  // namespace
