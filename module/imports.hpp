// The import statement as the module body and KsMesh.plot make it: through
// the builtins' `__import__`, with the interpreter's own handling of a name
// that the imported module lacks.
#pragma once

#include "refs.hpp"

namespace kestrin {

// `__import__(name, globals, locals, fromlist, 0)` through the builtins, so
// that an importer installed there is honoured.  `locals` and `fromlist`
// may be NULL for None.
Ref import_module(PyObject *name, PyObject *globals, PyObject *locals, PyObject *fromlist) noexcept;

// `from <module> import <name>` as the module body does it: the attribute
// of the imported module, or the entry "<module>.<name>" of sys.modules
// when the attribute is missing; else ImportError "cannot import name
// <name>".
Ref import_from(PyObject *module, PyObject *name) noexcept;

// `from <module> import <name>` as the import statement of the running
// interpreter does it, with its ImportError (its text, `name`, `path` and,
// from 3.12 on, `name_from`) when neither is found.
Ref import_name_from(PyObject *module, PyObject *name) noexcept;

}  // namespace kestrin
