// The pure rules of the batch schedules (weights, reserve, chunk bounds, longest-first
// costs) on hand-worked examples, and the schedule option text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch/schedule_rules.hpp"
#include "model/options.hpp"

using namespace vireon;

namespace {
using Positions = std::vector<uint64_t>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(ScheduleOption, ParsesExactTexts) {
    EXPECT_EQ(parse_schedule("dynamic"), Schedule::Dynamic);
    EXPECT_EQ(parse_schedule("sorted"), Schedule::Sorted);
    EXPECT_EQ(static_cast<int>(Schedule::Dynamic), 0);
    EXPECT_EQ(static_cast<int>(Schedule::Sorted), 1);
    EXPECT_EQ(sizeof(Schedule), 1u);
    EXPECT_STREQ(schedule_name(Schedule::Dynamic), "dynamic");
    EXPECT_STREQ(schedule_name(Schedule::Sorted), "sorted");
    for (const std::string bad : {"Sorted", "DYNAMIC", "", " sorted", "sorted ", "lpt"}) {
        try {
            parse_schedule(bad);
            ADD_FAILURE() << "accepted \"" << bad << "\"";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "vireon: unknown schedule \"" + bad + "\" (expected \"dynamic\" or \"sorted\")");
        }
    }
}

TEST(ScheduleRules, LongPairBoost) {
    struct Case {
        uint64_t la, lb;
        double ratio, lo, hi;
        double factor;   // expected weight / cells
        const char* what;
    };
    const Case cases[] = {
        {499, 499, 2.0, 500, 1700, 1.0, "effective length 500 = weight_lo keeps its cells"},
        {1099, 1099, 2.0, 500, 1700, 1.5, "halfway between weight_lo and weight_hi"},
        {799, 799, 2.0, 500, 1700, 1.25, "a quarter of the way"},
        {1699, 1699, 2.0, 500, 1700, 2.0, "effective length 1700 = weight_hi"},
        {2999, 2999, 2.0, 500, 1700, 2.0, "beyond weight_hi"},
        {99, 9999, 3.0, 500, 1700, 1.0 + 2.0 * (500.0 / 1200.0), "effective length 1000 of 100 x 10000"},
        {1099, 1099, 1.0, 500, 1700, 1.0, "ratio 1: plain cells"},
        {1099, 1099, 0.5, 500, 1700, 1.0, "ratio below 1: plain cells"},
        {1099, 1099, 2.0, 1700, 1700, 1.0, "weight_hi = weight_lo: plain cells"},
        {1099, 1099, 2.0, 1700, 500, 1.0, "weight_hi below weight_lo: plain cells"},
        {0, 0, 2.0, 500, 1700, 1.0, "two empty sequences: one cell"},
        {1099, 1099, kNaN, 500, 1700, 1.0, "NaN ratio"},
        {1099, 1099, 2.0, kNaN, 1700, 1.0, "NaN weight_lo"},
        {1099, 1099, 2.0, -kInf, 1700, 1.0, "infinite weight_lo gives NaN t"},
        {499, 499, kInf, 500, 1700, 1.0, "infinite ratio times t = 0"},
    };
    for (const Case& c : cases) {
        const double cells = (static_cast<double>(c.la) + 1) * (static_cast<double>(c.lb) + 1);
        const double w = sorted_weight(c.la, c.lb, c.ratio, c.lo, c.hi);
        EXPECT_DOUBLE_EQ(w, cells * c.factor) << c.what;
    }
    // Exact values where the arithmetic is exact.
    EXPECT_EQ(sorted_weight(499, 499, 2.0, 500, 1700), 250000.0);
    EXPECT_EQ(sorted_weight(1099, 1099, 2.0, 500, 1700), 1.5 * 1100 * 1100);
    EXPECT_EQ(sorted_weight(1699, 1699, 2.0, 500, 1700), 2.0 * 1700 * 1700);
    // An infinite ratio past weight_lo is an infinite weight, which still sorts.
    EXPECT_EQ(sorted_weight(1099, 1099, kInf, 500, 1700), kInf);
}

