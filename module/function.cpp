// The module's function type: the methods, property getters and default
// factories of the records.  Its objects carry the metadata of Python
// functions, bind through `__get__` like them, are called through vectorcall
// and check their arguments with the module's own messages.
#include "function.hpp"

#include "build_config.hpp"
#include "names.hpp"
#include "platform.hpp"
#include "stack_guard.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string_view>

namespace kestrin {

// A static type, not a heap type: a heap type keeps its own `__module__`
// in the same dictionary entry as the instances' `__module__` member, which
// would leave `type(function).__module__` a descriptor.  Its slots start
// zero; the object head and the slots are filled in, and the type readied,
// once, by `init_function_type`.
PyTypeObject function_type{};

namespace {

// The head that CPython's headers give a statically allocated object (its
// reference count: immortal on the versions that have immortal objects).
const PyObject static_object_head[] = {PyObject_HEAD_INIT(nullptr)};
bool function_type_ready = false;

constexpr Py_ssize_t max_params = 16;

// ---------------------------------------------------------------------------
// Argument checking

// "<name>() takes <bound> <expected> positional argument[s] (<given> given)",
// written directly: the generic formatting would cost more than the rest of
// the failed call.  The pieces are cut as "%.200s" and "%.8s" cut them, and
// at the end of the buffer: they always fit, but GCC cannot tell and warns
// of an overflow at link time otherwise.
KS_NOINLINE void count_error(const char *name, const char *bound, Py_ssize_t expected,
                             Py_ssize_t given) noexcept
{
    char text[320];
    char *at = text;
    char *const end = text + sizeof text;
    auto put = [&](std::string_view piece, std::size_t most = std::string_view::npos) {
        piece = piece.substr(0, std::min(most, static_cast<std::size_t>(end - at)));
        at = std::copy(piece.begin(), piece.end(), at);
    };
    auto put_number = [&](Py_ssize_t number) { at = std::to_chars(at, end, number).ptr; };
    put(name, 200);
    put("() takes ");
    put(bound, 8);
    put(" ");
    put_number(expected);
    put(expected == 1 ? " positional argument (" : " positional arguments (");
    put_number(given);
    put(" given)");
    Ref message = Ref::steal(PyUnicode_DecodeUTF8(text, at - text, "replace"));
    if (message) {
        PyErr_SetObject(PyExc_TypeError, message.get());
    }
}

KS_NOINLINE void unexpected_keyword(const char *name, PyObject *key) noexcept
{
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, key);
}

KS_NOINLINE void repeated_keyword(const char *name, PyObject *key) noexcept
{
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name, key);
}

// Index of the parameter called `key`, or -1.
Py_ssize_t find_param(PyObject *params, PyObject *key) noexcept
{
    const Py_ssize_t count = PyTuple_GET_SIZE(params);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyTuple_GET_ITEM(params, i) == key) {
            return i;
        }
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyUnicode_Compare(PyTuple_GET_ITEM(params, i), key) == 0) {
            return i;
        }
    }
    return -1;
}

// Fills `bound` with one borrowed object per parameter: the positional
// arguments, then the keyword arguments, then the defaults.  False with a
// TypeError set when the call does not fit the parameters.
KS_NOINLINE bool bind(const Function *fn, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames, PyObject **bound) noexcept
{
    const char *name = fn->def->name;
    const Py_ssize_t count = static_cast<Py_ssize_t>(fn->def->params.size());
    const Py_ssize_t ndefaults = fn->defaults != nullptr ? PyTuple_GET_SIZE(fn->defaults) : 0;
    const Py_ssize_t required = count - ndefaults;
    if (nargs > count) {
        count_error(name, ndefaults != 0 ? "at most" : "exactly", count, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        bound[i] = i < nargs ? args[i] : nullptr;
    }
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return false;
        }
        const Py_ssize_t at = find_param(fn->params, key);
        if (at < 0) {
            unexpected_keyword(name, key);
            return false;
        }
        if (bound[at] != nullptr) {
            repeated_keyword(name, key);
            return false;
        }
        bound[at] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (bound[i] != nullptr) {
            continue;
        }
        if (i < required) {
            count_error(name, ndefaults != 0 ? "at least" : "exactly", required, nargs);
            return false;
        }
        bound[i] = PyTuple_GET_ITEM(fn->defaults, i - required);
    }
    return true;
}

