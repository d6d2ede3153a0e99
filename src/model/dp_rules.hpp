// What every affine fill, walk and sweep shares, scalar and vector code alike: the state
// codes, the tie rule between states, -inf and the gap costs in the fill's element type.
#pragma once

#include <cstdint>
#include <limits>

namespace vireon {

// Step and state codes of a path. Ties between states are broken M before X before Y.
enum DpState : uint8_t { M = 0, X = 1, Y = 2, Start = 3 };

// The tie rule: M on ties with X or Y, X on ties with Y. Every fill picks its cells'
// states, its local best cell's and its global end cell's (m, n) by it, scalar code and
// vector kernels alike (the pointer fills spell it inline, the vector kernels lane by lane
// with cmpge masks). A comparison with NaN fails, so a NaN in M gives X or Y and a NaN in X
// or Y gives Y (NaN, 1, 0 gives X). A NaN needs parameters the entry points refuse (NaN, an
// infinite reward, float path sums past the float range) or, in a double fill, path sums
// past the double range.
template <class T>
constexpr DpState best_state(T m, T x, T y) noexcept {
  if (m >= x && m >= y) return M;
  if (x >= y) return X;
  return Y;
}
// The same, with the chosen state's value.
template <class T>
constexpr DpState best_state(T m, T x, T y, T& value) noexcept {
  const DpState s = best_state(m, x, y);
  value = s == M ? m : (s == X ? x : y);
  return s;
}

template <class T>
constexpr T neg_inf() noexcept {
  return -std::numeric_limits<T>::infinity();
}

// The four gap costs (positive, subtracted) rounded to the element type T, from any record
// that holds them as gap_open_a ... gap_extend_b: the parameters or a kernel's arguments.
template <class T>
struct GapCosts {
  T go_a, ge_a, go_b, ge_b;  // a: horizontal (Y) gaps, b: vertical (X) gaps

  template <class R>
  static constexpr GapCosts of(const R& r) noexcept {
    return {static_cast<T>(r.gap_open_a), static_cast<T>(r.gap_extend_a),
            static_cast<T>(r.gap_open_b), static_cast<T>(r.gap_extend_b)};
  }
  // Into a kernel's argument record.
  template <class R>
  constexpr void store_into(R& r) const noexcept {
    r.gap_open_a = go_a;
    r.gap_extend_a = ge_a;
    r.gap_open_b = go_b;
    r.gap_extend_b = ge_b;
  }
};

}  // namespace vireon
