// Time of the soft passes: forward-backward and the soft gradient, for the four models on
// full and banded tables (double engine; the float engines run the same double code).
// Each line ends in a checksum of log_Z, the gradient and the soft tables, so that a change
// to the passes can be checked to leave every bit as it was.
// The passes run at the process-wide kernel level: VIREON_ISA=scalar_fallback times the
// scalar code, whose checksums the vector kernels must reproduce.
// Usage: bench_soft [m] [n] [bandwidth] [model name, e.g. SwAffine: only that model]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "engines/engines.hpp"

using namespace vireon;

namespace {

uint64_t mix(uint64_t h, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    h ^= bits + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
}

template <class V>
uint64_t mix_table(uint64_t h, const V& t, std::size_t cells) {
    for (std::size_t k = 0; k < cells; ++k) h = mix(h, t[k]);
    return h;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

const char* g_only = nullptr;

template <class E>
void run(const char* name, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
         const AlignParams& p, int bw) {
    if (g_only != nullptr && std::strcmp(g_only, name) != 0) return;
    E e;
    DpBufferT<double> buf;
    if constexpr (E::banded)
        e.set_problem(a, b, p, bw, {});
    else
        e.set_problem(a, b, p, 0);
    e.compute_forward_back(buf);  // grow and warm the tables
    double best_fb = 1e30, best_grad = 1e30;
    AlignParams g;
    for (int rep = 0; rep < 3; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        e.compute_forward_back(buf);
        best_fb = std::min(best_fb, seconds_since(t0));
        g = AlignParams{};
        g.alphabet = p.alphabet;
        g.matrix.assign(p.matrix.size(), 0.0);
        t0 = std::chrono::steady_clock::now();
        soft_grad(e, buf, g);
        best_grad = std::min(best_grad, seconds_since(t0));
    }
    // Every cell the tables hold: the full shape, or the band's compact rows (whose
    // checksum therefore differs from one over full-shape banded tables).
    const std::size_t cells = table_cells(e);
    uint64_t h = mix(0, e.log_z());
    for (double v : g.matrix) h = mix(h, v);
    h = mix(mix(mix(mix(h, g.gap_open_a), g.gap_extend_a), g.gap_open_b), g.gap_extend_b);
    if constexpr (is_affine(E::model)) {
        for (auto* t : {&buf.FM, &buf.FX, &buf.FY, &buf.BM, &buf.BX, &buf.BY}) h = mix_table(h, *t, cells);
    } else {
        for (auto* t : {&buf.F, &buf.B}) h = mix_table(h, *t, cells);
    }
    std::printf("%-9s %-6s fb %7.3f s  grad %7.3f s  log_z %.17g  sum %016llx\n", name,
                E::banded ? "banded" : "full", best_fb, best_grad, e.log_z(),
                static_cast<unsigned long long>(h));
}

}  // namespace

int main(int argc, char** argv) {
    const int m = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int n = argc > 2 ? std::atoi(argv[2]) : 2000;
    const int bw = argc > 3 ? std::atoi(argv[3]) : 100;
    if (argc > 4) g_only = argv[4];
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> sym(0, 3);
    std::uniform_real_distribution<double> sc(-1.0, 1.0);
    // b is a mutated copy of a, so the alignment is not all noise.
    std::vector<uint8_t> a(static_cast<std::size_t>(m)), b(static_cast<std::size_t>(n));
    for (auto& c : a) c = static_cast<uint8_t>(sym(rng));
    for (int j = 0; j < n; ++j)
        b[j] = (j < m && rng() % 4 != 0) ? a[j] : static_cast<uint8_t>(sym(rng));
    AlignParams p;
    p.alphabet = Alphabet::get("ACGT");
    p.matrix.resize(16);
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 4; ++y) p.matrix[4 * x + y] = x == y ? 2.0 + sc(rng) : -1.0 + sc(rng);
    p.gap_open_a = 3.1;
    p.gap_extend_a = 0.7;
    p.gap_open_b = 2.9;
    p.gap_extend_b = 0.8;
    std::printf("m = %d, n = %d, banded half-width %d\n", m, n, bw);
    run<FullDpEngineT<double, DpModel::NwLinear>>("NwLinear", a, b, p, bw);
    run<FullDpEngineT<double, DpModel::SwLinear>>("SwLinear", a, b, p, bw);
    run<FullDpEngineT<double, DpModel::NwAffine>>("NwAffine", a, b, p, bw);
    run<FullDpEngineT<double, DpModel::SwAffine>>("SwAffine", a, b, p, bw);
    run<BandedDpEngineT<double, DpModel::NwLinear>>("NwLinear", a, b, p, bw);
    run<BandedDpEngineT<double, DpModel::SwLinear>>("SwLinear", a, b, p, bw);
    run<BandedDpEngineT<double, DpModel::NwAffine>>("NwAffine", a, b, p, bw);
    run<BandedDpEngineT<double, DpModel::SwAffine>>("SwAffine", a, b, p, bw);
    return 0;
}
