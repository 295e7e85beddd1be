// The interpreter's own layout of dictionaries, for the few places that read
// (or, for a dictionary the module has just made, fill) one directly.  It is
// the same on the versions whose headers it was written from (3.11, 3.12,
// 3.13 with the GIL), and only there is KS_DICT_LAYOUT defined; everywhere
// else those places take the public calls.
#pragma once

#include "refs.hpp"

#include <cstddef>
#include <cstdint>

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED) && \
    !defined(Py_TRACE_REFS)
#define KS_DICT_LAYOUT 1
#endif

#ifdef KS_DICT_LAYOUT

namespace kestrin::dict_layout {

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

}  // namespace kestrin::dict_layout

#endif  // KS_DICT_LAYOUT