// Binds the arguments of a call that does not pass exactly one positional
// argument per parameter, then runs the body on them.
KS_NOINLINE Ref bind_and_run(Function *fn, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames) noexcept
{
    PyObject *bound[max_params];
    if (!bind(fn, args, nargs, kwnames, bound)) {
        return {};
    }
    return fn->def->body(fn, bound);
}

// The integer result rule (see `MethodDef::int_result`).
Ref int_result(Ref value) noexcept
{
    PyObject *v = value.get();
    if (!value || v == Py_None || PyLong_CheckExact(v)) {
        return value;
    }
    if (PyNumber_Check(v)) {
        return Ref::steal(PyNumber_Long(v));
    }
    PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", "int", Py_TYPE(v)->tp_name);
    return {};
}

PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) noexcept
{
    return call_function(as_function(callable), args, PyVectorcall_NARGS(nargsf), kwnames)
        .release();
}

// ---------------------------------------------------------------------------
// Type slots

int function_traverse(PyObject *self, visitproc visit, void *arg)
{
    Function *fn = as_function(self);
    Py_VISIT(fn->name);
    Py_VISIT(fn->qualname);
    Py_VISIT(fn->module);
    Py_VISIT(fn->doc);
    Py_VISIT(fn->annotations);
    Py_VISIT(fn->annotate);
    Py_VISIT(fn->type_params);
    Py_VISIT(fn->classdict);
    Py_VISIT(fn->defaults);
    Py_VISIT(fn->globals);
    Py_VISIT(fn->builtins);
    Py_VISIT(fn->code);
    Py_VISIT(fn->params);
    Py_VISIT(fn->dict);
    return 0;
}

// Breaks reference cycles.  The names fall back to the empty text, as for
// Python functions, so that the object can still be shown.
int function_clear(PyObject *self)
{
    Function *fn = as_function(self);
    Py_SETREF(fn->name, Py_NewRef(names.empty_text));
    Py_SETREF(fn->qualname, Py_NewRef(names.empty_text));
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->annotations);
    Py_XSETREF(fn->annotate, Py_NewRef(Py_None));
    Py_CLEAR(fn->type_params);
    Py_CLEAR(fn->classdict);
    Py_CLEAR(fn->defaults);
    Py_CLEAR(fn->globals);
    Py_CLEAR(fn->builtins);
    Py_CLEAR(fn->dict);
    return 0;
}

void function_dealloc(PyObject *self)
{
    Function *fn = as_function(self);
    PyObject_GC_UnTrack(self);
    if (fn->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    Py_CLEAR(fn->annotate);
    Py_CLEAR(fn->code);
    Py_CLEAR(fn->params);
    PyObject_GC_Del(self);
}

PyObject *function_repr(PyObject *self)
{
    Function *fn = as_function(self);
    return PyUnicode_FromFormat("<function %U at %p>", fn->qualname, self);
}

// Through an instance: a bound method.  Through the class (or with no
// instance at all): the function itself.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *)
{
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

// ---------------------------------------------------------------------------
// Attributes

// The plain object slots, each the pointer at an offset into the function:
// read as None while empty; where settable, any object (deleting empties
// it); elsewhere "readonly attribute", as the members of Python functions
// behave.
constexpr Py_ssize_t module_offset = offsetof(Function, module);
constexpr Py_ssize_t doc_offset = offsetof(Function, doc);
constexpr Py_ssize_t globals_offset = offsetof(Function, globals);
constexpr Py_ssize_t builtins_offset = offsetof(Function, builtins);
constexpr Py_ssize_t code_offset = offsetof(Function, code);

PyObject **slot_at(PyObject *self, void *offset) noexcept
{
    return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) +
                                         *static_cast<const Py_ssize_t *>(offset));
}

