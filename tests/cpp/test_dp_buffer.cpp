// Huge-page aware table vectors, the DP scratch buffer, and the soft-table reservation.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "engines/engines.hpp"
#include "engines/hard_grad.hpp"
#include "engines/soft_grad.hpp"
#include "model/dp_buffer.hpp"
#include "model/hugepage.hpp"
#include "model/params.hpp"

using namespace vireon;

namespace {

constexpr std::size_t kTwoMiB = 2097152;

bool aligned_to(const void* p, std::size_t alignment) {
    return reinterpret_cast<std::uintptr_t>(p) % alignment == 0;
}

// Whether the mapping that holds p carries the MADV_HUGEPAGE flag ("hg" in VmFlags).
bool mapping_advised_hugepage(const void* p) {
    std::ifstream smaps("/proc/self/smaps");
    const auto addr = reinterpret_cast<std::uintptr_t>(p);
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t lo = 0, hi = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
            inside = lo <= addr && addr < hi;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) {
            std::istringstream flags(line.substr(8));
            std::string f;
            while (flags >> f)
                if (f == "hg") return true;
            return false;
        }
    }
    return false;
}

// Runs body in a forked child (the switch is decided once per process) and returns its exit
// code, or -1 when the child did not exit normally.
int in_child(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 100;
        try {
            code = body();
        } catch (...) {
        }
        _exit(code);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

void set_env(const char* value) {
    if (value)
        setenv("VIREON_HUGEPAGE", value, 1);
    else
        unsetenv("VIREON_HUGEPAGE");
}

template <class T>
bool all_tables_without_storage(DpBufferT<T>& buf) {
    bool ok = true;
    buf.for_each_table([&](auto& v) { ok = ok && v.empty() && v.capacity() == 0 && v.data() == nullptr; });
    return ok;
}

// An element of a table of element type V made from a small number x.
template <class V>
V element_from(std::size_t x) {
    if constexpr (std::is_same_v<V, SoftBandRow>) {
        const auto c = static_cast<int32_t>(x);
        return SoftBandRow{{c, c + 1}, {c + 2, c + 3}, {c + 4, c + 5}, {c + 6, c + 7}};
    } else {
        return static_cast<V>(x);
    }
}

// Gives every table of buf a distinct small size and contents.
template <class T>
void fill_tables(DpBufferT<T>& buf) {
    std::size_t k = 1;
    buf.for_each_table([&](auto& v) {
        v.resize(k + 3);
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = element_from<std::decay_t<decltype(v[0])>>((k * 7 + i) % 100);
        v.reserve(4 * (k + 3));   // capacity above size, so copies can be told apart
        ++k;
    });
}

}  // namespace

// Keep this first in the file: the forks must happen before this process makes any large
// allocation, or the children would inherit an already decided switch.
TEST(HugePageSwitch, ReadOnceAtFirstLargeAllocation) {
    struct Case {
        const char* value;
        bool enabled;
    };
    const Case cases[] = {{nullptr, true}, {"", true},   {"1", true},   {"no", true},
                          {"off", true},   {"0", false}, {"00", false}, {"0x", false}};
    bool advice_visible = false;
    std::vector<int> codes;
    for (const Case& c : cases) {
        const int code = in_child([&c] {
            set_env(c.value);
            HugePageVector<float> small(1000);   // below 2 MiB: the variable is not read yet
            set_env(c.enabled ? "1" : "0");
            set_env(c.value);
            HugePageVector<float> big(kTwoMiB / sizeof(float));
            set_env(c.enabled ? "0" : "1");   // later changes have no effect
            if (hugepage_enabled() != c.enabled || !aligned_to(big.data(), kTwoMiB)) return 1;
            return mapping_advised_hugepage(big.data()) ? 2 : 0;
        });
        ASSERT_TRUE(code == 0 || code == 2) << (c.value ? c.value : "(unset)") << " code " << code;
        codes.push_back(code);
        if (c.enabled && code == 2) advice_visible = true;
    }
    // Where the kernel shows the advice at all, a switched-off process never gives it.
    if (advice_visible)
        for (std::size_t i = 0; i < codes.size(); ++i)
            if (!cases[i].enabled) EXPECT_EQ(codes[i], 0) << cases[i].value;

    // A switch decided before the variable is set stays decided.
    const int late = in_child([] {
        unsetenv("VIREON_HUGEPAGE");
        HugePageVector<uint8_t> big(kTwoMiB);
        setenv("VIREON_HUGEPAGE", "0", 1);
        HugePageVector<uint8_t> again(kTwoMiB);
        return hugepage_enabled() ? 0 : 1;
    });
    EXPECT_EQ(late, 0);
}

