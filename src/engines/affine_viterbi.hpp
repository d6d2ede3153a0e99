// Affine (three-state) Viterbi fills of the eight affine engines and the dispatch that
// chooses between them and the vector kernels.
//
//   fill_scores            scalar VM/VX/VY tables, full or banded           (traceback "scores")
//   fill_scores_row_kernel the same tables through the double row kernels
//   fill_pointers          scalar fill keeping rolling rows and direction bytes (full only)
//   dispatch_viterbi       picks one of the above or a striped whole-table kernel
//
// Arithmetic is in the element type T, each operation rounded on its own: a gap step
// subtracts the open cost first and the extend cost second, never their sum; border values
// are closed forms -(T(k) * extend + open), not running sums; a maximum starts from the first
// candidate and is replaced only by a strictly greater one, so ties keep M before X before Y.
// Every vector kernel reproduces exactly this arithmetic, so none of it may be "simplified".
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "engines/band.hpp"
#include "engines/engine.hpp"
#include "kernels/fill_args.hpp"
#include "kernels/hirschberg.hpp"
#include "kernels/isa.hpp"
#include "model/dp_buffer.hpp"

namespace vireon {

namespace affine_detail {

template <class E>
GapCosts<typename E::value_type> costs_of(const E& e) {
  return GapCosts<typename E::value_type>::of(*e.params);
}

template <class T>
constexpr T ninf() {
  return neg_inf<T>();
}

// Closed-form border value of a gap run of k steps.
template <class T>
inline T border(int32_t k, T extend, T open) {
  return -(static_cast<T>(k) * extend + open);
}

// Best cell of a local fill: the first strict maximum in row-major order.
template <class T>
struct LocalBest {
  T value = T(0);
  GridCell cell{0, 0};
  DpState state = M;

