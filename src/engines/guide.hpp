// Guide paths from aligned strings, and repair of partly known guides.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vireon {

// Guide of a given alignment written as two gapped strings ('-' marks a gap; every other
// byte is a symbol).  Entry i is the column where the path enters row i; entry 0 is 0.
// Throws std::invalid_argument on strings of unequal length or a column with two gaps.
std::vector<int32_t> guide_j_from_aligned(std::string_view aligned_a, std::string_view aligned_b);

// Empty when either string is empty (the problem then has no guide of its own),
// otherwise guide_j_from_aligned.
std::vector<int32_t> guide_j_from_aligned_or_empty(std::string_view aligned_a,
                                                   std::string_view aligned_b);

// Number of symbols (bytes other than '-') of one aligned string.
inline int64_t aligned_symbol_count(std::string_view aligned) noexcept {
    int64_t k = 0;
    for (char c : aligned) k += c != '-';
    return k;
}

// Fills unset entries (< 0) of [first, last) in place: runs between two set entries are
// interpolated linearly (quotient truncated toward zero), a trailing run copies the last
// set entry, a leading run stays unset.
void fill_guide_gaps(int32_t* first, int32_t* last) noexcept;

inline void fill_guide_gaps(std::vector<int32_t>& guide) noexcept {
    fill_guide_gaps(guide.data(), guide.data() + guide.size());
}

// The check every caller runs before a guide and half-width reach a banded engine (only
// on the banded path: a half-width <= 0 without a guide selects full tables and is not a
// band at all).  An empty guide stands for the automatic diagonal and passes; otherwise
// the guide must have exactly m+1 entries, each within 0..n.  A guide made from aligned
// strings passes the symbol count of aligned_b as b_symbols, which must be n: the guide
// alone cannot tell, since symbols of b after the last symbol of a leave no entry.  The
// half-width must be >= 0 and n + bw must fit in 32 bits.  Throws std::invalid_argument.
inline void validate_band_guide(const std::vector<int32_t>& guide, int64_t m, int64_t n,
                                int64_t bandwidth, int64_t b_symbols = -1) {
    if (!guide.empty()) {
        if (static_cast<int64_t>(guide.size()) != m + 1)
            throw std::invalid_argument(
                "vireon: guide_j has " + std::to_string(guide.size()) +
                " entries, expected m+1 = " + std::to_string(m + 1) +
                " (one per row, m = length of sequence a)");
        if (b_symbols >= 0 && b_symbols != n)
            throw std::invalid_argument(
                "vireon: aligned_b holds " + std::to_string(b_symbols) +
                " symbols, expected n = " + std::to_string(n) + " (n = length of sequence b)");
        for (std::size_t i = 0; i < guide.size(); ++i) {
            if (guide[i] < 0 || guide[i] > n)
                throw std::invalid_argument(
                    "vireon: guide_j[" + std::to_string(i) + "] = " + std::to_string(guide[i]) +
                    " is outside 0..n = 0.." + std::to_string(n) +
                    " (n = length of sequence b)");
        }
    }
    if (bandwidth < 0)
        throw std::invalid_argument("vireon: band half-width must be >= 0, got " +
                                    std::to_string(bandwidth));
    if (n + bandwidth > std::numeric_limits<int32_t>::max())
        throw std::invalid_argument("vireon: band half-width " + std::to_string(bandwidth) +
                                    " plus length of sequence b " + std::to_string(n) +
                                    " exceeds the 32-bit range of band columns");
}

}  // namespace vireon
