// Field reads from instance storage: the interpreter's own layout where it is
// known, the instance's dictionary through public calls everywhere else.
#include "fields.hpp"

#define KS_READS_CPYTHON_LAYOUTS
#include "cpython_internals.hpp"
#include "python.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace kestrin {

namespace {

// Instance storage is read one of two ways.  Where the interpreter's
// internals are known (see cpython_internals.hpp), its own layout is read:
// the values array it keeps for the instance, or the instance's dictionary,
// once `check_field_storage` has seen that layout agree with the public
// lookup.  Everywhere else, the instance's dictionary as the public
// `PyObject_GenericGetDict` gives it (which makes it, when the interpreter
// kept only values so far), searched only when it is an exact dict of exact
// str keys.  A single field read that needs no more than its value is the
// public `getattr` there: it costs less than finding the dictionary.
#if KS_CPYTHON_INTERNALS
using internals::dict_of;
using internals::KeysHead;
using internals::StrEntry;
using internals::Values;
using internals::values_of;
#endif

#if KS_CPYTHON_INTERNALS
bool storage_checked = false;
#else
constexpr bool storage_checked = true;  // nothing of the interpreter's own is read
#endif

// What is known of one type and one name: that the type's attribute lookup
// is the generic one and that the type holds no descriptor of the name that
// reads would call (at most a plain class value, or a descriptor with only
// a __set__).  No reference is held: the type's version tag,
// which no other type ever gets, tells whether it still holds.
struct FieldSite {
    PyTypeObject *type = nullptr;
    PyObject *name = nullptr;          // an interned name, kept for the process
    unsigned int version = 0;          // 0: nothing known
    bool class_value = false;          // the type holds a value of the name at all
    bool class_setter = false;         // the type's value of the name has a __set__
    bool generic_setattr = false;      // the type stores attributes generically
    bool lookups_run_nothing = false;  // see `type_lookups_run_nothing`
    Py_ssize_t index = -1;             // the name's place in the type's shared keys
};

// Direct-mapped by type and name; a collision only costs a fresh check.
FieldSite sites[256];

FieldSite &site_for(PyTypeObject *type, PyObject *name) noexcept
{
    const auto a = reinterpret_cast<std::uintptr_t>(type) >> 4;
    const auto b = reinterpret_cast<std::uintptr_t>(name) >> 4;
    return sites[(a * 31 + b) & 255];
}

bool site_holds(const FieldSite &site, PyTypeObject *type, PyObject *name) noexcept
{
    return site.type == type && site.name == name && site.version != 0 &&
           type->tp_version_tag == site.version;
}

#if KS_CPYTHON_INTERNALS
// An instance of a class made for an import-time check, of no bases and an
// empty namespace: its attributes kept as the records' are.  Empty, with an
// exception set, when it cannot be made.
Ref probe_instance(const char *class_name) noexcept
{
    Ref ns = Ref::steal(PyDict_New());
    Ref bases = ns ? Ref::steal(PyTuple_New(0)) : Ref{};
    Ref name = bases ? Ref::steal(PyUnicode_FromString(class_name)) : Ref{};
    if (!name) {
        return {};
    }
    PyObject *type_args[] = {name.get(), bases.get(), ns.get()};
    Ref cls = Ref::steal(
        PyObject_Vectorcall(reinterpret_cast<PyObject *>(&PyType_Type), type_args, 3, nullptr));
    return cls ? Ref::steal(PyObject_CallNoArgs(cls.get())) : Ref{};
}
#endif

#if KS_CPYTHON_INTERNALS

// The place of `name` in the type's shared keys, as the site last found it
// or by a search of the keys (str keys compared by identity, as interned
// names are); -1 when the keys do not hold it.
Py_ssize_t shared_index(PyTypeObject *type, PyObject *name, FieldSite &site) noexcept
{
    KeysHead *keys = internals::shared_keys(type);
    if (keys == nullptr || keys->kind == internals::general_keys) {
        return -1;
    }
    const StrEntry *entries = internals::str_entries(keys);
    const Py_ssize_t count = keys->nentries;
    Py_ssize_t at = site.index;
    if (at >= 0 && at < count && entries[at].key == name) {
        return at;
    }
    for (at = 0; at < count; ++at) {
        if (entries[at].key == name) {
            site.index = at;
            return at;
        }
    }
    return -1;
}

// Where the generic lookup would look first for `name` on `obj` (a type
// with a managed dictionary): a borrowed value, or NULL when it is not
// there.  Never sets an exception.
PyObject *stored_value(PyObject *obj, PyObject *name, FieldSite &site) noexcept
{
    PyTypeObject *type = Py_TYPE(obj);
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) {
        return nullptr;
    }
    if (Values *values = values_of(obj)) {
        Py_ssize_t at = shared_index(type, name, site);
        if (at >= 0 && !internals::within(values, at)) {
            return nullptr;  // the array was made for fewer keys: the lookup decides
        }
        return at >= 0 ? values->values[at] : nullptr;
    }
    PyObject *dict = dict_of(obj);
    if (dict == nullptr) {
        return nullptr;
    }
    // Keys of str subclasses would be compared by their own __eq__: such a
    // dictionary is left to the generic lookup.  One of str keys only is
    // searched without calling anything.
    if (!internals::str_keys_only(dict)) {
        return nullptr;
    }
    PyObject *value = PyDict_GetItemWithError(dict, name);
    if (value == nullptr) {
        PyErr_Clear();  // cannot fail for such keys; the lookup says so again
    }
    return value;
}

