// The process-wide ISA level under concurrency: its first decision never overwrites a
// concurrent set_isa_level, and a linear-memory traceback runs every sweep at the level it
// resolved when it started, even if the process-wide level changes meanwhile. Runs under
// the thread sanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "batch/workers.hpp"
#include "engines/engines.hpp"
#include "kernels/isa.hpp"
#include "kernels/sweep_args.hpp"
#include "model/alphabet.hpp"
#include "model/params.hpp"
#include "pairs/one_shot.hpp"

using namespace vireon;

namespace {

// Restores the kernel table and the process-wide level after a test.
struct LevelGuard {
    SimdKernelSet saved[kSimdTableSize];
    int32_t saved_level;
    LevelGuard() : saved_level(active_isa_level.load()) {
        for (int l = 0; l < kSimdTableSize; ++l) saved[l] = simd_kernel_table[l];
    }
    ~LevelGuard() {
        for (int l = 0; l < kSimdTableSize; ++l) simd_kernel_table[l] = saved[l];
        active_isa_level.store(saved_level);
    }
};

AlignParams dna_params() {
    const double m[16] = {5, -3, -2, -4, -3, 6, -4, -2, -2, -4, 5, -3, -4, -2, -3, 6};
    return AlignParams::from_rows(m, 4, 4, "ACGT", 7.0, 1.0, 6.0, 2.0);
}

// Two related sequences, long enough for the linear-memory traceback (more rows than the
// one-shot cutoff of 512) and for several splits.
std::pair<std::string, std::string> long_pair(unsigned seed, int m) {
    std::mt19937 rng(seed);
    const char* sym = "ACGT";
    std::string a, b;
    for (int i = 0; i < m; ++i) a += sym[rng() % 4];
    for (char c : a) {
        const unsigned r = rng() % 20;
        if (r == 0) continue;                       // deletion
        if (r == 1) b += sym[rng() % 4];            // insertion
        b += r == 2 ? sym[rng() % 4] : c;           // substitution or copy
    }
    return {a, b};
}

// ---------------------------------------------------------------- one resolution per run

// Counting stand-ins for the linear-memory kernels of level 0: each forwards to the real
// kernel; the first call of a run may switch the process-wide level to the scalar code.
SimdKernelSet g_real;
std::atomic<int> g_sweeps{0};
std::atomic<bool> g_switch_on_first{false};

void note_sweep() {
    if (g_sweeps.fetch_add(1) == 0 && g_switch_on_first.load()) set_isa_level("scalar_fallback");
}
template <class T, StripedSweepKernel<T> SimdKernelSet::*Slot>
void counting(StripedSweepArgsT<T>& a) {
    note_sweep();
    (g_real.*Slot)(a);
}

void install_counting_kernels() {
    g_real = simd_kernel_table[0];
    SimdKernelSet& s = simd_kernel_table[0];
    s.last_row_f32 = &counting<float, &SimdKernelSet::last_row_f32>;
    s.last_row_f64 = &counting<double, &SimdKernelSet::last_row_f64>;
    s.last_row_pmax_f32 = &counting<float, &SimdKernelSet::last_row_pmax_f32>;
    s.last_row_pmax_f64 = &counting<double, &SimdKernelSet::last_row_pmax_f64>;
    s.block_pointers_f32 = &counting<float, &SimdKernelSet::block_pointers_f32>;
    s.block_pointers_f64 = &counting<double, &SimdKernelSet::block_pointers_f64>;
    s.best_cell_f32 = &counting<float, &SimdKernelSet::best_cell_f32>;
    s.best_cell_f64 = &counting<double, &SimdKernelSet::best_cell_f64>;
}

// What one traceback leaves: the path, its start and the score.
struct Trace {
    std::vector<uint8_t> path;
    GridCell start;
    double score = 0;
    bool operator==(const Trace& o) const {
        return path == o.path && start.row == o.start.row && start.col == o.start.col && score == o.score;
    }
};

// One full-table affine Viterbi fill in linear memory through the engine's dispatch, with
// the kernel choice "auto".
template <class T, DpModel M>
Trace run_linear_memory(const std::string& a, const std::string& b, int traceback) {
    const AlignParams p = dna_params();
    const EncodedPair enc = encode_pair(a, b, p);
    FullDpEngineT<T, M> e{};
    e.kernel = kIsaAuto;
    e.traceback = static_cast<TracebackMode>(traceback);
    e.hb_cutoff = 64;
    e.set_problem(enc.a, enc.b, p, 0);
    DpBufferT<T> buf;
    e.compute_viterbi(buf);
    EXPECT_TRUE(e.has_op_path());
    return {e.op_path, e.path_start, e.viterbi_score};
}

template <class T, DpModel M>
void check_one_resolution(int traceback, const char* what) {
    LevelGuard guard;
    install_counting_kernels();
    const auto [a, b] = long_pair(7, 700);

    // Undisturbed run at level 0: every sweep takes the (counting) vector kernel.
    active_isa_level.store(0);
    g_switch_on_first = false;
    g_sweeps = 0;
    const Trace at_level0 = run_linear_memory<T, M>(a, b, traceback);
    const int sweeps = g_sweeps.load();
    ASSERT_GT(sweeps, 4) << what << ": the run should split several times";

    // The level switches to the scalar code during the first sweep: the run goes on at the
    // level it started with, so it takes exactly the same kernels and gives the same path.
    g_switch_on_first = true;
    g_sweeps = 0;
    const Trace switched = run_linear_memory<T, M>(a, b, traceback);
    EXPECT_EQ(g_sweeps.load(), sweeps) << what;
    EXPECT_EQ(current_isa_level(), kIsaScalarFallback) << what;
    EXPECT_TRUE(switched == at_level0) << what;

    // The next run sees the new level from its start and touches no vector kernel.
    g_switch_on_first = false;
    g_sweeps = 0;
    const Trace scalar = run_linear_memory<T, M>(a, b, traceback);
    EXPECT_EQ(g_sweeps.load(), 0) << what;
    EXPECT_EQ(scalar.score, at_level0.score) << what;
}

}  // namespace

