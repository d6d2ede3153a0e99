// Band geometry: the one definition of which cells of a banded table each pass
// computes, reads and presets, plus the check every guide passes before it reaches a
// banded engine.
//
// With g the guide (m+1 columns, one per row; g[i] is the column where the path enters
// row i) and bw the half-width:
//   last(i)       = min(n, max(g[i] + bw, g[i+1] - 1 + max(bw, 1))) for i < m
//   last(m)       = n for global models, min(n, g[m] + bw) for local ones
//   row_window(i) = max(1, g[i] - bw) .. last(i)          cells a forward pass computes (i >= 1)
//   row_span(i)   = max(0, g[i] - bw) .. last(i)          cells a backward pass walks
//   band_range(i) = the windows of rows i-1, i, i+1 widened by one column, clipped to 0..n:
//                   every neighbour a window or span cell reads lies in it, so presetting it
//                   means no pass ever reads a cell of an earlier problem.
// Banded tables keep only these ranges (BandLayout: about 2 bw + 5 cells a row for a guide
// of small steps), so a band bounds memory as well as work.
// Every band holds every path its guide can stand for: a path enters row i at g[i] and
// leaves it at g[i+1] - 1 (diagonal step) or g[i+1] (vertical step), which the max(bw, 1)
// keeps inside the window even at half-width 0, and a global path runs on along row m
// to column n, however far g[m] lies from it.
// Bounds are formed in 64 bits and clipped to 0..n, so they cannot overflow whatever the
// half-width; validate_band_guide still refuses a half-width that does not fit next to n
// in 32 bits, since kernels take the clipped bounds plus one as 32-bit values.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engines/engine.hpp"
#include "engines/guide.hpp"

namespace vireon {

// Inclusive column range of one row; empty when first > last.
struct ColRange {
    int32_t first;
    int32_t last;
    bool empty() const noexcept { return first > last; }
};

struct BandGeometry {
    const int32_t* g;  // guide, entries 0..m
    int32_t m;
    int32_t n;
    int32_t bw;
    bool global = false;  // a global model's last row reaches column n

    int32_t last(int32_t i) const noexcept {
        int64_t reach = static_cast<int64_t>(g[i]) + bw;
        if (i < m) {
            reach = std::max<int64_t>(reach, static_cast<int64_t>(g[i + 1]) - 1 +
                                                 std::max<int64_t>(bw, 1));
        } else if (global) {
            return n;
        }
        return static_cast<int32_t>(std::min<int64_t>(n, reach));
    }

    int32_t lower(int32_t i, int32_t floor_col) const noexcept {
        return static_cast<int32_t>(std::max<int64_t>(floor_col, static_cast<int64_t>(g[i]) - bw));
    }

    ColRange row_window(int32_t i) const noexcept { return {lower(i, 1), last(i)}; }
    ColRange row_span(int32_t i) const noexcept { return {lower(i, 0), last(i)}; }

    ColRange band_range(int32_t i) const noexcept {
        const int32_t k0 = i > 0 ? i - 1 : i;
        const int32_t k1 = i < m ? i + 1 : i;
        int32_t lo = lower(k0, 0);
        int32_t hi = last(k0);
        for (int32_t k = k0 + 1; k <= k1; ++k) {
            lo = std::min(lo, lower(k, 0));
            hi = std::max(hi, last(k));
        }
        return {std::max<int32_t>(0, lo - 1), std::min<int32_t>(n, hi + 1)};
    }

    // Rows 1..c receive the column-0 border of a global model: the leading rows whose
    // guide entry is within bw of column 0.  A later row that comes back near column 0
    // keeps the preset, since no path through the band reaches it along column 0.
    int32_t col0_border_rows() const noexcept {
        int32_t c = 0;
        while (c < m && g[c + 1] <= bw) ++c;
        return c;
    }

    // Row 0 border columns of a global model: 1..last(0).
    int32_t row0_border_last() const noexcept { return last(0); }

