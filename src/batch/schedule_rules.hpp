// The pure rules of the batch schedules: how heavy each pair is thought to be, which pairs
// the "sorted" schedule holds back as its reserve, where it cuts the rest into one chunk per
// worker, and the longest-first order of banded gradients. None of this changes a result;
// it decides only which worker runs which pair and in what order.
#pragma once

#include <cstdint>
#include <vector>

namespace vireon {

// Weight of a pair with sequences of lengths la and lb under the "sorted" schedule: its DP
// cell count (la+1)(lb+1), raised for long pairs when long_cost_ratio > 1 and
// weight_hi > weight_lo. With e = sqrt(cells), t = (e - weight_lo) / (weight_hi - weight_lo)
// clamped to [0, 1] and the weight is cells * (1 + t * (long_cost_ratio - 1)): pairs up to
// weight_lo keep their cell count, pairs from weight_hi on cost long_cost_ratio per cell.
// Settings that make the raised weight not a number (NaN or infinite settings) give the
// plain cell count, so that the weights can always be sorted.
double sorted_weight(uint64_t la, uint64_t lb, double long_cost_ratio, double weight_lo,
                     double weight_hi) noexcept;

// reserve_frac as the schedule uses it: below 0 (or NaN) is 0, above 0.5 is 0.5.
double clamp_reserve_frac(double reserve_frac) noexcept;

// The pair indices sorted by ascending weight (equal weights by ascending index).
std::vector<uint64_t> sorted_phase_order(const std::vector<double>& weights);

// The reserve size R: the lightest tasks (order positions 0..R-1) up to and including the
// first at which their running weight reaches clamp_reserve_frac(reserve_frac) times the
// total weight, but never so many that fewer than n_workers tasks are left for the chunks.
// The total is summed in pair order.
uint64_t reserve_count(const std::vector<double>& weights, const std::vector<uint64_t>& order,
                       double reserve_frac, int32_t n_workers);

// The n_workers + 1 chunk bounds over order positions reserve..n: chunk k is positions
// bounds[k] .. bounds[k+1]-1. Walking the positions from `reserve` on, a bound is set after
// the task at which the running weight reaches d/n_workers of the chunks' total weight
// (d = 1, 2, ...), at most one bound per task; the bounds not reached are n.
std::vector<uint64_t> chunk_bounds(const std::vector<double>& weights,
                                   const std::vector<uint64_t>& order, uint64_t reserve,
                                   int32_t n_workers);

// Everything the "sorted" phase needs before its workers start.
struct SortedPhasePlan {
    std::vector<uint64_t> order;    // pair indices, lightest first
    uint64_t reserve = 0;           // R: order positions 0..R-1 are the reserve
    std::vector<uint64_t> bounds;   // n_workers + 1 chunk bounds over order positions
};

// order, reserve and bounds for n_workers workers (values below 1 are taken as 1).
SortedPhasePlan plan_sorted_phase(const std::vector<double>& weights, int32_t n_workers,
                                  double reserve_frac);

// Estimated cost of a banded gradient of half-width bandwidth on a pair of lengths la and lb:
// the band's cells per row, at most the full row, times the rows:
// (la + 1) * min(2 * bandwidth + 1, lb + 1), in double.
double lpt_cost(uint64_t la, uint64_t lb, int32_t bandwidth) noexcept;

// The pair indices sorted by descending cost (equal costs by ascending index): the
// longest-processing-time-first order.
std::vector<uint64_t> lpt_order(const std::vector<double>& costs);

}  // namespace vireon
