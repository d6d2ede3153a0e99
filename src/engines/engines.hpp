/*
 * Gathers the engine record, band geometry, model bodies, gradients and traceback, then defines
 * both fill methods of full and banded engines. The Viterbi and forward-backward headers are
 * pulled in only when present, so these methods build only where some included header supplies
 * run_viterbi and run_forward_back.
 */
#pragma once
// Everything of the engines: the record and the model bodies. Code that drives engines
// includes this header.
#include "engines/engine.hpp"
#include "engines/band.hpp"
#include "model/striped.hpp"

#if __has_include("engines/linear_viterbi.hpp")
#include "engines/linear_viterbi.hpp"
#endif
#if __has_include("engines/affine_viterbi.hpp")
#include "engines/affine_viterbi.hpp"
#endif
#if __has_include("engines/forward_backward.hpp")
#include "engines/forward_backward.hpp"
#endif
#include "engines/hard_grad.hpp"
#include "engines/soft_grad.hpp"
#include "engines/traceback.hpp"

namespace vireon {

// Each fill method only forwards *this and the buffer, so run_viterbi or run_forward_back sees the
// concrete engine type; full and banded engines share the same pass bodies.
template <class T, DpModel Mo>
void FullDpEngineT<T, Mo>::compute_viterbi(DpBufferT<T>& buf) { run_viterbi(*this, buf); }
template <class T, DpModel Mo>
void FullDpEngineT<T, Mo>::compute_forward_back(DpBufferT<T>& buf) { run_forward_back(*this, buf); }
template <class T, DpModel Mo>
void BandedDpEngineT<T, Mo>::compute_viterbi(DpBufferT<T>& buf) { run_viterbi(*this, buf); }
template <class T, DpModel Mo>
void BandedDpEngineT<T, Mo>::compute_forward_back(DpBufferT<T>& buf) { run_forward_back(*this, buf); }

}  // namespace vireon
