// Our exp and log1p: within one ulp of the correctly rounded result (long double
// reference) and of the C library, over the ranges the soft passes use and the edges
// around them; the vector lanes and the scalar entries agree bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kernels/vmath.hpp"

namespace vm = vireon::simd::vmath;
using V = vireon::simd::native::f64x2;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMinSub = std::numeric_limits<double>::denorm_min();
constexpr double kMinNorm = std::numeric_limits<double>::min();

uint64_t bits_of(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Position on the line of doubles, so that neighbours differ by 1 (and +0, -0 coincide).
int64_t ordinal(double x) {
    const int64_t b = static_cast<int64_t>(bits_of(x));
    return b < 0 ? std::numeric_limits<int64_t>::min() - b : b;
}

// Distance in ulps between two results; 0 for two NaNs or equal infinities, huge when
// only one is NaN.
int64_t ulps(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : INT64_MAX;
    if (a == b) return 0;
    const int64_t d = ordinal(a) - ordinal(b);
    return d < 0 ? -d : d;
}

double step(double x, int k) {
    for (; k > 0; --k) x = std::nextafter(x, kInf);
    for (; k < 0; ++k) x = std::nextafter(x, -kInf);
    return x;
}

// x and its k neighbours on each side.
void around(std::vector<double>& v, double x, int k = 3) {
    for (int d = -k; d <= k; ++d) v.push_back(step(x, d));
}

std::vector<double> exp_points() {
    std::vector<double> v;
    std::mt19937_64 rng(20);
    // The passes' exponents: differences of log values, mostly in [-50, 0].
    std::uniform_real_distribution<double> pass(-50.0, 0.5), wide(-746.0, 710.0), deep(-746.0, -700.0);
    for (int i = 0; i < 40000; ++i) v.push_back(pass(rng));
    for (int i = 0; i < 20000; ++i) v.push_back(wide(rng));
    for (int i = 0; i < 5000; ++i) v.push_back(deep(rng));  // subnormal results and underflow
    // Near 0 (result near 1), on both sides, down to subnormal arguments.
    for (int e = -1074; e <= 0; e += 7) {
        v.push_back(std::ldexp(1.0, e));
        v.push_back(-std::ldexp(1.0, e));
        v.push_back(std::ldexp(1.3, e));
    }
    // Where the table entry changes (r = +-ln2/256), around integer multiples of ln 2 and
    // across the whole range.
    for (int k = -1075 * 128; k <= 1024 * 128; k += 997) around(v, (k + 0.5) * (0.6931471805599453 / 128), 1);
    for (int k = -300; k <= 300; ++k) around(v, (k + 0.5) * (0.6931471805599453 / 128), 1);
    for (int k = -1075; k <= 1024; k += 13) around(v, k * 0.6931471805599453, 2);
    // The shortcut thresholds of log_add_exp, the gradient's opening cut-off, the edges of
    // the subnormal range, the underflow and overflow limits.
    for (double x : {-45.0, -700.0, -746.0, -708.3964185322641, -708.39641853226408, -744.44007192138122,
                     -745.13321910194110842, -745.1332191019411, -745.0, -1021.0 * 0.6931471805599453,
                     709.782712893383973096, 709.78271289338397, 709.0, 0.0, 1.0, -1.0})
        around(v, x, 4);
    for (double x : {kInf, -kInf, kNaN, -0.0, 0.0, kMinSub, -kMinSub, 1e300, -1e300, 800.0, -800.0})
        v.push_back(x);
    return v;
}

std::vector<double> log1p_points() {
    std::vector<double> v;
    std::mt19937_64 rng(21);
    // The passes call log1p(exp(d)) with d <= 0: arguments in (0, 1].
    std::uniform_real_distribution<double> d(-746.0, 0.0), d45(-45.0, 0.0), unit(0.0, 1.0);
    for (int i = 0; i < 20000; ++i) v.push_back(std::exp(d45(rng)));
    for (int i = 0; i < 10000; ++i) v.push_back(std::exp(d(rng)));
    for (int i = 0; i < 20000; ++i) v.push_back(unit(rng));
    // Beyond: (-1, 0) and large arguments.
    std::uniform_real_distribution<double> neg(-1.0, 0.0), lg(-60.0, 60.0);
    for (int i = 0; i < 10000; ++i) v.push_back(neg(rng));
    for (int i = 0; i < 10000; ++i) v.push_back(std::exp2(lg(rng)));
    for (int e = -1074; e <= 1023; e += 5) {
        v.push_back(std::ldexp(1.0, e));
        v.push_back(std::ldexp(1.7, e));
        v.push_back(-std::ldexp(1.0, e));
    }
    // The edges of the reduction: where the table entry of 1 + x changes (the mantissa is
    // halved from 1.5 on), 1 + x near 1 from both sides, 2^53, 2^1000 and the neighbours
    // of -1.
    for (int e = -1; e <= 3; ++e)
        for (int i = 0; i <= 128; ++i) around(v, std::ldexp(1.0 + i / 128.0, e) - 1.0, 2);
    for (double x : {0x1p53, 0x1p53 - 1.0, 0x1p1000, 0x1p-29, 0x1p-53, 0x1p-54, 0x1p-20, 1.0, 0.5, -0.5, 2.0,
                     -1.0, -0x1p-9, -0x1p-8, 0x1p-8, 0x1p-7, kMinNorm, 0x1p-64})
        around(v, x, 4);
    // The edges of the path for (0, 1]: 1 + x rounding up to 2 (x = 1 - 2^-53 ties to
    // even), the first mantissa halving at 1 + x = 1.5, x = 1/2, and 1 + x rounding to 1.
    for (double x : {1.0 - 0x1p-53, 1.0 - 0x1p-52, 0.5 - 0x1p-54, 0.5 - 0x1p-53, 0x1p-53 + 0x1p-105, kMinNorm})
        around(v, x, 4);
    for (double x : {kInf, -kInf, kNaN, 0.0, -0.0, kMinSub, -kMinSub, -2.0, -1e300, 1e308,
                     std::numeric_limits<double>::max()})
        v.push_back(x);
    return v;
}

long double ref_exp(double x) { return std::exp(static_cast<long double>(x)); }
long double ref_log1p(double x) { return std::log1p(static_cast<long double>(x)); }

struct Fn {
    const char* name;
    double (*ours)(double);
    V (*vec)(V);
    long double (*ref)(double);
    double (*libm)(double);
    std::vector<double> (*points)();
};

const Fn kFns[] = {
    {"exp", [](double x) { return vm::exp(x); }, [](V x) { return vm::exp(x); }, ref_exp,
     [](double x) { return std::exp(x); }, exp_points},
    {"log1p", [](double x) { return vm::log1p(x); }, [](V x) { return vm::log1p(x); }, ref_log1p,
     [](double x) { return std::log1p(x); }, log1p_points},
};

}  // namespace

