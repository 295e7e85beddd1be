// Checks the answers of module/platform.{hpp,cpp} on the machine it runs on
// (Linux): the stack bounds of the main thread and of a thread with a small
// stack, the frame address within them, AVX2 against /proc/cpuinfo, and the
// checked multiply against a table and against its portable form.  Prints
// one line per failed check and exits 1 if there was any; built and run by
// tests/test_platform.py.
#include "platform.hpp"

#include <pthread.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace platform = kestrin::platform;

namespace {

int failures = 0;

void check(bool ok, const std::string &what)
{
    if (!ok) {
        std::printf("FAIL: %s\n", what.c_str());
        ++failures;
    }
}

std::string hex(std::uintptr_t address)
{
    char text[32];
    std::snprintf(text, sizeof text, "%#" PRIxPTR, address);
    return text;
}

// Calls itself until its frame is at or below `stop`, writing to a kilobyte
// of every frame on the way down; returns the deepest frame address.  Each
// frame is checked against `stack`.
KS_NOINLINE std::uintptr_t descend(const platform::StackBounds &stack, std::uintptr_t stop,
                                   std::uintptr_t above)
{
    volatile char pad[1024];
    pad[0] = 1;
    pad[sizeof pad - 1] = 1;
    const std::uintptr_t here = platform::frame_address();
    if (here < stack.low || here > stack.high || here >= above) {
        check(false, "frame " + hex(here) + " of a deeper call is not below " + hex(above) +
                         " within [" + hex(stack.low) + ", " + hex(stack.high) + "]");
        return here;
    }
    if (here <= stop) {
        return here;
    }
    const std::uintptr_t deepest = descend(stack, stop, here);
    pad[1] = pad[0];  // the frame stays in use after the call: no tail call
    return deepest;
}

// The bounds of the running thread: known, containing the current frame,
// usable down to `usable_low` above their low end.
void check_running_thread(const char *thread, std::uintptr_t expected_size,
                          std::uintptr_t usable_low)
{
    const std::string name = thread;
    const std::uintptr_t here = platform::frame_address();
    const std::optional<platform::StackBounds> stack = platform::thread_stack_bounds();
    check(stack.has_value(), name + ": stack bounds unknown");
    if (!stack) {
        return;
    }
    const std::string range = "[" + hex(stack->low) + ", " + hex(stack->high) + "]";
    check(stack->low < here && here <= stack->high,
          name + ": frame " + hex(here) + " outside the reported stack " + range);
    const std::uintptr_t size = stack->high - stack->low;
    if (expected_size != 0) {
        // The size asked for, give or take the guard page and rounding.
        check(size >= expected_size - 16 * 1024 && size <= expected_size + 64 * 1024,
              name + ": reported size " + std::to_string(size) + " for a stack of " +
                  std::to_string(expected_size));
    }
    if (here > stack->low + usable_low) {
        // Deep calls fault if the reported low end is below the real one.
        const std::uintptr_t deepest = descend(*stack, stack->low + usable_low, here + 1);
        check(deepest <= stack->low + usable_low, name + ": calls stopped at " + hex(deepest) +
                                                      ", above " + hex(stack->low + usable_low));
    }
}

constexpr std::uintptr_t small_stack = 128 * 1024;

void *small_stack_thread(void *)
{
    // Down to 16 KiB above the low end: well below the stack guard's floor.
    check_running_thread("thread with a 128 KiB stack", small_stack, 16 * 1024);
    return nullptr;
}

void check_stacks()
{
    // The main thread's stack grows on demand and may be limited by the
    // mappings below it: only its first megabyte is walked.
    const std::optional<platform::StackBounds> main_stack = platform::thread_stack_bounds();
    const std::uintptr_t main_size = main_stack ? main_stack->high - main_stack->low : 0;
    check_running_thread("main thread", 0,
                         main_size > 2 * 1024 * 1024 ? main_size - 1024 * 1024 : main_size);

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    check(pthread_attr_setstacksize(&attributes, small_stack) == 0,
          "pthread_attr_setstacksize(128 KiB) failed");
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, small_stack_thread, nullptr) == 0;
    check(started, "pthread_create failed");
    if (started) {
        pthread_join(thread, nullptr);
    }
    pthread_attr_destroy(&attributes);
}

#if defined(__x86_64__)
// The CPU flags the kernel reports for the first processor (read on x86-64
// only, where they are compared with the unit's answers).
std::vector<std::string> cpuinfo_flags()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            std::vector<std::string> flags;
            for (std::string word; words >> word;) {
                flags.push_back(word);
            }
            return flags;
        }
    }
    return {};
}
#endif

