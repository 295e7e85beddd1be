// The one-pass bounding box of a float64 coordinate matrix (extent.cpp).
#pragma once

#include "refs.hpp"

namespace kestrin {

// The range of one coordinate column from the one-pass scan.
struct ColumnRange {
    double min;
    double max;
    // The column holds a NaN, or zeros of both signs at an extreme, where
    // NumPy's reductions decide the result themselves.
    bool ask_numpy;
};

// Scans the first two or three columns of `obj` in one pass, when it is an
// exact numpy.ndarray of native float64 with two dimensions, at least one
// row and at least two columns: the ranges of min(columns, 3) columns go to
// `out`.  It reads the array's data and runs no Python code.  Returns the
// number of columns, or 0 when `obj` does not qualify.
Py_ssize_t scan_coordinate_ranges(PyObject *obj, ColumnRange out[3]) noexcept;

// Chooses the scan's kernel: the processor's widest one, unless the
// environment variable KESTRIN_MESH_KERNEL names another, read at import.
// False with an exception set when it names no kernel this build has.
bool choose_scan_kernel() noexcept;

}  // namespace kestrin
