// Compile-time checks of the mirror of the interpreter's layouts
// (cpython_internals.hpp) against the interpreter's own internal headers.
// Compiled only where those headers compile as C++ (CMakeLists.txt); it
// holds no code.  Py_BUILD_CORE, which the internal headers ask for, is
// defined here before anything includes Python.h.
#define Py_BUILD_CORE 1
#define KS_CHECK_LAYOUT_MIRROR
#define KS_READS_CPYTHON_LAYOUTS
#include "cpython_internals.hpp"
