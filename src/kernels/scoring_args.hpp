#pragma once
// The scoring inputs every kernel argument record shares (kernels/fill_args.hpp,
// kernels/sweep_args.hpp): the substitution matrix and the four gap costs, in T.

#include <cstdint>

namespace vireon {

template <class T>
struct ScoringArgsT {
    const T* matrix = nullptr;         // N x N substitution matrix in T, row = symbol of a
    int32_t n_symbols = 0;             // N
    T gap_open_a = T(0);               // horizontal (Y) gap costs, positive, subtracted
    T gap_extend_a = T(0);
    T gap_open_b = T(0);               // vertical (X) gap costs
    T gap_extend_b = T(0);
};

}  // namespace vireon
