#include "kernels/row_kernels.hpp"

#include <algorithm>
#include <limits>

#include "kernels/simd.hpp"
#include "model/dp_rules.hpp"

namespace vireon {

// The ISA this build compiles; its 2 x double vector type is V.
#if defined(VIREON_SIMD_SSE2)
namespace sse2 {
using V = simd::sse2::f64x2;
#else
namespace neon {
using V = simd::neon::f64x2;
#endif

// One body for both models.
template <bool Local>
double affine_row(double* m_cur, double* x_cur, double* y_cur, const double* m_prev,
                  const double* x_prev, const double* y_prev, const double* subst, int32_t j_lo,
                  double go_a, double ge_a, double go_b, double ge_b, int32_t j_hi,
                  int32_t block) {
  constexpr double ninf = neg_inf<double>();
  if (j_lo > j_hi) return ninf;
  // A block of fewer than one column would never advance.
  const int64_t step = block < 1 ? 1 : block;

  const V vgo_b = V::set1(go_b);
  const V vge_b = V::set1(ge_b);
  const V vzero = V::zero();

  for (int64_t start = j_lo; start <= j_hi; start += step) {
    const int64_t end = std::min<int64_t>(j_hi, start + step - 1);

    // Pass 1: VX from the cell above and VM from the diagonal, columns independent.
    int64_t j = start;
    for (; j + 1 <= end; j += 2) {
      const V um = V::load(m_prev + j);
      const V ux = V::load(x_prev + j);
      const V uy = V::load(y_prev + j);
      const V cm = sub(sub(um, vgo_b), vge_b);
      const V cx = sub(ux, vge_b);
      const V cy = sub(sub(uy, vgo_b), vge_b);
      const V vx = simd::max_first(simd::max_first(cm, cx), cy);

      const V dm = V::load(m_prev + j - 1);
      const V dx = V::load(x_prev + j - 1);
      const V dy = V::load(y_prev + j - 1);
      V vm = add(simd::max_first(simd::max_first(dm, dx), dy), V::load(subst + j));
      if constexpr (Local) vm = select(cmplt(vm, vzero), vzero, vm);

      store(m_cur + j, vm);
      store(x_cur + j, vx);
    }
    if (j == end) {  // odd column count: the last column alone
      double vx = (m_prev[j] - go_b) - ge_b;
      const double cx = x_prev[j] - ge_b;
      if (cx > vx) vx = cx;
      const double cy = (y_prev[j] - go_b) - ge_b;
      if (cy > vx) vx = cy;

      double best = m_prev[j - 1];
      if (x_prev[j - 1] > best) best = x_prev[j - 1];
      if (y_prev[j - 1] > best) best = y_prev[j - 1];
      double vm = best + subst[j];
      if constexpr (Local) {
        if (vm < 0.0) vm = 0.0;
      }
      m_cur[j] = vm;
      x_cur[j] = vx;
    }

    // Pass 2: the serial VY chain over the block.
    double y = y_cur[start - 1];
    for (int64_t c = start; c <= end; ++c) {
      double t = m_cur[c - 1];
      if (x_cur[c - 1] > t) t = x_cur[c - 1];
      const double open = (t - go_a) - ge_a;
      y = y - ge_a;
      if (!(y > open)) y = open;
      y_cur[c] = y;
    }
  }

  if constexpr (!Local) {
    return ninf;
  } else {
    double result = ninf;
    for (int64_t j = j_lo; j <= j_hi; ++j) {
      const double u = y_cur[j] > x_cur[j] ? y_cur[j] : x_cur[j];
      const double v = m_cur[j] < u ? u : m_cur[j];
      if (v > result) result = v;
    }
    return result;
  }
}

template AffineRowFn affine_row<false>;
template AffineRowFn affine_row<true>;

}  // namespace sse2 / neon

}  // namespace vireon
