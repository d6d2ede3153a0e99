// Striped table layout and cell access.
//
// A striped row holds lanes*(seg_len+1) elements: the first vector carries column 0 in
// lane 0 (other lanes spare), vector k+1 carries in lane l the column 1 + k + l*seg_len.
// Consecutive columns sit in the same lane of consecutive vectors, so a vector kernel
// can compute seg_len-apart cells of one row at once.  Everything outside the vector
// kernels reads tables through these two accessors, so the layout stays local to them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vireon {

// Element offset of cell (i, j) in a striped table.  All products are taken in 64 bits
// so that tables beyond 2^31 elements are addressed correctly.
inline int64_t striped_index(int32_t seg_len, int32_t lanes, int32_t i, int32_t j) noexcept {
    const int64_t row_base = static_cast<int64_t>(i) *
                             (static_cast<int64_t>(lanes) * (static_cast<int64_t>(seg_len) + 1));
    if (j == 0) return row_base;
    const int32_t t = j - 1;
    const int32_t k = t % seg_len;
    const int32_t l = t / seg_len;
    return row_base + lanes + static_cast<int64_t>(lanes) * k + l;
}

// Offset of cell (i, j) in the layout the engine's last fill recorded: striped, the
// compact rows of a banded engine (band_cell), or row-major.  The layout is read at every
// call: a later fill of the same engine may change it.
template <class E>
inline int64_t dp_index(const E& e, int32_t i, int32_t j) {
    if constexpr (requires { e.band_cell(i, j); }) {
        return e.band_cell(i, j);
    } else {
        if (e.striped()) return striped_index(e.seg_len, e.lanes, i, j);
        return static_cast<int64_t>(i) * e.stride + j;
    }
}

// Value of cell (i, j) of a value table of the engine's last fill.
template <class E, class V>
inline auto dp_at(const E& e, const V& table, int32_t i, int32_t j) -> typename V::value_type {
    return table[static_cast<std::size_t>(dp_index(e, i, j))];
}

template <class E, class T>
inline T dp_at(const E& e, const T* table, int32_t i, int32_t j) {
    return table[dp_index(e, i, j)];
}

}  // namespace vireon
