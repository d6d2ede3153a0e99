// Argument and result conversions shared by every binding file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "model/params.hpp"

namespace vireon::py {

namespace nb = nanobind;

// A Python str (or str subclass) as its UTF-8 bytes, embedded NULs included, replacing out.
// Anything else, or a str without a UTF-8 form (a lone surrogate; the error is cleared), gives
// false: the argument does not match. nanobind's std::string caster follows the same rules,
// so std::string parameters and load_str accept exactly the same objects.
bool load_str(std::string& out, nb::handle obj) noexcept;

// A sequence of str converted for one call: views into the items' own UTF-8 text, and a tuple
// that holds every viewed item, so the views stay valid for the whole call whatever the
// argument was (a list that a later argument's conversion empties, or a sequence whose items
// exist only in the tuple made from it). An exception that the sequence itself raises while
// it is read (its __len__, __getitem__ or __iter__: an OSError of a lazy data set, a
// KeyboardInterrupt) is kept in `error`, and the binding's body raises it unchanged with
// raise_error() before it does anything else; an object that is not a sequence of str does
// not match, so nanobind raises its TypeError.
struct StrSeq {
    nb::object keep;
    std::vector<std::string_view> views;
    std::optional<nb::python_error> error;

    void raise_error() const {
        if (error) throw *error;
    }
    std::vector<std::string> strings() const { return {views.begin(), views.end()}; }
};
// Refuses a str, bytes or bytearray (or an instance of a subclass) whole.
struct StrViews : StrSeq {
    static constexpr bool refuses_str_subclasses = true;
};
// Refuses a str or bytes object whole; a str subclass is read as a sequence of characters,
// as nanobind's conversion of std::vector<std::string> reads it.
struct StrList : StrSeq {
    static constexpr bool refuses_str_subclasses = false;
};
// The conversion of both: false when src does not match.
bool load_str_seq(StrSeq& out, nb::handle src, bool refuse_str_subclasses) noexcept;

// dict[key] = float(x); a failure raises the pending Python error as nb::python_error.
void dict_set_float(nb::handle dict, const char* key, std::size_t key_len, double x);

// A two-dimensional float64 array in C order on the CPU: the matrix argument of SubstMatrix and
// AlignParams (with implicit conversions nanobind asks the array's framework for such a copy).
using MatrixArg = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
// A one-dimensional float64 array in C order on the CPU (batch weights).
using VectorArg = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

using NumpyMatrix = nb::ndarray<nb::numpy, double, nb::ndim<2>>;
using NumpyVector = nb::ndarray<nb::numpy, double, nb::ndim<1>>;

// Fresh NumPy arrays owning a copy of the values (row-major for the matrix): writing into
// them never reaches the system's own data. Return them from bindings, or call .cast() for an
// nb::object.
NumpyMatrix export_matrix(const double* values, std::size_t rows, std::size_t cols);
NumpyVector export_vector(const double* values, std::size_t n);

// An AlignParams argument taken as a plain object: no implicit conversion, None refused.
// Raises the pending Python error if there is one, else std::bad_cast (RuntimeError
// "std::bad_cast").
const AlignParams& cast_align_params(nb::handle obj);

// (float(score), a new AlignParams owning a copy of grad): the result of every gradient
// module function. A failure to make either object raises the pending Python error.
nb::tuple make_score_grad_tuple(double score, const AlignParams& grad);

}  // namespace vireon::py

namespace nanobind::detail {

template <class Seq>
struct str_seq_caster {
    NB_TYPE_CASTER(Seq, const_name("collections.abc.Sequence[str]"))
    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
        return vireon::py::load_str_seq(value, src, Seq::refuses_str_subclasses);
    }
    static handle from_cpp(const Seq&, rv_policy, cleanup_list*) noexcept { return handle(); }
};

template <>
struct type_caster<vireon::py::StrViews> : str_seq_caster<vireon::py::StrViews> {};
template <>
struct type_caster<vireon::py::StrList> : str_seq_caster<vireon::py::StrList> {};

}  // namespace nanobind::detail
