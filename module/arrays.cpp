// The array steps shared by KsSegment and KsMesh.
#include "arrays.hpp"

#include "fields.hpp"
#include "list_arrays.hpp"
#include "module_names.hpp"
#include "names.hpp"
#include "python.hpp"

namespace kestrin {

namespace {

// Whether `asarray` called with `dtype` is NumPy's own conversion to the
// target: `asarray` is NumPy's own function, and `dtype` is `float` or
// NumPy's own int64 type.
bool numpys_own(PyObject *asarray, PyObject *dtype, ArrayType type) noexcept
{
    return is_numpy_function(asarray, numpy_own.asarray) &&
           (type == ArrayType::float64 || dtype == reinterpret_cast<PyObject *>(numpy_own.int64));
}

// `np.asarray` and the dtype argument (`float`, or `np.int64` with `np`
// read afresh), in the order the conversion reads them, with the field's
// value read in between.  Where the module-level names are remembered
// (module_names.hpp), the lookups, which then run no code, are not made
// again.
struct Conversion {
    Ref asarray, value, dtype;
    bool read_last = true;  // nothing that could run Python code came after the read
};

bool read_conversion(PyObject *globals, PyObject *self, PyObject *field, ArrayType type,
                     CallSite &site, Conversion &c) noexcept
{
    // Held before the field is read: the read can run Python code, which may
    // replace what is remembered.
    if (!numpy_attributes(globals, {&names.asarray, 1}, &c.asarray)) {
        return false;
    }
    c.value = read_field(self, field, site);
    if (!c.value) {
        return false;
    }
    if (type == ArrayType::float64) {
        c.dtype = Ref::borrow(reinterpret_cast<PyObject *>(&PyFloat_Type));
        return true;
    }
    return numpy_attributes(globals, {&names.int64, 1}, &c.dtype, &c.read_last);
}

}  // namespace

bool convert_field(PyObject *globals, PyObject *self, PyObject *field, ArrayType type,
                   CallSite &site) noexcept
{
    Conversion c;
    if (!read_conversion(globals, self, field, type, site, c)) {
        return false;
    }
    const bool numpys = numpys_own(c.asarray.get(), c.dtype.get(), type);
    if (numpys && exact_array_of(c.value.get(), type)) {
        // The result is the value itself, and the field still holds it where
        // nothing has run since the read.
        return c.read_last ? store_back(self, field, c.value.get(), site)
                           : PyObject_SetAttr(self, field, c.value.get()) == 0;
    }
    Ref result;
    if (numpys) {
        // Plain nested lists are filled into a new array directly.
        result = list_to_array(c.value.get(), type);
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

bool convert_fields(PyObject *globals, PyObject *self, std::span<const ArrayType> types,
                    CallSite &site) noexcept
{
    const std::size_t count = types.size();
    std::size_t done = 0;
    NumpyNames known;
    PyObject *values[max_site_fields];
    if (storage_reads_are_cheap && remembered_numpy_names(globals, known) &&
        numpys_own(known.asarray, known.int64, ArrayType::int64) &&
        stored_fields(self, site, count, values) && stores_back_unseen(self, site, count)) {
        // The values are borrowed: the checks run nothing.
        for (; done < count && exact_array_of(values[done], types[done]); ++done) {
        }
    }
    // The rest one by one, from the first that needs converting.
    for (; done < count; ++done) {
        if (!convert_field(globals, self, site.field(done), types[done], site)) {
            return false;
        }
    }
    return true;
}

Ref empty_int64_array(PyObject *globals, PyObject *shape, const npy_intp (&dims)[2]) noexcept
{
    PyObject *const attributes[] = {names.empty, names.int64};
    Ref found[2];
    if (!numpy_attributes(globals, attributes, found)) {
        return {};
    }
    const Ref &empty = found[0];
    const Ref &int64 = found[1];
    if (is_numpy_function(empty.get(), numpy_own.empty) &&
        int64.get() == reinterpret_cast<PyObject *>(numpy_own.int64)) {
        // What NumPy's own np.empty makes of that shape and dtype.
        return new_array(2, dims, ArrayType::int64);
    }
    PyObject *call_args[] = {shape, int64.get()};
    return Ref::steal(PyObject_Vectorcall(empty.get(), call_args, 1, constants.dtype_kwnames));
}

Ref dimension(PyObject *obj, int k) noexcept
{
    // An exact ndarray's own dimension, without building the shape tuple; an
    // array with fewer dimensions gives the IndexError of the tuple below.
    if (PyArray_CheckExact(obj)) {
        auto *array = reinterpret_cast<PyArrayObject *>(obj);
        if (PyArray_NDIM(array) > k) {
            return Ref::steal(PyLong_FromSsize_t(PyArray_DIM(array, k)));
        }
    }
    return shape_item(obj, k);
}

Ref first_dimension(PyObject *self, PyObject *field, CallSite &site) noexcept
{
    return read_field(self, field, site).then(dimension, 0);
}

Ref column(PyObject *obj, int k) noexcept
{
    return get_item(obj, constants.column_key[k]);
}

}  // namespace kestrin
