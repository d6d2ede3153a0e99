// Lifetime links between Python objects: the hidden instance-dictionary lists through which
// pairs and batches keep alive the Python objects behind their plain native pointers.
// Each link is made before the pointer it protects is stored (or taken back when storing
// fails), so no native pointer ever outlives its object.
#pragma once

#include <nanobind/nanobind.h>

namespace vireon::py {

namespace nb = nanobind;

// The list stored under key in obj's instance dictionary, created empty when absent. A value
// that user code put there in place of the list raises TypeError naming the attribute; a
// failing dictionary access raises the pending Python error.
nb::list instance_dict_list(nb::handle obj, const char* key);

// The batch's _params_cell list, with its one slot guaranteed (None until set_params).
nb::list get_params_cell(nb::handle batch);

// A one-slot list that only this layer can reach, one per pair or batch object: None at
// first use, released when the object dies. The parameters a pair or batch was last given
// are held here as well as in the visible attributes (_params, _params_cell), which user
// code can empty or replace while the native pointers still point to those parameters.
nb::list hidden_slot(nb::handle obj);

// list[0] = value for a list of at least one entry; returns what slot 0 held. Never fails.
nb::object swap_slot(nb::handle list, nb::handle value) noexcept;

// list.append(item); the caller keeps its own reference. Raises the pending error.
void list_append(nb::handle list, nb::handle item);
// Removes the last entry of list (the undo of list_append); never raises.
void list_pop_last(nb::handle list) noexcept;

// obj.name = value, the caller keeping its own reference to value.
void setattr_keep(nb::handle obj, const char* name, nb::handle value);

// The batch that owns the pair behind pair_obj: the _owner of a pair object that a batch
// handed out for a pair it built, else an empty object. Anything but a batch there raises
// TypeError.
nb::object owner_of(nb::handle pair_obj);

// For a pair object handed out by a batch for a pair the batch owns (it carries _owner):
// records params on that batch's _owned_params, so the parameters the owned pair is given
// live as long as the batch that keeps aligning with them, not only as long as this
// wrapper. Call it before the pair stores the pointer, once the parameters are known to be
// acceptable. Plain pair objects are left alone.
void keep_params_for_owner(nb::handle pair_obj, nb::handle params);

}  // namespace vireon::py
