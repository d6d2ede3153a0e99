// Time and peak memory of the full-table pointer fill against the linear-memory traceback in
// both carry modes ("hirschberg" exact, "hirschberg_pmax" prefix-max), side by side in one
// run, for every sweep the traceback has: global and local affine pairs (the local front
// end adds the free-start and the anchored best-cell sweeps), float and double, on the
// vector kernels of level 0 and on the scalar code (scalar_fallback).
//
//   bench/run_bench.sh hirschberg [--signed] [sizes...]   (default sizes: 2000 20000)
//
// A size is N (an N x N pair) or MxN (M rows of a, N columns of b).  --signed gives
// gap_open_b a negative value (a rewarded open, as a fit can reach), which takes the
// traceback's split and start rules for costs of either sign.
//
// Each measurement runs in a child process of its own, so that its peak resident memory
// is not hidden by what an earlier measurement left mapped: the figure is the child's
// high-water mark minus its resident size before the fill (the process it was forked
// from, i.e. the interpreter in the real module).  Time is one compute_viterbi on a fresh
// buffer (table growth included, as a first call on a pair pays it) plus the hard
// gradient read from the recorded path or the direction bytes: the best of ten such runs
// up to 4.2 million cells, of three up to 16 million, one run beyond.  "x ptr" is the time
// over the pointer fill's of the same type, mode and kernel; "x global", on local rows,
// over the global problem's of the same traceback.  Goals (float global on the vector
// kernels, where they were set): at 20000 x 20000 the linear-memory traceback's peak stays
// below 64 MiB; at 2000 x 2000 it takes at most 3x the pointer fill's time.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "bench_problems.hpp"
#include "engines/engines.hpp"
#include "kernels/isa.hpp"
#include "model/alphabet.hpp"
#include "model/params.hpp"

namespace {

using namespace vireon;
using Clock = std::chrono::steady_clock;

using bench::Problem;

Problem make_problem(int32_t m, int32_t n, uint64_t seed, bool signed_costs) {
    Problem p = bench::mutated_pair(m, n, seed);
    std::vector<double> mat(16);
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) mat[size_t(x) * 4 + y] = x == y ? 2.0 : -1.5;
    p.params = AlignParams::from_rows(mat.data(), 4, 4, "ACGT", 3.0, 0.5, signed_costs ? -0.2 : 3.0, 0.5);
    return p;
}

long status_kib(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    const size_t len = std::strlen(key);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, len) == 0 && line[len] == ':') {
            v = std::strtol(line + len + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return v;
}

struct Result {
    double seconds = 0;
    double peak_mib = 0;
    double score = 0;
    double grad_sum = 0;  // a fingerprint of the path: sum of all gradient entries
    int ok = 0;
};

// One case: element type, model and kernel.
struct Case {
    bool dbl = false;
    bool local = false;
    IsaLevel kernel = 0;
};

template <class T, DpModel Mo>
Result measure_in_child_body(const Problem& p, int32_t traceback, IsaLevel kernel, int reps) {
    Result r;
    const long base = status_kib("VmRSS");
    double best = 1e300;
    for (int k = 0; k < reps; ++k) {
        FullDpEngineT<T, Mo> e;
        e.traceback = static_cast<TracebackMode>(traceback);
        e.kernel = kernel;
        e.set_problem(std::span<const uint8_t>(p.a), std::span<const uint8_t>(p.b), p.params, 0);
        DpBufferT<T> buf;
        AlignParams grad = AlignParams::zero_like(p.params);
        const auto t0 = Clock::now();
        e.compute_viterbi(buf);
        hard_grad(e, buf, grad);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (s < best) best = s;
        r.score = e.viterbi_score;
        r.grad_sum = grad.gap_open_a + grad.gap_extend_a + grad.gap_open_b + grad.gap_extend_b;
        for (double v : grad.matrix) r.grad_sum += v;
    }
    const long hwm = status_kib("VmHWM");
    r.seconds = best;
    r.peak_mib = double(hwm - base) / 1024.0;
    r.ok = 1;
    return r;
}

Result measure_case(const Problem& p, const Case& c, int32_t traceback, int reps) {
    if (c.dbl)
        return c.local ? measure_in_child_body<double, DpModel::SwAffine>(p, traceback, c.kernel, reps)
                       : measure_in_child_body<double, DpModel::NwAffine>(p, traceback, c.kernel, reps);
    return c.local ? measure_in_child_body<float, DpModel::SwAffine>(p, traceback, c.kernel, reps)
                   : measure_in_child_body<float, DpModel::NwAffine>(p, traceback, c.kernel, reps);
}

Result measure(const Problem& p, const Case& c, int32_t traceback, int reps) {
    int fd[2];
    if (pipe(fd) != 0) return {};
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        close(fd[0]);
        const Result r = measure_case(p, c, traceback, reps);
        const ssize_t w = write(fd[1], &r, sizeof r);
        _exit(w == ssize_t(sizeof r) ? 0 : 1);
    }
    close(fd[1]);
    Result r;
    const ssize_t got = read(fd[0], &r, sizeof r);
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != ssize_t(sizeof r) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return r;
}

