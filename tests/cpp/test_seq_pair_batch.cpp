// Pair batches: the duplicate-pair check, bulk construction, the weighted gradient, totals that
// do not depend on the thread count, and worker buffers that carry nothing from one pair to
// the next. Threaded throughout, so the thread-sanitizer suite runs this file too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "batch/seq_pair_batch.hpp"

using namespace vireon;

namespace {

// Each diagonal entry gets 2 + shift and every other entry -1 - shift, except A/C. Two of the four
// trailing costs also move with shift. So a nonzero shift, as in dna_params(0.25), gives different
// scores and gradients from the default.
AlignParams dna_params(double shift = 0.0) {
    std::vector<double> m(16, -1.0 - shift);
    // In the row-major 4x4 matrix, k * 5 is row k, column k; for example, k = 2 gives index 10.
    for (int k = 0; k < 4; ++k) m[k * 5] = 2.0 + shift;
    m[1] = -0.5;   // A/C mismatches a little cheaper, so paths are not all symmetric
    return AlignParams::from_rows(m.data(), 4, 4, "ACGT", 3.0 + shift, 1.0, 2.5, 0.75 + shift);
}

// The views from va() and vb() point into a and b, so they are valid only while this Texts lives
// and its strings are unchanged.
struct Texts {
    std::vector<std::string> a, b;
    std::vector<std::string_view> va() const { return {a.begin(), a.end()}; }
    std::vector<std::string_view> vb() const { return {b.begin(), b.end()}; }
};

// Related random pairs with lengths spread over [lo, hi].
Texts random_texts(std::size_t n, unsigned seed, int lo = 3, int hi = 60) {
    // One seeded generator drives everything, so a given (n, seed, lo, hi) always yields the same
    // texts.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> len(lo, hi), sym(0, 3), edit(0, 9);
    Texts t;
    for (std::size_t k = 0; k < n; ++k) {
        std::string a, b;
        for (int i = len(rng); i > 0; --i) a += "ACGT"[sym(rng)];
        // Each symbol of a draws an edit from 0 to 9. 0 drops the symbol, 1 writes a random symbol
        // in its place (which may equal the old one), 2 keeps it and adds a random one after it,
        // and 3 to 9 keep it. So b stays close to a in length and content.
        for (char c : a) {
            const int e = edit(rng);
            if (e == 0) continue;                   // deletion
            if (e == 1) b += "ACGT"[sym(rng)];      // substitution
            else b += c;
            if (e == 2) b += "ACGT"[sym(rng)];      // insertion
        }
        t.a.push_back(a);
        t.b.push_back(b);
    }
    return t;
}

template <class T>
void fill_batch(SeqPairBatchT<T>& batch, const Texts& t, const AlignParams& p,
                GapModel gm = GapModel::Affine, AlignMode mode = AlignMode::Global,
                GradMode grad = GradMode::Hard) {
    batch.add_many(t.va(), t.vb(), p, gm, mode, grad, kIsaAuto);
}

// The comparisons are exact, not approximate: the tests require sums in the same order, bit for
// bit. A failed alphabet assertion returns from this helper only.
void expect_same_params(const AlignParams& x, const AlignParams& y) {
    ASSERT_EQ(x.alphabet, y.alphabet);
    EXPECT_EQ(x.matrix, y.matrix);
    EXPECT_EQ(x.gap_open_a, y.gap_open_a);
    EXPECT_EQ(x.gap_extend_a, y.gap_extend_a);
    EXPECT_EQ(x.gap_open_b, y.gap_open_b);
    EXPECT_EQ(x.gap_extend_b, y.gap_extend_b);
}

// Every cell of every table the buffer holds overwritten: a computation that reads a cell it
// did not write first sees this instead of zeros or an earlier pair's value.
template <class T>
void poison(DpBufferT<T>& buf, int pattern) {
    // Patterns 0, 1 and 2 give NaN, 1e30 and -1e30 for floating tables, and the bytes 0x5A, 0xFF
    // and 0x01 for the others. The resize leaves each table at its full capacity, so the next task
    // starts with oversized, fully poisoned tables.
    buf.for_each_table([pattern](auto& v) {
        using E = typename std::decay_t<decltype(v)>::value_type;
        const int byte = pattern == 0 ? 0x5A : pattern == 1 ? 0xFF : 0x01;
        // Poison the spare capacity too: tables grow into it for a larger pair.
        v.resize(v.capacity());
        if constexpr (std::is_floating_point_v<E>) {
            std::fill(v.begin(), v.end(),
                      pattern == 0 ? std::numeric_limits<E>::quiet_NaN()
                                   : static_cast<E>(pattern == 1 ? 1e30 : -1e30));
        } else if constexpr (std::is_arithmetic_v<E>) {
            std::fill(v.begin(), v.end(), static_cast<E>(byte));
        } else if (!v.empty()) {   // the soft kernels' band rows
            // Raw bytes are written here because the element type is neither floating nor
            // arithmetic.
            std::memset(static_cast<void*>(v.data()), byte, v.size() * sizeof(E));
        }
    });
}

}  // namespace

