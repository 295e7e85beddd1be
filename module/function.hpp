// The module's function type: the methods, property getters and default
// factories of the records, and `MethodDef`, the table entry that describes
// one of them.
#pragma once

#include "python.hpp"
#include "table_values.hpp"

#include <span>

namespace kestrin {

struct Function;
struct InstalledProperty;  // property_shortcut.hpp

// The body of a method: `args` holds one borrowed object per parameter,
// `self` first.  Returns the result, or an empty `Ref` with an exception set.
using MethodBody = Ref (*)(Function *fn, PyObject *const *args) noexcept;

enum class MemberKind { method, property };

// One parameter: its name and, for the trailing ones, its default.
struct Param {
    const char *name;
    ConstantDef default_value = {};  // `absent` for none
};

// One function of the module, as the class tables describe it.
struct MethodDef {
    const char *name;  // bare name; also the name in argument errors
    MemberKind kind = MemberKind::method;
    const char *doc = nullptr;      // docstring, or nullptr for None
    const char *returns = nullptr;  // return annotation text, or nullptr for none
    // The integer result rule: None and exact ints pass unchanged, other
    // numbers become int(value), anything else is a TypeError.  Set exactly
    // for the functions annotated "int" (checked when the function is made).
    bool int_result = false;
    MethodBody body;
    std::span<const Param> params = {};        // in order, `self` first for members
    std::span<const char *const> locals = {};  // further local names, for __code__
    InstalledProperty *installed = nullptr;    // for properties the records read themselves
};

// The parameters of a method that takes only `self`.
inline constexpr Param self_only[] = {{.name = "self"}};

// `def` as a read-only property of `self` annotated "int", under the integer
// result rule: the counts of the records.
constexpr MethodDef int_property(MethodDef def)
{
    def.kind = MemberKind::property;
    def.returns = "int";
    def.int_result = true;
    def.params = self_only;
    return def;
}

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const MethodDef *def;   // static table entry; never freed
    PyObject *name;         // __name__ (str)
    PyObject *qualname;     // __qualname__ (str)
    PyObject *module;       // __module__
    PyObject *doc;          // __doc__
    PyObject *annotations;  // __annotations__ (dict), or NULL until asked
    // What __annotations__ is made from while it is NULL: NULL for the
    // table's annotations (and, from 3.14 on, the __annotate__ function made
    // from them when it is first asked for), None for none (an empty dict),
    // or a callable set as __annotate__.
    PyObject *annotate;
    PyObject *type_params;  // __type_params__ (tuple), or NULL for the empty tuple
    PyObject *defaults;     // __defaults__ (tuple), or NULL for None
    PyObject *globals;      // __globals__: the module dictionary
    PyObject *builtins;     // __builtins__
    PyObject *code;         // __code__
    PyObject *params;       // tuple of interned parameter names
    PyObject *dict;         // __dict__, or NULL until used
    PyObject *weakrefs;
};

// Creates the function type once per process; false with an exception set.
bool init_function_type() noexcept;

// A new function object for `def`, known as "<class_name>.<def.name>",
// whose globals are `globals`.
Ref new_function(const MethodDef &def, const char *class_name, PyObject *globals,
                 PyObject *filename) noexcept;

// Calls `fn` with `nargs` positional arguments and the keyword arguments
// named by `kwnames` (or NULL), as a call from Python would.
Ref call_function(Function *fn, PyObject *const *args, Py_ssize_t nargs,
                  PyObject *kwnames) noexcept;

// `getter(self)` for a getter recorded by the property shortcut, which
// holds it for the life of the process: its body and the integer-result
// rule, without the guards of a call from Python (see function.cpp).
Ref call_getter(Function *getter, PyObject *self) noexcept;

}  // namespace kestrin
