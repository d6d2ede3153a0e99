// Module function guide_j_from_aligned.
#include <cstdint>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/bindings.hpp"
#include "engines/guide.hpp"

namespace vireon::py {

// Registers guide_j_from_aligned. It takes both aligned strings as std::string and returns the
// std::vector<int32_t> from vireon::guide_j_from_aligned, which the stl/vector caster converts to
// a Python list.
void bind_guide_functions(nb::module_& m) {
    m.def(
        "guide_j_from_aligned",
        [](const std::string& a_aligned, const std::string& b_aligned) -> std::vector<int32_t> {
            return vireon::guide_j_from_aligned(a_aligned, b_aligned);
        },
        nb::arg("a_aligned"), nb::arg("b_aligned"),
        "Convert a pair of aligned strings ('-' marks gaps) to a guide_j vector:\n"
        "a list of length m+1 where guide_j[i] is the column j after consuming\n"
        "i characters of a.");
}

}  // namespace vireon::py
