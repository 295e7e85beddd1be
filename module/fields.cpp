// Field reads from instance storage: the interpreter's own layout where it is
// known, the instance's dictionary through public calls everywhere else.
#include "fields.hpp"

#define KS_READS_CPYTHON_LAYOUTS
#include "cpython_internals.hpp"
#include "platform.hpp"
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

// The place of `name` in the type's shared keys, by a search of the keys
// (str keys compared by identity, as interned names are); -1 when the keys
// do not hold it.
Py_ssize_t shared_index(PyTypeObject *type, PyObject *name) noexcept
{
    KeysHead *keys = internals::shared_keys(type);
    if (keys == nullptr || keys->kind == internals::general_keys) {
        return -1;
    }
    const StrEntry *entries = internals::str_entries(keys);
    for (Py_ssize_t at = 0; at < keys->nentries; ++at) {
        if (entries[at].key == name) {
            return at;
        }
    }
    return -1;
}

// The place of `name` in the shared keys of `type`, found afresh and kept
// in `at`; -1 when the keys do not hold it.  Out of line: a site finds the
// place once for its type.
KS_NOINLINE Py_ssize_t new_shared_place(PyTypeObject *type, PyObject *name,
                                        std::int32_t &at) noexcept
{
    const Py_ssize_t found = shared_index(type, name);
    at = static_cast<std::int32_t>(found);
    return found;
}

