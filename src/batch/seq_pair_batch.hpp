// A batch of persistent pairs over one alphabet, processed on fork-join workers.
// The batch holds its pairs and their parameters by plain pointer: the binding layer keeps the
// Python objects behind them alive. Every threaded operation first makes sure no pair stands
// twice (two workers would otherwise align one pair at once), and forms score totals and the
// summed gradient in pair order after the join, so they never depend on the thread count.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "batch/schedule_rules.hpp"
#include "batch/workers.hpp"
#include "model/dp_buffer.hpp"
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
    TracebackMode traceback = TracebackMode::Auto;   // unresolved, per pair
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
    // The pairs' gradients (computed where not valid), summed in pair order after the join.
    AlignParams compute_grad();

    // Score and gradient of every pair on per-worker DP buffers, under the batch's schedule;
    // returns the total score (pair order). The pairs keep no tables (dp_valid clear).
    double score_and_grad();
    // The same in a band of half-width bandwidth around each pair's cached path. A
    // half-width at least as wide as a pair's row is that pair's covering band.
    double banded_grad(int32_t bandwidth);

    // The pairs' cached scores in pair order; throws when one is not valid.
    std::vector<double> scores() const;
    // Sum over i of weights[i] * grad_i, in pair order, from the pairs' cached gradients.
    AlignParams weighted_grad(const double* weights, uint64_t count) const;

    // Phase runners of the per-worker-buffer operations: task(pair index, the worker's
    // buffer) for every task, each worker owning one buffer for all the tasks it runs. They
    // run no duplicate check of their own except run_sorted_phase_, at the point where the
    // "sorted" schedule makes it.
    //
    // The tasks of score_and_grad and banded_grad on pair i: the pair operation on the
    // worker's buffer, then scores[i].
    void score_and_grad_task_(uint64_t i, DpBufferT<T>& buf, std::vector<double>& scores);
    void banded_grad_task_(uint64_t i, DpBufferT<T>& buf, int32_t bandwidth,
                           std::vector<double>& scores);
    // Pair indices 0..n-1 (order empty) or order[0..n-1], claimed one at a time.
    template <class Task>
    void run_claimed_phase_(uint64_t n, const std::vector<uint64_t>& order, Task& task);
    // The "sorted" phase: chunks of about equal weight, one per worker, heaviest task first
    // inside a chunk, then the reserve (heaviest first), then any chunk left unclaimed.
    template <class Task>
    void run_sorted_phase_(const std::vector<double>& weights, int32_t n_workers, Task& task);

private:
    void score_and_grad_dynamic_(std::vector<double>& scores);
    void score_and_grad_sorted_(std::vector<double>& scores);
    void banded_grad_dynamic_(std::vector<double>& scores, int32_t bandwidth);
    void banded_grad_lpt_(std::vector<double>& scores, int32_t bandwidth);
    int32_t workers_for(uint64_t count) const noexcept;
    const Alphabet* alphabet_() const noexcept;
};

template <class T>
template <class Task>
void SeqPairBatchT<T>::run_claimed_phase_(uint64_t n, const std::vector<uint64_t>& order,
                                          Task& task) {
    std::atomic<uint64_t> next{0};
    auto worker = [&] {
        DpBufferT<T> buf;
        for (;;) {
            const uint64_t k = next.fetch_add(1, std::memory_order_relaxed);
            if (k >= n) return;
            task(order.empty() ? k : order[k], buf);
        }
    };
    run_workers_guarded(workers_for(n), worker);
}

template <class T>
template <class Task>
void SeqPairBatchT<T>::run_sorted_phase_(const std::vector<double>& weights, int32_t n_workers,
                                         Task& task) {
    using clock = std::chrono::steady_clock;
    const uint64_t n = weights.size();
    const int32_t n_chunks = std::max<int32_t>(1, n_workers);
    const SortedPhasePlan plan = plan_sorted_phase(weights, n_chunks, reserve_frac);
    const uint64_t reserve = plan.reserve;
    const bool profiled = profile;
    if (profiled) profile_records.assign(static_cast<std::size_t>(n_chunks), ScheduleProfileRecord{});
    const clock::time_point phase_start = clock::now();
    check_distinct_();

    auto seconds = [](clock::time_point from, clock::time_point to) {
        const int64_t ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
        return static_cast<double>(ns) / 1e9;
    };
    std::atomic<int32_t> chunk_counter{0};
    std::atomic<uint64_t> reserve_counter{0};
    auto worker = [&] {
        const int32_t c0 = chunk_counter.fetch_add(1, std::memory_order_relaxed);
        DpBufferT<T> buf;
        const clock::time_point t0 = clock::now();
        ScheduleProfileRecord rec;
        auto run_chunk = [&](int32_t c) {
            const uint64_t lo = plan.bounds[static_cast<std::size_t>(c)];
            for (uint64_t p = plan.bounds[static_cast<std::size_t>(c) + 1]; p > lo;) {
                const uint64_t i = plan.order[--p];
                task(i, buf);
                rec.chunk_cells += weights[i];
                ++rec.chunk_tasks;
            }
        };
        if (c0 < n_chunks) run_chunk(c0);
        const clock::time_point t1 = clock::now();
        for (;;) {
            const uint64_t k = reserve_counter.fetch_add(1, std::memory_order_relaxed);
            if (k >= reserve) break;
            const uint64_t i = plan.order[reserve - 1 - k];
            task(i, buf);
            rec.reserve_cells += weights[i];
            ++rec.reserve_tasks;
        }
        for (;;) {
            const int32_t g = chunk_counter.fetch_add(1, std::memory_order_relaxed);
            if (g >= n_chunks) break;
            run_chunk(g);
        }
        const clock::time_point t2 = clock::now();
        if (profiled && c0 < n_chunks &&
            static_cast<std::size_t>(c0) < profile_records.size()) {
            rec.chunk_s = seconds(t0, t1);
            rec.reserve_s = seconds(t1, t2);
            rec.finish_s = seconds(phase_start, t2);
            profile_records[static_cast<std::size_t>(c0)] = rec;   // first claims are unique
        }
    };
    run_workers_guarded(workers_for(n), worker);
}

extern template class SeqPairBatchT<float>;
extern template class SeqPairBatchT<double>;

}  // namespace vireon
