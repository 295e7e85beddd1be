// The interpreter's own layouts and private functions, in one place.
//
// A few shortcuts read what CPython keeps inside its objects (a
// dictionary's keys and entries, an instance's values, a dictionary's
// version) or call a function it does not make public
// (`_PyType_Lookup`, `_PyDict_NewPresized`).  Those layouts and functions are
// the same on the versions whose headers this was written from, CPython 3.11,
// 3.12 and 3.13 built with the GIL and without trace references, and only
// there is KS_CPYTHON_INTERNALS defined.  The CMake option
// MESH_CPYTHON_INTERNALS=OFF, which defines KS_PUBLIC_API_ONLY, is the only
// other thing that turns them off.  Everywhere else (CPython 3.14 and later,
// free-threaded builds, that option) the module is built exactly as on an
// interpreter whose internals it does not know: the code that asks this
// header a question takes its public-call path for "no".
//
// Each layout is used only after an import-time check, made on objects built
// for the purpose, has seen it agree with what the public calls say
// (`check_field_storage` in fields.cpp, `check_dict_templates` in
// dict_templates.cpp).
#pragma once

#include "refs.hpp"

#if !defined(KS_PUBLIC_API_ONLY) && PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000 && \
    !defined(Py_GIL_DISABLED) && !defined(Py_TRACE_REFS)
#define KS_CPYTHON_INTERNALS 1
#endif

#ifdef KS_CPYTHON_INTERNALS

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

// The dictionary's version tag: every change gives it a new one, unique in
// the process (deprecated in 3.12, removed in 3.14).
inline std::uint64_t dict_version(PyObject *dict) noexcept
{
    KS_ALLOW_DEPRECATED_BEGIN
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
    KS_ALLOW_DEPRECATED_END
}

// A new dict whose table is sized for `size` entries.
inline PyObject *new_presized_dict(Py_ssize_t size) noexcept
{
    return _PyDict_NewPresized(size);
}

// ---------------------------------------------------------------------------
// Instances of classes with a managed dictionary

// A values array: on 3.13 a four-byte header comes before the pointers.
#if PY_VERSION_HEX >= 0x030D0000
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

// Whether `at` is a place of the values array (on 3.13 an array made for
// fewer keys than the type now has is shorter).
inline bool within(const Values *values, Py_ssize_t at) noexcept
{
#if PY_VERSION_HEX >= 0x030D0000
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
#if PY_VERSION_HEX >= 0x030D0000
    if (type->tp_flags & Py_TPFLAGS_INLINE_VALUES) {
        auto *values =
            reinterpret_cast<Values *>(reinterpret_cast<char *>(obj) + type->tp_basicsize);
        return values->valid ? values : nullptr;
    }
    return nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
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
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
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

#endif  // KS_CPYTHON_INTERNALS
