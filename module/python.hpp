// The C-API steps that the units share, in the module's own result
// convention (see refs.hpp): type lookups, module-level names, attributes,
// items and small containers.
#pragma once

#include "build_config.hpp"
#include "refs.hpp"

namespace kestrin {

// Fresh reads.  The method bodies do what the Python they replace does, and
// that code reads a field (`self.loc`) or a module-level name (`np`) afresh
// at each use: any call into Python in between (a property, __getattr__,
// NumPy's own code, a formatting) may rebind it.  So a body that uses such a
// value twice reads it twice, through the helpers below, and never keeps the
// first read for the second use; where that is not obvious, a comment at
// the second read says so ("read afresh").

// The dictionary of `type` (a strong reference; NULL with an exception set
// only where the running version can fail to give it).
inline Ref type_dict(PyTypeObject *type) noexcept
{
#if KS_PY312
    return Ref::steal(PyType_GetDict(type));
#else
    return Ref::borrow(type->tp_dict);
#endif
}

// `name` as the attribute lookup finds it on `type`: the first entry along
// the MRO, borrowed, or NULL with no exception set (an error of the lookup
// counts as not found).  It can run Python code (a namespace key of a str
// subclass is compared by its __eq__).
PyObject *find_on_type(PyTypeObject *type, PyObject *name) noexcept;

// Whether `dict` is an exact dict whose keys are all exact str, so that a
// lookup in it compares nothing through Python code.
bool exact_str_keys(PyObject *dict) noexcept;

// Looks `name` up as a module-level name: the module dictionary `globals`
// first, then the builtins.  NameError when it is bound in neither.
Ref lookup_global(PyObject *globals, PyObject *name) noexcept;

// `getattr(obj, name)`.
inline Ref get_attr(PyObject *obj, PyObject *name) noexcept
{
    return Ref::steal(PyObject_GetAttr(obj, name));
}

// `obj[key]`.
inline Ref get_item(PyObject *obj, PyObject *key) noexcept
{
    return Ref::steal(PyObject_GetItem(obj, key));
}

// `obj.<name>()`.
inline Ref call_method(PyObject *obj, PyObject *name) noexcept
{
    return Ref::steal(PyObject_CallMethodNoArgs(obj, name));
}

// `module.<name>` for a module-level name such as `np.asarray`: read from
// the module dictionary directly when `module` is a plain module (what
// getattr would find there), otherwise by getattr.
Ref module_attr(PyObject *module, PyObject *name) noexcept;

// The tuple (first, second) of two floats.
Ref float_pair(double first, double second) noexcept;

// `seq[index]` for a small non-negative index.
Ref get_index(PyObject *seq, Py_ssize_t index) noexcept;

// `obj.shape[index]`.
Ref shape_item(PyObject *obj, Py_ssize_t index) noexcept;

// `len(obj)` as an int object.
Ref length_of(PyObject *obj) noexcept;

// `value <op> number` for a small int `number` and a rich comparison `op`
// (Py_EQ, Py_GE, ...): 1, 0, or -1 with an exception set.  An exact int is
// compared by its value, which is what its comparison does; anything else
// through its own comparison with the int `number`.
int compare_with_int(PyObject *value, long number, int op) noexcept;

}  // namespace kestrin
