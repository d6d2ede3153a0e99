#include "bindings/convert.hpp"

#include <algorithm>

namespace vireon::py {

bool load_str(std::string& out, nb::handle obj) noexcept {
    if (!obj.ptr() || !PyUnicode_Check(obj.ptr())) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
    if (!utf8) {
        PyErr_Clear();
        return false;
    }
    try {
        out.assign(utf8, static_cast<std::size_t>(size));
    } catch (...) {
        return false;
    }
    return true;
}

namespace {

bool has_length(PyObject* o) noexcept {
    const PySequenceMethods* sq = Py_TYPE(o)->tp_as_sequence;
    const PyMappingMethods* mp = Py_TYPE(o)->tp_as_mapping;
    return (sq != nullptr && sq->sq_length != nullptr) || (mp != nullptr && mp->mp_length != nullptr);
}

}  // namespace

StrSeq read_str_seq(nb::handle obj) {
    PyObject* o = obj.ptr();
    // A str is a sequence of str to the interpreter; taken whole it is surely a mistake.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o)) throw nb::next_overload();
    StrSeq out;
    if (PyTuple_CheckExact(o)) {
        out.keep = nb::borrow(o);
    } else if (PyList_CheckExact(o)) {
        // A copy: reading a later argument can run code that empties the list.
        out.keep = nb::steal(PyList_AsTuple(o));
        if (!out.keep.is_valid()) throw nb::python_error();
    } else {
        // By index, not by iteration: iterating stops at the first IndexError and takes
        // whatever __iter__ yields, so records would be dropped without an error.
        if (!PySequence_Check(o) || !has_length(o)) throw nb::next_overload();
        const Py_ssize_t n = PyObject_Size(o);
        if (n < 0) throw nb::python_error();
        out.keep = nb::steal(PyTuple_New(n));
        if (!out.keep.is_valid()) throw nb::python_error();
        for (Py_ssize_t k = 0; k < n; ++k) {
            PyObject* item = PySequence_GetItem(o, k);
            if (item == nullptr) throw nb::python_error();
            PyTuple_SET_ITEM(out.keep.ptr(), k, item);
            if (!PyUnicode_Check(item)) throw nb::next_overload();   // read no further
        }
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(out.keep.ptr());
    out.views.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* item = PyTuple_GET_ITEM(out.keep.ptr(), k);
        if (!PyUnicode_Check(item)) throw nb::next_overload();
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
        if (utf8 == nullptr) {
            PyErr_Clear();
            throw nb::next_overload();
        }
        out.views.emplace_back(utf8, static_cast<std::size_t>(size));
    }
    return out;
}

const AlignParams& cast_align_params(nb::handle obj) {
    return nb::cast<const AlignParams&>(obj, /*convert=*/false);
}

void dict_set_float(nb::handle dict, const char* key, std::size_t key_len, double x) {
    PyObject* value = PyFloat_FromDouble(x);
    if (!value) throw nb::python_error();
    PyObject* k = PyUnicode_FromStringAndSize(key, static_cast<Py_ssize_t>(key_len));
    if (!k) {
        Py_DECREF(value);
        throw nb::python_error();
    }
    const int rc = PyDict_SetItem(dict.ptr(), k, value);
    Py_DECREF(k);
    Py_DECREF(value);
    if (rc != 0) throw nb::python_error();
}

namespace {

void release_exported_array(void* p) noexcept { delete[] static_cast<double*>(p); }

// The block belongs to the capsule from the moment it exists, so no path leaks it.
nb::capsule own_copy(const double* values, std::size_t count, double*& block) {
    block = new double[count > 0 ? count : 1];
    std::copy(values, values + count, block);
    try {
        return nb::capsule(block, release_exported_array);
    } catch (...) {
        delete[] block;
        throw;
    }
}

}  // namespace

NumpyMatrix export_matrix(const double* values, std::size_t rows, std::size_t cols) {
    double* block = nullptr;
    nb::capsule owner = own_copy(values, rows * cols, block);
    const std::size_t shape[2] = {rows, cols};
    return NumpyMatrix(block, 2, shape, owner);
}

NumpyVector export_vector(const double* values, std::size_t n) {
    double* block = nullptr;
    nb::capsule owner = own_copy(values, n, block);
    const std::size_t shape[1] = {n};
    return NumpyVector(block, 1, shape, owner);
}

}  // namespace vireon::py
