// Hard (Viterbi) gradient: the subgradient of the Viterbi score with respect to the
// parameters, read along the path of the engine's last fill.
//
// +1 into the matrix entry of each diagonal step, -1 into the extend cost of its side per
// gap step and, for the affine models, -1 into the open cost per gap run (an X run right
// after a Y run is a new run of its own). The walk compares in the engine's element
// type; the gradient itself is double. Nothing is cleared: callers may accumulate many
// problems into one gradient.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engines/engine.hpp"
#include "engines/path_walk.hpp"
#include "model/dp_buffer.hpp"
#include "model/params.hpp"

namespace vireon {

// Adds the counts of the last Viterbi path of e (whose tables are in buf) into grad.
// Throws std::invalid_argument, leaving grad untouched, when grad is not over the very
// alphabet of e's parameters. The caller has run the engine's checks (a bound problem
// whose Viterbi tables are still in buf).
template <class E>
void hard_grad(const E& e, const DpBufferT<typename E::value_type>& buf, AlignParams& grad) {
  double* mat = e.check_grad_alphabet(grad);
  constexpr bool affine = is_affine(E::model);
  const std::size_t N = static_cast<std::size_t>(e.n_symbols);
  const uint8_t* a = e.a_codes;
  const uint8_t* b = e.b_codes;
  path_walk::walk_path(e, buf, [&](DpState step, int32_t i, int32_t j, bool opens) {
    if (step == M) {
      mat[N * a[i - 1] + b[j - 1]] += 1.0;
    } else if (step == X) {
      grad.gap_extend_b -= 1.0;
      if (affine && opens) grad.gap_open_b -= 1.0;
    } else {
      grad.gap_extend_a -= 1.0;
      if (affine && opens) grad.gap_open_a -= 1.0;
    }
  });
}

}  // namespace vireon
