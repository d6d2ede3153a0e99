// Test support for the affine Viterbi fills: random problems and an independent textbook
// Gotoh recurrence on plain (m+1) x (n+1) tables, with its own band-window arithmetic.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "model/params.hpp"

namespace affine_test {

struct Problem {
  vireon::AlignParams params;
  std::vector<uint8_t> a, b;
  std::vector<int32_t> guide;  // banded problems; empty = automatic diagonal
  int32_t bw = 0;
  // The window rule before bands were made to hold their guide path: last(i) =
  // min(n, max(g[i], g[i+1] - 1) + bw), last(m) = min(n, g[m] + bw) for both modes.  Kept
  // only here, to show that every result it got right is still the same.
  bool old_band_rule = false;
};

// Kinds of random problems.
enum class Kind {
  IntegerTies,   // 2 symbols, small integer scores and costs: many equal candidates
  FloatRounding, // 4 symbols, decimal costs where (v - o) - e and v - (o + e) round apart
};

inline Problem random_problem(std::mt19937& rng, Kind kind, int max_m, int max_n) {
  Problem p;
  std::uniform_int_distribution<int> len_m(0, max_m), len_n(0, max_n);
  const int m = len_m(rng), n = len_n(rng);
  if (kind == Kind::IntegerTies) {
    std::uniform_int_distribution<int> sc(-2, 2), op(0, 3), ex(0, 2);
    double mat[4];
    for (double& v : mat) v = sc(rng);
    // Asymmetric costs: the a-side and b-side gaps are drawn separately.
    p.params = vireon::AlignParams::from_rows(mat, 2, 2, "AB", op(rng), ex(rng) + 0.0, op(rng),
                                              ex(rng) + 0.0);
    if (std::uniform_int_distribution<int>(0, 3)(rng) == 0) p.params.gap_extend_b += 1.0;
  } else {
    std::uniform_real_distribution<double> sc(-1.5, 2.5);
    double mat[16];
    for (double& v : mat) v = sc(rng);
    // Decimal costs that are not binary fractions; at float precision 0.1 and 0.7 make
    // (v - 0.1f) - 0.7f differ from v - (0.1f + 0.7f) for many v.
    const double opens[] = {0.1, 0.3, 1.1, 0.7};
    const double exts[] = {0.7, 0.2, 0.3, 0.1};
    std::uniform_int_distribution<int> pick(0, 3);
    p.params = vireon::AlignParams::from_rows(mat, 4, 4, "ACGT", opens[pick(rng)], exts[pick(rng)],
                                              opens[pick(rng)], exts[pick(rng)]);
  }
  const int alpha = p.params.alphabet->size;
  std::uniform_int_distribution<int> sym(0, alpha - 1);
  for (int i = 0; i < m; ++i) p.a.push_back(static_cast<uint8_t>(sym(rng)));
  for (int j = 0; j < n; ++j) p.b.push_back(static_cast<uint8_t>(sym(rng)));
  return p;
}

// A non-decreasing guide from 0 to n with occasional jumps, or the empty (diagonal) guide.
inline void random_band(std::mt19937& rng, Problem& p) {
  const int m = static_cast<int>(p.a.size()), n = static_cast<int>(p.b.size());
  std::uniform_int_distribution<int> bw(0, 3), style(0, 3);
  p.bw = bw(rng);
  const int s = style(rng);
  p.guide.clear();
  if (s == 0) return;  // automatic diagonal
  if (s == 1) {         // band covering the whole table
    p.bw = m + n + 1;
    return;
  }
  p.guide.resize(m + 1);
  p.guide[0] = 0;
  for (int i = 1; i <= m; ++i) {
    const int remaining = n - p.guide[i - 1];
    std::uniform_int_distribution<int> step(0, std::min(remaining, 3));
    p.guide[i] = p.guide[i - 1] + step(rng);
  }
  if (s == 2 && m > 0) p.guide[m] = n;  // reach the corner; style 3 may end short of it
}

template <class T>
constexpr T ninf() {
  return -std::numeric_limits<T>::infinity();
}

template <class T>
bool same_bits(T x, T y) {
  return std::memcmp(&x, &y, sizeof(T)) == 0;
}

// Textbook Gotoh on full tables; banded problems compute only cells inside each row's
// window (same formulas as the engine's band geometry, written out again here).
template <class T>
struct Gotoh {
  int m = 0, n = 0;
  std::vector<std::vector<T>> M, X, Y;
  // Cells the fill defines: 1 all three states, 2 only VM (the zero borders of a banded
  // local fill outside the band, where VX and VY are never written).
  std::vector<std::vector<char>> computed;
  T score = T(0);
  int end_i = 0, end_j = 0, end_state = 0;

