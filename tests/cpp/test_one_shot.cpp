// One-shot functions at the C++ level, so that the sanitizer and cross builds run the whole
// frame (guide, encoding, engine choice, fill, gradient) on awkward inputs: empty sequences,
// guides from aligned strings of the wrong shape, bands at the edges of the 32-bit range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "float_double.hpp"
#include "pairs/one_shot.hpp"

using namespace vireon;

namespace {

AlignParams dna_params() {
    std::vector<double> mat(16, -1.0);
    for (int c = 0; c < 4; ++c) mat[c * 4 + c] = 2.0;
    return AlignParams::from_rows(mat.data(), 4, 4, "ACGT", 3.0, 1.0, 2.0, 0.5);
}

template <class F>
std::string error_of(F&& fn) {
    try {
        fn();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// Every one of the 24 functions on one problem: returns the values in a fixed order.
std::vector<double> all_values(const std::string& a, const std::string& b, const AlignParams& p,
                               int32_t band, const std::string& al_a, const std::string& al_b,
                               const std::string& kernel = "auto") {
    std::vector<double> out;
    auto run = [&]<class T, DpModel M>() {
        out.push_back(one_shot_score<T, M>(a, b, p, band, al_a, al_b, kernel));
        out.push_back(one_shot_hard_grad<T, M>(a, b, p, band, al_a, al_b, kernel).value);
        out.push_back(one_shot_soft_grad<T, M>(a, b, p, band, al_a, al_b, kernel).value);
    };
    vireon_test::for_each_type_and_model(run);
    return out;
}

}  // namespace

TEST(OneShot, BadGuidesNeverReachAnEngine) {
    const AlignParams p = dna_params();
    struct Case {
        const char *a, *b, *al_a, *al_b;
        int32_t band;
        const char* message;
    };
    const Case cases[] = {
        {"ACGT", "AC", "AC", "AC", 1, "vireon: guide_j has 3 entries, expected m+1 = 5"},
        {"ACGT", "AC", "ACGTACGT", "ACGTACGT", 0, "vireon: guide_j has 9 entries"},
        {"ACGT", "AC", "A-CGT", "AAC-G", 1, "vireon: aligned_b holds 4 symbols, expected n = 2"},
        // Symbols of b after the last symbol of a leave no guide entry: only the count of
        // aligned_b's own symbols tells.
        {"ACGT", "AC", "ACGT--", "AC--GT", 1, "vireon: aligned_b holds 4 symbols, expected n = 2"},
        {"ACGT", "AC", "ACGT", "AC--", -1, "vireon: band half-width must be >= 0, got -1"},
        {"ACGT", "AC", "", "", std::numeric_limits<int32_t>::max(),
         "vireon: band half-width 2147483647 plus length of sequence b 2"},
    };
    for (const Case& c : cases) {
        const std::string err = error_of([&] { all_values(c.a, c.b, p, c.band, c.al_a, c.al_b); });
        EXPECT_EQ(err.rfind(c.message, 0), 0u) << c.al_a << " / " << c.al_b << ": " << err;
    }
    // Each function refuses on its own, not only the first one all_values calls.
    EXPECT_THROW((one_shot_soft_grad<double, DpModel::SwAffine>("ACGT", "AC", p, 1, "AC", "AC", "auto")),
                 std::invalid_argument);
    EXPECT_THROW((one_shot_hard_grad<float, DpModel::NwAffine>("ACGT", "AC", p, 0, "A-CGT", "AAC-G", "auto")),
                 std::invalid_argument);
    // A negative band without a guide means full tables, and is not a band at all.
    EXPECT_EQ(all_values("ACGT", "AC", p, -7, "", ""), all_values("ACGT", "AC", p, 0, "", ""));
}

TEST(OneShot, EmptyAndEdgeProblems) {
    const AlignParams p = dna_params();
    const std::vector<double> both_empty = all_values("", "", p, 0, "", "");
    for (double x : both_empty) EXPECT_EQ(x, 0.0);
    EXPECT_EQ(all_values("", "", p, 3, "", ""), both_empty);
    // "--" over "AC" spells an empty a and a b of length 2: the guide [0], the same as the
    // diagonal of m = 0.
    EXPECT_EQ(all_values("", "AC", p, 2, "--", "AC"), all_values("", "AC", p, 2, "", ""));
    EXPECT_EQ(all_values("", "AC", p, 2, "", ""), all_values("", "AC", p, 0, "", ""));
    // A guide that pairs a symbol of a with one of an empty b.
    EXPECT_EQ(error_of([&] { all_values("A", "", p, 0, "A", "C"); }),
              "vireon: aligned_b holds 1 symbols, expected n = 0 (n = length of sequence b)");
}

TEST(OneShot, ValuesOnSmallProblems) {
    const AlignParams p = dna_params();
    // Global linear, one gap step in b costs 0.5: ACGT/AGT = 3 matches - 0.5.
    EXPECT_EQ((one_shot_score<double, DpModel::NwLinear>("ACGT", "AGT", p, 0, "", "", "auto")), 5.5);
    // Global affine: 3 matches - (2 + 0.5).
    EXPECT_EQ((one_shot_score<float, DpModel::NwAffine>("ACGT", "AGT", p, 0, "", "", "auto")), 3.5);
    // m = 0: a horizontal run of n steps.
    EXPECT_EQ((one_shot_score<float, DpModel::NwAffine>("", "ACG", p, 0, "", "", "scalar_fallback")),
              -(3.0 + 3 * 1.0));
    const ScoreGrad hard = one_shot_hard_grad<double, DpModel::NwAffine>("", "ACG", p, 0, "", "", "auto");
    EXPECT_EQ(hard.value, -6.0);
    EXPECT_EQ(hard.grad.alphabet, p.alphabet);
    EXPECT_EQ(hard.grad.gap_open_a, -1.0);
    EXPECT_EQ(hard.grad.gap_extend_a, -3.0);
    // Band 0 around the given path, and a band that covers everything equals full tables.
    EXPECT_EQ((one_shot_score<double, DpModel::NwLinear>("ACGT", "AC", p, 0, "ACGT", "AC--", "auto")), 3.0);
    EXPECT_EQ(all_values("ACGTTGCA", "AGTTCA", p, 100, "", ""), all_values("ACGTTGCA", "AGTTCA", p, 0, "", ""));
}

// Around the 512-row cutoff the full global affine engines switch from the pointer fill to
// the linear-memory traceback; on both sides the hard gradient is the count along the path
// whose score is returned, and the vector kernels agree with the scalar code.
TEST(OneShot, GlobalAffineAroundTheLinearMemoryCutoff) {
    // Quarter values: every path sum is exact in float, so gradient . params == score.
    const std::vector<double> mat = {1.5, -0.75, -0.25, -1.0, -0.75, 2.0, -1.25, 0.5,
                                     -0.25, -1.25, 1.75, -0.5, -1.0, 0.5, -0.5, 2.25};
    const AlignParams p = AlignParams::from_rows(mat.data(), 4, 4, "ACGT", 2.5, 0.75, 1.25, 0.5);
    uint32_t state = 12345;
    auto seq = [&state](int len) {
        std::string s;
        for (int k = 0; k < len; ++k) {
            state = state * 1664525u + 1013904223u;
            s += "ACGT"[state >> 30];
        }
        return s;
    };
    auto paired = [&p](const AlignParams& g) {
        double s = g.gap_open_a * p.gap_open_a + g.gap_extend_a * p.gap_extend_a +
                   g.gap_open_b * p.gap_open_b + g.gap_extend_b * p.gap_extend_b;
        for (std::size_t k = 0; k < g.matrix.size(); ++k) s += g.matrix[k] * p.matrix[k];
        return s;
    };
    for (int m : {512, 513}) {
        const std::string a = seq(m), b = seq(37);
        auto check = [&]<class T>() {
            const ScoreGrad r = one_shot_hard_grad<T, DpModel::NwAffine>(a, b, p, 0, "", "", "auto");
            const ScoreGrad s =
                one_shot_hard_grad<T, DpModel::NwAffine>(a, b, p, 0, "", "", "scalar_fallback");
            EXPECT_EQ(paired(r.grad), r.value) << m;
            EXPECT_EQ(r.value, (one_shot_score<T, DpModel::NwAffine>(a, b, p, 0, "", "", "auto")));
            EXPECT_EQ(s.value, r.value) << m;
            EXPECT_EQ(s.grad.matrix, r.grad.matrix) << m;
            EXPECT_EQ(s.grad.gap_open_a, r.grad.gap_open_a);
            EXPECT_EQ(s.grad.gap_open_b, r.grad.gap_open_b);
            EXPECT_EQ(s.grad.gap_extend_a, r.grad.gap_extend_a);
            EXPECT_EQ(s.grad.gap_extend_b, r.grad.gap_extend_b);
            return r.value;
        };
        const double f = check.operator()<float>();
        const double d = check.operator()<double>();
        // The exact carry keeps the optimum; the prefix-max carry never beats it.
        EXPECT_LE(f, d) << m;
        if (m <= 512) EXPECT_EQ(f, d);
    }
}

TEST(OneShot, CompiledWith) {
    const std::string s = compiled_with();
    EXPECT_FALSE(s.empty());
    EXPECT_NE(s.find_first_of("0123456789"), std::string::npos);
}
