/*
 * Forms the weighted sum of a batch's gradients after checking that the batch is not empty, that
 * there is one weight per pair and that each pair has a computed gradient.
 */
#include "batch/weighted_grad.hpp"

#include <stdexcept>
#include <string>

namespace vireon {

AlignParams weighted_grad_sum(const std::vector<WeightedGradItem>& items, const double* weights,
                              uint64_t n_weights) {
    if (items.empty()) throw std::logic_error("vireon: empty batch has no alphabet");
    if (n_weights != items.size())
        throw std::invalid_argument("vireon: weighted_grad() needs one weight per pair (got " +
                                    std::to_string(n_weights) + " weights for " +
                                    std::to_string(items.size()) + " pairs)");
    AlignParams result;
    result.alphabet = items.front().alphabet;
    // The result matrix starts as size x size zeros for the first item's alphabet.
    const auto n = static_cast<size_t>(result.alphabet->size);
    result.matrix.assign(n * n, 0.0);
    AlignParams scaled;   // one scratch term, its storage reused for every pair
    for (size_t i = 0; i < items.size(); ++i) {
        // A missing gradient throws partway through the loop; the partial result is dropped, never
        // returned.
        if (items[i].grad == nullptr)
            throw std::logic_error("vireon: gradient not computed; call compute_grad() first");
        scaled_copy(scaled, *items[i].grad, weights[i]);
        result += scaled;
    }
    return result;
}

}  // namespace vireon
