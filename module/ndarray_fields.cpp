// Reads of an exact ndarray's own fields, behind a check at import.
#include "ndarray_fields.hpp"

namespace kestrin {

namespace {

// The head of NumPy's array object (PyArrayObject_fields).
struct ArrayHead {
    PyObject_HEAD char *data;
    int nd;
    Py_ssize_t *dimensions;
    Py_ssize_t *strides;
    PyObject *base;
    PyObject *descr;
    int flags;
};

PyTypeObject *checked_ndarray = nullptr;  // set once the layout agreed

// Whether the fields of `array` are what its attributes and its buffer say.
bool agrees(PyObject *array) noexcept
{
    const auto *head = reinterpret_cast<const ArrayHead *>(array);
    Ref ndim = Ref::steal(PyObject_GetAttrString(array, "ndim"));
    Ref shape = Ref::steal(PyObject_GetAttrString(array, "shape"));
    Ref strides = Ref::steal(PyObject_GetAttrString(array, "strides"));
    Ref dtype = Ref::steal(PyObject_GetAttrString(array, "dtype"));
    if (!ndim || !shape || !strides || !dtype || !PyTuple_Check(shape.get()) ||
        !PyTuple_Check(strides.get())) {
        return false;
    }
    const Py_ssize_t nd = PyTuple_GET_SIZE(shape.get());
    if (PyLong_AsLong(ndim.get()) != head->nd || head->nd != nd ||
        PyTuple_GET_SIZE(strides.get()) != nd || head->descr != dtype.get()) {
        return false;
    }
    for (Py_ssize_t k = 0; k < nd; ++k) {
        if (PyLong_AsSsize_t(PyTuple_GET_ITEM(shape.get(), k)) != head->dimensions[k] ||
            PyLong_AsSsize_t(PyTuple_GET_ITEM(strides.get(), k)) != head->strides[k]) {
            return false;
        }
    }
    Py_buffer view;
    if (PyObject_GetBuffer(array, &view, PyBUF_STRIDES) < 0) {
        return false;
    }
    const bool same = view.buf == head->data;
    PyBuffer_Release(&view);
    return same && !PyErr_Occurred();
}

}  // namespace

bool exact_array_fields(PyObject *obj, ArrayFields &out) noexcept
{
    if (checked_ndarray == nullptr || Py_TYPE(obj) != checked_ndarray) {
        return false;
    }
    const auto *head = reinterpret_cast<const ArrayHead *>(obj);
    out = {head->data, head->nd, head->dimensions, head->strides, head->descr};
    return true;
}

void check_array_fields(PyObject *np, PyTypeObject *ndarray) noexcept
{
    checked_ndarray = nullptr;
    // A C-ordered matrix, a strided transposed view of another, a
    // zero-dimensional array and an integer vector.
    Ref matrix = Ref::steal(PyObject_CallMethod(np, "empty", "((ii))", 3, 2));
    Ref other = Ref::steal(PyObject_CallMethod(np, "empty", "((ii))", 5, 3));
    Ref transposed = other ? Ref::steal(PyObject_GetAttrString(other.get(), "T")) : Ref{};
    Ref two = Ref::steal(PyLong_FromLong(2));
    Ref every_other = two ? Ref::steal(PySlice_New(nullptr, nullptr, two.get())) : Ref{};
    Ref view = transposed && every_other
                   ? Ref::steal(PyObject_GetItem(transposed.get(), every_other.get()))
                   : Ref{};
    Ref scalar = Ref::steal(PyObject_CallMethod(np, "asarray", "(d)", 1.5));
    Ref vector = Ref::steal(PyObject_CallMethod(np, "arange", "(i)", 4));
    bool all = true;
    for (const Ref *probe : {&matrix, &view, &scalar, &vector}) {
        all = all && *probe && Py_TYPE(probe->get()) == ndarray && agrees(probe->get());
    }
    PyErr_Clear();
    if (all) {
        checked_ndarray = ndarray;
    }
}

}  // namespace kestrin
