// The class recipe (see recipe.hpp).
#include "recipe.hpp"

#include "build_config.hpp"
#include "names.hpp"
#include "property_shortcut.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace kestrin {

namespace {

// What every step of the recipe reads.
struct Recipe {
    const ClassDef &def;
    PyObject *globals;   // the module dictionary
    PyObject *filename;  // for the methods' code objects
    PyObject *ns;        // the class namespace being filled
    // The cell that `type` fills with the class's dictionary, which the
    // methods' __annotate__ reads (from 3.14 on), or NULL.
    PyObject *classdict;
};

// `field(<keyword>=<value>, ...)` with the module-level `field` as it is
// bound at this moment.
Ref call_field(PyObject *globals, std::span<PyObject *const> keywords,
               std::span<PyObject *const> values) noexcept
{
    Ref field = lookup_global(globals, names.field);
    if (!field) {
        return {};
    }
    Ref kwnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
    if (!kwnames) {
        return {};
    }
    for (size_t i = 0; i < keywords.size(); ++i) {
        PyTuple_SET_ITEM(kwnames.get(), static_cast<Py_ssize_t>(i), Py_NewRef(keywords[i]));
    }
    return Ref::steal(PyObject_Vectorcall(field.get(), values.data(), 0, kwnames.get()));
}

// The default of one field as it is stored in the class namespace.
Ref make_default(const Recipe &recipe, const FieldDef &field) noexcept
{
    PyObject *const factory_key[] = {names.default_factory};
    switch (field.field_call) {
    case FieldCall::none:
        return make_constant(field.default_value);
    case FieldCall::factory: {
        Ref factory = new_function(*field.factory, recipe.def.name, recipe.globals, recipe.filename,
                                   recipe.classdict);
        if (!factory) {
            return {};
        }
        PyObject *const values[] = {factory.get()};
        return call_field(recipe.globals, factory_key, values);
    }
    case FieldCall::list_factory: {
        PyObject *const values[] = {reinterpret_cast<PyObject *>(&PyList_Type)};
        return call_field(recipe.globals, factory_key, values);
    }
    case FieldCall::dict_factory: {
        PyObject *const values[] = {reinterpret_cast<PyObject *>(&PyDict_Type)};
        return call_field(recipe.globals, factory_key, values);
    }
    case FieldCall::hidden_none: {
        PyObject *const keys[] = {names.default_, names.repr};
        PyObject *const values[] = {Py_None, Py_False};
        return call_field(recipe.globals, keys, values);
    }
    }
    PyErr_SetString(PyExc_SystemError, "field without a default");
    return {};
}

bool set_text(PyObject *dict, const char *key, const char *text) noexcept
{
    Ref value = Ref::steal(PyUnicode_FromString(text));
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

#if KS_PY313
// From 3.13 on the compiler stores a docstring with the leading blanks of its
// first line removed and, from each later line, as many leading blanks as the
// least indented later line that holds more than blanks has (a line with
// fewer loses all of them).  The records' docstrings are written as the
// source of a class statement gives them and are stored the same way here.
// They are ASCII without tabs, so the compiler's tab expansion never applies.
std::string compiler_docstring(std::string_view doc)
{
    size_t margin = std::string_view::npos;
    for (size_t end = doc.find('\n'); end != std::string_view::npos;
         end = doc.find('\n', end + 1)) {
        size_t text = doc.find_first_not_of(' ', end + 1);
        if (text != std::string_view::npos && doc[text] != '\n') {
            margin = std::min(margin, text - (end + 1));
        }
    }
    if (margin == std::string_view::npos) {
        margin = 0;
    }
    std::string cleaned;
    cleaned.reserve(doc.size());
    size_t line = std::min(doc.find_first_not_of(' '), doc.size());
    for (bool first = true;; first = false) {
        for (size_t blanks = 0; !first && blanks < margin && line < doc.size() && doc[line] == ' ';
             ++blanks) {
            ++line;
        }
        size_t end = doc.find('\n', line);
        if (end == std::string_view::npos) {
            cleaned.append(doc.substr(line));
            return cleaned;
        }
        cleaned.append(doc.substr(line, end + 1 - line));
        line = end + 1;
    }
}
#endif

// A docstring as the compiler of the running version stores it.
Ref docstring(const char *text) noexcept
{
#if KS_PY313
    std::string cleaned;
    try {
        cleaned = compiler_docstring(text);
    }
    catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return {};
    }
    return Ref::steal(
        PyUnicode_FromStringAndSize(cleaned.data(), static_cast<Py_ssize_t>(cleaned.size())));
#else
    return Ref::steal(PyUnicode_FromString(text));
#endif
}

// 1. Module, qualified name (from 3.13 on, the first line, as a class
// statement records it: the code objects of the methods all start on line
// 1) and docstring.
bool add_identity(const Recipe &recipe, PyObject *name) noexcept
{
    if (PyDict_SetItem(recipe.ns, names.dunder_module, names.module_name) < 0 ||
        PyDict_SetItem(recipe.ns, names.dunder_qualname, name) < 0) {
        return false;
    }
#if KS_PY313
    Ref first_line = Ref::steal(PyLong_FromLong(1));
    if (!first_line || PyDict_SetItemString(recipe.ns, "__firstlineno__", first_line.get()) < 0) {
        return false;
    }
#endif
    Ref doc = docstring(recipe.def.doc);
    return doc && PyDict_SetItemString(recipe.ns, "__doc__", doc.get()) == 0;
}

// 2. The annotations, as the strings of the source.
bool add_annotations(const Recipe &recipe) noexcept
{
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) {
        return false;
    }
    for (const FieldDef &field : recipe.def.fields) {
        if (!set_text(annotations.get(), field.name, field.annotation)) {
            return false;
        }
    }
    return PyDict_SetItem(recipe.ns, names.dunder_annotations, annotations.get()) == 0;
}

