// The double row kernels against the scalar affine fill, bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "affine_reference.hpp"
#include "engines/engines.hpp"
#include "kernels/row_kernels.hpp"

namespace {

using namespace vireon;
using affine_test::Kind;
using affine_test::Problem;
using affine_test::same_bits;

constexpr double kInf = std::numeric_limits<double>::infinity();

using RowFn = double (*)(double*, double*, double*, const double*, const double*, const double*,
                         const double*, int32_t, double, double, double, double, int32_t, int32_t);

// Random previous rows with ties (small integers), -inf cells, a few fractions and signed
// zeros (with zero costs, +0 against -0 is a tie whose winner shows in the sign bit).
std::vector<double> random_row(std::mt19937& rng, int len) {
  std::uniform_int_distribution<int> v(-4, 4), kind(0, 11);
  std::vector<double> r(len);
  for (double& x : r) {
    const int k = kind(rng);
    x = k == 0 ? -kInf : (k == 1 ? v(rng) + 0.1 : (k == 2 ? -0.0 : (k == 3 ? 0.0 : double(v(rng)))));
  }
  return r;
}

// Row of the kernel against the engine's scalar row over the same inputs: subst[j] is
// srow[b[j-1]] with b cycling through the symbols of a short matrix row.
template <bool Local>
void kernel_vs_scalar_row(std::mt19937& rng, int n, int lo, int hi, int block) {
  const int len = n + 1;
  const auto pm = random_row(rng, len), px = random_row(rng, len), py = random_row(rng, len);
  std::vector<double> srow = random_row(rng, 7);
  for (double& s : srow)
    if (s == -kInf) s = 1.0;
  std::vector<uint8_t> b(n);
  std::vector<double> subst(len, 0.0);
  for (int j = 1; j <= n; ++j) b[j - 1] = static_cast<uint8_t>((j * 5) % 7), subst[j] = srow[b[j - 1]];
  // Costs of 0 half the time, so that signed zeros pass through the gap steps unchanged.
  const double costs[] = {0.0, 0.0, 0.0, 0.5, 1.0, 3.0};
  std::uniform_int_distribution<int> cost(0, 5);
  const GapCosts<double> c{costs[cost(rng)], costs[cost(rng)], costs[cost(rng)],
                                       costs[cost(rng)]};

  // Current row: column lo-1 holds what the caller sets, the rest garbage that must be
  // overwritten inside the range and kept outside it.
  auto seed_row = random_row(rng, len);
  std::vector<double> km = seed_row, kx = random_row(rng, len), ky = random_row(rng, len);
  std::vector<double> sm = km, sx = kx, sy = ky;

  affine_detail::LocalBest<double> unused;
  if (lo <= hi)
    affine_detail::score_row<double, Local>(sm.data(), sx.data(), sy.data(), pm.data(), px.data(),
                                            py.data(), srow.data(), b.data(), 0, lo, hi, c, 1, unused);
  const RowFn fn = Local ? &affine_row_sw : &affine_row_nw;
  const double got = fn(km.data(), kx.data(), ky.data(), pm.data(), px.data(), py.data(),
                        subst.data(), lo, c.go_a, c.ge_a, c.go_b, c.ge_b, hi, block);
  SCOPED_TRACE("n=" + std::to_string(n) + " lo=" + std::to_string(lo) + " hi=" + std::to_string(hi) +
               " block=" + std::to_string(block));
  for (int j = 0; j < len; ++j) {
    ASSERT_TRUE(same_bits(km[j], sm[j])) << "VM col " << j << ": " << km[j] << " vs " << sm[j];
    ASSERT_TRUE(same_bits(kx[j], sx[j])) << "VX col " << j << ": " << kx[j] << " vs " << sx[j];
    ASSERT_TRUE(same_bits(ky[j], sy[j])) << "VY col " << j << ": " << ky[j] << " vs " << sy[j];
  }
  double want = -kInf;
  if (Local) {
    for (int j = lo; j <= hi; ++j) {
      double v = sm[j];
      if (sx[j] > v) v = sx[j];
      if (sy[j] > v) v = sy[j];
      if (v > want) want = v;
    }
  }
  EXPECT_TRUE(same_bits(got, want)) << got << " vs " << want;
}

TEST(RowKernels, MatchScalarRowOverBlocksAndRanges) {
  std::mt19937 rng(5);
  for (int it = 0; it < 300; ++it) {
    std::uniform_int_distribution<int> len(1, 40);
    const int n = it < 250 ? len(rng) : 600;
    std::uniform_int_distribution<int> col(1, n);
    int lo = col(rng), hi = col(rng);
    if (lo > hi) std::swap(lo, hi);
    if (it % 5 == 0) lo = 1, hi = n;
    for (int block : {1, 2, 3, 256, n + 5}) {
      kernel_vs_scalar_row<false>(rng, n, lo, hi, block);
      kernel_vs_scalar_row<true>(rng, n, lo, hi, block);
    }
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(RowKernels, EmptyRangeWritesNothing) {
  std::vector<double> m(6, 1.0), x(6, 2.0), y(6, 3.0), prev(6, 0.0), s(6, 0.0);
  for (RowFn fn : {RowFn(&affine_row_nw), RowFn(&affine_row_sw)}) {
    const double r = fn(m.data(), x.data(), y.data(), prev.data(), prev.data(), prev.data(), s.data(),
                        4, 1, 1, 1, 1, 3, 256);
    EXPECT_EQ(r, -kInf);
    for (int j = 0; j < 6; ++j) EXPECT_EQ(m[j] + x[j] + y[j], 6.0);
  }
}

TEST(RowKernels, AllClampedLocalRowReturnsZero) {
  // Every diagonal sum is negative and every gap candidate below zero: VM clamps to 0.
  const int n = 9;
  std::vector<double> pm(n + 1, -1.0), px(n + 1, -kInf), py(n + 1, -kInf), s(n + 1, -3.0);
  std::vector<double> m(n + 1), x(n + 1), y(n + 1);
  m[0] = 0.0, x[0] = -kInf, y[0] = -kInf;
  const double r = affine_row_sw(m.data(), x.data(), y.data(), pm.data(), px.data(), py.data(),
                                 s.data(), 1, 1.0, 0.5, 1.0, 0.5, n, 2);
  EXPECT_TRUE(same_bits(r, 0.0));
  for (int j = 1; j <= n; ++j) {
    EXPECT_TRUE(same_bits(m[j], 0.0));
    EXPECT_LT(x[j], 0.0);
    EXPECT_LT(y[j], 0.0);
  }
  // The global kernel keeps the negative values and returns -inf.
  const double g = affine_row_nw(m.data(), x.data(), y.data(), pm.data(), px.data(), py.data(),
                                 s.data(), 1, 1.0, 0.5, 1.0, 0.5, n, 2);
  EXPECT_EQ(g, -kInf);
  EXPECT_EQ(m[1], -4.0);
}

// Whole fills: the row-kernel variant against the scalar fill on fresh buffers, so every
// cell of every table (written or not) must agree bit for bit.
template <class E>
void fill_vs_scalar(const Problem& p, int block) {
  E scalar, rows;
  scalar.set_problem(p.a, p.b, p.params, p.bw, p.guide);
  rows.set_problem(p.a, p.b, p.params, p.bw, p.guide);
  DpBufferT<double> bs, br;
  const auto cells = static_cast<std::size_t>(scalar.n_cells);
  for (auto* buf : {&bs, &br}) buf->VM.resize(cells), buf->VX.resize(cells), buf->VY.resize(cells);
  fill_scores(scalar, bs);
  // The row slots of level 0 as registered, at the block length under test.
  SimdKernelSet set = simd_kernel_table[0];
  set.row_block = block;
  fill_scores_row_kernel(rows, br, set);
  SCOPED_TRACE("m=" + std::to_string(p.a.size()) + " n=" + std::to_string(p.b.size()) +
               " block=" + std::to_string(block) + " bw=" + std::to_string(p.bw));
  EXPECT_TRUE(same_bits(scalar.viterbi_score, rows.viterbi_score));
  EXPECT_EQ(scalar.end_cell, rows.end_cell);
  EXPECT_EQ(scalar.end_state, rows.end_state);
  EXPECT_EQ(std::memcmp(bs.VM.data(), br.VM.data(), cells * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(bs.VX.data(), br.VX.data(), cells * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(bs.VY.data(), br.VY.data(), cells * sizeof(double)), 0);
}

template <class T, DpModel Mo>
struct FullAdapter : FullDpEngineT<T, Mo> {
  void set_problem(std::span<const uint8_t> a, std::span<const uint8_t> b, const AlignParams& p,
                   int bw, const std::vector<int32_t>&) {
    FullDpEngineT<T, Mo>::set_problem(a, b, p, bw);
  }
};

TEST(RowKernels, WholeFillsMatchScalarFill) {
  std::mt19937 rng(8);
  for (int it = 0; it < 60; ++it) {
    const Kind kind = it % 2 ? Kind::IntegerTies : Kind::FloatRounding;
    Problem p = affine_test::random_problem(rng, kind, 10, it % 10 == 0 ? 300 : 25);
    affine_test::random_band(rng, p);
    for (int block : {1, 2, 3, 256, 100000}) {
      fill_vs_scalar<FullAdapter<double, DpModel::NwAffine>>(p, block);
      fill_vs_scalar<FullAdapter<double, DpModel::SwAffine>>(p, block);
      fill_vs_scalar<BandedDpEngineT<double, DpModel::NwAffine>>(p, block);
      fill_vs_scalar<BandedDpEngineT<double, DpModel::SwAffine>>(p, block);
    }
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