PyObject *get_slot(PyObject *self, void *offset)
{
    PyObject *value = *slot_at(self, offset);
    return Py_NewRef(value != nullptr ? value : Py_None);
}

int set_slot(PyObject *self, PyObject *value, void *offset)
{
    Py_XSETREF(*slot_at(self, offset), Py_XNewRef(value));
    return 0;
}

int set_read_only(PyObject *, PyObject *, void *)
{
    PyErr_SetString(PyExc_AttributeError, "readonly attribute");
    return -1;
}

PyObject *get_name(PyObject *self, void *)
{
    return Py_NewRef(as_function(self)->name);
}

int set_name(PyObject *self, PyObject *value, void *)
{
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_SETREF(as_function(self)->name, Py_NewRef(value));
    return 0;
}

PyObject *get_qualname(PyObject *self, void *)
{
    return Py_NewRef(as_function(self)->qualname);
}

int set_qualname(PyObject *self, PyObject *value, void *)
{
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_SETREF(as_function(self)->qualname, Py_NewRef(value));
    return 0;
}

// __annotations__: {"return": <def.returns>} or {}.
Ref make_annotations(const MethodDef &def) noexcept
{
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations || def.returns == nullptr) {
        return annotations;
    }
    Ref returns = Ref::steal(PyUnicode_FromString(def.returns));
    if (!returns || PyDict_SetItem(annotations.get(), names.ret, returns.get()) < 0) {
        return {};
    }
    return annotations;
}

// __annotations__: made on first use, as a Python function of 3.14 makes
// it from its __annotate__ (up to 3.13 a function has it from the start;
// made later, it is the same dictionary).
PyObject *get_annotations(PyObject *self, void *)
{
    Function *fn = as_function(self);
    if (fn->annotations != nullptr) {
        return Py_NewRef(fn->annotations);
    }
    Ref made;
    if (fn->annotate == nullptr) {
        made = make_annotations(*fn->def);
    }
#if KS_PY314
    else if (PyCallable_Check(fn->annotate)) {
        Ref annotate = Ref::borrow(fn->annotate);
        Ref format = Ref::steal(PyLong_FromLong(1));  // annotationlib.Format.VALUE
        made = format ? Ref::steal(PyObject_CallOneArg(annotate.get(), format.get())) : Ref{};
        if (made && !PyDict_Check(made.get())) {
#if KS_PY315
            PyErr_Format(PyExc_TypeError, "__annotate__() must return a dict, not %T", made.get());
#else
            PyErr_Format(PyExc_TypeError, "__annotate__ returned non-dict of type '%.100s'",
                         Py_TYPE(made.get())->tp_name);
#endif
            return nullptr;
        }
    }
#endif
    else {
        made = Ref::steal(PyDict_New());
    }
    if (!made) {
        return nullptr;
    }
    Py_XSETREF(fn->annotations, Py_NewRef(made.get()));
    return made.release();
}

int set_annotations(PyObject *self, PyObject *value, void *)
{
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Function *fn = as_function(self);
    Py_XSETREF(fn->annotations, Py_XNewRef(value));
    Py_XSETREF(fn->annotate, Py_NewRef(Py_None));
    return 0;
}

#if KS_PY314
// The code object named `name` among the constants of `code`; SystemError
// when there is none.
Ref code_constant(PyObject *code, PyObject *name) noexcept
{
    Ref constants = get_attr(code, names.co_consts);
    if (!constants) {
        return {};
    }
    const Py_ssize_t count = PyTuple_Check(constants.get()) ? PyTuple_GET_SIZE(constants.get()) : 0;
    for (Py_ssize_t at = 0; at < count; ++at) {
        PyObject *constant = PyTuple_GET_ITEM(constants.get(), at);
        if (!PyCode_Check(constant)) {
            continue;
        }
        Ref constant_name = Ref::steal(PyObject_GetAttrString(constant, "co_name"));
        if (!constant_name) {
            return {};
        }
        if (PyUnicode_Compare(constant_name.get(), name) == 0) {
            return Ref::borrow(constant);
        }
    }
    PyErr_Format(PyExc_SystemError, "no code object %R compiled", name);
    return {};
}

