// Module entry: nanobind's NB_MODULE gives the multi-phase definition with one execution slot
// and maps failures during registration to ImportError.
#include <nanobind/nanobind.h>

#include "bindings/bindings.hpp"

NB_MODULE(vireon_ext, m) {
    using namespace vireon::py;
    m.doc() = "vireon_ext: pairwise sequence alignment by dynamic programming with parameter "
              "gradients (built with nanobind).";

    // Registration order is part of the module's surface; later areas slot in where marked.
    bind_alphabet(m);        // Alphabet, then the ten presets
    bind_subst_matrix(m);
    bind_align_params(m);
    bind_compiled_with(m);
    bind_isa_functions(m);   // simd_isa, available_isa_levels, get_isa_level, set_isa_level
    bind_guide_functions(m); // guide_j_from_aligned
    bind_module_functions<float>(m, "");   // scoring and gradient functions
    bind_module_functions<double>(m, "_double");
    // BatchResult, BatchAligner, BatchAlignerDouble
    bind_seq_pairs(m);       // SeqPair, SeqPairDouble
    bind_seq_pair_batches(m);   // SeqPairBatch, SeqPairBatchDouble
}
