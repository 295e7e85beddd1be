// Reading and storing a record's fields without the generic attribute
// lookup, where the lookup could not be told apart from the instance's own
// storage.  The interpreter keeps the attributes of most instances in a
// values array shared-keyed by their class (or, once asked for, in a
// dictionary); its own specialised instructions read them there, and so do
// the records' methods when nothing else could answer.
//
// The words the shortcuts of the module are described with:
//
//   runs nothing  No Python code can run during the step: no __eq__ of a
//                 dictionary key (every key involved is an exact str), no
//                 descriptor's __get__ or __set__, no __getattr__, and no
//                 allocation that could start a collection.  A shortcut is
//                 taken only for steps that run nothing on the path it
//                 stands for.
//   plain         A field read is plain when the type's attribute lookup is
//                 the generic one and the type holds no descriptor of the
//                 name that the read would call (at most a plain class value,
//                 such as a field's default, or a descriptor with only a
//                 __set__): the read gives what the instance's storage holds,
//                 else the class value.
//   stored        The value the instance's own storage holds for a name (the
//                 values array or the instance's dictionary), read where
//                 reading it runs nothing.
//   settled       A stored value whose type-level answer is remembered under
//                 the type's current version: reading the field again, with
//                 nothing run in between, gives this same object.
//   plain path    What the equivalent Python does, step by step (a read of
//                 `self.loc` for every `self.loc` it has); every shortcut is
//                 tested against it.
#pragma once

#include "build_config.hpp"
#include "refs.hpp"

#include <cstddef>
#include <span>

namespace kestrin {

// Whether reading a record's storage (`stored_fields`, `settled_field`)
// costs less than one attribute lookup: where the interpreter's own layout
// is read.  Elsewhere it goes through the instance's dictionary, which the
// interpreter then makes if it kept only values so far: worth it where one
// read stands for several lookups, not to spare a single one.
#if KS_CPYTHON_INTERNALS
inline constexpr bool storage_reads_are_cheap = true;
#else
inline constexpr bool storage_reads_are_cheap = false;
#endif

// Makes what reading `obj`'s storage needs, to be called before anything
// is decided on what the reads will find: where the interpreter's layout is
// read, nothing; elsewhere the instance's dictionary, which the interpreter
// makes if the instance kept only values so far, and so may run Python code
// (a collection).  Once it has succeeded, `stored_fields` and
// `settled_field` run nothing.  False, with no exception, when there is no
// storage to read.
bool storage_readable(PyObject *obj) noexcept;

// `getattr(obj, name)` for an exact str `name` (an interned name).  When the
// type's attribute lookup is the generic one and the type holds no
// descriptor of that name, the value is taken where that lookup would find
// it: the values the interpreter keeps for the instance, or its dictionary.
Ref read_field(PyObject *obj, PyObject *name) noexcept;

// What `stored_fields` found for one list of field names, on the last type
// it was asked about: one per call site.  No reference is held: the type's
// version tag, which no other type ever gets, tells whether it still holds.
inline constexpr std::size_t max_group_fields = 12;
struct FieldGroupSite {
    PyTypeObject *type = nullptr;
    unsigned int version = 0;  // 0: nothing known
    // Stores go into the instance's storage: the type stores attributes
    // generically and holds no descriptor of the names with a __set__.
    bool stores_plainly = false;
    Py_ssize_t index[max_group_fields] = {};  // each name's place in the shared keys
};

// What `stored_fields` can tell of the instance's dictionary besides the
// values, where the public calls read it: `dict` (borrowed) when it holds
// exactly the entries of the names, in any order, and nothing else.
struct WholeStorage {
    PyObject *dict = nullptr;
};

// The fields `names` of `obj` at once, each the object `read_field` would
// return, when every one of them is known to be read by the generic lookup
// from the values the interpreter keeps for the instance, with nothing else
// run: fills `out` with borrowed values and returns true.  Otherwise false,
// having read and run nothing (no exception), and the caller reads them one
// by one.  With `whole`, also says where the instance's dictionary holds
// exactly those fields.
bool stored_fields(PyObject *obj, std::span<PyObject *const> names, FieldGroupSite &group,
                   PyObject **out, WholeStorage *whole = nullptr) noexcept;

// Whether storing back into `obj` the very objects `stored_fields` has just
// read through `group` would put each where it was found, with nothing to see
// it: the type stores attributes generically, holds no descriptor of the
// names with a __set__, and no dictionary watcher watches the instance's
// dictionary.  Never where the interpreter's layout is not read.
bool stores_back_unseen(PyObject *obj, const FieldGroupSite &group) noexcept;

// Whether `obj.<name>` takes the generic lookup and the type holds no
// descriptor of the name that the read would call (at most a plain class
// value, such as a field's default).  Looking the name up on the type can
// run Python code (see `find_on_type`); the answer is remembered while the
// type's version is the one it was found under.
bool plain_field(PyObject *obj, PyObject *name) noexcept;

// `obj.<name>` where reading it is known to run nothing: the value the
// instance's storage holds (borrowed), when the type's answer for the name
// is remembered under its current version; else NULL, with nothing run and
// no exception.  Reading the field again, with nothing run in between,
// gives this same object.
PyObject *settled_field(PyObject *obj, PyObject *name) noexcept;

// Whether the type's answer for `name` is remembered under its current
// version and no lookup on the type can run Python code (every dictionary
// of its MRO has str keys only).
bool lookups_run_nothing(PyObject *obj, PyObject *name) noexcept;

// `setattr(obj, name, value)`, where `value` is what `read_field` has just
// returned for the same name, with nothing run since.  Where the
// interpreter's layout is read, the store is skipped when the value would go
// back where it is and nothing could see it: the type stores attributes
// generically, its lookups run nothing, the value is the field's settled
// value (see `settled_field`), the type holds no descriptor of the name with
// a __set__, and no dictionary watcher watches the instance's dictionary.
// False with an exception set.
bool store_back(PyObject *obj, PyObject *name, PyObject *value) noexcept;

// Checks, on an object made for the purpose, that this build reads instance
// storage as the interpreter keeps it; where it does not, every read takes
// the public lookup.  False with an exception set only when the check could
// not be run.
bool check_field_storage() noexcept;

}  // namespace kestrin