void check_avx2()
{
#if defined(__x86_64__)
#ifndef KS_X86
    check(false, "KS_X86 is not defined on x86-64");
#endif
    const std::vector<std::string> flags = cpuinfo_flags();
    check(!flags.empty(), "no flags line in /proc/cpuinfo");
    for (const char *name : {"avx2", "fma"}) {
        bool listed = false;
        for (const std::string &flag : flags) {
            listed = listed || flag == name;
        }
        const bool answer =
            std::string(name) == "avx2" ? platform::cpu_has_avx2() : platform::cpu_has_fma();
        check(answer == listed, std::string("cpu_has_") + name + "() is " +
                                    (answer ? "true" : "false") + ", /proc/cpuinfo " +
                                    (listed ? "lists " : "does not list ") + name);
    }
#else
#ifdef KS_X86
    check(false, "KS_X86 is defined off x86-64");
#endif
    check(!platform::cpu_has_avx2(), "cpu_has_avx2() is true off x86");
    check(!platform::cpu_has_fma(), "cpu_has_fma() is true off x86");
#endif
}

constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

std::string product_text(std::int64_t a, std::int64_t b)
{
    return std::to_string(a) + " * " + std::to_string(b);
}

// Both forms of the checked multiply give `fits` and, when it fits, `expected`.
void check_product(std::int64_t a, std::int64_t b, bool fits, std::int64_t expected)
{
    using Multiply = bool (*)(std::int64_t, std::int64_t, std::int64_t &) noexcept;
    const Multiply forms[] = {platform::multiply_fits, platform::multiply_fits_portable};
    const char *names[] = {"multiply_fits", "multiply_fits_portable"};
    for (int i = 0; i < 2; ++i) {
        std::int64_t product = 12345;
        const bool ok = forms[i](a, b, product);
        check(ok == fits, std::string(names[i]) + ": " + product_text(a, b) +
                              (fits ? " should fit" : " should overflow"));
        if (ok && fits) {
            check(product == expected, std::string(names[i]) + ": " + product_text(a, b) +
                                           " gave " + std::to_string(product));
        }
        if (!ok) {
            check(product == 12345, std::string(names[i]) + ": " + product_text(a, b) +
                                        " changed the product on overflow");
        }
    }
}

void check_multiply()
{
    struct Case {
        std::int64_t a, b;
        bool fits;
        std::int64_t product;
    };
    const Case cases[] = {
        {0, int64_min, true, 0},
        {int64_min, 0, true, 0},
        {int64_max, 1, true, int64_max},
        {int64_min, 1, true, int64_min},
        {-1, int64_max, true, -int64_max},
        {int64_min, -1, false, 0},
        {-1, int64_min, false, 0},
        {int64_max, int64_max, false, 0},
        {int64_min, int64_min, false, 0},
        {int64_max, -2, false, 0},
        {int64_min / 2, 2, true, int64_min},
        {int64_min / 2, -2, false, 0},
        {std::int64_t{1} << 32, -(std::int64_t{1} << 31), true, int64_min},
        {std::int64_t{1} << 32, std::int64_t{1} << 31, false, 0},
        {-(std::int64_t{1} << 32), -(std::int64_t{1} << 31), false, 0},
        {3037000499, 3037000499, true, 9223372030926249001},
        {3037000499, -3037000499, true, -9223372030926249001},
        {3037000500, 3037000500, false, 0},
        {-3037000500, 3037000500, false, 0},
        {1000000, 2000000, true, 2000000000000},
        {-7, 6, true, -42},
    };
    for (const Case &c : cases) {
        check_product(c.a, c.b, c.fits, c.product);
    }
    // The portable form agrees with the builtin on random operands of every
    // magnitude, which straddle the limit.
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 200000; ++i) {
        const auto a = static_cast<std::int64_t>(random()) >> (random() % 64);
        const auto b = static_cast<std::int64_t>(random()) >> (random() % 64);
        std::int64_t builtin = 0, portable = 0;
        const bool builtin_fits = platform::multiply_fits(a, b, builtin);
        const bool portable_fits = platform::multiply_fits_portable(a, b, portable);
        if (builtin_fits != portable_fits || builtin != portable) {
            check(false, "the two forms differ on " + product_text(a, b));
            break;
        }
    }
}

}  // namespace

int main()
{
    check_stacks();
    check_avx2();
    check_multiply();
    if (failures != 0) {
        std::printf("%d check(s) failed\n", failures);
        return 1;
    }
    std::printf("all checks passed\n");
    return 0;
}
