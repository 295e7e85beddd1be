// The class recipe: the tables of a record class (its fields and members)
// and the one recipe by which every record class is built from them.
#pragma once

#include "function.hpp"

#include <span>

namespace kestrin {

// How a field's default is stored in the class namespace.
enum class Default {
    required,      // no default
    true_value,    // True
    none_value,    // None
    text,          // the str in FieldDef::text
    integer,       // the int in FieldDef::integer
    factory,       // field(default_factory=<the function of FieldDef::factory>)
    list_factory,  // field(default_factory=list)
    dict_factory,  // field(default_factory=dict)
    hidden_none,   // field(default=None, repr=False)
};

// One data-class field: its name, annotation text and default.
struct FieldDef {
    const char *name;
    const char *annotation;
    Default default_kind = Default::required;
    const char *text = nullptr;
    long integer = 0;
    const MethodDef *factory = nullptr;
};

// One record class.
struct ClassDef {
    const char *name;
    const char *doc;
    std::span<const FieldDef> fields;
    std::span<const MethodDef *const> members;  // in namespace order
};

// Builds the class of `def` in the module dictionary `globals` and binds it
// there under its name: a namespace dict in a fixed order,
// `type(name, (), namespace)`, then `dataclass(cls)`.  False with an
// exception set on failure.
bool build_class(const ClassDef &def, PyObject *globals, PyObject *filename) noexcept;

}  // namespace kestrin
