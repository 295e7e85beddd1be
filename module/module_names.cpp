// Module-level names remembered, checked by dictionary version or watcher.
#include "module_names.hpp"

#define KS_READS_CPYTHON_LAYOUTS
#include "cpython_internals.hpp"
#include "names.hpp"
#include "python.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace kestrin {

namespace {

// Whether a dictionary has changed since the names were read from it is told
// one of two ways.  Where the interpreter's internals are known and
// dictionaries still carry a version tag (before 3.14), by that tag: every
// change gives it a new one, unique in the process.  On every other version
// from 3.12 on, by a dictionary watcher, which the interpreter calls before
// any change to a watched dictionary; where the internals are known, the
// watcher's own bit in each dictionary's tag is also checked at every use,
// so that a dictionary no longer watched (another watcher unwatching this
// one, or a new dictionary at the address of one freed) is never taken for
// the one remembered.  Elsewhere nothing is remembered and every call looks
// the names up.
#define KS_DICT_VERSIONS (KS_CPYTHON_INTERNALS && !KS_PY314)
#define KS_DICT_WATCHER (KS_PY312 && !KS_DICT_VERSIONS)
#if KS_DICT_VERSIONS
using internals::dict_version;
#endif

// Process-wide, strong (plain pointers: see names.hpp).
struct Remembered {
    PyObject *globals = nullptr;  // the dictionary itself is not owned
    PyObject *np_dict = nullptr;  // owned through `names.np`
#if KS_DICT_VERSIONS
    std::uint64_t globals_version = 0;
    std::uint64_t np_version = 0;
#endif
    bool valid = false;    // the names below are what the lookups would find
    bool refused = false;  // these dictionaries cannot be remembered until they change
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

#if KS_DICT_WATCHER
constexpr int no_watcher = -1;
int watcher_id = no_watcher;
bool watcher_refused = false;  // the interpreter had no watcher to give

// Called by the interpreter before any change to a watched dictionary (and
// when it is freed): what was read from it no longer stands.  It must not
// fail, call into Python or change the dictionary.
int dictionary_changes(PyDict_WatchEvent, PyObject *dict, PyObject *, PyObject *) noexcept
{
    if (dict == remembered.globals || dict == remembered.np_dict) {
        remembered.valid = false;
        remembered.refused = false;
    }
    return 0;
}

// Watches both dictionaries; false (no exception) when they cannot be.
bool watch(PyObject *globals, PyObject *np_dict) noexcept
{
    if (watcher_id == no_watcher && !watcher_refused) {
        watcher_id = PyDict_AddWatcher(dictionary_changes);
        watcher_refused = watcher_id < 0;
    }
    if (watcher_refused || PyDict_Watch(watcher_id, globals) < 0 ||
        PyDict_Watch(watcher_id, np_dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}
#endif

// Remembers `np` as a lookup in `globals` just found it, with `asarray`,
// `int64` and `empty` as np's dictionary holds them now, where such lookups
// run no code (see `numpy_attributes`).
void remember_numpy_names(PyObject *globals, PyObject *np) noexcept
{
#if KS_DICT_VERSIONS || KS_DICT_WATCHER
    if (!PyModule_CheckExact(np)) {
        return;
    }
    PyObject *np_dict = PyModule_GetDict(np);
#if KS_DICT_WATCHER
    // Dictionaries found unfit stay so until they change: they are not
    // looked through again at every call.
    if (remembered.refused && remembered.globals == globals && remembered.np_dict == np_dict) {
        return;
    }
    if (!watch(globals, np_dict)) {
        return;
    }
#endif
    // Lookups in dictionaries of str keys only run no code and cannot fail.
    const bool str_keys = exact_str_keys(globals) && exact_str_keys(np_dict);
    PyObject *bound = str_keys ? PyDict_GetItemWithError(globals, names.np) : nullptr;
    PyObject *asarray = str_keys ? PyDict_GetItemWithError(np_dict, names.asarray) : nullptr;
    PyObject *int64 = str_keys ? PyDict_GetItemWithError(np_dict, names.int64) : nullptr;
    PyObject *empty = str_keys ? PyDict_GetItemWithError(np_dict, names.empty) : nullptr;
    if (bound != np || asarray == nullptr || int64 == nullptr || empty == nullptr) {
        PyErr_Clear();
#if KS_DICT_WATCHER
        release(std::exchange(remembered,
                              Remembered{.globals = globals, .np_dict = np_dict, .refused = true}));
#endif
        return;
    }
    // Everything is held and the versions read before the old names are let
    // go of, which may run Python code (a finaliser, a weak reference's
    // callback) that changes either dictionary: the versions then no longer
    // match, or the watcher has marked the names stale, and the next call
    // looks them up again.
    Remembered fresh;
    fresh.names = {Py_NewRef(np), Py_NewRef(asarray), Py_NewRef(int64), Py_NewRef(empty)};
    fresh.globals = globals;
    fresh.np_dict = np_dict;
#if KS_DICT_VERSIONS
    fresh.globals_version = dict_version(globals);
    fresh.np_version = dict_version(np_dict);
#endif
    fresh.valid = true;
    release(std::exchange(remembered, fresh));
#else
    (void)globals;
    (void)np;
#endif
}

// The remembered object of `attribute`, or NULL for a name not remembered.
PyObject *remembered_attribute(const NumpyNames &known, PyObject *attribute) noexcept
{
    return attribute == names.asarray ? known.asarray
           : attribute == names.int64 ? known.int64
           : attribute == names.empty ? known.empty
                                      : nullptr;
}

}  // namespace

bool remembered_numpy_names(PyObject *globals, NumpyNames &out) noexcept
{
    const Remembered &r = remembered;
    if (!r.valid || r.globals != globals) {
        return false;
    }
#if KS_DICT_VERSIONS
    if (dict_version(globals) != r.globals_version || dict_version(r.np_dict) != r.np_version) {
        return false;
    }
#elif KS_CPYTHON_INTERNALS
    const unsigned int bit = 1u << watcher_id;
    if (!(internals::dict_watchers(globals) & internals::dict_watchers(r.np_dict) & bit)) {
        return false;
    }
#endif
    out = r.names;
    return true;
}

bool numpy_attributes(PyObject *globals, std::span<PyObject *const> attributes, Ref *out,
                      bool *ran_nothing) noexcept
{
    // The names remembered, taken at once: nothing runs.
    std::size_t i = 0;
    if (NumpyNames known; remembered_numpy_names(globals, known)) {
        for (; i < attributes.size(); ++i) {
            PyObject *found = remembered_attribute(known, attributes[i]);
            if (found == nullptr) {
                break;
            }
            out[i] = Ref::borrow(found);
        }
    }
    // From the first that is not, each looked up, which can run Python code
    // (and so change what is remembered), unless remembered again since.
    const bool all_remembered = i == attributes.size();
    for (; i < attributes.size(); ++i) {
        NumpyNames known;
        PyObject *found = remembered_numpy_names(globals, known)
                              ? remembered_attribute(known, attributes[i])
                              : nullptr;
        if (found != nullptr) {
            out[i] = Ref::borrow(found);
            continue;
        }
        Ref np = lookup_global(globals, names.np);
        out[i] = np.then(module_attr, attributes[i]);
        if (!out[i]) {
            return false;
        }
        remember_numpy_names(globals, np.get());
    }
    if (ran_nothing != nullptr) {
        *ran_nothing = all_remembered;
    }
    return true;
}

void forget_numpy_names() noexcept
{
    release(std::exchange(remembered, Remembered{}));
}

}  // namespace kestrin