// The same pair sits at positions 0, 2 and 5. The message must report only the first two, 0 and 2.
TEST(SeqPairBatch, DuplicateCheckNamesTheFirstTwoPositions) {
    const AlignParams p = dna_params();
    SeqPairT<float> twice("ACGTAC", "ACTAC", p, GapModel::Affine, AlignMode::Global,
                          GradMode::Hard, kIsaAuto, TracebackMode::Auto);
    std::vector<SeqPairT<float>> others;
    others.reserve(4);
    for (int k = 0; k < 4; ++k)
        others.emplace_back("ACG", "AG", p, GapModel::Affine, AlignMode::Global, GradMode::Hard,
                            kIsaAuto, TracebackMode::Auto);
    SeqPairBatchT<float> batch(4);
    // An empty batch starts with the check already passed. Each add clears the flag until
    // check_distinct_ runs again.
    EXPECT_TRUE(batch.distinct_checked);
    SeqPairT<float>* order[] = {&twice, &others[0], &twice, &others[1], &others[2], &twice};
    for (auto* pair : order) batch.add(*pair);
    EXPECT_FALSE(batch.distinct_checked);
    for (int round = 0; round < 2; ++round) {   // a failing check leaves the flag clear
        try {
            batch.check_distinct_();
            FAIL() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(),
                         "vireon: the same SeqPair is in this batch more than once (at indices "
                         "0 and 2); workers would align it concurrently.  Add each pair once.");
        }
        EXPECT_FALSE(batch.distinct_checked);
    }
    // align_full refuses the batch while it holds a duplicate. score_valid staying false shows the
    // duplicated pair was not aligned.
    EXPECT_THROW(batch.align_full(), std::invalid_argument);
    EXPECT_FALSE(twice.score_valid);

    SeqPairBatchT<float> clean(2);
    for (auto& pair : others) clean.add(pair);
    clean.check_distinct_();
    EXPECT_TRUE(clean.distinct_checked);
    // others[3] is already in clean, so this add makes positions 3 and 4 the same pair and the
    // next check throws.
    clean.add(others[3]);
    EXPECT_FALSE(clean.distinct_checked);
    EXPECT_THROW(clean.check_distinct_(), std::invalid_argument);
}

// hb_cutoff set on the batch before add_many must reach every pair add_many creates. Each pairs[i]
// must be the pointer held by owned_pairs[i], in input order.
TEST(SeqPairBatch, AddManyBuildsInInputOrderOrNothing) {
    const AlignParams p = dna_params();
    const Texts t = random_texts(50, 7);
    for (int threads : {1, 3, 8}) {
        SeqPairBatchT<double> batch(threads);
        batch.hb_cutoff = 33;
        fill_batch(batch, t, p);
        ASSERT_EQ(batch.size(), 50u);
        ASSERT_EQ(batch.owned_pairs.size(), 50u);
        for (std::size_t i = 0; i < 50; ++i) {
            EXPECT_EQ(batch.pairs[i], batch.owned_pairs[i].get());
            EXPECT_EQ(batch.pairs[i]->seq_a(), t.a[i]);
            EXPECT_EQ(batch.pairs[i]->seq_b(), t.b[i]);
            EXPECT_EQ(batch.pairs[i]->hb_cutoff, 33);
        }
        Texts bad = random_texts(20, 8);
        // "N" is outside the ACGT alphabet, so pair 7 fails to build. The batch must keep its 50
        // pairs and its passed distinct check, with none of the first seven added.
        bad.b[7] += "N";
        EXPECT_THROW(fill_batch(batch, bad, p), std::invalid_argument);
        EXPECT_EQ(batch.size(), 50u);
        EXPECT_EQ(batch.owned_pairs.size(), 50u);
        EXPECT_TRUE(batch.distinct_checked);
    }
    SeqPairBatchT<float> batch(2);
    const std::vector<std::string_view> three{"A", "C", "G"}, two{"A", "C"};
    try {
        batch.add_many(three, two, p, GapModel::Affine, AlignMode::Global, GradMode::Hard, kIsaAuto);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "vireon: add_many() needs seqs_a and seqs_b of equal length (got 3 and 2)");
    }
}

