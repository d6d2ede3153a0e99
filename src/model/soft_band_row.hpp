#pragma once
// The columns a banded soft pass visits in one row, as the vector soft kernels read them.
// Plain data, so that the DP buffer can keep a table of them.
#include <cstdint>

namespace vireon {

// Inclusive column range of one row; empty when first > last.
struct SoftRange {
    int32_t first;
    int32_t last;
    bool empty() const noexcept { return first > last; }
    bool has(int32_t j) const noexcept { return first <= j && j <= last; }
    bool operator==(const SoftRange&) const = default;
};

// The columns of one band row each pass visits: window, the cells the forward recurrence
// computes (and the diagonal and horizontal gradient terms of rows >= 1); span, the cells
// a local log_Z sums (and the vertical terms); walk, the cells that push in the backward
// pass (row 0 of a global model: its whole border run); stored, the cells the row keeps.
struct SoftBandRow {
    SoftRange window;
    SoftRange span;
    SoftRange walk;
    SoftRange stored;
    bool operator==(const SoftBandRow&) const = default;
};

}  // namespace vireon
