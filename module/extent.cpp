// The one-pass bounding box of a float64 coordinate matrix, read from the
// array's own data.  Results equal NumPy's column reductions: a column with a
// NaN, or with zeros of both signs at an extreme, is marked so that the
// caller asks NumPy for it.
#include "extent.hpp"

#include "numpy_api.hpp"
#include "platform.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>

#ifdef KS_X86
#include <immintrin.h>
#endif

namespace kestrin {

namespace {

struct Accumulator {
    double min = INFINITY;
    double max = -INFINITY;
    bool nan = false;
};

// Strided scalar pass over `count` columns.
void scan_strided(const char *base, Py_ssize_t rows, Py_ssize_t row_stride,
                  Py_ssize_t column_stride, int count, Accumulator *acc) noexcept
{
    for (int k = 0; k < count; ++k) {
        const char *p = base + k * column_stride;
        double lo = INFINITY, hi = -INFINITY;
        bool nan = false;
        for (Py_ssize_t r = 0; r < rows; ++r, p += row_stride) {
            double v;
            std::memcpy(&v, p, sizeof v);
            nan |= v != v;
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        acc[k] = {lo, hi, nan};
    }
}

#ifdef KS_X86
// The contiguous kernel in two instruction sets: SSE2, which every x86-64
// has, and AVX2 with FMA, chosen at run time where the processor has both.
namespace sse2 {
struct Vec {
    using T = __m128d;
    static constexpr int width = 2;
    static T splat(double x) { return _mm_set1_pd(x); }
    static T load(const double *p) { return _mm_loadu_pd(p); }
    // minpd(a, b) is `a < b ? a : b`; NaN is reported by the marks instead.
    static T min(T a, T b) { return _mm_min_pd(a, b); }
    static T max(T a, T b) { return _mm_max_pd(a, b); }
    static T mark(T marks, T x) { return _mm_add_pd(marks, x); }
    static void store(double *p, T a) { _mm_store_pd(p, a); }
};
#include "extent_kernel.inc"
}  // namespace sse2

KS_BEGIN_AVX2
namespace avx2 {
struct Vec {
    using T = __m256d;
    static constexpr int width = 4;
    static T splat(double x) { return _mm256_set1_pd(x); }
    static T load(const double *p) { return _mm256_loadu_pd(p); }
    static T min(T a, T b) { return _mm256_min_pd(a, b); }
    static T max(T a, T b) { return _mm256_max_pd(a, b); }
    // marks + x * 0: NaN once x is NaN or infinite, on the multiply-add
    // units, which leaves the others to the minimum and maximum.
    static T mark(T marks, T x) { return _mm256_fmadd_pd(x, _mm256_setzero_pd(), marks); }
    static void store(double *p, T a) { _mm256_store_pd(p, a); }
};
#include "extent_kernel.inc"
}  // namespace avx2
KS_END_AVX2

#endif

// Width 1: the portable kernel, on every processor.
namespace portable {
struct Vec {
    using T = double;
    static constexpr int width = 1;
    static T splat(double x) { return x; }
    static T load(const double *p) { return *p; }
    static T min(T a, T b) { return a < b ? a : b; }
    static T max(T a, T b) { return a > b ? a : b; }
    static T mark(T marks, T x) { return marks + x; }
    static void store(double *p, T a) { *p = a; }
};
#include "extent_kernel.inc"
}  // namespace portable

using Kernel = void (*)(const double *, Py_ssize_t, int, Accumulator *) noexcept;

// The widest kernel the processor runs, unless the environment variable
// KESTRIN_MESH_KERNEL names another one (for testing each kernel on any
// host); chosen once, at import.
Kernel kernel = nullptr;

struct KernelEntry {
    const char *name;
    Kernel run;
    bool available;
};

}  // namespace

bool choose_scan_kernel() noexcept
{
#ifdef KS_X86
    const bool has_avx2 = platform::cpu_has_avx2() && platform::cpu_has_fma();
    const KernelEntry kernels[] = {
        {"avx2", avx2::scan_contiguous_rows, has_avx2},
        {"sse2", sse2::scan_contiguous_rows, true},
        {"portable", portable::scan_contiguous_rows, true},
    };
#else
    const KernelEntry kernels[] = {
        {"portable", portable::scan_contiguous_rows, true},
    };
#endif
    const char *wanted = std::getenv("KESTRIN_MESH_KERNEL");
    if (wanted == nullptr || *wanted == '\0') {
        for (const KernelEntry &entry : kernels) {
            if (entry.available) {
                kernel = entry.run;
                return true;
            }
        }
    }
    for (const KernelEntry &entry : kernels) {
        if (std::strcmp(entry.name, wanted) == 0) {
            if (!entry.available) {
                PyErr_Format(PyExc_ImportError,
                             "KESTRIN_MESH_KERNEL=%s: this processor cannot run that kernel",
                             wanted);
                return false;
            }
            kernel = entry.run;
            return true;
        }
    }
    PyErr_Format(PyExc_ImportError, "KESTRIN_MESH_KERNEL=%s names no kernel of this build", wanted);
    return false;
}

namespace {

// Whether the column holds zeros of both signs; only asked when an extreme
// is a zero, where NumPy's result depends on the order of its reduction.
bool has_both_zeros(const char *p, Py_ssize_t rows, Py_ssize_t row_stride) noexcept
{
    bool positive = false, negative = false;
    for (Py_ssize_t r = 0; r < rows; ++r, p += row_stride) {
        double v;
        std::memcpy(&v, p, sizeof v);
        if (v == 0.0) {
            (std::signbit(v) ? negative : positive) = true;
            if (positive && negative) {
                return true;
            }
        }
    }
    return false;
}

// The ranges of the first `count` columns of a matrix of doubles.
void column_ranges(PyArrayObject *matrix, int count, ColumnRange *out) noexcept
{
    const char *base = static_cast<const char *>(PyArray_DATA(matrix));
    const Py_ssize_t rows = PyArray_DIM(matrix, 0);
    const Py_ssize_t columns = PyArray_DIM(matrix, 1);
    const Py_ssize_t row_stride = PyArray_STRIDE(matrix, 0);
    const Py_ssize_t column_stride = PyArray_STRIDE(matrix, 1);
    Accumulator acc[4];
    if (column_stride == 8 && row_stride == 8 * columns && columns <= 4 &&
        reinterpret_cast<std::uintptr_t>(base) % alignof(double) == 0) {
        kernel(reinterpret_cast<const double *>(base), rows, static_cast<int>(columns), acc);
    }
    else {
        scan_strided(base, rows, row_stride, column_stride, count, acc);
    }
    for (int k = 0; k < count; ++k) {
        const Accumulator &a = acc[k];
        bool ask = a.nan;
        if (!ask && (a.min == 0.0 || a.max == 0.0)) {
            ask = has_both_zeros(base + k * column_stride, rows, row_stride);
        }
        out[k] = {a.min, a.max, ask};
    }
}

}  // namespace

Py_ssize_t scan_coordinate_ranges(PyObject *obj, ColumnRange out[3]) noexcept
{
    if (kernel == nullptr || !exact_native_double_array(obj)) {
        return 0;
    }
    auto *matrix = reinterpret_cast<PyArrayObject *>(obj);
    if (PyArray_NDIM(matrix) != 2 || PyArray_DIM(matrix, 0) < 1 || PyArray_DIM(matrix, 1) < 2) {
        return 0;
    }
    const Py_ssize_t columns = PyArray_DIM(matrix, 1);
    column_ranges(matrix, columns >= 3 ? 3 : 2, out);
    return columns;
}

}  // namespace kestrin
