// A guard on the depth of the native stack.  The records' methods call each
// other, and user code, through C frames that the interpreter's recursion
// limit does not measure: with a raised limit, a record that contains itself
// would run out of C stack long before the limit stopped it.  The guard
// compares the current frame with the bounds of the running thread's stack,
// so it holds whatever the recursion limit and whatever the thread's stack
// size.  From 3.14 on the interpreter's own recursion check does the same
// (stack_guard.hpp), and nothing here is compiled.
#include "stack_guard.hpp"

#include "build_config.hpp"
#include "platform.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#if !KS_PY314

namespace kestrin {

namespace {

// Room kept free below the guard: what a method body and the library code it
// calls (NumPy, formatting, the interpreter's own frames) may use after the
// last check.  A quarter of the stack, between 64 KiB and 1 MiB, but never
// more than half of a small thread's stack.
constexpr std::uintptr_t min_margin = 64 * 1024;
constexpr std::uintptr_t max_margin = 1024 * 1024;

// Frames below this address are too deep; 0 until the thread's first call.
thread_local std::uintptr_t stack_floor = 0;

// The floor of the running thread; called once per thread, on its first
// call into a method body.
KS_COLD std::uintptr_t find_floor() noexcept
{
    const std::uintptr_t here = platform::frame_address();
    const std::optional<platform::StackBounds> stack = platform::thread_stack_bounds();
    if (!stack || here < stack->low || here > stack->high) {
        // Bounds unknown (or not this stack): allow 256 KiB below the first
        // frame seen, which every thread the interpreter starts has.
        return here > 256 * 1024 ? here - 256 * 1024 : 1;
    }
    const std::uintptr_t size = stack->high - stack->low;
    std::uintptr_t margin = std::clamp<std::uintptr_t>(size / 4, min_margin, max_margin);
    margin = std::min<std::uintptr_t>(margin, size / 2);
    return stack->low + margin;
}

}  // namespace

bool enter_native_frame() noexcept
{
    std::uintptr_t floor = stack_floor;
    if (floor == 0) [[unlikely]] {
        floor = stack_floor = find_floor();
    }
    const std::uintptr_t here = platform::frame_address();
    if (here >= floor) [[likely]] {
        return true;
    }
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded while calling a Python object");
    return false;
}

}  // namespace kestrin

#endif  // !KS_PY314