  // First of the largest (ties keep the earlier candidate).
  static T first_max(T p, T q, T r) {
    T v = p;
    if (q > v) v = q;
    if (r > v) v = r;
    return v;
  }
  // State of the largest with ties M, X, Y.
  static int first_state(T p, T q, T r) {
    if (p >= q && p >= r) return 0;
    return q >= r ? 1 : 2;
  }

  Gotoh(const Problem& p, bool local, bool banded) {
    m = static_cast<int>(p.a.size());
    n = static_cast<int>(p.b.size());
    const T go_a = static_cast<T>(p.params.gap_open_a), ge_a = static_cast<T>(p.params.gap_extend_a);
    const T go_b = static_cast<T>(p.params.gap_open_b), ge_b = static_cast<T>(p.params.gap_extend_b);
    const int N = p.params.alphabet->size;
    auto s = [&](int i, int j) {
      return static_cast<T>(p.params.matrix[N * p.a[i - 1] + p.b[j - 1]]);
    };
    const T inf = ninf<T>();
    M.assign(m + 1, std::vector<T>(n + 1, inf));
    X = M;
    Y = M;
    computed.assign(m + 1, std::vector<char>(n + 1, 0));

    // Band windows.
    std::vector<int> g = p.guide;
    if (banded && g.empty()) {
      g.assign(m + 1, 0);
      for (int i = 0; i <= m && m > 0; ++i)
        g[i] = static_cast<int>(std::llround(double(n) * double(i) / double(m)));
    }
    const long long bw = p.bw;
    // A row reaches the next row's entry column (a vertical exit), even at half-width 0;
    // a global last row reaches column n.
    auto last = [&](int i) -> int {
      if (p.old_band_rule) {
        long long reach = g[i];
        if (i < m) reach = std::max<long long>(reach, g[i + 1] - 1);
        return static_cast<int>(std::min<long long>(n, reach + bw));
      }
      long long reach = g[i] + bw;
      if (i < m) reach = std::max<long long>(reach, g[i + 1] - 1 + std::max<long long>(bw, 1));
      else if (!local) reach = n;
      return static_cast<int>(std::min<long long>(n, reach));
    };
    auto lo = [&](int i) { return static_cast<int>(std::max<long long>(1, g[i] - bw)); };

    // Borders.
    if (local) {
      const char mark = banded ? 2 : 1;
      for (int i = 0; i <= m; ++i) M[i][0] = T(0), computed[i][0] = mark;
      for (int j = 0; j <= n; ++j) M[0][j] = T(0), computed[0][j] = mark;
    } else {
      M[0][0] = T(0);
      computed[0][0] = 1;
      const int row0 = banded ? last(0) : n;
      for (int j = 1; j <= row0; ++j) {
        Y[0][j] = -(static_cast<T>(j) * ge_a + go_a);
        computed[0][j] = 1;
      }
      for (int i = 1; i <= m; ++i) {
        if (banded && g[i] > bw) break;
        X[i][0] = -(static_cast<T>(i) * ge_b + go_b);
        computed[i][0] = 1;
      }
    }

    T best = T(0);
    int bi = 0, bj = 0, bs = 0;
    for (int i = 1; i <= m; ++i) {
      const int j0 = banded ? lo(i) : 1;
      const int j1 = banded ? last(i) : n;
      for (int j = j0; j <= j1; ++j) {
        T vm = first_max(M[i - 1][j - 1], X[i - 1][j - 1], Y[i - 1][j - 1]) + s(i, j);
        if (local && vm < T(0)) vm = T(0);
        const T vx = first_max((M[i - 1][j] - go_b) - ge_b, X[i - 1][j] - ge_b,
                               (Y[i - 1][j] - go_b) - ge_b);
        const T vy = first_max((M[i][j - 1] - go_a) - ge_a, (X[i][j - 1] - go_a) - ge_a,
                               Y[i][j - 1] - ge_a);
        M[i][j] = vm;
        X[i][j] = vx;
        Y[i][j] = vy;
        computed[i][j] = 1;
        if (local) {
          const int st = first_state(vm, vx, vy);
          const T v = st == 0 ? vm : (st == 1 ? vx : vy);
          if (v > best) best = v, bi = i, bj = j, bs = st;
        }
      }
    }
    if (local) {
      score = best, end_i = bi, end_j = bj, end_state = bs;
    } else {
      end_i = m, end_j = n;
      end_state = first_state(M[m][n], X[m][n], Y[m][n]);
      score = end_state == 0 ? M[m][n] : (end_state == 1 ? X[m][n] : Y[m][n]);
    }
  }
};

}  // namespace affine_test
