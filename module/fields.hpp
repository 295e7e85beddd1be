// Reading and storing a record's fields without the generic attribute
// lookup, where the lookup could not be told apart from the instance's own
// storage.  The interpreter keeps the attributes of most instances in a
// values array shared-keyed by their class (or, once asked for, in a
// dictionary); its own specialised instructions read them there, and so do
// the records' methods when nothing else could answer.
//
// The words the shortcuts of the module are described with:
//
//   runs nothing  No Python code can run during the step: no __eq__ of a
//                 dictionary key (every key involved is an exact str), no
//                 descriptor's __get__ or __set__, no __getattr__, and no
//                 allocation that could start a collection.  A shortcut is
//                 taken only for steps that run nothing on the path it
//                 stands for.
//   plain         A field read is plain when the type's attribute lookup is
//                 the generic one and the type holds no descriptor of the
//                 name that the read would call (at most a plain class value,
//                 such as a field's default, or a descriptor with only a
//                 __set__): the read gives what the instance's storage holds,
//                 else the class value.
//   stored        The value the instance's own storage holds for a name (the
//                 values array or the instance's dictionary), read where
//                 reading it runs nothing.
//   settled       A stored value whose type-level answer is remembered under
//                 the type's current version: reading the field again, with
//                 nothing run in between, gives this same object.
//   plain path    What the equivalent Python does, step by step (a read of
//                 `self.loc` for every `self.loc` it has); every shortcut is
//                 tested against it.
#pragma once

#include "build_config.hpp"
#include "refs.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace kestrin {

// Whether reading a record's storage (`stored_fields`, `settled_field`)
// costs less than one attribute lookup: where the interpreter's own layout
// is read.  Elsewhere it goes through the instance's dictionary, which the
// interpreter then makes if it kept only values so far: worth it where one
// read stands for several lookups, not to spare a single one.
#if KS_CPYTHON_INTERNALS
inline constexpr bool storage_reads_are_cheap = true;
#else
inline constexpr bool storage_reads_are_cheap = false;
#endif

struct Function;  // function.hpp

// A property of a record class that its methods read, recorded when the
// class is built (`install_property`, property_shortcut.hpp).  A
// process-wide slot (see `keep_for_process`).
struct InstalledProperty {
    PyObject *const *name;         // its interned name: a slot of `names`
    PyObject *property = nullptr;  // strong; the property the class was built with
    Function *getter = nullptr;    // strong; the getter the property was built with
};

inline constexpr std::size_t max_site_fields = 12;
inline constexpr std::size_t max_site_properties = 4;

// One member body's specialisation, as the interpreter keeps an inline
// cache for each of its instructions: what was found for the last type the
// body ran on, under one guard, that type's version tag (which no other
// type ever gets, so no reference is held).  A site names, when it is
// defined, the fields its body reads and the recorded properties it reads;
// `specialise` is the one place that looks them up on a type and fills the
// record.  A body reads "the guard holds: the fast form; else specialise;
// where that fails, the plain path".
//
// The facts, each found for the type as a whole:
//   quiet          the type's attribute lookup is the generic one and no
//                  lookup on it runs Python code: every dictionary of its
//                  MRO has str keys only.  Only a quiet type is looked at
//                  further, so that specialising runs nothing either;
//   read plainly   (a bit per field) quiet, its instances keep a managed
//                  dictionary, and it holds no descriptor of the name that
//                  a read would call: at most a class value of an immutable
//                  type, such as a field's default, so that the read gives
//                  what the instance's storage holds, else that class value;
//   stored plainly (a bit per field) read plainly, the type stores
//                  attributes generically and the class value, if any, has
//                  no __set__: a store goes into the instance's storage;
//   own            (a bit per property) quiet, and the attribute lookup
//                  finds the very property the class was built with.
// Where the interpreter's layout is read, each field's place in the type's
// shared keys is kept as well.  A type whose facts are all "no" is
// specialised too: its bodies take the plain path without asking again.
// Each site is defined `constinit`, so that one naming more than
// `max_site_fields` fields or `max_site_properties` properties fails to
// compile.
class CallSite {
public:
    constexpr CallSite(std::initializer_list<PyObject *const *> fields,
                       std::initializer_list<const InstalledProperty *> properties = {}) noexcept
        : field_count_(fields.size()), property_count_(properties.size())
    {
        std::size_t i = 0;
        for (PyObject *const *field : fields) {
            fields_[i++] = field;
        }
        i = 0;
        for (const InstalledProperty *property : properties) {
            properties_[i++] = property;
        }
    }

    // The guard: whether the record was filled for `type` as it is now.
    bool holds(PyTypeObject *type) const noexcept
    {
        return type_ == type && type->tp_version_tag == version_;
    }

    // The guard, or else `specialise`: whether the facts below are `type`'s.
    bool ready(PyTypeObject *type) noexcept { return holds(type) || specialise(type); }

    // Fills the record for `type`: the only place where the facts are looked
    // up.  Looking names up on a type can run Python code (a key of a str
    // subclass in a class dictionary is compared by its __eq__), so the
    // record is kept only where the type's version is the same after the
    // lookups as before; false otherwise, and the record then holds nothing.
    bool specialise(PyTypeObject *type) noexcept;

    std::size_t field_count() const noexcept { return field_count_; }
    PyObject *field(std::size_t i) const noexcept { return *fields_[i]; }
    // The same, as the record took it when it was filled: for the fast
    // forms, once `ready` has held.
    PyObject *name(std::size_t i) const noexcept { return names_[i]; }
    // All of them at once, `max_site_fields` long (null past the last).
    PyObject *const (&names() const noexcept)[max_site_fields] { return names_; }

