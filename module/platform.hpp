// What differs between compilers, processors and operating systems
// (platform.cpp).  The other units ask this header and name no compiler
// builtin, compiler-specific pragma or system interface themselves.  It does
// not include Python.h, so that the unit compiles on its own: that is how
// its branches for the systems this module is not built on are compiled
// (tests/test_platform.py).
#pragma once

#include <cstdint>
#include <optional>

#if defined(_MSC_VER)
#include <intrin.h>
#endif

// GCC and Clang share the GNU attributes and builtins; clang-cl, which also
// defines _MSC_VER, has them too.
#if defined(__GNUC__) || defined(__clang__)
#define KS_GNU_BUILTINS 1
#endif

// ---------------------------------------------------------------------------
// Attributes

// KS_NOINLINE keeps a function out of line: the slow paths and the error
// builders, so that the hot path that calls them stays small.  KS_COLD
// also tells the optimiser that calls to the function are rare.
// KS_ALWAYS_INLINE puts a small step of a hot path into each caller.
#if defined(KS_GNU_BUILTINS)
#define KS_NOINLINE __attribute__((noinline))
#define KS_COLD __attribute__((cold))
#define KS_ALWAYS_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define KS_NOINLINE __declspec(noinline)
#define KS_COLD
#define KS_ALWAYS_INLINE __forceinline
#else
#define KS_NOINLINE
#define KS_COLD
#define KS_ALWAYS_INLINE inline
#endif

// Brackets lines that use a deprecated declaration on purpose, with the
// deprecation warning off between them.
#if defined(KS_GNU_BUILTINS)
#define KS_ALLOW_DEPRECATED_BEGIN \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
#define KS_ALLOW_DEPRECATED_END _Pragma("GCC diagnostic pop")
#elif defined(_MSC_VER)
#define KS_ALLOW_DEPRECATED_BEGIN __pragma(warning(push)) __pragma(warning(disable : 4996))
#define KS_ALLOW_DEPRECATED_END __pragma(warning(pop))
#else
#define KS_ALLOW_DEPRECATED_BEGIN
#define KS_ALLOW_DEPRECATED_END
#endif

// ---------------------------------------------------------------------------
// Processor

// KS_X86 is defined where the processor is x86 with SSE2 always present:
// every x86-64 (not ARM64EC, which defines _M_X64 but runs ARM code), and
// 32-bit x86 compiled for SSE2.  There the SSE2 and AVX2 kernels exist.
#if defined(__x86_64__) || (defined(_M_X64) && !defined(_M_ARM64EC)) || \
    (defined(__i386__) && defined(__SSE2__)) || (defined(_M_IX86) && _M_IX86_FP >= 2)
#define KS_X86 1
#endif

// KS_BEGIN_AVX2 ... KS_END_AVX2 compile the functions between them for AVX2
// and FMA, whatever the flags of the unit: member functions and templates
// included.  They are only called where cpu_has_avx2() and cpu_has_fma() say
// so.  MSVC compiles AVX2 and FMA intrinsics without a flag.
#if defined(KS_X86) && defined(__clang__)
#define KS_BEGIN_AVX2 \
    _Pragma("clang attribute push(__attribute__((target(\"avx2,fma\"))), apply_to = function)")
#define KS_END_AVX2 _Pragma("clang attribute pop")
#elif defined(KS_X86) && defined(__GNUC__)
#define KS_BEGIN_AVX2 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma\")")
#define KS_END_AVX2 _Pragma("GCC pop_options")
#else
#define KS_BEGIN_AVX2
#define KS_END_AVX2
#endif

namespace kestrin::platform {

// Whether this processor, and the operating system (which must save the
// 256-bit registers on a thread switch), run AVX2 code.  False off x86.
bool cpu_has_avx2() noexcept;

// Whether this processor, and the operating system, run the fused
// multiply-add instructions of the AVX set (FMA3).  False off x86.
bool cpu_has_fma() noexcept;

// ---------------------------------------------------------------------------
// Stack

// The running thread's stack: addresses from `low`, its deep end, up to
// `high`.
struct StackBounds {
    std::uintptr_t low;
    std::uintptr_t high;
};

// The bounds of the running thread's stack, or nothing where the system does
// not tell them.
std::optional<StackBounds> thread_stack_bounds() noexcept;

// An address in the calling function's frame (or, when not inlined, in this
// function's frame just below it).  The frame, not the address of a local:
// under AddressSanitizer locals may live on a separate fake stack.
inline std::uintptr_t frame_address() noexcept
{
#if defined(KS_GNU_BUILTINS)
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#elif defined(_MSC_VER)
    return reinterpret_cast<std::uintptr_t>(_AddressOfReturnAddress());
#else
#error "no way to take a frame address with this compiler"
#endif
}

// ---------------------------------------------------------------------------
// Arithmetic

// `a * b` into `product` when it fits in 64 bits; false, with `product` left
// alone, when it does not.  Written without the builtin, for the compilers
// that lack it.
inline bool multiply_fits_portable(std::int64_t a, std::int64_t b, std::int64_t &product) noexcept
{
    // The magnitudes in unsigned arithmetic, where nothing overflows; a
    // negative product may reach one further than a positive one.
    const bool negative = (a < 0) != (b < 0);
    const std::uint64_t ua = static_cast<std::uint64_t>(a);
    const std::uint64_t ub = static_cast<std::uint64_t>(b);
    const std::uint64_t ma = a < 0 ? 0 - ua : ua;
    const std::uint64_t mb = b < 0 ? 0 - ub : ub;
    const std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0);
    if (ma != 0 && mb > limit / ma) {
        return false;
    }
    const std::uint64_t magnitude = ma * mb;
    // Converted modulo 2**64 (C++20): 2**63 negated is INT64_MIN.
    product = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
    return true;
}

// `a * b` into `product` when it fits in 64 bits; false when it does not.
inline bool multiply_fits(std::int64_t a, std::int64_t b, std::int64_t &product) noexcept
{
#if defined(KS_GNU_BUILTINS)
    std::int64_t result;
    if (__builtin_mul_overflow(a, b, &result)) {
        return false;
    }
    product = result;
    return true;
#else
    return multiply_fits_portable(a, b, product);
#endif
}

}  // namespace kestrin::platform
