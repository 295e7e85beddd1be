// The fields of an exact numpy.ndarray, read from the array object itself:
// its data, dimensions, strides and dtype.  NumPy's array struct has kept
// this head since its first release and documents it in its C headers; it
// is used only after a check on arrays made for the purpose agreed with
// what NumPy's own attributes say.
#pragma once

#include "refs.hpp"

namespace kestrin {

struct ArrayFields {
    char *data;
    int ndim;
    const Py_ssize_t *shape;
    const Py_ssize_t *strides;
    PyObject *dtype;  // borrowed
};

// The fields of `obj` when it is an exact numpy.ndarray and the layout has
// been checked; false otherwise (no exception).  The pointers are valid
// only until the next call into Python.
bool exact_array_fields(PyObject *obj, ArrayFields &out) noexcept;

// Checks the layout on arrays built by `np` (the module NumPy itself) and
// turns the reads on when it agrees; a NumPy it does not agree with keeps
// them off.  Never fails: any error only keeps them off.
void check_array_fields(PyObject *np, PyTypeObject *ndarray) noexcept;

}  // namespace kestrin
