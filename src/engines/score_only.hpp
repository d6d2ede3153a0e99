// Score-only Viterbi: for callers that want the score (and, for local models, the end cell)
// and nothing the tables would give later. No whole table is kept, so memory is O(n) for full
// engines and O(band width) for banded ones; the score, end cell and end state are those of
// compute_viterbi bit for bit, at every kernel level.  Where compute_viterbi's score is the
// sum along a linear-memory traceback (a full affine engine in a Hirschberg mode with more
// rows than hb_cutoff), this traces that path too, unless every sum is exact (path_sums_exact)
// and the fill's optimum is therefore the same number; otherwise rolling rows.  Full engines:
//   * a level with striped fills runs the striped core on rolling rows (the linear model
//     through it with no open cost, which gives the same candidates, hence the same maxima,
//     whenever no value can be NaN; otherwise, and at scalar_fallback, the scalar rows);
//   * otherwise the scalar score recurrence row by row.
// A level with striped fills first tries the exact integer fill (kernels/int_fill.hpp),
// which gives the same bits whenever it takes the problem.
// Banded engines run the banded fill's own row loop (presets, borders and windows) on two
// rolling rows as long as the band's widest stored row, through the double row kernels
// where the banded fill uses them.
// Afterwards score() is valid but no table is kept: viterbi_kept is cleared, so gradients
// and tracebacks refuse to read a buffer that holds no problem.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "engines/affine_viterbi.hpp"
#include "engines/band.hpp"
#include "engines/engine.hpp"
#include "engines/linear_viterbi.hpp"
#include "kernels/fill_args.hpp"
#include "kernels/int_fill.hpp"
#include "kernels/isa.hpp"
#include "kernels/striped_fill.hpp"
#include "model/dp_buffer.hpp"

