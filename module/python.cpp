// The C-API operations that the units share (see python.hpp).
#include "python.hpp"

#include "cpython_internals.hpp"
#include "fields.hpp"
#include "names.hpp"

namespace kestrin {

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
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

bool exact_str_keys(PyObject *dict) noexcept
{
#ifdef KS_CPYTHON_INTERNALS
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

// A table sized once spares the bounding box the resize it would otherwise
// make as it fills the dict; where the interpreter's internals are not
// known, the public PyDict_New() gives the same dict, growing as it fills.
Ref new_dict(Py_ssize_t size) noexcept
{
#ifdef KS_CPYTHON_INTERNALS
    return Ref::steal(internals::new_presized_dict(size));
#else
    (void)size;
    return Ref::steal(PyDict_New());
#endif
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

bool copy_attribute(PyObject *result, PyObject *self, PyObject *name) noexcept
{
    Ref value = read_field(self, name);
    return value && PyDict_SetItem(result, name, value.get()) == 0;
}

bool copy_unless_none(PyObject *result, PyObject *self, PyObject *name) noexcept
{
    Ref value = read_field(self, name);
    if (!value || value.get() == Py_None) {
        return bool(value);
    }
    value = read_field(self, name);  // read afresh
    return value && PyDict_SetItem(result, name, value.get()) == 0;
}

Ref length_of(PyObject *obj) noexcept
{
    Py_ssize_t length = PyObject_Length(obj);
    if (length < 0) {
        return {};
    }
    return Ref::steal(PyLong_FromSsize_t(length));
}

Ref import_module(PyObject *name, PyObject *globals, PyObject *locals, PyObject *fromlist) noexcept
{
    PyObject *import = PyDict_GetItemWithError(builtins_dict(), names.dunder_import);
    if (import == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "__import__ not found");
        }
        return {};
    }
    Ref keep_import = Ref::borrow(import);
    Ref level = Ref::steal(PyLong_FromLong(0));
    if (!level) {
        return {};
    }
    PyObject *args[] = {name, globals, locals != nullptr ? locals : Py_None,
                        fromlist != nullptr ? fromlist : Py_None, level.get()};
    return Ref::steal(PyObject_Vectorcall(import, args, 5, nullptr));
}

namespace {

// A submodule that is imported but not yet set as an attribute of its
// package (a circular import) is found in sys.modules: sets `found` to the
// entry "<module_name>.<name>" and returns true, or returns true with an
// exception set; false when there is no such entry.
bool imported_submodule(PyObject *module_name, PyObject *name, Ref &found) noexcept
{
    Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", module_name, name));
    if (!full_name) {
        found = {};
        return true;
    }
    found = Ref::steal(PyImport_GetModule(full_name.get()));
    return found || PyErr_Occurred();
}

// Before 3.13 the import statement's error report ignores the errors of the
// lookups it makes for it; from 3.13 on only a missing attribute is ignored.
bool lookup_error_ignored() noexcept
{
#if PY_VERSION_HEX >= 0x030D0000
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return false;
    }
#endif
    PyErr_Clear();
    return true;
}

// Whether `module.__spec__._initializing` is true, as the import statement
// asks it: 1, 0, or -1 with an exception set (3.13 on).
int spec_initializing(PyObject *module) noexcept
{
    Ref spec = get_attr(module, names.dunder_spec);
    Ref initializing = spec ? get_attr(spec.get(), names.initializing) : Ref{};
    if (!initializing) {
        return lookup_error_ignored() ? 0 : -1;
    }
    int truth = PyObject_IsTrue(initializing.get());
#if PY_VERSION_HEX < 0x030D0000
    if (truth < 0) {
        PyErr_Clear();
        truth = 0;
    }
#endif
    return truth;
}

// The ImportError of `from <module> import <name>` when the module has no
// such attribute and no such submodule is imported, as the interpreter
// words it: "cannot import name 'x' from 'module' (location)", with `name`
// the module's name (None when it has none) and `path` its file.
void cannot_import(PyObject *module, PyObject *name, PyObject *module_name) noexcept
{
    PyObject *shown = module_name != nullptr ? module_name : names.unknown_module;
    Ref path = Ref::steal(PyModule_GetFilenameObject(module));
    Ref message;
    if (!path || !PyUnicode_Check(path.get())) {
        PyErr_Clear();
        path = {};
        message = Ref::steal(
            PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name, shown));
    }
    else {
        const int initializing = spec_initializing(module);
        if (initializing < 0) {
            return;
        }
        message = Ref::steal(PyUnicode_FromFormat(
            initializing ? "cannot import name %R from partially initialized module %R "
                           "(most likely due to a circular import) (%S)"
                         : "cannot import name %R from %R (%S)",
            name, shown, path.get()));
    }
    if (!message) {
        return;
    }
    PyErr_SetImportError(message.get(), module_name, path.get());
#if PY_VERSION_HEX >= 0x030C0000
    // The name asked for, which the traceback's suggestions read.
    PyObject *error = PyErr_GetRaisedException();
    if (error != nullptr && PyObject_SetAttr(error, names.name_from, name) < 0) {
        Py_DECREF(error);
        return;
    }
    PyErr_SetRaisedException(error);
#endif
}

}  // namespace

