// The module's function type: the methods, property getters and default
// factories of the records, and `MethodDef`, the table entry that describes
// one of them.
#pragma once

#include "python.hpp"
#include "table_values.hpp"

#include <cassert>
#include <cstddef>
#include <span>
#include <type_traits>

namespace kestrin {

struct Function;
struct InstalledProperty;  // fields.hpp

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

// The rows of the class tables for the members that take only `self`: each
// fills in what its kind implies, the row gives the rest (name, docstring,
// return annotation, body, further locals, installed property).

// `def` as a method of `self` alone.
constexpr MethodDef self_method(MethodDef def)
{
    def.kind = MemberKind::method;
    def.params = self_only;
    return def;
}

// `def` as a read-only property of `self`.
constexpr MethodDef self_property(MethodDef def)
{
    def.kind = MemberKind::property;
    def.params = self_only;
    return def;
}

// `def` as a read-only property of `self` annotated "int", under the integer
// result rule: the counts of the records.
constexpr MethodDef int_property(MethodDef def)
{
    def.returns = "int";
    def.int_result = true;
    return self_property(def);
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
    // The cell that holds the dictionary of the function's class once the
    // class is made, as the compiler gives one to the functions of a class
    // statement: from 3.14 on the closure of the __annotate__ made from the
    // table.  NULL for none.
    PyObject *classdict;
};

// The function type; its instances are made by `new_function` only (it
// has no subclasses, and Python code cannot instantiate it).
extern PyTypeObject function_type;

// `object`, an instance of the function type, as the `Function` it is, and
// back: the one cast between the two.  The type's own slots and the code
// that made the function are its only callers; debug builds check the type.
inline Function *as_function(PyObject *object) noexcept
{
    static_assert(std::is_standard_layout_v<Function> && offsetof(Function, ob_base) == 0);
    assert(object != nullptr && Py_IS_TYPE(object, &function_type));
    return reinterpret_cast<Function *>(object);
}
inline PyObject *as_object(Function *fn) noexcept
{
    return reinterpret_cast<PyObject *>(fn);
}
inline const PyObject *as_object(const Function *fn) noexcept
{
    return reinterpret_cast<const PyObject *>(fn);
}

// Creates the function type once per process; false with an exception set.
bool init_function_type() noexcept;

// A new function object for `def`, known as "<class_name>.<def.name>",
// whose globals are `globals`; `classdict` is the cell that will hold the
// dictionary of its class (see `Function::classdict`), or NULL.
Ref new_function(const MethodDef &def, const char *class_name, PyObject *globals,
                 PyObject *filename, PyObject *classdict) noexcept;

// Calls `fn` with `nargs` positional arguments and the keyword arguments
// named by `kwnames` (or NULL), as a call from Python would.
Ref call_function(Function *fn, PyObject *const *args, Py_ssize_t nargs,
                  PyObject *kwnames) noexcept;

// `getter(self)` for a getter recorded by the property shortcut, which
// holds it for the life of the process: its body and the integer-result
// rule, without the guards of a call from Python (see function.cpp).
Ref call_getter(Function *getter, PyObject *self) noexcept;

}  // namespace kestrin
