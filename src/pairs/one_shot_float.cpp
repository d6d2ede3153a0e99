// The twelve float one-shot functions.
#include "pairs/one_shot_impl.hpp"

namespace vireon {

VIREON_ONE_SHOT_INSTANTIATE(float, DpModel::NwLinear)
VIREON_ONE_SHOT_INSTANTIATE(float, DpModel::SwLinear)
VIREON_ONE_SHOT_INSTANTIATE(float, DpModel::NwAffine)
VIREON_ONE_SHOT_INSTANTIATE(float, DpModel::SwAffine)

}  // namespace vireon
