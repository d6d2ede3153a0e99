#include "bindings/links.hpp"

#include <string>
#include <unordered_map>

#include "batch/seq_pair_batch.hpp"

namespace vireon::py {

namespace {

// The instance dictionary itself (a new reference), read past any __dict__ override.
nb::object instance_dict(nb::handle obj) {
    PyObject* d = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!d) throw nb::python_error();
    return nb::steal(d);
}

// dict[key] as a new reference, or an empty object when absent.
nb::object dict_lookup(nb::handle dict, const char* key) {
    PyObject* k = PyUnicode_InternFromString(key);
    if (!k) throw nb::python_error();
    PyObject* v = PyDict_GetItemWithError(dict.ptr(), k);   // borrowed
    Py_DECREF(k);
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(v);
}

// The hidden slots by the object they belong to, each holding one reference to its list.
// Only touched with the interpreter lock held; never destroyed, so slots released while the
// interpreter shuts down still find it.
std::unordered_map<PyObject*, PyObject*>& hidden_slots() {
    static auto* slots = new std::unordered_map<PyObject*, PyObject*>();
    return *slots;
}

// Runs when the owner of a slot is destroyed, after its native object.
void release_hidden_slot(void* owner) noexcept {
    auto& slots = hidden_slots();
    const auto it = slots.find(static_cast<PyObject*>(owner));
    if (it == slots.end()) return;
    PyObject* slot = it->second;
    slots.erase(it);
    Py_DECREF(slot);
}

bool is_batch(nb::handle obj) {
    return nb::isinstance<SeqPairBatchT<float>>(obj) || nb::isinstance<SeqPairBatchT<double>>(obj);
}

}  // namespace

nb::list instance_dict_list(nb::handle obj, const char* key) {
    nb::object dict = instance_dict(obj);
    nb::object value = dict_lookup(dict, key);
    if (value.is_valid()) {
        // User code can replace the attribute; list calls on anything else would corrupt it.
        if (!PyList_Check(value.ptr()))
            throw nb::type_error(("vireon: attribute " + std::string(key) +
                                  " must be the list this object keeps its links in (got " +
                                  std::string(Py_TYPE(value.ptr())->tp_name) + ")")
                                     .c_str());
        return nb::borrow<nb::list>(value);
    }
    nb::list fresh;
    if (PyDict_SetItemString(dict.ptr(), key, fresh.ptr()) != 0) throw nb::python_error();
    return fresh;
}

nb::list get_params_cell(nb::handle batch) {
    nb::list cell = instance_dict_list(batch, "_params_cell");
    if (PyList_GET_SIZE(cell.ptr()) == 0) list_append(cell, Py_None);
    return cell;
}

nb::list hidden_slot(nb::handle obj) {
    auto& slots = hidden_slots();
    const auto it = slots.find(obj.ptr());
    if (it != slots.end()) return nb::borrow<nb::list>(it->second);
    nb::list slot;
    list_append(slot, Py_None);
    slots.emplace(obj.ptr(), slot.ptr());   // a bad_alloc here leaves nothing behind
    Py_INCREF(slot.ptr());
    nb::keep_alive_cb(obj, obj.ptr(), release_hidden_slot);
    return slot;
}

nb::object swap_slot(nb::handle list, nb::handle value) noexcept {
    nb::object previous = nb::borrow(PyList_GET_ITEM(list.ptr(), 0));
    PyList_SetItem(list.ptr(), 0, nb::borrow(value).release().ptr());
    return previous;
}

void list_append(nb::handle list, nb::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) != 0) throw nb::python_error();
}

void list_pop_last(nb::handle list) noexcept {
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    if (n > 0 && PyList_SetSlice(list.ptr(), n - 1, n, nullptr) != 0) PyErr_Clear();
}

void setattr_keep(nb::handle obj, const char* name, nb::handle value) {
    if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) != 0) throw nb::python_error();
}

nb::object owner_of(nb::handle pair_obj) {
    nb::object owner = dict_lookup(instance_dict(pair_obj), "_owner");
    if (owner.is_valid() && !is_batch(owner))
        throw nb::type_error(("vireon: attribute _owner must be the batch this pair came from (got " +
                              std::string(Py_TYPE(owner.ptr())->tp_name) + ")")
                                 .c_str());
    return owner;
}

void keep_params_for_owner(nb::handle pair_obj, nb::handle params) {
    nb::object owner = owner_of(pair_obj);
    if (!owner.is_valid()) return;
    list_append(instance_dict_list(owner, "_owned_params"), params);
    // Also a link the instance dictionary cannot lose: the owner keeps the parameters.
    nb::keep_alive_obj(owner, params);
}

}  // namespace vireon::py
