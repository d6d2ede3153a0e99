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

bool load_str_seq(StrSeq& out, nb::handle src, bool refuse_str_subclasses) noexcept {
    PyObject* o = src.ptr();
    out.keep = nb::object();
    out.views.clear();
    out.error.reset();
    // A str is a sequence of str to the interpreter; taken whole it is surely a mistake.
    if (refuse_str_subclasses ? (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o))
                              : (PyUnicode_CheckExact(o) || PyBytes_CheckExact(o)))
        return false;
    PyObject* tuple = nullptr;
    if (refuse_str_subclasses ? PyTuple_Check(o) : PyTuple_CheckExact(o)) {
        Py_INCREF(o);
        tuple = o;
    } else if (refuse_str_subclasses ? PyList_Check(o) : PyList_CheckExact(o)) {
        tuple = PyList_AsTuple(o);
    } else if (PySequence_Check(o)) {
        tuple = PySequence_Tuple(o);
    } else {
        return false;
    }
    if (!tuple) {
        // The sequence's own exception (or no memory for the tuple): the body raises it.
        try {
            out.error.emplace();
        } catch (...) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    out.keep = nb::steal(tuple);
    const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    try {
        out.views.reserve(static_cast<std::size_t>(n));
    } catch (...) {
        return false;
    }
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* item = PyTuple_GET_ITEM(tuple, k);
        if (!PyUnicode_Check(item)) return false;
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
        if (!utf8) {
            PyErr_Clear();
            return false;
        }
        out.views.emplace_back(utf8, static_cast<std::size_t>(size));
    }
    return true;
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
