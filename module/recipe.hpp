// The class recipe: the tables of a record class (its fields and members)
// and the one recipe by which every record class is built from them.
#pragma once

#include "function.hpp"

#include <span>

namespace kestrin {

// A field's default that the class namespace holds as `field(...)`.
enum class FieldCall {
    none,          // none: a plain default (or no default at all)
    factory,       // field(default_factory=<the function of FieldDef::factory>)
    list_factory,  // field(default_factory=list)
    dict_factory,  // field(default_factory=dict)
    hidden_none,   // field(default=None, repr=False)
};

// One data-class field: its name, annotation text and default, which is a
// plain value, a `field(...)` call, or (neither given) none at all.
struct FieldDef {
    const char *name;
    const char *annotation;
    ConstantDef default_value = {};
    FieldCall field_call = FieldCall::none;
    const MethodDef *factory = nullptr;  // for FieldCall::factory

    constexpr bool has_default() const
    {
        return default_value.kind != ConstantDef::Kind::absent || field_call != FieldCall::none;
    }
};

// One record class.
struct ClassDef {
    const char *name;
    const char *doc;
    std::span<const FieldDef> fields;
    std::span<const MethodDef *const> members;  // in namespace order
    // The attributes of `self` that the methods assign, sorted: what a class
    // statement records as `__static_attributes__` from 3.13 on.
    std::span<const char *const> self_attributes = {};
};

// Builds the class of `def` in the module dictionary `globals` and binds it
// there under its name: a namespace dict in a fixed order,
// `type(name, (), namespace)`, then `dataclass(cls)`.  False with an
// exception set on failure.
bool build_class(const ClassDef &def, PyObject *globals, PyObject *filename) noexcept;

}  // namespace kestrin
