// Remembered module-level bindings, checked by dictionary version.
#include "bindings.hpp"

#include "dict_layout.hpp"
#include "names.hpp"
#include "platform.hpp"

#include <cstdint>
#include <utility>

namespace kestrin {

namespace {

// Every change to a dictionary gives it a new version tag, unique in the
// process, on the versions whose headers this was written from; elsewhere
// nothing is remembered and every call looks the names up.
#ifdef KS_DICT_LAYOUT
#define KS_DICT_VERSIONS 1
using dict_layout::str_keys_only;
#endif

#ifdef KS_DICT_VERSIONS
std::uint64_t version_of(PyObject *dict) noexcept
{
    KS_ALLOW_DEPRECATED_BEGIN
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
    KS_ALLOW_DEPRECATED_END
}
#endif

// Process-wide, strong (plain pointers: see names.cpp).
struct Remembered {
    PyObject *globals = nullptr;  // the dictionary itself is not owned: its version is
    std::uint64_t globals_version = 0;
    PyObject *np_dict = nullptr;  // owned through `names.np`
    std::uint64_t np_version = 0;
    NumpyNames names{};
} remembered;

// Lets go of what `old` held, once it is no longer remembered: the release
// may run Python code, which finds nothing of it.
void release(const Remembered &old) noexcept
{
    Py_XDECREF(old.names.np);
    Py_XDECREF(old.names.asarray);
    Py_XDECREF(old.names.int64);
    Py_XDECREF(old.names.empty);
}

}  // namespace

bool remembered_numpy_names(PyObject *globals, NumpyNames &out) noexcept
{
#ifdef KS_DICT_VERSIONS
    const Remembered &r = remembered;
    if (r.globals != globals || r.globals_version == 0 ||
        version_of(globals) != r.globals_version || version_of(r.np_dict) != r.np_version) {
        return false;
    }
    out = r.names;
    return true;
#else
    (void)globals;
    (void)out;
    return false;
#endif
}

void remember_numpy_names(PyObject *globals, PyObject *np) noexcept
{
#ifdef KS_DICT_VERSIONS
    if (!PyModule_CheckExact(np) || !str_keys_only(globals)) {
        return;
    }
    PyObject *np_dict = PyModule_GetDict(np);
    if (!str_keys_only(np_dict)) {
        return;
    }
    // Lookups in dictionaries of str keys only run no code and cannot fail.
    PyObject *bound = PyDict_GetItemWithError(globals, names.np);
    PyObject *asarray = PyDict_GetItemWithError(np_dict, names.asarray);
    PyObject *int64 = PyDict_GetItemWithError(np_dict, names.int64);
    PyObject *empty = PyDict_GetItemWithError(np_dict, names.empty);
    if (bound != np || asarray == nullptr || int64 == nullptr || empty == nullptr) {
        PyErr_Clear();
        return;
    }
    // Everything is held and the versions read before the old names are let
    // go of, which may run Python code (a finaliser, a weak reference's
    // callback) that changes either dictionary: the versions then no longer
    // match, and the next call looks the names up again.
    Remembered fresh;
    fresh.names = {Py_NewRef(np), Py_NewRef(asarray), Py_NewRef(int64), Py_NewRef(empty)};
    fresh.globals = globals;
    fresh.globals_version = version_of(globals);
    fresh.np_dict = np_dict;
    fresh.np_version = version_of(np_dict);
    release(std::exchange(remembered, fresh));
#else
    (void)globals;
    (void)np;
#endif
}

void forget_numpy_names() noexcept
{
    release(std::exchange(remembered, Remembered{}));
}

}  // namespace kestrin