// The closure of an __annotate__ compiled in a class: the function's cell of
// the class dictionary for its one free variable, `__classdict__` (an empty
// cell for a function made without one: the annotations never read it).
Ref classdict_closure(const Function *fn, PyObject *code) noexcept
{
    Ref free = Ref::steal(PyObject_GetAttrString(code, "co_freevars"));
    Ref cell =
        fn->classdict != nullptr ? Ref::borrow(fn->classdict) : Ref::steal(PyCell_New(nullptr));
    if (!free || !cell) {
        return {};
    }
    Ref closure = Ref::steal(PyTuple_New(PyTuple_GET_SIZE(free.get())));
    for (Py_ssize_t at = 0; closure && at < PyTuple_GET_SIZE(closure.get()); ++at) {
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(free.get(), at), "__classdict__") !=
            0) {
            PyErr_Format(PyExc_SystemError, "__annotate__ compiled with the free variable %R",
                         PyTuple_GET_ITEM(free.get(), at));
            return {};
        }
        PyTuple_SET_ITEM(closure.get(), at, Py_NewRef(cell.get()));
    }
    return closure;
}

// The __annotate__ function the compiler gives a function with annotations
// from 3.14 on: for the value formats (1 and 2) it returns a new dictionary
// of the annotation strings, for the others it raises NotImplementedError,
// and annotationlib makes those from a run of its code under globals of its
// own, which is why it is a Python function.  Its code is the compiler's,
// taken from the source of a method with the function's annotations in a
// class statement of its class's name (so its qualified name, its flags and
// its free variable, the class dictionary, are those of the running
// version), moved to the function's first line; it has the function's
// globals and file, and for qualified name the function's as it was made.
// None without annotations.
Ref make_annotate(const Function *fn) noexcept
{
    if (fn->def->returns == nullptr) {
        return Ref::borrow(Py_None);
    }
    Ref qualname = get_attr(fn->code, names.co_qualname);
    Ref parts = qualname ? Ref::steal(PyUnicode_RPartition(qualname.get(), names.dot)) : Ref{};
    Ref returns = Ref::steal(PyUnicode_FromString(fn->def->returns));
    if (!parts || !returns) {
        return {};
    }
    PyObject *class_name = PyTuple_GET_ITEM(parts.get(), 0);
    Ref source = Ref::steal(
        PyUnicode_FromFormat("class %U:\n"
                             "    def %U(self) -> %R:\n"
                             "        pass\n",
                             class_name, PyTuple_GET_ITEM(parts.get(), 2), returns.get()));
    Ref filename = get_attr(fn->code, names.co_filename);
    const char *text = source ? PyUnicode_AsUTF8(source.get()) : nullptr;
    Ref annotate_name = Ref::steal(PyUnicode_InternFromString("__annotate__"));
    if (text == nullptr || !filename || !annotate_name) {
        return {};
    }
    Ref module_code =
        Ref::steal(Py_CompileStringObject(text, filename.get(), Py_file_input, nullptr, -1));
    Ref class_code = module_code ? code_constant(module_code.get(), class_name) : Ref{};
    Ref compiled = class_code ? code_constant(class_code.get(), annotate_name.get()) : Ref{};
    Ref replace = compiled ? get_attr(compiled.get(), names.replace) : Ref{};
    Ref first_line = Ref::steal(PyObject_GetAttrString(fn->code, "co_firstlineno"));
    Ref kwnames = Ref::steal(Py_BuildValue("(s)", "co_firstlineno"));
    if (!replace || !first_line || !kwnames) {
        return {};
    }
    PyObject *values[] = {first_line.get()};
    Ref code = Ref::steal(PyObject_Vectorcall(replace.get(), values, 0, kwnames.get()));
    Ref closure = code ? classdict_closure(fn, code.get()) : Ref{};
    Ref qualified = Ref::steal(PyUnicode_FromFormat("%U.__annotate__", qualname.get()));
    if (!closure || !qualified) {
        return {};
    }
    Ref annotate = Ref::steal(PyFunction_NewWithQualName(code.get(), fn->globals, qualified.get()));
    if (!annotate || (PyTuple_GET_SIZE(closure.get()) != 0 &&
                      PyFunction_SetClosure(annotate.get(), closure.get()) < 0)) {
        return {};
    }
    return annotate;
}