namespace vireon {

namespace score_only_detail {

// Affine scalar rows: the recurrence of fill_scores over rolling rows.
template <class E>
void affine_rows(E& e, DpBufferT<typename E::value_type>& buf) {
  using T = typename E::value_type;
  using namespace affine_detail;
  constexpr bool local = is_local(E::model);
  const GapCosts<T> c = costs_of(e);
  const int32_t m = e.m, n = e.n;
  const std::size_t row = static_cast<std::size_t>(n) + 1;
  const std::size_t N = static_cast<std::size_t>(e.n_symbols);
  grow_to(buf.cur_M, row); grow_to(buf.cur_X, row); grow_to(buf.cur_Y, row);
  grow_to(buf.prev_M, row); grow_to(buf.prev_X, row); grow_to(buf.prev_Y, row);
  T *cm = buf.cur_M.data(), *cx = buf.cur_X.data(), *cy = buf.cur_Y.data();
  T *pm = buf.prev_M.data(), *px = buf.prev_X.data(), *py = buf.prev_Y.data();
  e.end_cell = GridCell{0, 0};
  e.end_state = M;
  LocalBest<T> best;

  border_row0<T, local>(pm, px, py, n, c);
  for (int32_t i = 1; i <= m; ++i) {
    border_col0<T, local>(cm[0], cx[0], cy[0], i, c);
    score_row<T, local>(cm, cx, cy, pm, px, py, e.fill_matrix + N * e.a_codes[i - 1], e.b_codes,
                        0, 1, n, c, i, best);
    std::swap(cm, pm);
    std::swap(cx, px);
    std::swap(cy, py);
  }
  // The last row computed is in the prev set (row 0 when m = 0).
  if constexpr (local)
    set_local_result(e, best);
  else
    set_global_result(e, pm[n], px[n], py[n]);
}

// Linear scalar rows: the recurrence of linear_fill_scores over rolling rows.
template <class E>
void linear_rows(E& e, DpBufferT<typename E::value_type>& buf) {
  using T = typename E::value_type;
  constexpr bool local = is_local(E::model);
  const int32_t m = e.m, n = e.n;
  const std::size_t row = static_cast<std::size_t>(n) + 1;
  const std::size_t N = static_cast<std::size_t>(e.n_symbols);
  const T ge_a = static_cast<T>(e.params->gap_extend_a);
  const T ge_b = static_cast<T>(e.params->gap_extend_b);
  grow_to(buf.cur_M, row);
  grow_to(buf.prev_M, row);
  T* cur = buf.cur_M.data();
  T* prev = buf.prev_M.data();
  double best = 0.0;
  GridCell best_cell{0, 0};

  prev[0] = T(0);
  for (int32_t j = 1; j <= n; ++j) prev[j] = local ? T(0) : -(static_cast<T>(j) * ge_a);
  for (int32_t i = 1; i <= m; ++i) {
    cur[0] = local ? T(0) : -(static_cast<T>(i) * ge_b);
    linear_detail::fill_row<T, local>(cur, prev, e.fill_matrix + N * e.a_codes[i - 1],
                                      e.b_codes, 0, 1, n, ge_a, ge_b, i, best, best_cell);
    std::swap(cur, prev);
  }
  if constexpr (local) {
    e.viterbi_score = best;
    e.end_cell = best_cell;
  } else {
    e.viterbi_score = static_cast<double>(prev[n]);
  }
}

// No value of a linear fill can be NaN: no NaN or +inf score, no NaN or -inf extend cost
// (in T, as the fill sees them; a finite double score may round to inf in float).
template <class E>
bool linear_nan_free(const E& e) {
  using T = typename E::value_type;
  const std::size_t nn = static_cast<std::size_t>(e.n_symbols) * e.n_symbols;
  for (std::size_t k = 0; k < nn; ++k) {
    const T s = e.fill_matrix[k];
    if (std::isnan(s) || s == std::numeric_limits<T>::infinity()) return false;
  }
  for (const double g : {e.params->gap_extend_a, e.params->gap_extend_b}) {
    const T t = static_cast<T>(g);
    if (std::isnan(t) || t == -std::numeric_limits<T>::infinity()) return false;
  }
  return true;
}

template <class T>
bool has_striped_fill(const SimdKernelSet* set) {
  if (set == nullptr) return false;
  if constexpr (std::is_same_v<T, double>)
    return set->fill_scores_f64 != nullptr;
  else
    return set->fill_scores_f32 != nullptr;
}

// The exact integer fill, when it takes the problem: true with the results in the engine.
template <class E>
bool try_int_fill(E& e, DpBufferT<typename E::value_type>& buf) {
  using T = typename E::value_type;
  // The linear model reads the extend costs only.
  auto args = striped_fill_args(e, buf);
  if (!int_score_only<T>(args, !is_affine(E::model))) return false;
  e.viterbi_score = args.score;
  if constexpr (is_affine(E::model)) {
    e.end_cell = GridCell{args.end_i, args.end_j};
    e.end_state = args.end_state == 0 ? M : (args.end_state == 1 ? X : Y);
  } else if constexpr (is_local(E::model)) {
    e.end_cell = GridCell{args.end_i, args.end_j};
  }
  return true;
}

// The banded affine fill on two rolling rows: row i lives in set i % 2, over its stored
// columns, so every cell a window reads is preset or computed for this problem.
template <class E>
void banded_affine_rows(E& e, DpBufferT<typename E::value_type>& buf, const SimdKernelSet* set) {
  using T = typename E::value_type;
  using namespace affine_detail;
  const BandGeometry geo = band_of(e);
  const std::size_t width = geo.widest_stored_row();
  grow_to(buf.cur_M, width); grow_to(buf.cur_X, width); grow_to(buf.cur_Y, width);
  grow_to(buf.prev_M, width); grow_to(buf.prev_X, width); grow_to(buf.prev_Y, width);
  T* const ms[2] = {buf.prev_M.data(), buf.cur_M.data()};
  T* const xs[2] = {buf.prev_X.data(), buf.cur_X.data()};
  T* const ys[2] = {buf.prev_Y.data(), buf.cur_Y.data()};
  const auto row_at = [&](int32_t i) {
    const ColRange r = geo.stored(i);
    return BandRow3<T>{ms[i & 1], xs[i & 1], ys[i & 1], r.first, r.last};
  };
  e.end_cell = GridCell{0, 0};
  e.end_state = M;
  LocalBest<T> best;
  if constexpr (std::is_same_v<T, double>) {
    if (set != nullptr && has_row_kernels(*set)) {
      // A window and the column before it fit in a stored row.
      grow_to(buf.subst_row, width);
      finish_band_fill(e, best, banded_kernel_rows(e, *set, buf.subst_row.data(), row_at, best));
      return;
    }
  }
  finish_band_fill(e, best, banded_score_rows(e, row_at, best));
}

// The banded linear fill on two rolling rows, as banded_affine_rows.
template <class E>
void banded_linear_rows(E& e, DpBufferT<typename E::value_type>& buf) {
  using T = typename E::value_type;
  const BandGeometry geo = band_of(e);
  const std::size_t width = geo.widest_stored_row();
  grow_to(buf.cur_M, width);
  grow_to(buf.prev_M, width);
  T* const hs[2] = {buf.prev_M.data(), buf.cur_M.data()};
  const auto row_at = [&](int32_t i) {
    const ColRange r = geo.stored(i);
    return linear_detail::BandRow1<T>{hs[i & 1], r.first, r.last};
  };
  double best = 0.0;
  GridCell best_cell{0, 0};
  const auto last_row = linear_detail::banded_fill_rows(e, row_at, best, best_cell);
  // A local band's last row may stop short of column n: its corner is read for global ones only.
  linear_detail::set_linear_result(
      e, best, best_cell,
      is_local(E::model) ? 0.0 : static_cast<double>(last_row.h[e.n - last_row.first]));
}

// Whether every value a full affine fill, its linear-memory traceback and a path's re-sum
// form is exact in T, so that the fill's optimum and the sum along an optimal path are one
// number: whole-number scores and gap costs, gap costs >= 0 (the case the bound below is
// worked out for; negative ones are simply traced), and every partial sum, and every
// prefix-max value (a partial sum plus column x extend), below 2^24 in magnitude.
template <class E>
bool path_sums_exact(const E& e) {
  using T = typename E::value_type;
  constexpr double limit = 16777216.0;  // 2^24
  // |x| of a whole number below the limit, or -1.
  auto whole = [](T x) {
    if (!(std::fabs(x) < static_cast<T>(limit)) || std::trunc(x) != x) return -1.0;  // also NaN, inf
    return std::fabs(static_cast<double>(x));
  };
  const GapCosts<T> c = affine_detail::costs_of(e);
  double gap = 0.0;
  for (const T g : {c.go_a, c.ge_a, c.go_b, c.ge_b}) {
    if (!(g >= T(0)) || whole(g) < 0.0) return false;
    gap = std::max(gap, static_cast<double>(g));
  }
  double score = 0.0;
  const std::size_t nn = static_cast<std::size_t>(e.n_symbols) * e.n_symbols;
  for (std::size_t k = 0; k < nn; ++k) {
    const double v = whole(e.fill_matrix[k]);
    if (v < 0.0) return false;
    score = std::max(score, v);
  }
  const double steps = double(e.m) + double(e.n) + 1.0;
  return 2.0 * steps * (score + 2.0 * gap) < limit;
}

}  // namespace score_only_detail

// Score-only Viterbi of a full or banded engine. The checks of compute_viterbi come first;
// the result flags are cleared before the fill and set once it returns, as compute_viterbi
// does, so a fill that throws (a row that cannot grow) leaves no score to read.
template <class E>
void compute_viterbi_score(E& e, DpBufferT<typename E::value_type>& buf) {
  using T = typename E::value_type;
  using namespace score_only_detail;
  e.check_buffer(buf);
  e.set_path_source(PathSource::Scores);
  e.viterbi_kept = 0;
  e.viterbi_done = 0;
  e.last_was_fb = 0;
  // One resolution per call (an "auto" level may be the first read of VIREON_ISA).
  const SimdKernelSet* set = kernel_set_for(resolve_isa_level(e.kernel));
  if constexpr (E::banded) {
    if constexpr (is_affine(E::model))
      banded_affine_rows(e, buf, set);
    else
      banded_linear_rows(e, buf);
  } else {
    // compute_viterbi's score of a Hirschberg traceback above the cutoff is the sum along the
    // traced path, which only equals the fill's optimum bit for bit where every sum is exact
    // (and the optimum is not a zero, whose sign the two may form differently).  Elsewhere
    // trace the path: its memory is linear too.
    if constexpr (is_affine(E::model)) {
      if (is_hirschberg(e.traceback) && e.hb_cutoff < e.m && !path_sums_exact(e)) {
        hirschberg_traceback(e, set, buf);
        e.viterbi_done = 1;
        return;
      }
    }
    const bool striped = has_striped_fill<T>(set);
    if (striped && try_int_fill(e, buf)) {
      // done: exact integer fill
    } else if constexpr (is_affine(E::model)) {
      if (striped) {
        run_striped_fill(e, buf, &striped_affine_score_only<T>);
        e.set_path_source(PathSource::Scores);  // no table to read
      } else {
        affine_rows(e, buf);
      }
    } else {
      if (striped && linear_nan_free(e)) {
        // The linear kernel reads the extend costs only.
        auto args = striped_fill_args(e, buf);
        striped_linear_score_only<T>(args);
        e.viterbi_score = args.score;
        if constexpr (is_local(E::model)) e.end_cell = GridCell{args.end_i, args.end_j};
      } else {
        linear_rows(e, buf);
      }
    }
    if constexpr (is_affine(E::model)) {
      if (is_hirschberg(e.traceback) && e.hb_cutoff < e.m && e.viterbi_score == 0.0)
        hirschberg_traceback(e, set, buf);
    }
  }
  e.viterbi_done = 1;
}

}  // namespace vireon
