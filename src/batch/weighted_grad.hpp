// The weighted sum of cached per-pair gradients that a pair batch returns: serial, in pair
// order, so the result does not depend on how many workers computed the gradients.
#pragma once

#include <cstdint>
#include <vector>

#include "model/alphabet.hpp"
#include "model/params.hpp"

namespace vireon {

// One pair as the sum sees it: the alphabet of its parameters and its cached gradient, or
// nullptr when the pair has no valid gradient.
struct WeightedGradItem {
    const Alphabet* alphabet = nullptr;
    const AlignParams* grad = nullptr;
};

// sum over i of weights[i] * grad_i, each term formed first and then added, in item order,
// over the alphabet of the first item. Checked in this order: no items, std::logic_error
// "vireon: empty batch has no alphabet"; n_weights != items.size(), std::invalid_argument
// "vireon: weighted_grad() needs one weight per pair (got W weights for N pairs)"; an item
// without a gradient, std::logic_error "vireon: gradient not computed; call compute_grad()
// first". Weights are not validated (NaN and infinities enter the sum as they are).
AlignParams weighted_grad_sum(const std::vector<WeightedGradItem>& items, const double* weights,
                              uint64_t n_weights);

}  // namespace vireon