// For each thread count, the total from align_full must equal the plain left-to-right sum of
// scores(), bit for bit. The scores themselves must match across 1, 3 and 8 threads.
TEST(SeqPairBatch, TotalsDoNotDependOnTheThreadCount) {
    const AlignParams p = dna_params();
    const Texts t = random_texts(40, 11, 1, 90);
    for (GradMode grad : {GradMode::Hard, GradMode::Soft}) {
        std::vector<double> totals;
        std::vector<double> first_scores;
        for (int threads : {1, 3, 8}) {
            SeqPairBatchT<float> batch(threads);
            fill_batch(batch, t, p, GapModel::Affine, AlignMode::Local, grad);
            // alloc_dp comes before align_full in every use here.
            batch.alloc_dp();
            totals.push_back(batch.align_full());
            const std::vector<double> s = batch.scores();
            double sum = 0.0;
            for (double x : s) sum += x;
            EXPECT_EQ(totals.back(), sum);
            if (first_scores.empty()) first_scores = s;
            EXPECT_EQ(s, first_scores);
            // the gradient sum is in pair order, whatever the thread count
            const AlignParams g = batch.compute_grad();
            AlignParams acc = AlignParams::zero_like(p);
            // acc adds the pair gradients in pair order; compute_grad must give the same bits for
            // every thread count.
            for (auto* pair : batch.pairs) acc += pair->grad;
            expect_same_params(g, acc);
        }
        EXPECT_EQ(totals[0], totals[1]);
        EXPECT_EQ(totals[0], totals[2]);
    }
}

// Three failures are checked, in this order. An empty batch has no alphabet to build a result
// from. A weight count other than the pair count is rejected. A call after align_full but before
// compute_grad is also rejected.
TEST(SeqPairBatch, WeightedGradErrorsAndSums) {
    const AlignParams p = dna_params();
    SeqPairBatchT<float> empty(2);
    const double w3[] = {1.0, -2.0, 0.5};
    try {
        empty.weighted_grad(w3, 3);
        FAIL() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "vireon: empty batch has no alphabet");
    }
    EXPECT_THROW(empty.compute_grad(), std::logic_error);

    SeqPairBatchT<float> batch(3);
    fill_batch(batch, random_texts(3, 12), p);
    try {
        batch.weighted_grad(w3, 2);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "vireon: weighted_grad() needs one weight per pair (got 2 weights for 3 pairs)");
    }
    batch.alloc_dp();
    batch.align_full();
    try {
        batch.weighted_grad(w3, 3);
        FAIL() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "vireon: gradient not computed; call compute_grad() first");
    }
    batch.compute_grad();
    AlignParams expected = AlignParams::zero_like(p);
    // The expected result adds each pair's gradient scaled by its weight, in pair order, starting
    // from zero. All-zero weights must give exactly zero_like(p).
    for (int i = 0; i < 3; ++i) expected += scaled_copy(batch.pairs[i]->grad, w3[i]);
    expect_same_params(batch.weighted_grad(w3, 3), expected);
    const double zeros[] = {0.0, 0.0, 0.0};
    expect_same_params(batch.weighted_grad(zeros, 3), AlignParams::zero_like(p));
}

