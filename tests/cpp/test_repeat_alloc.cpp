// What repeated operations allocate, counted at the global allocation functions: after one
// warm-up call, a repeated operation on a buffer it already used (a pair's own tables, a
// worker's buffer) of the same or a smaller size allocates no block of 4 KiB or more, and
// every such block a fill uses belongs to the buffer it ran on, so releasing the buffer
// gives it back. A float pair's call allocates no block, of any size, beyond what its double
// twin's does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "batch/batch_aligner.hpp"
#include "engines/engine_instances.hpp"
#include "engines/score_only.hpp"
#include "kernels/int_fill.hpp"
#include "kernels/isa.hpp"
#include "pairs/seq_pair.hpp"

using namespace vireon;

// ---------------------------------------------------------------------------------------
// Counting allocation functions: every block carries its size in front of it.

namespace {

constexpr std::size_t kLarge = 4096;
std::atomic<int64_t> g_allocations{0};         // every block, whatever its size
std::atomic<int64_t> g_large_allocations{0};
std::atomic<int64_t> g_large_live_bytes{0};   // blocks of kLarge bytes or more not yet freed

void* allocate(std::size_t n, std::size_t align) {
    const std::size_t head = std::max<std::size_t>(align, 2 * sizeof(std::size_t));
    void* raw = nullptr;
    if (align <= alignof(std::max_align_t)) {
        raw = std::malloc(n + head);
    } else {
        const std::size_t total = (n + head + align - 1) / align * align;
        raw = std::aligned_alloc(align, total);
    }
    if (raw == nullptr) throw std::bad_alloc();
    auto* p = static_cast<unsigned char*>(raw) + head;
    reinterpret_cast<std::size_t*>(p)[-1] = n;
    reinterpret_cast<std::size_t*>(p)[-2] = head;
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (n >= kLarge) {
        g_large_allocations.fetch_add(1, std::memory_order_relaxed);
        g_large_live_bytes.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    }
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    auto* c = static_cast<unsigned char*>(p);
    const std::size_t n = reinterpret_cast<std::size_t*>(c)[-1];
    const std::size_t head = reinterpret_cast<std::size_t*>(c)[-2];
    if (n >= kLarge) g_large_live_bytes.fetch_sub(static_cast<int64_t>(n), std::memory_order_relaxed);
    std::free(c - head);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n, 0); }
void* operator new[](std::size_t n) { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n, 0);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

int64_t allocations() { return g_allocations.load(); }
int64_t large_allocations() { return g_large_allocations.load(); }
int64_t large_live_bytes() { return g_large_live_bytes.load(); }

constexpr DpModel kModels[] = {DpModel::NwLinear, DpModel::SwLinear, DpModel::NwAffine,
                               DpModel::SwAffine};

// Fractional scores and costs, so that the integer fill never takes these problems.
AlignParams real_params(std::mt19937& rng) {
    std::uniform_real_distribution<double> off(-2.0, 0.5), diag(1.0, 3.0), gap(0.3, 2.5);
    std::vector<double> mat(16);
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) mat[x * 4 + y] = x == y ? diag(rng) : off(rng);
    const double go_a = gap(rng), ge_a = gap(rng), go_b = gap(rng), ge_b = gap(rng);
    return AlignParams::from_rows(mat.data(), 4, 4, "ACGT", go_a, ge_a, go_b, ge_b);
}

AlignParams int_params() {
    std::vector<double> mat(16, -1.0);
    for (int c = 0; c < 4; ++c) mat[c * 4 + c] = 2.0;
    return AlignParams::from_rows(mat.data(), 4, 4, "ACGT", 3.0, 1.0, 2.0, 1.0);
}

std::string random_dna(std::mt19937& rng, int len) {
    std::uniform_int_distribution<int> d(0, 3);
    std::string s;
    for (int k = 0; k < len; ++k) s.push_back("ACGT"[d(rng)]);
    return s;
}

// A few point edits and indels, so the path wanders off the diagonal.
std::string mutated(std::mt19937& rng, const std::string& a) {
    std::string b = a;
    std::uniform_int_distribution<int> pos(0, static_cast<int>(a.size()) - 1), sym(0, 3);
    for (int k = 0; k < static_cast<int>(a.size()) / 20; ++k) {
        const int at = pos(rng) % static_cast<int>(b.size());
        switch (k % 3) {
            case 0: b[at] = "ACGT"[sym(rng)]; break;
            case 1: b.insert(b.begin() + at, "ACGT"[sym(rng)]); break;
            default: b.erase(b.begin() + at); break;
        }
    }
    return b;
}

