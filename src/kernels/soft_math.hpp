#pragma once
// log_add_exp, the one sum of the soft passes, as a scalar function and on the vector
// layer.  Both follow the same rule, so a lane of the vector version gives the bits the
// scalar version gives for the same two arguments; the soft kernels rely on it to equal
// the scalar passes.
#include <cmath>
#include <limits>

#include "kernels/simd.hpp"
#include "kernels/vmath.hpp"

namespace vireon {

namespace fb_detail {
inline constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// hi + log1p(exp(d)) for d = lo - hi <= 0, the tail of log_add_exp.  exp and log1p are
// our own (kernels/vmath.hpp), so the soft values do not depend on the machine's C
// library.  Two shortcuts skip exp and log1p where they cannot change the result (a large
// share of the calls in local models, where a cell's sum meets the 0 of a fresh start):
// - d < -45 and |hi| >= 2^-8: log1p(exp(d)) < 2^-64, while the doubles next to hi lie at
//   least 2^-61 away, so hi + log1p(exp(d)) rounds back to hi.
// - d < -746: exp(d) underflows to exactly 0 and log1p(0) is 0, so the result is hi + 0.0
//   (kept as a sum so that hi = -0.0 still gives +0.0).  This also keeps exp off its slow
//   underflow path.
inline double log_add_tail(double hi, double d) noexcept {
    if (d < -45.0) [[unlikely]] {
        if (std::fabs(hi) >= 0x1p-8) return hi;
        if (d < -746.0) return hi + 0.0;
    }
    return hi + simd::vmath::log1p(simd::vmath::exp(d));
}
}  // namespace fb_detail

// log(exp(a) + exp(b)), exact at -inf and symmetric in its arguments.
inline double log_add_exp(double a, double b) noexcept {
    using fb_detail::kNegInf;
    if (a == kNegInf) return b;
    if (b == kNegInf) return a;
    if (a > b) return fb_detail::log_add_tail(a, b - a);
    return fb_detail::log_add_tail(b, a - b);
}

// log_add_exp on every lane, with the scalar version's result on each.
//
// While every lane's difference d is finite (both terms finite, the case of nearly every
// call) the branches reduce to one sum: hi + log1p(exp(d)) on the lanes that need the
// tail, hi + 0 on the others (for a shortcut lane |hi| >= 2^-8, so hi + 0 is hi).  The
// tail is masked to +0 rather than selected, and exp sees 0 on the lanes that do not
// need it, so that no lane sends it down its slow path.  A -inf or NaN difference (a
// -inf term, or infinite terms) takes the scalar version's branches as lane selects, in
// its order of precedence.
//
// Always inlined: out of line, a call makes every live vector register a spill (the
// calling conventions save none), and the kernels call it a dozen times a cell.
template <class V>
[[gnu::always_inline]] inline V log_add_exp(V a, V b) {
    using simd::vmath::detail::splat;
    const V ninf = V::neg_inf();
    const V hi = simd::max_first(b, a);  // a > b ? a : b
    // -|a - b|: b - a when a > b, a - b otherwise (negating a difference is exact; a tie
    // gives -0 for +0, and exp(-0) = exp(+0)).
    const V d = bits_or(a - b, splat<V, -0.0>());
    const auto skip = and_(cmplt(d, splat<V, -45.0>()),
                           cmpge(bits_and(hi, splat<V, std::bit_cast<double>(0x7fffffffffffffffull)>()),
                                 splat<V, 0x1p-8>()));
    const auto tail = andnot(cmpge(d, splat<V, -746.0>()), skip);
    if (all(cmpgt(d, ninf))) [[likely]] {
        if (!any(tail)) return hi + V::zero();
        const V t = simd::vmath::log1p(simd::vmath::exp(masked(tail, d)));
        return hi + masked(tail, t);
    }
    // The scalar version's branches (a NaN difference, of two infinite terms, takes the
    // tail as there).
    const auto full = not_(or_(skip, cmplt(d, splat<V, -746.0>())));
    V res = hi + V::zero();
    if (any(full)) res = select(full, hi + simd::vmath::log1p(simd::vmath::exp(select(full, d, V::zero()))), res);
    res = select(skip, hi, res);
    res = select(cmpeq(b, ninf), a, res);
    return select(cmpeq(a, ninf), b, res);
}

}  // namespace vireon
