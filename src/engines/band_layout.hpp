// Compact storage of a banded table: each row keeps only the columns a banded pass can
// write or read (its preset range, and for a global model all of row 0 up to it), rows
// stored one after the other.  A band of half-width w around a guide of small steps
// takes about (m+1) * (2w + 5) cells instead of (m+1) * (n+1).
//
// index(i, j) is the one address of cell (i, j) in every banded table, used alike by the
// fills, the forward-backward passes, the gradients and the path readers.  It is valid
// only for stored columns, first(i) <= j <= last(i); no banded pass touches any other.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vireon {

struct BandLayout {
    std::vector<int64_t> row_off;  // index(i, j) = row_off[i] + j
    std::vector<int32_t> first;    // stored columns of row i: first[i] .. last[i]
    std::vector<int32_t> last;
    int64_t cells = 0;             // total stored cells, the length every banded table needs

    int64_t index(int32_t i, int32_t j) const noexcept {
        // Debug builds (the sanitizer suite among them) catch any pass that would address
        // a cell its band does not keep: in release it would read another row's cell.
        assert(i >= 0 && static_cast<std::size_t>(i) < first.size() && stores(i, j));
        return row_off[i] + j;
    }
    bool stores(int32_t i, int32_t j) const noexcept { return first[i] <= j && j <= last[i]; }
    std::size_t size() const noexcept { return static_cast<std::size_t>(cells); }
};

}  // namespace vireon