TEST(HugePageVector, AlignmentByByteSize) {
    HugePageVector<float> f_big(524288), f_small(524287);
    HugePageVector<double> d_big(262144), d_small(262143);
    HugePageVector<uint8_t> b_big(kTwoMiB), b_small(kTwoMiB - 1), b_one(1);
    EXPECT_TRUE(aligned_to(f_big.data(), kTwoMiB));
    EXPECT_TRUE(aligned_to(d_big.data(), kTwoMiB));
    EXPECT_TRUE(aligned_to(b_big.data(), kTwoMiB));
    for (const void* p : {static_cast<const void*>(f_small.data()), static_cast<const void*>(d_small.data()),
                          static_cast<const void*>(b_small.data()), static_cast<const void*>(b_one.data())})
        EXPECT_TRUE(aligned_to(p, 64));
    for (float v : f_big) ASSERT_EQ(v, 0.0f);
}

TEST(HugePageVector, ResizeKeepsBlockAndZeroesReexposedCells) {
    HugePageVector<double> v(kTwoMiB / sizeof(double));   // a large block
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1.5;
    const double* block = v.data();
    const std::size_t cap = v.capacity();
    v.resize(10);   // shrinking by resize keeps the large block (freed later by its capacity)
    EXPECT_EQ(v.data(), block);
    EXPECT_EQ(v.capacity(), cap);
    v.resize(1000);
    EXPECT_EQ(v.data(), block);
    EXPECT_EQ(v[9], 1.5);
    for (std::size_t i = 10; i < 1000; ++i) ASSERT_EQ(v[i], 0.0) << i;
}

TEST(HugePageVector, GrowthCopyShrinkAndLimits) {
    HugePageVector<float> v;
    v.resize(10);
    EXPECT_EQ(v.capacity(), 10u);   // from empty: exactly the count
    HugePageVector<float> w = v;
    v.resize(11);
    EXPECT_EQ(v.capacity(), 20u);   // at least doubles
    w.resize(100);
    EXPECT_EQ(w.capacity(), 100u);

    HugePageVector<float> src(3);
    src.reserve(20);
    src[2] = 4.0f;
    const HugePageVector<float> copy = src;
    EXPECT_EQ(copy.capacity(), 3u);
    EXPECT_EQ(copy[2], 4.0f);

    HugePageVector<float> moved = std::move(src);
    EXPECT_EQ(moved.capacity(), 20u);
    EXPECT_EQ(src.capacity(), 0u);   // NOLINT(bugprone-use-after-move): the source is left empty
    EXPECT_EQ(src.data(), nullptr);

    moved.clear();
    moved.shrink_to_fit();
    EXPECT_EQ(moved.capacity(), 0u);
    EXPECT_EQ(moved.data(), nullptr);
    moved.resize(5);   // still usable
    EXPECT_EQ(moved.size(), 5u);

    HugePageVector<double> d;
    EXPECT_EQ(d.max_size(), static_cast<std::size_t>(INT64_MAX) / sizeof(double));
    try {
        d.resize(d.max_size() + 1);
        ADD_FAILURE() << "growth past max_size must throw";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "vector::_M_default_append");
    }
    EXPECT_TRUE(d.empty());
    EXPECT_TRUE(HugePageAllocator<float>() == HugePageAllocator<double>());
}

TEST(DpBuffer, ElementTypesOfTables) {
    using BF = DpBufferT<float>;
    using BD = DpBufferT<double>;
    static_assert(std::is_same_v<decltype(BF::H)::value_type, float>);
    static_assert(std::is_same_v<decltype(BF::VM)::value_type, float>);
    static_assert(std::is_same_v<decltype(BF::F)::value_type, double>);
    static_assert(std::is_same_v<decltype(BF::BY)::value_type, double>);
    static_assert(std::is_same_v<decltype(BF::ptr_Y)::value_type, uint8_t>);
    static_assert(std::is_same_v<decltype(BF::hb_dir)::value_type, uint8_t>);
    static_assert(std::is_same_v<decltype(BF::hb_rows)::value_type::value_type, float>);
    static_assert(std::is_same_v<decltype(BF::pmax_ramp)::value_type, float>);
    static_assert(std::is_same_v<decltype(BD::sweep_row)::value_type, double>);
    static_assert(std::tuple_size_v<decltype(BF::hb_rows)> == 12);
    static_assert(std::is_nothrow_move_constructible_v<BF>);
    BF buf;
    // for_each_table visits every table: checked where the buffer is declared, on its size.
    static_assert(BF::kTableCount == 52 && dp_buffer_lists_every_table<float>());
    EXPECT_TRUE(all_tables_without_storage(buf));
}