PyObject *get_annotate(PyObject *self, void *)
{
    Function *fn = as_function(self);
    if (fn->annotate == nullptr) {
        Ref made = make_annotate(fn);
        if (!made) {
            return nullptr;
        }
        if (fn->annotate == nullptr) {
            fn->annotate = made.release();
        }
    }
    return Py_NewRef(fn->annotate);
}

int set_annotate(PyObject *self, PyObject *value, void *)
{
    Function *fn = as_function(self);
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
        return -1;
    }
    if (value != Py_None && !PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    Py_XSETREF(fn->annotate, Py_NewRef(value));
    if (value != Py_None) {
        Py_CLEAR(fn->annotations);
    }
    return 0;
}
#endif

#if KS_PY312
PyObject *get_type_params(PyObject *self, void *)
{
    PyObject *type_params = as_function(self)->type_params;
    return type_params != nullptr ? Py_NewRef(type_params) : PyTuple_New(0);
}

int set_type_params(PyObject *self, PyObject *value, void *)
{
    if (value == nullptr || !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
        return -1;
    }
    Py_XSETREF(as_function(self)->type_params, Py_NewRef(value));
    return 0;
}
#endif

PyObject *get_defaults(PyObject *self, void *)
{
    PyObject *defaults = as_function(self)->defaults;
    return Py_NewRef(defaults != nullptr ? defaults : Py_None);
}

PyObject *get_none(PyObject *, void *)
{
    Py_RETURN_NONE;
}

