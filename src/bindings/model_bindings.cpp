// Python view of the model types: Alphabet with its presets, SubstMatrix, AlignParams.
#include <new>
#include <string>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/bindings.hpp"
#include "bindings/convert.hpp"
#include "bindings/links.hpp"
#include "model/alphabet.hpp"
#include "model/params.hpp"

namespace vireon::py {

using namespace nb::literals;

// Registers Alphabet, then one module attribute per entry of kAlphabetPresets. Each preset is the
// interned object from Alphabet::get, cast with the reference policy so Python never owns or frees
// it. Because get() returns one object per symbol string, __eq__ can compare addresses:
// Alphabet.get("ACGT") == Alphabet.get("ACGT") is True, while two different symbol strings always
// compare unequal.
void bind_alphabet(nb::module_& m) {
    // No __init__ is bound, so Python cannot construct an Alphabet directly; instances come only
    // from get() or the preset attributes, which keeps interning and identity equality intact.
    nb::class_<Alphabet>(m, "Alphabet",
                         "An interned, immutable set of symbols; obtain one with Alphabet.get() "
                         "or use a preset such as DNA.")
        .def_static(
            "get", [](const std::string& symbols) { return Alphabet::get(symbols); }, "symbols"_a,
            nb::rv_policy::reference,
            "Return the interned Alphabet for `symbols`, creating it if new.\n"
            "Calling get() twice with the same symbols returns the same object.")
        .def_prop_ro(
            "symbols", [](const Alphabet& a) { return a.symbols; },
            "The symbol string, in index order.")
        .def_prop_ro(
            "size", [](const Alphabet& a) { return a.size; }, "Number of symbols, N.")
        .def(
            "index_of", [](const Alphabet& a, char c) { return a.index_of(c); }, "c"_a,
            "Index of character `c`, or -1 if it is not in this alphabet.")
        .def(
            "contains", [](const Alphabet& a, char c) { return a.contains(c); }, "c"_a)
        .def(
            "encode", [](const Alphabet& a, const std::string& s) { return a.encode(s); }, "s"_a,
            "Validate and encode `s` to a list of alphabet indices.\n"
            "Raises ValueError on any character outside the alphabet.\n"
            "Case is significant ('d' is not 'D').")
        .def(
            "decode",
            [](const Alphabet& a, const std::vector<uint8_t>& indices) { return a.decode(indices); },
            "indices"_a)
        .def("__len__", [](const Alphabet& a) { return a.size; })
        .def(
            "__eq__", [](const Alphabet& a, const Alphabet& other) { return &a == &other; },
            // Any other object gives NotImplemented, so Python compares it as unequal.
            "other"_a, nb::is_operator(), nb::sig("def __eq__(self, other: object) -> bool"))
        .def("__repr__", [](const Alphabet& a) { return "Alphabet(\"" + a.symbols + "\")"; });

    // Interned now, so the presets are the very objects Alphabet.get() returns.
    for (const AlphabetPreset& preset : kAlphabetPresets)
        m.attr(preset.name) = nb::cast(Alphabet::get(preset.symbols), nb::rv_policy::reference);
}

// Registers SubstMatrix, whose array constructor defaults its alphabet to kProteinSymbols when
// none is given.
void bind_subst_matrix(nb::module_& m) {
    nb::class_<SubstMatrix>(m, "SubstMatrix", "An N x N substitution matrix over an alphabet.")
        .def(
            "__init__",
            [](SubstMatrix* self, MatrixArg matrix, const std::string& alphabet) {
                // nanobind hands __init__ uninitialised storage, so the object must be built in
                // place with placement new rather than assigned. The array's two dimensions go to
                // from_rows exactly as read, together with the alphabet string.
                new (self) SubstMatrix(
                    SubstMatrix::from_rows(matrix.data(), matrix.shape(0), matrix.shape(1), alphabet));
            },
            "matrix"_a, "alphabet"_a = std::string(kProteinSymbols),
            "Construct from an (N, N) float64 array.\n"
            "`alphabet` is a string of N symbols in row/column order, by default the canonical "
            "amino-acid order ACDEFGHIKLMNPQRSTVWY.")
        .def(
            "score",
            [](const SubstMatrix& s, const std::string& a, const std::string& b) { return s.score(a, b); },
            "a"_a, "b"_a, "Return substitution score for the two given single-character strings.")
        .def(
            "to_matrix",
            [](const SubstMatrix& s) {
                // The matrix is handed over as flat storage with both dimensions equal to the
                // alphabet size; a 20-symbol alphabet exports the first 400 elements as a 20 x 20
                // array.
                const size_t n = static_cast<size_t>(s.size());
                return export_matrix(s.matrix.data(), n, n);
            },
            "Export as an (N, N) float64 numpy array in alphabet order.")
        .def_prop_ro(
            "size", [](const SubstMatrix& s) { return s.size(); }, "Alphabet size N.")
        .def_prop_ro(
            "alphabet", [](const SubstMatrix& s) { return s.alphabet->symbols; },
            "Alphabet string (length N) defining row/column order.");
}

// Registers AlignParams. The lifetime-link slots must be part of the type when it is created, so
// they are passed to the class constructor; adopt then works on that same class object before any
// method is defined on it.
void bind_align_params(nb::module_& m) {
    // Carries a lifetime link when it is a BatchResult's gradient (bindings/links.hpp).
    auto cls = nb::class_<AlignParams>(m, "AlignParams",
                                       nb::type_slots(links::type_slots<AlignParams>()),
                                       "Alignment parameters: a substitution matrix plus gap "
                                       "costs; also the type of gradients.");
    // Called on cls before the chained definitions below, which start from the same object.
    links::adopt<AlignParams>(cls);
    // Two __init__ overloads: one takes an array plus an alphabet string, the other a SubstMatrix.
    // The matrix property getter returns a fresh SubstMatrix by value, so editing that object
    // leaves the parameters unchanged; assign it back through the setter. The binary operators
    // move a new AlignParams out, while +=, -= and *= return the left operand by reference, so it
    // keeps its identity and any link it carries.
    cls.def(
            "__init__",
            [](AlignParams* self, MatrixArg matrix, const std::string& alphabet, double gap_open_a,
               double gap_extend_a, double gap_open_b, double gap_extend_b) {
                // Built in place as in SubstMatrix's constructor; each of the four gap costs
                // defaults to 0.0, so AlignParams(matrix) gives a zero-gap model.
                new (self) AlignParams(AlignParams::from_rows(matrix.data(), matrix.shape(0),
                                                              matrix.shape(1), alphabet, gap_open_a,
                                                              gap_extend_a, gap_open_b, gap_extend_b));
            },
            "matrix"_a, "alphabet"_a = std::string(kProteinSymbols), "gap_open_a"_a = 0.0,
            "gap_extend_a"_a = 0.0, "gap_open_b"_a = 0.0, "gap_extend_b"_a = 0.0,
            "Alignment parameters: a substitution matrix with asymmetric gap costs.\n"
            "`alphabet` is the symbol order of the N x N matrix (default the canonical\n"
            "amino-acid order ACDEFGHIKLMNPQRSTVWY).\n"
            "`gap_open_a`/`gap_extend_a` are the penalties for gaps in sequence A (Y state),\n"
            "`gap_open_b`/`gap_extend_b` those for gaps in sequence B (X state); all default to 0.0.\n"
            "An AlignParams always has an alphabet: build a zero gradient accumulator from a\n"
            "matrix already in use rather than default-constructing one.")
        .def(
            "__init__",
            [](AlignParams* self, const SubstMatrix& matrix, double gap_open_a, double gap_extend_a,
               double gap_open_b, double gap_extend_b) {
                // The alphabet comes from the SubstMatrix itself, so no alphabet string is passed
                // here.
                new (self) AlignParams(AlignParams::from_matrix(matrix, gap_open_a, gap_extend_a,
                                                                gap_open_b, gap_extend_b));
            },
            "matrix"_a, "gap_open_a"_a = 0.0, "gap_extend_a"_a = 0.0, "gap_open_b"_a = 0.0,
            "gap_extend_b"_a = 0.0,
            "Construct from a SubstMatrix, which carries its own alphabet, plus gap costs.\n"
            "Preferred over the (array, alphabet) form because it cannot mismatch alphabets.")
        .def(
            "to_dict",
            [](const AlignParams& p) {
                // A new dict is built on every call. Its contents are exported from the
                // parameters, so editing the dict never alters the AlignParams.
                nb::dict d;
                const size_t n = static_cast<size_t>(p.size());
                // The exported array is cast to a Python object before it is stored in the dict.
                d["matrix"] = export_matrix(p.matrix.data(), n, n).cast();
                // The string is built from an explicit pointer and length, so every byte of the
                // symbol string is carried over.
                d["alphabet"] = nb::str(p.alphabet->symbols.data(), p.alphabet->symbols.size());
                // The second argument is the key's length: "gap_open_a" has 10 characters.
                // Renaming a key means changing this count too.
                dict_set_float(d, "gap_open_a", 10, p.gap_open_a);
                // "gap_extend_a" has 12 characters, which is the length passed here.
                dict_set_float(d, "gap_extend_a", 12, p.gap_extend_a);
                // Same length rule as gap_open_a: "gap_open_b" has 10 characters.
                dict_set_float(d, "gap_open_b", 10, p.gap_open_b);
                // "gap_extend_b" has 12 characters, matching the count passed.
                dict_set_float(d, "gap_extend_b", 12, p.gap_extend_b);
                return d;
            },
            "The parameters as a dict with 'matrix' (N x N array), 'alphabet' and the four gap fields.\n"
            "Convenient for inspecting a gradient.")
        .def_prop_rw(
            "matrix", [](const AlignParams& p) { return p.substmatrix(); },
            [](AlignParams& p, const SubstMatrix& s) { p.set_matrix(s); }, nb::rv_policy::move)
        .def_rw("gap_open_a", &AlignParams::gap_open_a)
        .def_rw("gap_extend_a", &AlignParams::gap_extend_a)
        .def_rw("gap_open_b", &AlignParams::gap_open_b)
        .def_rw("gap_extend_b", &AlignParams::gap_extend_b)
        .def(
            "__add__", [](const AlignParams& a, const AlignParams& other) { return a + other; },
            "other"_a, nb::is_operator(), nb::rv_policy::move)
        .def(
            "__iadd__",
            [](AlignParams& a, const AlignParams& other) -> AlignParams& { return a += other; },
            "other"_a, nb::is_operator(), nb::rv_policy::reference)
        .def(
            "__mul__", [](const AlignParams& a, double x) { return a * x; }, "x"_a,
            nb::is_operator(), nb::rv_policy::move)
        .def(
            "__rmul__", [](const AlignParams& a, double x) { return x * a; }, "x"_a,
            nb::is_operator(), nb::rv_policy::move)
        .def(
            "__imul__", [](AlignParams& a, double x) -> AlignParams& { return a *= x; }, "x"_a,
            nb::is_operator(), nb::rv_policy::reference)
        .def(
            "__neg__", [](const AlignParams& a) { return -a; }, nb::is_operator(),
            nb::rv_policy::move)
        .def(
            "__sub__", [](const AlignParams& a, const AlignParams& other) { return a - other; },
            "other"_a, nb::is_operator(), nb::rv_policy::move)
        .def(
            "__isub__",
            [](AlignParams& a, const AlignParams& other) -> AlignParams& { return a -= other; },
            "other"_a, nb::is_operator(), nb::rv_policy::reference);
}

}  // namespace vireon::py
