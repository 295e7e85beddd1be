// Dictionaries of fixed keys, copied from a template and filled in place.
#include "dict_templates.hpp"

#define KS_READS_CPYTHON_LAYOUTS
#include "cpython_internals.hpp"
#include "names.hpp"
#include "platform.hpp"
#include "python.hpp"

#include <cstddef>
#include <cstring>

namespace kestrin {

namespace {

#if KS_CPYTHON_INTERNALS
bool fill_checked = false;
#else
// The entries an empty dict takes without growing its table.
constexpr std::size_t small_dict_entries = 5;
#endif

#if KS_CPYTHON_INTERNALS

// Whether the collector may track `value`, so that a dict holding it is
// tracked: an object of a collected type, but a tuple only while it is
// tracked (PyObject_IS_GC, inline).
inline bool may_be_tracked(PyObject *value) noexcept
{
    PyTypeObject *type = Py_TYPE(value);
    return PyType_IS_GC(type) && (type->tp_is_gc == nullptr || type->tp_is_gc(value)) &&
           (!PyTuple_CheckExact(value) || PyObject_GC_IsTracked(value));
}

// A copy of a template is a combined table of its own (not shared with the
// template), of str keys, whose entries hold the template's keys in order,
// each bound to None.  Where that is so, the values are written into the
// entries, and the dictionary is tracked by the collector when an insertion
// would have made it so: when it holds an object that the collector may
// track (any of a collected type, but a tuple only while it is tracked).
bool fill_entries(PyObject *dict, std::span<PyObject *const> keys, PyObject *const *values) noexcept
{
    if (!PyDict_CheckExact(dict) || internals::has_split_values(dict)) {
        return false;
    }
    internals::KeysHead *head = internals::keys_of(dict);
    if (head->kind != internals::str_keys || head->refcnt != 1 ||
        head->nentries != static_cast<Py_ssize_t>(keys.size())) {
        return false;
    }
    internals::StrEntry *entries = internals::str_entries(head);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (entries[i].key != keys[i] || entries[i].value != Py_None) {
            return false;
        }
    }
    // From 3.14 on every dict is tracked from the start, and so is the copy.
    const bool untracked = !PyObject_GC_IsTracked(dict);
    bool holds_tracked = false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        PyObject *none = entries[i].value;
        PyObject *value = values[i];
        entries[i].value = Py_NewRef(value);
        Py_DECREF(none);  // None is never freed: nothing runs
        holds_tracked = holds_tracked || (untracked && may_be_tracked(value));
    }
    if (holds_tracked) {
        PyObject_GC_Track(dict);
    }
    return true;
}
#endif

// result[<name>] = self.<name>, only when it is not None, the field read
// afresh for the entry.  False with an exception set.  Out of line: only
// the path that reads the fields one by one takes it.
KS_NOINLINE bool copy_unless_none(PyObject *result, PyObject *self, PyObject *name,
                                  CallSite &site) noexcept
{
    Ref value = read_field(self, name, site);
    if (!value || value.get() == Py_None) {
        return bool(value);
    }
    value = read_field(self, name, site);  // read afresh
    return value && PyDict_SetItem(result, name, value.get()) == 0;
}

bool fill_publicly(PyObject *dict, std::span<PyObject *const> keys,
                   PyObject *const *values) noexcept
{
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (PyDict_SetItem(dict, keys[i], values[i]) < 0) {
            return false;
        }
    }
    return true;
}

// The keys bound to None, in order.  Made by insertions into an empty dict,
// whose table then holds str keys only (a table sized beforehand would be
// one of keys of any type), and grows as they need; the dicts copied from
// it make room for further entries as their own insertions need.
Ref make_template(std::span<PyObject *const> keys) noexcept
{
    Ref made = Ref::steal(PyDict_New());
    for (std::size_t i = 0; made && i < keys.size(); ++i) {
        if (PyDict_SetItem(made.get(), keys[i], Py_None) < 0) {
            return {};
        }
    }
    return made;
}

}  // namespace

bool DictTemplate::made(std::span<PyObject *const> keys) noexcept
{
    if (template_ == nullptr) {
        Ref made = make_template(keys);
        if (!made) {
            return false;
        }
        keep_for_process(&template_, std::move(made));
    }
    return true;
}

Ref DictTemplate::copy(std::span<PyObject *const> keys) noexcept
{
#if !KS_CPYTHON_INTERNALS
    // Where the entries are filled by insertions, a dict of up to five of
    // them is made empty: it needs no resize as it fills, and inserting
    // costs no more than replacing a template's value, without the copy.
    if (keys.size() <= small_dict_entries) {
        return Ref::steal(PyDict_New());
    }
#endif
    return full_copy(keys);
}

Ref DictTemplate::full_copy(std::span<PyObject *const> keys) noexcept
{
    return made(keys) ? Ref::steal(PyDict_Copy(template_)) : Ref{};
}

bool DictTemplate::fill(PyObject *dict, std::span<PyObject *const> keys,
                        PyObject *const *values) noexcept
{
#if KS_CPYTHON_INTERNALS
    if (fill_checked && fill_entries(dict, keys, values)) {
        return true;
    }
#endif
    return fill_publicly(dict, keys, values);
}

#if !KS_CPYTHON_INTERNALS && KS_PY312

