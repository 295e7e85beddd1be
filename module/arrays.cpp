// The NumPy cache and the array steps shared by KsSegment and KsMesh.
#include "arrays.hpp"

#include "names.hpp"
#include "python.hpp"

namespace kestrin {

NumpyCache numpy_cache{};

void remember_numpy(PyObject *np) noexcept
{
    // Only what `np.asarray` and the bounding box compare against is kept:
    // the objects as they were when the module body ran.
    Ref asarray = get_attr(np, names.asarray);
    Ref int64 = get_attr(np, names.int64);
    Ref ndarray = get_attr(np, names.ndarray);
    Ref dtype = get_attr(np, names.dtype);
    Ref float64_dtype, int64_dtype;
    if (asarray && int64 && ndarray && dtype && PyType_Check(ndarray.get())) {
        float64_dtype = Ref::steal(PyObject_CallOneArg(dtype.get(), (PyObject *)&PyFloat_Type));
        int64_dtype = Ref::steal(PyObject_CallOneArg(dtype.get(), int64.get()));
    }
    PyErr_Clear();
    if (!float64_dtype || !int64_dtype) {
        return;  // not the NumPy the fast paths know: they stay off
    }
    keep_for_process(&numpy_cache.module, Ref::borrow(np));
    keep_for_process(&numpy_cache.asarray, std::move(asarray));
    keep_for_process(&numpy_cache.int64, std::move(int64));
    keep_for_process(reinterpret_cast<PyObject **>(&numpy_cache.ndarray), std::move(ndarray));
    keep_for_process(&numpy_cache.float64_dtype, std::move(float64_dtype));
    keep_for_process(&numpy_cache.int64_dtype, std::move(int64_dtype));
}

namespace {

// Whether `np.asarray(value, dtype=dtype)` is known to return `value`
// itself: NumPy's own asarray, an exact ndarray, and already the target
// dtype.
bool already_converted(PyObject *np, PyObject *asarray, PyObject *dtype, PyObject *value,
                       ArrayType type) noexcept
{
    const NumpyCache &numpy = numpy_cache;
    if (np != numpy.module || asarray != numpy.asarray || Py_TYPE(value) != numpy.ndarray ||
        (type == ArrayType::int64 && dtype != numpy.int64)) {
        return false;
    }
    Ref current = get_attr(value, names.dtype);
    if (!current) {
        PyErr_Clear();
        return false;
    }
    return current.get() == (type == ArrayType::float64 ? numpy.float64_dtype : numpy.int64_dtype);
}

// The dtype argument: `float`, or `np.int64` with `np` read afresh (see
// "Fresh reads" in python.hpp).
Ref dtype_argument(PyObject *globals, ArrayType type) noexcept
{
    if (type == ArrayType::float64) {
        return Ref::borrow(reinterpret_cast<PyObject *>(&PyFloat_Type));
    }
    return lookup_global(globals, names.np).then(module_attr, names.int64);
}

}  // namespace

bool convert_field(PyObject *globals, PyObject *self, PyObject *field, ArrayType type) noexcept
{
    Ref np = lookup_global(globals, names.np);
    Ref asarray = np.then(module_attr, names.asarray);
    if (!asarray) {
        return false;
    }
    Ref value = get_attr(self, field);
    Ref dtype = value ? dtype_argument(globals, type) : Ref{};
    if (!dtype) {
        return false;
    }
    Ref result;
    if (already_converted(np.get(), asarray.get(), dtype.get(), value.get(), type)) {
        result = std::move(value);
    }
    else {
        PyObject *call_args[] = {value.get(), dtype.get()};
        result =
            Ref::steal(PyObject_Vectorcall(asarray.get(), call_args, 1, constants.dtype_kwnames));
    }
    return result && PyObject_SetAttr(self, field, result.get()) == 0;
}

Ref empty_int64_array(PyObject *globals, PyObject *shape) noexcept
{
    Ref empty = lookup_global(globals, names.np).then(module_attr, names.empty);
    // `np` read afresh for the dtype (see "Fresh reads" in python.hpp).
    Ref int64 = empty ? lookup_global(globals, names.np).then(module_attr, names.int64) : Ref{};
    if (!int64) {
        return {};
    }
    PyObject *call_args[] = {shape, int64.get()};
    return Ref::steal(PyObject_Vectorcall(empty.get(), call_args, 1, constants.dtype_kwnames));
}

Ref first_dimension(PyObject *self, PyObject *field) noexcept
{
    Ref value = get_attr(self, field);
    if (!value) {
        return {};
    }
    if (numpy_cache.ndarray != nullptr && Py_TYPE(value.get()) == numpy_cache.ndarray) {
        // len() of an exact ndarray is its shape[0], without building the
        // shape tuple; a zero-dimensional array has no length, and its
        // empty shape gives the IndexError below.
        Py_ssize_t length = PyObject_Length(value.get());
        if (length >= 0) {
            return Ref::steal(PyLong_FromSsize_t(length));
        }
        PyErr_Clear();
    }
    return shape_item(value.get(), 0);
}

Ref column(PyObject *obj, int k) noexcept
{
    return get_item(obj, constants.column_key[k]);
}

}  // namespace kestrin
