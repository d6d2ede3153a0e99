// Argument and result conversions shared by every binding file.
#pragma once

#include <cstddef>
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

// A sequence of str read for one call: views into the items' own UTF-8 text, and a tuple
// that holds every viewed item, so the views stay valid for the whole call whatever the
// argument was (a list that reading a later argument empties, or a sequence whose items
// exist only in the tuple made from it).
struct StrSeq {
    nb::object keep;
    std::vector<std::string_view> views;

    std::vector<std::string> strings() const { return {views.begin(), views.end()}; }
};

// Reads a sequence-of-str argument. Bindings take these arguments as plain objects and read
// them first thing in their body, in argument order: read by a caster, the sequence's own
// exception would be replaced by nanobind's TypeError whenever a later argument failed to
// convert, and the first exception raised must be the one the caller gets.
//
// A list or tuple is read as it is; any other object that the interpreter takes as a
// sequence and that has a length is read by index, exactly len(obj) items. An exception the
// sequence raises while it is read (its __len__ or __getitem__: an OSError of a lazily loaded
// data set, a KeyboardInterrupt, an IndexError) is thrown as nb::python_error and reaches the
// caller unchanged. An object that is not a sequence of str (a str, bytes or bytearray, or an
// instance of a subclass, taken whole; an object without a length; an item that is not a str
// with a UTF-8 form) throws nb::next_overload, so the call fails with nanobind's TypeError, as
// for any argument that does not convert.
StrSeq read_str_seq(nb::handle obj);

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
