/*
 * Implements the batch's alignment, gradient and scheduling operations on fork-join workers. Each
 * threaded operation first calls check_distinct_, which sorts a copy of the pair pointers only
 * after add has cleared distinct_checked, so a pair listed twice throws before any worker starts.
 * Workers write only their own pair and scores[i]; score totals and the summed gradient are formed
 * afterwards in pair order. score_and_grad and banded_grad choose a runner by schedule: Sorted
 * uses weighted chunks or a longest-first order, and anything else hands out pair indices one at a
 * time.
 */
#include "batch/seq_pair_batch.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "batch/cores.hpp"
#include "batch/weighted_grad.hpp"

namespace vireon {

namespace {

std::string quoted(const Alphabet* a) { return "\"" + printable_text(a->symbols) + "\""; }

// Totals are formed here, in pair order after the join, so they never depend on timing.
double sum_in_order(const std::vector<double>& scores) {
    double total = 0.0;
    for (double s : scores) total += s;
    return total;
}

// A half-width wider than the row covers the whole row, whatever the guide: the same band as
// any wider one, and small enough that no band window can overflow.
int32_t covering_half_width(int32_t bandwidth, std::size_t row_length) {
    // Example: bandwidth 1000 on a row of 300 gives 300, and an empty row counts as length 1.
    // banded_grad rejects bandwidth <= 0 first, so the unsigned cast never sees a negative value.
    const uint64_t cover = std::max<uint64_t>(row_length, 1);
    return static_cast<uint64_t>(bandwidth) > cover ? static_cast<int32_t>(cover) : bandwidth;
}

[[noreturn]] void throw_foreign_alphabet(const Alphabet* joining, const Alphabet* batch) {
    throw std::invalid_argument("vireon: SeqPair over alphabet " + quoted(joining) +
                                " cannot join a batch over alphabet " + quoted(batch));
}

}  // namespace

// An n_threads_arg of 0 or below takes default_n_threads() instead.
template <class T>
SeqPairBatchT<T>::SeqPairBatchT(int32_t n_threads_arg, TracebackMode traceback_arg)
    : n_threads(n_threads_arg > 0 ? n_threads_arg : default_n_threads()),
      traceback(traceback_arg) {}

template <class T>
SeqPairBatchT<T>::SeqPairBatchT(SeqPairBatchT&& other) noexcept
    : pairs(std::move(other.pairs)),
      n_threads(other.n_threads),
      schedule(other.schedule),
      reserve_frac(other.reserve_frac),
      long_cost_ratio(other.long_cost_ratio),
      weight_lo(other.weight_lo),
      weight_hi(other.weight_hi),
      profile(other.profile),
      profile_records(std::move(other.profile_records)),
      owned_pairs(std::move(other.owned_pairs)),
      traceback(other.traceback),
      distinct_checked(other.distinct_checked),
      hb_cutoff(other.hb_cutoff) {
    // A moved-from vector is valid but not guaranteed empty, so the source is cleared explicitly
    // and left as an empty, checked batch.
    other.pairs.clear();
    other.profile_records.clear();
    other.owned_pairs.clear();
    other.distinct_checked = true;   // an empty batch holds no duplicate
}

template <class T>
const Alphabet* SeqPairBatchT<T>::alphabet_() const noexcept {
    // The batch's alphabet is that of its first pair; an empty batch has none, so any pair may
    // join it.
    return pairs.empty() ? nullptr : pairs.front()->params->alphabet;
}

template <class T>
int32_t SeqPairBatchT<T>::workers_for(uint64_t count) const noexcept {
    // Never more workers than tasks; a count of 0 gives 0 workers.
    return static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(n_threads), count));
}

template <class T>
void SeqPairBatchT<T>::check_can_join(const AlignParams& params) const {
    const Alphabet* mine = alphabet_();
    // Alphabets are compared by pointer, not by their symbols.
    if (mine && params.alphabet != mine) throw_foreign_alphabet(params.alphabet, mine);
}

template <class T>
void SeqPairBatchT<T>::check_params_alphabet(const AlignParams& params) const {
    const Alphabet* mine = alphabet_();
    if (mine && params.alphabet != mine)
        throw std::invalid_argument("vireon: set_params() cannot change the alphabet (" +
                                    quoted(mine) + " -> " + quoted(params.alphabet) +
                                    "); construct a new SeqPair instead");
}

template <class T>
void SeqPairBatchT<T>::add(SeqPairT<T>& pair) {
    check_can_join(*pair.params);
    pairs.push_back(&pair);
    // The new pointer may repeat one already listed, so the next threaded operation must check
    // again.
    distinct_checked = false;
}

