// Cost of one exp, one log1p and of log1p(exp(d)) (the tail of every log_add_exp) for the
// C library, for our functions on two vector lanes, and for their scalar entries; as
// throughput (independent arguments) and as latency (each argument depends on the last
// result), in ns per value.  The arguments are those of the soft passes: d in [-45, 0].
// Usage: bench_vmath [count]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kernels/vmath.hpp"

namespace {

namespace vm = vireon::simd::vmath;
namespace nat = vireon::simd::native;
using V = nat::f64x2;

double g_sink = 0.0;

template <class F>
void time_it(const char* what, std::size_t count, F&& f) {
    double best = 1e30;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        g_sink += f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("  %-34s %7.2f ns\n", what, best * 1e9 / static_cast<double>(count));
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) & ~std::size_t{1} : (1u << 20);
    std::vector<double> d(n), y(n), out(n);
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = -std::fmod(static_cast<double>(i) * 0.7654321, 45.0);
        y[i] = std::exp(d[i]);
    }
    auto sum = [&] {
        double s = 0.0;
        for (double v : out) s += v;
        return s;
    };
    std::printf("%zu values, ns per value\nthroughput\n", n);
    time_it("C library exp", n, [&] { for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(d[i]); return sum(); });
    time_it("vmath exp, two lanes", n, [&] {
        for (std::size_t i = 0; i < n; i += 2) nat::store(&out[i], vm::exp(nat::load(&d[i])));
        return sum();
    });
    time_it("vmath exp, scalar entry", n, [&] { for (std::size_t i = 0; i < n; ++i) out[i] = vm::exp(d[i]); return sum(); });
    time_it("C library log1p", n, [&] { for (std::size_t i = 0; i < n; ++i) out[i] = std::log1p(y[i]); return sum(); });
    time_it("vmath log1p, two lanes", n, [&] {
        for (std::size_t i = 0; i < n; i += 2) nat::store(&out[i], vm::log1p(nat::load(&y[i])));
        return sum();
    });
    time_it("vmath log1p, scalar entry", n, [&] { for (std::size_t i = 0; i < n; ++i) out[i] = vm::log1p(y[i]); return sum(); });
    time_it("C library log1p(exp)", n, [&] { for (std::size_t i = 0; i < n; ++i) out[i] = std::log1p(std::exp(d[i])); return sum(); });
    time_it("vmath log1p(exp), two lanes", n, [&] {
        for (std::size_t i = 0; i < n; i += 2) nat::store(&out[i], vm::log1p(vm::exp(nat::load(&d[i]))));
        return sum();
    });
    time_it("vmath log1p(exp), scalar entry", n, [&] {
        for (std::size_t i = 0; i < n; ++i) out[i] = vm::log1p(vm::exp(d[i]));
        return sum();
    });
    std::printf("latency (a chain of log1p(exp))\n");
    time_it("C library", n, [&] {
        double a = 0.0;
        for (std::size_t i = 0; i < n; ++i) out[i] = a = std::log1p(std::exp(d[i] + a * 1e-30));
        return sum();
    });
    time_it("vmath, scalar entry", n, [&] {
        double a = 0.0;
        for (std::size_t i = 0; i < n; ++i) out[i] = a = vm::log1p(vm::exp(d[i] + a * 1e-30));
        return sum();
    });
    return g_sink == 12345.0 ? 1 : 0;
}