namespace {

// The result copied from the instance's dictionary, where that holds
// exactly the entries the result has (`whole`, from `stored_fields`): the
// template of those keys copied, then the dictionary merged into it, which
// binds each key to its value as `result[key] = value` would, in one call.
// The keys keep the template's order and its table, whatever the order of
// the instance's dictionary and the kind of its table.  An empty Ref, with
// no exception, where an optional entry is None (the result leaves it out).
// Nothing runs between `stored_fields` and the merge: from 3.12 on an
// allocation only schedules a collection.
Ref copied_whole(const WholeStorage &whole, std::span<PyObject *const> field_names,
                 std::size_t required, PyObject *const *stored, FieldsDictSite &site) noexcept
{
    for (std::size_t i = required; i < field_names.size(); ++i) {
        if (stored[i] == Py_None) {
            return {};
        }
    }
    const unsigned int every_optional = (1u << (field_names.size() - required)) - 1;
    Ref result = site.templates[every_optional].full_copy(field_names);
    if (!result || PyDict_Merge(result.get(), whole.dict, 1) < 0) {
        return {};
    }
    return result;
}

}  // namespace

#endif

Ref fields_dict(PyObject *self, std::size_t required, FieldsDictSite &site) noexcept
{
    CallSite &fields = site.fields;
    const std::size_t total = fields.field_count();
    // The keys of the entries the dict will have, in order: the names,
    // less the optional ones whose value is None.
    PyObject *keys[max_site_fields];
    PyObject *stored[max_site_fields];
    WholeStorage whole;
    if (total - required <= FieldsDictSite::max_optional &&
        stored_fields(self, fields, total, stored, &whole)) {
        // The whole array, a copy of fixed size: cheaper than one of `total`.
        std::memcpy(keys, fields.names(), sizeof keys);
#if !KS_CPYTHON_INTERNALS && KS_PY312
        if (whole.dict != nullptr) {
            Ref copied = copied_whole(whole, {keys, total}, required, stored, site);
            if (copied || PyErr_Occurred()) {
                return copied;
            }
        }
#endif
        // On 3.11 the values are held before the copy and the fill, which
        // allocate, and so may collect, and so run Python code that rebinds
        // the fields; from 3.12 on an allocation only schedules a collection.
#if !KS_PY312
        Ref held[max_site_fields];
        for (std::size_t i = 0; i < total; ++i) {
            held[i] = Ref::borrow(stored[i]);
        }
#endif
        std::size_t count = required;
        unsigned int present = 0;  // a bit for each optional entry kept
        for (std::size_t i = required; i < total; ++i) {
            if (stored[i] != Py_None) {
                present |= 1u << (i - required);
                keys[count] = keys[i];
                stored[count++] = stored[i];
            }
        }
        const std::span<PyObject *const> entries(keys, count);
        Ref result = site.templates[present].copy(entries);
        return result && DictTemplate::fill(result.get(), entries, stored) ? std::move(result)
                                                                           : Ref{};
    }
    for (std::size_t i = 0; i < total; ++i) {
        keys[i] = fields.field(i);
    }
    const std::span<PyObject *const> always(keys, required);
    Ref result = site.templates[0].copy(always);
    if (!result) {
        return {};
    }
    for (PyObject *name : always) {
        Ref value = read_field(self, name, fields);
        if (!value || PyDict_SetItem(result.get(), name, value.get()) < 0) {
            return {};
        }
    }
    for (std::size_t i = required; i < total; ++i) {
        if (!copy_unless_none(result.get(), self, keys[i], fields)) {
            return {};
        }
    }
    return result;
}

bool check_dict_templates() noexcept
{
#if KS_CPYTHON_INTERNALS
    if (fill_checked) {
        return true;
    }
    // The same keys and values, in place and through insertions: equal,
    // in the same order, tracked alike (a list is tracked, an int is not).
    Ref list = Ref::steal(PyList_New(0));
    Ref number = Ref::steal(PyLong_FromLong(12345));
    Ref first = Ref::steal(PyUnicode_InternFromString("first_template_key"));
    Ref second = Ref::steal(PyUnicode_InternFromString("second_template_key"));
    if (!list || !number || !first || !second) {
        return false;
    }
    PyObject *const keys[] = {first.get(), second.get()};
    for (PyObject *tracked_value : {number.get(), list.get()}) {
        PyObject *const values[] = {number.get(), tracked_value};
        Ref shape = make_template(keys);
        Ref filled = shape ? Ref::steal(PyDict_Copy(shape.get())) : Ref{};
        Ref inserted = filled ? Ref::steal(PyDict_Copy(shape.get())) : Ref{};
        if (!inserted || !fill_publicly(inserted.get(), keys, values)) {
            return false;
        }
        const bool in_place = fill_entries(filled.get(), keys, values);
        Py_ssize_t at_filled = 0, at_inserted = 0;
        PyObject *key_filled, *value_filled, *key_inserted, *value_inserted;
        bool same = in_place && PyDict_GET_SIZE(filled.get()) == 2 &&
                    PyDict_GET_SIZE(inserted.get()) == 2 &&
                    PyObject_GC_IsTracked(filled.get()) == PyObject_GC_IsTracked(inserted.get());
        while (same && PyDict_Next(filled.get(), &at_filled, &key_filled, &value_filled)) {
            same = PyDict_Next(inserted.get(), &at_inserted, &key_inserted, &value_inserted) &&
                   key_filled == key_inserted && value_filled == value_inserted &&
                   PyDict_GetItemWithError(filled.get(), key_inserted) == value_inserted;
        }
        if (PyErr_Occurred()) {
            return false;
        }
        if (!same) {
            return true;  // the public insertions stay in use
        }
    }
    fill_checked = true;
#endif
    return true;
}

}  // namespace kestrin
