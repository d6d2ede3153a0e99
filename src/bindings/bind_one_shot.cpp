// The one-shot scoring and gradient functions (float under their base names, double with
// the suffix "_double"), make_score_grad_tuple, and compiled_with.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "bindings/bindings.hpp"
#include "bindings/convert.hpp"
#include "pairs/one_shot.hpp"

namespace vireon::py {

using namespace nb::literals;

// Builds the (value, grad) tuple that the gradient functions below return: value as a Python
// float, grad as a copied AlignParams.
nb::tuple make_score_grad_tuple(double score, const AlignParams& grad) {
    // PyFloat_FromDouble returns a new reference, which steal adopts. A null result means a Python
    // error is set, and python_error raises it.
    nb::object value = nb::steal(PyFloat_FromDouble(score));
    if (!value.is_valid()) throw nb::python_error();
    // A fresh Python object owning its own copy: the caller may change it freely.
    nb::object g = nb::cast(grad, nb::rv_policy::copy);
    return nb::make_tuple(value, g);
}

// Registers compiled_with, a no-argument function returning vireon::compiled_with().
void bind_compiled_with(nb::module_& m) {
    m.def(
        "compiled_with", []() { return vireon::compiled_with(); },
        "The name and version of the compiler that built this module, e.g. \"GCC 12.2.0\".\n"
        "The text is captured when the module is compiled, so it names the toolchain that\n"
        "produced the loaded file even when the interpreter or other packages were built\n"
        "with another one; this is the reliable way to tell which build is running.");
}

namespace {

// Every one-shot function has the Python signature
//   (seq_a, seq_b, params, band=0, aligned_a="", aligned_b="", kernel="auto")
// and returns a float (scores) or a (value, gradient) tuple (gradients).
using ScoreFn = double (*)(std::string_view, std::string_view, const AlignParams&, int32_t,
                           std::string_view, std::string_view, const std::string&);

// F is a function pointer fixed at compile time, so each instantiation defines its own
// capture-free lambda calling one kernel. All twelve bindings share this argument list and these
// defaults.
template <auto F>
void def_one_shot(nb::module_& m, const std::string& name, const char* doc) {
    m.def(
        name.c_str(),
        [](const std::string& seq_a, const std::string& seq_b, const AlignParams& params, int band,
           const std::string& aligned_a, const std::string& aligned_b, const std::string& kernel) {
            // A score function has exactly the ScoreFn type and its double is returned as is. Any
            // other F is treated as returning a ScoreGrad, whose value and grad go into a tuple.
            if constexpr (std::is_same_v<decltype(F), ScoreFn>) {
                return F(seq_a, seq_b, params, band, aligned_a, aligned_b, kernel);
            } else {
                const ScoreGrad r = F(seq_a, seq_b, params, band, aligned_a, aligned_b, kernel);
                // Typed, so that signatures and stubs say tuple[float, AlignParams].
                return nb::typed<nb::tuple, double, AlignParams>(
                    make_score_grad_tuple(r.value, r.grad));
            }
        },
        "seq_a"_a, "seq_b"_a, "params"_a, "band"_a = 0, "aligned_a"_a = "", "aligned_b"_a = "",
        "kernel"_a = "auto", doc);
}

}  // namespace

// Defines twelve functions for element type T: a score, a hard gradient and a soft gradient for
// each of the four models (NW and SW, linear and affine). Each name has sfx appended.
template <class T>
void bind_module_functions(nb::module_& m, const char* suffix) {
    using D = DpModel;
    // Held as a std::string so each name can be built with +; def_one_shot then passes
    // name.c_str() to m.def.
    const std::string sfx(suffix);
    def_one_shot<&one_shot_score<T, D::NwLinear>>(
        m, "nw_score" + sfx, "Needleman-Wunsch global alignment score (linear gap penalty).");
    def_one_shot<&one_shot_score<T, D::SwLinear>>(
        m, "sw_score" + sfx, "Smith-Waterman local alignment score (linear gap penalty).");
    def_one_shot<&one_shot_score<T, D::NwAffine>>(
        m, "nw_score_affine" + sfx, "Needleman-Wunsch global alignment score (affine gap penalty).");
    def_one_shot<&one_shot_score<T, D::SwAffine>>(
        m, "sw_score_affine" + sfx, "Smith-Waterman local alignment score (affine gap penalty).");
    def_one_shot<&one_shot_hard_grad<T, D::NwLinear>>(
        m, "nw_grad" + sfx,
        "NW global: returns (score, AlignParams grad) — hard subgradient (linear gap).");
    def_one_shot<&one_shot_hard_grad<T, D::SwLinear>>(
        m, "sw_grad" + sfx,
        "SW local: returns (score, AlignParams grad) — hard subgradient (linear gap).");
    def_one_shot<&one_shot_hard_grad<T, D::NwAffine>>(
        m, "nw_affine_grad" + sfx,
        "NW global: returns (score, AlignParams grad) — hard subgradient (affine gap).");
    def_one_shot<&one_shot_hard_grad<T, D::SwAffine>>(
        m, "sw_affine_grad" + sfx,
        "SW local: returns (score, AlignParams grad) — hard subgradient (affine gap).");
    def_one_shot<&one_shot_soft_grad<T, D::NwLinear>>(
        m, "nw_soft_grad" + sfx,
        "NW global: returns (log_Z, AlignParams grad) — soft gradient (linear gap).");
    def_one_shot<&one_shot_soft_grad<T, D::SwLinear>>(
        m, "sw_soft_grad" + sfx,
        "SW local: returns (log_Z, AlignParams grad) — soft gradient (linear gap).");
    def_one_shot<&one_shot_soft_grad<T, D::NwAffine>>(
        m, "nw_affine_soft_grad" + sfx,
        "NW global: returns (log_Z, AlignParams grad) — soft gradient (affine gap).");
    def_one_shot<&one_shot_soft_grad<T, D::SwAffine>>(
        m, "sw_affine_soft_grad" + sfx,
        "SW local: returns (log_Z, AlignParams grad) — soft gradient (affine gap).");
}

// Explicit instantiations for float and double, so the template's definition can stay in this
// file.
template void bind_module_functions<float>(nb::module_& m, const char* suffix);
template void bind_module_functions<double>(nb::module_& m, const char* suffix);

}  // namespace vireon::py
