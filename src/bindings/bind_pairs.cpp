// Classes SeqPair (SeqPairT<float>) and SeqPairDouble (SeqPairT<double>).
//
// A pair points to its AlignParams without owning it; links.hpp says what keeps them alive.
#include <cstdint>
#include <string>
#include <utility>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/bindings.hpp"
#include "bindings/convert.hpp"
#include "bindings/links.hpp"
#include "kernels/isa.hpp"
#include "model/options.hpp"
#include "pairs/seq_pair.hpp"

namespace vireon::py {

using namespace nb::literals;

// Registers SeqPairT<T> under name. __init__ and set_params are written out so that the params
// link and the _params attribute change in step with the pointer the pair holds.
template <class T>
void bind_seq_pair(nb::module_& m, const char* name) {
    using P = SeqPairT<T>;
    // dynamic_attr gives each pair an instance dict, which set_params uses for _params; the type
    // slots come from links::type_slots for this class.
    auto cls = nb::class_<P>(m, name, nb::dynamic_attr(), nb::type_slots(links::type_slots<P>()),
                  "A persistent sequence pair: aligns on full tables or in a band around its last\n"
                  "path, and keeps score, path, gradient and DP tables between calls.");
    links::adopt<P>(cls);
    cls.def(
            "__init__",
            [](nb::pointer_and_handle<P> self, const std::string& seq_a, const std::string& seq_b,
               nb::handle_t<AlignParams> params, const std::string& gap_model,
               const std::string& mode, const std::string& grad_mode, const std::string& kernel,
               const std::string& traceback) {
                // Parsed in this order: the first refused text is the one reported.
                const GapModel g = parse_gap_model(gap_model);
                const AlignMode md = parse_align_mode(mode);
                const GradMode gm = parse_grad_mode(grad_mode);
                const IsaLevel k = parse_kernel(kernel);
                const TracebackMode tb = parse_traceback(traceback);
                // links::prepare runs on the handle before the C++ object is built, and pair_built
                // runs after construction has succeeded.
                links::prepare(self.h);
                // Placement new into the storage nanobind set aside for self; params, taken as a
                // typed handle, is cast to const AlignParams& here.
                new (self.p) P(seq_a, seq_b, nb::cast<const AlignParams&>(params), g, md, gm, k, tb);
                // The handle itself, not just the reference, is passed on so the link can hold the
                // Python params object.
                links::pair_built(self.h, params);
            },
            "seq_a"_a, "seq_b"_a, "params"_a, "gap_model"_a = "affine", "mode"_a = "global",
            "grad_mode"_a = "hard", "kernel"_a = "auto", "traceback"_a = "auto",
            "A persistent sequence pair aligned with `params` (kept alive by the pair).\n"
            "gap_model: \"linear\" | \"affine\"\n"
            "mode: \"global\" (Needleman-Wunsch) | \"local\" (Smith-Waterman)\n"
            "grad_mode: \"hard\" (Viterbi subgradient) | \"soft\" (log-partition gradient) | \"none\"\n"
            "kernel: \"auto\" (default) | \"scalar_fallback\" | \"sse2\" | \"avx2\" | \"avx512\" | \"neon\";\n"
            "    a speed knob: the same tables and fill scores at every level, and the same path but\n"
            "    in one near-tie of a horizontal gap's source, where paths of one value may differ.\n"
            "traceback: \"auto\" (default) | \"pointers\" | \"scores\" | \"hirschberg\" | \"hirschberg_pmax\";\n"
            "    how the full-table Viterbi pass keeps its path, see SeqPairBatch.traceback. \"auto\" is\n"
            "    Hirschberg for global affine (prefix-max carry at float32, exact at double), else pointers.")
        .def("alloc_dp", &P::alloc_dp, "Pre-allocate own DP tables for the fixed sequences.")
        .def(
            "set_params",
            [](nb::handle self, nb::handle params) {
                // convert=false: self must be an actual instance of this class.
                P& pair = nb::cast<P&>(self, /*convert=*/false);
                const AlignParams& p = cast_align_params(params);
                // Refused calls change nothing, not even _params. The link to p is made
                // before the pair points to p, and the previous parameters are released only
                // after it no longer does.
                pair.check_params(p);
                links::params_link(self);   // throws, before any change, for an unlinked object
                // The new params object is stored as _params before the link is swapped.
                nb::setattr(self, "_params", params);
                // No Python code runs from here until the pair points to p.
                nb::object previous = std::exchange(links::params_link(self), nb::borrow(params));
                pair.set_params(p);
            },
            // Any object reaches the cast, None included.
            "params"_a.none(), nb::sig("def set_params(self, params: object) -> None"),
            "Swap alignment parameters.  Invalidates cached score and gradient.\n"
            "Changing the bound AlignParams in place (params += g, params.matrix = ...) does\n"
            "not: score stays as it was until set_params() or the next alignment, and the\n"
            "cached path, aligned() and compute_grad() keep using the values of the last\n"
            "alignment.")
        .def("align_full", &P::align_full,
             "Full DP alignment.  Updates score and alignment path; clears gradient cache.")
        .def("realign_banded", &P::realign_banded, "bandwidth"_a,
             "Banded DP centred on the current alignment path.")
        .def("compute_grad", &P::compute_grad,
             "Compute and cache the gradient from the current alignment.")
        .def(
            "score_and_grad",
            [](P& pair) {
                // The ScoreGrad's gradient is moved into a new Python AlignParams rather than
                // copied, and the value becomes a Python float in the tuple.
                ScoreGrad r = pair.score_and_grad();
                nb::object g = nb::cast(std::move(r.grad), nb::rv_policy::move);
                return nb::make_tuple(r.value, g);
            },
            nb::sig("def score_and_grad(self) -> tuple[float, vireon_ext.AlignParams]"),
            "Allocate DP, align and compute the gradient in one call.\n"
            "Returns (score, AlignParams grad); raises if grad_mode is \"none\".")
        .def("drop_dp", &P::drop_dp,
             "Free DP table memory.  Cached score, gradient, and guide_j remain valid.")
        .def("aligned", &P::aligned,
             "Return the alignment as a pair of gapped strings (seq_a, seq_b).")
        .def("formatted", &P::formatted, "width"_a = 60,
             "Pretty-printed alignment block, wrapped at `width` columns (0 = no wrap).")
        .def_prop_ro(
            "score", [](const P& pair) { return pair.score_or_none(); },
            "Alignment score, or None if not yet computed.")
        .def_prop_ro(
            "grad", [](const P& pair) { return pair.grad_or_none(); }, nb::rv_policy::copy,
            "Gradient as an AlignParams object, or None if not computed.")
        .def_prop_ro(
            "guide_j", [](const P& pair) { return pair.guide_j_or_none(); },
            "Current alignment as a guide_j vector (length m+1), or None.")
        .def_prop_ro(
            "traceback", [](const P& pair) { return std::string(pair.traceback()); },
            "The resolved traceback mode, never \"auto\": one of \"pointers\", \"scores\",\n"
            "\"hirschberg\" or \"hirschberg_pmax\" (see SeqPairBatch.traceback).")
        .def_prop_ro("path_valid", [](const P& pair) { return pair.path_valid != 0; })
        .def_prop_ro("score_valid", [](const P& pair) { return pair.score_valid != 0; })
        .def_prop_ro("grad_valid", [](const P& pair) { return pair.grad_valid != 0; })
        .def_prop_ro("dp_valid", [](const P& pair) { return pair.dp_valid != 0; })
        .def_prop_rw(
            "hb_cutoff", [](const P& pair) { return pair.hb_cutoff; },
            [](P& pair, int v) { pair.set_hb_cutoff(v); },
            "The Hirschberg base-case size in rows (see SeqPairBatch.hb_cutoff).\n"
            "Settable, unlike traceback, because it changes how the DP divides,\n"
            "not what it retains.")
        .def_prop_ro("seq_a", [](const P& pair) { return pair.seq_a(); })
        .def_prop_ro("seq_b", [](const P& pair) { return pair.seq_b(); });
}

// Explicit instantiations for float and double.
template void bind_seq_pair<float>(nb::module_& m, const char* name);
template void bind_seq_pair<double>(nb::module_& m, const char* name);

// Registers the float pair as SeqPair and the double pair as SeqPairDouble.
void bind_seq_pairs(nb::module_& m) {
    bind_seq_pair<float>(m, "SeqPair");
    bind_seq_pair<double>(m, "SeqPairDouble");
}

}  // namespace vireon::py
