// BatchResult and the stateless batch aligners BatchAligner (float Viterbi fills) and
// BatchAlignerDouble (double). The aligner owns a copy of its parameters, so it needs no
// link to the AlignParams object it was built from.
#include <cstdint>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "batch/batch_aligner.hpp"
#include "bindings/bindings.hpp"
#include "bindings/convert.hpp"
#include "bindings/links.hpp"

namespace vireon::py {

using namespace nb::literals;

namespace {

// Docstring of the constructor below. The defaults it states (band 0, affine, global, hard, one
// thread, auto) are the ones in the nb::init argument list, so a change to one needs the other.
constexpr const char* kAlignerInitDoc =
    "Create a stateless batch aligner over a copy of `params`.\n"
    "gap_model: \"linear\" | \"affine\";  mode: \"global\" | \"local\";\n"
    "grad_mode: \"hard\" (Viterbi score, subgradient) | \"soft\" (log_Z, expected counts) | \"none\".\n"
    "band: 0 = full DP; > 0 = banded DP of that half-width (a negative band raises ValueError).\n"
    "On banded tables each pair with a guide (aligned_a/aligned_b in align()) keeps it and every\n"
    "pair without one is aligned around the automatic diagonal; with band = 0 guides for all\n"
    "pairs select banded tables of half-width 0 around them.\n"
    "n_threads: worker threads per align() call (<= 1: the calling thread alone).\n"
    "kernel: \"auto\" (default) | \"scalar_fallback\" | \"sse2\" | \"avx2\" | \"avx512\" | \"neon\" --\n"
    "the Viterbi back end. Every choice fills the same table values and fill scores and traces the\n"
    "same path, except in one near-tie of a horizontal gap's source, where the vector level and\n"
    "the scalar code may take different paths of one value (the hard gradient's counts, and the\n"
    "last bits of a traced score, then differ). \"auto\" gives the same bits on every machine.";

// Docstring of align(); the Python signature itself is spelled out by the nb::sig text beside it.
constexpr const char* kAlignDoc =
    "Align N sequence pairs.  Returns a BatchResult with .scores and .grad.";

// Registers BatchAlignerT<T> under name with its constructor and align(); bind_batch_aligner calls
// it once for float and once for double.
template <class T>
void bind_aligner_class(nb::module_& m, const char* name) {
    using A = BatchAlignerT<T>;
    // Made once here and shared by every call; align() only reads them.
    nb::list no_aligned_a;
    // With these two lists as defaults, a call that omits both guides reads empty lists, so
    // align() receives empty guide vectors.
    nb::list no_aligned_b;
    nb::class_<A>(m, name, "Stateless batch aligner: one score per pair and the summed gradient.")
        .def(nb::init<const AlignParams&, int32_t, const std::string&, const std::string&,
                      const std::string&, int32_t, const std::string&>(),
             "params"_a, "band"_a = 0, "gap_model"_a = "affine", "mode"_a = "global",
             "grad_mode"_a = "hard", "n_threads"_a = 1, "kernel"_a = "auto", kAlignerInitDoc)
        .def(
            "align",
            [](const A& aligner, nb::handle sequences_a, nb::handle sequences_b,
               nb::handle aligned_a, nb::handle aligned_b) {
                // Read in argument order (convert.hpp says why here and not in casters).
                std::vector<std::string> a = read_str_seq(sequences_a).strings();
                std::vector<std::string> b = read_str_seq(sequences_b).strings();
                // Guides are read after both sequence lists; an omitted guide argument comes out
                // as an empty vector.
                std::vector<std::string> guide_a = read_str_seq(aligned_a).strings();
                std::vector<std::string> guide_b = read_str_seq(aligned_b).strings();
                // The BatchResult comes back by value, and rv_policy::move moves it into the new
                // Python object instead of copying its scores and grad.
                return aligner.align(a, b, guide_a, guide_b);
            },
            "sequences_a"_a, "sequences_b"_a, "aligned_a"_a = no_aligned_a,
            "aligned_b"_a = no_aligned_b,
            nb::sig("def align(self, sequences_a: collections.abc.Sequence[str], "
                    "sequences_b: collections.abc.Sequence[str], "
                    "aligned_a: collections.abc.Sequence[str] = [], "
                    "aligned_b: collections.abc.Sequence[str] = []) -> vireon_ext.BatchResult"),
            kAlignDoc, nb::rv_policy::move);
}

}  // namespace

// Registers BatchResult, then the float and double aligner classes.
void bind_batch_aligner(nb::module_& m) {
    nb::class_<BatchResult>(m, "BatchResult",
                            "Result of BatchAligner.align: per-pair scores and the summed gradient.")
        .def_prop_ro(
            "scores",
            [](const BatchResult& r) { return export_vector(r.scores.data(), r.scores.size()); },
            nb::rv_policy::move,  // a fresh array owning its copy, not a view into the result
            "Alignment scores, shape (N,).")
        .def_prop_ro(
            "grad",
            [](nb::handle self) -> nb::typed<nb::object, AlignParams> {
                // convert=false: only an actual BatchResult instance is accepted as self.
                BatchResult& r = nb::cast<BatchResult&>(self, false);
                // If a Python object already wraps this result's grad, it is returned. Every read
                // of .grad then gives the same object, and changes made through it are seen by the
                // next read.
                nb::object existing = nb::find(r.grad);
                if (existing.is_valid()) return existing;
                // The result's own object, which refers into the result and so holds it.
                nb::object grad = nb::cast(&r.grad, nb::rv_policy::reference);
                // The new wrapper is prepared for links, then tied to self at index 0, which keeps
                // the result alive while the gradient object pointing into it lives.
                links::prepare(grad);
                links::set_owner(grad, self, 0);
                return grad;
            },
            "Summed gradient over the batch as an AlignParams object.");
    // Both instantiations share the docstrings above; only the element type and the Python name
    // differ.
    bind_aligner_class<float>(m, "BatchAligner");
    bind_aligner_class<double>(m, "BatchAlignerDouble");
}

}  // namespace vireon::py