// Whether the instance has a dictionary that a dictionary watcher watches:
// a store into it then tells the watcher, even of a value stored where it
// already is.
bool dictionary_watched(PyObject *obj) noexcept
{
#if KS_PY312
    PyObject *dict = dict_of(obj);
    return dict != nullptr && internals::dict_watchers(dict) != 0;
#else
    (void)obj;
    return false;  // no dictionary watchers before 3.12
#endif
}

#else  // public calls

// The instance's dictionary (made by the interpreter now if it kept only
// values so far), borrowed: the instance holds it.  NULL, with no exception,
// when the type keeps none or it cannot be made.
PyObject *instance_dict(PyObject *obj) noexcept
{
    if (!(Py_TYPE(obj)->tp_flags & Py_TPFLAGS_MANAGED_DICT)) {
        return nullptr;
    }
#if !KS_PY312
    // CPython 3.11 collects garbage within the allocation of the dictionary
    // it makes from the instance's values, before it records that
    // dictionary: a gc callback or finalizer asking for the same instance's
    // dictionary then gets a second one over the same values array, which
    // later frees that array under the first.  With collection disabled for
    // the call, the allocation runs nothing (3.12 on only schedule a
    // collection there, for the next check of the eval loop).
    const int collecting = PyGC_Disable();
    PyObject *dict = PyObject_GenericGetDict(obj, nullptr);
    if (collecting) {
        PyGC_Enable();
    }
#else
    PyObject *dict = PyObject_GenericGetDict(obj, nullptr);
#endif
    if (dict == nullptr) {
        PyErr_Clear();  // the generic lookup says what there is to say
        return nullptr;
    }
    Py_DECREF(dict);
    return dict;
}

// Whether a lookup in `dict`, the instance's dictionary, compares nothing
// through Python code.  Looked through at every call: nothing public tells
// of its changes soundly enough to remember the answer (a dictionary
// watcher can be unwatched by another).
bool instance_str_keys(PyObject *dict) noexcept
{
    return exact_str_keys(dict);
}

