// NumPy's C API as the records use it.  Every unit that reads or makes
// arrays includes NumPy's headers through this one; `numpy_api.cpp` is the
// unit that imports the API table, once, in the module body right after
// `import numpy`.  It also records the objects of NumPy's own that the
// shortcuts compare against: its `asarray` and `empty` as its C module
// defines them, its int64 scalar type, and the float64 and int64 dtypes.
#pragma once

#include "refs.hpp"

// The API of the NumPy the module is built against, with nothing deprecated,
// limited to what the oldest NumPy that pyproject.toml admits at run time
// (1.23) provides.
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL kestrin_numpy_api
#ifndef KS_NUMPY_API_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace kestrin {

// The two element types the records convert their arrays to.
enum class ArrayType { float64, int64 };

// Imports NumPy's C API (a no-op once it is imported) and records NumPy's
// own objects.  False with NumPy's own exception set when the API cannot be
// had (no NumPy, or a stand-in for it that has no C module behind it).
bool import_numpy_api() noexcept;

// NumPy's own objects; valid once `import_numpy_api` has succeeded.
struct NumpyOwn {
    PyCFunction asarray = nullptr;  // the C function of numpy.asarray, or NULL
    PyCFunction empty = nullptr;    // the C function of numpy.empty, or NULL
    PyTypeObject *int64 = nullptr;  // numpy.int64, the scalar type
    PyArray_Descr *float64_descr = nullptr;
    PyArray_Descr *int64_descr = nullptr;
    bool float64_is_float = false;  // numpy.float64 is laid out as a float
};
extern NumpyOwn numpy_own;

// Whether `function` is NumPy's own built-in function recorded as `own`
// (a function of the C module whose API the module uses, not a wrapper, a
// mock or a stand-in bound in its place).
inline bool is_numpy_function(PyObject *function, PyCFunction own) noexcept
{
    return own != nullptr && PyCFunction_Check(function) &&
           PyCFunction_GET_FUNCTION(function) == own;
}

// NumPy's own dtype object of the target.
inline PyArray_Descr *target_descr(ArrayType type) noexcept
{
    return type == ArrayType::float64 ? numpy_own.float64_descr : numpy_own.int64_descr;
}

// Whether `obj` is an exact ndarray whose dtype is NumPy's own object for
// the target, which NumPy's own conversion to it returns unchanged.
inline bool exact_array_of(PyObject *obj, ArrayType type) noexcept
{
    return PyArray_CheckExact(obj) &&
           PyArray_DESCR(reinterpret_cast<PyArrayObject *>(obj)) == target_descr(type);
}

// Whether `obj` is an exact ndarray of native doubles.
inline bool exact_native_double_array(PyObject *obj) noexcept
{
    if (!PyArray_CheckExact(obj)) {
        return false;
    }
    const PyArray_Descr *descr = PyArray_DESCR(reinterpret_cast<PyArrayObject *>(obj));
    return descr->type_num == NPY_DOUBLE && PyArray_ISNBO(descr->byteorder);
}

// A new C-ordered array of the target type and shape `dims`, made by NumPy
// (fresh, owning its data, writeable), its contents unset.
Ref new_array(int ndim, const npy_intp *dims, ArrayType type) noexcept;

}  // namespace kestrin
