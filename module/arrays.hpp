// NumPy as the records use it: the array fields' conversion and counts.
#pragma once

#include "fields.hpp"
#include "numpy_api.hpp"
#include "refs.hpp"

#include <span>

namespace kestrin {

// self.<field> = np.asarray(self.<field>, dtype=float or np.int64), with the
// module-level `np` as it is bound now, from a body whose site names the
// field.  False with an exception set.
bool convert_field(PyObject *globals, PyObject *self, PyObject *field, ArrayType type,
                   CallSite &site) noexcept;

// `convert_field` for each of the first fields of `site` in order, one for
// each of `types`, with the type of the same place.  Where every field is
// read from the instance's storage at once (fields.hpp) and is already an
// exact ndarray of its target dtype, with `np` and its names remembered, the
// conversions would each return the field itself and store it back where it
// was: nothing is done for them.
bool convert_fields(PyObject *globals, PyObject *self, std::span<const ArrayType> types,
                    CallSite &site) noexcept;

// np.empty(shape, dtype=np.int64) for the two-dimensional `shape`, whose
// sizes are also given as `dims`.
Ref empty_int64_array(PyObject *globals, PyObject *shape, const npy_intp (&dims)[2]) noexcept;

// obj.shape[k]
Ref dimension(PyObject *obj, int k) noexcept;

// self.<field>.shape[0]
Ref first_dimension(PyObject *self, PyObject *field, CallSite &site) noexcept;

// obj[:, k] for k in 0, 1, 2
Ref column(PyObject *obj, int k) noexcept;

}  // namespace kestrin
