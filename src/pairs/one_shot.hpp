// One-shot alignment of a single pair: score, or value with its hard or soft gradient.
// Every call builds its own engine and DP buffer as locals and keeps nothing afterwards;
// the persistent pair is the counterpart that keeps tables between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engines/engine.hpp"
#include "model/params.hpp"

namespace vireon {

// A value (Viterbi score or log_Z) with its gradient over the params' own alphabet object.
struct ScoreGrad {
    double value = 0.0;
    AlignParams grad;
};

// The arguments every one-shot function takes, in the order the user gives them.
//   band: half-width; without a guide, band <= 0 selects full tables.
//   aligned_a / aligned_b: an optional guide path as two gapped strings; only their gap
//   pattern is used, and either one empty means no guide.
//   kernel: vector level of the Viterbi fill ("auto", "scalar_fallback", a level name).
//
// Errors come in this order, each std::invalid_argument: parameters holding NaN, a +inf
// score or a -inf gap cost (check_params_usable), for a Viterbi fill in float parameters
// beyond the float range or whose path sums could pass it (check_params_fit_float), the
// aligned strings, a symbol of seq_a then seq_b outside the alphabet, the kernel text, and,
// on the banded path, a guide or half-width that does not describe a band of this problem.
template <class T, DpModel M>
double one_shot_score(std::string_view seq_a, std::string_view seq_b, const AlignParams& params,
                      int32_t band, std::string_view aligned_a, std::string_view aligned_b,
                      const std::string& kernel);

// Viterbi score and the counts along the best path.
template <class T, DpModel M>
ScoreGrad one_shot_hard_grad(std::string_view seq_a, std::string_view seq_b,
                             const AlignParams& params, int32_t band, std::string_view aligned_a,
                             std::string_view aligned_b, const std::string& kernel);

// log_Z and its gradient, the expected counts; computed in double for both element types.
template <class T, DpModel M>
ScoreGrad one_shot_soft_grad(std::string_view seq_a, std::string_view seq_b,
                             const AlignParams& params, int32_t band, std::string_view aligned_a,
                             std::string_view aligned_b, const std::string& kernel);

// Name and version of the compiler that built the library, fixed at build time.
std::string compiled_with();

#define VIREON_ONE_SHOT_EXTERN(T, M)                                                              \
    extern template double one_shot_score<T, M>(std::string_view, std::string_view,             \
                                                const AlignParams&, int32_t, std::string_view,  \
                                                std::string_view, const std::string&);          \
    extern template ScoreGrad one_shot_hard_grad<T, M>(std::string_view, std::string_view,      \
                                                       const AlignParams&, int32_t,             \
                                                       std::string_view, std::string_view,      \
                                                       const std::string&);                     \
    extern template ScoreGrad one_shot_soft_grad<T, M>(std::string_view, std::string_view,      \
                                                       const AlignParams&, int32_t,             \
                                                       std::string_view, std::string_view,      \
                                                       const std::string&);
VIREON_ONE_SHOT_EXTERN(float, DpModel::NwLinear)
VIREON_ONE_SHOT_EXTERN(float, DpModel::SwLinear)
VIREON_ONE_SHOT_EXTERN(float, DpModel::NwAffine)
VIREON_ONE_SHOT_EXTERN(float, DpModel::SwAffine)
VIREON_ONE_SHOT_EXTERN(double, DpModel::NwLinear)
VIREON_ONE_SHOT_EXTERN(double, DpModel::SwLinear)
VIREON_ONE_SHOT_EXTERN(double, DpModel::NwAffine)
VIREON_ONE_SHOT_EXTERN(double, DpModel::SwAffine)
#undef VIREON_ONE_SHOT_EXTERN

}  // namespace vireon