    // The columns row i keeps in a banded table: its preset range and, for row 0 of a
    // global model, every column from 0 (its border runs to last(0) from column 0 whatever
    // the guide, and a path along it is read there).
    ColRange stored(int32_t i) const noexcept {
        ColRange r = band_range(i);
        if (i == 0 && global) r.first = 0;
        return r;
    }

    // The most stored columns of any row: the length of a rolling row of this band.
    std::size_t widest_stored_row() const noexcept {
        int64_t widest = 0;
        for (int32_t i = 0; i <= m; ++i) {
            const ColRange r = stored(i);
            widest = std::max<int64_t>(widest, static_cast<int64_t>(r.last) - r.first + 1);
        }
        return static_cast<std::size_t>(widest);
    }

    // The compact layout of a banded table of this band: the stored columns of each row,
    // rows one after the other.
    void build_layout(BandLayout& out) const {
        const std::size_t rows = static_cast<std::size_t>(m) + 1;
        out.row_off.resize(rows);
        out.first.resize(rows);
        out.last.resize(rows);
        int64_t base = 0;
        for (int32_t i = 0; i <= m; ++i) {
            ColRange r = stored(i);
            if (r.empty()) r.last = r.first - 1;
            out.first[i] = r.first;
            out.last[i] = r.last;
            out.row_off[i] = base - r.first;
            base += static_cast<int64_t>(r.last) - r.first + 1;
        }
        out.cells = base;
    }
};

template <class E>
inline BandGeometry band_of(const E& e) noexcept {
    return BandGeometry{e.guide_j.data(), e.m, e.n, e.bandwidth, !is_local(E::model)};
}

template <class E>
inline int32_t band_last(const E& e, int32_t i) noexcept { return band_of(e).last(i); }
template <class E>
inline ColRange row_window(const E& e, int32_t i) noexcept { return band_of(e).row_window(i); }
template <class E>
inline ColRange row_span(const E& e, int32_t i) noexcept { return band_of(e).row_span(i); }
template <class E>
inline ColRange band_range(const E& e, int32_t i) noexcept { return band_of(e).band_range(i); }

// Where cell (i, j) of an engine's tables lives: row-major with stride n+1 in full tables,
// the band's compact layout in banded ones.  Passes hold one of these and address every
// cell through at(i, j), so all of them agree on the layout.
struct RowMajorCells {
    int64_t stride;
    int64_t at(int32_t i, int32_t j) const noexcept { return static_cast<int64_t>(i) * stride + j; }
};
struct BandCells {
    const BandLayout* layout;
    int64_t at(int32_t i, int32_t j) const noexcept { return layout->index(i, j); }
};

template <class E>
inline auto cells_of(const E& e) noexcept {
    if constexpr (E::banded)
        return BandCells{&e.layout};
    else
        return RowMajorCells{e.stride};
}

// Called by every fill of a banded engine before it grows its tables: the layout of the
// engine's band, which the readers of the fill's tables then use too.
template <class E>
inline void prepare_band(E& e) {
    if constexpr (E::banded) band_of(e).build_layout(e.layout);
}

// Whether the engine's tables keep cell (i, j): every cell of a full table, the stored
// columns of a banded one.
template <class E>
inline bool table_stores(const E& e, int32_t i, int32_t j) noexcept {
    if constexpr (E::banded)
        return e.layout.stores(i, j);
    else
        return true;
}

// The number of cells each table of the engine's last fill needs.
template <class E>
inline std::size_t table_cells(const E& e) noexcept {
    if constexpr (E::banded)
        return e.layout.size();
    else
        return static_cast<std::size_t>(e.n_cells);
}

// Writes value into every stored cell of a banded table: the whole compact table.
template <class T>
inline void band_fill(const BandLayout& layout, T* table, T value) {
    std::fill(table, table + layout.cells, value);
}

}  // namespace vireon
