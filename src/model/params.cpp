/*
 * Builds substitution matrices and alignment parameters from row-major values, looks up single
 * scores, and gives AlignParams the element-wise arithmetic used for updates and gradient sums.
 * Every factory goes through checked_matrix_alphabet, which checks shape and then interns the
 * alphabet, so equal symbol text yields one Alphabet pointer; the combining operations compare
 * those pointers and refuse a mismatch before touching any value.
 */
#include "model/params.hpp"

#include <stdexcept>
#include <string>

namespace vireon {

// Checks run in this order, so a 3 x 4 matrix reports "square" before the text is looked at; a 4 x
// 4 matrix with "ACGT" passes both and still faces Alphabet::get's own checks.
const Alphabet* checked_matrix_alphabet(size_t rows, size_t cols, std::string_view alphabet) {
    if (rows != cols) throw std::invalid_argument("matrix must be square");
    if (rows != alphabet.size()) throw std::invalid_argument("alphabet length must match matrix size");
    return Alphabet::get(alphabet);
}

SubstMatrix SubstMatrix::from_rows(const double* data, size_t rows, size_t cols,
                                   std::string_view alphabet) {
    const Alphabet* a = checked_matrix_alphabet(rows, cols, alphabet);
    return SubstMatrix{a, std::vector<double>(data, data + rows * cols)};
}

double SubstMatrix::score(std::string_view a, std::string_view b) const {
    if (a.size() != 1 || b.size() != 1)
        throw std::invalid_argument("score() expects single-character strings");
    const int ia = alphabet->index_of(a[0]);
    if (ia < 0)
        throw std::invalid_argument("vireon: character '" + printable_byte(a[0]) +
                                    "' is not in alphabet \"" + printable_text(alphabet->symbols) + "\"");
    const int ib = alphabet->index_of(b[0]);
    if (ib < 0)
        throw std::invalid_argument("vireon: character '" + printable_byte(b[0]) +
                                    "' is not in alphabet \"" + printable_text(alphabet->symbols) + "\"");
    // Row-major lookup: with "ACGT", score("G", "T") reads entry 2 * 4 + 3 = 11.
    return matrix[static_cast<size_t>(ia) * static_cast<size_t>(alphabet->size) + static_cast<size_t>(ib)];
}

AlignParams AlignParams::from_rows(const double* data, size_t rows, size_t cols,
                                   std::string_view alphabet, double gap_open_a,
                                   double gap_extend_a, double gap_open_b, double gap_extend_b) {
    const Alphabet* a = checked_matrix_alphabet(rows, cols, alphabet);
    return AlignParams{a, std::vector<double>(data, data + rows * cols), gap_open_a, gap_extend_a,
                       gap_open_b, gap_extend_b};
}

AlignParams AlignParams::from_matrix(const SubstMatrix& m, double gap_open_a, double gap_extend_a,
                                     double gap_open_b, double gap_extend_b) {
    // Shares m's alphabet pointer and copies its values, so no shape check is repeated.
    return AlignParams{m.alphabet, m.matrix, gap_open_a, gap_extend_a, gap_open_b, gap_extend_b};
}

AlignParams AlignParams::zero_like(const AlignParams& p) {
    const size_t n = static_cast<size_t>(p.alphabet->size);
    // The alphabet pointer is kept, so later += with params over the same alphabet passes the
    // identity check.
    return AlignParams{p.alphabet, std::vector<double>(n * n, 0.0), 0.0, 0.0, 0.0, 0.0};
}

void AlignParams::set_matrix(const SubstMatrix& m) {
    // Pointer comparison: interning makes equal symbol text one object, so only a different
    // alphabet is rejected.
    if (m.alphabet != alphabet)
        throw std::invalid_argument("vireon: cannot assign a matrix over alphabet \"" +
                                    printable_text(m.alphabet->symbols) + "\" to params over \"" +
                                    printable_text(alphabet->symbols) + "\"");
    matrix = m.matrix;
}

static void check_same_alphabet(const AlignParams& self, const AlignParams& other) {
    if (other.alphabet != self.alphabet)
        throw std::invalid_argument("vireon: cannot combine matrices over different alphabets (\"" +
                                    printable_text(self.alphabet->symbols) + "\" vs \"" +
                                    printable_text(other.alphabet->symbols) + "\")");
}

AlignParams& AlignParams::operator+=(const AlignParams& other) {
    check_same_alphabet(*this, other);
    // Indexes other.matrix by this size, relying on both holding N * N values for the one shared
    // alphabet.
    const size_t n = matrix.size();
    for (size_t k = 0; k < n; ++k) matrix[k] += other.matrix[k];
    gap_open_a += other.gap_open_a;
    gap_extend_a += other.gap_extend_a;
    gap_open_b += other.gap_open_b;
    gap_extend_b += other.gap_extend_b;
    return *this;
}

AlignParams& AlignParams::operator-=(const AlignParams& other) {
    // Checking here keeps a mismatch from building the negated copy; += then repeats the check.
    check_same_alphabet(*this, other);
    return *this += -other;
}

AlignParams& AlignParams::operator*=(double w) noexcept {
    for (double& v : matrix) v *= w;
    gap_open_a *= w;
    gap_extend_a *= w;
    gap_open_b *= w;
    gap_extend_b *= w;
    return *this;
}

// Copies, then flips every entry; -= builds on this, so each subtraction costs one full matrix
// copy.
AlignParams AlignParams::operator-() const {
    AlignParams r = *this;
    for (double& v : r.matrix) v = -v;
    r.gap_open_a = -r.gap_open_a;
    r.gap_extend_a = -r.gap_extend_a;
    r.gap_open_b = -r.gap_open_b;
    r.gap_extend_b = -r.gap_extend_b;
    return r;
}

// The binary operators copy the left operand and apply the compound form, so its alphabet check
// and exceptions carry over.
AlignParams operator+(const AlignParams& a, const AlignParams& b) {
    AlignParams r = a;
    r += b;
    return r;
}

AlignParams operator-(const AlignParams& a, const AlignParams& b) {
    AlignParams r = a;
    r -= b;
    return r;
}

AlignParams operator*(const AlignParams& a, double x) {
    AlignParams r = a;
    r *= x;
    return r;
}

AlignParams operator*(double x, const AlignParams& a) { return a * x; }

// Assigning member by member lets target's vector reuse its capacity when large enough; target may
// hold any alphabet beforehand.
void scaled_copy(AlignParams& target, const AlignParams& source, double w) {
    target.alphabet = source.alphabet;
    target.matrix = source.matrix;
    target.gap_open_a = source.gap_open_a;
    target.gap_extend_a = source.gap_extend_a;
    target.gap_open_b = source.gap_open_b;
    target.gap_extend_b = source.gap_extend_b;
    target *= w;
}

AlignParams scaled_copy(const AlignParams& source, double w) {
    AlignParams r = source;
    r *= w;
    return r;
}

// seq_a is encoded first, so when both hold an unknown symbol the error names the one in seq_a.
EncodedPair encode_pair(std::string_view seq_a, std::string_view seq_b, const AlignParams& params) {
    EncodedPair p;
    p.a = params.alphabet->encode(seq_a);
    p.b = params.alphabet->encode(seq_b);
    return p;
}

}  // namespace vireon
