// The interpreter's own layouts and private functions, in one place.
//
// A few shortcuts read what CPython keeps inside its objects (a
// dictionary's keys and entries, an instance's values, a dictionary's
// version or watcher tag) or call a function it does not make public
// (`_PyType_Lookup`).  They are compiled only where build_config.hpp sets
// KS_CPYTHON_INTERNALS to 1, the versions whose headers this mirror was
// checked against; everywhere else the code that asks takes its public-call
// path.
//
// Like the interpreter's own internal headers, this one is for the few units
// that truly read these layouts, and only they may include it: each defines
// KS_READS_CPYTHON_LAYOUTS before it does (fields.cpp, dict_templates.cpp,
// module_names.cpp, python.cpp; docs/maintainers.md lists them, and
// tests/test_readme.py checks that no other unit includes it or names what
// it holds).
//
// Each layout is used only after an import-time check, made on objects built
// for the purpose, has seen it agree with what the public calls say
// (`check_field_storage` in fields.cpp, `check_dict_templates` in
// dict_templates.cpp).
#pragma once

#ifndef KS_READS_CPYTHON_LAYOUTS
#error "cpython_internals.hpp is only for the units that read CPython's layouts (see its head)"
#endif

#include "build_config.hpp"

#if KS_CPYTHON_INTERNALS

#include "platform.hpp"

#include <cstddef>
#include <cstdint>

namespace kestrin::internals {

// ---------------------------------------------------------------------------
// Dictionaries

// What kind of keys a keys object holds.
enum KeysKind : std::uint8_t {
    general_keys = 0,  // keys of any type, compared by their own __eq__
    str_keys = 1,      // exact str keys only, in a combined table
    split_keys = 2,    // exact str keys shared by the instances of a class
};

// The head of a keys object (PyDictKeysObject), followed by its index table
// and then its entries.
struct KeysHead {
    Py_ssize_t refcnt;
    std::uint8_t log2_size;
    std::uint8_t log2_index_bytes;
    std::uint8_t kind;
    std::uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;
};
static_assert(sizeof(KeysHead) == 4 * sizeof(Py_ssize_t));

// One entry of keys of the str or split kind.
struct StrEntry {
    PyObject *key;
    PyObject *value;  // NULL for a split table, whose values are elsewhere
};

inline KeysHead *keys_of(PyObject *dict) noexcept
{
    return reinterpret_cast<KeysHead *>(reinterpret_cast<PyDictObject *>(dict)->ma_keys);
}

// Whether the dictionary's values are kept apart from its keys (a split
// table, whose keys a class shares).
inline bool has_split_values(PyObject *dict) noexcept
{
    return reinterpret_cast<PyDictObject *>(dict)->ma_values != nullptr;
}

// The entries of keys of the str or split kind.
inline StrEntry *str_entries(KeysHead *keys) noexcept
{
    return reinterpret_cast<StrEntry *>(reinterpret_cast<char *>(keys + 1) +
                                        (std::size_t{1} << keys->log2_index_bytes));
}

// Whether `dict`, an exact dict, has only exact str keys, so that a lookup
// in it compares nothing through Python code.
inline bool str_keys_only(PyObject *dict) noexcept
{
    return PyDict_CheckExact(dict) && keys_of(dict)->kind != general_keys;
}

#if !KS_PY314
// The dictionary's version tag: every change gives it a new one, unique in
// the process (deprecated in 3.12, removed in 3.14).
inline std::uint64_t dict_version(PyObject *dict) noexcept
{
    KS_ALLOW_DEPRECATED_BEGIN
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
    KS_ALLOW_DEPRECATED_END
}
#endif

#if KS_PY312
// The watchers that watch `dict`, a bit each by watcher id: the low eight
// bits of its tag (its version tag until 3.14, the watcher tag since).
inline unsigned int dict_watchers(PyObject *dict) noexcept
{
#if KS_PY314
    return static_cast<unsigned int>(reinterpret_cast<PyDictObject *>(dict)->_ma_watcher_tag &
                                     0xff);
#else
    KS_ALLOW_DEPRECATED_BEGIN
    return static_cast<unsigned int>(reinterpret_cast<PyDictObject *>(dict)->ma_version_tag & 0xff);
    KS_ALLOW_DEPRECATED_END
#endif
}
#endif

// ---------------------------------------------------------------------------
// Instances of classes with a managed dictionary

// A values array: from 3.13 on a four-byte header comes before the pointers.
#if KS_PY313
struct Values {
    std::uint8_t capacity;
    std::uint8_t size;
    std::uint8_t embedded;
    std::uint8_t valid;
    PyObject *values[1];
};
#else
struct Values {
    PyObject *values[1];
};
#endif

// Whether `at` is a place of the values array (from 3.13 on an array made
// for fewer keys than the type now has is shorter).
inline bool within(const Values *values, Py_ssize_t at) noexcept
{
#if KS_PY313
    return at < values->capacity;
#else
    (void)values;
    (void)at;
    return true;
#endif
}

// The instance's values array, or NULL when its attributes are kept in a
// dictionary (or nowhere yet).
inline Values *values_of(PyObject *obj) noexcept
{
    PyTypeObject *type = Py_TYPE(obj);
#if KS_PY313
    if (type->tp_flags & Py_TPFLAGS_INLINE_VALUES) {
        auto *values =
            reinterpret_cast<Values *>(reinterpret_cast<char *>(obj) + type->tp_basicsize);
        return values->valid ? values : nullptr;
    }
    return nullptr;
#elif KS_PY312
    // Before the object: its dictionary, or its values tagged with bit 0.
    (void)type;
    char *tagged = reinterpret_cast<char **>(obj)[-3];
    if ((reinterpret_cast<std::uintptr_t>(tagged) & 1) == 0) {
        return nullptr;
    }
    return reinterpret_cast<Values *>(tagged + 1);
#else
    (void)type;
    return reinterpret_cast<Values **>(obj)[-4];
#endif
}

// The instance's dictionary, when it has one.
inline PyObject *dict_of(PyObject *obj) noexcept
{
#if KS_PY312 && !KS_PY313
    PyObject *tagged = reinterpret_cast<PyObject **>(obj)[-3];
    return (reinterpret_cast<std::uintptr_t>(tagged) & 1) ? nullptr : tagged;
#else
    return reinterpret_cast<PyObject **>(obj)[-3];
#endif
}

// The keys that the instances of a heap type share.
inline KeysHead *shared_keys(PyTypeObject *type) noexcept
{
    return reinterpret_cast<KeysHead *>(reinterpret_cast<PyHeapTypeObject *>(type)->ht_cached_keys);
}

// ---------------------------------------------------------------------------
// Types

// `name` as the attribute lookup finds it on `type`, through the type's
// attribute cache: the first entry along the MRO, borrowed, or NULL with no
// exception set.
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) noexcept
{
    return _PyType_Lookup(type, name);
}

}  // namespace kestrin::internals

