#pragma once
// Vector soft kernels of the four models on full and banded tables, on the build's
// 128-bit level (two double lanes).  Each gives exactly the bits of its scalar counterpart in
// engines/forward_backward.hpp and engines/soft_grad.hpp: the cells of one step are
// independent, every sum keeps its grouping and order, and log_add_exp, exp and log1p give
// the same bits lane by lane as their scalar versions.
#include "kernels/soft_args.hpp"

namespace vireon {

// Forward rows 1..m, columns 1..n (presets and borders already in the tables); for a
// local model also log_Z, into args.log_z.
void soft_affine_forward(SoftArgs& args);
// The backward tables from their presets (the engine has preset BM, BX, BY and set the
// global end cell): every cell's value as the push-form pass leaves it.
void soft_affine_backward(SoftArgs& args);
// The gradient terms, added into gm and the four gap accumulators.
void soft_affine_terms(SoftArgs& args);

// The same three for the linear models, on F and B.
void soft_linear_forward(SoftArgs& args);
void soft_linear_backward(SoftArgs& args);
void soft_linear_terms(SoftArgs& args);

}  // namespace vireon
