// Peak memory and time of banded one-shot calls against the full-table calls: the
// functions behind nw_score_affine, nw_affine_grad and nw_affine_soft_grad, on one random
// DNA pair.
//
//   bench/run_bench.sh band_memory [m] [n] [half-width]      (default 20000 20000 50)
//
// Each call runs in a child process of its own, so that one call's peak cannot hide
// another's: the child resets its peak resident size (/proc/self/clear_refs), makes the
// call and reports the growth of its peak over the resident size before the call, with the
// wall time and the value; each figure is the best time of three such runs.  A full-table soft gradient keeps six double tables of
// (m+1)(n+1) cells; one that would need more than 4 GiB is not run (its size is printed).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "model/params.hpp"
#include "pairs/one_shot.hpp"

using namespace vireon;

namespace {

// A field of /proc/self/status in kB.
long status_kb(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::string k = std::string(key) + ":";
    while (std::getline(f, line))
        if (line.compare(0, k.size(), k) == 0) return std::strtol(line.c_str() + k.size(), nullptr, 10);
    return -1;
}

struct Measure {
    double seconds = 0;
    double peak_mib = 0;
    double value = 0;
    bool ok = false;
};

// Runs call() in a child and returns what it measured.
Measure once_in_child(const std::function<double()>& call) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        { std::ofstream("/proc/self/clear_refs") << "5"; }  // peak := current
        const long before = status_kb("VmRSS");
        const auto t0 = std::chrono::steady_clock::now();
        Measure r;
        try {
            r.value = call();
            r.ok = true;
        } catch (...) {
            r.ok = false;
        }
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        r.peak_mib = static_cast<double>(status_kb("VmHWM") - before) / 1024.0;
        const ssize_t w = write(fds[1], &r, sizeof r);
        _exit(w == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    close(fds[1]);
    Measure r;
    const ssize_t got = read(fds[0], &r, sizeof r);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != static_cast<ssize_t>(sizeof r)) r.ok = false;
    return r;
}

// The best time of three children (first-touch and huge-page set-up vary from run to
// run), with the largest peak.
Measure in_child(const std::function<double()>& call) {
    Measure best = once_in_child(call);
    for (int rep = 1; rep < 3 && best.ok; ++rep) {
        const Measure r = once_in_child(call);
        if (!r.ok) return r;
        if (r.seconds < best.seconds) best.seconds = r.seconds;
        if (r.peak_mib > best.peak_mib) best.peak_mib = r.peak_mib;
    }
    return best;
}

std::string random_dna(std::mt19937& rng, int len) {
    std::string s(static_cast<std::size_t>(len), 'A');
    std::uniform_int_distribution<int> d(0, 3);
    for (char& c : s) c = "ACGT"[d(rng)];
    return s;
}

// b: a with point changes and short indels, so that the diagonal band holds a good path.
std::string mutate(std::mt19937& rng, const std::string& a, int n) {
    std::string b;
    std::uniform_int_distribution<int> ev(0, 99), d(0, 3);
    for (char c : a) {
        const int e = ev(rng);
        if (e < 5) b += "ACGT"[d(rng)];
        else if (e < 7) continue;
        else if (e < 9) { b += c; b += "ACGT"[d(rng)]; }
        else b += c;
    }
    while (static_cast<int>(b.size()) < n) b += "ACGT"[d(rng)];
    b.resize(static_cast<std::size_t>(n));
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    const int m = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int n = argc > 2 ? std::atoi(argv[2]) : 20000;
    const int bw = argc > 3 ? std::atoi(argv[3]) : 50;
    std::mt19937 rng(7);
    const std::string a = random_dna(rng, m);
    const std::string b = mutate(rng, a, n);
    double mat[16];
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) mat[4 * x + y] = x == y ? 2.0 : -1.0;
    const AlignParams p = AlignParams::from_rows(mat, 4, 4, "ACGT", 3.0, 1.0, 3.0, 1.0);

    struct Call {
        const char* name;
        std::function<double(int32_t)> run;  // argument: band (0 = full tables)
        bool soft;
    };
    const Call calls[] = {
        {"nw_score_affine",
         [&](int32_t band) { return one_shot_score<float, DpModel::NwAffine>(a, b, p, band, "", "", "auto"); },
         false},
        {"nw_affine_grad",
         [&](int32_t band) {
             return one_shot_hard_grad<float, DpModel::NwAffine>(a, b, p, band, "", "", "auto").value;
         },
         false},
        {"nw_affine_soft_grad",
         [&](int32_t band) {
             return one_shot_soft_grad<float, DpModel::NwAffine>(a, b, p, band, "", "", "auto").value;
         },
         true},
    };

    std::printf("m = %d, n = %d, half-width %d (band: %.4f of the table's cells)\n\n", m, n, bw,
                (2.0 * bw + 1.0) / (n + 1.0));
    std::printf("| call | tables | time (s) | peak memory (MiB) | value | speed-up |\n");
    std::printf("|---|---|---:|---:|---:|---:|\n");
    const double cells = (static_cast<double>(m) + 1) * (static_cast<double>(n) + 1);
    for (const Call& c : calls) {
        const Measure banded = in_child([&] { return c.run(bw); });
        Measure full;
        const double soft_full_mib = 6.0 * 8.0 * cells / (1024.0 * 1024.0);
        const bool run_full = !c.soft || soft_full_mib <= 4096.0;
        if (run_full) full = in_child([&] { return c.run(0); });
        if (run_full && full.ok)
            std::printf("| %s | full | %.3f | %.1f | %.6g | |\n", c.name, full.seconds, full.peak_mib,
                        full.value);
        else if (run_full)
            std::printf("| %s | full | failed | | | |\n", c.name);
        else
            std::printf("| %s | full | not run | %.0f (six tables) | | |\n", c.name, soft_full_mib);
        if (banded.ok) {
            std::printf("| %s | band %d | %.4f | %.1f | %.6g |", c.name, bw, banded.seconds,
                        banded.peak_mib, banded.value);
            if (run_full && full.ok) std::printf(" %.0fx |\n", full.seconds / banded.seconds);
            else std::printf(" |\n");
        } else {
            std::printf("| %s | band %d | failed | | | |\n", c.name, bw);
        }
    }
    return 0;
}