template <class T>
void SeqPairBatchT<T>::add_many(const std::vector<std::string_view>& seqs_a,
                                const std::vector<std::string_view>& seqs_b,
                                const AlignParams& params, GapModel gap_model, AlignMode mode,
                                GradMode grad_mode, int32_t kernel) {
    if (seqs_a.size() != seqs_b.size())
        throw std::invalid_argument(
            "vireon: add_many() needs seqs_a and seqs_b of equal length (got " +
            std::to_string(seqs_a.size()) + " and " + std::to_string(seqs_b.size()) + ")");
    check_can_join(params);
    const uint64_t n = seqs_a.size();
    // An empty request returns before the duplicate check and builds nothing.
    if (n == 0) return;

    // Pairs are built into this vector first; if anything below throws, it destroys them
    // all and the batch is as before.
    std::vector<std::unique_ptr<SeqPairT<T>>> built(n);
    // This throws on a pair already listed twice before any pair is built; add_many leaves
    // distinct_checked as this call sets it.
    check_distinct_();

    // Copied once, so every pair built in this call gets the same traceback mode and cutoff.
    const TracebackMode tb = traceback;
    const int32_t cutoff = hb_cutoff;
    auto build = [&](uint64_t i) {
        auto pair = std::make_unique<SeqPairT<T>>(seqs_a[i], seqs_b[i], params, gap_model, mode,
                                                  grad_mode, kernel, tb);
        pair->set_hb_cutoff(cutoff);
        built[i] = std::move(pair);
    };
    // Each worker writes only built[i], so the slots need no lock.
    vireon::parallel_for(workers_for(n), n, build);

    // Both reservations come first, so the appends below cannot fail halfway.
    owned_pairs.reserve(owned_pairs.size() + n);
    pairs.reserve(pairs.size() + n);
    for (auto& pair : built) {
        pairs.push_back(pair.get());
        // The raw pointer is taken before ownership moves, since the moved-from unique_ptr is null
        // afterwards.
        owned_pairs.push_back(std::move(pair));
    }
}

template <class T>
void SeqPairBatchT<T>::set_params(const AlignParams& params) {
    check_params_alphabet(params);
    // The alphabet is checked once for the whole batch, so a refused change leaves every pair
    // untouched.
    for (SeqPairT<T>* pair : pairs) pair->set_params(params);
}

template <class T>
void SeqPairBatchT<T>::check_distinct_() {
    if (distinct_checked) return;
    std::vector<SeqPairT<T>*> sorted(pairs);
    std::sort(sorted.begin(), sorted.end(), std::less<SeqPairT<T>*>());
    // After sorting, equal pointers sit next to each other, so adjacent_find finds a duplicate in
    // one pass over the copy; the batch order itself is untouched.
    const auto dup = std::adjacent_find(sorted.begin(), sorted.end());
    if (dup == sorted.end()) {
        // The flag is set only on success; a throw leaves it clear, so the next operation checks
        // again.
        distinct_checked = true;
        return;
    }
    const SeqPairT<T>* p = *dup;
    // A second pass recovers positions in batch order: for pairs [A, B, A] it reports indices 0
    // and 2.
    std::size_t first = pairs.size(), second = pairs.size();
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        if (pairs[k] != p) continue;
        if (first == pairs.size()) {
            first = k;
        } else {
            second = k;
            break;
        }
    }
    throw std::invalid_argument(
        "vireon: the same SeqPair is in this batch more than once (at indices " +
        std::to_string(first) + " and " + std::to_string(second) +
        "); workers would align it concurrently.  Add each pair once.");
}

template <class T>
void SeqPairBatchT<T>::alloc_dp() {
    check_distinct_();
    auto body = [this](uint64_t i) { pairs[i]->alloc_dp(); };
    parallel_for(pairs.size(), body);
}

template <class T>
void SeqPairBatchT<T>::drop_dp() {
    check_distinct_();
    auto body = [this](uint64_t i) { pairs[i]->drop_dp(); };
    parallel_for(pairs.size(), body);
}

template <class T>
double SeqPairBatchT<T>::align_full() {
    // Each worker writes only scores[i], and every slot exists before the workers start.
    std::vector<double> scores(pairs.size(), 0.0);
    check_distinct_();
    auto body = [&](uint64_t i) {
        pairs[i]->align_full();
        scores[i] = pairs[i]->require_score();
    };
    parallel_for(pairs.size(), body);
    return sum_in_order(scores);
}

template <class T>
double SeqPairBatchT<T>::realign_banded(int32_t bandwidth) {
    std::vector<double> scores(pairs.size(), 0.0);
    check_distinct_();
    auto body = [&](uint64_t i) {
        pairs[i]->realign_banded(bandwidth);
        scores[i] = pairs[i]->require_score();
    };
    parallel_for(pairs.size(), body);
    return sum_in_order(scores);
}

template <class T>
AlignParams SeqPairBatchT<T>::compute_grad() {
    // Checked before zero_like, which reads the first pair's params.
    if (pairs.empty()) throw std::logic_error("vireon: empty batch has no alphabet");
    AlignParams result = AlignParams::zero_like(*pairs.front()->params);
    check_distinct_();
    // The workers only compute the gradients that are missing; the sum is formed here after
    // the join, in pair order (as one worker would form it), so its bits never depend on
    // the thread count or on which worker finished first.
    auto body = [this](uint64_t i) {
        SeqPairT<T>& pair = *pairs[i];
        // Cached gradients are reused; only pairs whose gradient is not valid compute one.
        if (!pair.grad_valid) pair.compute_grad();
    };
    parallel_for(pairs.size(), body);
    AlignParams sum = AlignParams::zero_like(result);
    for (const SeqPairT<T>* pair : pairs) sum += pair->grad;
    result += sum;
    return result;
}