// Whether a class after `owner` in its method resolution order has an
// attribute called `name` (looked up as `getattr(base, name)` does); -1 with
// an exception set.
int inherited_elsewhere(PyObject *owner, PyObject *name) noexcept
{
    Ref mro = Ref::borrow(reinterpret_cast<PyTypeObject *>(owner)->tp_mro);
    if (!mro || !PyTuple_Check(mro.get())) {
        return 0;
    }
    for (Py_ssize_t at = 0; at < PyTuple_GET_SIZE(mro.get()); ++at) {
        PyObject *base = PyTuple_GET_ITEM(mro.get(), at);
        if (base == owner) {
            continue;
        }
        Ref found = Ref::steal(PyObject_GetAttr(base, name));
        if (found) {
            return 1;
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
    }
    return 0;
}

// The AttributeError that looking up the missing attribute `name` of a
// Python function raises: its text names the type "function", and its
// `name` and `obj` are set, from which a traceback suggests a near name,
// however the lookup was made (the generic lookup sets them as it raises).
PyObject *no_attribute(PyObject *self, const char *name) noexcept
{
    Ref attribute = Ref::steal(PyUnicode_FromString(name));
    Ref message = attribute
                      ? Ref::steal(PyUnicode_FromFormat("'%s' object has no attribute '%U'",
                                                        PyFunction_Type.tp_name, attribute.get()))
                      : Ref{};
    Ref kwnames = Ref::steal(Py_BuildValue("(ss)", "name", "obj"));
    if (!message || !kwnames) {
        return nullptr;
    }
    PyObject *values[] = {message.get(), attribute.get(), self};
    Ref error = Ref::steal(PyObject_Vectorcall(PyExc_AttributeError, values, 1, kwnames.get()));
    if (error) {
        PyErr_SetObject(PyExc_AttributeError, error.get());
    }
    return nullptr;
}

// The class whose namespace holds the function (the record class named by
// the first part of the qualified name), for a function without a docstring
// of its own whose name a base class of that one also has (`__repr__`):
// through it `inspect.getdoc` and pydoc find the docstring the method
// inherits, as they find it for a Python function through its globals.
// Elsewhere there is none, as a Python function has none: pydoc notes an
// "unbound <class> method" for a method descriptor that has one.
PyObject *get_objclass(PyObject *self, void *)
{
    Function *fn = as_function(self);
    if (fn->globals != nullptr && (fn->doc == nullptr || fn->doc == Py_None)) {
        Ref parts = Ref::steal(PyUnicode_Partition(fn->qualname, names.dot));
        if (!parts) {
            return nullptr;
        }
        Ref owner =
            Ref::borrow(PyDict_GetItemWithError(fn->globals, PyTuple_GET_ITEM(parts.get(), 0)));
        if (!owner && PyErr_Occurred()) {
            return nullptr;
        }
        if (owner && PyType_Check(owner.get())) {
            Ref name = Ref::borrow(fn->name);
            const int inherited = inherited_elsewhere(owner.get(), name.get());
            if (inherited < 0) {
                return nullptr;
            }
            if (inherited > 0) {
                return owner.release();
            }
        }
    }
    return no_attribute(self, "__objclass__");
}

// Pickles by qualified name: a method is found as an attribute of its class.
// A property getter is not an attribute of the class itself, so it is
// rebuilt as `operator.attrgetter("<name>.fget")(<class>)`.
PyObject *function_reduce(PyObject *self, PyObject *)
{
    Function *fn = as_function(self);
    if (fn->def->kind != MemberKind::property || fn->globals == nullptr) {
        return Py_NewRef(fn->qualname);
    }
    Ref parts = Ref::steal(PyUnicode_RPartition(fn->qualname, names.dot));
    if (!parts) {
        return nullptr;
    }
    PyObject *owner_name = PyTuple_GET_ITEM(parts.get(), 0);
    PyObject *member_name = PyTuple_GET_ITEM(parts.get(), 2);
    PyObject *owner = PyDict_GetItemWithError(fn->globals, owner_name);
    if (owner == nullptr) {
        return PyErr_Occurred() ? nullptr : Py_NewRef(fn->qualname);
    }
    Ref keep_owner = Ref::borrow(owner);
    Ref operator_module = Ref::steal(PyImport_ImportModule("operator"));
    if (!operator_module) {
        return nullptr;
    }
    Ref attrgetter = Ref::steal(PyObject_GetAttrString(operator_module.get(), "attrgetter"));
    Ref path = Ref::steal(PyUnicode_FromFormat("%U.fget", member_name));
    if (!attrgetter || !path) {
        return nullptr;
    }
    Ref getter = Ref::steal(PyObject_CallOneArg(attrgetter.get(), path.get()));
    if (!getter) {
        return nullptr;
    }
    return Py_BuildValue("O(O)", getter.get(), owner);
}

PyGetSetDef function_getsets[] = {
    {"__module__", get_slot, set_slot, nullptr, const_cast<Py_ssize_t *>(&module_offset)},
    {"__doc__", get_slot, set_slot, nullptr, const_cast<Py_ssize_t *>(&doc_offset)},
    {"__globals__", get_slot, set_read_only, nullptr, const_cast<Py_ssize_t *>(&globals_offset)},
    {"__builtins__", get_slot, set_read_only, nullptr, const_cast<Py_ssize_t *>(&builtins_offset)},
    {"__code__", get_slot, set_read_only, nullptr, const_cast<Py_ssize_t *>(&code_offset)},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
#if KS_PY314
    {"__annotate__", get_annotate, set_annotate, nullptr, nullptr},
#endif
#if KS_PY312
    {"__type_params__", get_type_params, set_type_params, nullptr, nullptr},
#endif
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"__objclass__", get_objclass, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Construction

// The interned names of the parameters of `def`, then (with `locals`) its
// further local names.
Ref local_names(const MethodDef &def, bool with_locals) noexcept
{
    const size_t count = def.params.size() + (with_locals ? def.locals.size() : 0);
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
    for (size_t at = 0; tuple && at < count; ++at) {
        const char *text =
            at < def.params.size() ? def.params[at].name : def.locals[at - def.params.size()];
        PyObject *name = PyUnicode_InternFromString(text);
        if (name == nullptr) {
            return {};
        }
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(at), name);
    }
    return tuple;
}

// A code object that describes the function to introspection: its name,
// qualified name, parameters and local names.  It is never run.
Ref make_code(const MethodDef &def, PyObject *qualname, PyObject *params,
              PyObject *filename) noexcept
{
    Ref code = Ref::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty("", def.name, 1)));
    Ref varnames = local_names(def, true);
    if (!code || !varnames) {
        return {};
    }
    Ref replace = get_attr(code.get(), names.replace);
    Ref argcount = Ref::steal(PyLong_FromSsize_t(PyTuple_GET_SIZE(params)));
    Ref nlocals = Ref::steal(PyLong_FromSsize_t(PyTuple_GET_SIZE(varnames.get())));
    Ref kwnames = Ref::steal(PyTuple_Pack(5, names.co_argcount, names.co_nlocals, names.co_varnames,
                                          names.co_qualname, names.co_filename));
    if (!replace || !argcount || !nlocals || !kwnames) {
        return {};
    }
    PyObject *values[] = {argcount.get(), nlocals.get(), varnames.get(), qualname, filename};
    return Ref::steal(PyObject_Vectorcall(replace.get(), values, 0, kwnames.get()));
}

