// Time and peak memory of the full-table pointer fill against the linear-memory
// traceback in both carry modes ("hirschberg" exact, "hirschberg_pmax" prefix-max), for a
// float global affine pair, side by side in one run.
//
//   bench/run_bench.sh hirschberg [--signed] [sizes...]      (default sizes: 2000 20000)
//
// --signed gives gap_open_b a negative value (a rewarded open, as a fit can reach), which
// takes the traceback's split and start rules for costs of either sign.
//
// Each measurement runs in a child process of its own, so that its peak resident memory
// is not hidden by what an earlier measurement left mapped: the figure is the child's
// high-water mark minus its resident size before the fill (the process it was forked
// from, i.e. the interpreter in the real module).  Time is one compute_viterbi on a fresh
// buffer (table growth included, as a first call on a pair pays it) plus the hard
// gradient read from the recorded path or the direction bytes; at sizes up to 4000 it is
// the best of three such runs.  Goals: at 20000 x 20000 the linear-memory traceback's
// peak stays below 64 MiB; at 2000 x 2000 it takes at most 3x the pointer fill's time.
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

Result measure_in_child_body(const Problem& p, int32_t traceback, IsaLevel kernel, int reps) {
    Result r;
    const long base = status_kib("VmRSS");
    double best = 1e300;
    for (int k = 0; k < reps; ++k) {
        FullDpEngineT<float, DpModel::NwAffine> e;
        e.traceback = static_cast<TracebackMode>(traceback);
        e.kernel = kernel;
        e.set_problem(std::span<const uint8_t>(p.a), std::span<const uint8_t>(p.b), p.params, 0);
        DpBufferT<float> buf;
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

Result measure(const Problem& p, int32_t traceback, IsaLevel kernel, int reps) {
    int fd[2];
    if (pipe(fd) != 0) return {};
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        close(fd[0]);
        const Result r = measure_in_child_body(p, traceback, kernel, reps);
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

}  // namespace

int main(int argc, char** argv) {
    std::vector<int32_t> sizes;
    bool signed_costs = false;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--signed") == 0)
            signed_costs = true;
        else
            sizes.push_back(std::atoi(argv[k]));
    }
    if (sizes.empty()) sizes = {2000, 20000};
    std::printf("float global affine%s, kernel level 0 (%s), hb_cutoff 512\n",
                signed_costs ? ", gap_open_b -0.2" : "", isa_level_name(0));
    std::printf("%-12s %-16s %10s %12s %8s %14s %s\n", "size", "traceback", "time s", "peak MiB",
                "x ptr", "score", "");
    bool goals_met = true;
    for (int32_t s : sizes) {
        const Problem p = make_problem(s, s, 777u + uint64_t(s), signed_costs);
        const int reps = s <= 4000 ? 3 : 1;
        const Result ptr = measure(p, 1, 0, reps);
        for (int32_t tb : {1, 2, 3}) {
            const Result r = tb == 1 ? ptr : measure(p, tb, 0, reps);
            if (!r.ok) {
                std::printf("%5dx%-6d %-16s   (failed)\n", s, s, traceback_text(tb));
                goals_met = false;
                continue;
            }
            std::string note;
            if (tb != 1) {
                if (ptr.ok && r.score != ptr.score) note += " score differs from pointers";
                if (ptr.ok && r.grad_sum != ptr.grad_sum) note += " path differs from pointers";
                if (s >= 20000 && r.peak_mib >= 64.0) {
                    note += " PEAK GOAL MISSED";
                    goals_met = false;
                }
                if (s == 2000 && ptr.ok && r.seconds > 3.0 * ptr.seconds) {
                    note += " TIME GOAL MISSED";
                    goals_met = false;
                }
            }
            std::printf("%5dx%-6d %-16s %10.3f %12.1f %8.2f %14.1f%s\n", s, s, traceback_text(tb),
                        r.seconds, r.peak_mib, ptr.ok ? r.seconds / ptr.seconds : 0.0, r.score,
                        note.c_str());
        }
    }
    std::printf("goals (peak < 64 MiB at 20000, time <= 3x pointers at 2000): %s\n",
                goals_met ? "met" : "NOT met");
    return goals_met ? 0 : 1;
}
