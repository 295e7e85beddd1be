// The answers of platform.hpp that each operating system or compiler gives
// its own way: the running thread's stack bounds and the processor's AVX2.
// Each branch follows the interface its system documents.
#if defined(__linux__) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE  // pthread_getattr_np
#endif

#include "platform.hpp"

#include <cstddef>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#elif defined(__linux__) || defined(__FreeBSD__) || defined(__APPLE__)
#include <pthread.h>
#if defined(__FreeBSD__)
#include <pthread_np.h>
#endif
#endif

#if defined(KS_X86) && defined(_MSC_VER)
#include <immintrin.h>
#elif defined(KS_X86)
#include <cpuid.h>
#endif

namespace kestrin::platform {

namespace {

// The bounds of `size` bytes from `low`, or nothing for an empty or
// impossible range.
[[maybe_unused]] std::optional<StackBounds> stack_from(std::uintptr_t low,
                                                       std::size_t size) noexcept
{
    if (low == 0 || size == 0 || low + size < low) {
        return std::nullopt;
    }
    return StackBounds{low, low + size};
}

}  // namespace

std::optional<StackBounds> thread_stack_bounds() noexcept
{
#if defined(_WIN32)
    // Windows 8 and later: the whole reserved stack, its guard pages
    // included, which the caller's margin keeps well clear of.
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    return stack_from(low, high > low ? high - low : 0);
#elif defined(__APPLE__)
    // The stack address macOS reports is the high end: the stack grows down
    // from it.
    const pthread_t self = pthread_self();
    const auto high = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
    const std::size_t size = pthread_get_stacksize_np(self);
    return size <= high ? stack_from(high - size, size) : std::nullopt;
#elif defined(__linux__) || defined(__FreeBSD__)
    // glibc and musl fill a new attribute object with the thread's own;
    // FreeBSD fills one the caller has initialised.  Either way it reports
    // the low end, above the guard pages.
    pthread_attr_t attributes;
#if defined(__FreeBSD__)
    if (pthread_attr_init(&attributes) != 0) {
        return std::nullopt;
    }
    if (pthread_attr_get_np(pthread_self(), &attributes) != 0) {
        pthread_attr_destroy(&attributes);
        return std::nullopt;
    }
#else
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return std::nullopt;
    }
#endif
    void *low = nullptr;
    std::size_t size = 0;
    const bool known = pthread_attr_getstack(&attributes, &low, &size) == 0;
    pthread_attr_destroy(&attributes);
    return known ? stack_from(reinterpret_cast<std::uintptr_t>(low), size) : std::nullopt;
#else
    return std::nullopt;
#endif
}

#if defined(KS_X86)
namespace {

// The processor is asked directly, with CPUID and XGETBV, on every compiler:
// the runtimes behind the GNU builtin __builtin_cpu_supports differ (zig's
// compiler runtime, for one, answers no for every feature).

struct CpuidRegisters {
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t subleaf) noexcept
{
    CpuidRegisters registers;
#if defined(_MSC_VER)
    int values[4];  // EAX, EBX, ECX, EDX
    __cpuidex(values, static_cast<int>(leaf), static_cast<int>(subleaf));
    registers = {static_cast<std::uint32_t>(values[0]), static_cast<std::uint32_t>(values[1]),
                 static_cast<std::uint32_t>(values[2]), static_cast<std::uint32_t>(values[3])};
#else
    __cpuid_count(leaf, subleaf, registers.eax, registers.ebx, registers.ecx, registers.edx);
#endif
    return registers;
}

// XCR0, the register states the system saves; only to be read where CPUID
// says OSXSAVE.
std::uint64_t xcr0() noexcept
{
#if defined(_MSC_VER)
    return _xgetbv(0);
#else
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<std::uint64_t>(high) << 32) | low;
#endif
}

// CPUID leaf 1 ECX (the feature bits), where the processor has AVX and the
// system saves its registers: bit 27 (OSXSAVE: the system uses XSAVE, so
// XGETBV may be executed) and bit 28 (AVX), and XCR0 bits 1 and 2 (the XMM
// and YMM registers are saved).  0 otherwise.
std::uint32_t avx_feature_bits() noexcept
{
    const std::uint32_t features = cpuid(1, 0).ecx;
    const std::uint32_t osxsave_and_avx = (1U << 27) | (1U << 28);
    if ((features & osxsave_and_avx) != osxsave_and_avx || (xcr0() & 0x6) != 0x6) {
        return 0;
    }
    return features;
}

}  // namespace
#endif

bool cpu_has_avx2() noexcept
{
#if defined(KS_X86)
    // The AVX state, then leaf 7, subleaf 0: EBX bit 5 (AVX2).
    if (cpuid(0, 0).eax < 7 || avx_feature_bits() == 0) {
        return false;
    }
    return (cpuid(7, 0).ebx & (1U << 5)) != 0;
#else
    return false;
#endif
}

bool cpu_has_fma() noexcept
{
#if defined(KS_X86)
    // The AVX state, and leaf 1 ECX bit 12 (FMA).
    return (avx_feature_bits() & (1U << 12)) != 0;
#else
    return false;
#endif
}

}  // namespace kestrin::platform