  void offer(T vm, T vx, T vy, int32_t i, int32_t j) {
    T v;
    const DpState st = best_state(vm, vx, vy, v);
    if (v > value) {
      value = v;
      cell = GridCell{i, j};
      state = st;
    }
  }
};

// Border values of a full table, shared by every affine fill. Row 0: the origin, then gap
// runs along sequence b (global) or zeros in M (local).
template <class T, bool Local>
inline void border_row0(T* vm, T* vx, T* vy, int32_t n, const GapCosts<T>& c) {
  const T inf = ninf<T>();
  vm[0] = T(0);
  vx[0] = inf;
  vy[0] = inf;
  for (int32_t j = 1; j <= n; ++j) {
    vm[j] = Local ? T(0) : inf;
    vx[j] = inf;
    vy[j] = Local ? inf : border<T>(j, c.ge_a, c.go_a);
  }
}

// Column 0 of row i >= 1: a gap run along sequence a (global) or zero in M (local).
template <class T, bool Local>
inline void border_col0(T& vm, T& vx, T& vy, int32_t i, const GapCosts<T>& c) {
  const T inf = ninf<T>();
  vm = Local ? T(0) : inf;
  vx = Local ? inf : border<T>(i, c.ge_b, c.go_b);
  vy = inf;
}

// The global result at (m, n): the best state by the tie rule.
template <class E, class T>
inline void set_global_result(E& e, T vm, T vx, T vy) {
  T v;
  const DpState st = best_state(vm, vx, vy, v);
  e.viterbi_score = static_cast<double>(v);
  e.end_cell = GridCell{e.m, e.n};
  e.end_state = st;
}

template <class E, class T>
inline void set_local_result(E& e, const LocalBest<T>& best) {
  e.viterbi_score = static_cast<double>(best.value);
  e.end_cell = best.cell;
  e.end_state = best.state;
}

// Results of a row-major score fill: the local best cell, or the global corner (m, n).
template <class E, class T>
inline void finish_score_fill(E& e, const LocalBest<T>& best, const T* VM, const T* VX,
                              const T* VY) {
  if constexpr (is_local(E::model)) {
    set_local_result(e, best);
  } else {
    const int64_t end = cells_of(e).at(e.m, e.n);
    set_global_result(e, VM[end], VX[end], VY[end]);
  }
}

// Cells lo..hi (lo >= 1) of row i of the score tables. cm/cx/cy point at column j0 of
// row i, pm/px/py at column j0 of row i-1 (element t is column j0 + t), srow is the matrix
// row of a_i (column j reads srow[b[j-1]]). Row i's values at lo-1 must be set.
template <class T, bool Local>
inline void score_row(T* __restrict cm, T* __restrict cx, T* __restrict cy,
                      const T* __restrict pm, const T* __restrict px, const T* __restrict py,
                      const T* __restrict srow, const uint8_t* __restrict b, int32_t j0,
                      int32_t lo, int32_t hi, const GapCosts<T> c, int32_t i, LocalBest<T>& best) {
  T lm = cm[lo - 1 - j0], lx = cx[lo - 1 - j0], ly = cy[lo - 1 - j0];
  for (int32_t j = lo; j <= hi; ++j) {
    const int32_t t = j - j0;
    // M from the diagonal.
    T d = pm[t - 1];
    if (px[t - 1] > d) d = px[t - 1];
    if (py[t - 1] > d) d = py[t - 1];
    T vm = d + srow[b[j - 1]];
    if constexpr (Local) {
      if (vm < T(0)) vm = T(0);
    }
    // X from the cell above.
    T vx = (pm[t] - c.go_b) - c.ge_b;
    const T ux = px[t] - c.ge_b;
    if (ux > vx) vx = ux;
    const T uy = (py[t] - c.go_b) - c.ge_b;
    if (uy > vx) vx = uy;
    // Y from the cell to the left.
    T vy = (lm - c.go_a) - c.ge_a;
    const T lxo = (lx - c.go_a) - c.ge_a;
    if (lxo > vy) vy = lxo;
    const T lye = ly - c.ge_a;
    if (lye > vy) vy = lye;

    cm[t] = vm;
    cx[t] = vx;
    cy[t] = vy;
    lm = vm;
    lx = vx;
    ly = vy;
    if constexpr (Local) best.offer(vm, vx, vy, i, j);
  }
}

// Row 0 and column 0 of full tables (the interior is written by the rows). Global: VM[0][0]
// = 0, VY on row 0 and VX on column 0 are gap runs from the origin, everything else -inf.
// Local: VM is 0 on both borders, VX and VY -inf.
template <class E, class T>
inline void full_borders(const E& e, T* VM, T* VX, T* VY, const GapCosts<T>& c) {
  constexpr bool local = is_local(E::model);
  const int64_t stride = e.stride;
  border_row0<T, local>(VM, VX, VY, e.n, c);
  for (int32_t i = 1; i <= e.m; ++i) {
    const int64_t r = static_cast<int64_t>(i) * stride;
    border_col0<T, local>(VM[r], VX[r], VY[r], i, c);
  }
}

// One row of banded score tables as a pass sees it: its stored columns first..last, each
// table's pointer at column first.  The compact tables give one such row per table row;
// a score-only pass hands out two rolling rows in turn.
template <class T>
struct BandRow3 {
  T* m;
  T* x;
  T* y;
  int32_t first;
  int32_t last;
  // The same row addressed from column j on (first <= j).
  BandRow3 from(int32_t j) const noexcept {
    const std::ptrdiff_t d = j - first;
    return {m + d, x + d, y + d, j, last};
  }
};

// Row i of the compact tables.
template <class T>
inline BandRow3<T> compact_row(const BandLayout& lay, T* VM, T* VX, T* VY, int32_t i) {
  const int64_t r = lay.row_start(i);
  return {VM + r, VX + r, VY + r, lay.first[i], lay.last[i]};
}

// Banded presets and borders of one row, applied just before the row is computed (the cells
// and values are those of presetting the whole band first): -inf over the row's stored
// cells, then the border cells of the model.  A local model writes its zero borders
// wherever its rows keep row 0 or column 0 (no pass reads them elsewhere).  A global band
// keeps column 0 in row 0 and in rows 1..col0_rows (their guide entries lie within the
// half-width of it).
template <class T, bool Local>
inline void banded_row_borders(const BandRow3<T>& r, int32_t i, int32_t row0_last,
                               int32_t col0_rows, const GapCosts<T>& c) {
  if (r.first > r.last) return;
  const T inf = ninf<T>();
  const std::size_t w = static_cast<std::size_t>(r.last - r.first) + 1;
  std::fill_n(r.m, w, inf);
  std::fill_n(r.x, w, inf);
  std::fill_n(r.y, w, inf);
  if constexpr (Local) {
    if (i == 0)
      std::fill_n(r.m, w, T(0));
    else if (r.first == 0)
      r.m[0] = T(0);
  } else if (i == 0) {
    assert(r.first == 0 && row0_last <= r.last);
    r.m[0] = T(0);
    for (int32_t j = 1; j <= row0_last; ++j) r.y[j] = border<T>(j, c.ge_a, c.go_a);
  } else if (i <= col0_rows) {
    assert(r.first == 0);
    r.x[0] = border<T>(i, c.ge_b, c.go_b);
  }
}

// Rows 0..m of a banded fill, in order: each row's presets and borders, then its window
// by compute(i, window, row i, row i-1).  row_at(i) gives row i's storage (rows i-1 and i
// at once; row i-1 keeps every column row i's window reads).  Returns row m.
template <bool Local, class T, class RowAt, class Compute>
BandRow3<T> banded_rows(const BandGeometry& geo, const GapCosts<T>& c, RowAt&& row_at,
                        Compute&& compute) {
  const int32_t col0_rows = Local ? 0 : geo.col0_border_rows();
  const int32_t row0_last = geo.row0_border_last();
  BandRow3<T> prev = row_at(0);
  banded_row_borders<T, Local>(prev, 0, row0_last, col0_rows, c);
  for (int32_t i = 1; i <= geo.m; ++i) {
    const BandRow3<T> cur = row_at(i);
    banded_row_borders<T, Local>(cur, i, row0_last, col0_rows, c);
    const ColRange w = geo.row_window(i);
    if (!w.empty()) compute(i, w, cur, prev);
    prev = cur;
  }
  return prev;
}

// The scalar banded fill over the rows row_at hands out: both rows from column
// w.first - 1 on, which both keep.  Returns row m.
template <class E, class RowAt>
BandRow3<typename E::value_type> banded_score_rows(const E& e, RowAt&& row_at,
                                                   LocalBest<typename E::value_type>& best) {
  using T = typename E::value_type;
  constexpr bool local = is_local(E::model);
  const GapCosts<T> c = costs_of(e);
  const std::size_t N = static_cast<std::size_t>(e.n_symbols);
  return banded_rows<local>(
      band_of(e), c, row_at,
      [&](int32_t i, ColRange w, const BandRow3<T>& cur, const BandRow3<T>& prev) {
        const int32_t j0 = w.first - 1;
        const BandRow3<T> cr = cur.from(j0), pr = prev.from(j0);
        score_row<T, local>(cr.m, cr.x, cr.y, pr.m, pr.x, pr.y,
                            e.fill_matrix + N * e.a_codes[i - 1], e.b_codes, j0, w.first, w.last,
                            c, i, best);
      });
}

// After a row kernel's call on row i: a local row can hold a new best only when its
// maximum exceeds the best so far; then its cells lo..hi are offered in column order.
template <class T>
inline void offer_row(LocalBest<T>& best, const BandRow3<T>& r, int32_t i, int32_t lo, int32_t hi,
                      T row_max) {
  if (!(row_max > best.value)) return;
  for (int32_t j = lo; j <= hi; ++j) {
    const std::ptrdiff_t t = j - r.first;
    best.offer(r.m[t], r.x[t], r.y[t], i, j);
  }
}

// The banded fill through a double row kernel: the kernel sees both rows and the scores
// from column w.first - 1 on (its column t is column w.first - 1 + t).  srow holds at
// least the widest window plus one.  Returns row m.
template <class E, class RowAt>
  requires(std::is_same_v<typename E::value_type, double>)
BandRow3<double> banded_kernel_rows(const E& e, const SimdKernelSet& set, double* srow,
                                    RowAt&& row_at, LocalBest<double>& best) {
  constexpr bool local = is_local(E::model);
  const AffineRowKernel kernel = local ? set.row_sw_f64 : set.row_nw_f64;
  const int32_t block = set.row_block;
  const GapCosts<double> c = costs_of(e);
  const std::size_t N = static_cast<std::size_t>(e.n_symbols);
  return banded_rows<local>(
      band_of(e), c, row_at,
      [&](int32_t i, ColRange w, const BandRow3<double>& cur, const BandRow3<double>& prev) {
        const double* mr = e.fill_matrix + N * e.a_codes[i - 1];
        const int32_t j0 = w.first - 1;
        for (int32_t j = w.first; j <= w.last; ++j) srow[j - j0] = mr[e.b_codes[j - 1]];
        const BandRow3<double> cr = cur.from(j0), pr = prev.from(j0);
        const double row_max = kernel(cr.m, cr.x, cr.y, pr.m, pr.x, pr.y, srow, 1, c.go_a,
                                      c.ge_a, c.go_b, c.ge_b, w.last - j0, block);
        if constexpr (local) offer_row(best, cur, i, w.first, w.last, row_max);
      });
}

// Results of a banded fill from its last row: the local best cell, or the global corner
// (m, n), which a global band's last row keeps.
template <class E, class T>
inline void finish_band_fill(E& e, const LocalBest<T>& best, const BandRow3<T>& last_row) {
  if constexpr (is_local(E::model)) {
    set_local_result(e, best);
  } else {
    const std::ptrdiff_t t = e.n - last_row.first;
    set_global_result(e, last_row.m[t], last_row.x[t], last_row.y[t]);
  }
}

}  // namespace affine_detail

// Scalar score fill, full or banded. Requires VM, VX, VY to hold table_cells cells (full
// tables: n_cells; banded ones: the cells of the band's layout, which the fill builds).
template <class E>
  requires(is_affine(E::model))
void fill_scores(E& e, DpBufferT<typename E::value_type>& buf) {
  using T = typename E::value_type;
  using namespace affine_detail;
  T* VM = buf.VM.data();
  T* VX = buf.VX.data();
  T* VY = buf.VY.data();
  e.end_cell = GridCell{0, 0};
  e.end_state = M;
  LocalBest<T> best;

  if constexpr (!E::banded) {
    constexpr bool local = is_local(E::model);
    const GapCosts<T> c = costs_of(e);
    const int32_t m = e.m, n = e.n;
    const std::size_t N = static_cast<std::size_t>(e.n_symbols);
    const int64_t stride = e.stride;
    full_borders(e, VM, VX, VY, c);
    for (int32_t i = 1; i <= m && n > 0; ++i) {
      const int64_t r = static_cast<int64_t>(i) * stride;
      score_row<T, local>(VM + r, VX + r, VY + r, VM + r - stride, VX + r - stride,
                          VY + r - stride, e.fill_matrix + N * e.a_codes[i - 1], e.b_codes, 0, 1,
                          n, c, i, best);
    }
    finish_score_fill(e, best, VM, VX, VY);
  } else {
    prepare_band(e);
    const BandLayout& lay = e.layout;
    const auto last_row = banded_score_rows(
        e, [&](int32_t i) { return compact_row(lay, VM, VX, VY, i); }, best);
    finish_band_fill(e, best, last_row);
  }
}

// The same fill through the double row kernels of `set` (both row slots filled). Gives
// bit-identical tables, score, end cell and end state.
template <class E>
  requires(is_affine(E::model) && std::is_same_v<typename E::value_type, double>)
void fill_scores_row_kernel(E& e, DpBufferT<double>& buf, const SimdKernelSet& set) {
  using namespace affine_detail;
  constexpr bool local = is_local(E::model);
  const int32_t m = e.m, n = e.n;
  double* VM = buf.VM.data();
  double* VX = buf.VX.data();
  double* VY = buf.VY.data();
  e.end_cell = GridCell{0, 0};
  e.end_state = M;
  LocalBest<double> best;

  if constexpr (!E::banded) {
    const AffineRowKernel kernel = local ? set.row_sw_f64 : set.row_nw_f64;
    const GapCosts<double> c = costs_of(e);
    const int64_t stride = e.stride;
    const std::size_t N = static_cast<std::size_t>(e.n_symbols);
    full_borders(e, VM, VX, VY, c);
    if (n > 0 && m > 0) {
      // Profile row c: element j = s(code c, b_j), element 0 unused (0).
      const std::size_t row_len = static_cast<std::size_t>(n) + 1;
      grow_to(buf.subst_profile, N * row_len);
      double* prof = buf.subst_profile.data();
      for (std::size_t sym = 0; sym < N; ++sym) {
        double* pr = prof + sym * row_len;
        const double* mr = e.fill_matrix + sym * N;
        pr[0] = 0.0;
        for (int32_t j = 1; j <= n; ++j) pr[j] = mr[e.b_codes[j - 1]];
      }
      for (int32_t i = 1; i <= m; ++i) {
        const int64_t r = static_cast<int64_t>(i) * stride;
        const double row_max =
            kernel(VM + r, VX + r, VY + r, VM + r - stride, VX + r - stride, VY + r - stride,
                   prof + static_cast<std::size_t>(e.a_codes[i - 1]) * row_len, 1, c.go_a,
                   c.ge_a, c.go_b, c.ge_b, n, set.row_block);
        if constexpr (local)
          offer_row(best, BandRow3<double>{VM + r, VX + r, VY + r, 0, n}, i, 1, n, row_max);
      }
    }
    finish_score_fill(e, best, VM, VX, VY);
  } else {
    prepare_band(e);
    const BandLayout& lay = e.layout;
    grow_to(buf.subst_row, static_cast<std::size_t>(n) + 1);
    const auto last_row = banded_kernel_rows(
        e, set, buf.subst_row.data(),
        [&](int32_t i) { return compact_row(lay, VM, VX, VY, i); }, best);
    finish_band_fill(e, best, last_row);
  }
}

// Scalar pointer fill of the full engines: rolling rows of scores and one direction byte per
// cell and state (ptr_M: the state at (i-1, j-1) VM came from; ptr_X: the state at (i-1, j);
// ptr_Y: the state at (i, j-1); Start = no predecessor). Score, end cell and end state are
// those of fill_scores.
template <class E>
  requires(is_affine(E::model) && !E::banded)
void fill_pointers(E& e, DpBufferT<typename E::value_type>& buf) {
  using T = typename E::value_type;
  using namespace affine_detail;
  constexpr bool local = is_local(E::model);
  const GapCosts<T> c = costs_of(e);
  const int32_t m = e.m, n = e.n;
  const int64_t stride = e.stride;
  const std::size_t cells = static_cast<std::size_t>(e.n_cells);
  const std::size_t row_len = static_cast<std::size_t>(n) + 1;

  grow_to(buf.ptr_M, cells);
  grow_to(buf.ptr_X, cells);
  grow_to(buf.ptr_Y, cells);
  grow_to(buf.cur_M, row_len);
  grow_to(buf.cur_X, row_len);
  grow_to(buf.cur_Y, row_len);
  grow_to(buf.prev_M, row_len);
  grow_to(buf.prev_X, row_len);
  grow_to(buf.prev_Y, row_len);
  uint8_t* PM = buf.ptr_M.data();
  uint8_t* PX = buf.ptr_X.data();
  uint8_t* PY = buf.ptr_Y.data();
  T* cm = buf.cur_M.data();
  T* cx = buf.cur_X.data();
  T* cy = buf.cur_Y.data();
  T* pm = buf.prev_M.data();
  T* px = buf.prev_X.data();
  T* py = buf.prev_Y.data();
  const std::size_t N = static_cast<std::size_t>(e.n_symbols);
  const uint8_t* b = e.b_codes;
  e.end_cell = GridCell{0, 0};
  e.end_state = M;
  LocalBest<T> best;

  border_row0<T, local>(pm, px, py, n, c);
  for (int32_t j = 0; j <= n; ++j) {
    PM[j] = Start;
    PX[j] = M;
    PY[j] = j <= 1 ? M : Y;
  }

  for (int32_t i = 1; i <= m; ++i) {
    const int64_t r = static_cast<int64_t>(i) * stride;
    uint8_t* bm = PM + r;
    uint8_t* bx = PX + r;
    uint8_t* by = PY + r;
    border_col0<T, local>(cm[0], cx[0], cy[0], i, c);
    bm[0] = Start;
    bx[0] = i == 1 ? M : X;
    by[0] = M;
    const T* srow = e.fill_matrix + N * e.a_codes[i - 1];
    T lm = cm[0], lx = cx[0], ly = cy[0];
    for (int32_t j = 1; j <= n; ++j) {
      // M from the diagonal.
      const T dM = pm[j - 1], dX = px[j - 1], dY = py[j - 1];
      T d = dM;
      if (dX > d) d = dX;
      if (dY > d) d = dY;
      uint8_t code_m = (dM >= dX && dM >= dY) ? M : (dX >= dY ? X : Y);
      T vm = d + srow[b[j - 1]];
      if constexpr (local) {
        if (vm < T(0)) vm = T(0);
        if (vm <= T(0)) code_m = Start;
      }
      // X from the cell above.
      const T aM = (pm[j] - c.go_b) - c.ge_b;
      const T aX = px[j] - c.ge_b;
      const T aY = (py[j] - c.go_b) - c.ge_b;
      T vx = aM;
      if (aX > vx) vx = aX;
      if (aY > vx) vx = aY;
      const uint8_t code_x = (aM >= aX && aM >= aY) ? M : (aX >= aY ? X : Y);
      // Y from the cell to the left.
      const T lM = (lm - c.go_a) - c.ge_a;
      const T lX = (lx - c.go_a) - c.ge_a;
      const T lY = ly - c.ge_a;
      T vy = lM;
      if (lX > vy) vy = lX;
      if (lY > vy) vy = lY;
      const uint8_t code_y = (lM >= lX && lM >= lY) ? M : (lX >= lY ? X : Y);

      cm[j] = vm;
      cx[j] = vx;
      cy[j] = vy;
      bm[j] = code_m;
      bx[j] = code_x;
      by[j] = code_y;
      lm = vm;
      lx = vx;
      ly = vy;
      if constexpr (local) best.offer(vm, vx, vy, i, j);
    }
    std::swap(cm, pm);
    std::swap(cx, px);
    std::swap(cy, py);
  }

  // The last row computed is now in the prev set (row 0 when m = 0).
  if constexpr (local) {
    set_local_result(e, best);
  } else {
    set_global_result(e, pm[n], px[n], py[n]);
  }
  e.set_path_source(PathSource::Pointers);
}

// The inputs of a striped whole-table kernel for the engine's problem.
template <class E>
StripedFillArgsT<typename E::value_type> striped_fill_args(const E& e,
                                                           DpBufferT<typename E::value_type>& buf) {
  StripedFillArgsT<typename E::value_type> args{};
  args.a_codes = e.a_codes;
  args.m = e.m;
  args.b_codes = e.b_codes;
  args.n = e.n;
  args.matrix = e.fill_matrix;
  args.n_symbols = e.n_symbols;
  affine_detail::costs_of(e).store_into(args);
  args.local = is_local(E::model) ? 1 : 0;
  args.buf = &buf;
  return args;
}

// Runs a striped whole-table kernel and copies its results into the engine.
template <class E>
void run_striped_fill(E& e, DpBufferT<typename E::value_type>& buf,
                      StripedFillKernel<typename E::value_type> kernel,
                      bool kernel_keeps_pointers = false) {
  auto args = striped_fill_args(e, buf);
  kernel(args);
  e.viterbi_score = args.score;
  e.end_cell = GridCell{args.end_i, args.end_j};
  e.end_state = args.end_state == 0 ? M : (args.end_state == 1 ? X : Y);
  const bool striped = args.striped == 1;
  if (striped) {
    e.seg_len = args.seg_len;
    e.lanes = args.lanes;
  }
  e.set_path_source(table_source(kernel_keeps_pointers, striped));
}

namespace affine_detail {

template <class T>
inline StripedFillKernel<T> scores_slot(const SimdKernelSet& s) {
  if constexpr (std::is_same_v<T, double>)
    return s.fill_scores_f64;
  else
    return s.fill_scores_f32;
}
template <class T>
inline StripedFillKernel<T> pointers_slot(const SimdKernelSet& s) {
  if constexpr (std::is_same_v<T, double>)
    return s.fill_pointers_f64;
  else
    return s.fill_pointers_f32;
}
// Both row kernels are registered together; both are tested so that a table edited by
// hand can never lead to a null call.
inline bool has_row_kernels(const SimdKernelSet& s) {
  return s.row_sw_f64 != nullptr && s.row_nw_f64 != nullptr;
}

}  // namespace affine_detail

// Chooses and runs the fill. Full engines: the Hirschberg modes with more rows than
// hb_cutoff record op_path in linear memory; pointer modes (Pointers, and the Hirschberg
// modes otherwise) take the striped pointers kernel, else the striped scores kernel, else
// the scalar pointer fill; the scores mode takes the striped scores kernel, else (double) the
// row kernels, else the scalar score fill. Level -1 ("scalar_fallback") never reads the
// kernel table. Banded engines fill scores (double: through the row kernels when present).
template <class E>
  requires(is_affine(E::model))
void dispatch_viterbi(E& e, DpBufferT<typename E::value_type>& buf) {
  using T = typename E::value_type;
  using namespace affine_detail;
  e.set_path_source(PathSource::Scores);

  if constexpr (E::banded) {
    // No Hirschberg traceback gets here: run_viterbi refuses it for banded engines.
    // Resolved even for float engines: an "auto" level may be the first read of VIREON_ISA.
    const IsaLevel level = resolve_isa_level(e.kernel);
    if constexpr (std::is_same_v<T, double>) {
      const SimdKernelSet* set = kernel_set_for(level);
      if (set != nullptr && has_row_kernels(*set)) {
        fill_scores_row_kernel(e, buf, *set);
        return;
      }
    }
    fill_scores(e, buf);
  } else {
    // One resolution per fill: every kernel of this fill, and every sweep of a linear-memory
    // traceback, runs at the same level even if the process-wide level changes meanwhile.
    const SimdKernelSet* set = kernel_set_for(resolve_isa_level(e.kernel));
    // In the Hirschberg modes, problems with more rows than hb_cutoff are traced in linear
    // memory and leave op_path; shorter ones take the pointer path below.
    if (is_hirschberg(e.traceback) && e.hb_cutoff < e.m) {
      hirschberg_traceback(e, set, buf);
      return;
    }
    const bool pointer_mode = keeps_pointers(e.traceback);
    if (pointer_mode) {
      if (set != nullptr) {
        if (const auto k = pointers_slot<T>(*set)) {
          run_striped_fill(e, buf, k, true);
          return;
        }
        if (const auto k = scores_slot<T>(*set)) {
          run_striped_fill(e, buf, k);
          return;
        }
      }
      fill_pointers(e, buf);
    } else {
      if (set != nullptr) {
        if (const auto k = scores_slot<T>(*set)) {
          run_striped_fill(e, buf, k);
          return;
        }
        if constexpr (std::is_same_v<T, double>) {
          if (has_row_kernels(*set)) {
            fill_scores_row_kernel(e, buf, *set);
            return;
          }
        }
      }
      fill_scores(e, buf);
    }
  }
}

// Viterbi body of the affine engines, called by the common frame after its checks: grows the
// score tables the chosen fill writes row-major, then dispatches.
template <class E>
void viterbi_fill_affine(E& e, DpBufferT<typename E::value_type>& buf) {
  static_assert(is_affine(E::model), "affine fill on a linear engine");
  const bool grow_scores = E::banded || !keeps_pointers(e.traceback);
  if (grow_scores) {
    // Each table by its own length, so that tables left unequal by an earlier failed
    // growth are all brought up to the problem.
    prepare_band(e);
    const auto cells = table_cells(e);
    grow_to(buf.VM, cells);
    grow_to(buf.VX, cells);
    grow_to(buf.VY, cells);
  }
  dispatch_viterbi(e, buf);
}

}  // namespace vireon
