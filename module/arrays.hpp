// NumPy as the records use it: the array fields' conversion and counts, and
// the interface of the one-pass coordinate scan (extent.cpp).
#pragma once

#include "fields.hpp"
#include "numpy_api.hpp"
#include "refs.hpp"

#include <span>

namespace kestrin {

// self.<field> = np.asarray(self.<field>, dtype=float or np.int64), with the
// module-level `np` as it is bound now.  False with an exception set.
bool convert_field(PyObject *globals, PyObject *self, PyObject *field, ArrayType type) noexcept;

// `convert_field` for each of `fields` in order, with the type of the same
// place in `types`.  Where every field is read from the instance's storage
// at once (fields.hpp: `site` is the call site's) and is already an exact
// ndarray of its target dtype, with `np` and its names remembered, the
// conversions would each return the field itself and store it back where it
// was: nothing is done for them.
bool convert_fields(PyObject *globals, PyObject *self, std::span<PyObject *const> fields,
                    std::span<const ArrayType> types, FieldGroupSite &site) noexcept;

// np.empty(shape, dtype=np.int64) for the two-dimensional `shape`, whose
// sizes are also given as `dims`.
Ref empty_int64_array(PyObject *globals, PyObject *shape, const npy_intp (&dims)[2]) noexcept;

// self.<field>.shape[0]
Ref first_dimension(PyObject *self, PyObject *field) noexcept;

// obj[:, k] for k in 0, 1, 2
Ref column(PyObject *obj, int k) noexcept;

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
