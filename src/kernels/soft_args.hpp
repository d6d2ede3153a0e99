#pragma once
// Argument record of the vector soft kernels: the forward rows, the backward pass and the
// gradient terms.  The soft tables (F and B of the linear models, FM .. BY of the affine
// ones), double at both element types, are row-major with stride n + 1 for full tables,
// or the band's compact rows (cell (i, j) at row_off[i] + j) for banded ones.
#include <cstdint>

#include "model/soft_band_row.hpp"

namespace vireon {

struct SoftArgs {
    int32_t m = 0;
    int32_t n = 0;
    const uint8_t* a = nullptr;  // alphabet indices of sequence a (rows)
    const uint8_t* b = nullptr;  // alphabet indices of sequence b (columns)
    const double* mat = nullptr;  // substitution scores, s(i, j) = mat[a[i-1] * n_sym + b[j-1]]
    int64_t n_sym = 0;
    double go_a = 0, ge_a = 0, go_b = 0, ge_b = 0;
    bool local = false;
    // Banded tables: the layout's row offsets and the rows' ranges, m + 1 each; nullptr
    // for full tables.
    const int64_t* row_off = nullptr;
    const SoftBandRow* rows = nullptr;
    double* F = nullptr;
    double* B = nullptr;
    double* FM = nullptr;
    double* FX = nullptr;
    double* FY = nullptr;
    double* BM = nullptr;
    double* BX = nullptr;
    double* BY = nullptr;
    // The gradient terms: log_Z in, the matrix gradient and the gap accumulators in and
    // out (each term is added in the scalar code's order; the linear models have no
    // opening terms).  A local forward pass leaves its log_Z here.
    double log_z = 0;
    double* gm = nullptr;
    double g_open_a = 0, g_ext_a = 0, g_open_b = 0, g_ext_b = 0;
};


}  // namespace vireon
