// Operations shared by the module body and the record methods.
#include "kestrin.hpp"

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

Ref new_dict(Py_ssize_t size) noexcept
{
    return Ref::steal(_PyDict_NewPresized(size));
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
    Ref shape = get_attr(obj, names.shape);
    if (!shape) {
        return {};
    }
    return get_index(shape.get(), index);
}

PyObject *first_dimension(PyObject *self, PyObject *field) noexcept
{
    Ref value = get_attr(self, field);
    if (!value) {
        return nullptr;
    }
    if (numpy_cache.ndarray != nullptr && Py_TYPE(value.get()) == numpy_cache.ndarray) {
        // len() of an exact ndarray is its shape[0], without building the
        // shape tuple; a zero-dimensional array has no length, and its
        // empty shape gives the IndexError below.
        Py_ssize_t length = PyObject_Length(value.get());
        if (length >= 0) {
            return PyLong_FromSsize_t(length);
        }
        PyErr_Clear();
    }
    return shape_item(value.get(), 0).release();
}

bool copy_attribute(PyObject *result, PyObject *self, PyObject *name) noexcept
{
    Ref value = get_attr(self, name);
    return value && PyDict_SetItem(result, name, value.get()) == 0;
}

bool copy_unless_none(PyObject *result, PyObject *self, PyObject *name) noexcept
{
    Ref value = get_attr(self, name);
    if (!value) {
        return false;
    }
    return value.get() == Py_None || copy_attribute(result, self, name);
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

Ref import_from(PyObject *module, PyObject *name) noexcept
{
    Ref value = get_attr(module, name);
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return value;
    }
    PyErr_Clear();
    // A submodule that is imported but not yet set as an attribute of its
    // package (a circular import) is found in sys.modules.
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) {
        PyErr_Clear();
    }
    else {
        Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), name));
        if (!full_name) {
            return {};
        }
        value = Ref::steal(PyImport_GetModule(full_name.get()));
        if (value || PyErr_Occurred()) {
            return value;
        }
    }
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return {};
}

PyObject *int_result(PyObject *value) noexcept
{
    Ref owned = Ref::steal(value);
    if (!owned || value == Py_None || PyLong_CheckExact(value)) {
        return owned.release();
    }
    if (PyNumber_Check(value)) {
        return PyNumber_Long(value);
    }
    PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", "int", Py_TYPE(value)->tp_name);
    return nullptr;
}

}  // namespace kestrin
