// The NumPy cache and the array steps shared by KsSegment and KsMesh.
#include "arrays.hpp"

#include "bindings.hpp"
#include "fields.hpp"
#include "list_arrays.hpp"
#include "names.hpp"
#include "ndarray_fields.hpp"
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
    Ref empty = get_attr(np, names.empty);
    Ref float64 = Ref::steal(PyObject_GetAttrString(np, "float64"));
    Ref float64_dtype, int64_dtype;
    if (asarray && int64 && ndarray && dtype && empty && float64 && PyType_Check(ndarray.get()) &&
        PyType_Check(float64.get()) &&
        PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(float64.get()), &PyFloat_Type)) {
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
    keep_for_process(&numpy_cache.empty, std::move(empty));
    keep_for_process(reinterpret_cast<PyObject **>(&numpy_cache.float64), std::move(float64));
    keep_for_process(&numpy_cache.float64_dtype, std::move(float64_dtype));
    keep_for_process(&numpy_cache.int64_dtype, std::move(int64_dtype));
    check_array_fields(np, numpy_cache.ndarray);
}

namespace {

// The dtype object of an exact ndarray: its own field where the layout is
// known, else its attribute.  NULL (no exception) when it cannot be told.
PyObject *dtype_of(PyObject *array, Ref &keep) noexcept
{
    ArrayFields fields;
    if (exact_array_fields(array, fields)) {
        return fields.dtype;
    }
    keep = get_attr(array, names.dtype);
    if (!keep) {
        PyErr_Clear();
    }
    return keep.get();
}

// NumPy's own dtype object of the target.
PyObject *target_dtype(ArrayType type) noexcept
{
    return type == ArrayType::float64 ? numpy_cache.float64_dtype : numpy_cache.int64_dtype;
}

// Whether `asarray` called with `dtype` is NumPy's own conversion to the
// target: `np` and `asarray` are NumPy's own, and so is `dtype` for int64.
bool numpys_own(PyObject *np, PyObject *asarray, PyObject *dtype, ArrayType type) noexcept
{
    const NumpyCache &numpy = numpy_cache;
    return np == numpy.module && asarray == numpy.asarray &&
           (type == ArrayType::float64 || dtype == numpy.int64);
}

// Whether `value` is an exact ndarray of the target dtype, which NumPy's own
// conversion to it returns itself.
bool of_target_dtype(PyObject *value, ArrayType type) noexcept
{
    if (Py_TYPE(value) != numpy_cache.ndarray) {
        return false;
    }
    Ref keep;
    return dtype_of(value, keep) == target_dtype(type);
}

// `np`, `np.asarray` and the dtype argument (`float`, or `np.int64` with
// `np` read afresh: see "Fresh reads" in python.hpp), in the order the
// conversion reads them, with the field's value read in between.  Where
// the module-level names are remembered (bindings.hpp), the lookups, which
// then run no code, are not made again.
struct Conversion {
    Ref np, asarray, value, dtype;
    bool read_last = true;  // nothing that could run Python code came after the read
};

bool read_conversion(PyObject *globals, PyObject *self, PyObject *field, ArrayType type,
                     Conversion &c) noexcept
{
    NumpyNames known;
    const bool remembered = remembered_numpy_names(globals, known);
    if (remembered) {
        // Held before the field is read: the read can run Python code, which
        // may replace what is remembered.
        c.np = Ref::borrow(known.np);
        c.asarray = Ref::borrow(known.asarray);
    }
    else {
        c.np = lookup_global(globals, names.np);
        c.asarray = c.np.then(module_attr, names.asarray);
    }
    c.value = c.asarray ? read_field(self, field) : Ref{};
    if (!c.value) {
        return false;
    }
    if (type == ArrayType::float64) {
        c.dtype = Ref::borrow(reinterpret_cast<PyObject *>(&PyFloat_Type));
    }
    else if (remembered_numpy_names(globals, known)) {
        // Still what `np` is bound to after the read.
        c.dtype = Ref::borrow(known.int64);
    }
    else {
        c.read_last = false;
        c.dtype = lookup_global(globals, names.np).then(module_attr, names.int64);
        if (!c.dtype) {
            return false;
        }
    }
    if (!remembered) {
        remember_numpy_names(globals, c.np.get());
    }
    return true;
}

}  // namespace