TEST(ScheduleRules, ReserveFraction) {
    EXPECT_EQ(clamp_reserve_frac(-0.2), 0.0);
    EXPECT_EQ(clamp_reserve_frac(0.0), 0.0);
    EXPECT_EQ(clamp_reserve_frac(kNaN), 0.0);
    EXPECT_EQ(clamp_reserve_frac(0.3), 0.3);
    EXPECT_EQ(clamp_reserve_frac(0.5), 0.5);
    EXPECT_EQ(clamp_reserve_frac(0.9), 0.5);
    EXPECT_EQ(clamp_reserve_frac(kInf), 0.5);

    // Weights 1, 2, 3, 4, 10 (given out of order), total 20, two workers.
    const std::vector<double> w = {4, 1, 10, 3, 2};
    const Positions order = sorted_phase_order(w);
    EXPECT_EQ(order, (Positions{1, 4, 3, 0, 2}));
    struct Case {
        double frac;
        uint64_t reserve;
    };
    // 0.1: target 2 is reached by the second task (1 + 2). 0.25: target 5, reached by the
    // third (1 + 2 + 3). 0.5 and above: target 10, but three reserve tasks leave only the two
    // the workers need.
    for (const Case c : {Case{-1.0, 0}, Case{0.0, 0}, Case{kNaN, 0}, Case{0.1, 2}, Case{0.25, 3},
                         Case{0.5, 3}, Case{0.9, 3}})
        EXPECT_EQ(reserve_count(w, order, c.frac, 2), c.reserve) << c.frac;
    // With as many workers as tasks there is never a reserve.
    for (const double frac : {0.0, 0.3, 0.5, 2.0}) EXPECT_EQ(reserve_count(w, order, frac, 5), 0u);
    // One worker: the reserve takes at most n - 1 tasks.
    const std::vector<double> heavy_last = {1, 1, 1, 100};
    EXPECT_EQ(reserve_count(heavy_last, sorted_phase_order(heavy_last), 0.5, 1), 3u);
}

TEST(ScheduleRules, ChunkBounds) {
    struct Case {
        const char* what;
        std::vector<double> weights;
        int32_t workers;
        double frac;
        Positions order, bounds;
        uint64_t reserve;
    };
    const std::vector<Case> cases = {
        {"1,1,1,1,100 over 3: one chunk holds all five, two are empty",
         {1, 1, 100, 1, 1}, 3, 0.0, {0, 1, 3, 4, 2}, {0, 5, 5, 5}, 0},
        {"equal weights, one task per worker", {7, 7, 7, 7}, 4, 0.4, {0, 1, 2, 3}, {0, 1, 2, 3, 4}, 0},
        {"equal weights, two tasks per worker", {1, 1, 1, 1, 1, 1}, 3, 0.0, {0, 1, 2, 3, 4, 5}, {0, 2, 4, 6}, 0},
        {"a heavy task crossing two thresholds closes one chunk",
         {1, 1, 10, 1, 1, 1}, 4, 0.0, {0, 1, 3, 4, 5, 2}, {0, 4, 6, 6, 6}, 0},
        {"one worker: one chunk after the reserve", {5, 1, 3, 2}, 1, 0.25, {1, 3, 2, 0}, {2, 4}, 2},
        {"reserve of the lightest, chunks over the rest", {4, 1, 10, 3, 2}, 2, 0.25, {1, 4, 3, 0, 2}, {3, 5, 5}, 3},
        {"one task", {3}, 1, 0.5, {0}, {0, 1}, 0},
    };
    for (const Case& c : cases) {
        const SortedPhasePlan plan = plan_sorted_phase(c.weights, c.workers, c.frac);
        EXPECT_EQ(plan.order, c.order) << c.what;
        EXPECT_EQ(plan.reserve, c.reserve) << c.what;
        EXPECT_EQ(plan.bounds, c.bounds) << c.what;
        EXPECT_EQ(chunk_bounds(c.weights, plan.order, plan.reserve, c.workers), c.bounds) << c.what;
    }
    // The first example's chunk 0 runs from its last position down: the weight-100 task first.
    const std::vector<double> w = {1, 1, 100, 1, 1};
    const SortedPhasePlan plan = plan_sorted_phase(w, 3, 0.0);
    EXPECT_EQ(w[plan.order[plan.bounds[1] - 1]], 100.0);
    // Fewer than one worker is one worker.
    EXPECT_EQ(plan_sorted_phase({1, 2}, 0, 0.0).bounds, (Positions{0, 2}));
}

