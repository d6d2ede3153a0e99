#pragma once
// Argument and result record of the linear-memory (Hirschberg) kernels: the half
// passes with exact and prefix-max horizontal-gap carry, the block pointers fill and
// the best-cell sweep, together with their scalar counterparts, all of which take one
// StripedSweepArgsT<T>& and return nothing.
//
// Sweep coordinates: a sweep has rows r = 0..nrows and columns c = 0..ncols.  Row r >= 1
// consumes a_codes[row_start + (r-1)*row_step], column c >= 1 consumes
// b_codes[col_start + (c-1)*col_step], and s(r, c) = matrix[a*n_symbols + b].  A reverse
// sweep (steps -1) runs the forward recurrences over both sequences read backwards.

#include <cstddef>
#include <cstdint>

#include "kernels/scoring_args.hpp"

namespace vireon {

template <class T>
struct DpBufferT;

template <class T>
struct StripedSweepArgsT : ScoringArgsT<T> {
    using value_type = T;

    // ---- inputs (and the matrix and gap costs of ScoringArgsT) ----
    const uint8_t* a_codes = nullptr;  // alphabet indices of sequence a
    const uint8_t* b_codes = nullptr;  // alphabet indices of sequence b
    int32_t row_start = 0;  // index into a_codes of the symbol sweep row 1 consumes
    int32_t row_step = 1;   // +1 forward, -1 reverse
    int32_t col_start = 0;  // index into b_codes of the symbol sweep column 1 consumes
    int32_t col_step = 1;   // +1 forward, -1 reverse
    int32_t nrows = 0;      // sweep rows after row 0
    int32_t ncols = 0;      // sweep columns after column 0
    // Half passes and block pointers: the state the sweep starts in at its first cell
    // (a DpState code: 0 M, 1 X, 2 Y) and that state's value there.  M with 0 is a path
    // that starts at the cell; X or Y with 0 is a path that enters it inside an open gap
    // of that kind, so the gap's next step pays no open.  A reverse pass that must leave
    // its start by a vertical step begins one row later, in X at -gap_extend_b (see
    // hirschberg_rec).  The best-cell sweep always starts in M at 0 and ignores both.
    int32_t start_state = 0;
    T start_value = T(0);
    // Best-cell sweep: nonzero = free (local) start.  The other kernels ignore it.
    int32_t free_start = 0;
    DpBufferT<T>* buf = nullptr;  // work space; tables only grow

    // ---- results ----
    // The three result forms are kept as separate fields (no union), so that a
    // value-initialised record has every result at zero whatever kernel it is given to.

    // Half passes: caller-owned arrays of at least ncols+1 elements; they receive the
    // sweep's last row (M, X, Y at c = 0..ncols).  Their previous contents are never read.
    T* out_M = nullptr;
    T* out_X = nullptr;
    T* out_Y = nullptr;

    // Block pointers: M, X, Y at sweep cell (nrows, ncols), and the layout of the three
    // direction planes in buf->hb_dir.  Cell (i, j) of plane p (0 M, 1 X, 2 Y) lies at
    //   p*(nrows+1)*lanes*(seg_len+1) + striped_index(seg_len, lanes, i, j).
    // The vector kernel reports its lane count and seg_len = ceil(ncols/lanes); the
    // scalar fill reports lanes = 1 and seg_len = ncols, for which the same formula is
    // the row-major layout with stride ncols+1.  block_dir_offset() below computes it.
    T corner_M = T(0);
    T corner_X = T(0);
    T corner_Y = T(0);
    int32_t seg_len = 0;
    int32_t lanes = 0;

    // Best-cell sweep: the first strict maximum above 0 in sweep row-major order, its
    // cell and the state that holds it (ties M, X, Y); (0, 0, 0) and state M if none.
    //   Free start (the local fill's rules): a path starts anywhere in state M at 0, but
    //   takes no vertical step on column 0 and no horizontal step on row 0 (the table's
    //   borders); it ends at any cell r >= 1, c >= 1 in any state, H = max(M, X, Y).
    //   Anchored: a path starts at (0, 0) in M and ends at any other cell.  The sweep's
    //   far row and column (r = nrows, c = ncols) are taken to be the table's borders, so
    //   an end there cannot be a horizontal step on row nrows or a vertical step on
    //   column ncols: run backwards from a local end cell to the origin, the best cell is
    //   the best start of a local path that ends there, and best_state its first step.
    T best = T(0);
    int32_t best_i = 0;
    int32_t best_j = 0;
    int32_t best_state = 0;
};

using StripedSweepArgsF32 = StripedSweepArgsT<float>;
using StripedSweepArgsF64 = StripedSweepArgsT<double>;

// Offset of direction byte (plane p, sweep row i, sweep column j) in hb_dir after a block
// pointers fill that reported seg_len and lanes.  All products in 64 bits: the planes
// pass 2^31 bytes for blocks of a few hundred rows and a million columns.
inline int64_t block_dir_offset(int32_t seg_len, int32_t lanes, int32_t nrows, int p,
                                int32_t i, int32_t j) {
    const int64_t row_len = int64_t(lanes) * (int64_t(seg_len) + 1);
    const int64_t plane = (int64_t(nrows) + 1) * row_len;
    int64_t off = int64_t(p) * plane + int64_t(i) * row_len;
    if (j > 0) {
        const int32_t t = j - 1;
        off += int64_t(lanes) + int64_t(lanes) * int64_t(t % seg_len) + int64_t(t / seg_len);
    }
    return off;
}

// Sets the sweep coordinates for the rectangle of grid rows row_lo..row_hi and grid
// columns col_lo..col_hi (grid line i lies after the first i symbols).  Forward sweeps
// start at (row_lo, col_lo) and read both sequences upward; reverse sweeps start at
// (row_hi, col_hi) and read them downward, so sweep cell (r, c) is table cell
// (row_hi - r, col_hi - c).
template <class T>
inline void set_sweep_rect(StripedSweepArgsT<T>& a, bool reverse, int32_t row_lo,
                           int32_t row_hi, int32_t col_lo, int32_t col_hi) {
    a.nrows = row_hi - row_lo;
    a.ncols = col_hi - col_lo;
    if (reverse) {
        a.row_start = row_hi - 1;
        a.row_step = -1;
        a.col_start = col_hi - 1;
        a.col_step = -1;
    } else {
        a.row_start = row_lo;
        a.row_step = 1;
        a.col_start = col_lo;
        a.col_step = 1;
    }
}

// Total bytes of the three direction planes for a block with the given layout.
inline size_t block_dir_size(int32_t seg_len, int32_t lanes, int32_t nrows) {
    return size_t(3) * (size_t(nrows) + 1) * size_t(lanes) * (size_t(seg_len) + 1);
}

}  // namespace vireon
