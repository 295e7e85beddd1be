// The one recipe by which every record class is built: a namespace dict in
// a fixed order, `type(name, (), namespace)`, then `dataclass(cls)`.
#include "kestrin.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>

namespace kestrin {

namespace {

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
Ref make_default(const FieldSpec &spec, const char *class_name, PyObject *globals,
                 PyObject *filename) noexcept
{
    switch (spec.kind) {
    case Default::true_value:
        return Ref::borrow(Py_True);
    case Default::none_value:
        return Ref::borrow(Py_None);
    case Default::text:
        return Ref::steal(PyUnicode_FromString(spec.text));
    case Default::integer:
        return Ref::steal(PyLong_FromLong(spec.integer));
    case Default::factory: {
        Ref factory = Ref::steal(new_function(*spec.factory, class_name, globals, filename));
        if (!factory) {
            return {};
        }
        PyObject *const keys[] = {names.default_factory};
        PyObject *const values[] = {factory.get()};
        return call_field(globals, keys, values);
    }
    case Default::list_factory:
    case Default::dict_factory: {
        PyObject *const keys[] = {names.default_factory};
        PyObject *const values[] = {spec.kind == Default::list_factory
                                        ? reinterpret_cast<PyObject *>(&PyList_Type)
                                        : reinterpret_cast<PyObject *>(&PyDict_Type)};
        return call_field(globals, keys, values);
    }
    case Default::hidden_none: {
        PyObject *const keys[] = {names.default_, names.repr};
        PyObject *const values[] = {Py_None, Py_False};
        return call_field(globals, keys, values);
    }
    case Default::required:
        break;
    }
    PyErr_SetString(PyExc_SystemError, "field without a default");
    return {};
}

// The recorded properties, so that a failed import can let go of them (each
// getter holds the namespace of the module that was being built).
InstalledProperty *installed_slots[32];
size_t installed_count = 0;

// Records a property for `read_property`.  The strong reference keeps the
// recorded address from being reused by another object.
void install(InstalledProperty *slot, PyObject *property, PyObject *getter) noexcept
{
    PyObject *old = slot->property;
    if (old == nullptr) {
        if (installed_count == std::size(installed_slots)) {
            return;  // not recorded: `read_property` takes the attribute lookup
        }
        installed_slots[installed_count++] = slot;
    }
    PyObject *old_getter = reinterpret_cast<PyObject *>(slot->getter);
    slot->property = Py_NewRef(property);
    slot->getter = reinterpret_cast<Function *>(Py_NewRef(getter));
    Py_XDECREF(old);  // process-wide slots, never `Ref`s (see names.cpp)
    Py_XDECREF(old_getter);
}

bool set_text(PyObject *dict, const char *key, const char *text) noexcept
{
    Ref value = Ref::steal(PyUnicode_FromString(text));
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

#if PY_VERSION_HEX >= 0x030D0000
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
#if PY_VERSION_HEX >= 0x030D0000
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

}  // namespace

void forget_installed_properties() noexcept
{
    for (size_t i = 0; i < installed_count; ++i) {
        InstalledProperty *slot = installed_slots[i];
        Py_CLEAR(slot->property);
        PyObject *getter = reinterpret_cast<PyObject *>(slot->getter);
        slot->getter = nullptr;
        Py_XDECREF(getter);
    }
    installed_count = 0;
}

bool build_class(const ClassSpec &spec, PyObject *globals, PyObject *filename) noexcept
{
    Ref name = Ref::steal(PyUnicode_InternFromString(spec.name));
    Ref ns = Ref::steal(PyDict_New());
    if (!name || !ns) {
        return false;
    }
    // 1. Module, qualified name and docstring.
    if (PyDict_SetItem(ns.get(), names.dunder_module, names.module_name) < 0 ||
        PyDict_SetItem(ns.get(), names.dunder_qualname, name.get()) < 0) {
        return false;
    }
#if PY_VERSION_HEX >= 0x030D0000
    // From 3.13 on a class statement records the line it starts on; the code
    // objects of the records' methods all start on line 1.
    Ref first_line = Ref::steal(PyLong_FromLong(1));
    if (!first_line || PyDict_SetItemString(ns.get(), "__firstlineno__", first_line.get()) < 0) {
        return false;
    }
#endif
    Ref doc = docstring(spec.doc);
    if (!doc || PyDict_SetItemString(ns.get(), "__doc__", doc.get()) < 0) {
        return false;
    }
    // 2. The annotations, as the strings of the source.
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) {
        return false;
    }
    for (const FieldSpec &field : spec.fields) {
        if (!set_text(annotations.get(), field.name, field.annotation)) {
            return false;
        }
    }
    if (PyDict_SetItem(ns.get(), names.dunder_annotations, annotations.get()) < 0) {
        return false;
    }
    // 3. The defaults, in field order.
    for (const FieldSpec &field : spec.fields) {
        if (field.kind == Default::required) {
            continue;
        }
        Ref value = make_default(field, spec.name, globals, filename);
        if (!value || PyDict_SetItemString(ns.get(), field.name, value.get()) < 0) {
            return false;
        }
    }
    // 4. The members in source order; read-only attributes become properties.
    for (const MethodSpec *member : spec.members) {
        Ref function = Ref::steal(new_function(*member, spec.name, globals, filename));
#if PY_VERSION_HEX >= 0x030D0000
        // Only a docstring of several lines can differ from its source text.
        if (function && member->doc != nullptr && std::strchr(member->doc, '\n') != nullptr) {
            Ref doc = docstring(member->doc);
            if (!doc || PyObject_SetAttrString(function.get(), "__doc__", doc.get()) < 0) {
                return false;
            }
        }
#endif
        if (function && member->kind == MemberKind::property) {
            Ref property = Ref::steal(
                PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyProperty_Type), function.get()));
            if (property && member->installed != nullptr) {
                install(member->installed, property.get(), function.get());
            }
            function = std::move(property);
        }
        if (!function || PyDict_SetItemString(ns.get(), member->name, function.get()) < 0) {
            return false;
        }
    }
#if PY_VERSION_HEX >= 0x030D0000
    // From 3.13 on a class statement ends its namespace with the sorted names
    // that its methods assign as attributes of `self`.
    Ref assigned = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(spec.self_attributes.size())));
    if (!assigned) {
        return false;
    }
    for (size_t i = 0; i < spec.self_attributes.size(); ++i) {
        PyObject *attribute = PyUnicode_InternFromString(spec.self_attributes[i]);
        if (attribute == nullptr) {
            return false;
        }
        PyTuple_SET_ITEM(assigned.get(), static_cast<Py_ssize_t>(i), attribute);
    }
    if (PyDict_SetItemString(ns.get(), "__static_attributes__", assigned.get()) < 0) {
        return false;
    }
#endif
    // 5. The class itself, decorated, bound under its name.
    Ref dataclass = lookup_global(globals, names.dataclass);
    if (!dataclass) {
        return false;
    }
    Ref bases = Ref::steal(PyTuple_New(0));
    if (!bases) {
        return false;
    }
    PyObject *type_args[] = {name.get(), bases.get(), ns.get()};
    Ref cls = Ref::steal(
        PyObject_Vectorcall(reinterpret_cast<PyObject *>(&PyType_Type), type_args, 3, nullptr));
    if (!cls) {
        return false;
    }
    Ref decorated = Ref::steal(PyObject_CallOneArg(dataclass.get(), cls.get()));
    return decorated && PyDict_SetItem(globals, name.get(), decorated.get()) == 0;
}

}  // namespace kestrin
