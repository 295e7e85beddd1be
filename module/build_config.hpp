// What this build of the module is made for, decided in one place: whether
// the interpreter's own layouts are read (cpython_internals.hpp), and which
// CPython it is compiled against.  Any unit may include it; the code asks
// these names, never PY_VERSION_HEX or the interpreter's build macros.
#pragma once

// The interpreter's version and build macros come with Python.h itself.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The version flags: 1 when compiled against that CPython or a later one.
#define KS_PY312 (PY_VERSION_HEX >= 0x030C0000)
#define KS_PY313 (PY_VERSION_HEX >= 0x030D0000)
#define KS_PY314 (PY_VERSION_HEX >= 0x030E0000)
#define KS_PY315 (PY_VERSION_HEX >= 0x030F0000)
#define KS_PY316 (PY_VERSION_HEX >= 0x03100000)

// KS_CPYTHON_INTERNALS: 1 where a few shortcuts read the interpreter's own
// layouts and call private functions.  Those are the same on the versions
// whose headers the mirror in cpython_internals.hpp was checked against,
// CPython 3.11 to 3.15 built with the GIL and without trace references, and
// only there is it 1: the window below.  The CMake option
// MESH_CPYTHON_INTERNALS=OFF, which defines it as 0, is the only other thing
// that turns it off.  Everywhere else (CPython 3.16 and later, free-threaded
// builds, that option) the module is built exactly as on an interpreter
// whose internals it does not know: the code that asks takes its
// public-call path for 0.
#ifndef KS_CPYTHON_INTERNALS
#if PY_VERSION_HEX >= 0x030B0000 && !KS_PY316 && !defined(Py_GIL_DISABLED) && \
    !defined(Py_TRACE_REFS)
#define KS_CPYTHON_INTERNALS 1
#else
#define KS_CPYTHON_INTERNALS 0
#endif
#elif KS_CPYTHON_INTERNALS != 0
#error \
    "KS_CPYTHON_INTERNALS can only be turned off (0): where the layouts are known is decided here"
#endif
