// Process-wide constants: the interned names, the shared argument objects
// and the builtins of the importing interpreter.
#include "names.hpp"

#include "build_config.hpp"

namespace kestrin {

Names names{};
Constants constants{};

namespace {

PyObject *builtins = nullptr;  // strong; kept for the life of the process

struct NameEntry {
    PyObject **slot;
    const char *text;
};

// Interns every name of `KS_NAMES`.  `module_name` is the last entry, so a
// half-finished run is retried.
bool init_names() noexcept
{
    if (names.module_name != nullptr) {
        return true;
    }
    static const NameEntry entries[] = {
#define KS_NAME_ENTRY(ident, text) {&names.ident, text},
        KS_NAMES(KS_NAME_ENTRY)
#undef KS_NAME_ENTRY
    };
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
    return true;
}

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

void keep_for_process(PyObject **slot, Ref value) noexcept
{
    PyObject *old = *slot;
    *slot = value.release();
    Py_XDECREF(old);
}

bool init_constants() noexcept
{
    if (builtins == nullptr) {
        // The exec step runs inside the import machinery, whose frame has the
        // interpreter's builtins.
#if KS_PY313
        Ref found = Ref::steal(PyEval_GetFrameBuiltins());
#else
        Ref found = Ref::borrow(PyEval_GetBuiltins());
#endif
        if (!found) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_ImportError, "builtins not found");
            }
            return false;
        }
        builtins = found.release();
    }
    return init_names() && init_shared_objects();
}

PyObject *builtins_dict() noexcept
{
    return builtins;
}

}  // namespace kestrin
