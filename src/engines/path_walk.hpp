// Walks along the Viterbi path of an engine's last fill, shared by the hard gradient and
// the tracebacks so that every reader follows exactly the same path.
//
// The path comes from the source the last fill left (path_source): the recorded op_path
// (walked forward from path_start), the direction bytes, or the score tables (both walked
// back from the end cell). The
// linear models have no direction bytes and always re-derive from H unless a path was
// recorded. Tables are addressed in the layout the fill left (row-major or striped).
//
// A walker calls f(step, i, j, opens) once per step, where (i, j) is the cell the step
// arrives at in path order (an M step consumes a[i-1] and b[j-1], X consumes a[i-1], Y
// consumes b[j-1]) and opens tells whether a gap step is the first of its run. The
// backward walkers visit the steps last to first, the op-path walker first to last.
//
// Nothing here checks anything: callers run the engine's checks first and keep tables
// and flags untouched until the walk is over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "engines/engine.hpp"
#include "model/dp_buffer.hpp"
#include "model/striped.hpp"

namespace vireon {
namespace path_walk {

// Direction byte of a state table at cell (i, j), in the layout of the last fill.
template <class E, class V>
inline uint8_t dir_at(const E& e, const V& table, int32_t i, int32_t j) {
  return table[static_cast<std::size_t>(dp_index(e, i, j))];
}

// A direction byte names the state at the cell the step leads back to; Start (and any
// unknown value) reads as M, which the local stop rule then handles.
inline DpState decode_dir(uint8_t b) noexcept {
  return b == X ? X : (b == Y ? Y : M);
}

inline DpState decode_op(uint8_t b) noexcept {
  return b == M ? M : (b == X ? X : Y);
}

// A global result of -inf means that no path reaches (m, n): a band that cuts every route
// (or infinite costs). A walk back from (m, n) would then wander through cells no pass
// wrote and report leftovers of an earlier problem, so there is nothing to walk.
template <class E>
inline bool no_global_path(const E& e) noexcept {
  if constexpr (is_local(E::model))
    return false;
  else
    return e.viterbi_score == neg_inf<double>();
}

// Forward walk over the recorded path.
template <class E, class F>
void walk_op_path(const E& e, F&& f) {
  int32_t i = e.path_start.row;
  int32_t j = e.path_start.col;
  int prev = -1;  // no previous state before the first step
  for (uint8_t byte : e.op_path) {
    const DpState s = decode_op(byte);
    if (s == M) {
      ++i;
      ++j;
    } else if (s == X) {
      ++i;
    } else {
      ++j;
    }
    f(s, i, j, s != M && prev != static_cast<int>(s));
    prev = s;
  }
}

// Backward walk over H (linear models). Ties take the diagonal step, then the vertical
// one; the horizontal step is what remains and is never tested.
template <class E, class F>
void walk_back_linear(const E& e, const DpBufferT<typename E::value_type>& buf, F&& f) {
  if (no_global_path(e)) return;
  using T = typename E::value_type;
  constexpr bool local = is_local(E::model);
  const T ge_b = static_cast<T>(e.params->gap_extend_b);
  const auto& H = buf.H;
  int32_t i = e.m;
  int32_t j = e.n;
  if constexpr (local) {
    i = e.end_cell.row;
    j = e.end_cell.col;
  }
  while (i != 0 || j != 0) {
    if constexpr (local) {
      if (!(dp_at(e, H, i, j) > T(0))) break;  // the local start is reached
    }
    DpState step;
    if (i == 0) {
      step = Y;
    } else if (j == 0) {
      step = X;
    } else {
      const T h = dp_at(e, H, i, j);
      if (static_cast<T>(e.subst(i, j) + dp_at(e, H, i - 1, j - 1)) == h)
        step = M;
      else if (static_cast<T>(dp_at(e, H, i - 1, j) - ge_b) == h)
        step = X;
      else
        step = Y;
    }
    f(step, i, j, false);
    if (step != Y) --i;
    if (step != X) --j;
  }
}

// Backward walk over the direction bytes ptr_M, ptr_X, ptr_Y (affine models).
template <class E, class F>
void walk_back_pointers(const E& e, const DpBufferT<typename E::value_type>& buf, F&& f) {
  if (no_global_path(e)) return;
  constexpr bool local = is_local(E::model);
  int32_t i = e.end_cell.row;
  int32_t j = e.end_cell.col;
  DpState s = decode_op(static_cast<uint8_t>(e.end_state));
  while (i != 0 || j != 0) {
    if constexpr (local) {
      if (s == M && dir_at(e, buf.ptr_M, i, j) == Start) break;
    }
    // Along the borders the step is forced, whatever the state.
    const DpState step = i == 0 ? Y : (j == 0 ? X : s);
    DpState next;
    if (step == M) {
      next = decode_dir(dir_at(e, buf.ptr_M, i, j));
    } else if (step == X) {
      next = decode_dir(dir_at(e, buf.ptr_X, i, j));
    } else {
      next = decode_dir(dir_at(e, buf.ptr_Y, i, j));
    }
    f(step, i, j, step != M && next != step);
    if (step != Y) --i;
    if (step != X) --j;
    s = next;
  }
}

// Backward walk that re-derives each predecessor state from VM, VX, VY (affine models,
// and the only source of banded affine engines). These are the comparisons that made the
// direction bytes, so on the same tables both walks follow the same path.
template <class E, class F>
void walk_back_scores(const E& e, const DpBufferT<typename E::value_type>& buf, F&& f) {
  if (no_global_path(e)) return;
  using T = typename E::value_type;
  constexpr bool local = is_local(E::model);
  // The next state is re-derived with the fills' own tie rule (best_state).
  const auto [go_a, ge_a, go_b, ge_b] = GapCosts<T>::of(*e.params);
  int32_t i = e.end_cell.row;
  int32_t j = e.end_cell.col;
  DpState s = decode_op(static_cast<uint8_t>(e.end_state));
  while (i != 0 || j != 0) {
    if constexpr (local) {
      if (s == M && !(dp_at(e, buf.VM, i, j) > T(0))) break;
    }
    const DpState step = i == 0 ? Y : (j == 0 ? X : s);
    const int32_t pi = step == Y ? i : i - 1;
    const int32_t pj = step == X ? j : j - 1;
    DpState next;
    if (!local && (i == 0 || j == 0)) {
      // Along the borders of a global problem the states are fixed by the border values:
      // one gap run that leaves (0, 0) in M. Taking them from that definition instead of
      // the tables matters to banded engines: a guide that starts far from column 0
      // presets only part of row 0, yet the path may run along all of it.
      next = (pi == 0 && pj == 0) ? M : step;
    } else {
      const T vm = dp_at(e, buf.VM, pi, pj);
      const T vx = dp_at(e, buf.VX, pi, pj);
      const T vy = dp_at(e, buf.VY, pi, pj);
      if (step == M) {
        next = best_state<T>(vm, vx, vy);
      } else if (step == X) {
        // Open cost first, then the extend cost, exactly as the fill rounds them.
        const T cM = static_cast<T>(static_cast<T>(vm - go_b) - ge_b);
        const T cX = static_cast<T>(vx - ge_b);
        const T cY = static_cast<T>(static_cast<T>(vy - go_b) - ge_b);
        next = best_state<T>(cM, cX, cY);
      } else {
        const T cM = static_cast<T>(static_cast<T>(vm - go_a) - ge_a);
        const T cX = static_cast<T>(static_cast<T>(vx - go_a) - ge_a);
        const T cY = static_cast<T>(vy - ge_a);
        next = best_state<T>(cM, cX, cY);
      }
    }
    f(step, i, j, step != M && next != step);
    i = pi;
    j = pj;
    s = next;
  }
}

// The backward walk of the engine's own source (pointers or scores for affine models,
// H for linear ones), ignoring any recorded op path.
template <class E, class F>
void walk_back(const E& e, const DpBufferT<typename E::value_type>& buf, F&& f) {
  if constexpr (is_affine(E::model)) {
    if (e.has_pointers())
      walk_back_pointers(e, buf, f);
    else
      walk_back_scores(e, buf, f);
  } else {
    walk_back_linear(e, buf, f);
  }
}

// The whole source order. Returns true when the steps came in path order (op path),
// false when they came last to first.
template <class E, class F>
bool walk_path(const E& e, const DpBufferT<typename E::value_type>& buf, F&& f) {
  if (e.has_op_path()) {
    walk_op_path(e, f);
    return true;
  }
  walk_back(e, buf, f);
  return false;
}

}  // namespace path_walk
}  // namespace vireon