bool convert_field(PyObject *globals, PyObject *self, PyObject *field, ArrayType type) noexcept
{
    Conversion c;
    if (!read_conversion(globals, self, field, type, c)) {
        return false;
    }
    const bool numpys = numpys_own(c.np.get(), c.asarray.get(), c.dtype.get(), type);
    if (numpys && of_target_dtype(c.value.get(), type)) {
        // The result is the value itself, and the field still holds it where
        // nothing has run since the read.
        return c.read_last ? store_back(self, field, c.value.get())
                           : PyObject_SetAttr(self, field, c.value.get()) == 0;
    }
    Ref result;
    if (numpys) {
        // Plain nested lists are filled into a new array directly.
        result = list_to_array(c.value.get(), type, numpy_cache.empty, target_dtype(type));
        if (!result && PyErr_Occurred()) {
            return false;
        }
    }
    if (!result) {
        PyObject *call_args[] = {c.value.get(), c.dtype.get()};
        result =
            Ref::steal(PyObject_Vectorcall(c.asarray.get(), call_args, 1, constants.dtype_kwnames));
        if (!result) {
            return false;
        }
    }
    // Python code may have run (NumPy's, a converted element's): the value
    // is stored even when it is the object read.
    return PyObject_SetAttr(self, field, result.get()) == 0;
}

bool convert_fields(PyObject *globals, PyObject *self, std::span<PyObject *const> fields,
                    std::span<const ArrayType> types, FieldGroupSite &site) noexcept
{
    std::size_t done = 0;
    NumpyNames known;
    PyObject *values[max_group_fields];
    if (remembered_numpy_names(globals, known) &&
        numpys_own(known.np, known.asarray, known.int64, ArrayType::int64) &&
        stored_fields(self, fields, site, values) && stores_back_plainly(site)) {
        // As `of_target_dtype`, from the array's own head only: the values
        // are borrowed, and nothing may run while they are used.
        for (; done < fields.size(); ++done) {
            ArrayFields array;
            if (!exact_array_fields(values[done], array) ||
                array.dtype != target_dtype(types[done])) {
                break;
            }
        }
    }
    // The rest one by one, from the first that needs converting.
    for (; done < fields.size(); ++done) {
        if (!convert_field(globals, self, fields[done], types[done])) {
            return false;
        }
    }
    return true;
}

Ref empty_int64_array(PyObject *globals, PyObject *shape) noexcept
{
    NumpyNames known;
    Ref empty, int64;
    if (remembered_numpy_names(globals, known)) {
        empty = Ref::borrow(known.empty);
        int64 = Ref::borrow(known.int64);
    }
    else {
        empty = lookup_global(globals, names.np).then(module_attr, names.empty);
        // `np` read afresh for the dtype (see "Fresh reads" in python.hpp).
        int64 = empty ? lookup_global(globals, names.np).then(module_attr, names.int64) : Ref{};
        if (!int64) {
            return {};
        }
    }
    PyObject *call_args[] = {shape, int64.get()};
    return Ref::steal(PyObject_Vectorcall(empty.get(), call_args, 1, constants.dtype_kwnames));
}

Ref first_dimension(PyObject *self, PyObject *field) noexcept
{
    Ref value = read_field(self, field);
    if (!value) {
        return {};
    }
    // shape[0] of an exact ndarray, without building the shape tuple; a
    // zero-dimensional array's empty shape gives the IndexError below.
    ArrayFields fields;
    if (exact_array_fields(value.get(), fields)) {
        if (fields.ndim >= 1) {
            return Ref::steal(PyLong_FromSsize_t(fields.shape[0]));
        }
    }
    else if (numpy_cache.ndarray != nullptr && Py_TYPE(value.get()) == numpy_cache.ndarray) {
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
