// The import statement (see imports.hpp).
#include "imports.hpp"

#include "build_config.hpp"
#include "names.hpp"
#include "python.hpp"

namespace kestrin {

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
#if KS_PY313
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
#if !KS_PY313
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
#if KS_PY312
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

}  // namespace kestrin