Ref import_from(PyObject *module, PyObject *name) noexcept
{
    Ref value = get_attr(module, name);
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return value;
    }
    PyErr_Clear();
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) {
        PyErr_Clear();
    }
    else if (imported_submodule(module_name.get(), name, value)) {
        return value;
    }
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return {};
}

Ref import_name_from(PyObject *module, PyObject *name) noexcept
{
    Ref value = get_attr(module, name);
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return value;
    }
    PyErr_Clear();
    Ref module_name = get_attr(module, names.dunder_name);
    if (!module_name && !lookup_error_ignored()) {
        return {};
    }
    if (module_name && !PyUnicode_Check(module_name.get())) {
        module_name = {};
    }
    if (module_name && imported_submodule(module_name.get(), name, value)) {
        return value;
    }
    cannot_import(module, name, module_name.get());
    return {};
}

Ref make_constant(const ConstantDef &def) noexcept
{
    using Kind = ConstantDef::Kind;
    switch (def.kind) {
    case Kind::none:
        return Ref::borrow(Py_None);
    case Kind::true_value:
        return Ref::borrow(Py_True);
    case Kind::text:
        return Ref::steal(PyUnicode_FromString(def.text));
    case Kind::interned:
        return Ref::steal(PyUnicode_InternFromString(def.text));
    case Kind::real:
        return Ref::steal(PyFloat_FromDouble(def.real));
    case Kind::integer:
        return Ref::steal(PyLong_FromLong(def.integer));
    case Kind::integer_pair:
        return Ref::steal(Py_BuildValue("(ll)", def.integer, def.second));
    case Kind::interned_list: {
        Ref words = Ref::steal(PyUnicode_FromString(def.text));
        Ref parts =
            words.then([](PyObject *w) { return Ref::steal(PyUnicode_Split(w, nullptr, -1)); });
        if (!parts) {
            return {};
        }
        const Py_ssize_t count = PyList_GET_SIZE(parts.get());
        Ref tuple = Ref::steal(PyTuple_New(count));
        for (Py_ssize_t i = 0; tuple && i < count; ++i) {
            PyObject *word = Py_NewRef(PyList_GET_ITEM(parts.get(), i));
            PyUnicode_InternInPlace(&word);
            PyTuple_SET_ITEM(tuple.get(), i, word);
        }
        return tuple;
    }
    case Kind::absent:
        break;
    }
    PyErr_SetString(PyExc_SystemError, "a table entry without a value");
    return {};
}

}  // namespace kestrin
