// NumPy's conversion of nested lists of plain numbers, done directly.
#pragma once

#include "numpy_api.hpp"

namespace kestrin {

// `np.asarray(value, dtype=float)` or `dtype=np.int64` for the lists that
// conversion treats simply: an exact list of exact ints or floats, or an
// exact list of equally long, non-empty exact lists of them, every number
// exactly representable in the target (ints within 2**53 for float64, ints
// within int64 for int64; floats only for float64).  Returns the new array
// (made by NumPy's C API), an empty `Ref` with no exception when `value` is
// not such a list (NumPy's conversion then decides), or an empty `Ref` with
// an exception set.
Ref list_to_array(PyObject *value, ArrayType type) noexcept;

}  // namespace kestrin
