/*
 * Pure helpers that turn pair lengths into schedule weights and costs, and weights into an order,
 * a reserve size and chunk bounds. plan_sorted_phase chains them in that order, because the
 * reserve is taken from the sorted order and the chunks start where the reserve ends. Both orders
 * come from index_order, so ties and NaN keys resolve the same way on every run.
 */
#include "batch/schedule_rules.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vireon {

namespace {

std::vector<uint64_t> index_order(const std::vector<double>& keys, bool descending) {
    std::vector<uint64_t> order(keys.size());
    std::iota(order.begin(), order.end(), uint64_t{0});
    // The index breaks ties, so the order is a strict total order and the same on every run;
    // a NaN key (which the weight rule never makes) ranks as -inf instead of breaking the sort.
    auto key = [&](uint64_t i) { return std::isnan(keys[i]) ? -HUGE_VAL : keys[i]; };
    std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
        const double ka = key(a), kb = key(b);
        if (ka != kb) return descending ? ka > kb : ka < kb;
        return a < b;
    });
    return order;
}

// Clamping to 1 means chunk_bounds never divides by zero and always builds at least two bounds.
uint64_t worker_count(int32_t n_workers) noexcept {
    return n_workers < 1 ? 1 : static_cast<uint64_t>(n_workers);
}

}  // namespace

double sorted_weight(uint64_t la, uint64_t lb, double long_cost_ratio, double weight_lo,
                     double weight_hi) noexcept {
    const double cells = (static_cast<double>(la) + 1.0) * (static_cast<double>(lb) + 1.0);
    // The test is written as !(a > b) so that NaN settings also fail it and give the plain cell
    // count.
    if (!(long_cost_ratio > 1.0) || !(weight_hi > weight_lo)) return cells;
    // Example: la = lb = 999 gives 1e6 cells and a sqrt of 1000. With weight_lo 500, weight_hi
    // 1700 and a ratio of 2, t = 500/1200 ≈ 0.417 and the weight is about 1.417e6.
    double t = (std::sqrt(cells) - weight_lo) / (weight_hi - weight_lo);
    if (t < 0.0) t = 0.0;
    if (t > 1.0) t = 1.0;
    const double weight = cells * (1.0 + t * (long_cost_ratio - 1.0));
    return std::isnan(weight) ? cells : weight;
}

double clamp_reserve_frac(double reserve_frac) noexcept {
    if (!(reserve_frac > 0.0)) return 0.0;
    return reserve_frac > 0.5 ? 0.5 : reserve_frac;
}

std::vector<uint64_t> sorted_phase_order(const std::vector<double>& weights) {
    return index_order(weights, false);
}

uint64_t reserve_count(const std::vector<double>& weights, const std::vector<uint64_t>& order,
                       double reserve_frac, int32_t n_workers) {
    const uint64_t n = order.size();
    const uint64_t t = worker_count(n_workers);
    double total = 0.0;
    for (const double w : weights) total += w;
    const double target = clamp_reserve_frac(reserve_frac) * total;
    uint64_t r = 0;
    double acc = 0.0;
    // Example: ascending weights 1,2,3,4,10 (total 20), reserve_frac 0.2 and two workers give a
    // target of 4. acc runs 1, 3, 6, so R = 3 and two tasks are left. With n at most t the loop
    // never runs and R is 0.
    while (target > acc && r + t < n) {
        acc += weights[order[r]];
        ++r;
    }
    return r;
}

std::vector<uint64_t> chunk_bounds(const std::vector<double>& weights,
                                   const std::vector<uint64_t>& order, uint64_t reserve,
                                   int32_t n_workers) {
    const uint64_t n = order.size();
    const uint64_t t = worker_count(n_workers);
    if (reserve > n) reserve = n;
    double chunk_total = 0.0;
    for (uint64_t p = reserve; p < n; ++p) chunk_total += weights[order[p]];
    std::vector<uint64_t> bounds(t + 1, reserve);
    uint64_t d = 1, c = reserve;
    double acc = 0.0;
    while (d < t && c < n) {
        acc += weights[order[c]];
        ++c;
        // Example: chunk weights 3,3,4 with t = 2 give a threshold of 5. acc reaches 6 after the
        // second task, so chunk 0 is those two tasks and chunk 1 is the last one.
        if ((static_cast<double>(d) * chunk_total) / static_cast<double>(t) <= acc) {
            bounds[d] = c;
            ++d;
        }
    }
    // Bounds that were never reached close at n, so the last chunks may be empty.
    for (; d <= t; ++d) bounds[d] = n;
    return bounds;
}

SortedPhasePlan plan_sorted_phase(const std::vector<double>& weights, int32_t n_workers,
                                  double reserve_frac) {
    SortedPhasePlan plan;
    plan.order = sorted_phase_order(weights);
    plan.reserve = reserve_count(weights, plan.order, reserve_frac, n_workers);
    plan.bounds = chunk_bounds(weights, plan.order, plan.reserve, n_workers);
    return plan;
}

double lpt_cost(uint64_t la, uint64_t lb, int32_t bandwidth) noexcept {
    const double w = 2.0 * static_cast<double>(bandwidth) + 1.0;
    return (static_cast<double>(la) + 1.0) * std::min(w, static_cast<double>(lb) + 1.0);
}

std::vector<uint64_t> lpt_order(const std::vector<double>& costs) { return index_order(costs, true); }

}  // namespace vireon
