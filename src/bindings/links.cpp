#include "bindings/links.hpp"

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

namespace vireon::py {

namespace links {

namespace {

// One position of a batch: the parameters of a pair the batch built (rule 1), or the pair
// object passed to add (rule 3).
struct PairLink {
    nb::object held;
    bool added = false;
};

// The links one Python object holds (the rules in links.hpp).
struct Record {
    nb::object params;       // rule 1, a SeqPair object: what its pair points to now
    nb::object built_with;   // rule 2
    nb::object owner;        // rule 4
    std::size_t position = 0;
    std::vector<PairLink> pairs;   // a batch, in batch order (rules 1 and 3)
};

// The records by the object that holds them. Only touched with the interpreter lock held;
// never destroyed, so objects released while the interpreter shuts down still find it.
std::unordered_map<PyObject*, Record>& records() {
    static auto* table = new std::unordered_map<PyObject*, Record>();
    return *table;
}

Record* find_record(PyObject* obj) noexcept {
    auto& table = records();
    const auto it = table.find(obj);
    return it == table.end() ? nullptr : &it->second;
}

Record& record_of(nb::handle obj) {
    Record* r = find_record(obj.ptr());
    if (r == nullptr)
        throw std::logic_error("vireon: this " + std::string(Py_TYPE(obj.ptr())->tp_name) +
                               " object carries no lifetime links");
    return *r;
}

// nanobind's deallocator, the same function for every class it binds.
destructor nb_dealloc = nullptr;

// Releasing a record can free the objects its links held, and their deallocation releases
// their own records: a chain of links (batch, batch[i] of the previous batch, that batch, ...)
// would recurse once per link and overflow the stack. So the outermost deallocation on a
// thread releases the records, and the deallocations that release causes only queue theirs.
struct Releases {
    std::vector<Record> queued;
    bool running = false;
};
thread_local Releases releases;

void release(Record&& held) noexcept {
    Releases& r = releases;
    if (r.running) {
        try {
            r.queued.push_back(std::move(held));
            return;
        } catch (...) {
            // No room in the queue: release this one here, one level deeper.
        }
        Record gone = std::move(held);
        return;
    }
    r.running = true;
    { Record gone = std::move(held); }
    while (!r.queued.empty()) {
        // Out of the queue first: what it releases may queue more records.
        Record gone = std::move(r.queued.back());
        r.queued.pop_back();
    }
    r.running = false;
}

// The object and its native side go first; what its links held is released afterwards.
void dealloc_then_release(PyObject* self) {
    Record held;
    bool linked = false;
    auto& table = records();
    if (const auto it = table.find(self); it != table.end()) {
        held = std::move(it->second);
        table.erase(it);
        linked = true;
    }
    nb_dealloc(self);
    if (linked) release(std::move(held));
}

PyObject** dict_slot(PyObject* self, Py_ssize_t dict_offset) noexcept {
    return dict_offset > 0 ? reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + dict_offset)
                           : nullptr;
}

}  // namespace

namespace detail {

int traverse(PyObject* self, visitproc visit, void* arg, Py_ssize_t dict_offset) {
    if (PyObject** dict = dict_slot(self, dict_offset)) Py_VISIT(*dict);
    Py_VISIT(Py_TYPE(self));
    if (const Record* r = find_record(self)) {
        Py_VISIT(r->params.ptr());
        Py_VISIT(r->built_with.ptr());
        Py_VISIT(r->owner.ptr());
        for (const PairLink& link : r->pairs) Py_VISIT(link.held.ptr());
    }
    return 0;
}

void clear_dict(PyObject* self, Py_ssize_t dict_offset) noexcept {
    if (PyObject** dict = dict_slot(self, dict_offset)) Py_CLEAR(*dict);
}

void clear_batch(PyObject* self, void (*forget_pairs)(PyObject*) noexcept) noexcept {
    Record* r = find_record(self);
    if (r == nullptr) return;
    forget_pairs(self);
    std::vector<PairLink> dropped = std::move(r->pairs);
    r->pairs.clear();
    // dropped goes here, and with it objects that may hold this batch's last references
}

void take_over_dealloc(nb::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (type->tp_dealloc == &dealloc_then_release) return;
    if (nb_dealloc != nullptr && type->tp_dealloc != nb_dealloc)
        throw std::logic_error("vireon: a bound class has a deallocator of its own");
    nb_dealloc = type->tp_dealloc;
    type->tp_dealloc = &dealloc_then_release;
}

}  // namespace detail

void prepare(nb::handle obj) { records().try_emplace(obj.ptr()); }

void pair_built(nb::handle pair_obj, nb::handle params) noexcept {
    Record& r = *find_record(pair_obj.ptr());
    r.params = nb::borrow(params);
    r.built_with = nb::borrow(params);
}

nb::object& params_link(nb::handle pair_obj) {
    Record& r = record_of(pair_obj);
    if (!r.owner.is_valid()) {
        if (!r.params.is_valid())
            throw std::logic_error("vireon: this pair object holds no parameters link");
        return r.params;
    }
    Record& owner = record_of(r.owner);
    if (r.position >= owner.pairs.size() || owner.pairs[r.position].added)
        throw std::logic_error("vireon: this pair object is not at its place in its batch");
    return owner.pairs[r.position].held;
}

void set_owner(nb::handle obj, nb::handle owner, std::size_t position) noexcept {
    Record& r = *find_record(obj.ptr());
    r.owner = nb::borrow(owner);
    r.position = position;
}

void reserve_pairs(nb::handle batch, std::size_t count) {
    Record& r = records()[batch.ptr()];
    r.pairs.reserve(r.pairs.size() + count);
}

void pair_added(nb::handle batch, nb::handle pair_obj) noexcept {
    find_record(batch.ptr())->pairs.push_back(PairLink{nb::borrow(pair_obj), true});
}

void pairs_built(nb::handle batch, std::size_t count, nb::handle params) noexcept {
    std::vector<PairLink>& pairs = find_record(batch.ptr())->pairs;
    for (std::size_t k = 0; k < count; ++k) pairs.push_back(PairLink{nb::borrow(params), false});
}

void drop_last_pair(nb::handle batch) noexcept {
    if (Record* r = find_record(batch.ptr()); r != nullptr && !r->pairs.empty()) r->pairs.pop_back();
}

std::vector<nb::object> repoint_batch(nb::handle batch, nb::handle params) {
    Record* r = find_record(batch.ptr());
    std::vector<nb::object> previous;
    if (r == nullptr) return previous;   // a batch that never had a pair
    // Every link is found first (a link that cannot be found throws before any changes);
    // no Python code runs between finding the links and replacing them.
    std::vector<nb::object*> targets;
    targets.reserve(r->pairs.size());
    previous.reserve(r->pairs.size());
    for (PairLink& link : r->pairs)
        targets.push_back(link.added ? &params_link(link.held) : &link.held);
    for (nb::object* target : targets) previous.push_back(std::exchange(*target, nb::borrow(params)));
    return previous;
}

}  // namespace links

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

}  // namespace

nb::list instance_dict_list(nb::handle obj, const char* key, bool* created) {
    if (created) *created = false;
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
    if (created) *created = true;
    return fresh;
}

void drop_attribute(nb::handle obj, const char* key) noexcept {
    PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (dict == nullptr || PyDict_DelItemString(dict, key) != 0) PyErr_Clear();
    Py_XDECREF(dict);
}

nb::list get_params_cell(nb::handle batch) {
    nb::list cell = instance_dict_list(batch, "_params_cell");
    if (PyList_GET_SIZE(cell.ptr()) == 0) list_append(cell, Py_None);
    return cell;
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

}  // namespace vireon::py
