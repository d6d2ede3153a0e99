// The twelve double one-shot functions.
#include "pairs/one_shot_impl.hpp"

namespace vireon {

VIREON_ONE_SHOT_INSTANTIATE(double, DpModel::NwLinear)
VIREON_ONE_SHOT_INSTANTIATE(double, DpModel::SwLinear)
VIREON_ONE_SHOT_INSTANTIATE(double, DpModel::NwAffine)
VIREON_ONE_SHOT_INSTANTIATE(double, DpModel::SwAffine)

}  // namespace vireon
