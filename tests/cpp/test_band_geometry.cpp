// Bands hold their guide path: banded Viterbi results on random problems against an
// independent path scorer, against the full table, and against the window rule bands had
// before (kept in the reference only), which must still give the same bits wherever its
// result was right.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "affine_reference.hpp"
#include "engines/engines.hpp"
#include "engines/guide.hpp"

using namespace vireon;
using affine_test::Gotoh;
using affine_test::Kind;
using affine_test::Problem;

namespace {

template <class E>
E make_engine(int traceback) {
    E e{};
    e.hb_cutoff = 512;
    e.lanes = 1;
    e.traceback = static_cast<TracebackMode>(traceback);
    e.kernel = -1;
    return e;
}

template <class E>
double banded_score(const Problem& p) {
    auto e = make_engine<E>(0);
    e.set_problem(p.a, p.b, p.params, p.bw, p.guide);
    DpBufferT<typename E::value_type> buf;
    e.compute_viterbi(buf);
    return e.score();
}

// The linear engines read no open cost; the reference takes them as affine with open 0,
// which gives the same values (v - 0 is v).
Problem as_linear(Problem p) {
    p.params.gap_open_a = 0.0;
    p.params.gap_open_b = 0.0;
    return p;
}

// Score of the path that two gapped rows of codes spell (255 marks a gap), summed in T in
// path order as a fill would; used with integer parameters, where every sum is exact.
template <class T>
T path_score(const Problem& p, const std::vector<int>& ra, const std::vector<int>& rb, bool affine) {
    const int N = p.params.alphabet->size;
    T total = 0;
    char prev = 'M';
    for (std::size_t k = 0; k < ra.size(); ++k) {
        const char step = ra[k] < 0 ? 'Y' : (rb[k] < 0 ? 'X' : 'M');
        if (step == 'M') {
            total += static_cast<T>(p.params.matrix[N * ra[k] + rb[k]]);
        } else if (step == 'X') {
            total -= static_cast<T>(p.params.gap_extend_b);
            if (affine && prev != 'X') total -= static_cast<T>(p.params.gap_open_b);
        } else {
            total -= static_cast<T>(p.params.gap_extend_a);
            if (affine && prev != 'Y') total -= static_cast<T>(p.params.gap_open_a);
        }
        prev = step;
    }
    return total;
}

// A random path through the whole problem as gapped rows, and the guide it gives.
void random_path(std::mt19937& rng, const Problem& p, std::vector<int>& ra, std::vector<int>& rb,
                 std::string& sa, std::string& sb) {
    const std::size_t m = p.a.size(), n = p.b.size();
    std::size_t i = 0, j = 0;
    ra.clear(), rb.clear(), sa.clear(), sb.clear();
    std::uniform_int_distribution<int> pick(0, 3);
    while (i < m || j < n) {
        int mv = pick(rng);  // 0, 1 diagonal, 2 vertical, 3 horizontal
        if (i == m) mv = 3;
        if (j == n) mv = 2;
        if (mv <= 1) {
            ra.push_back(p.a[i++]), rb.push_back(p.b[j++]), sa += 'a', sb += 'b';
        } else if (mv == 2) {
            ra.push_back(p.a[i++]), rb.push_back(-1), sa += 'a', sb += '-';
        } else {
            ra.push_back(-1), rb.push_back(p.b[j++]), sa += '-', sb += 'b';
        }
    }
}

template <class T, DpModel Mo>
void guide_paths_stay_in_their_band(unsigned seed) {
    constexpr bool affine = is_affine(Mo);
    std::mt19937 rng(seed);
    std::vector<int> ra, rb;
    std::string sa, sb;
    for (int rep = 0; rep < 300; ++rep) {
        Problem p = affine_test::random_problem(rng, Kind::IntegerTies, 9, 9);
        if (!affine) p = as_linear(p);
        random_path(rng, p, ra, rb, sa, sb);
        p.guide = guide_j_from_aligned(sa, sb);
        const T want = path_score<T>(p, ra, rb, affine);
        for (int bw = 0; bw <= 3; ++bw) {
            p.bw = bw;
            const double got = banded_score<BandedDpEngineT<T, Mo>>(p);
            ASSERT_GE(got, static_cast<double>(want)) << "rep " << rep << " bw " << bw << " " << sa
                                                      << " / " << sb;
        }
    }
}

TEST(BandHoldsGuidePath, RandomGappedStringsLinearFloat) {
    guide_paths_stay_in_their_band<float, DpModel::NwLinear>(1);
}
TEST(BandHoldsGuidePath, RandomGappedStringsLinearDouble) {
    guide_paths_stay_in_their_band<double, DpModel::NwLinear>(2);
}
TEST(BandHoldsGuidePath, RandomGappedStringsAffineFloat) {
    guide_paths_stay_in_their_band<float, DpModel::NwAffine>(3);
}
TEST(BandHoldsGuidePath, RandomGappedStringsAffineDouble) {
    guide_paths_stay_in_their_band<double, DpModel::NwAffine>(4);
}

// The guide of a full-table traceback's own alignment: its band holds an optimal path, so
// at every half-width the banded score is the full-table score, bit for bit.
template <class T, DpModel Mo>
void traceback_guides_keep_the_optimum(unsigned seed) {
    std::mt19937 rng(seed);
    for (int rep = 0; rep < 300; ++rep) {
        Problem p = affine_test::random_problem(
            rng, rep % 2 ? Kind::IntegerTies : Kind::FloatRounding, 12, 12);
        auto full = make_engine<FullDpEngineT<T, Mo>>(1);
        full.set_problem(p.a, p.b, p.params, 0);
        DpBufferT<T> buf;
        full.compute_viterbi(buf);
        const auto rows = traceback_strings(full, buf);
        p.guide = guide_j_from_aligned(rows.first, rows.second);
        // The engine's own guide of that path is the same one.
        ASSERT_EQ(traceback_guide(full, buf), p.guide)
            << "rep " << rep << " " << rows.first << " / " << rows.second;
        for (int bw = 0; bw <= 3; ++bw) {
            p.bw = bw;
            const double got = banded_score<BandedDpEngineT<T, Mo>>(p);
            ASSERT_EQ(got, full.score())
                << "rep " << rep << " bw " << bw << " " << rows.first << " / " << rows.second;
        }
    }
}

TEST(BandHoldsGuidePath, TracebackGuidesLinearFloat) {
    traceback_guides_keep_the_optimum<float, DpModel::NwLinear>(11);
}
TEST(BandHoldsGuidePath, TracebackGuidesLinearDouble) {
    traceback_guides_keep_the_optimum<double, DpModel::NwLinear>(12);
}
TEST(BandHoldsGuidePath, TracebackGuidesAffineFloat) {
    traceback_guides_keep_the_optimum<float, DpModel::NwAffine>(13);
}
TEST(BandHoldsGuidePath, TracebackGuidesAffineDouble) {
    traceback_guides_keep_the_optimum<double, DpModel::NwAffine>(14);
}

// Against the old window rule.  At half-width >= 1 the windows differ only in the last row
// of a global band whose guide ends short of n - where the old rule left (m, n) out and
// scored -inf - so every finite old result must come back bit for bit, and every local
// one.  At half-width 0 each row now also holds the next row's entry column: the band only
// grows, so no result can fall.
template <class T, DpModel Mo>
void old_rule_results_are_kept(unsigned seed) {
    constexpr bool local = is_local(Mo);
    std::mt19937 rng(seed);
    int kept = 0, mended = 0;
    for (int rep = 0; rep < 600; ++rep) {
        Problem p = affine_test::random_problem(
            rng, rep % 2 ? Kind::IntegerTies : Kind::FloatRounding, 10, 10);
        affine_test::random_band(rng, p);
        if (!is_affine(Mo)) p = as_linear(p);
        const double got = banded_score<BandedDpEngineT<T, Mo>>(p);
        p.old_band_rule = false;
        const Gotoh<T> now(p, local, true);
        ASSERT_TRUE(affine_test::same_bits(static_cast<double>(now.score), got)) << "rep " << rep;
        p.old_band_rule = true;
        const Gotoh<T> old(p, local, true);
        const double before = static_cast<double>(old.score);
        if (p.bw == 0) {
            ASSERT_GE(got, before) << "rep " << rep;
        } else if (before != -std::numeric_limits<double>::infinity()) {
            ASSERT_TRUE(affine_test::same_bits(before, got)) << "rep " << rep << ": " << before
                                                              << " became " << got;
            ++kept;
        } else {
            ASSERT_GT(got, before);  // a guide from 0 to its end always leaves a path now
            ++mended;
        }
    }
    EXPECT_GT(kept, 100);
    if (!local) EXPECT_GT(mended, 5);
}

TEST(BandOldRule, LinearGlobal) {
    old_rule_results_are_kept<float, DpModel::NwLinear>(21);
    old_rule_results_are_kept<double, DpModel::NwLinear>(22);
}
TEST(BandOldRule, LinearLocal) {
    old_rule_results_are_kept<float, DpModel::SwLinear>(23);
    old_rule_results_are_kept<double, DpModel::SwLinear>(24);
}
TEST(BandOldRule, AffineGlobal) {
    old_rule_results_are_kept<float, DpModel::NwAffine>(25);
    old_rule_results_are_kept<double, DpModel::NwAffine>(26);
}
TEST(BandOldRule, AffineLocal) {
    old_rule_results_are_kept<float, DpModel::SwAffine>(27);
    old_rule_results_are_kept<double, DpModel::SwAffine>(28);
}

}  // namespace