template <class T>
void check_copy_move_release() {
    DpBufferT<T> buf;
    fill_tables(buf);

    DpBufferT<T> copy(buf);
    std::vector<std::size_t> sizes;
    buf.for_each_table([&](auto& v) { sizes.push_back(v.size()); });
    std::size_t k = 0;
    bool same = true;
    copy.for_each_table([&](auto& v) {
        same = same && v.size() == sizes[k] && v.capacity() == v.size();
        for (std::size_t i = 0; i < v.size(); ++i)
            same = same && v[i] == element_from<std::decay_t<decltype(v[0])>>(((k + 1) * 7 + i) % 100);
        ++k;
    });
    EXPECT_TRUE(same) << "a copy holds the same contents with capacity = size";
    copy.VM[0] = T(42);
    EXPECT_NE(buf.VM[0], T(42));   // its own storage

    const T* vm = buf.VM.data();
    DpBufferT<T> moved(std::move(buf));
    EXPECT_EQ(moved.VM.data(), vm);
    EXPECT_TRUE(all_tables_without_storage(buf));   // NOLINT(bugprone-use-after-move)

    moved.release();
    EXPECT_TRUE(all_tables_without_storage(moved));
    moved.VX.resize(kTwoMiB);   // usable again, a large table included
    EXPECT_EQ(moved.VX.size(), kTwoMiB);
    moved.release();
    EXPECT_TRUE(all_tables_without_storage(moved));
}

TEST(DpBuffer, CopyMoveReleaseFloat) { check_copy_move_release<float>(); }
TEST(DpBuffer, CopyMoveReleaseDouble) { check_copy_move_release<double>(); }

TEST(DpBuffer, GrowToNeverShrinks) {
    DpBufferT<float> buf;
    grow_to(buf.H, 100);
    buf.H[99] = 3.0f;
    grow_to(buf.H, 10);   // a smaller problem keeps the larger table
    EXPECT_EQ(buf.H.size(), 100u);
    EXPECT_EQ(buf.H[99], 3.0f);
}

// A growth that failed part-way leaves the first soft table long and the others short; the
// reservation must grow every one of them, or a later fill would write past the short ones.
template <class Engine>
void check_reserve_soft(Engine& e, DpBufferT<typename Engine::value_type>& buf, std::size_t cells) {
    ASSERT_EQ(static_cast<std::size_t>(e.n_cells), cells);
    buf.FM.resize(cells);
    buf.FX.resize(cells / 2);
    buf.BY.resize(cells + 5);
    e.reserve_soft(buf);
    for (auto* t : {&buf.FM, &buf.FX, &buf.FY, &buf.BM, &buf.BX, &buf.BY}) EXPECT_GE(t->size(), cells);
    EXPECT_EQ(buf.BY.size(), cells + 5);   // never shrinks
    EXPECT_TRUE(buf.F.empty());            // the linear tables are not its business
}

TEST(DpBuffer, ReserveSoftGrowsEveryAffineTable) {
    const std::vector<double> zeros(16, 0.0);
    const AlignParams p = AlignParams::from_rows(zeros.data(), 4, 4, "ACGT", 1, 1, 1, 1);
    const std::vector<uint8_t> a{0, 1, 2, 3, 0}, b{3, 2, 1, 0, 1, 2, 3};
    {
        FullDpEngineT<float, DpModel::NwAffine> e{};
        e.set_problem(a, b, p, 0);
        DpBufferT<float> buf;
        check_reserve_soft(e, buf, 6 * 8);
    }
    {
        FullDpEngineT<double, DpModel::SwAffine> e{};
        e.set_problem(a, b, p, 0);
        DpBufferT<double> buf;
        check_reserve_soft(e, buf, 6 * 8);
    }
}

