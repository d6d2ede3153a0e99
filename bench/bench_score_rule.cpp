// What the score rule costs a score call: the global affine score of a pair with more than
// hb_cutoff (512) rows is the sum along the path the linear-memory traceback records unless
// every sum is exact, so with fractional parameters the score functions trace that path
// instead of running the score-only fill.  This times both on the same problems, float
// (traceback "hirschberg_pmax", what SeqPair and the float functions resolve "auto" to) and
// double ("hirschberg"), with fractional parameters, and prints the ratio.
//
//   bench/run_bench.sh score_rule [sizes...]      (default sizes: 1000 2000 5000)
//
// Time is the best of three compute_viterbi_score calls on a warm buffer (the tables a
// first call grows are reused, as by a worker or a repeated one-shot call).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "bench_problems.hpp"
#include "engines/engines.hpp"
#include "engines/score_only.hpp"
#include "kernels/isa.hpp"
#include "model/params.hpp"

namespace {

using namespace vireon;
using Clock = std::chrono::steady_clock;

using bench::Problem;

// b is a mutated copy of a, so the path has long diagonal runs and real gaps.
Problem make_problem(int32_t n, uint64_t seed) {
    Problem p = bench::mutated_pair(n, n, seed);
    std::vector<double> mat(16);
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) mat[size_t(x) * 4 + y] = x == y ? 1.9 : -1.3;
    p.params = AlignParams::from_rows(mat.data(), 4, 4, "ACGT", 2.7, 0.35, 3.1, 0.45);
    return p;
}

template <class T>
double time_score(const Problem& p, TracebackMode tb, double& score) {
    FullDpEngineT<T, DpModel::NwAffine> e;
    e.traceback = tb;
    e.set_problem(std::span<const uint8_t>(p.a), std::span<const uint8_t>(p.b), p.params, 0);
    DpBufferT<T> buf;
    compute_viterbi_score(e, buf);  // grows the tables
    double best = 1e300;
    for (int k = 0; k < 3; ++k) {
        const auto t0 = Clock::now();
        compute_viterbi_score(e, buf);
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    score = e.score();
    return best;
}

template <class T>
void row(const Problem& p, int32_t n, TracebackMode traced) {
    double fill_score = 0, traced_score = 0;
    const double fill = time_score<T>(p, TracebackMode::Pointers, fill_score);
    const double trace = time_score<T>(p, traced, traced_score);
    std::printf("%5dx%-6d %-7s %12.4f %12.4f %8.2f %16.6f %16.6f\n", n, n, sizeof(T) == 4 ? "float" : "double",
                fill, trace, trace / fill, fill_score, traced_score);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int32_t> sizes;
    for (int k = 1; k < argc; ++k) sizes.push_back(std::atoi(argv[k]));
    if (sizes.empty()) sizes = {1000, 2000, 5000};
    std::printf("global affine score, fractional parameters, kernel level 0 (%s), hb_cutoff 512\n",
                isa_level_name(0));
    std::printf("%-12s %-7s %12s %12s %8s %16s %16s\n", "size", "type", "fill s", "traced s", "ratio",
                "fill score", "traced score");
    for (int32_t n : sizes) {
        const Problem p = make_problem(n, 4242u + uint64_t(n));
        row<float>(p, n, TracebackMode::HirschbergPmax);
        row<double>(p, n, TracebackMode::Hirschberg);
    }
    return 0;
}
