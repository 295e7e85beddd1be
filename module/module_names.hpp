// The module-level names that method bodies look up at call time (`np`, then
// `np.asarray`, `np.int64` and `np.empty`), remembered between calls while
// the dictionaries they were found in are unchanged.
#pragma once

#include "refs.hpp"

namespace kestrin {

// Borrowed; valid until the next call into Python.
struct NumpyNames {
    PyObject *np;
    PyObject *asarray;
    PyObject *int64;
    PyObject *empty;
};

// The names as a lookup in `globals` (and then in the module found there)
// would find them now, when they were remembered and neither dictionary has
// changed since; false when they must be looked up.
bool remembered_numpy_names(PyObject *globals, NumpyNames &out) noexcept;

// Remembers `np` as a lookup in `globals` just found it, with `asarray`,
// `int64` and `empty` as np's dictionary holds them now.  Kept only when
// such lookups run no code (plain dictionaries of str keys, an exact module
// that holds all three) and `np` came from `globals` itself.
void remember_numpy_names(PyObject *globals, PyObject *np) noexcept;

// Lets go of what was remembered (after a failed import).
void forget_numpy_names() noexcept;

}  // namespace kestrin