template <class T>
double SeqPairBatchT<T>::score_and_grad() {
    // An empty batch returns 0 before any schedule runs or any check is made.
    if (pairs.empty()) return 0.0;
    std::vector<double> scores(pairs.size(), 0.0);
    if (schedule == Schedule::Sorted)
        score_and_grad_sorted_(scores);
    else
        score_and_grad_dynamic_(scores);
    return sum_in_order(scores);
}

template <class T>
void SeqPairBatchT<T>::score_and_grad_task_(uint64_t i, DpBufferT<T>& buf,
                                            std::vector<double>& scores) {
    pairs[i]->score_and_grad_with_dp(buf);
    scores[i] = pairs[i]->require_score();
}

template <class T>
void SeqPairBatchT<T>::banded_grad_task_(uint64_t i, DpBufferT<T>& buf, int32_t bandwidth,
                                         std::vector<double>& scores) {
    SeqPairT<T>& pair = *pairs[i];
    // The half-width is capped against the length of codes_b, the row the band lies across.
    pair.banded_grad_with_dp(buf, covering_half_width(bandwidth, pair.codes_b.size()));
    scores[i] = pair.require_score();
}

template <class T>
void SeqPairBatchT<T>::score_and_grad_dynamic_(std::vector<double>& scores) {
    check_distinct_();
    auto task = [&](uint64_t i, DpBufferT<T>& buf) { score_and_grad_task_(i, buf, scores); };
    // An empty order means pair indices are claimed as 0..n-1.
    run_claimed_phase_(pairs.size(), {}, task);
}

template <class T>
void SeqPairBatchT<T>::score_and_grad_sorted_(std::vector<double>& scores) {
    std::vector<double> weights(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i)
        weights[i] = sorted_weight(pairs[i]->codes_a.size(), pairs[i]->codes_b.size(),
                                   long_cost_ratio, weight_lo, weight_hi);
    auto task = [&](uint64_t i, DpBufferT<T>& buf) { score_and_grad_task_(i, buf, scores); };
    // workers_for caps the chunk count at the pair count.
    run_sorted_phase_(weights, workers_for(pairs.size()), task);
}

template <class T>
double SeqPairBatchT<T>::banded_grad(int32_t bandwidth) {
    if (pairs.empty()) return 0.0;
    // Zero or negative widths are refused here, before any pair changes.
    if (bandwidth <= 0)
        throw std::invalid_argument("vireon: banded_grad() needs bandwidth > 0 (got " +
                                    std::to_string(bandwidth) +
                                    "); use score_and_grad() for full DP");
    std::vector<double> scores(pairs.size(), 0.0);
    // Under Sorted, banded work uses a longest-first claim order, not the chunked reserve plan of
    // score_and_grad.
    if (schedule == Schedule::Sorted)
        banded_grad_lpt_(scores, bandwidth);
    else
        banded_grad_dynamic_(scores, bandwidth);
    return sum_in_order(scores);
}

template <class T>
void SeqPairBatchT<T>::banded_grad_dynamic_(std::vector<double>& scores, int32_t bandwidth) {
    check_distinct_();
    auto task = [&](uint64_t i, DpBufferT<T>& buf) { banded_grad_task_(i, buf, bandwidth, scores); };
    run_claimed_phase_(pairs.size(), {}, task);
}

template <class T>
void SeqPairBatchT<T>::banded_grad_lpt_(std::vector<double>& scores, int32_t bandwidth) {
    std::vector<double> costs(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i)
        costs[i] = lpt_cost(pairs[i]->codes_a.size(), pairs[i]->codes_b.size(), bandwidth);
    const std::vector<uint64_t> order = lpt_order(costs);
    check_distinct_();
    auto task = [&](uint64_t i, DpBufferT<T>& buf) { banded_grad_task_(i, buf, bandwidth, scores); };
    // The heaviest pairs are claimed first, so the longest tasks do not start last and hold up the
    // join.
    run_claimed_phase_(pairs.size(), order, task);
}

template <class T>
std::vector<double> SeqPairBatchT<T>::scores() const {
    std::vector<double> out;
    out.reserve(pairs.size());
    // The first pair without a valid score throws, and out is discarded.
    for (const SeqPairT<T>* pair : pairs) out.push_back(pair->require_score());
    return out;
}

template <class T>
AlignParams SeqPairBatchT<T>::weighted_grad(const double* weights, uint64_t count) const {
    std::vector<WeightedGradItem> items;
    items.reserve(pairs.size());
    for (const SeqPairT<T>* pair : pairs)
        items.push_back({pair->params->alphabet, pair->grad_valid ? &pair->grad : nullptr});
    return weighted_grad_sum(items, weights, count);
}

// Explicit instantiations for float and double, matching the extern template declarations in the
// header.
template class SeqPairBatchT<float>;
template class SeqPairBatchT<double>;

}  // namespace vireon
