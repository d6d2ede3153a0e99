// A batch of persistent pairs over one alphabet, processed on fork-join workers.
// The batch holds its pairs and their parameters by plain pointer: the binding layer keeps the
// Python objects behind them alive. Every threaded operation first makes sure no pair stands
// twice (two workers would otherwise align one pair at once), and forms score totals in pair
// order after the join, so totals never depend on the thread count.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "batch/workers.hpp"
#include "model/options.hpp"
#include "model/params.hpp"
#include "pairs/seq_pair.hpp"

namespace vireon {

// Timings of one worker in the last profiled "sorted" run (seconds, summed weights, counts).
struct ScheduleProfileRecord {
    double chunk_s = 0.0;
    double reserve_s = 0.0;
    double chunk_cells = 0.0;
    double reserve_cells = 0.0;
    int64_t chunk_tasks = 0;
    int64_t reserve_tasks = 0;
    double finish_s = 0.0;
};

template <class T>
class SeqPairBatchT {
public:
    std::vector<SeqPairT<T>*> pairs;   // batch order; not owning
    int32_t n_threads = 1;             // at least 1
    Schedule schedule = Schedule::Dynamic;
    double reserve_frac = 0.0;
    double long_cost_ratio = 1.0;
    double weight_lo = 500.0;
    double weight_hi = 1700.0;
    bool profile = false;
    std::vector<ScheduleProfileRecord> profile_records;
    std::vector<std::unique_ptr<SeqPairT<T>>> owned_pairs;   // built by add_many
    int32_t traceback = static_cast<int32_t>(TracebackMode::Auto);   // unresolved, per pair
    bool distinct_checked = true;
    int32_t hb_cutoff = 512;

    // n_threads <= 0 selects the default worker count (physical cores).
    explicit SeqPairBatchT(int32_t n_threads = 0, TracebackMode traceback = TracebackMode::Auto);
    SeqPairBatchT(const SeqPairBatchT&) = delete;
    SeqPairBatchT& operator=(const SeqPairBatchT&) = delete;
    // The three vectors are taken (the source is left without pairs); settings are copied.
    SeqPairBatchT(SeqPairBatchT&& other) noexcept;
    SeqPairBatchT& operator=(SeqPairBatchT&&) = delete;
    ~SeqPairBatchT() = default;

    uint64_t size() const noexcept { return pairs.size(); }

    // The alphabet refusal of add, alone: lets the binding make its links first and only
    // then store the pointer. Throws std::invalid_argument; changes nothing.
    void check_can_join(const AlignParams& params) const;
    // Refusal of set_params for another alphabet (std::invalid_argument), changes nothing.
    void check_params_alphabet(const AlignParams& params) const;

    // Appends a pair owned elsewhere; no duplicate check here (the next operation runs it).
    void add(SeqPairT<T>& pair);
    // Builds one pair per (seqs_a[i], seqs_b[i]) on the workers and appends them in input
    // order; if any pair fails, none is kept. The views are read only during the call.
    void add_many(const std::vector<std::string_view>& seqs_a,
                  const std::vector<std::string_view>& seqs_b, const AlignParams& params,
                  GapModel gap_model, AlignMode mode, GradMode grad_mode, int32_t kernel);
    // Every pair aligns with params from now on; cached scores and gradients are cleared.
    void set_params(const AlignParams& params);

    // Throws std::invalid_argument naming the first two positions of a pair listed twice.
    void check_distinct_();

    // body(i) for every i in [0, count) on min(n_threads, count) workers.
    template <class Body>
    void parallel_for(uint64_t count, Body& body) {
        vireon::parallel_for(n_threads, count, body);
    }

    void alloc_dp();
    void drop_dp();
    double align_full();
    double realign_banded(int32_t bandwidth);
    AlignParams compute_grad();

    // The pairs' cached scores in pair order; throws when one is not valid.
    std::vector<double> scores() const;
    // Sum over i of weights[i] * grad_i, in pair order, from the pairs' cached gradients.
    AlignParams weighted_grad(const double* weights, uint64_t count) const;

private:
    int32_t workers_for(uint64_t count) const noexcept;
    const Alphabet* alphabet_() const noexcept;
};

extern template class SeqPairBatchT<float>;
extern template class SeqPairBatchT<double>;

}  // namespace vireon
