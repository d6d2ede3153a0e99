// Module functions that report and choose the ISA level of the vector kernels.
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/bindings.hpp"
#include "kernels/isa.hpp"

namespace vireon::py {

using namespace nb::literals;

namespace {
// Shared by simd_isa and get_isa_level, so both names always report the same string for the level
// the kernels are dispatched to now, read at call time rather than cached at import.
std::string current_level_name() { return isa_level_name(current_isa_level()); }
}  // namespace

void bind_isa_functions(nb::module_& m) {
    // Bound to the same function as get_isa_level, so the two stay aliases whatever
    // current_level_name returns.
    m.def("simd_isa", &current_level_name,
          "The instruction set the vector Viterbi kernels are dispatched to on this CPU.\n"
          "\n"
          "One of \"sse2\", \"avx2\", \"avx512\" on x86 and \"neon\" on AArch64, or\n"
          "\"scalar_fallback\" when the scalar code is forced. An alias for get_isa_level().\n"
          "\n"
          "The level can be forced with the environment variable VIREON_ISA (read once, before\n"
          "the first alignment) or with set_isa_level().");
    m.def("available_isa_levels", &available_isa_levels,
          "The ISA levels this CPU can actually run, weakest first (e.g. [\"scalar_fallback\", "
          "\"sse2\", \"avx2\"]).");
    // Reads the level on each call, so it reflects a set_isa_level made after import.
    m.def("get_isa_level", &current_level_name,
          "The ISA level the striped affine kernel is currently dispatched to.");
    // The lambda gives Python one str parameter, named level so it can be passed by keyword;
    // nanobind's string caster converts it, and refusing an unsupported level is left to
    // set_isa_level.
    m.def(
        "set_isa_level", [](const std::string& level) { set_isa_level(level); }, "level"_a,
        "Force the striped kernel's ISA level (for testing).\n"
        "Any level this CPU supports may be forced, so that a test can compare the levels with each\n"
        "other. \"auto\" selects the best level and \"scalar_fallback\" the scalar code.\n"
        "A level this CPU cannot run raises ValueError.\n"
        "Not safe to change while alignments are running on other threads.\n"
        "VIREON_ISA=<level> in the environment does the same before the module loads.");
}

}  // namespace vireon::py
