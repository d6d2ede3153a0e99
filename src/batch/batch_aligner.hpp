// The stateless batch aligner: one parameter set and the problem options, fixed at
// construction; each align() call aligns any number of independent pairs on fork-join
// workers and returns one score per pair and the gradient summed over all pairs. Nothing
// of a call outlives it (engines, DP buffers, accumulators and threads are locals of the
// call), and the aligner itself never changes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernels/isa.hpp"
#include "model/alphabet.hpp"
#include "model/options.hpp"
#include "model/params.hpp"

namespace vireon {

// One problem of a call. The views do not own their text, which must outlive the call.
struct ProblemInstance {
    std::string_view a;            // rows, length m
    std::string_view b;            // columns, length n
    std::vector<int32_t> guide_j;  // m+1 columns for banded tables; empty = no guide
    // Symbols the guide's aligned_b spelled, which must be n (the guide alone cannot tell,
    // since symbols of b after the last symbol of a leave no entry); -1 when unknown.
    int64_t b_symbols = -1;
};

// What a call returns: one value per problem, in problem order (the Viterbi score under
// grad_mode "hard" and "none", log_Z under "soft"), and the sum of the problems'
// gradients over the aligner's alphabet (all zero under "none"). The sum is formed in an
// order fixed by the problems alone, so neither depends on the worker count or on timing.
struct BatchResult {
    std::vector<double> scores;
    AlignParams grad;
};

// Replaces codes by the symbol indices of text. A byte outside the alphabet throws
// std::invalid_argument naming the problem, the sequence ('a' or 'b') and the position.
void encode_checked(const Alphabet& alphabet, std::string_view text, std::vector<uint8_t>& codes,
                    uint64_t problem, char which);

// T is the element type of the Viterbi fills (float or double); parameters, soft tables,
// scores and gradients are double in both.
template <class T>
class BatchAlignerT {
public:
    // Checked in this order, the first bad one reported: gap_model, mode, grad_mode, the
    // parameters (no NaN, +inf score or -inf gap cost; for float Viterbi fills, no value
    // beyond the float range), kernel. band and n_threads are stored as given; n_threads <= 0
    // runs each call on the calling thread alone.
    BatchAlignerT(const AlignParams& params, int32_t band, const std::string& gap_model,
                  const std::string& mode, const std::string& grad_mode, int32_t n_threads,
                  const std::string& kernel);

    // List form. aligned_a empty: no problem carries a guide (aligned_b is not looked at);
    // otherwise aligned_a and aligned_b hold one gapped pair per problem, whose gap pattern
    // is problem i's guide. The guides are derived before anything is aligned.
    BatchResult align(const std::vector<std::string>& sequences_a,
                      const std::vector<std::string>& sequences_b,
                      const std::vector<std::string>& aligned_a,
                      const std::vector<std::string>& aligned_b) const;

    // Problem form. Tables: full when band is 0 and no problem carries a guide; banded
    // (half-width band) when band > 0, or when band is 0 and every problem carries a guide.
    // On banded tables each guided problem keeps its own guide and every unguided one is
    // aligned around the automatic diagonal. Refused before any worker starts: band < 0,
    // band 0 with some problems guided and others not, and, for float Viterbi fills,
    // parameters whose sums along the longest problem's path could pass the float range.
    // Refused per problem, naming it:
    // a symbol outside the alphabet, and on banded tables a guide that is not m+1 columns
    // within 0..n (or whose aligned_b spelled other than n symbols) or a half-width that
    // does not fit next to n in 32 bits. A failed call returns nothing.
    BatchResult align(const std::vector<ProblemInstance>& problems) const;

    const AlignParams& params() const noexcept { return params_; }
    int32_t band() const noexcept { return band_; }
    GapModel gap_model() const noexcept { return gap_model_; }
    AlignMode mode() const noexcept { return mode_; }
    GradMode grad_mode() const noexcept { return grad_mode_; }
    int32_t n_threads() const noexcept { return n_threads_; }
    IsaLevel kernel() const noexcept { return kernel_; }

private:
    AlignParams params_;  // the aligner's own copy
    int32_t band_ = 0;
    GapModel gap_model_ = GapModel::Affine;
    AlignMode mode_ = AlignMode::Global;
    GradMode grad_mode_ = GradMode::Hard;
    int32_t n_threads_ = 1;
    IsaLevel kernel_ = kIsaAuto;
};

extern template class BatchAlignerT<float>;
extern template class BatchAlignerT<double>;

}  // namespace vireon
