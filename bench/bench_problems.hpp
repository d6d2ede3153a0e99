#pragma once
// Problems shared by the benchmarks of the global affine traceback and score.
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "model/params.hpp"

namespace vireon::bench {

struct Problem {
    std::vector<uint8_t> a, b;
    AlignParams params;
};

// DNA codes: a random a of m symbols and b, n symbols of a mutated copy of it (substitutions,
// short insertions and deletions), so the path is a real alignment with gaps rather than a
// random walk.  params is left for the caller.
inline Problem mutated_pair(int32_t m, int32_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> sym(0, 3);
    std::uniform_real_distribution<double> u(0, 1);
    Problem p;
    p.a.resize(size_t(m));
    for (auto& c : p.a) c = uint8_t(sym(rng));
    size_t i = 0;
    while (p.b.size() < size_t(n)) {
        const double r = u(rng);
        if (i >= p.a.size() || r < 0.02) {
            p.b.push_back(uint8_t(sym(rng)));  // insertion
        } else if (r < 0.04) {
            ++i;  // deletion
        } else {
            p.b.push_back(r < 0.14 ? uint8_t(sym(rng)) : p.a[i]);
            ++i;
        }
    }
    return p;
}

}  // namespace vireon::bench
