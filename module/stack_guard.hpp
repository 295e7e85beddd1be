// A guard on the depth of the native stack (stack_guard.cpp).
#pragma once

#include "build_config.hpp"
#include "refs.hpp"

namespace kestrin {

#if KS_PY314
// From 3.14 on the interpreter's own recursion check, which every call into
// a method body makes, measures the real C stack of the running thread: it
// is the guard, and this one has nothing to add.
inline bool enter_native_frame() noexcept
{
    return true;
}
#else
// False with RecursionError set when the native stack of the running thread
// is too deep for another call into a method body.
bool enter_native_frame() noexcept;
#endif

}  // namespace kestrin
