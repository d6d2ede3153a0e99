// The engine operations of the sixteen engines, compiled once (engine_instances_float.cpp,
// engine_instances_double.cpp) instead of in every translation unit that drives engines.
// Code that drives engines includes this header in place of engines/engines.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engines/engines.hpp"

// Declares (extern template) or defines (template) the operations of one engine type E;
// used inside namespace vireon.
#define VIREON_ENGINE_OPS(KW, E)                                                              \
  KW void E::compute_viterbi(::vireon::DpBufferT<E::value_type>&);                          \
  KW void E::compute_forward_back(::vireon::DpBufferT<E::value_type>&);                     \
  KW std::vector<int32_t> traceback_guide<E>(const E&,                            \
                                                       const ::vireon::DpBufferT<E::value_type>&); \
  KW void traceback_strings<E>(const E&, const ::vireon::DpBufferT<E::value_type>&, \
                                         std::string&, std::string&);                         \
  KW void hard_grad<E>(const E&, const ::vireon::DpBufferT<E::value_type>&,       \
                                 ::vireon::AlignParams&);                                     \
  KW void soft_grad<E>(const E&, ::vireon::DpBufferT<E::value_type>&,             \
                                 ::vireon::AlignParams&);

// Both engines of every model for element type T.
#define VIREON_ENGINE_OPS_OF(KW, T)                                                 \
  VIREON_ENGINE_OPS(KW, VIREON_ENGINE_FULL(T, NwLinear))                            \
  VIREON_ENGINE_OPS(KW, VIREON_ENGINE_FULL(T, SwLinear))                            \
  VIREON_ENGINE_OPS(KW, VIREON_ENGINE_FULL(T, NwAffine))                            \
  VIREON_ENGINE_OPS(KW, VIREON_ENGINE_FULL(T, SwAffine))                            \
  VIREON_ENGINE_OPS(KW, VIREON_ENGINE_BANDED(T, NwLinear))                          \
  VIREON_ENGINE_OPS(KW, VIREON_ENGINE_BANDED(T, SwLinear))                          \
  VIREON_ENGINE_OPS(KW, VIREON_ENGINE_BANDED(T, NwAffine))                          \
  VIREON_ENGINE_OPS(KW, VIREON_ENGINE_BANDED(T, SwAffine))

// Engine type names, passed on as one macro argument.
#define VIREON_ENGINE_FULL(T, M) ::vireon::FullDpEngineT<T, ::vireon::DpModel::M>
#define VIREON_ENGINE_BANDED(T, M) ::vireon::BandedDpEngineT<T, ::vireon::DpModel::M>

#ifndef VIREON_ENGINE_INSTANCES_DEFINE
namespace vireon {
VIREON_ENGINE_OPS_OF(extern template, float)
VIREON_ENGINE_OPS_OF(extern template, double)
}  // namespace vireon
#endif