// Against the correctly rounded result (the long double value rounded once), and against
// the C library, which is itself within an ulp of it (so the two may be two apart where
// the true value lies near a midpoint and they round to opposite sides).
TEST(VMath, WithinOneUlpOfCorrectlyRounded) {
    for (const Fn& fn : kFns) {
        int64_t worst_ref = 0, worst_libm = 0;
        std::size_t exact = 0;
        const std::vector<double> pts = fn.points();
        for (double x : pts) {
            const double ours = fn.ours(x);
            const double cr = static_cast<double>(fn.ref(x));
            const int64_t dr = ulps(ours, cr), dl = ulps(ours, fn.libm(x));
            if (dr == 0) ++exact;
            worst_ref = std::max(worst_ref, dr);
            worst_libm = std::max(worst_libm, dl);
            ASSERT_LE(dr, 1) << fn.name << "(" << std::hexfloat << x << ") = " << ours << ", correctly rounded " << cr;
            ASSERT_LE(dl, 2) << fn.name << "(" << std::hexfloat << x << ") = " << ours << ", C library "
                             << fn.libm(x);
        }
        // Most results are the correctly rounded ones; a biased constant or a lost
        // correction term would push this towards one half.
        EXPECT_GT(static_cast<double>(exact), 0.99 * static_cast<double>(pts.size())) << fn.name;
        std::printf("%-6s %zu points, %.4f%% correctly rounded, worst %lld ulp (C library: %lld)\n", fn.name,
                    pts.size(), 100.0 * static_cast<double>(exact) / static_cast<double>(pts.size()),
                    static_cast<long long>(worst_ref), static_cast<long long>(worst_libm));
    }
}

