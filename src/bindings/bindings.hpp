// Registration functions of the binding layer, one per area; module.cpp calls them in the
// module's registration order.
#pragma once

#include <nanobind/nanobind.h>

namespace vireon::py {

namespace nb = nanobind;

// Class Alphabet, then the ten preset alphabets as module attributes.
void bind_alphabet(nb::module_& m);
// Class SubstMatrix.
void bind_subst_matrix(nb::module_& m);
// Class AlignParams.
void bind_align_params(nb::module_& m);
// compiled_with.
void bind_compiled_with(nb::module_& m);
// simd_isa, available_isa_levels, get_isa_level, set_isa_level, in this order.
void bind_isa_functions(nb::module_& m);
// guide_j_from_aligned.
void bind_guide_functions(nb::module_& m);
// The twelve scoring and gradient functions over element type T (float or double), each
// named by its base name followed by suffix.
template <class T>
void bind_module_functions(nb::module_& m, const char* suffix);
// Class BatchResult, then BatchAligner and BatchAlignerDouble.
void bind_batch_aligner(nb::module_& m);
// Class SeqPair (SeqPairT<float>), then SeqPairDouble (SeqPairT<double>).
void bind_seq_pairs(nb::module_& m);
template <class T>
void bind_seq_pair(nb::module_& m, const char* name);
// SeqPairBatch, then SeqPairBatchDouble (after the pair classes they hand out).
void bind_seq_pair_batches(nb::module_& m);

}  // namespace vireon::py
