// Cell updates per second of the full-table affine Viterbi fills: the scalar fill
// (kernel scalar_fallback) against the striped kernel of level 0, float and double,
// scores and pointers, global and local, measured side by side in one run.
//
//   bench/run_bench.sh striped_fill [sizes...]      (default sizes: 1000 4000)
//
// Each figure is the best of several repetitions through compute_viterbi on a buffer
// that is already large enough, so growth is not timed.  The score of every striped run
// is checked against the scalar one.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "engines/engines.hpp"
#include "kernels/isa.hpp"
#include "model/alphabet.hpp"
#include "model/params.hpp"

namespace {

using namespace vireon;
using Clock = std::chrono::steady_clock;

struct Problem {
    std::vector<uint8_t> a, b;
    AlignParams params;
};

Problem make_problem(int32_t m, int32_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Problem p;
    std::uniform_int_distribution<int> sym(0, 3);
    p.a.resize(m);
    p.b.resize(n);
    for (auto& c : p.a) c = uint8_t(sym(rng));
    // b: a mutated copy of a (where lengths allow) so the path is a real alignment.
    for (int32_t j = 0; j < n; ++j) {
        const bool keep = j < m && std::uniform_real_distribution<double>(0, 1)(rng) < 0.8;
        p.b[j] = keep ? p.a[j] : uint8_t(sym(rng));
    }
    std::vector<double> mat(16);
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) mat[x * 4 + y] = x == y ? 2.0 : -1.5;
    p.params = AlignParams::from_rows(mat.data(), 4, 4, "ACGT", 3.0, 0.5, 3.0, 0.5);
    return p;
}

template <class T, DpModel Mo>
double time_fill(const Problem& p, IsaLevel kernel, int32_t traceback, DpBufferT<T>& buf, int reps,
                 double& score) {
    FullDpEngineT<T, Mo> e;
    e.kernel = kernel;
    e.traceback = static_cast<TracebackMode>(traceback);
    e.set_problem(std::span<const uint8_t>(p.a), std::span<const uint8_t>(p.b), p.params, 0);
    e.compute_viterbi(buf);  // warm-up: grows the tables
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = Clock::now();
        e.compute_viterbi(buf);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (s < best) best = s;
    }
    score = e.viterbi_score;
    return best;
}

template <class T, DpModel Mo>
void bench_one(const Problem& p, const char* type, const char* fill, int32_t traceback, int reps) {
    DpBufferT<T> buf;
    double s_scalar = 0, s_striped = 0;
    const double t_scalar = time_fill<T, Mo>(p, kIsaScalarFallback, traceback, buf, reps, s_scalar);
    const double t_striped = time_fill<T, Mo>(p, 0, traceback, buf, reps, s_striped);
    const double cells = double(p.a.size()) * double(p.b.size());
    std::printf("%5zux%-5zu %-6s %-8s %-6s %10.1f %10.1f %7.2fx%s\n", p.a.size(), p.b.size(), type,
                fill, Mo == DpModel::NwAffine ? "global" : "local", cells / t_scalar / 1e6,
                cells / t_striped / 1e6, t_scalar / t_striped,
                s_scalar == s_striped ? "" : "   SCORE MISMATCH");
}

template <class T>
void bench_type(const Problem& p, const char* type, int reps) {
    bench_one<T, DpModel::NwAffine>(p, type, "scores", 0, reps);
    bench_one<T, DpModel::SwAffine>(p, type, "scores", 0, reps);
    bench_one<T, DpModel::NwAffine>(p, type, "pointers", 1, reps);
    bench_one<T, DpModel::SwAffine>(p, type, "pointers", 1, reps);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int32_t> sizes;
    for (int k = 1; k < argc; ++k) sizes.push_back(std::atoi(argv[k]));
    if (sizes.empty()) sizes = {1000, 4000};
    std::printf("vector level 0: %s\n", isa_level_name(0));
    std::printf("%-11s %-6s %-8s %-6s %10s %10s %8s\n", "size", "type", "fill", "mode",
                "scalar", "striped", "speedup");
    std::printf("%-33s %10s %10s\n", "", "Mcell/s", "Mcell/s");
    for (int32_t s : sizes) {
        const Problem p = make_problem(s, s, 12345u + uint64_t(s));
        const int reps = s <= 1500 ? 15 : 3;
        bench_type<float>(p, "float", reps);
        bench_type<double>(p, "double", reps);
    }
    return 0;
}