// Where the generic lookup would look first for `name` on `obj`, in the
// instance's dictionary: a borrowed value, or NULL when it is not there.
// Never sets an exception.
KS_NOINLINE PyObject *value_in_dict(PyObject *obj, PyObject *name) noexcept
{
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

// Where the generic lookup would look first for `name` on `obj`, whose type
// keeps a managed dictionary: a borrowed value, or NULL when it is not
// there.  `at` is the name's place in the shared keys as last found: used
// when the keys still hold the name there (they only ever grow), else
// found afresh.  Never sets an exception.
KS_ALWAYS_INLINE PyObject *stored_value(PyObject *obj, PyObject *name, std::int32_t &at) noexcept
{
    Values *values = values_of(obj);
    if (values == nullptr) {
        return value_in_dict(obj, name);
    }
    PyTypeObject *type = Py_TYPE(obj);
    KeysHead *keys = internals::shared_keys(type);
    Py_ssize_t place = at;
    if (keys == nullptr || keys->kind == internals::general_keys || place < 0 ||
        place >= keys->nentries || internals::str_entries(keys)[place].key != name) {
        place = new_shared_place(type, name, at);
    }
    if (place < 0 || !internals::within(values, place)) {
        return nullptr;  // not kept there, or the array was made for fewer keys
    }
    return values->values[place];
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

// Where the generic lookup would look first for `name` on `obj`: the value
// the instance's dictionary holds, when that is an exact dict of exact str
// keys (a lookup in it compares nothing through Python code); a borrowed
// value, or NULL.  Never sets an exception.
PyObject *stored_value(PyObject *obj, PyObject *name, std::int32_t &) noexcept
{
    PyObject *dict = instance_dict(obj);
    // Its keys are looked through at every call: nothing public tells of
    // their changes soundly enough to remember the answer (a dictionary
    // watcher can be unwatched by another).
    if (dict == nullptr || !exact_str_keys(dict)) {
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

}  // namespace

bool CallSite::specialise(PyTypeObject *type) noexcept
{
    type_ = nullptr;
    if (type->tp_version_tag == 0 && field_count_ > 0) {
        // A type changed since its last lookup gets its version at the next.
        find_on_type(type, field(0));
    }
    const unsigned int before = type->tp_version_tag;
    if (before == 0) {
        return false;
    }
    // Only a type whose lookups run nothing is looked at further: elsewhere
    // a lookup made here could run Python code at a point where the plain
    // path runs none, and every body takes the plain path.
    unsigned plain = 0, stores = 0, owns = 0;
    const bool quiet =
        type->tp_getattro == PyObject_GenericGetAttr && type_lookups_run_nothing(type);
    const bool generic_store = type->tp_setattro == PyObject_GenericSetAttr;
    if (quiet && (type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) {
        for (std::size_t i = 0; i < field_count_; ++i) {
            // Borrowed, and looked at before the next lookup can run anything.
            PyObject *attribute = find_on_type(type, field(i));
            // A class value whose own type may still change (gain a __get__
            // or a __set__ without this type's version changing) is left to
            // the lookup; those of immutable types (a field's default: None,
            // a number, a str) are not.
            if (attribute != nullptr &&
                (Py_TYPE(attribute)->tp_descr_get != nullptr ||
                 !PyType_HasFeature(Py_TYPE(attribute), Py_TPFLAGS_IMMUTABLETYPE))) {
                continue;
            }
            plain |= 1u << i;
            if (generic_store &&
                (attribute == nullptr || Py_TYPE(attribute)->tp_descr_set == nullptr)) {
                stores |= 1u << i;
            }
        }
    }
    for (std::size_t j = 0; quiet && j < property_count_; ++j) {
        const InstalledProperty &property = *properties_[j];
        if (property.property != nullptr &&
            find_on_type(type, *property.name) == property.property) {
            owns |= 1u << j;
        }
    }
    if (type->tp_version_tag != before) {
        return false;
    }
    for (std::size_t i = 0; i < field_count_; ++i) {
        names_[i] = field(i);
#if KS_CPYTHON_INTERNALS
        index_[i] = static_cast<std::int32_t>(shared_index(type, names_[i]));
#endif
    }
    plain_ = plain;
    stores_ = stores;
    owns_ = owns;
    quiet_ = quiet;
    version_ = before;
    type_ = type;
    return true;
}

Ref read_field(PyObject *obj, CallSite &site, std::size_t i) noexcept
{
#if KS_CPYTHON_INTERNALS
    if (storage_checked && site.ready(Py_TYPE(obj)) && site.read_plainly(i)) {
        if (PyObject *value = stored_value(obj, site.name(i), site.place(i))) {
            return Ref::borrow(value);
        }
    }
#endif
    return Ref::steal(PyObject_GetAttr(obj, site.field(i)));
}

Ref read_field(PyObject *obj, PyObject *name, CallSite &site) noexcept
{
#if KS_CPYTHON_INTERNALS
    if (storage_checked && site.ready(Py_TYPE(obj))) {
        const std::size_t i = site.slot(name);
        if (site.read_plainly(i)) {
            if (PyObject *value = stored_value(obj, name, site.place(i))) {
                return Ref::borrow(value);
            }
        }
    }
#else
    (void)site;
#endif
    return Ref::steal(PyObject_GetAttr(obj, name));
}

namespace {

#if KS_CPYTHON_INTERNALS

// The first `count` fields of the site from the values array the
// interpreter keeps for `obj`, at the places found in the type's shared
// keys.
bool read_group(PyObject *obj, CallSite &site, std::size_t count, PyObject **out) noexcept
{
    Values *values = values_of(obj);
    KeysHead *keys = internals::shared_keys(Py_TYPE(obj));
    if (values == nullptr || keys == nullptr || keys->kind == internals::general_keys) {
        return false;
    }
    const StrEntry *entries = internals::str_entries(keys);
    for (std::size_t i = 0; i < count; ++i) {
        const Py_ssize_t at = site.place(i);
        if (at < 0 || at >= keys->nentries || entries[at].key != site.name(i) ||
            !internals::within(values, at)) {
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

bool stored_fields(PyObject *obj, CallSite &site, std::size_t count, PyObject **out,
                   WholeStorage *whole) noexcept
{
    PyTypeObject *type = Py_TYPE(obj);
#if KS_CPYTHON_INTERNALS
    (void)whole;
    // First, as what it may run could change what the type's answer is.
    if (!storage_readable(obj) || !site.ready(type) || !site.quiet() ||
        !site.read_plainly_first(count)) {
        return false;
    }
    return read_group(obj, site, count, out);
#else
    // First, as making the dictionary may run code that changes what the
    // type's answer is.  Nothing runs between this and the pass over it
    // unless the site is specialised afresh, which looks names up on the
    // type: the dictionary is then asked for again.
    PyObject *dict = instance_dict(obj);
    if (dict == nullptr) {
        return false;
    }
    if (!site.holds(type) && (!site.specialise(type) || (dict = instance_dict(obj)) == nullptr)) {
        return false;
    }
    if (!site.quiet() || !site.read_plainly_first(count)) {
        return false;
    }
    PyObject *names[max_site_fields];
    for (std::size_t i = 0; i < count; ++i) {
        names[i] = site.name(i);
    }
    bool holds_exactly;
    if (!read_group(dict, {names, count}, out, holds_exactly)) {
        return false;
    }
    if (whole != nullptr && holds_exactly) {
        whole->dict = dict;
    }
    return true;
#endif
}

bool stores_back_unseen([[maybe_unused]] PyObject *obj, [[maybe_unused]] const CallSite &site,
                        [[maybe_unused]] std::size_t count) noexcept
{
#if KS_CPYTHON_INTERNALS
    return site.holds(Py_TYPE(obj)) && site.stored_plainly_first(count) && !dictionary_watched(obj);
#else
    return false;
#endif
}

PyObject *settled_field(PyObject *obj, PyObject *name, CallSite &site) noexcept
{
    if (storage_checked && site.holds(Py_TYPE(obj))) {
        const std::size_t i = site.slot(name);
        if (site.read_plainly(i)) {
            return stored_value(obj, name, site.place(i));
        }
    }
    return nullptr;
}

bool store_back(PyObject *obj, PyObject *name, PyObject *value,
                [[maybe_unused]] CallSite &site) noexcept
{
#if KS_CPYTHON_INTERNALS
    // The value is where the store would put it, and nothing would see the
    // store but a watcher of the instance's dictionary, if it has one.
    if (settled_field(obj, name, site) == value && site.stored_plainly(site.slot(name)) &&
        site.quiet() && !dictionary_watched(obj)) {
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
    CallSite site({&keys[0], &keys[1], &keys[2]});
    auto agrees = [&] {
        if (!site.specialise(Py_TYPE(probe.get()))) {
            return false;
        }
        for (std::size_t i = 0; i < 3; ++i) {
            Ref expected = Ref::steal(PyObject_GetAttr(probe.get(), keys[i]));
            if (!expected) {
                PyErr_Clear();
            }
            if (!site.read_plainly(i) ||
                stored_value(probe.get(), keys[i], site.place(i)) != expected.get()) {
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