// Whether the table entry can be made into a function: few enough
// parameters, the defaults trailing, and the integer-result flag set exactly
// when the return annotation is "int".  False with SystemError set.
bool check_def(const MethodDef &def) noexcept
{
    if (static_cast<Py_ssize_t>(def.params.size()) > max_params) {
        PyErr_SetString(PyExc_SystemError, "too many parameters");
        return false;
    }
    bool defaulted = false;
    for (const Param &param : def.params) {
        const bool has_default = param.default_value.kind != ConstantDef::Kind::absent;
        if (defaulted && !has_default) {
            PyErr_Format(PyExc_SystemError, "%s(): parameter %s without a default", def.name,
                         param.name);
            return false;
        }
        defaulted = has_default;
    }
    const bool annotated_int = def.returns != nullptr && std::string_view(def.returns) == "int";
    if (def.int_result != annotated_int) {
        PyErr_Format(PyExc_SystemError, "%s(): int_result disagrees with its annotation", def.name);
        return false;
    }
    return true;
}

// __defaults__: the tuple of the trailing parameters' defaults, or None.
Ref make_defaults(const MethodDef &def) noexcept
{
    size_t first = def.params.size();
    while (first > 0 && def.params[first - 1].default_value.kind != ConstantDef::Kind::absent) {
        --first;
    }
    if (first == def.params.size()) {
        return Ref::borrow(Py_None);
    }
    Ref defaults = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(def.params.size() - first)));
    for (size_t i = first; defaults && i < def.params.size(); ++i) {
        Ref value = make_constant(def.params[i].default_value);
        if (!value) {
            return {};
        }
        PyTuple_SET_ITEM(defaults.get(), static_cast<Py_ssize_t>(i - first), value.release());
    }
    return defaults;
}

}  // namespace

