// Module entry: nanobind's NB_MODULE gives the multi-phase definition with one execution slot
// and maps failures during registration to ImportError.
#include <nanobind/nanobind.h>

#include "bindings/bindings.hpp"

#ifdef VIREON_TEST_HOOKS
#include <cstdlib>
#include <stdexcept>
#include <string_view>

// Test builds only: fail registration part-way on request, so the tests can show both
// import failure paths (a failed Python call, and a standard exception).
static void fail_registration_if_asked() {
    const char* what = std::getenv("VIREON_TEST_FAIL_REGISTRATION");
    if (what == nullptr) return;
    if (std::string_view(what) == "python")
        nanobind::module_::import_("vireon_ext_no_such_module");  // raises ModuleNotFoundError
    if (std::string_view(what) == "std")
        throw std::runtime_error("vireon: registration failed on request");
}
#endif

NB_MODULE(vireon_ext, m) {
    using namespace vireon::py;
    m.doc() = "vireon_ext: pairwise sequence alignment by dynamic programming with parameter "
              "gradients (built with nanobind).";

    // Registration order is part of the module's surface; later areas slot in where marked.
    bind_alphabet(m);        // Alphabet, then the ten presets
    bind_subst_matrix(m);
    bind_align_params(m);
#ifdef VIREON_TEST_HOOKS
    fail_registration_if_asked();
#endif
    bind_compiled_with(m);
    bind_isa_functions(m);   // simd_isa, available_isa_levels, get_isa_level, set_isa_level
    bind_guide_functions(m); // guide_j_from_aligned
    bind_module_functions<float>(m, "");   // scoring and gradient functions
    bind_module_functions<double>(m, "_double");
    bind_batch_aligner(m);   // BatchResult, BatchAligner, BatchAlignerDouble
    bind_seq_pairs(m);       // SeqPair, SeqPairDouble
    bind_seq_pair_batches(m);   // SeqPairBatch, SeqPairBatchDouble
}
