// The operations of the eight double engines, compiled here once.
#define VIREON_ENGINE_INSTANCES_DEFINE
#include "engines/engine_instances.hpp"

namespace vireon {
VIREON_ENGINE_OPS_OF(template, double)
}  // namespace vireon