TEST(VMath, SpecialValues) {
    struct Case {
        double (*f)(double);
        double x, want;
    };
    const Case cases[] = {
        {vm::exp, -kInf, 0.0},         {vm::exp, kInf, kInf},           {vm::exp, 0.0, 1.0},
        {vm::exp, -0.0, 1.0},          {vm::exp, 710.0, kInf},          {vm::exp, -746.0, 0.0},
        {vm::exp, -745.0, kMinSub},    {vm::exp, kMinSub, 1.0},         {vm::exp, -kMinSub, 1.0},
        {vm::log1p, 0.0, 0.0},         {vm::log1p, -1.0, -kInf},        {vm::log1p, kInf, kInf},
        {vm::log1p, kMinSub, kMinSub}, {vm::log1p, -kMinSub, -kMinSub}, {vm::log1p, 0x1p-60, 0x1p-60},
    };
    for (const Case& c : cases) EXPECT_EQ(bits_of(c.f(c.x)), bits_of(c.want)) << std::hexfloat << c.x;
    EXPECT_EQ(bits_of(vm::log1p(-0.0)), bits_of(-0.0));
    EXPECT_EQ(bits_of(vm::exp(0.0) * 1.0), bits_of(1.0));
    EXPECT_TRUE(std::isnan(vm::exp(kNaN)));
    EXPECT_TRUE(std::isnan(vm::log1p(kNaN)));
    EXPECT_TRUE(std::isnan(vm::log1p(-2.0)));
    EXPECT_TRUE(std::isnan(vm::log1p(-kInf)));
    // log1p(1) is the value log_add_exp gives two equal terms.
    EXPECT_EQ(vm::log1p(1.0), std::log1p(1.0));
}

// Each lane of the vector functions equals the scalar entry, whatever the other lane
// holds (specials next to ordinary values, every pairing of neighbouring points).
TEST(VMath, VectorLanesEqualTheScalarEntries) {
    for (const Fn& fn : kFns) {
        std::vector<double> pts = fn.points();
        const std::vector<double> specials = {kNaN, kInf, -kInf, 0.0, -0.0, -1.0, 1e300, -800.0};
        for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
            for (int variant = 0; variant < 2; ++variant) {
                const double x0 = pts[i];
                const double x1 = variant == 0 ? pts[i + 1] : specials[i % specials.size()];
                const V r = fn.vec(V::set(x0, x1));
                const double r0 = vireon::simd::native::get_lane<0>(r), r1 = vireon::simd::native::get_lane<1>(r);
                const double s0 = fn.ours(x0), s1 = fn.ours(x1);
                if (std::isnan(s0)) {
                    ASSERT_TRUE(std::isnan(r0)) << fn.name << std::hexfloat << x0;
                } else {
                    ASSERT_EQ(bits_of(r0), bits_of(s0)) << fn.name << "(" << std::hexfloat << x0 << ")";
                }
                if (std::isnan(s1)) {
                    ASSERT_TRUE(std::isnan(r1)) << fn.name << std::hexfloat << x1;
                } else {
                    ASSERT_EQ(bits_of(r1), bits_of(s1)) << fn.name << "(" << std::hexfloat << x1 << ")";
                }
            }
        }
    }
}

// log1p takes a shorter path when every lane lies in (0, 1] (every call of the soft
// passes); a vector with one lane outside runs the general code for both, so the two must
// agree bit for bit on (0, 1].
TEST(VMath, UnitPathEqualsTheGeneralCode) {
    std::vector<double> pts;
    for (double x : log1p_points())
        if (x > 0.0 && x <= 1.0) pts.push_back(x);
    std::mt19937_64 rng(22);
    std::uniform_int_distribution<uint64_t> pattern(0, vireon::simd::scalar::pattern(1.0));
    for (int k = 0; k < 200000; ++k) pts.push_back(vireon::simd::scalar::from_pattern(pattern(rng)));
    for (int k = 0; k <= 1024; ++k) pts.push_back(k / 1024.0);
    for (double x : pts) {
        if (!(x > 0.0)) continue;
        const double fast = vm::detail::log1p_unit(vireon::simd::scalar::f64x1{x}).v;
        const double general = vm::detail::log1p_general(vireon::simd::scalar::f64x1{x}).v;
        ASSERT_EQ(bits_of(fast), bits_of(general)) << std::hexfloat << x;
    }
}

// The functions use no C library and only single IEEE operations, so every machine gives
// the same bits; the checksum (the same on x86-64 and AArch64) pins them, so that a
// change to either function shows up here.
TEST(VMath, SameBitsOnEveryMachine) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](double v) {
        h ^= bits_of(v);
        h *= 1099511628211ull;
    };
    for (int k = 0; k < 100000; ++k) mix(vm::exp(-746.0 + k * (1456.0 / 100000.0)));
    for (int k = 0; k < 100000; ++k) mix(vm::log1p(k / 100000.0));
    for (int k = 0; k < 10000; ++k) mix(vm::log1p(std::ldexp(1.0 + k / 10000.0, -(k % 70))));
    std::printf("checksum %016llx\n", static_cast<unsigned long long>(h));
    EXPECT_EQ(h, 0xfec70586da6f846full);
}
