// The vector layer's operations, lane by lane, against what the scalar DP code does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "kernels/simd.hpp"

namespace {

using namespace vireon::simd;
using native::f32x4;
using native::f64x2;

// The lanes are stored into an array so tests can read them, with lane 0 at index 0.
template <class V>
std::array<typename V::value_type, V::lanes> lanes_of(V a) {
  std::array<typename V::value_type, V::lanes> out{};
  store(out.data(), a);
  return out;
}

template <class T>
bool same_bits(T a, T b) {
  // A bytewise compare tells +0 from -0 and matches NaNs only with the same bit pattern.
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <class T>
T scalar_max_first(T a, T b) {
  // b wins only when strictly greater. Ties, such as +0 against -0, and any comparison with NaN
  // keep a. For example, (NaN, 1) gives NaN and (1, NaN) gives 1.
  return b > a ? b : a;
}

template <class V>
void check_max_first_matches_scalar() {
  using T = typename V::value_type;
  const T inf = std::numeric_limits<T>::infinity();
  const T nan = std::numeric_limits<T>::quiet_NaN();
  // Pairs chosen for ties, signed zeros, infinities and NaN in either position.
  const T xs[] = {T(0), T(-0.0), T(1), T(-1), inf, -inf, nan, T(2.5), T(1e-40)};
  for (T a : xs) {
    for (T b : xs) {
      V va = V::set1(a), vb = V::set1(b);
      auto got = lanes_of(max_first(va, vb));
      T want = scalar_max_first(a, b);
      for (T g : got) EXPECT_TRUE(same_bits(g, want)) << a << " " << b;
    }
  }
}

TEST(Simd, MaxFirstKeepsFirstOnTiesAndSignedZeros) {
  check_max_first_matches_scalar<f64x2>();
  check_max_first_matches_scalar<f32x4>();
  // +0 vs -0 compare equal: the first operand's sign survives.
  EXPECT_TRUE(std::signbit(lanes_of(max_first(f64x2::set1(-0.0), f64x2::zero()))[0]));
  EXPECT_FALSE(std::signbit(lanes_of(max_first(f32x4::zero(), f32x4::set1(-0.0f)))[0]));
}

TEST(Simd, LoadStoreSetAndLanes) {
  double d[3] = {1.5, -2.0, 7.0};
  // d + 1 is a double past the start of the array, so load must accept this address and return its
  // two elements in order.
  auto dv = lanes_of(f64x2::load(d + 1));  // unaligned on purpose
  EXPECT_EQ(dv[0], -2.0);
  EXPECT_EQ(dv[1], 7.0);
  auto dset = f64x2::set(3.0, 4.0);
  EXPECT_EQ(get_lane<0>(dset), 3.0);
  EXPECT_EQ(get_lane<1>(dset), 4.0);
  EXPECT_EQ(lane(dset, 1), 4.0);
  auto dl = lanes_of(set_lane<1>(dset, 9.0));
  EXPECT_EQ(dl[0], 3.0);
  EXPECT_EQ(dl[1], 9.0);
  dl = lanes_of(set_lane<0>(dset, 8.0));
  EXPECT_EQ(dl[0], 8.0);
  EXPECT_EQ(dl[1], 4.0);

  float f[5] = {0.f, 1.f, 2.f, 3.f, 4.f};
  auto fv = lanes_of(f32x4::load(f + 1));
  for (int l = 0; l < 4; ++l) EXPECT_EQ(fv[l], float(l + 1));
  auto fset = f32x4::set(5.f, 6.f, 7.f, 8.f);
  EXPECT_EQ(get_lane<0>(fset), 5.f);
  EXPECT_EQ(get_lane<3>(fset), 8.f);
  EXPECT_EQ(lane(fset, 2), 7.f);
  auto fl = lanes_of(set_lane<2>(fset, -1.f));
  EXPECT_EQ(fl[0], 5.f);
  EXPECT_EQ(fl[1], 6.f);
  EXPECT_EQ(fl[2], -1.f);
  EXPECT_EQ(fl[3], 8.f);
  float out[6] = {9, 9, 9, 9, 9, 9};
  // store writes exactly four floats; out[0] and out[5] must still hold 9.
  store(out + 1, fset);
  EXPECT_EQ(out[0], 9.f);
  EXPECT_EQ(out[1], 5.f);
  EXPECT_EQ(out[4], 8.f);
  EXPECT_EQ(out[5], 9.f);
}

TEST(Simd, ShiftUpInsertsIntoLaneZero) {
  // shift_up moves each lane one index higher, drops the top lane and puts the given value into
  // lane 0.
  auto d = lanes_of(shift_up(f64x2::set(1.0, 2.0), -5.0));
  EXPECT_EQ(d[0], -5.0);
  EXPECT_EQ(d[1], 1.0);
  auto f = lanes_of(shift_up(f32x4::set(1.f, 2.f, 3.f, 4.f), -5.f));
  EXPECT_EQ(f[0], -5.f);
  EXPECT_EQ(f[1], 1.f);
  EXPECT_EQ(f[2], 2.f);
  EXPECT_EQ(f[3], 3.f);
  auto fi = lanes_of(shift_up(f32x4::zero(), -std::numeric_limits<float>::infinity()));
  EXPECT_TRUE(std::isinf(fi[0]) && fi[0] < 0);
}

TEST(Simd, ArithmeticIsSeparatelyRounded) {
  // (v - o) - e differs from v - (o + e) for these floats; the layer must give the former.
  const float v = 1.0f, o = 0.1f, e = 0.7f;
  const float want = (v - o) - e;
  auto got = lanes_of(sub(sub(f32x4::set1(v), f32x4::set1(o)), f32x4::set1(e)));
  EXPECT_TRUE(same_bits(got[0], want));
  const double dv = 0.3, dw = 0.1;
  // The f64x2 + and - operators must give the scalar result in every lane.
  EXPECT_EQ(lanes_of(f64x2::set1(dv) + f64x2::set1(dw))[1], dv + dw);
  EXPECT_EQ(lanes_of(f64x2::set1(dv) - f64x2::set1(dw))[0], dv - dw);
}

TEST(Simd, ComparisonsMasksAndSelect) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Lane 1 compares NaN with 0, so every comparison is false there. Bit i of movemask is lane i,
  // so only bit 0 can be set.
  f64x2 a = f64x2::set(1.0, nan), b = f64x2::set(1.0, 0.0);
  EXPECT_EQ(movemask(cmpgt(a, b)), 0);
  EXPECT_EQ(movemask(cmpge(a, b)), 1);
  EXPECT_EQ(movemask(cmpeq(a, b)), 1);
  EXPECT_EQ(movemask(cmple(a, b)), 1);
  EXPECT_EQ(movemask(cmplt(b, f64x2::set(2.0, 1.0))), 3);
  EXPECT_FALSE(any(cmpgt(a, b)));
  EXPECT_TRUE(any(cmpge(a, b)));
  EXPECT_EQ(movemask(not_(cmpge(a, b))), 2);

  f32x4 x = f32x4::set(1.f, 5.f, 3.f, 0.f), y = f32x4::set(2.f, 4.f, 3.f, -1.f);
  auto gt = cmpgt(x, y);  // lanes 1, 3
  auto ge = cmpge(x, y);  // lanes 1, 2, 3
  EXPECT_EQ(movemask(gt), 0b1010);
  EXPECT_EQ(movemask(ge), 0b1110);
  EXPECT_EQ(movemask(and_(gt, ge)), 0b1010);
  EXPECT_EQ(movemask(or_(gt, cmplt(x, y))), 0b1011);
  // andnot(x, y) keeps the lanes set in x but not in y: 1110 and not 1010 gives 0100.
  EXPECT_EQ(movemask(andnot(ge, gt)), 0b0100);
  EXPECT_EQ(movemask(not_(gt)), 0b0101);
  EXPECT_TRUE(any(andnot(ge, gt)));
  EXPECT_FALSE(any(andnot(gt, ge)));
  // select takes x where the mask is set (lanes 1 and 3, giving 5 and 0) and y elsewhere (2 and
  // 3).
  auto s = lanes_of(select(gt, x, y));
  EXPECT_EQ(s[0], 2.f);
  EXPECT_EQ(s[1], 5.f);
  EXPECT_EQ(s[2], 3.f);
  EXPECT_EQ(s[3], 0.f);
  // Only lane 0 is equal (1.0 and 1.0), so it is the only lane that is greater-or-equal but not
  // greater.
  EXPECT_EQ(movemask(andnot(cmpge(a, b), cmpgt(a, b))), 1);
}

TEST(Simd, DirectionCodesToBytes) {
  uint8_t d[4] = {7, 7, 7, 7};
  // store_u8 writes one byte per lane, two here, and leaves the bytes around them untouched.
  store_u8(d + 1, f64x2::set(3.0, 2.0));
  EXPECT_EQ(d[0], 7);
  EXPECT_EQ(d[1], 3);
  EXPECT_EQ(d[2], 2);
  EXPECT_EQ(d[3], 7);
  uint8_t f[6] = {7, 7, 7, 7, 7, 7};
  // Codes chosen by masks, the way the pointer kernels form them.
  f32x4 code = f32x4::zero();
  // Later selects override earlier ones. Lane 3 goes 0, then 2 (1 > 0.5), then 3 (9 == 9). Lane 2
  // ends at 2, lane 1 at 1, and lane 0 stays 0.
  code = select(cmpgt(f32x4::set(0.f, 1.f, 1.f, 0.f), f32x4::zero()), f32x4::set1(1.f), code);
  code = select(cmpgt(f32x4::set(0.f, 0.f, 1.f, 1.f), f32x4::set1(0.5f)), f32x4::set1(2.f), code);
  code = select(cmpeq(f32x4::set(0.f, 0.f, 0.f, 9.f), f32x4::set1(9.f)), f32x4::set1(3.f), code);
  store_u8(f + 1, code);
  EXPECT_EQ(f[0], 7);
  EXPECT_EQ(f[1], 0);
  EXPECT_EQ(f[2], 1);
  EXPECT_EQ(f[3], 2);
  EXPECT_EQ(f[4], 3);
  EXPECT_EQ(f[5], 7);
}

TEST(Simd, VecAliasAndNames) {
  static_assert(vec_t<double>::lanes == 2);
  static_assert(vec_t<float>::lanes == 4);
  static_assert(std::is_same_v<vec_t<float>::value_type, float>);
#if defined(__aarch64__)
  EXPECT_STREQ(native_level_name, "neon");
#else
  EXPECT_STREQ(native_level_name, "sse2");
#endif
}

}  // namespace