// The mirror against the interpreter's own internal headers, where those
// compile as C++ (CPython 3.13 on): only layout_checks.cpp defines
// KS_CHECK_LAYOUT_MIRROR, and Py_BUILD_CORE before anything of Python.h.
#ifdef KS_CHECK_LAYOUT_MIRROR
#include <internal/pycore_dict.h>
#include <internal/pycore_object.h>

namespace kestrin::internals {

static_assert(offsetof(PyDictKeysObject, dk_refcnt) == offsetof(KeysHead, refcnt));
static_assert(offsetof(PyDictKeysObject, dk_log2_size) == offsetof(KeysHead, log2_size));
static_assert(offsetof(PyDictKeysObject, dk_log2_index_bytes) ==
              offsetof(KeysHead, log2_index_bytes));
static_assert(offsetof(PyDictKeysObject, dk_kind) == offsetof(KeysHead, kind));
static_assert(offsetof(PyDictKeysObject, dk_version) == offsetof(KeysHead, version));
static_assert(offsetof(PyDictKeysObject, dk_usable) == offsetof(KeysHead, usable));
static_assert(offsetof(PyDictKeysObject, dk_nentries) == offsetof(KeysHead, nentries));
static_assert(offsetof(PyDictKeysObject, dk_indices) == sizeof(KeysHead));
static_assert(int{DICT_KEYS_GENERAL} == general_keys && int{DICT_KEYS_UNICODE} == str_keys &&
              int{DICT_KEYS_SPLIT} == split_keys);

static_assert(sizeof(PyDictUnicodeEntry) == sizeof(StrEntry));
static_assert(offsetof(PyDictUnicodeEntry, me_key) == offsetof(StrEntry, key));
static_assert(offsetof(PyDictUnicodeEntry, me_value) == offsetof(StrEntry, value));

static_assert(offsetof(PyDictValues, capacity) == offsetof(Values, capacity));
static_assert(offsetof(PyDictValues, size) == offsetof(Values, size));
static_assert(offsetof(PyDictValues, embedded) == offsetof(Values, embedded));
static_assert(offsetof(PyDictValues, valid) == offsetof(Values, valid));
static_assert(offsetof(PyDictValues, values) == offsetof(Values, values));

// dict_of reads the managed dictionary three pointers before the object;
// dict_watchers takes the low eight bits of the tag.
static_assert(MANAGED_DICT_OFFSET == -3 * static_cast<Py_ssize_t>(sizeof(PyObject *)));
static_assert(offsetof(PyManagedDictPointer, dict) == 0);
static_assert(DICT_MAX_WATCHERS == 8 && DICT_WATCHER_MASK == 0xff);

}  // namespace kestrin::internals
#endif  // KS_CHECK_LAYOUT_MIRROR

#endif  // KS_CPYTHON_INTERNALS