// Where the generic lookup would look first for `name` on `obj`: the value
// the instance's dictionary holds, when that is an exact dict of exact str
// keys (a lookup in it compares nothing through Python code); a borrowed
// value, or NULL.  Never sets an exception.
PyObject *stored_value(PyObject *obj, PyObject *name, FieldSite &) noexcept
{
    PyObject *dict = instance_dict(obj);
    if (dict == nullptr || !instance_str_keys(dict)) {
        return nullptr;
    }
    PyObject *value = PyDict_GetItemWithError(dict, name);
    if (value == nullptr) {
        PyErr_Clear();  // cannot fail for such keys
    }
    return value;
}

#endif  // KS_CPYTHON_INTERNALS

// Whether looking any name up on `type` compares keys only by identity or
// as exact str, so that it runs no Python code: every dictionary of its MRO
// has str keys only.
bool type_lookups_run_nothing(PyTypeObject *type) noexcept
{
    PyObject *mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_CheckExact(mro)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto *base = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
        Ref dict = type_dict(base);
        if (!dict || !exact_str_keys(dict.get())) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

// Whether the site's knowledge holds for `type`, checking it afresh when it
// does not.  Looking the name up on the type can run Python code (a key of
// a str subclass is compared by its __eq__), so the answer is kept only when
// the type's version is the same before and after.
bool plain_on_type(PyTypeObject *type, PyObject *name, FieldSite &site) noexcept
{
    if (site_holds(site, type, name)) {
        return true;
    }
    if (type->tp_getattro != PyObject_GenericGetAttr) {
        return false;
    }
    const unsigned int before = type->tp_version_tag;
    PyObject *attribute = find_on_type(type, name);
    if (attribute != nullptr && Py_TYPE(attribute)->tp_descr_get != nullptr) {
        return false;
    }
    // A class value whose own type may still change (gain a __get__ or a
    // __set__ without this type's version changing) is looked at afresh on
    // every read; those of immutable types (a field's default: None, a
    // number, a str) are remembered.
    const bool settled =
        attribute == nullptr || PyType_HasFeature(Py_TYPE(attribute), Py_TPFLAGS_IMMUTABLETYPE);
    if (settled && before != 0 && type->tp_version_tag == before) {
        site.type = type;
        site.name = name;
        site.version = before;
        site.class_value = attribute != nullptr;
        site.class_setter = attribute != nullptr && Py_TYPE(attribute)->tp_descr_set != nullptr;
        site.generic_setattr = type->tp_setattro == PyObject_GenericSetAttr;
        site.lookups_run_nothing = type_lookups_run_nothing(type);
        site.index = -1;
    }
    return true;
}

}  // namespace

Ref read_field(PyObject *obj, PyObject *name) noexcept
{
#if KS_CPYTHON_INTERNALS
    PyTypeObject *type = Py_TYPE(obj);
    FieldSite &site = site_for(type, name);
    if (storage_checked && plain_on_type(type, name, site)) {
        if (PyObject *value = stored_value(obj, name, site)) {
            return Ref::borrow(value);
        }
    }
#endif
    return Ref::steal(PyObject_GetAttr(obj, name));
}

namespace {

// Finds afresh what `group` knows of `type`: every name read plainly (see
// `plain_on_type`), by lookups that run nothing, and (where the
// interpreter's layout is read) held in the type's shared keys.
bool refresh_group(PyTypeObject *type, std::span<PyObject *const> names,
                   FieldGroupSite &group) noexcept
{
    group.version = 0;
    const unsigned int version = type->tp_version_tag;
    if (version == 0 || names.size() > max_group_fields ||
        type->tp_getattro != PyObject_GenericGetAttr ||
        !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) || !type_lookups_run_nothing(type)) {
        return false;
    }
    // Stores go into the instance's storage when the type stores generically
    // and holds no descriptor of any name with a __set__ (reads leave one
    // with only a __set__ alone).
    bool stores_plainly = type->tp_setattro == PyObject_GenericSetAttr;
    for (std::size_t i = 0; i < names.size(); ++i) {
        FieldSite &site = site_for(type, names[i]);
        if (!plain_on_type(type, names[i], site) || !site_holds(site, type, names[i])) {
            return false;
        }
        stores_plainly = stores_plainly && !site.class_setter;
#if KS_CPYTHON_INTERNALS
        const Py_ssize_t at = shared_index(type, names[i], site);
        if (at < 0) {
            return false;
        }
        group.index[i] = at;
#endif
    }
    if (type->tp_version_tag != version) {
        return false;
    }
    group.type = type;
    group.version = version;
    group.stores_plainly = stores_plainly;
    return true;
}