template <class T>
SeqPairT<T> make_pair(const std::string& a, const std::string& b, const AlignParams& p, DpModel m,
                      GradMode gm) {
    return SeqPairT<T>(a, b, p, is_affine(m) ? GapModel::Affine : GapModel::Linear,
                       is_local(m) ? AlignMode::Local : AlignMode::Global, gm,
                       kIsaAuto, TracebackMode::Auto);
}

// Every own-buffer and worker-buffer operation of a pair, once.
template <class T>
void one_round(SeqPairT<T>& x, DpBufferT<T>& worker, GradMode gm) {
    x.align_full();
    if (gm != GradMode::None) x.compute_grad();
    x.realign_banded(8);
    if (gm != GradMode::None) x.compute_grad();
    if (gm != GradMode::None) x.score_and_grad();
    x.score_and_grad_with_dp(worker);
    x.banded_grad_with_dp(worker, 8);
}

template <class T>
void check_repeated_pair_operations() {
    std::mt19937 rng(std::is_same_v<T, float> ? 11 : 12);
    const AlignParams p = real_params(rng);
    // 150 rows: a band's row descriptors alone take 4.8 KB.
    const std::string a = random_dna(rng, 150), b = mutated(rng, a);
    const std::string small_a = a.substr(0, 120), small_b = b.substr(0, 110);
    for (DpModel m : kModels) {
        for (GradMode gm : {GradMode::Soft, GradMode::Hard}) {
            // The pointer fill, and for the global affine model the linear-memory traceback.
            std::vector<int32_t> cutoffs{512};
            if (m == DpModel::NwAffine) cutoffs.push_back(40);
            for (int32_t cutoff : cutoffs) {
                SCOPED_TRACE(::testing::Message() << "model " << static_cast<int>(m) << " grad_mode "
                                                  << static_cast<int>(gm) << " cutoff " << cutoff);
                auto x = make_pair<T>(a, b, p, m, gm);
                auto small = make_pair<T>(small_a, small_b, p, m, gm);
                x.set_hb_cutoff(cutoff);
                small.set_hb_cutoff(cutoff);
                x.alloc_dp();
                DpBufferT<T> worker;
                one_round(x, worker, gm);   // warm-up
                const int64_t before = large_allocations();
                one_round(x, worker, gm);
                one_round(x, worker, gm);
                small.score_and_grad_with_dp(worker);   // a smaller pair on the warm buffer
                small.banded_grad_with_dp(worker, 8);
                EXPECT_EQ(large_allocations() - before, 0);
            }
        }
    }
}

TEST(RepeatedCalls, PairOperationsAllocateNoLargeBlockAfterWarmUpFloat) {
    check_repeated_pair_operations<float>();
}
TEST(RepeatedCalls, PairOperationsAllocateNoLargeBlockAfterWarmUpDouble) {
    check_repeated_pair_operations<double>();
}

// A soft banded aligner call: the worker's buffer serves every problem, so the call
// allocates as much for eight problems as for one.
template <class T>
void check_aligner_allocations_do_not_grow_with_problems() {
    std::mt19937 rng(13);
    const AlignParams p = real_params(rng);
    const std::string a = random_dna(rng, 150), b = mutated(rng, a);
    for (const char* model : {"linear", "affine"}) {
        for (const char* mode : {"global", "local"}) {
            SCOPED_TRACE(::testing::Message() << model << " " << mode);
            const BatchAlignerT<T> aligner(p, 8, model, mode, "soft", 1, "auto");
            auto count = [&](std::size_t problems) {
                const std::vector<std::string> sa(problems, a), sb(problems, b);
                const int64_t before = large_allocations();
                const BatchResult r = aligner.align(sa, sb, {}, {});
                EXPECT_EQ(r.scores.size(), problems);
                return large_allocations() - before;
            };
            const int64_t one = count(1);
            EXPECT_EQ(count(8), one);
        }
    }
}

