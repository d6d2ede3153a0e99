// Throughput of the linear-memory sweep kernels against their scalar counterparts
// (cells per second), float and double.  Usage: bench/run_bench.sh sweep_kernels [rows] [cols]
// (default 1000 x 20000).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "kernels/hirschberg_scalar.hpp"
#include "kernels/sweep_kernels.hpp"
#include "model/dp_buffer.hpp"

using namespace vireon;

// Holds m rows and n columns of random codes over 20 symbols, a 20x20 matrix drawn from [-4, 5)
// and output rows of n+1 entries. One buffer serves every run, so table growth falls to the
// warm-up call.
template <class T>
struct Bench {
    std::vector<uint8_t> a, b;
    std::vector<T> matrix;
    std::vector<T> oM, oX, oY;
    DpBufferT<T> buf;

    Bench(int m, int n) {
        // The fixed seed makes every invocation align the same data.
        std::mt19937 rng(1);
        std::uniform_int_distribution<int> sym(0, 19);
        std::uniform_real_distribution<double> sc(-4, 5);
        for (int i = 0; i < m; ++i) a.push_back(uint8_t(sym(rng)));
        for (int j = 0; j < n; ++j) b.push_back(uint8_t(sym(rng)));
        for (int k = 0; k < 400; ++k) matrix.push_back(T(sc(rng)));
        oM.resize(n + 1);
        oX.resize(n + 1);
        oY.resize(n + 1);
    }

    // Covers the whole m by n rectangle. Flag 1 starts in state 1 with a free start; flag 0 gives
    // the anchored start in state 0.
    StripedSweepArgsT<T> args(int flag) {
        StripedSweepArgsT<T> r{};
        r.a_codes = a.data();
        r.b_codes = b.data();
        r.matrix = matrix.data();
        r.n_symbols = 20;
        r.gap_open_a = r.gap_open_b = T(10.5);
        r.gap_extend_a = r.gap_extend_b = T(0.5);
        set_sweep_rect(r, false, 0, int32_t(a.size()), 0, int32_t(b.size()));
        r.start_state = flag ? 1 : 0;
        r.free_start = flag;
        r.buf = &buf;
        r.out_M = oM.data();
        r.out_X = oX.data();
        r.out_Y = oY.data();
        return r;
    }

    // Calls fn until at least 0.3 s have passed and returns m*n*reps/secs. For example, 1000x20000
    // cells with 30 reps in 0.31 s gives about 1.94e9 cells/s. Building the arguments is inside
    // the timed loop.
    double run(void (*fn)(StripedSweepArgsT<T>&), int flag) {
        auto r = args(flag);
        fn(r);  // warm the tables
        const auto t0 = std::chrono::steady_clock::now();
        int reps = 0;
        double secs = 0;
        do {
            // A fresh argument set for each call, since fn takes it by non-const reference.
            auto rr = args(flag);
            fn(rr);
            ++reps;
            secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        } while (secs < 0.3);
        return double(a.size()) * double(b.size()) * reps / secs;
    }
};

template <class T>
void bench_type(const char* name, int m, int n) {
    Bench<T> bench(m, n);
    // Each row pairs a scalar routine with its kernel; the two best_cell rows use the same
    // functions and differ only in flag.
    struct Row {
        const char* what;
        void (*scalar)(StripedSweepArgsT<T>&);
        void (*kernel)(StripedSweepArgsT<T>&);
        int flag;
    } rows[] = {
        {"last_row", &last_row_scalar<T>, &striped_affine_last_row<T>, 0},
        {"last_row_pmax", &last_row_pmax_scalar<T>, &striped_affine_last_row_pmax<T>, 0},
        {"best_cell free", &local_sweep_scalar<T>, &striped_affine_best_cell<T>, 1},
        {"best_cell anchored", &local_sweep_scalar<T>, &striped_affine_best_cell<T>, 0},
    };
    for (const auto& r : rows) {
        // The last column is kernel throughput over scalar throughput, so above 1 means the kernel
        // is faster.
        const double s = bench.run(r.scalar, r.flag), k = bench.run(r.kernel, r.flag);
        std::printf("%-7s %-20s scalar %8.1f Mcells/s  kernel %8.1f Mcells/s  x%.2f\n", name, r.what,
                    s / 1e6, k / 1e6, k / s);
    }
    // The block kernel runs on base-case blocks (a few hundred rows).
    Bench<T> block(256, n);
    // A separate 256-row object, so its rows and buffer are not shared with the m-row runs.
    const double s = block.run(&block_pointers_scalar<T>, 0);
    const double k = block.run(&striped_affine_block_pointers<T>, 0);
    std::printf("%-7s %-20s scalar %8.1f Mcells/s  kernel %8.1f Mcells/s  x%.2f\n", name,
                "block_pointers", s / 1e6, k / 1e6, k / s);
}

int main(int argc, char** argv) {
    // std::atoi gives 0 for a non-numeric argument, which yields an empty sweep.
    const int m = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int n = argc > 2 ? std::atoi(argv[2]) : 20000;
    std::printf("sweeps of %d x %d\n", m, n);
    bench_type<float>("float", m, n);
    bench_type<double>("double", m, n);
}
