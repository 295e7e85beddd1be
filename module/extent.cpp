// The one-pass bounding box of a float64 coordinate matrix, read through the
// buffer protocol.  Results equal NumPy's column reductions: a column with a
// NaN, or with zeros of both signs at an extreme, is marked so that the
// caller asks NumPy for it.
#include "kestrin.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrin {

namespace {

bool is_native_double(const char *format) noexcept
{
    // NumPy writes native float64 as "d"; "@d" and "=d" say the same on
    // every platform where double is IEEE binary64 of native order.
    if (format == nullptr) {
        return false;
    }
    if (format[0] == '@' || format[0] == '=') {
        ++format;
    }
    return format[0] == 'd' && format[1] == '\0';
}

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

#if defined(__SSE2__)
// Rows whose first two doubles are contiguous: one vector holds x and y.
void scan_pairs(const char *base, Py_ssize_t rows, Py_ssize_t row_stride,
                Accumulator *acc) noexcept
{
    __m128d lo0 = _mm_set1_pd(INFINITY), lo1 = lo0;
    __m128d hi0 = _mm_set1_pd(-INFINITY), hi1 = hi0;
    __m128d nan0 = _mm_setzero_pd(), nan1 = nan0;
    Py_ssize_t r = 0;
    for (; r + 2 <= rows; r += 2) {
        __m128d a = _mm_loadu_pd(reinterpret_cast<const double *>(base + r * row_stride));
        __m128d b = _mm_loadu_pd(reinterpret_cast<const double *>(base + (r + 1) * row_stride));
        lo0 = _mm_min_pd(lo0, a);
        hi0 = _mm_max_pd(hi0, a);
        nan0 = _mm_or_pd(nan0, _mm_cmpunord_pd(a, a));
        lo1 = _mm_min_pd(lo1, b);
        hi1 = _mm_max_pd(hi1, b);
        nan1 = _mm_or_pd(nan1, _mm_cmpunord_pd(b, b));
    }
    if (r < rows) {
        __m128d a = _mm_loadu_pd(reinterpret_cast<const double *>(base + r * row_stride));
        lo0 = _mm_min_pd(lo0, a);
        hi0 = _mm_max_pd(hi0, a);
        nan0 = _mm_or_pd(nan0, _mm_cmpunord_pd(a, a));
    }
    // NaN is reported separately, so the order of the final combination does
    // not matter.
    __m128d lo = _mm_min_pd(lo0, lo1), hi = _mm_max_pd(hi0, hi1);
    int nan = _mm_movemask_pd(_mm_or_pd(nan0, nan1));
    alignas(16) double l[2], h[2];
    _mm_store_pd(l, lo);
    _mm_store_pd(h, hi);
    acc[0] = {l[0], h[0], (nan & 1) != 0};
    acc[1] = {l[1], h[1], (nan & 2) != 0};
}

// Rows whose first three doubles are contiguous: x and y as one vector, z
// as a scalar lane.
void scan_triples(const char *base, Py_ssize_t rows, Py_ssize_t row_stride,
                  Accumulator *acc) noexcept
{
    __m128d lo = _mm_set1_pd(INFINITY), hi = _mm_set1_pd(-INFINITY), nan = _mm_setzero_pd();
    __m128d zlo = lo, zhi = hi, znan = nan;
    for (Py_ssize_t r = 0; r < rows; ++r) {
        const double *row = reinterpret_cast<const double *>(base + r * row_stride);
        __m128d xy = _mm_loadu_pd(row);
        __m128d z = _mm_load_sd(row + 2);
        lo = _mm_min_pd(lo, xy);
        hi = _mm_max_pd(hi, xy);
        nan = _mm_or_pd(nan, _mm_cmpunord_pd(xy, xy));
        zlo = _mm_min_sd(zlo, z);
        zhi = _mm_max_sd(zhi, z);
        znan = _mm_or_pd(znan, _mm_cmpunord_sd(z, z));
    }
    alignas(16) double l[2], h[2];
    _mm_store_pd(l, lo);
    _mm_store_pd(h, hi);
    int flags = _mm_movemask_pd(nan);
    acc[0] = {l[0], h[0], (flags & 1) != 0};
    acc[1] = {l[1], h[1], (flags & 2) != 0};
    acc[2] = {_mm_cvtsd_f64(zlo), _mm_cvtsd_f64(zhi), (_mm_movemask_pd(znan) & 1) != 0};
}
#endif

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

}  // namespace

Float64Matrix::~Float64Matrix()
{
    if (open_) {
        PyBuffer_Release(&view_);
    }
}

int Float64Matrix::open(PyObject *obj) noexcept
{
    if (numpy_cache.ndarray == nullptr || Py_TYPE(obj) != numpy_cache.ndarray) {
        return 0;
    }
    if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) < 0) {
        // An array that cannot export itself takes NumPy's own path.
        PyErr_Clear();
        return 0;
    }
    open_ = true;
    if (view_.ndim != 2 || view_.itemsize != 8 || !is_native_double(view_.format) ||
        view_.shape[0] < 1 || view_.shape[1] < 2 || view_.strides == nullptr) {
        return 0;
    }
    return 1;
}

void Float64Matrix::column_ranges(int count, Range *out) const noexcept
{
    const char *base = static_cast<const char *>(view_.buf);
    const Py_ssize_t rows = view_.shape[0];
    const Py_ssize_t row_stride = view_.strides[0];
    const Py_ssize_t column_stride = view_.strides[1];
    Accumulator acc[3];
#if defined(__SSE2__)
    if (column_stride == 8 && count == 2) {
        scan_pairs(base, rows, row_stride, acc);
    }
    else if (column_stride == 8 && count == 3) {
        scan_triples(base, rows, row_stride, acc);
    }
    else
#endif
    {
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

}  // namespace kestrin
