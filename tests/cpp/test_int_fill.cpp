// The exact integer score-only fill against the float fills: on every problem it takes, the
// same score bits, end cell and end state as the float score-only fill and the full-table
// fill, for both models, global and local, linear and affine, float and double, at every
// kernel level; it takes problems just inside the exactness bound and leaves those just
// outside, the non-integer ones and those with infinities or empty sequences to the float
// fill, and never turns a -0 result into +0.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engines/engines.hpp"
#include "engines/score_only.hpp"
#include "kernels/int_fill.hpp"
#include "kernels/isa.hpp"
#include "kernels/simd.hpp"
#include "kernels/striped_fill.hpp"
#include "model/alphabet.hpp"
#include "model/dp_buffer.hpp"
#include "model/options.hpp"
#include "model/params.hpp"

namespace {

using namespace vireon;

const std::string kSymbols = "ACGT";
constexpr int kN = 4;

struct Problem {
    std::vector<uint8_t> a, b;
    AlignParams params;
};

Problem make_problem(std::mt19937_64& rng, int32_t m, int32_t n, const std::vector<double>& mat,
                     double go_a, double ge_a, double go_b, double ge_b) {
    std::uniform_int_distribution<int> sym(0, kN - 1);
    Problem p;
    p.a.resize(m);
    p.b.resize(n);
    for (auto& c : p.a) c = static_cast<uint8_t>(sym(rng));
    for (auto& c : p.b) c = static_cast<uint8_t>(sym(rng));
    p.params = AlignParams::from_rows(mat.data(), kN, kN, kSymbols, go_a, ge_a, go_b, ge_b);
    return p;
}

// Integer matrix and costs with many ties; open costs >= 0, extend costs of either sign.
Problem random_integer_problem(std::mt19937_64& rng, int32_t m, int32_t n) {
    auto ri = [&](int lo, int hi) { return double(std::uniform_int_distribution<int>(lo, hi)(rng)); };
    std::vector<double> mat(kN * kN);
    const int span = int(ri(1, 6));
    for (double& s : mat) s = ri(-span, span);
    return make_problem(rng, m, n, mat, ri(0, 4), ri(-1, 3), ri(0, 4), ri(-1, 3));
}

struct Outcome {
    uint64_t bits = 0;
    GridCell end{};
    int32_t state = 0;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << std::bit_cast<double>(o.bits) << " at (" << o.end.row << "," << o.end.col
              << ") state " << o.state;
}

template <class T, DpModel M>
FullDpEngineT<T, M> engine_for(const Problem& p, IsaLevel level) {
    FullDpEngineT<T, M> e{};
    e.kernel = level;
    e.traceback = TracebackMode::Scores;
    e.set_problem(p.a, p.b, p.params, 0);
    return e;
}

// What a fill reports that the engine keeps: the end state means nothing for linear models,
// the end cell nothing for global linear ones.
template <DpModel M>
Outcome normalise(Outcome o) {
    if constexpr (!is_affine(M)) {
        o.state = 0;
        if constexpr (!is_local(M)) o.end = GridCell{0, 0};
    }
    return o;
}

template <class T, DpModel M>
Outcome from_args(const StripedFillArgsT<T>& a) {
    return normalise<M>({std::bit_cast<uint64_t>(a.score), GridCell{a.end_i, a.end_j}, a.end_state});
}

// The integer fill (nullopt-like flag when it leaves the problem) and the float score-only
// fill, called directly on the same record.
template <class T, DpModel M>
bool integer_fill(const Problem& p, Outcome& out) {
    auto e = engine_for<T, M>(p, 0);
    DpBufferT<T> buf;
    auto args = striped_fill_args(e, buf);
    if (!int_score_only<T>(args, !is_affine(M))) return false;
    EXPECT_EQ(args.striped, 0);
    out = from_args<T, M>(args);
    return true;
}

template <class T, DpModel M>
Outcome float_fill(const Problem& p) {
    auto e = engine_for<T, M>(p, 0);
    DpBufferT<T> buf;
    auto args = striped_fill_args(e, buf);
    if constexpr (is_affine(M)) striped_affine_score_only<T>(args);
    else striped_linear_score_only<T>(args);
    return from_args<T, M>(args);
}

template <class T, DpModel M>
Outcome full_table(const Problem& p) {
    auto e = engine_for<T, M>(p, kIsaScalarFallback);
    DpBufferT<T> buf;
    e.compute_viterbi(buf);
    return normalise<M>({std::bit_cast<uint64_t>(e.score()), e.end_cell, e.end_state});
}

template <class T, DpModel M>
Outcome score_only_at(const Problem& p, IsaLevel level) {
    auto e = engine_for<T, M>(p, level);
    DpBufferT<T> buf;
    compute_viterbi_score(e, buf);
    return normalise<M>({std::bit_cast<uint64_t>(e.score()), e.end_cell, e.end_state});
}

template <class T, DpModel M>
void check_random(uint64_t seed) {
    std::mt19937_64 rng(seed);
    const int32_t ms[] = {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 33};
    const int32_t ns[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 15, 16, 17, 31, 32, 33, 63, 64, 65, 130};
    int taken = 0, failures = 0;
    for (int rep = 0; rep < 3; ++rep) {
        for (const int32_t m : ms) {
            for (const int32_t n : ns) {
                const Problem p = random_integer_problem(rng, m, n);
                Outcome got;
                if (!integer_fill<T, M>(p, got)) {
                    // Only a global zero that a -0 border may have signed is left.
                    const Outcome ref = full_table<T, M>(p);
                    EXPECT_TRUE(!is_local(M) && std::bit_cast<double>(ref.bits) == 0.0)
                        << "m=" << m << " n=" << n;
                    continue;
                }
                ++taken;
                const Outcome ref = full_table<T, M>(p);
                const Outcome flt = float_fill<T, M>(p);
                const Outcome s0 = score_only_at<T, M>(p, 0);
                const Outcome sf = score_only_at<T, M>(p, kIsaScalarFallback);
                if (!(got == ref && flt == ref && s0 == ref && sf == ref) && ++failures <= 5)
                    ADD_FAILURE() << "m=" << m << " n=" << n << ": integer " << got << ", float "
                                  << flt << ", full table " << ref;
            }
        }
    }
    EXPECT_EQ(failures, 0);
    EXPECT_GT(taken, 600);
}

TEST(IntFill, NwLinearFloat) { check_random<float, DpModel::NwLinear>(21); }
TEST(IntFill, SwLinearFloat) { check_random<float, DpModel::SwLinear>(22); }
TEST(IntFill, NwAffineFloat) { check_random<float, DpModel::NwAffine>(23); }
TEST(IntFill, SwAffineFloat) { check_random<float, DpModel::SwAffine>(24); }
TEST(IntFill, NwLinearDouble) { check_random<double, DpModel::NwLinear>(25); }
TEST(IntFill, SwLinearDouble) { check_random<double, DpModel::SwLinear>(26); }
TEST(IntFill, NwAffineDouble) { check_random<double, DpModel::NwAffine>(27); }
TEST(IntFill, SwAffineDouble) { check_random<double, DpModel::SwAffine>(28); }

// The bound (m + n + 8) * (max |score| + max open + max extend) < 2^24: with m = n = 10 it
// admits a sum of 599186 and not 599187.  Just inside, the values reach millions and the
// results are still the float fills'.
template <class T, DpModel M>
void check_bound() {
    std::mt19937_64 rng(31);
    for (const double total : {599186.0, 599187.0}) {
        const double go = is_affine(M) ? 3.0 : 0.0, ge = 2.0, s = total - go - ge;
        for (int rep = 0; rep < 20; ++rep) {
            std::vector<double> mat(kN * kN);
            for (int k = 0; k < kN * kN; ++k)
                mat[k] = k % (kN + 1) == 0 ? s : (rep + k) % 3 == 0 ? -s : double(k - 7);
            const Problem p = make_problem(rng, 10, 10, mat, go, ge, 1.0, 1.0);
            Outcome got;
            const bool taken = integer_fill<T, M>(p, got);
            EXPECT_EQ(taken, total == 599186.0) << total;
            if (taken) {
                EXPECT_EQ(got, (full_table<T, M>(p)));
                EXPECT_EQ(got, (float_fill<T, M>(p)));
            }
        }
    }
}

TEST(IntFill, BoundNwAffine) {
    check_bound<float, DpModel::NwAffine>();
    check_bound<double, DpModel::NwAffine>();
}
TEST(IntFill, BoundSwAffine) {
    check_bound<float, DpModel::SwAffine>();
    check_bound<double, DpModel::SwAffine>();
}
TEST(IntFill, BoundLinear) {
    check_bound<float, DpModel::NwLinear>();
    check_bound<double, DpModel::SwLinear>();
}

// Problems the integer fill must leave to the float fill; the score-only call still gives
// the full-table results.
template <class T, DpModel M>
void check_left(const Problem& p, const char* what) {
    Outcome got;
    EXPECT_FALSE((integer_fill<T, M>(p, got))) << what;
    EXPECT_EQ((score_only_at<T, M>(p, 0)), (full_table<T, M>(p))) << what;
}

TEST(IntFill, LeavesOtherProblemsToTheFloatFill) {
    const double inf = std::numeric_limits<double>::infinity();
    std::mt19937_64 rng(41);
    const std::vector<double> ints = {2, -1, -1, -1, -1, 2, -1, -1, -1, -1, 2, -1, -1, -1, -1, 2};
    std::vector<double> half = ints, minf = ints, tiny = ints;
    half[5] = 1.5;
    minf[1] = -inf;
    tiny[3] = 1e-30;
    struct Case {
        const char* what;
        int32_t m, n;
        std::vector<double> mat;
        double go_a, ge_a, go_b, ge_b;
        bool affine_only;  // a cost only the affine models read
    };
    const Case cases[] = {
        {"fractional score", 9, 13, half, 3, 1, 3, 1, false},
        {"-inf score", 9, 13, minf, 3, 1, 3, 1, false},
        {"tiny score", 9, 13, tiny, 3, 1, 3, 1, false},
        {"fractional extend", 9, 13, ints, 3, 0.5, 3, 1, false},
        {"+inf extend", 9, 13, ints, 3, inf, 3, 1, false},
        {"fractional open", 9, 13, ints, 2.5, 1, 3, 1, true},
        {"+inf open", 9, 13, ints, 3, 1, inf, 1, true},
        {"negative open", 9, 13, ints, 3, 1, -1, 1, true},
        {"empty a", 0, 13, ints, 3, 1, 3, 1, false},
        {"empty b", 9, 0, ints, 3, 1, 3, 1, false},
        {"both empty", 0, 0, ints, 3, 1, 3, 1, false},
        {"extend too large", 9, 13, ints, 0, 1 << 20, 0, 1, false},
    };
    for (const Case& c : cases) {
        const Problem p = make_problem(rng, c.m, c.n, c.mat, c.go_a, c.ge_a, c.go_b, c.ge_b);
        check_left<float, DpModel::NwAffine>(p, c.what);
        check_left<double, DpModel::SwAffine>(p, c.what);
        if (!c.affine_only) {
            check_left<float, DpModel::SwLinear>(p, c.what);
            check_left<double, DpModel::NwLinear>(p, c.what);
        }
    }
}

// Zero gap costs give borders -(k * 0 + 0) = -0, and with a mismatch at (1, 1) the float
// fill's global score is that -0 (X and Y open from the borders); the integer fill must
// leave it.  With nonzero costs a zero score is +0 and the integer fill keeps it.
TEST(IntFill, SignedZeroResults) {
    std::mt19937_64 rng(51);
    std::vector<double> mat(kN * kN, -1.0);
    Problem p = make_problem(rng, 1, 1, mat, 0, 0, 0, 0);
    p.a = {0};
    p.b = {1};
    auto check_neg_zero = [&]<class T, DpModel M>() {
        const Outcome ref = full_table<T, M>(p);
        ASSERT_EQ(ref.bits, std::bit_cast<uint64_t>(-0.0));
        Outcome got;
        EXPECT_FALSE((integer_fill<T, M>(p, got)));
        EXPECT_EQ((score_only_at<T, M>(p, 0)), ref);
    };
    check_neg_zero.operator()<float, DpModel::NwAffine>();
    check_neg_zero.operator()<double, DpModel::NwAffine>();
    check_neg_zero.operator()<float, DpModel::NwLinear>();
    check_neg_zero.operator()<double, DpModel::NwLinear>();

    std::vector<double> zero(kN * kN, 0.0);
    Problem q = make_problem(rng, 1, 1, zero, 1, 1, 1, 1);
    auto check_pos_zero = [&]<class T, DpModel M>() {
        Outcome got;
        ASSERT_TRUE((integer_fill<T, M>(q, got)));
        EXPECT_EQ(got.bits, std::bit_cast<uint64_t>(0.0));
        EXPECT_EQ(got, (full_table<T, M>(q)));
    };
    check_pos_zero.operator()<float, DpModel::NwAffine>();
    check_pos_zero.operator()<double, DpModel::NwLinear>();

    // Local results are never -0, whatever the zeros: the integer fill keeps them.
    std::vector<double> signed_zeros(kN * kN, -0.0);
    for (int k = 0; k < kN * kN; k += 3) signed_zeros[k] = k % 2 ? 1.0 : 0.0;
    for (int rep = 0; rep < 20; ++rep) {
        const Problem r = make_problem(rng, 5 + rep, 3 + 2 * rep, signed_zeros, 0, 0, 0, -0.0);
        Outcome got;
        ASSERT_TRUE((integer_fill<float, DpModel::SwAffine>(r, got)));
        EXPECT_EQ(got, (full_table<float, DpModel::SwAffine>(r)));
        ASSERT_TRUE((integer_fill<double, DpModel::SwLinear>(r, got)));
        EXPECT_EQ(got, (full_table<double, DpModel::SwLinear>(r)));
    }
}

// The int32 lanes of the vector layer against plain integer code, lane by lane: both
// maxima (max_pos over its whole stated range, its ends included), compare, select and
// the lane shift.
TEST(IntLanes, MatchScalarIntegers) {
    using simd::native::i32x4;
    const int32_t lo = 1 << 23, hi = (1 << 30) + (1 << 29);  // inside [2^23, 2^31 - 2^23)
    const int32_t xs[][4] = {{lo, hi, 1 << 30, (1 << 30) + 1},
                             {lo + 1, hi - 1, 1 << 30, 1 << 30},
                             {-5, 7, 0, -(1 << 29)},
                             {-6, 7, 1, 1 << 29}};
    for (const auto& a : xs) {
        for (const auto& b : xs) {
            const i32x4 va = i32x4::load(a), vb = i32x4::load(b);
            int32_t mx[4], sel[4], sh[4];
            store(mx, max(va, vb));
            const int gt = movemask(cmpgt(va, vb));
            store(sel, select(cmpgt(va, vb), vb, va));
            store(sh, shift_up(va, 42));
            for (int l = 0; l < 4; ++l) {
                EXPECT_EQ(mx[l], std::max(a[l], b[l]));
                EXPECT_EQ((gt >> l) & 1, a[l] > b[l] ? 1 : 0);
                EXPECT_EQ(sel[l], a[l] > b[l] ? b[l] : a[l]);
                EXPECT_EQ(sh[l], l == 0 ? 42 : a[l - 1]);
            }
            if (a[0] >= lo && b[0] >= lo) {  // the first two rows lie in max_pos's range
                store(mx, max_pos(va, vb));
                for (int l = 0; l < 4; ++l) EXPECT_EQ(mx[l], std::max(a[l], b[l]));
            }
            EXPECT_EQ(any(cmpeq(va, vb)), a[0] == b[0] || a[1] == b[1] || a[2] == b[2] || a[3] == b[3]);
        }
    }
}

}  // namespace