// The batch's own per-worker-buffer tasks, run through its phase runners with every buffer
// poisoned before each task, give bit for bit what each pair gives on a buffer of its own.
TEST(SeqPairBatch, PoisonedWorkerBuffersChangeNoResult) {
    const AlignParams p = dna_params(0.25);
    const Texts t = random_texts(30, 21, 1, 120);
    for (GradMode grad : {GradMode::Hard, GradMode::Soft}) {
        for (AlignMode mode : {AlignMode::Global, AlignMode::Local}) {
            // reference: every pair alone on a fresh buffer
            SeqPairBatchT<float> ref(1);
            fill_batch(ref, t, p, GapModel::Affine, mode, grad);
            std::vector<double> ref_scores(t.a.size()), ref_banded(t.a.size());
            std::vector<AlignParams> ref_grads, ref_banded_grads;
            // Each reference pair runs on its own new buffer, so nothing is left over from another
            // pair. banded_grad_task_ overwrites pair->grad, so each gradient is copied right
            // after its task.
            for (std::size_t i = 0; i < t.a.size(); ++i) {
                DpBufferT<float> fresh;
                ref.score_and_grad_task_(i, fresh, ref_scores);
                ref_grads.push_back(ref.pairs[i]->grad);
                DpBufferT<float> fresh2;
                ref.banded_grad_task_(i, fresh2, 3, ref_banded);
                ref_banded_grads.push_back(ref.pairs[i]->grad);
            }
            // pattern differs for each thread count and, through i, for each task. Neighbouring
            // tasks on one worker therefore start from different poison. The lambdas only read
            // pattern; it changes between phases.
            for (int threads : {1, 4}) {
                SeqPairBatchT<float> batch(threads);
                fill_batch(batch, t, p, GapModel::Affine, mode, grad);
                std::vector<double> scores(t.a.size(), 0.0), banded(t.a.size(), 0.0);
                int pattern = 0;
                std::atomic<int> runs{0};
                auto full = [&](uint64_t i, DpBufferT<float>& buf) {
                    // Every task poisons the buffer it receives before use. Any read of a cell the
                    // task did not write would show up as NaN or an extreme value in its score or
                    // gradient.
                    poison(buf, (pattern + static_cast<int>(i)) % 3);
                    batch.score_and_grad_task_(i, buf, scores);
                    runs.fetch_add(1);
                };
                std::vector<double> weights;
                for (auto* pair : batch.pairs)
                    weights.push_back(static_cast<double>((pair->codes_a.size() + 1) *
                                                          (pair->codes_b.size() + 1)));
                batch.run_sorted_phase_(weights, threads, full);
                EXPECT_EQ(scores, ref_scores);
                for (std::size_t i = 0; i < t.a.size(); ++i)
                    expect_same_params(batch.pairs[i]->grad, ref_grads[i]);
                auto band = [&](uint64_t i, DpBufferT<float>& buf) {
                    poison(buf, (pattern + static_cast<int>(i) + 1) % 3);
                    batch.banded_grad_task_(i, buf, 3, banded);
                    runs.fetch_add(1);
                };
                batch.run_claimed_phase_(batch.size(), {}, band);
                EXPECT_EQ(banded, ref_banded);
                for (std::size_t i = 0; i < t.a.size(); ++i)
                    expect_same_params(batch.pairs[i]->grad, ref_banded_grads[i]);
                // Each of the two phases must run the task once per pair: 30 full runs plus 30
                // banded runs.
                EXPECT_EQ(runs.load(), 2 * static_cast<int>(t.a.size()));
                ++pattern;
            }
        }
    }
}

// Both schedules and all thread counts, with the tuning fields set, must give the same scores,
// total and per-pair gradients bit for bit. dp_valid is false on every pair after score_and_grad.
TEST(SeqPairBatch, SchedulesAgreeBitForBit) {
    const AlignParams p = dna_params();
    const Texts t = random_texts(37, 31, 1, 150);
    std::vector<double> first;
    double first_total = 0.0, first_banded = 0.0;
    std::vector<AlignParams> first_grads;
    for (Schedule schedule : {Schedule::Dynamic, Schedule::Sorted}) {
        for (int threads : {1, 3, 8}) {
            SeqPairBatchT<double> batch(threads);
            batch.schedule = schedule;
            batch.reserve_frac = 0.2;
            batch.long_cost_ratio = 2.0;
            batch.weight_lo = 20.0;
            batch.weight_hi = 80.0;
            batch.profile = true;
            fill_batch(batch, t, p, GapModel::Affine, AlignMode::Global, GradMode::Soft);
            const double total = batch.score_and_grad();
            const std::vector<double> s = batch.scores();
            if (first.empty()) {
                first = s;
                first_total = total;
                for (auto* pair : batch.pairs) first_grads.push_back(pair->grad);
            }
            EXPECT_EQ(s, first);
            EXPECT_EQ(total, first_total);
            for (std::size_t i = 0; i < batch.size(); ++i) {
                expect_same_params(batch.pairs[i]->grad, first_grads[i]);
                EXPECT_FALSE(batch.pairs[i]->dp_valid);
            }
            // With Sorted, there is one profile record per thread, and the chunk and reserve tasks
            // across all records add up to the 37 pairs. With Dynamic, no records are made.
            if (schedule == Schedule::Sorted) {
                ASSERT_EQ(batch.profile_records.size(), static_cast<std::size_t>(threads));
                int64_t tasks = 0;
                for (const auto& r : batch.profile_records) tasks += r.chunk_tasks + r.reserve_tasks;
                EXPECT_EQ(tasks, 37);
            } else {
                EXPECT_TRUE(batch.profile_records.empty());
            }
            const double banded = batch.banded_grad(5);
            if (first_banded == 0.0) first_banded = banded;
            EXPECT_EQ(banded, first_banded);
            // a half-width near the 32-bit limit is the covering band: the full result
            EXPECT_EQ(batch.banded_grad(std::numeric_limits<int32_t>::max()), first_total);
        }
    }
}
