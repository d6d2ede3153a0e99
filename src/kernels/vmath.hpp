// exp and log1p of our own, written once against the vector layer.
//
// The soft passes spend nearly all their time in these two functions.  The C library's
// versions are scalar and differ between libraries and versions; these run on two double
// lanes, and the scalar entries put their argument in a lane and run the very same
// operations, so a scalar pass and a vector pass give the same bits on every machine.
//
// Both follow the classic reduction-plus-rational schemes (exp: x = k ln2 + r with a
// rational approximation of exp(r) on |r| <= ln2/2; log1p: 1 + x = 2^k (1 + f) with
// f in [sqrt(2)/2 - 1, sqrt(2) - 1], a correction for the rounding of 1 + x, and an
// odd series in s = f / (2 + f)).  Error: below one ulp, so every result is the
// correctly rounded one or its neighbour; subnormal results of exp included.
//
// Every operation is a single IEEE operation rounded on its own (products pass the
// layer's barrier, so nothing is fused); branches are lane selects, so a lane's result
// never depends on the other lane.  Special values: exp(-inf) = 0, exp(+inf) = +inf,
// exp(NaN) = NaN; log1p(-1) = -inf, log1p(x < -1) = NaN, log1p(+inf) = +inf,
// log1p(+-0) = +-0, log1p(NaN) = NaN.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

#include "kernels/simd.hpp"

