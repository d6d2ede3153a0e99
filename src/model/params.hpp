// Substitution matrices and alignment parameters. AlignParams is also the gradient type, so
// the same arithmetic serves parameter updates and gradient sums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "model/alphabet.hpp"

namespace vireon {

// Validates the shape of an N x N matrix against its alphabet text and interns the alphabet:
// "matrix must be square", then "alphabet length must match matrix size", then the alphabet's
// own checks. All std::invalid_argument.
const Alphabet* checked_matrix_alphabet(size_t rows, size_t cols, std::string_view alphabet);

// N x N row-major scores over an alphabet: entry [ia * N + ib] scores symbol ia of sequence a
// against symbol ib of sequence b.
struct SubstMatrix {
    const Alphabet* alphabet = nullptr;   // interned, not owned
    std::vector<double> matrix;

    // From rows x cols row-major values (checks of checked_matrix_alphabet).
    static SubstMatrix from_rows(const double* data, size_t rows, size_t cols,
                                 std::string_view alphabet);

    int32_t size() const noexcept { return alphabet->size; }
    // a and b must each be one byte; throws std::invalid_argument otherwise or when a symbol
    // is not in the alphabet (the first one is named).
    double score(std::string_view a, std::string_view b) const;
};

struct AlignParams {
    const Alphabet* alphabet = nullptr;   // interned, not owned
    std::vector<double> matrix;           // N x N, as in SubstMatrix
    double gap_open_a = 0.0;              // opening a gap in sequence a (Y run)
    double gap_extend_a = 0.0;            // each Y step
    double gap_open_b = 0.0;              // opening a gap in sequence b (X run)
    double gap_extend_b = 0.0;            // each X step

    static AlignParams from_rows(const double* data, size_t rows, size_t cols,
                                 std::string_view alphabet, double gap_open_a = 0.0,
                                 double gap_extend_a = 0.0, double gap_open_b = 0.0,
                                 double gap_extend_b = 0.0);
    static AlignParams from_matrix(const SubstMatrix& m, double gap_open_a = 0.0,
                                   double gap_extend_a = 0.0, double gap_open_b = 0.0,
                                   double gap_extend_b = 0.0);
    // Same alphabet object, N*N zeros, zero gaps: the start of every gradient.
    static AlignParams zero_like(const AlignParams& p);

    int32_t size() const noexcept { return alphabet->size; }

    SubstMatrix substmatrix() const { return SubstMatrix{alphabet, matrix}; }
    // Requires m over the very same alphabet object; gaps untouched.
    void set_matrix(const SubstMatrix& m);

    // Throws std::invalid_argument (nothing changed) when the alphabets are not the same object.
    AlignParams& operator+=(const AlignParams& other);
    AlignParams& operator-=(const AlignParams& other);   // += of the sign-flipped other
    AlignParams& operator*=(double w) noexcept;
    AlignParams operator-() const;
};

AlignParams operator+(const AlignParams& a, const AlignParams& b);
AlignParams operator-(const AlignParams& a, const AlignParams& b);
AlignParams operator*(const AlignParams& a, double x);
AlignParams operator*(double x, const AlignParams& a);

// target becomes source times w, reusing target's matrix storage.
void scaled_copy(AlignParams& target, const AlignParams& source, double w);
AlignParams scaled_copy(const AlignParams& source, double w);

// Both sequences encoded with params.alphabet, seq_a first (its error is reported first).
EncodedPair encode_pair(std::string_view seq_a, std::string_view seq_b, const AlignParams& params);

}  // namespace vireon