    // The field's place among the site's fields, once `ready` has held;
    // `field_count()` when the site does not name it.
    std::size_t slot(PyObject *name) const noexcept
    {
        std::size_t i = 0;
        while (i < field_count_ && names_[i] != name) {
            ++i;
        }
        return i;
    }

    // The facts, once `ready` has held for the type.
    bool read_plainly(std::size_t i) const noexcept
    {
        return i < field_count_ && (plain_ >> i) & 1;
    }
    bool read_plainly_first(std::size_t count) const noexcept
    {
        return count <= field_count_ && (plain_ & mask(count)) == mask(count);
    }
    bool stored_plainly_first(std::size_t count) const noexcept
    {
        return count <= field_count_ && (stores_ & mask(count)) == mask(count);
    }
    bool stored_plainly(std::size_t i) const noexcept
    {
        return i < field_count_ && (stores_ >> i) & 1;
    }
    bool quiet() const noexcept { return quiet_; }
    bool owns(const InstalledProperty &property) const noexcept
    {
        for (std::size_t j = 0; j < property_count_; ++j) {
            if (properties_[j] == &property) {
                return (owns_ >> j) & 1;
            }
        }
        return false;
    }
    // The field's place in the type's shared keys as last found, where the
    // interpreter's layout is read; -1 where they did not hold it.
    std::int32_t &place(std::size_t i) noexcept { return index_[i]; }

private:
    static constexpr unsigned mask(std::size_t count) noexcept { return (1u << count) - 1; }

    PyObject *const *fields_[max_site_fields] = {};  // slots of `names`
    PyObject *names_[max_site_fields] = {};          // what the slots held
    const InstalledProperty *properties_[max_site_properties] = {};
    std::size_t field_count_, property_count_;
    PyTypeObject *type_ = nullptr;  // nullptr: nothing specialised
    unsigned int version_ = 0;
    unsigned plain_ = 0, stores_ = 0, owns_ = 0;
    bool quiet_ = false;
    std::int32_t index_[max_site_fields] = {};  // in the shared keys; -1 where absent
};

// Makes what reading `obj`'s storage needs, to be called before anything
// is decided on what the reads will find: where the interpreter's layout is
// read, nothing; elsewhere the instance's dictionary, which the interpreter
// makes if the instance kept only values so far, and so may run Python code
// (a collection).  Once it has succeeded, `stored_fields` and
// `settled_field` run nothing.  False, with no exception, when there is no
// storage to read.
bool storage_readable(PyObject *obj) noexcept;

// `getattr(obj, name)` for an exact str `name` (an interned name), from a
// body whose site is `site`.  Where the site's type reads the name plainly,
// the value is taken where the generic lookup would find it: the values the
// interpreter keeps for the instance, or its dictionary.
Ref read_field(PyObject *obj, PyObject *name, CallSite &site) noexcept;

// The same for the site's field at place `i`, without looking for its name.
Ref read_field(PyObject *obj, CallSite &site, std::size_t i) noexcept;

// What `stored_fields` can tell of the instance's dictionary besides the
// values, where the public calls read it: `dict` (borrowed) when it holds
// exactly the entries of the names, in any order, and nothing else.
struct WholeStorage {
    PyObject *dict = nullptr;
};

// The first `count` fields of the site at once, each the object
// `read_field` would return, when the site's type reads every one of them
// plainly from the values the interpreter keeps for the instance (or its
// dictionary, through the public calls), with nothing else run: fills `out`
// with borrowed values and returns true.  Otherwise false, having read and
// run nothing (no exception), and the caller reads them one by one.  With
// `whole`, also says where the instance's dictionary holds exactly those
// fields.
bool stored_fields(PyObject *obj, CallSite &site, std::size_t count, PyObject **out,
                   WholeStorage *whole = nullptr) noexcept;

// Whether storing back into `obj` the very objects `stored_fields` has just
// read through `site` would put each where it was found, with nothing to
// see it: the site's type stores the fields plainly and no dictionary
// watcher watches the instance's dictionary.  Never where the interpreter's
// layout is not read.
bool stores_back_unseen(PyObject *obj, const CallSite &site, std::size_t count) noexcept;

// `obj.<name>` where reading it is known to run nothing: the value the
// instance's storage holds (borrowed), when the site holds for the type and
// the type reads the name plainly; else NULL, with nothing run and no
// exception.  Reading the field again, with nothing run in between, gives
// this same object.
PyObject *settled_field(PyObject *obj, PyObject *name, CallSite &site) noexcept;

// `setattr(obj, name, value)`, where `value` is what `read_field` has just
// returned through the same site, with nothing run since.  Where the
// interpreter's layout is read, the store is skipped when the value would go
// back where it is and nothing could see it: the site's type stores the name
// plainly, its lookups are quiet, the value is the field's settled value
// (see `settled_field`) and no dictionary watcher watches the instance's
// dictionary.  False with an exception set.
bool store_back(PyObject *obj, PyObject *name, PyObject *value, CallSite &site) noexcept;

// Checks, on an object made for the purpose, that this build reads instance
// storage as the interpreter keeps it; where it does not, every read takes
// the public lookup.  False with an exception set only when the check could
// not be run.
bool check_field_storage() noexcept;

}  // namespace kestrin