namespace vireon::simd::vmath {

namespace detail {

// Adding then subtracting 1.5 * 2^52 rounds a double of magnitude below 2^51 to the
// nearest integer (ties to even), and while it holds the sum, the integer sits in the low
// bits of the pattern.
inline constexpr double kShifter = 0x1.8p52;

// ln 2 split so that k * kLn2Hi is exact for |k| < 2^20.
inline constexpr double kLn2Hi = 6.93147180369123816490e-01;  // 0x3fe62e42fee00000
inline constexpr double kLn2Lo = 1.90821492927058770002e-10;  // 0x3dea39ef35793c76
inline constexpr double kInvLn2 = 1.44269504088896338700e+00;

// exp(x) overflows above this and rounds to 0 below the other.
inline constexpr double kExpOver = 7.09782712893383973096e+02;
inline constexpr double kExpUnder = -7.45133219101941108420e+02;

// exp(r) = 1 + 2r / (R(r^2) - r), R(z) ~ 2 + z (P1 + z (P2 + ...)).
inline constexpr double kP1 = 1.66666666666666019037e-01;
inline constexpr double kP2 = -2.77777777770155933842e-03;
inline constexpr double kP3 = 6.61375632143793436117e-05;
inline constexpr double kP4 = -1.65339022054652515390e-06;
inline constexpr double kP5 = 4.13813679705723846039e-08;

// log(1 + f) = 2s + s R(s^2) with s = f / (2 + f).
inline constexpr double kLp1 = 6.666666666666735130e-01;
inline constexpr double kLp2 = 3.999999999940941908e-01;
inline constexpr double kLp3 = 2.857142874366239149e-01;
inline constexpr double kLp4 = 2.222219843214978396e-01;
inline constexpr double kLp5 = 1.818357216161805012e-01;
inline constexpr double kLp6 = 1.531383769920937332e-01;
inline constexpr double kLp7 = 1.479819860511658591e-01;

// log1p takes f = x itself inside (kSmallLo, kSmallHi), about (sqrt(2)/2 - 1, sqrt(2) - 1).
inline constexpr double kSmallHi = 0x1.a827ap-2;    // high word 0x3fda827a
inline constexpr double kSmallLo = -0x1.2bec4p-2;   // high word 0xbfd2bec4
// The mantissa of 1 + x above which it is halved, so that f stays below sqrt(2) - 1.
inline constexpr double kSqrt2Cut = 0x1.6a09ep0;    // high word 0x3ff6a09e
// From 2^53 on, 1 + x rounds to x and needs no correction.
inline constexpr double kTwo53 = 0x1p53;

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// 2^k for an integral k with k + 1023 in [1, 2046], built from the pattern.
template <class V>
inline V pow2(V k) {
    const V biased = (k + V::set1(1023.0)) + V::set1(kShifter);
    return bits_shl<52>(biased);
}

}  // namespace detail

// exp(x) on every lane.
template <class V>
inline V exp(V x) {
    using namespace detail;
    const V kd = (x * V::set1(kInvLn2) + V::set1(kShifter)) - V::set1(kShifter);
    const V hi = x - kd * V::set1(kLn2Hi);
    const V lo = kd * V::set1(kLn2Lo);
    const V r = hi - lo;
    const V t = r * r;
    V p = V::set1(kP5);
    p = V::set1(kP4) + t * p;
    p = V::set1(kP3) + t * p;
    p = V::set1(kP2) + t * p;
    p = V::set1(kP1) + t * p;
    const V c = r - t * p;
    const V y = V::set1(1.0) - ((lo - (r * c) / (V::set1(2.0) - c)) - hi);

    // Scale by 2^k in two steps where 2^k alone is out of the normal range: results that
    // are subnormal (k < -1021) are rounded once, in the last product, and k = 1024 (just
    // below overflow) is 2^1023 * 2.
    const auto deep = cmplt(kd, V::set1(-1021.0));
    const auto top = cmpgt(kd, V::set1(1023.0));
    V k1 = select(deep, kd + V::set1(1000.0), kd);
    k1 = select(top, kd - V::set1(1.0), k1);
    V post = select(deep, V::set1(0x1p-1000), V::set1(1.0));
    post = select(top, V::set1(2.0), post);
    V res = (y * pow2(k1)) * post;

    res = select(cmpgt(x, V::set1(kExpOver)), V::set1(kInf), res);
    res = select(cmplt(x, V::set1(kExpUnder)), V::zero(), res);
    return select(cmpeq(x, x), res, x + x);
}

// log(1 + x) on every lane.
template <class V>
inline V log1p(V x) {
    using namespace detail;
    const V one = V::set1(1.0);
    // 1 + x = 2^k u with the rounding error of the sum carried in c / u.
    const auto huge = cmpge(x, V::set1(kTwo53));
    const V u = select(huge, x, one + x);
    const V e = bits_or(bits_shr<52>(u), V::set1(std::bit_cast<double>(0x4330000000000000ull)));  // 2^52 + biased exponent
    V k = (e - V::set1(0x1p52)) - V::set1(1023.0);
    const V corr = select(cmpgt(k, V::zero()), one - (u - x), x - (u - one));
    const V c = select(huge, V::zero(), corr / u);
    const V mant = bits_or(bits_and(u, V::set1(std::bit_cast<double>(0x000fffffffffffffull))), one);  // in [1, 2)
    const auto halve = cmpge(mant, V::set1(kSqrt2Cut));
    k = select(halve, k + one, k);
    const V fu = select(halve, mant * V::set1(0.5), mant) - one;

    // Near 0, f is x itself and there is nothing to correct.
    const auto small = and_(cmpgt(x, V::set1(kSmallLo)), cmplt(x, V::set1(kSmallHi)));
    const V f = select(small, x, fu);
    k = select(small, V::zero(), k);
    const V cc = select(small, V::zero(), c);

    const V hfsq = (V::set1(0.5) * f) * f;
    const V s = f / (V::set1(2.0) + f);
    const V z = s * s;
    V R = V::set1(kLp7);
    R = V::set1(kLp6) + z * R;
    R = V::set1(kLp5) + z * R;
    R = V::set1(kLp4) + z * R;
    R = V::set1(kLp3) + z * R;
    R = V::set1(kLp2) + z * R;
    R = V::set1(kLp1) + z * R;
    R = z * R;
    V res = k * V::set1(kLn2Hi) - ((hfsq - (s * (hfsq + R) + (k * V::set1(kLn2Lo) + cc))) - f);

    res = select(cmpeq(x, V::zero()), x, res);  // keeps the sign of a zero
    res = select(cmpeq(x, V::set1(kInf)), x, res);
    res = select(cmpeq(x, V::set1(-1.0)), V::set1(-kInf), res);
    res = select(cmplt(x, V::set1(-1.0)), V::set1(std::numeric_limits<double>::quiet_NaN()), res);
    return select(cmpeq(x, x), res, x + x);
}

// The scalar entries: the same operations on one lane.
inline double exp(double x) { return get_lane<0>(exp(native::f64x2::set1(x))); }
inline double log1p(double x) { return get_lane<0>(log1p(native::f64x2::set1(x))); }

}  // namespace vireon::simd::vmath
