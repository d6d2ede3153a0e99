// The weighted sum of per-pair gradients: its checks in order, and the sum against a plain
// loop over the entries in pair order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch/weighted_grad.hpp"

using namespace vireon;

namespace {

AlignParams grad_over(const char* symbols, double start) {
    const size_t n = std::strlen(symbols);
    std::vector<double> m(n * n);
    for (size_t k = 0; k < m.size(); ++k) m[k] = start + 0.37 * static_cast<double>(k) - 1.1;
    return AlignParams::from_rows(m.data(), n, n, symbols, start + 0.5, start - 0.25, -start, start * 3.0);
}

// The exception text f throws as type E, "" when it throws nothing (another type fails).
template <class E, class F>
std::string thrown_text(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "";
}

// Every entry and gap field of p, in one vector.
std::vector<double> fields(const AlignParams& p) {
    std::vector<double> v = p.matrix;
    v.insert(v.end(), {p.gap_open_a, p.gap_extend_a, p.gap_open_b, p.gap_extend_b});
    return v;
}

// Bit equality that also holds for NaN.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(WeightedGrad, ChecksInOrder) {
    const AlignParams g = grad_over("ACGT", 1.0);
    const std::vector<WeightedGradItem> none;
    const double w3[] = {1, 2, 3};
    for (const uint64_t count : {0, 3})
        EXPECT_EQ(thrown_text<std::logic_error>([&] { weighted_grad_sum(none, w3, count); }),
                  "vireon: empty batch has no alphabet");

    const std::vector<WeightedGradItem> three = {{g.alphabet, &g}, {g.alphabet, nullptr}, {g.alphabet, &g}};
    // A wrong weight count is reported before a missing gradient.
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { weighted_grad_sum(three, w3, 2); }),
              "vireon: weighted_grad() needs one weight per pair (got 2 weights for 3 pairs)");
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { weighted_grad_sum(three, w3, 4); }),
              "vireon: weighted_grad() needs one weight per pair (got 4 weights for 3 pairs)");
    // A missing gradient anywhere, also after valid ones.
    EXPECT_EQ(thrown_text<std::logic_error>([&] { weighted_grad_sum(three, w3, 3); }),
              "vireon: gradient not computed; call compute_grad() first");
    const std::vector<WeightedGradItem> none_valid = {{g.alphabet, nullptr}};
    EXPECT_EQ(thrown_text<std::logic_error>([&] { weighted_grad_sum(none_valid, w3, 1); }),
              "vireon: gradient not computed; call compute_grad() first");
    // A gradient over another alphabet object cannot be added in.
    const AlignParams other = grad_over("ACGU", 2.0);
    const std::vector<WeightedGradItem> mixed = {{g.alphabet, &g}, {g.alphabet, &other}};
    EXPECT_EQ(thrown_text<std::invalid_argument>([&] { weighted_grad_sum(mixed, w3, 2); }),
              "vireon: cannot combine matrices over different alphabets (\"ACGT\" vs \"ACGU\")");
}

TEST(WeightedGrad, SumsWeightedTermsInPairOrder) {
    const AlignParams g0 = grad_over("ACDEFGHIKLMNPQRSTVWY", 1.0);
    const AlignParams g1 = grad_over("ACDEFGHIKLMNPQRSTVWY", -3.7);
    const AlignParams g2 = grad_over("ACDEFGHIKLMNPQRSTVWY", 1e-9);
    const Alphabet* a = g0.alphabet;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<const AlignParams*> grads;
        std::vector<double> weights;
    };
    const std::vector<Case> cases = {
        {"all ones: the plain sum", {&g0, &g1, &g2}, {1, 1, 1}},
        {"mixed weights, rounding depends on the order", {&g0, &g1, &g2}, {0.1, 1e8, -2.5}},
        {"all zeros: a zero gradient", {&g0, &g1, &g2}, {0, 0, 0}},
        {"one pair", {&g1}, {3.0}},
        {"the same gradient twice counts twice", {&g0, &g0}, {1.5, 1.5}},
        {"weights are not checked", {&g0, &g1}, {nan, -inf}},
    };
    for (const Case& c : cases) {
        std::vector<WeightedGradItem> items;
        for (const AlignParams* g : c.grads) items.push_back({a, g});
        const AlignParams r = weighted_grad_sum(items, c.weights.data(), c.weights.size());
        EXPECT_EQ(r.alphabet, a) << c.what;
        // Reference: start from 0.0 and add weight * entry, pair by pair.
        std::vector<double> expected(fields(g0).size(), 0.0);
        for (size_t i = 0; i < c.grads.size(); ++i) {
            const std::vector<double> f = fields(*c.grads[i]);
            for (size_t k = 0; k < f.size(); ++k) expected[k] += c.weights[i] * f[k];
        }
        const std::vector<double> got = fields(r);
        ASSERT_EQ(got.size(), expected.size()) << c.what;
        for (size_t k = 0; k < got.size(); ++k)
            EXPECT_TRUE(same_bits(got[k], expected[k])) << c.what << ", field " << k << ": " << got[k] << " vs " << expected[k];
    }
    // Nothing of the inputs changes.
    EXPECT_EQ(fields(g0), fields(grad_over("ACDEFGHIKLMNPQRSTVWY", 1.0)));
}