const char* traceback_text(int32_t tb) {
    return tb == 1 ? "pointers" : tb == 2 ? "hirschberg" : "hirschberg_pmax";
}

// "N" or "MxN"; false for anything else.
bool parse_size(const char* s, int32_t& m, int32_t& n) {
    char* end = nullptr;
    const long a = std::strtol(s, &end, 10);
    long b = a;
    if (end != s && *end == 'x') {
        const char* rest = end + 1;
        b = std::strtol(rest, &end, 10);
        if (end == rest) return false;
    }
    if (end == s || *end != '\0' || a < 1 || b < 1 || a > 1000000 || b > 1000000) return false;
    m = int32_t(a);
    n = int32_t(b);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<int32_t, int32_t>> sizes;
    bool signed_costs = false;
    for (int k = 1; k < argc; ++k) {
        int32_t m = 0, n = 0;
        if (std::strcmp(argv[k], "--signed") == 0) {
            signed_costs = true;
        } else if (parse_size(argv[k], m, n)) {
            sizes.emplace_back(m, n);
        } else {
            std::fprintf(stderr, "bench_hirschberg: '%s' is neither --signed nor a size N or MxN\n", argv[k]);
            return 2;
        }
    }
    if (sizes.empty()) sizes = {{2000, 2000}, {20000, 20000}};
    std::printf("affine, gap costs 3 0.5 %s 0.5, hb_cutoff 512; vector = kernel level 0 (%s), "
                "scalar = scalar_fallback\n",
                signed_costs ? "-0.2" : "3", isa_level_name(0));
    std::printf("%-12s %-6s %-6s %-6s %-16s %10s %10s %7s %8s %14s %s\n", "size", "type", "mode",
                "kernel", "traceback", "time ms", "peak MiB", "x ptr", "x global", "score", "");
    bool goals_met = true;
    for (const auto& [m, n] : sizes) {
        const Problem p = make_problem(m, n, 777u + uint64_t(m) * 7919u + uint64_t(n), signed_costs);
        const double cells = double(m) * double(n);
        const int reps = cells <= 4.2e6 ? 10 : cells <= 1.6e7 ? 3 : 1;
        char size_text[32];
        std::snprintf(size_text, sizeof size_text, "%dx%d", m, n);
        for (const bool dbl : {false, true}) {
            for (const IsaLevel kernel : {IsaLevel(0), kIsaScalarFallback}) {
                Result global_time[4];  // by traceback, for the local rows' ratio
                for (const bool local : {false, true}) {
                    const Case c{dbl, local, kernel};
                    const Result ptr = measure(p, c, 1, reps);
                    for (int32_t tb : {1, 2, 3}) {
                        const Result r = tb == 1 ? ptr : measure(p, c, tb, reps);
                        if (!local) global_time[tb] = r;
                        const char* type = dbl ? "double" : "float";
                        const char* mode = local ? "local" : "global";
                        const char* kern = kernel == 0 ? "vector" : "scalar";
                        if (!r.ok) {
                            std::printf("%-12s %-6s %-6s %-6s %-16s   (failed)\n", size_text, type, mode,
                                        kern, traceback_text(tb));
                            goals_met = false;
                            continue;
                        }
                        std::string note;
                        const bool goal_case = !dbl && !local && kernel == 0 && m == n;
                        if (tb != 1) {
                            if (ptr.ok && r.score != ptr.score) note += " score differs from pointers";
                            if (ptr.ok && r.grad_sum != ptr.grad_sum) note += " path differs from pointers";
                            if (goal_case && m >= 20000 && r.peak_mib >= 64.0) {
                                note += " PEAK GOAL MISSED";
                                goals_met = false;
                            }
                            if (goal_case && m == 2000 && ptr.ok && r.seconds > 3.0 * ptr.seconds) {
                                note += " TIME GOAL MISSED";
                                goals_met = false;
                            }
                        }
                        char x_global[16] = "-";
                        if (local && global_time[tb].ok)
                            std::snprintf(x_global, sizeof x_global, "%.2f", r.seconds / global_time[tb].seconds);
                        std::printf("%-12s %-6s %-6s %-6s %-16s %10.2f %10.1f %7.2f %8s %14.1f%s\n",
                                    size_text, type, mode, kern, traceback_text(tb), r.seconds * 1e3,
                                    r.peak_mib, ptr.ok ? r.seconds / ptr.seconds : 0.0, x_global, r.score,
                                    note.c_str());
                    }
                }
            }
        }
    }
    std::printf("goals (float global, vector kernels: peak < 64 MiB at 20000, time <= 3x pointers "
                "at 2000): %s\n",
                goals_met ? "met" : "NOT met");
    return goals_met ? 0 : 1;
}
