// Process-wide constants: the interned names, the shared argument objects
// and the builtins of the importing interpreter.
#include "names.hpp"

#include "build_config.hpp"

#include <iterator>

namespace kestrin {

Names names{};
Constants constants{};

namespace {

PyObject *builtins = nullptr;  // strong; kept for the life of the process

// Every name of `KS_NAMES`, interned, then the shared objects.
const ConstantSlot process_constants[] = {
#define KS_NAME_SLOT(ident, text) {&names.ident, constant::interned(text)},
    KS_NAMES(KS_NAME_SLOT)
#undef KS_NAME_SLOT
        {&constants.dtype_kwnames, constant::interned_list("dtype")},
    {&constants.shape_0_2, constant::integer_pair(0, 2)},
    {&constants.shape_0_3, constant::integer_pair(0, 3)},
    {&constants.column_key[0], constant::column_key(0)},
    {&constants.column_key[1], constant::column_key(1)},
    {&constants.column_key[2], constant::column_key(2)},
};
static_assert(std::size(process_constants) * sizeof(PyObject *) ==
                  sizeof(Names) + sizeof(Constants),
              "every name and shared object has one entry");

}  // namespace

bool keep_constants(std::span<const ConstantSlot> table) noexcept
{
    for (const ConstantSlot &entry : table) {
        if (*entry.slot != nullptr) {
            continue;
        }
        Ref value = make_constant(entry.value);
        if (!value) {
            return false;
        }
        keep_for_process(entry.slot, std::move(value));
    }
    return true;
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
    return keep_constants(process_constants);
}

PyObject *builtins_dict() noexcept
{
    return builtins;
}

}  // namespace kestrin