#if KS_CPYTHON_INTERNALS

// The fields from the values array the interpreter keeps for `obj`, at the
// places `group` found in the type's shared keys.
bool read_group(PyObject *obj, std::span<PyObject *const> names, const FieldGroupSite &group,
                PyObject **out) noexcept
{
    Values *values = values_of(obj);
    KeysHead *keys = internals::shared_keys(Py_TYPE(obj));
    if (values == nullptr || keys == nullptr || keys->kind == internals::general_keys) {
        return false;
    }
    const StrEntry *entries = internals::str_entries(keys);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const Py_ssize_t at = group.index[i];
        if (at >= keys->nentries || entries[at].key != names[i] || !internals::within(values, at)) {
            return false;
        }
        out[i] = values->values[at];
        if (out[i] == nullptr) {
            return false;  // not set on the instance: the lookup goes on to the class
        }
    }
    return true;
}

#else  // public calls

// The fields from `dict`, the instance's dictionary, in one pass over it
// that also checks every key is an exact str.  A field is found when its
// (interned) name is itself a key; a key equal to it but another object
// leaves it to the lookup.  `whole` says whether the dictionary holds
// exactly the names, in any order, and nothing else.
bool read_group(PyObject *dict, std::span<PyObject *const> names, PyObject **out,
                bool &whole) noexcept
{
    whole = false;
    if (!PyDict_CheckExact(dict)) {
        return false;
    }
    std::fill(out, out + names.size(), nullptr);
    std::size_t found = 0, next = 0;
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
        // The keys usually come in the order of the names.
        std::size_t at = next < names.size() && names[next] == key ? next : names.size();
        for (std::size_t i = 0; at == names.size() && i < names.size(); ++i) {
            at = names[i] == key ? i : at;
        }
        if (at < names.size()) {
            out[at] = value;
            ++found;
            next = at + 1;
        }
    }
    whole = found == names.size() && PyDict_GET_SIZE(dict) == static_cast<Py_ssize_t>(names.size());
    return found == names.size();
}

#endif  // KS_CPYTHON_INTERNALS

}  // namespace

bool storage_readable([[maybe_unused]] PyObject *obj) noexcept
{
#if KS_CPYTHON_INTERNALS
    return storage_checked;
#else
    return instance_dict(obj) != nullptr;
#endif
}

bool stored_fields(PyObject *obj, std::span<PyObject *const> names, FieldGroupSite &group,
                   PyObject **out, WholeStorage *whole) noexcept
{
    PyTypeObject *type = Py_TYPE(obj);
#if KS_CPYTHON_INTERNALS
    (void)whole;
    // First, as what it may run could change what the type's answer is.
    if (!storage_readable(obj)) {
        return false;
    }
    if (group.type != type || group.version == 0 || type->tp_version_tag != group.version) {
        if (!refresh_group(type, names, group)) {
            return false;
        }
    }
    return read_group(obj, names, group, out);
#else
    // First, as making the dictionary may run code that changes what the
    // type's answer is.  Nothing runs between this and the pass over it
    // unless the group is found afresh, which looks names up on the type:
    // the dictionary is then asked for again.
    PyObject *dict = instance_dict(obj);
    if (dict == nullptr) {
        return false;
    }
    if (group.type != type || group.version == 0 || type->tp_version_tag != group.version) {
        if (!refresh_group(type, names, group) || (dict = instance_dict(obj)) == nullptr) {
            return false;
        }
    }
    bool holds_exactly;
    if (!read_group(dict, names, out, holds_exactly)) {
        return false;
    }
    if (whole != nullptr && holds_exactly) {
        whole->dict = dict;
    }
    return true;
#endif
}