TEST(RepeatedCalls, SoftBandedAlignerAllocatesPerCallNotPerProblemFloat) {
    check_aligner_allocations_do_not_grow_with_problems<float>();
}
TEST(RepeatedCalls, SoftBandedAlignerAllocatesPerCallNotPerProblemDouble) {
    check_aligner_allocations_do_not_grow_with_problems<double>();
}

// The exact integer fill's rows are tables of the buffer it ran on: repeated fills on it
// allocate nothing, and releasing it (as drop_dp does) returns every large block.
template <class T, DpModel M>
void check_integer_fill_rows_belong_to_the_buffer() {
    std::mt19937 rng(14);
    const AlignParams p = int_params();
    // Rows of 1200 columns: 4.8 KB each.
    const std::string a = random_dna(rng, 200), b = random_dna(rng, 1200);
    std::vector<uint8_t> ca(a.size()), cb(b.size());
    for (std::size_t k = 0; k < a.size(); ++k) ca[k] = static_cast<uint8_t>(p.alphabet->index_of(a[k]));
    for (std::size_t k = 0; k < b.size(); ++k) cb[k] = static_cast<uint8_t>(p.alphabet->index_of(b[k]));
    FullDpEngineT<T, M> e{};
    e.traceback = TracebackMode::Pointers;
    e.hb_cutoff = 512;
    e.kernel = kIsaAuto;
    e.set_problem(ca, cb, p, 0);
    const int64_t live_before = large_live_bytes();
    DpBufferT<T> buf;
    {
        auto args = striped_fill_args(e, buf);
        ASSERT_TRUE(int_score_only<T>(args, !is_affine(M))) << "the integer fill takes the problem";
    }
    compute_viterbi_score(e, buf);   // warm-up through the engine's score-only path
    const double score = e.viterbi_score;
    EXPECT_GT(large_live_bytes(), live_before);
    const int64_t before = large_allocations();
    for (int k = 0; k < 3; ++k) compute_viterbi_score(e, buf);
    EXPECT_EQ(large_allocations() - before, 0);
    EXPECT_EQ(e.viterbi_score, score);
    buf.release();
    EXPECT_EQ(large_live_bytes(), live_before) << "a large block outlived the buffer's release";
}

TEST(RepeatedCalls, IntegerFillRowsBelongToTheBuffer) {
    check_integer_fill_rows_belong_to_the_buffer<float, DpModel::NwAffine>();
    check_integer_fill_rows_belong_to_the_buffer<float, DpModel::SwAffine>();
    check_integer_fill_rows_belong_to_the_buffer<double, DpModel::NwLinear>();
    check_integer_fill_rows_belong_to_the_buffer<double, DpModel::SwLinear>();
}

// The float-range check of a float pair runs before every alignment, on the batch's worker
// threads too; on valid parameters it must allocate nothing. The double twin runs no such
// check and otherwise the same steps, so a warm float call, full or banded, allocates no
// block, of any size, more than the double call does.
TEST(RepeatedCalls, FloatPairCallsAllocateNoMoreThanTheirDoubleTwins) {
    std::mt19937 rng(15);
    const AlignParams p = real_params(rng);
    const std::string a = random_dna(rng, 60), b = mutated(rng, a);
    for (DpModel m : kModels) {
        for (GradMode gm : {GradMode::Hard, GradMode::Soft}) {
            SCOPED_TRACE(::testing::Message() << "model " << static_cast<int>(m) << " grad_mode "
                                              << static_cast<int>(gm));
            auto xf = make_pair<float>(a, b, p, m, gm);
            auto xd = make_pair<double>(a, b, p, m, gm);
            DpBufferT<float> wf;
            DpBufferT<double> wd;
            xf.score_and_grad_with_dp(wf);   // warm-up
            xf.banded_grad_with_dp(wf, 8);
            xd.score_and_grad_with_dp(wd);
            xd.banded_grad_with_dp(wd, 8);
            auto count = [](auto&& call) {
                const int64_t before = allocations();
                call();
                return allocations() - before;
            };
            EXPECT_EQ(count([&] { xf.score_and_grad_with_dp(wf); }),
                      count([&] { xd.score_and_grad_with_dp(wd); })) << "full";
            EXPECT_EQ(count([&] { xf.banded_grad_with_dp(wf, 8); }),
                      count([&] { xd.banded_grad_with_dp(wd, 8); })) << "banded";
        }
    }
}

}  // namespace
