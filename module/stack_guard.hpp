// A guard on the depth of the native stack (stack_guard.cpp).
#pragma once

#include "refs.hpp"

namespace kestrin {

// False with RecursionError set when the native stack of the running thread
// is too deep for another call into a method body.
bool enter_native_frame() noexcept;

}  // namespace kestrin