bool stores_back_unseen([[maybe_unused]] PyObject *obj,
                        [[maybe_unused]] const FieldGroupSite &group) noexcept
{
#if KS_CPYTHON_INTERNALS
    return group.stores_plainly && !dictionary_watched(obj);
#else
    return false;
#endif
}

bool plain_field(PyObject *obj, PyObject *name) noexcept
{
    PyTypeObject *type = Py_TYPE(obj);
    return plain_on_type(type, name, site_for(type, name));
}

PyObject *settled_field(PyObject *obj, PyObject *name) noexcept
{
    PyTypeObject *type = Py_TYPE(obj);
    FieldSite &site = site_for(type, name);
    if (storage_checked && site_holds(site, type, name)) {
        return stored_value(obj, name, site);
    }
    return nullptr;
}

bool lookups_run_nothing(PyObject *obj, PyObject *name) noexcept
{
    PyTypeObject *type = Py_TYPE(obj);
    const FieldSite &site = site_for(type, name);
    return site_holds(site, type, name) && site.lookups_run_nothing;
}

bool store_back(PyObject *obj, PyObject *name, PyObject *value) noexcept
{
#if KS_CPYTHON_INTERNALS
    // The value is where the store would put it, and nothing would see the
    // store but a watcher of the instance's dictionary, if it has one.
    PyTypeObject *type = Py_TYPE(obj);
    const FieldSite &site = site_for(type, name);
    if (settled_field(obj, name) == value && site.generic_setattr && !site.class_setter &&
        site.lookups_run_nothing && !dictionary_watched(obj)) {
        return true;
    }
#endif
    return PyObject_SetAttr(obj, name, value) == 0;
}

bool check_field_storage() noexcept
{
#if KS_CPYTHON_INTERNALS
    if (storage_checked) {
        return true;
    }
    // A class and an instance like the records', read both ways: values
    // kept by the interpreter, then a dictionary asked for, then a deleted
    // attribute.
    Ref probe = probe_instance("FieldProbe");
    if (!probe) {
        return false;
    }
    const char *const texts[] = {"first_probe_field", "second_probe_field", "third_probe_field"};
    PyObject *keys[3] = {};
    Ref owned[3];
    for (int i = 0; i < 3; ++i) {
        owned[i] = Ref::steal(PyUnicode_InternFromString(texts[i]));
        Ref value = owned[i] ? Ref::steal(PyLong_FromLong(1000 + i)) : Ref{};
        if (!value || PyObject_SetAttr(probe.get(), owned[i].get(), value.get()) < 0) {
            return false;
        }
        keys[i] = owned[i].get();
    }
    // Every read agrees with getattr: the same object, or nothing where
    // getattr finds nothing.
    auto agrees = [&] {
        for (PyObject *key : keys) {
            Ref expected = Ref::steal(PyObject_GetAttr(probe.get(), key));
            if (!expected) {
                PyErr_Clear();
            }
            FieldSite site;
            if (!plain_on_type(Py_TYPE(probe.get()), key, site) ||
                stored_value(probe.get(), key, site) != expected.get()) {
                return false;
            }
        }
        return true;
    };
    bool same = agrees();
    if (same) {
        Ref dict = Ref::steal(PyObject_GenericGetDict(probe.get(), nullptr));
        if (!dict) {
            return false;
        }
        same = agrees() && PyObject_DelAttr(probe.get(), keys[1]) == 0 && agrees();
    }
    if (PyErr_Occurred()) {
        return false;
    }
    storage_checked = same;
#endif
    return true;
}

}  // namespace kestrin
