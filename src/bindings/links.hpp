// Lifetime links between Python objects.
//
// Native objects hold plain pointers to objects that Python owns. These rules keep every
// pointed-to object alive for as long as native code can read it, and no longer:
//
//  1. Every pair has one owner: the SeqPair object its constructor made, or the batch whose
//     add_many built it. The owner holds the AlignParams object the pair points to now, and
//     only that one. Whoever changes the pair's parameters (set_params on any Python object
//     of the pair, set_params of any batch that holds it) replaces that link, which releases
//     the previous object unless something else holds it.
//  2. A SeqPair object also holds the parameters it was built with, for its whole life.
//  3. A batch holds every pair object passed to add, one link per call.
//  4. An object that refers to a native object living inside another one holds that other
//     object: the object batch[i] hands out for a pair the batch built holds the batch, and
//     the gradient read from BatchResult.grad holds the result.
//
// One mechanism carries every link: a record per Python object, kept in a table of this
// file, never in the instance dictionary, so no edit of an attribute (del, assignment,
// __dict__.clear()) changes a link. The classes whose objects hold links (pairs, batches,
// AlignParams) get their own tp_traverse, which visits the instance dictionary, the type and
// every link, so the cycle collector sees each link; and their own tp_clear (run only on
// garbage about to be freed), which empties the dictionary and makes a batch drop all its
// pairs with their links. Every cycle passes through a dictionary or a link of rule 3 (those
// of rules 1 and 2 end at parameters, which hold nothing but their dictionary if a subclass
// gives them one, and those of rule 4 at a batch or a result), so every cycle is collected.
// An object's record is released only after nanobind has destroyed the object and its
// native side, so native objects are gone before what they pointed to is released; records
// freed by that release are released in turn by a loop, not by recursion, so a chain of
// links of any length is freed without exhausting the stack.
//
// The hidden instance attributes show the links to Python code and hold nothing native code
// relies on: _params (a pair object: the parameters of its last set_params), _params_cell (a
// batch: [parameters of its last set_params], [None] before one), _keepalive (a batch: the
// pair objects passed to add), _owned_params (a batch: the parameters of each completed
// add_many), _owner (an object batch[i] made: the batch).
#pragma once

#include <cstddef>
#include <vector>

#include <nanobind/nanobind.h>

#include "batch/seq_pair_batch.hpp"

namespace vireon::py {

namespace nb = nanobind;

namespace links {

// ---- the classes whose objects hold links ----

namespace detail {
int traverse(PyObject* self, visitproc visit, void* arg, Py_ssize_t dict_offset);
void clear_dict(PyObject* self, Py_ssize_t dict_offset) noexcept;
// Drops the links of rule 3 (and the other links of a batch); forget_pairs first empties
// the native batch's list of pairs, so no pair pointer outlives its link.
void clear_batch(PyObject* self, void (*forget_pairs)(PyObject*) noexcept) noexcept;
void take_over_dealloc(nb::handle cls);

// Per bound class: the dictionary offset of the class itself (a Python subclass that adds a
// dictionary visits and clears that one itself).
template <class Native>
inline Py_ssize_t dict_offset = 0;

template <class Native>
int traverse_of(PyObject* self, visitproc visit, void* arg) {
    return traverse(self, visit, arg, dict_offset<Native>);
}

template <class X>
struct is_batch : std::false_type {};
template <class T>
struct is_batch<SeqPairBatchT<T>> : std::true_type {};

template <class Native>
int clear_of(PyObject* self) {
    if constexpr (is_batch<Native>::value) {
        clear_batch(self, [](PyObject* obj) noexcept {
            if (!nb::inst_ready(obj)) return;
            Native* batch = nb::inst_ptr<Native>(obj);
            batch->pairs.clear();   // the owned pairs stay in owned_pairs until destruction
            batch->distinct_checked = true;
        });
    }
    clear_dict(self, dict_offset<Native>);
    return 0;
}
}  // namespace detail

// nb::type_slots argument of the class_ that binds Native.
template <class Native>
const PyType_Slot* type_slots() noexcept {
    static const PyType_Slot slots[] = {
        {Py_tp_traverse, reinterpret_cast<void*>(&detail::traverse_of<Native>)},
        {Py_tp_clear, reinterpret_cast<void*>(&detail::clear_of<Native>)},
        {0, nullptr}};
    return slots;
}

// Right after the class_ of Native is made: records its dictionary and releases each object's
// links after the object is destroyed.
template <class Native>
void adopt(nb::handle cls) {
    detail::dict_offset<Native> = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dictoffset;
    detail::take_over_dealloc(cls);
}

// ---- the links ----

// Makes the (empty) record of obj; the only step that can fail for want of memory, so call
// it before the native change that the links will protect.
void prepare(nb::handle obj);

// Rules 1 and 2 for a new SeqPair object built with params (after prepare). Never fails.
void pair_built(nb::handle pair_obj, nb::handle params) noexcept;

// Rule 1: the link through which the owner of the pair behind pair_obj holds that pair's
// parameters. Throws std::logic_error, changing nothing, for an object that carries no
// links (every SeqPair object and every object batch[i] hands out carries them).
nb::object& params_link(nb::handle pair_obj);

// Rule 4 for obj, which refers into owner's native object (for a pair a batch built, at
// position in the batch). Call prepare(obj) first. Never fails.
void set_owner(nb::handle obj, nb::handle owner, std::size_t position) noexcept;

// Room for count more pairs in batch's links (may fail); then the two ways pairs join,
// which never fail once the room is there: a pair object passed to add (rule 3), or count
// pairs built by add_many with params (rule 1).
void reserve_pairs(nb::handle batch, std::size_t count);
void pair_added(nb::handle batch, nb::handle pair_obj) noexcept;
void pairs_built(nb::handle batch, std::size_t count, nb::handle params) noexcept;
// Undoes the last pair_added.
void drop_last_pair(nb::handle batch) noexcept;

// Rule 1 for set_params of a batch: every pair of the batch now points to params, so every
// pair's link holds it. Returns the objects the links held before; drop them only once the
// pairs point to params. Fails (for want of memory) before changing anything.
std::vector<nb::object> repoint_batch(nb::handle batch, nb::handle params);

}  // namespace links

// ---- the hidden attributes that show the links ----

// The list stored under key in obj's instance dictionary, created empty when absent (and
// then *created set, when given). A value that user code put there in place of the list
// raises TypeError naming the attribute; a failing dictionary access raises the pending
// Python error.
nb::list instance_dict_list(nb::handle obj, const char* key, bool* created = nullptr);
// Removes the attribute key of obj if it is there; never raises (the undo of a creation).
void drop_attribute(nb::handle obj, const char* key) noexcept;

// The batch's _params_cell list, with its one slot guaranteed (None until set_params).
nb::list get_params_cell(nb::handle batch);

// list[0] = value for a list of at least one entry; returns what slot 0 held. Never fails.
nb::object swap_slot(nb::handle list, nb::handle value) noexcept;

// list.append(item); the caller keeps its own reference. Raises the pending error.
void list_append(nb::handle list, nb::handle item);
// Removes the last entry of list (the undo of list_append); never raises.
void list_pop_last(nb::handle list) noexcept;

// obj.name = value, the caller keeping its own reference to value.
void setattr_keep(nb::handle obj, const char* name, nb::handle value);

}  // namespace vireon::py
