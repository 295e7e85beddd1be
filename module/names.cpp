// Process-wide constants: interned names, the builtins, and the NumPy
// objects that the array fast paths compare against.
#include "kestrin.hpp"

namespace kestrin {

Names names{};
NumpyCache numpy_cache{};
Constants constants{};

namespace {

PyObject *builtins = nullptr;  // strong; kept for the life of the process

// Stores `value` in a process-wide slot.  The slots are plain pointers, not
// `Ref`s, on purpose: a static destructor would run after the interpreter
// has finalised, when releasing a reference is no longer allowed.
void keep(PyObject **slot, Ref value) noexcept
{
    PyObject *old = *slot;
    *slot = value.release();
    Py_XDECREF(old);
}

struct NameEntry {
    PyObject **slot;
    const char *text;
};

// Each slot is filled once; a run cut short by an error resumes where it
// stopped.
bool init_shared_objects() noexcept
{
    if (constants.dtype_kwnames == nullptr) {
        constants.dtype_kwnames = PyTuple_Pack(1, names.dtype);
    }
    if (constants.shape_0_2 == nullptr) {
        constants.shape_0_2 = Py_BuildValue("(ii)", 0, 2);
    }
    if (constants.shape_0_3 == nullptr) {
        constants.shape_0_3 = Py_BuildValue("(ii)", 0, 3);
    }
    if (!constants.dtype_kwnames || !constants.shape_0_2 || !constants.shape_0_3) {
        return false;
    }
    for (int k = 0; k < 3; ++k) {
        if (constants.column_key[k] == nullptr) {
            Ref all_rows = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
            constants.column_key[k] = all_rows ? Py_BuildValue("(Oi)", all_rows.get(), k) : nullptr;
            if (constants.column_key[k] == nullptr) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

bool init_constants() noexcept
{
    if (builtins == nullptr) {
        // The exec step runs inside the import machinery, whose frame has the
        // interpreter's builtins.
        PyObject *found = PyEval_GetBuiltins();
        if (found == nullptr) {
            PyErr_SetString(PyExc_ImportError, "builtins not found");
            return false;
        }
        builtins = Py_NewRef(found);
    }
    if (names.module_name != nullptr) {
        return init_shared_objects() && init_plot_constants();
    }
    static const NameEntry entries[] = {
#define KS_NAME_ENTRY(ident, text) {&names.ident, text},
        KS_NAMES(KS_NAME_ENTRY)
#undef KS_NAME_ENTRY
    };
    // `module_name` is the last entry, so a half-finished run is retried.
    for (const NameEntry &entry : entries) {
        if (*entry.slot != nullptr) {
            continue;
        }
        PyObject *interned = PyUnicode_InternFromString(entry.text);
        if (interned == nullptr) {
            return false;
        }
        *entry.slot = interned;
    }
    return init_shared_objects() && init_plot_constants();
}

PyObject *builtins_dict() noexcept
{
    return builtins;
}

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
    keep(&numpy_cache.module, Ref::borrow(np));
    keep(&numpy_cache.asarray, std::move(asarray));
    keep(&numpy_cache.int64, std::move(int64));
    keep(reinterpret_cast<PyObject **>(&numpy_cache.ndarray), std::move(ndarray));
    keep(&numpy_cache.float64_dtype, std::move(float64_dtype));
    keep(&numpy_cache.int64_dtype, std::move(int64_dtype));
}

}  // namespace kestrin