// 3. The defaults, in field order.
bool add_defaults(const Recipe &recipe) noexcept
{
    for (const FieldDef &field : recipe.def.fields) {
        if (!field.has_default()) {
            continue;
        }
        Ref value = make_default(recipe, field);
        if (!value || PyDict_SetItemString(recipe.ns, field.name, value.get()) < 0) {
            return false;
        }
    }
    return true;
}

// property(function), recorded for the property shortcut when the table
// asks for it.
Ref make_property(const MethodDef &member, Ref function) noexcept
{
    Ref property = function.then([](PyObject *getter) {
        return Ref::steal(
            PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyProperty_Type), getter));
    });
    if (property && member.installed != nullptr) {
        install_property(member.installed, property.get(), function.get());
    }
    return property;
}

// 4. The members in source order; read-only attributes become properties.
bool add_members(const Recipe &recipe) noexcept
{
    for (const MethodDef *member : recipe.def.members) {
        Ref function = new_function(*member, recipe.def.name, recipe.globals, recipe.filename,
                                    recipe.classdict);
#if KS_PY313
        // Only a docstring of several lines can differ from its source text.
        if (function && member->doc != nullptr && std::strchr(member->doc, '\n') != nullptr) {
            Ref doc = docstring(member->doc);
            if (!doc || PyObject_SetAttrString(function.get(), "__doc__", doc.get()) < 0) {
                return false;
            }
        }
#endif
        if (member->kind == MemberKind::property) {
            function = make_property(*member, std::move(function));
        }
        if (!function || PyDict_SetItemString(recipe.ns, member->name, function.get()) < 0) {
            return false;
        }
    }
    return true;
}

// From 3.13 on a class statement ends its namespace with the sorted names
// that its methods assign as attributes of `self`.
bool add_static_attributes([[maybe_unused]] const Recipe &recipe) noexcept
{
#if KS_PY313
    const auto attributes = recipe.def.self_attributes;
    Ref assigned = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(attributes.size())));
    if (!assigned) {
        return false;
    }
    for (size_t i = 0; i < attributes.size(); ++i) {
        PyObject *attribute = PyUnicode_InternFromString(attributes[i]);
        if (attribute == nullptr) {
            return false;
        }
        PyTuple_SET_ITEM(assigned.get(), static_cast<Py_ssize_t>(i), attribute);
    }
    return PyDict_SetItemString(recipe.ns, "__static_attributes__", assigned.get()) == 0;
#else
    return true;
#endif
}

// 5. The class itself, decorated, bound under its name.
bool bind_class(const Recipe &recipe, PyObject *name) noexcept
{
    Ref dataclass = lookup_global(recipe.globals, names.dataclass);
    if (!dataclass) {
        return false;
    }
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) {
        return false;
    }
    // As a class statement leaves it: `type` takes it out of the namespace.
    if (recipe.classdict != nullptr &&
        PyDict_SetItemString(recipe.ns, "__classdictcell__", recipe.classdict) < 0) {
        return false;
    }
    PyObject *type_args[] = {name, bases.get(), recipe.ns};
    Ref cls = Ref::steal(
        PyObject_Vectorcall(reinterpret_cast<PyObject *>(&PyType_Type), type_args, 3, nullptr));
    Ref decorated =
        cls.then([&](PyObject *c) { return Ref::steal(PyObject_CallOneArg(dataclass.get(), c)); });
    return decorated && PyDict_SetItem(recipe.globals, name, decorated.get()) == 0;
}

}  // namespace

bool build_class(const ClassDef &def, PyObject *globals, PyObject *filename) noexcept
{
    Ref name = Ref::steal(PyUnicode_InternFromString(def.name));
    Ref ns = Ref::steal(PyDict_New());
    if (!name || !ns) {
        return false;
    }
    Ref classdict;  // none before 3.14: no function reads it
#if KS_PY314
    classdict = Ref::steal(PyCell_New(nullptr));
    if (!classdict) {
        return false;
    }
#endif
    const Recipe recipe{def, globals, filename, ns.get(), classdict.get()};
    return add_identity(recipe, name.get()) && add_annotations(recipe) && add_defaults(recipe) &&
           add_members(recipe) && add_static_attributes(recipe) && bind_class(recipe, name.get());
}

}  // namespace kestrin