// Runs the body of `fn` on bound arguments.  The function holds itself for
// the whole call, as a Python function's frame does: code that the body runs
// may drop every other reference to it (a property given another getter
// while its old one runs), and the body still reads the function's globals,
// defaults and flags afterwards.
Ref call_function(Function *fn, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept
{
    Ref keep = Ref::borrow(as_object(fn));
    const MethodDef &def = *fn->def;
    if (fn->globals == nullptr) [[unlikely]] {
        // Only a function taken apart by the garbage collector gets here.
        PyErr_Format(PyExc_RuntimeError, "%s() is no longer usable", def.name);
        return {};
    }
    // A record can contain itself (a mesh in its own segment list), and the
    // calls between its methods make no Python frames of their own: both the
    // interpreter's recursion limit and the native stack bound them.
    if (!enter_native_frame() || Py_EnterRecursiveCall(" while calling a Python object")) {
        return {};
    }
    Ref result = kwnames == nullptr && nargs == static_cast<Py_ssize_t>(def.params.size())
                     ? def.body(fn, args)
                     : bind_and_run(fn, args, nargs, kwnames);
    Py_LeaveRecursiveCall();
    if (def.int_result) {
        return int_result(std::move(result));
    }
    return result;
}

Ref call_getter(Function *getter, PyObject *self) noexcept
{
    // The getter of a property recorded for the shortcut: the record keeps
    // it for the life of the process, so nothing the body runs can free it,
    // and the call it is made from was itself guarded against deep
    // recursion (any way back into the records' methods passes through
    // `call_function` again).  Only the integer-result rule is left to apply.
    const MethodDef &def = *getter->def;
    Ref result = def.body(getter, &self);
    if (def.int_result) {
        return int_result(std::move(result));
    }
    return result;
}

bool init_function_type() noexcept
{
    if (function_type_ready) {
        return true;
    }
    PyTypeObject &type = function_type;
    type.ob_base.ob_base = static_object_head[0];
    type.tp_name = "vorlane.kestrin.mesh.function";
    type.tp_basicsize = sizeof(Function);
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                    Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
                    Py_TPFLAGS_DISALLOW_INSTANTIATION;
    type.tp_dealloc = function_dealloc;
    type.tp_traverse = function_traverse;
    type.tp_clear = function_clear;
    type.tp_repr = function_repr;
    type.tp_call = PyVectorcall_Call;
    type.tp_descr_get = function_descr_get;
    type.tp_vectorcall_offset = offsetof(Function, vectorcall);
    type.tp_dictoffset = offsetof(Function, dict);
    type.tp_weaklistoffset = offsetof(Function, weakrefs);
    type.tp_getset = function_getsets;
    type.tp_methods = function_methods;
    if (PyType_Ready(&type) < 0) {
        return false;
    }
    function_type_ready = true;
    return true;
}

Ref new_function(const MethodDef &def, const char *class_name, PyObject *globals,
                 PyObject *filename, PyObject *classdict) noexcept
{
    if (!check_def(def)) {
        return {};
    }
    Ref name = Ref::steal(PyUnicode_InternFromString(def.name));
    Ref qualname = Ref::steal(PyUnicode_FromFormat("%s.%s", class_name, def.name));
    Ref doc = def.doc != nullptr ? Ref::steal(PyUnicode_FromString(def.doc)) : Ref::borrow(Py_None);
    Ref params = local_names(def, false);
    if (!name || !qualname || !doc || !params) {
        return {};
    }
    Ref defaults = make_defaults(def);
    Ref code = defaults ? make_code(def, qualname.get(), params.get(), filename) : Ref{};
    if (!code) {
        return {};
    }
    Function *fn = PyObject_GC_New(Function, &function_type);
    if (fn == nullptr) {
        return {};
    }
    fn->vectorcall = function_vectorcall;
    fn->def = &def;
    fn->name = name.release();
    fn->qualname = qualname.release();
    fn->module = Py_NewRef(names.module_name);
    fn->doc = doc.release();
    fn->annotations = nullptr;
    fn->annotate = nullptr;
    fn->type_params = nullptr;
    fn->classdict = Py_XNewRef(classdict);
    fn->defaults = defaults.get() != Py_None ? defaults.release() : nullptr;
    fn->globals = Py_NewRef(globals);
    fn->builtins = Py_NewRef(builtins_dict());
    fn->code = code.release();
    fn->params = params.release();
    fn->dict = nullptr;
    fn->weakrefs = nullptr;
    PyObject_GC_Track(fn);
    return Ref::steal(as_object(fn));
}

}  // namespace kestrin