TEST(IsaLevel, LinearMemoryTracebackResolvesTheLevelOnce) {
    check_one_resolution<float, DpModel::NwAffine>(3, "float global, prefix-max carry");
    check_one_resolution<double, DpModel::NwAffine>(2, "double global, exact carry");
    check_one_resolution<float, DpModel::SwAffine>(2, "float local, exact carry");
    check_one_resolution<double, DpModel::SwAffine>(3, "double local, prefix-max carry");
}

// ---------------------------------------------------------------- concurrency

namespace {
// Spins until ready() holds, or gives up after a generous time so a test cannot hang.
template <class F>
void wait_until(F&& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}
}  // namespace

TEST(IsaLevel, FirstDecisionNeverOverwritesAConcurrentSet) {
    LevelGuard guard;
    // The environment would decide level 0; a setter that runs at the same time as the
    // first readers picks the scalar code. Whatever the interleaving, the set must stick,
    // and no reader may see the environment's level after having seen the set one.
    for (int round = 0; round < 200; ++round) {
        active_isa_level.store(kIsaUndecided);
        std::atomic<int> ready{0};
        std::atomic<bool> went_back{false};
        constexpr int kReaders = 3;
        run_workers_guarded(kReaders + 1, [&] {
            // Everybody starts together, so the set lands among the first reads.
            const int me = ready.fetch_add(1);
            wait_until([&] { return ready.load() == kReaders + 1; });
            if (me == 0) {
                set_isa_level("scalar_fallback");
                return;
            }
            bool seen_set = false;
            for (int k = 0; k < 200; ++k) {
                const IsaLevel level = current_isa_level();
                if (level == kIsaScalarFallback) seen_set = true;
                else if (seen_set) went_back.store(true);
            }
        });
        ASSERT_EQ(current_isa_level(), kIsaScalarFallback) << "round " << round;
        ASSERT_FALSE(went_back.load()) << "round " << round;
    }
}

TEST(IsaLevel, ConcurrentTracebacksWhileTheLevelFlips) {
    LevelGuard guard;
    const AlignParams p = dna_params();
    const auto [a, b] = long_pair(11, 600);
    // Reference results at each level; a run that mixed the two levels could give a third.
    set_isa_level(kIsaLevel0Name);
    const ScoreGrad vec = one_shot_hard_grad<float, DpModel::NwAffine>(a, b, p, 0, "", "", "auto");
    set_isa_level("scalar_fallback");
    const ScoreGrad sca = one_shot_hard_grad<float, DpModel::NwAffine>(a, b, p, 0, "", "", "auto");
    ASSERT_EQ(vec.value, sca.value);

    constexpr int kAligners = 3;
    constexpr int kRuns = 6;
    std::atomic<int> ticket{0};
    std::atomic<int> aligners_done{0};
    std::atomic<int> mismatches{0};
    run_workers_guarded(kAligners + 1, [&] {
        if (ticket.fetch_add(1) == 0) {
            // The setter flips the level until the aligners are done.
            for (int k = 0; aligners_done.load() < kAligners; ++k)
                set_isa_level(k % 2 ? "scalar_fallback" : kIsaLevel0Name);
            return;
        }
        for (int r = 0; r < kRuns; ++r) {
            const ScoreGrad g = one_shot_hard_grad<float, DpModel::NwAffine>(a, b, p, 0, "", "", "auto");
            const bool as_vec = g.value == vec.value && g.grad.matrix == vec.grad.matrix;
            const bool as_sca = g.value == sca.value && g.grad.matrix == sca.grad.matrix;
            if (!as_vec && !as_sca) mismatches.fetch_add(1);
        }
        aligners_done.fetch_add(1);
    });
    EXPECT_EQ(mismatches.load(), 0);
}
