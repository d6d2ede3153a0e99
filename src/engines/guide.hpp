// Guide paths from aligned strings, and repair of partly known guides.
#pragma once

#include <cstdint>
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

}  // namespace vireon
