// Reading and storing a record's fields without the generic attribute
// lookup, where the lookup could not be told apart from the instance's own
// storage.  The interpreter keeps the attributes of most instances in a
// values array shared-keyed by their class (or, once asked for, in a
// dictionary); its own specialised instructions read them there, and so do
// the records' methods when nothing else could answer.
#pragma once

#include "refs.hpp"

namespace kestrin {

// `getattr(obj, name)` for an exact str `name` (an interned name).  When the
// type's attribute lookup is the generic one and the type holds no
// descriptor of that name, the value is taken where that lookup would find
// it: the values the interpreter keeps for the instance, or its dictionary.
Ref read_field(PyObject *obj, PyObject *name) noexcept;

// Whether reading `name` on `obj` is known to run nothing but that generic
// lookup, so that reading it again would give the very same object.
bool reads_plainly(PyObject *obj, PyObject *name) noexcept;

// `setattr(obj, name, value)`, where `read` is what `read_field` just
// returned for the same name: storing that very object back is skipped when
// the type stores attributes generically and holds nothing of that name (so
// the value came from the instance's storage and would go back there).
// False with an exception set.
bool store_field(PyObject *obj, PyObject *name, PyObject *value, PyObject *read) noexcept;

// Checks, on an object made for the purpose, that this build reads instance
// storage as the interpreter keeps it; where it does not, every read takes
// the public lookup.  False with an exception set only when the check could
// not be run.
bool check_field_storage() noexcept;

}  // namespace kestrin
