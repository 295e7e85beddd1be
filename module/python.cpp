// The C-API steps that the units share (see python.hpp).
#include "python.hpp"

#define KS_READS_CPYTHON_LAYOUTS
#include "cpython_internals.hpp"
#include "names.hpp"
#include "platform.hpp"

namespace kestrin {

// `name` as the attribute lookup finds it on `type`: the first entry along
// the MRO, borrowed, or NULL with no exception set (an error of the lookup
// counts as not found).  Where the interpreter's internals are known, that
// is the lookup the attribute lookup itself makes, through the type's
// attribute cache; elsewhere the same walk is made over the dictionaries of
// `type->tp_mro` with public calls.
PyObject *find_on_type(PyTypeObject *type, PyObject *name) noexcept
{
#if KS_CPYTHON_INTERNALS
    return internals::type_lookup(type, name);
#else
    PyObject *mro = type->tp_mro;
    if (mro == nullptr) {
        return nullptr;
    }
    Ref keep_mro = Ref::borrow(mro);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyTypeObject *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
        Ref dict = type_dict(base);
        PyObject *found = dict ? PyDict_GetItemWithError(dict.get(), name) : nullptr;
        if (found != nullptr) {
            return found;  // borrowed: the type's dictionary holds it
        }
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
    }
    return nullptr;
#endif
}

bool exact_str_keys(PyObject *dict) noexcept
{
#if KS_CPYTHON_INTERNALS
    return internals::str_keys_only(dict);
#else
    if (!PyDict_CheckExact(dict)) {
        return false;
    }
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
#endif
}

// The interpreter's NameError for a missing global: its text, and the name
// itself as the exception's `name`, which the traceback's suggestions read.
KS_NOINLINE static void raise_name_error(PyObject *name) noexcept
{
    Ref message = Ref::steal(PyUnicode_FromFormat("name '%U' is not defined", name));
    if (!message) {
        return;
    }
    Ref error = Ref::steal(PyObject_CallOneArg(PyExc_NameError, message.get()));
    if (error && PyObject_SetAttrString(error.get(), "name", name) == 0) {
        PyErr_SetObject(PyExc_NameError, error.get());
    }
}

Ref lookup_global(PyObject *globals, PyObject *name) noexcept
{
    PyObject *value = PyDict_GetItemWithError(globals, name);
    if (value != nullptr || PyErr_Occurred()) {
        return Ref::borrow(value);
    }
    value = PyDict_GetItemWithError(builtins_dict(), name);
    if (value != nullptr || PyErr_Occurred()) {
        return Ref::borrow(value);
    }
    raise_name_error(name);
    return {};
}

Ref module_attr(PyObject *module, PyObject *name) noexcept
{
    if (PyModule_CheckExact(module)) {
        // The module type defines no attribute of such a name, so getattr
        // would return the dictionary entry.
        PyObject *value = PyDict_GetItemWithError(PyModule_GetDict(module), name);
        if (value != nullptr) {
            return Ref::borrow(value);
        }
        if (PyErr_Occurred()) {
            return {};
        }
    }
    return get_attr(module, name);
}

Ref float_pair(double first, double second) noexcept
{
    Ref a = Ref::steal(PyFloat_FromDouble(first));
    Ref b = a ? Ref::steal(PyFloat_FromDouble(second)) : Ref{};
    Ref pair = b ? Ref::steal(PyTuple_New(2)) : Ref{};
    if (pair) {
        PyTuple_SET_ITEM(pair.get(), 0, a.release());
        PyTuple_SET_ITEM(pair.get(), 1, b.release());
    }
    return pair;
}

Ref get_index(PyObject *seq, Py_ssize_t index) noexcept
{
    if (PyTuple_CheckExact(seq)) {
        if (index < PyTuple_GET_SIZE(seq)) {
            return Ref::borrow(PyTuple_GET_ITEM(seq, index));
        }
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return {};
    }
    Ref key = Ref::steal(PyLong_FromSsize_t(index));
    if (!key) {
        return {};
    }
    return Ref::steal(PyObject_GetItem(seq, key.get()));
}

Ref shape_item(PyObject *obj, Py_ssize_t index) noexcept
{
    return get_attr(obj, names.shape).then(get_index, index);
}

Ref length_of(PyObject *obj) noexcept
{
    Py_ssize_t length = PyObject_Length(obj);
    if (length < 0) {
        return {};
    }
    return Ref::steal(PyLong_FromSsize_t(length));
}

int compare_with_int(PyObject *value, long number, int op) noexcept
{
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        const long held = PyLong_AsLongAndOverflow(value, &overflow);
        // Beyond a long, its sign orders it.
        const int order = overflow != 0 ? overflow : (held > number) - (held < number);
        switch (op) {
        case Py_LT:
            return order < 0;
        case Py_LE:
            return order <= 0;
        case Py_EQ:
            return order == 0;
        case Py_NE:
            return order != 0;
        case Py_GT:
            return order > 0;
        default:
            return order >= 0;
        }
    }
    Ref expected = Ref::steal(PyLong_FromLong(number));
    return expected ? PyObject_RichCompareBool(value, expected.get(), op) : -1;
}

}  // namespace kestrin
