// The C-API operations that the units share, in the module's own result
// convention (see refs.hpp): module-level names, attributes, items, imports,
// small containers, and the constants that the tables describe.
#pragma once

#include "refs.hpp"

namespace kestrin {

// Fresh reads.  The method bodies do what the Python they replace does, and
// that code reads a field (`self.loc`) or a module-level name (`np`) afresh
// at each use: any call into Python in between (a property, __getattr__,
// NumPy's own code, a formatting) may rebind it.  So a body that uses such a
// value twice reads it twice, through the helpers below, and never keeps the
// first read for the second use; the second read is named `..._again` where
// that is not obvious.

// The dictionary of `type` (a strong reference; NULL with an exception set
// only where the running version can fail to give it).
inline Ref type_dict(PyTypeObject *type) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyType_GetDict(type));
#else
    return Ref::borrow(type->tp_dict);
#endif
}

// Looks `name` up as a module-level name: the module dictionary `globals`
// first, then the builtins.  NameError when it is bound in neither.
Ref lookup_global(PyObject *globals, PyObject *name) noexcept;

// Whether `dict` is an exact dict whose keys are all exact str, so that a
// lookup in it compares nothing through Python code.
bool exact_str_keys(PyObject *dict) noexcept;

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

// A new dict with room for `size` entries.
Ref new_dict(Py_ssize_t size) noexcept;

// The tuple (first, second) of two floats.
Ref float_pair(double first, double second) noexcept;

// `seq[index]` for a small non-negative index.
Ref get_index(PyObject *seq, Py_ssize_t index) noexcept;

// `obj.shape[index]`.
Ref shape_item(PyObject *obj, Py_ssize_t index) noexcept;

// `len(obj)` as an int object.
Ref length_of(PyObject *obj) noexcept;

// result[<name>] = self.<name> (read as fields.hpp says); false with an
// exception set.
bool copy_attribute(PyObject *result, PyObject *self, PyObject *name) noexcept;

// result[<name>] = self.<name>, only when it is not None, the field read
// afresh for the entry.  False with an exception set.
bool copy_unless_none(PyObject *result, PyObject *self, PyObject *name) noexcept;

// `__import__(name, globals, locals, fromlist, 0)` through the builtins, so
// that an importer installed there is honoured.  `locals` and `fromlist`
// may be NULL for None.
Ref import_module(PyObject *name, PyObject *globals, PyObject *locals, PyObject *fromlist) noexcept;

// `from <module> import <name>` as the module body does it: the attribute
// of the imported module, or the entry "<module>.<name>" of sys.modules
// when the attribute is missing; else ImportError "cannot import name
// <name>".
Ref import_from(PyObject *module, PyObject *name) noexcept;

// `from <module> import <name>` as the import statement of the running
// interpreter does it, with its ImportError (its text, `name`, `path` and,
// from 3.12 on, `name_from`) when neither is found.
Ref import_name_from(PyObject *module, PyObject *name) noexcept;

// A constant as a table describes it: a parameter's default, a value of the
// plot.  Built by `make_constant`, through the helpers of `constant::`.
struct ConstantDef {
    enum class Kind {
        absent,         // no value: a parameter without a default
        none,           // None
        true_value,     // True
        text,           // str(text)
        interned,       // the interned str(text)
        real,           // float(real)
        integer,        // int(integer)
        integer_pair,   // (int(integer), int(second))
        interned_list,  // tuple of the interned words of `text`, split at spaces
    };
    Kind kind = Kind::absent;
    const char *text = nullptr;
    double real = 0.0;
    long integer = 0;
    long second = 0;
};

namespace constant {
constexpr ConstantDef none()
{
    return {.kind = ConstantDef::Kind::none};
}
constexpr ConstantDef true_value()
{
    return {.kind = ConstantDef::Kind::true_value};
}
constexpr ConstantDef text(const char *t)
{
    return {.kind = ConstantDef::Kind::text, .text = t};
}
constexpr ConstantDef interned(const char *t)
{
    return {.kind = ConstantDef::Kind::interned, .text = t};
}
constexpr ConstantDef real(double x)
{
    return {.kind = ConstantDef::Kind::real, .real = x};
}
constexpr ConstantDef integer(long i)
{
    return {.kind = ConstantDef::Kind::integer, .integer = i};
}
constexpr ConstantDef integer_pair(long a, long b)
{
    return {.kind = ConstantDef::Kind::integer_pair, .integer = a, .second = b};
}
constexpr ConstantDef interned_list(const char *words)
{
    return {.kind = ConstantDef::Kind::interned_list, .text = words};
}
}  // namespace constant

// The object that `def` describes.
Ref make_constant(const ConstantDef &def) noexcept;

}  // namespace kestrin
