// The module-level names that method bodies look up at call time (`np`, then
// `np.asarray`, `np.int64` and `np.empty`), remembered between calls while
// the dictionaries they were found in are unchanged.
#pragma once

#include "refs.hpp"

#include <span>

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
// changed since; false when they must be looked up.  For a decision that
// must run nothing; reads of the names go through `numpy_attributes`.
bool remembered_numpy_names(PyObject *globals, NumpyNames &out) noexcept;

// `np.<name>` for each of `attributes` (each one of `asarray`, `int64` and
// `empty`), in order, as a body whose module dictionary is `globals` reads
// them now, `np` read afresh for each (see "Fresh reads" in python.hpp):
// the remembered objects, with nothing run, while the names are remembered
// and neither dictionary has changed; otherwise the lookups themselves,
// which can run Python code, and what they found is remembered for the
// next call.  It is remembered only when such lookups run no code (plain
// dictionaries of str keys, an exact module that holds all three names)
// and `np` came from `globals` itself.  Fills `out` and sets `*ran_nothing`
// (when given) to whether every one came from what was remembered; false
// with an exception set when a lookup fails.
bool numpy_attributes(PyObject *globals, std::span<PyObject *const> attributes, Ref *out,
                      bool *ran_nothing = nullptr) noexcept;

// Lets go of what was remembered (after a failed import).
void forget_numpy_names() noexcept;

}  // namespace kestrin
