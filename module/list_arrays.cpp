// Nested lists of numbers into new arrays, without NumPy's discovery of
// their shape and type: the shape is found, a C-ordered array of it is made
// by NumPy's C API, and the numbers are written into it.
#include "list_arrays.hpp"

#include <cstdint>
#include <cstring>

namespace kestrin {

namespace {

constexpr long long float_exact = 1LL << 53;

// Whether `item` is a number the target holds exactly (no call into Python).
bool plain_number(PyObject *item, ArrayType type) noexcept
{
    if (PyFloat_CheckExact(item)) {
        return type == ArrayType::float64;
    }
    if (!PyLong_CheckExact(item)) {
        return false;
    }
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (overflow != 0) {
        return false;
    }
    return type == ArrayType::int64 || (value >= -float_exact && value <= float_exact);
}

// The shape of `value` when it is such a list: rows and columns (columns is
// -1 for a flat list); false otherwise.
bool plain_shape(PyObject *value, ArrayType type, Py_ssize_t *rows, Py_ssize_t *columns) noexcept
{
    if (!PyList_CheckExact(value) || PyList_GET_SIZE(value) == 0) {
        return false;
    }
    const Py_ssize_t n = PyList_GET_SIZE(value);
    PyObject *first = PyList_GET_ITEM(value, 0);
    if (!PyList_CheckExact(first)) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!plain_number(PyList_GET_ITEM(value, i), type)) {
                return false;
            }
        }
        *rows = n;
        *columns = -1;
        return true;
    }
    const Py_ssize_t m = PyList_GET_SIZE(first);
    if (m == 0) {
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *row = PyList_GET_ITEM(value, i);
        if (!PyList_CheckExact(row) || PyList_GET_SIZE(row) != m) {
            return false;
        }
        for (Py_ssize_t j = 0; j < m; ++j) {
            if (!plain_number(PyList_GET_ITEM(row, j), type)) {
                return false;
            }
        }
    }
    *rows = n;
    *columns = m;
    return true;
}

void write_number(PyObject *item, ArrayType type, char *to) noexcept
{
    if (type == ArrayType::float64) {
        double x = PyFloat_CheckExact(item) ? PyFloat_AS_DOUBLE(item)
                                            : static_cast<double>(PyLong_AsLongLong(item));
        std::memcpy(to, &x, sizeof x);
    }
    else {
        std::int64_t x = PyLong_AsLongLong(item);
        std::memcpy(to, &x, sizeof x);
    }
}

}  // namespace

Ref list_to_array(PyObject *value, ArrayType type) noexcept
{
    Py_ssize_t rows = 0, columns = 0;
    if (!plain_shape(value, type, &rows, &columns)) {
        return {};
    }
    const npy_intp dims[] = {rows, columns};
    Ref array = new_array(columns < 0 ? 1 : 2, dims, type);
    if (!array) {
        return {};
    }
    // Making the array may have run Python code (a collection can run
    // finalizers), so the list is looked at again as it is written; writing
    // runs nothing.  A list that changed goes back to NumPy's conversion.
    Py_ssize_t rows_now = 0, columns_now = 0;
    if (!plain_shape(value, type, &rows_now, &columns_now) || rows_now != rows ||
        columns_now != columns) {
        return {};
    }
    // A fresh C-ordered array of 8-byte items: the numbers follow each other.
    char *to = static_cast<char *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(array.get())));
    for (Py_ssize_t i = 0; i < rows; ++i) {
        PyObject *row = PyList_GET_ITEM(value, i);
        if (columns < 0) {
            write_number(row, type, to);
            to += 8;
            continue;
        }
        for (Py_ssize_t j = 0; j < columns; ++j, to += 8) {
            write_number(PyList_GET_ITEM(row, j), type, to);
        }
    }
    return array;
}

}  // namespace kestrin
