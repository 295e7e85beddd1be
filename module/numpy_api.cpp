// NumPy's C API, imported once, and NumPy's own objects (see numpy_api.hpp).
#define KS_NUMPY_API_IMPORT
#include "numpy_api.hpp"

#include <cstring>

namespace kestrin {

NumpyOwn numpy_own{};

namespace {

// The C function of `module.<name>` when it is a built-in function that the
// module itself defines under that name; NULL (no exception) otherwise.
PyCFunction own_function(PyObject *module, const char *name) noexcept
{
    Ref function = Ref::steal(PyObject_GetAttrString(module, name));
    if (!function) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *f = function.get();
    if (!PyCFunction_Check(f) || PyCFunction_GET_SELF(f) != module) {
        return nullptr;
    }
    const PyMethodDef *def = reinterpret_cast<PyCFunctionObject *>(f)->m_ml;
    if (def == nullptr || def->ml_name == nullptr || std::strcmp(def->ml_name, name) != 0) {
        return nullptr;
    }
    return PyCFunction_GET_FUNCTION(f);
}

// NumPy's C module (the one that exports the API table now in use), whose
// functions are NumPy's own; NULL (no exception) when it cannot be told.
Ref api_module() noexcept
{
    for (const char *name : {"numpy._core._multiarray_umath", "numpy.core._multiarray_umath"}) {
        Ref module = Ref::steal(PyImport_ImportModule(name));
        Ref capsule =
            module ? Ref::steal(PyObject_GetAttrString(module.get(), "_ARRAY_API")) : Ref{};
        if (capsule && PyCapsule_CheckExact(capsule.get()) &&
            PyCapsule_GetPointer(capsule.get(), nullptr) == static_cast<void *>(PyArray_API)) {
            return module;
        }
        PyErr_Clear();
    }
    return {};
}

// Records NumPy's own functions, types and dtypes.  A NumPy whose
// functions cannot be identified only loses the shortcuts that need them.
bool record_numpy_own() noexcept
{
    NumpyOwn own;
    own.float64_descr = PyArray_DescrFromType(NPY_DOUBLE);
    own.int64_descr = PyArray_DescrFromType(NPY_INT64);
    if (own.float64_descr == nullptr || own.int64_descr == nullptr) {
        Py_XDECREF(own.float64_descr);
        Py_XDECREF(own.int64_descr);
        return false;
    }
    own.int64 = own.int64_descr->typeobj;
    own.float64_is_float = PyType_IsSubtype(&PyDoubleArrType_Type, &PyFloat_Type) &&
                           PyDoubleArrType_Type.tp_basicsize == PyFloat_Type.tp_basicsize;
    if (Ref module = api_module()) {
        own.asarray = own_function(module.get(), "asarray");
        own.empty = own_function(module.get(), "empty");
    }
    // The descriptors of NumPy's built-in types live as long as NumPy: the
    // references taken here are kept for the process.
    Py_XDECREF(numpy_own.float64_descr);
    Py_XDECREF(numpy_own.int64_descr);
    numpy_own = own;
    return true;
}

}  // namespace

bool import_numpy_api() noexcept
{
    // _import_array() leaves NumPy's own exception set on failure and prints
    // nothing (NumPy's import_array macros print the error).
    // A failed import can leave the table set (its version checks come
    // after it): it is only kept once they have passed.
    if (PyArray_API == nullptr && _import_array() < 0) {
        PyArray_API = nullptr;
        return false;
    }
    return numpy_own.int64 != nullptr || record_numpy_own();
}

Ref new_array(int ndim, const npy_intp *dims, ArrayType type) noexcept
{
    PyArray_Descr *descr = target_descr(type);
    Py_INCREF(descr);  // PyArray_NewFromDescr steals it
    return Ref::steal(PyArray_NewFromDescr(&PyArray_Type, descr, ndim, const_cast<npy_intp *>(dims),
                                           nullptr, nullptr, 0, nullptr));
}

}  // namespace kestrin