// Over random weights: the reserve and the chunks partition the order positions, every
// chunk bound but the trailing ones closes a chunk whose running weight reached its share,
// and the reserve never leaves fewer tasks than workers.
TEST(ScheduleRules, PlanPartitionsEveryTask) {
    std::mt19937_64 rng(12345);
    for (int round = 0; round < 300; ++round) {
        const uint64_t n = 1 + rng() % 40;
        const int32_t workers = static_cast<int32_t>(1 + rng() % n);
        std::vector<double> w(n);
        for (double& x : w) x = static_cast<double>(1 + rng() % 1000);
        const double frac = static_cast<double>(rng() % 70) / 100.0;
        const SortedPhasePlan plan = plan_sorted_phase(w, workers, frac);
        ASSERT_EQ(plan.bounds.size(), static_cast<size_t>(workers) + 1);
        EXPECT_EQ(plan.bounds.front(), plan.reserve);
        EXPECT_EQ(plan.bounds.back(), n);
        EXPECT_LE(plan.reserve + static_cast<uint64_t>(workers), n);
        for (size_t k = 1; k < plan.bounds.size(); ++k) EXPECT_LE(plan.bounds[k - 1], plan.bounds[k]);
        std::vector<int> seen(n, 0);
        for (uint64_t p : plan.order) ++seen[p];
        for (int s : seen) EXPECT_EQ(s, 1);
        for (size_t k = 1; k < plan.order.size(); ++k) EXPECT_LE(w[plan.order[k - 1]], w[plan.order[k]]);
        double chunk_total = 0;
        for (uint64_t p = plan.reserve; p < n; ++p) chunk_total += w[plan.order[p]];
        double acc = 0, acc_before = 0;
        uint64_t pos = plan.reserve;
        for (int d = 1; d < workers && plan.bounds[d] < n; ++d) {
            for (; pos < plan.bounds[d]; ++pos) {
                acc_before = acc;
                acc += w[plan.order[pos]];
            }
            const double share = d * chunk_total / workers;
            EXPECT_LE(share, acc) << "bound " << d;
            // The bound is the first task after the previous bound at which the share was
            // reached (a task that reaches two shares closes only one chunk).
            if (plan.bounds[d] - 1 > plan.bounds[d - 1]) EXPECT_GT(share, acc_before) << "bound " << d;
        }
    }
}

TEST(ScheduleRules, LongestFirstCosts) {
    EXPECT_EQ(lpt_cost(100, 50, 10), 101.0 * 21);    // the band's 21 cells per row
    EXPECT_EQ(lpt_cost(100, 5, 10), 101.0 * 6);      // the band is wider than the row
    EXPECT_EQ(lpt_cost(100, 20, 10), 101.0 * 21);    // exactly the row
    EXPECT_EQ(lpt_cost(0, 0, 1), 1.0);
    EXPECT_EQ(lpt_cost(9, 1000, 1), 10.0 * 3);
    // A half-width near the int32 limit cannot overflow: the row bounds it.
    EXPECT_EQ(lpt_cost(100, 50, std::numeric_limits<int32_t>::max()), 101.0 * 51);

    EXPECT_EQ(lpt_order({5, 9, 5, 12}), (Positions{3, 1, 0, 2}));
    EXPECT_EQ(lpt_order({}), Positions{});
    // Sorting never breaks on a NaN key: it ranks last in the longest-first order and first
    // among the lightest.
    EXPECT_EQ(lpt_order({kNaN, 1, kNaN, 0}), (Positions{1, 3, 0, 2}));
    EXPECT_EQ(sorted_phase_order({kNaN, 1, kNaN, 0}), (Positions{0, 2, 3, 1}));
}
