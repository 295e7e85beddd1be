// Dictionaries of fixed str keys in a fixed order, the results of the
// records' `to_dict`: made by copying a template of the keys, and filled in
// place where the dictionary layout is known.
#pragma once

#include "fields.hpp"
#include "refs.hpp"

#include <cstddef>
#include <initializer_list>
#include <span>

namespace kestrin {

// One call site's template: the keys, bound to None, in order.  Made on first
// use and kept for the process (a process-wide slot: see `keep_for_process`
// in names.hpp); a site passes the same keys every time.
class DictTemplate {
public:
    // A new dict of the template's keys, each bound to None; where the
    // entries are filled by insertions (the interpreter's internals not
    // known), a small one is made empty instead.  Either way `dict[key] =
    // value` for the keys in order then gives the same dictionary.
    Ref copy(std::span<PyObject *const> keys) noexcept;

    // Binds `keys`, the first keys of `dict` (a copy just made), to
    // `values`, as `dict[key] = value` in order would.  The caller holds
    // every value until this returns: where the layout is not known, the
    // insertions may allocate, and so run Python code.  False with an
    // exception set.
    static bool fill(PyObject *dict, std::span<PyObject *const> keys,
                     PyObject *const *values) noexcept;

    // A copy of the template itself, whatever the number of keys.
    Ref full_copy(std::span<PyObject *const> keys) noexcept;

private:
    bool made(std::span<PyObject *const> keys) noexcept;

    PyObject *template_ = nullptr;
};

// The templates and the field reads of one record's `to_dict`.
struct FieldsDictSite {
    static constexpr std::size_t max_optional = 2;
    constexpr FieldsDictSite(std::initializer_list<PyObject *const *> field_names) noexcept
        : fields(field_names)
    {
    }
    CallSite fields;                            // the body's: names the fields, in order
    DictTemplate templates[1 << max_optional];  // by the optional entries present
};

// {name: self.<name>} for the first `required` fields of the site, in order,
// then an entry for each further field whose value is not None (read afresh
// for it, as the plain path reads it).  The fields are read at once where
// fields.hpp allows, otherwise one by one.  At most
// `FieldsDictSite::max_optional` further fields are read at once.
Ref fields_dict(PyObject *self, std::size_t required, FieldsDictSite &site) noexcept;

// Checks, on dictionaries made for the purpose, that `DictTemplate::fill`
// writes them as `dict[key] = value` does; where it does not, every fill
// takes that public call.  False with an exception set only when the check
// could not be run.
bool check_dict_templates() noexcept;

}  // namespace kestrin
