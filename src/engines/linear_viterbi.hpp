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

}  // namespace linear_detail

// The body that fills H; assumes H holds the table_cells of the problem.  Full tables are
// row-major; banded ones keep each row's stored columns (BandLayout), and every cell is
// addressed through cells.at(i, j).
template <class E>
void linear_fill_scores(E& e, DpBufferT<typename E::value_type>& buf) {
    using T = typename E::value_type;
    constexpr bool local = is_local(E::model);
    constexpr bool banded = E::banded;

    T* H = buf.H.data();
    const int32_t m = e.m;
    const int32_t n = e.n;
    const auto cells = cells_of(e);
    const int32_t N = e.n_symbols;
    const T ge_a = static_cast<T>(e.params->gap_extend_a);
    const T ge_b = static_cast<T>(e.params->gap_extend_b);
    const T ninf = neg_inf<T>();
    const T* matrix = e.fill_matrix;
    const uint8_t* a = e.a_codes;
    const uint8_t* b = e.b_codes;

    BandGeometry geo{};
    if constexpr (banded) {
        prepare_band(e);
        geo = band_of(e);
    }

    double best = 0.0;
    GridCell best_cell{0, 0};

    // Row 0. Borders are closed forms -(T(k) * extend), not running sums.  A banded local
    // model writes its zero borders wherever its rows keep row 0 or column 0 (no pass
    // reads them elsewhere).
    if constexpr (banded) preset_band_row(e.layout, H, 0, ninf);
    if (table_stores(e, 0, 0)) H[cells.at(0, 0)] = T(0);
    if constexpr (local) {
        for (int32_t j = 1; j <= n; ++j)
            if (table_stores(e, 0, j)) H[cells.at(0, j)] = T(0);
    } else {
        const int32_t last0 = banded ? geo.row0_border_last() : n;
        for (int32_t j = 1; j <= last0; ++j) H[cells.at(0, j)] = -(static_cast<T>(j) * ge_a);
    }

    int32_t col0_rows = m;
    if constexpr (banded && !local) col0_rows = geo.col0_border_rows();

    for (int32_t i = 1; i <= m; ++i) {
        if constexpr (banded) preset_band_row(e.layout, H, i, ninf);
        if constexpr (local) {
            if (table_stores(e, i, 0)) H[cells.at(i, 0)] = T(0);
        } else if (i <= col0_rows) {
            H[cells.at(i, 0)] = -(static_cast<T>(i) * ge_b);
        }
        int32_t lo = 1;
        int32_t hi = n;
        if constexpr (banded) {
            const ColRange w = geo.row_window(i);
            lo = w.first;
            hi = w.last;
        }
        if (lo > hi) continue;
        // Both rows from column lo - 1 on, which both keep.
        T* cur = H + cells.at(i, lo - 1);
        const T* prev = H + cells.at(i - 1, lo - 1);
        const T* subst_row = matrix + static_cast<std::size_t>(N) * a[i - 1];
        linear_detail::fill_row<T, local>(cur, prev, subst_row, b, lo - 1, lo, hi, ge_a, ge_b, i,
                                          best, best_cell);
    }

    if constexpr (local) {
        e.viterbi_score = best;
        e.end_cell = best_cell;
    } else {
        e.viterbi_score = static_cast<double>(H[cells.at(m, n)]);
    }
}

// Viterbi body of the linear engines, called by the common frame after its checks.
template <class E>
void viterbi_fill_linear(E& e, DpBufferT<typename E::value_type>& buf) {
    static_assert(!is_affine(E::model), "linear fill on an affine engine");
    prepare_band(e);
    grow_to(buf.H, table_cells(e));
    e.set_path_source(PathSource::Scores);
    if (is_hirschberg(e.traceback))
        throw std::logic_error(
            "vireon: traceback=\"hirschberg\" is implemented for the affine gap model only (the "
            "linear model has no gap-open state to carry across a split)");
    linear_fill_scores(e, buf);
}

}  // namespace vireon
