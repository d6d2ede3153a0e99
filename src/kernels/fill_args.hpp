#pragma once
// Argument and result record of the striped whole-table affine Viterbi fills (scores and
// pointers).  The caller value-initialises it, sets the inputs from the engine, calls the
// kernel and copies the results back into the engine.

#include <cstdint>

#include "kernels/scoring_args.hpp"

namespace vireon {

template <class T>
struct DpBufferT;

template <class T>
struct StripedFillArgsT : ScoringArgsT<T> {
    using value_type = T;

    // ---- inputs (and the matrix and gap costs of ScoringArgsT) ----
    const uint8_t* a_codes = nullptr;  // alphabet indices of sequence a (rows), m entries
    int32_t m = 0;                     // length of a
    const uint8_t* b_codes = nullptr;  // alphabet indices of sequence b (columns), n entries
    int32_t n = 0;                     // length of b
    int32_t local = 0;                 // nonzero: local model
    DpBufferT<T>* buf = nullptr;       // tables the kernel grows and writes

    // ---- results ----
    double score = 0.0;     // global: best state at (m, n); local: best cell, 0 if none > 0
    int32_t end_i = 0;      // end cell
    int32_t end_j = 0;
    int32_t end_state = 0;  // 0 M, 1 X, 2 Y
    int32_t striped = 0;    // 1: the tables are in the striped layout
    int32_t seg_len = 0;    // striped geometry of the tables
    int32_t lanes = 0;
};

using StripedFillArgsF32 = StripedFillArgsT<float>;
using StripedFillArgsF64 = StripedFillArgsT<double>;

}  // namespace vireon
