#include "engines/guide.hpp"

#include <stdexcept>

namespace vireon {

std::vector<int32_t> guide_j_from_aligned(std::string_view aligned_a, std::string_view aligned_b) {
    if (aligned_a.size() != aligned_b.size())
        throw std::invalid_argument("aligned strings must have equal length");
    std::vector<int32_t> guide;
    guide.reserve(aligned_a.size() + 1);
    guide.push_back(0);
    int32_t j = 0;
    for (std::size_t k = 0; k < aligned_a.size(); ++k) {
        const bool gap_a = aligned_a[k] == '-';
        const bool gap_b = aligned_b[k] == '-';
        if (gap_a && gap_b) throw std::invalid_argument("aligned strings have a column with two gaps");
        if (gap_a) {
            ++j;  // b consumes a symbol, a stays in its row
        } else if (gap_b) {
            guide.push_back(j);  // a consumes a symbol, b stays in its column
        } else {
            ++j;
            guide.push_back(j);
        }
    }
    return guide;
}

std::vector<int32_t> guide_j_from_aligned_or_empty(std::string_view aligned_a,
                                                   std::string_view aligned_b) {
    if (aligned_a.empty() || aligned_b.empty()) return {};
    return guide_j_from_aligned(aligned_a, aligned_b);
}

void fill_guide_gaps(int32_t* first, int32_t* last) noexcept {
    const int64_t len = last - first;
    int64_t i = 0;
    while (i < len && first[i] < 0) ++i;  // a leading unset run stays as it is
    while (i < len) {
        int64_t k = i + 1;
        while (k < len && first[k] < 0) ++k;
        if (k == len) {
            for (int64_t t = i + 1; t < len; ++t) first[t] = first[i];
            return;
        }
        const int64_t lo = first[i];
        const int64_t delta = static_cast<int64_t>(first[k]) - lo;
        const int64_t span = k - i;
        // 64-bit product: span * delta overflows 32 bits on long gaps in long sequences.
        // The quotient lies between the two set entries, so it fits back into 32 bits.
        for (int64_t t = 1; t < span; ++t)
            first[i + t] = static_cast<int32_t>(lo + (delta * t) / span);
        i = k;
    }
}

}  // namespace vireon