// Every table of a buffer left over from another problem, or released, holds nothing a new
// problem may depend on: results on a poisoned reused buffer equal those on a fresh one.
namespace {

template <class T>
void poison(DpBufferT<T>& buf) {
    buf.for_each_table([](auto& v) {
        using V = std::decay_t<decltype(v[0])>;
        if constexpr (std::is_floating_point_v<V>)
            for (auto& x : v) x = std::numeric_limits<V>::quiet_NaN();
        else if constexpr (std::is_same_v<V, SoftBandRow>)
            for (auto& x : v) x = element_from<V>(0x5a);   // ranges that do not match the band
        else
            for (auto& x : v) x = static_cast<V>(0x5a);
    });
}

struct Outcome {
    double score, log_z;
    AlignParams hard, soft;
};

template <class T, DpModel Mo>
Outcome run_on(DpBufferT<T>& buf, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
               const AlignParams& p, int traceback) {
    FullDpEngineT<T, Mo> e{};
    e.traceback = static_cast<TracebackMode>(traceback);
    e.hb_cutoff = 3;   // small, so the linear-memory traceback recurses on these sizes
    e.set_problem(a, b, p, 0);
    Outcome o{0.0, 0.0, AlignParams::zero_like(p), AlignParams::zero_like(p)};
    e.compute_viterbi(buf);
    o.score = e.score();
    hard_grad(e, buf, o.hard);
    e.compute_forward_back(buf);
    o.log_z = e.log_z();
    soft_grad(e, buf, o.soft);
    return o;
}

void expect_same(const Outcome& got, const Outcome& want, const std::string& what) {
    EXPECT_EQ(got.score, want.score) << what;
    EXPECT_EQ(got.log_z, want.log_z) << what;
    EXPECT_EQ(got.hard.matrix, want.hard.matrix) << what;
    EXPECT_EQ(got.hard.gap_open_a, want.hard.gap_open_a) << what;
    EXPECT_EQ(got.hard.gap_extend_b, want.hard.gap_extend_b) << what;
    EXPECT_EQ(got.soft.matrix, want.soft.matrix) << what;
    EXPECT_EQ(got.soft.gap_open_b, want.soft.gap_open_b) << what;
    EXPECT_EQ(got.soft.gap_extend_a, want.soft.gap_extend_a) << what;
}

template <class T, DpModel Mo>
void check_reuse(int traceback) {
    const std::vector<double> m = {2, -1, -1, -1, -1, 2, -1, -1, -1, -1, 2, -1, -1, -1, -1, 2};
    const AlignParams p = AlignParams::from_rows(m.data(), 4, 4, "ACGT", 1.5, 0.5, 1.25, 0.75);
    std::vector<uint8_t> big_a(23), big_b(29), a{0, 1, 2, 3, 3, 1, 0, 2}, b{0, 2, 3, 3, 1, 2};
    for (std::size_t i = 0; i < big_a.size(); ++i) big_a[i] = static_cast<uint8_t>((i * 7 + 1) % 4);
    for (std::size_t j = 0; j < big_b.size(); ++j) big_b[j] = static_cast<uint8_t>((j * 5 + 3) % 4);

    DpBufferT<T> fresh;
    const Outcome want = run_on<T, Mo>(fresh, a, b, p, traceback);
    const std::string what = "model " + std::to_string(static_cast<int>(Mo)) + " traceback " +
                             std::to_string(traceback) + (sizeof(T) == 4 ? " float" : " double");

    DpBufferT<T> buf;
    run_on<T, Mo>(buf, big_a, big_b, p, traceback);   // a larger problem first
    poison(buf);
    expect_same(run_on<T, Mo>(buf, a, b, p, traceback), want, what + ", reused");
    buf.release();
    expect_same(run_on<T, Mo>(buf, a, b, p, traceback), want, what + ", after release");
}

}  // namespace

TEST(DpBuffer, ReusedOrReleasedBufferGivesFreshResults) {
    for (int traceback : {0, 1, 2, 3}) {
        check_reuse<float, DpModel::NwAffine>(traceback);
        check_reuse<double, DpModel::SwAffine>(traceback);
    }
    check_reuse<float, DpModel::SwLinear>(0);
    check_reuse<double, DpModel::NwLinear>(0);
}
