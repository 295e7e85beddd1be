// The answers of platform.hpp that each operating system or compiler gives
// its own way: the running thread's stack bounds and the processor's AVX2.
// Each branch follows the interface its system documents.
#if defined(__linux__) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE  // pthread_getattr_np
#endif

#include "platform.hpp"

#include <cerrno>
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

// glibc gave pthread_getattr_np and pthread_attr_getstack new symbol versions
// when it moved libpthread into libc (2.32 and 2.34), with the same
// behaviour; a module linked against a newer glibc would otherwise refuse to
// load on an older one.  Each reference is bound to the oldest version the
// architecture has, which every glibc since keeps (in libpthread.so.0 before
// 2.34, in libc.so.6 since).  The directives apply to the references of this
// unit only, so this unit is compiled without link-time optimisation, which
// could move the calls into another unit's code (CMakeLists.txt).
#if defined(__linux__) && defined(__GLIBC__)
#if defined(__x86_64__) && !defined(__ILP32__)
#define KS_GLIBC_BASE_VERSION "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define KS_GLIBC_BASE_VERSION "GLIBC_2.17"
#endif
#if defined(KS_GLIBC_BASE_VERSION)
__asm__(".symver pthread_getattr_np, pthread_getattr_np@" KS_GLIBC_BASE_VERSION);
__asm__(".symver pthread_attr_getstack, pthread_attr_getstack@" KS_GLIBC_BASE_VERSION);
#endif
#endif

// Where libstdc++ is linked into the module (KS_STATIC_CXX_RUNTIME,
// CMakeLists.txt), the library's objects were compiled against the glibc of
// the build machine and take from it two names that older ones lack.  The
// module defines them itself, hidden, so that its copy of the library reads
// these instead and the module still loads on those older systems:
//
// - __libc_single_threaded (glibc 2.32), the flag with which the library
//   skips atomic reference counts while the process has one thread: here
//   always false, so it always takes its thread-safe path;
// - __isoc23_strtoul (glibc 2.38), strtoul as C23 has it (it also reads a
//   0b binary prefix in bases 0 and 2; the library's exception-pool settings
//   read decimal numbers with it), made from the C99 strtoul that every glibc
//   has.
#if defined(KS_STATIC_CXX_RUNTIME) && defined(__GLIBC__)
extern "C" {

__attribute__((visibility("hidden"), used)) char __libc_single_threaded = 0;

// The C99 strtoul by its symbol name, which the headers of glibc 2.38 and
// later redirect to the C23 one.
unsigned long ks_c99_strtoul(const char *text, char **end, int base) noexcept __asm__("strtoul");

__attribute__((visibility("hidden"), used)) unsigned long ks_c23_strtoul(const char *text,
                                                                         char **end,
                                                                         int base) noexcept
    __asm__("__isoc23_strtoul");

unsigned long ks_c23_strtoul(const char *text, char **end, int base) noexcept
{
    if (base == 0 || base == 2) {
        const char *digits = text;
        while (*digits == ' ' || (*digits >= '\t' && *digits <= '\r')) {
            ++digits;
        }
        const bool negative = *digits == '-';
        if (*digits == '-' || *digits == '+') {
            ++digits;
        }
        if (digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B') &&
            (digits[2] == '0' || digits[2] == '1')) {
            // On overflow strtoul gives ULONG_MAX whatever the sign, and sets
            // errno, which it leaves alone otherwise.
            const int before = errno;
            errno = 0;
            const unsigned long value = ks_c99_strtoul(digits + 2, end, 2);
            if (errno == ERANGE) {
                return value;
            }
            errno = before;
            return negative ? 0 - value : value;
        }
    }
    return ks_c99_strtoul(text, end, base);
}

}  // extern "C"
#endif

#if defined(_MSC_VER) && defined(KS_X86)
#include <immintrin.h>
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

#if defined(KS_X86) && defined(_MSC_VER)
namespace {

// CPUID leaf 1 ECX (the feature bits), where the processor has AVX and the
// system saves its registers: bit 27 (OSXSAVE: the system uses XSAVE, so
// XGETBV may be executed) and bit 28 (AVX), and XCR0 bits 1 and 2 (the XMM
// and YMM registers are saved).  0 otherwise.
int avx_feature_bits() noexcept
{
    int registers[4];  // EAX, EBX, ECX, EDX
    __cpuid(registers, 1);
    const int osxsave_and_avx = (1 << 27) | (1 << 28);
    if ((registers[2] & osxsave_and_avx) != osxsave_and_avx || (_xgetbv(0) & 0x6) != 0x6) {
        return 0;
    }
    return registers[2];
}

}  // namespace
#endif

bool cpu_has_avx2() noexcept
{
#if !defined(KS_X86)
    return false;
#elif defined(_MSC_VER)
    // The AVX state, then leaf 7, subleaf 0: EBX bit 5 (AVX2).
    int registers[4];  // EAX, EBX, ECX, EDX
    __cpuid(registers, 0);
    if (registers[0] < 7 || avx_feature_bits() == 0) {
        return false;
    }
    __cpuidex(registers, 7, 0);
    return (registers[1] & (1 << 5)) != 0;
#else
    // The GNU runtime's answer checks the same CPUID and XCR0 bits.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#endif
}

bool cpu_has_fma() noexcept
{
#if !defined(KS_X86)
    return false;
#elif defined(_MSC_VER)
    // The AVX state, and leaf 1 ECX bit 12 (FMA).
    return (avx_feature_bits() & (1 << 12)) != 0;
#else
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma");
#endif
}

}  // namespace kestrin::platform
