// Linear-gap Viterbi fills of the eight linear engines (global/local x full/banded x
// float/double): one row routine serves full rows (columns 1..n) and band windows.
//
// Arithmetic is in the element type, each operation rounded on its own; a maximum keeps
// the first candidate (diagonal, up, left) and is replaced only by a strictly greater
// one, so the vector and scalar codes and every later re-derivation of the path agree.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "engines/band.hpp"
#include "engines/engine.hpp"
#include "model/dp_buffer.hpp"

namespace vireon {

namespace linear_detail {

// Cells lo..hi (lo >= 1) of row i. cur and prev point at column j0 of rows i and i-1 of H
// (element t is column j0 + t; column lo - 1 and, in prev, lo - 1 .. hi must be stored);
// subst_row is the matrix row of a_i; b holds the codes of sequence b (column j reads
// b[j-1]).
template <class T, bool Local>
inline void fill_row(T* __restrict cur, const T* __restrict prev, const T* __restrict subst_row,
                     const uint8_t* __restrict b, int32_t j0, int32_t lo, int32_t hi, T ge_a,
                     T ge_b, int32_t i, double& best, GridCell& best_cell) {
    T left_src = cur[lo - 1 - j0];
    for (int32_t j = lo; j <= hi; ++j) {
        const int32_t t = j - j0;
        T v = subst_row[b[j - 1]] + prev[t - 1];
        const T up = prev[t] - ge_b;
        if (up > v) v = up;
        const T left = left_src - ge_a;
        if (left > v) v = left;
        if constexpr (Local) {
            if (v < T(0)) v = T(0);
        }
        cur[t] = v;
        left_src = v;
        if constexpr (Local) {
            // First strict maximum in row-major order.
            if (static_cast<double>(v) > best) {
                best = static_cast<double>(v);
                best_cell = GridCell{i, j};
            }
        }
    }
}

// One row of a banded H as a pass sees it: its stored columns first..last, h at column
// first.  The compact table gives one per table row; a score-only pass two rolling rows.
template <class T>
struct BandRow1 {
    T* h;
    int32_t first;
    int32_t last;
};

// Presets and borders of banded row i, applied just before the row is computed: -inf over
// its stored cells, then the borders (closed forms -(T(k) * extend), not running sums).  A
// local model writes its zero borders wherever its rows keep row 0 or column 0 (no pass
// reads them elsewhere); a global one keeps row 0 up to row0_last and column 0 in rows
// 1..col0_rows.
template <class T, bool Local>
inline void banded_row_borders(const BandRow1<T>& r, int32_t i, int32_t row0_last,
                               int32_t col0_rows, T ge_a, T ge_b) {
    if (r.first > r.last) return;
    const std::size_t w = static_cast<std::size_t>(r.last - r.first) + 1;
    std::fill_n(r.h, w, Local && i == 0 ? T(0) : neg_inf<T>());
    if (r.first != 0) return;
    if constexpr (Local) {
        r.h[0] = T(0);
    } else if (i == 0) {
        r.h[0] = T(0);
        for (int32_t j = 1; j <= row0_last; ++j) r.h[j] = -(static_cast<T>(j) * ge_a);
    } else if (i <= col0_rows) {
        r.h[0] = -(static_cast<T>(i) * ge_b);
    }
}

// Rows 0..m of a banded fill over the rows row_at(i) hands out (rows i-1 and i at once;
// row i-1 keeps every column row i's window reads): presets and borders, then the window,
// both rows from column lo - 1 on.  Returns row m.
template <class E, class RowAt>
BandRow1<typename E::value_type> banded_fill_rows(const E& e, RowAt&& row_at, double& best,
                                                  GridCell& best_cell) {
    using T = typename E::value_type;
    constexpr bool local = is_local(E::model);
    const BandGeometry geo = band_of(e);
    const T ge_a = static_cast<T>(e.params->gap_extend_a);
    const T ge_b = static_cast<T>(e.params->gap_extend_b);
    const int32_t col0_rows = local ? 0 : geo.col0_border_rows();
    const int32_t row0_last = geo.row0_border_last();
    const std::size_t N = static_cast<std::size_t>(e.n_symbols);
    BandRow1<T> prev = row_at(0);
    banded_row_borders<T, local>(prev, 0, row0_last, col0_rows, ge_a, ge_b);
    for (int32_t i = 1; i <= e.m; ++i) {
        const BandRow1<T> cur = row_at(i);
        banded_row_borders<T, local>(cur, i, row0_last, col0_rows, ge_a, ge_b);
        const ColRange w = geo.row_window(i);
        if (!w.empty()) {
            const int32_t j0 = w.first - 1;
            fill_row<T, local>(cur.h + (j0 - cur.first), prev.h + (j0 - prev.first),
                               e.fill_matrix + N * e.a_codes[i - 1], e.b_codes, j0, w.first,
                               w.last, ge_a, ge_b, i, best, best_cell);
        }
        prev = cur;
    }
    return prev;
}

// Results of a linear fill: the local best cell, or the global corner (m, n).
template <class E>
inline void set_linear_result(E& e, double best, GridCell best_cell, double corner) {
    if constexpr (is_local(E::model)) {
        e.viterbi_score = best;
        e.end_cell = best_cell;
    } else {
        e.viterbi_score = corner;
    }
}

}  // namespace linear_detail

// The body that fills H; assumes H holds the table_cells of the problem.  Full tables are
// row-major; banded ones keep each row's stored columns (BandLayout).
template <class E>
void linear_fill_scores(E& e, DpBufferT<typename E::value_type>& buf) {
    using T = typename E::value_type;
    T* H = buf.H.data();
    double best = 0.0;
    GridCell best_cell{0, 0};

    if constexpr (E::banded) {
        prepare_band(e);
        const BandLayout& lay = e.layout;
        const auto last_row = linear_detail::banded_fill_rows(
            e,
            [&](int32_t i) {
                return linear_detail::BandRow1<T>{H + lay.row_start(i), lay.first[i], lay.last[i]};
            },
            best, best_cell);
        // A local band's last row may stop short of column n: its corner is read for
        // global ones only.
        linear_detail::set_linear_result(
            e, best, best_cell,
            is_local(E::model) ? 0.0 : static_cast<double>(last_row.h[e.n - last_row.first]));
    } else {
        constexpr bool local = is_local(E::model);
        const int32_t m = e.m;
        const int32_t n = e.n;
        const int64_t stride = e.stride;
        const std::size_t N = static_cast<std::size_t>(e.n_symbols);
        const T ge_a = static_cast<T>(e.params->gap_extend_a);
        const T ge_b = static_cast<T>(e.params->gap_extend_b);
        // Borders are closed forms -(T(k) * extend), not running sums.
        H[0] = T(0);
        for (int32_t j = 1; j <= n; ++j) H[j] = local ? T(0) : -(static_cast<T>(j) * ge_a);
        for (int32_t i = 1; i <= m; ++i) {
            T* cur = H + static_cast<int64_t>(i) * stride;
            cur[0] = local ? T(0) : -(static_cast<T>(i) * ge_b);
            if (n == 0) continue;
            linear_detail::fill_row<T, local>(cur, cur - stride,
                                              e.fill_matrix + N * e.a_codes[i - 1], e.b_codes, 0,
                                              1, n, ge_a, ge_b, i, best, best_cell);
        }
        linear_detail::set_linear_result(
            e, best, best_cell, static_cast<double>(H[static_cast<int64_t>(m) * stride + n]));
    }
}

// Viterbi body of the linear engines, called by the common frame after its checks.
template <class E>
void viterbi_fill_linear(E& e, DpBufferT<typename E::value_type>& buf) {
    static_assert(!is_affine(E::model), "linear fill on an affine engine");
    prepare_band(e);
    grow_to(buf.H, table_cells(e));
    e.set_path_source(PathSource::Scores);
    linear_fill_scores(e, buf);
}

}  // namespace vireon
