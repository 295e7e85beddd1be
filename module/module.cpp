// Entry point and import-time set-up of vorlane.kestrin.mesh: multi-phase
// initialisation with a one-interpreter guard, a re-initialisation guard, a
// version check and the module body (imports, then the four record classes).
#include "arrays.hpp"
#include "build_config.hpp"
#include "dict_templates.hpp"
#include "extent.hpp"
#include "fields.hpp"
#include "function.hpp"
#include "imports.hpp"
#include "module_names.hpp"
#include "names.hpp"
#include "numpy_api.hpp"
#include "property_shortcut.hpp"
#include "python.hpp"
#include "records.hpp"

#include <cstdint>
#include <initializer_list>

namespace kestrin {

namespace {

// The interpreter that first created the module, and the module object once
// its exec step has started.  Both outlive a single import: a second import
// in the same process hands back the same module.
std::int64_t first_interpreter = -1;
PyObject *module_record = nullptr;  // strong; cleared when the exec step fails

// Copies `spec.<from>` into the module dictionary as `to`, when the import spec has
// it (and, unless `allow_none`, when it is not None).
bool copy_spec_attribute(PyObject *spec, PyObject *dict, const char *from, const char *to,
                         bool allow_none) noexcept
{
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return false;
        }
        PyErr_Clear();
        return true;
    }
    if (!allow_none && value.get() == Py_None) {
        return true;
    }
    return PyDict_SetItemString(dict, to, value.get()) == 0;
}

PyObject *module_create(PyObject *spec, PyModuleDef *) noexcept
{
    std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (first_interpreter == -1) {
        first_interpreter = current;
    }
    else if (current != first_interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (module_record != nullptr) {
        return Py_NewRef(module_record);
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject *dict = PyModule_GetDict(module.get());
    if (!copy_spec_attribute(spec, dict, "loader", "__loader__", true) ||
        !copy_spec_attribute(spec, dict, "origin", "__file__", true) ||
        !copy_spec_attribute(spec, dict, "parent", "__package__", true) ||
        !copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false)) {
        return nullptr;
    }
    return module.release();
}

// The running interpreter's major and minor version numbers, the first two
// entries of `sys.version_info` (so that a test can replace it), or of the
// library's own version when sys has none.  The entries are kept as the
// objects they are: they are compared and written as Python would.
bool running_version(Ref *major, Ref *minor) noexcept
{
    Ref info;
#if KS_PY315
    PyObject *found = nullptr;  // a new reference, or NULL when sys has none
    if (PySys_GetOptionalAttrString("version_info", &found) < 0) {
        return false;
    }
    info = Ref::steal(found);
#else
    info = Ref::borrow(PySys_GetObject("version_info"));
#endif
    if (!info) {
        *major = Ref::steal(PyLong_FromLong((Py_Version >> 24) & 0xff));
        *minor = *major ? Ref::steal(PyLong_FromLong((Py_Version >> 16) & 0xff)) : Ref{};
        return bool(*minor);
    }
    *major = get_index(info.get(), 0);
    *minor = *major ? get_index(info.get(), 1) : Ref{};
    return bool(*minor);
}

bool check_version() noexcept
{
    Ref major, minor;
    if (!running_version(&major, &minor)) {
        return false;
    }
    int same = compare_with_int(major.get(), PY_MAJOR_VERSION, Py_EQ);
    if (same > 0) {
        same = compare_with_int(minor.get(), PY_MINOR_VERSION, Py_EQ);
    }
    if (same != 0) {
        return same > 0;
    }
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s runtime "
                            "version %S.%S",
                            PY_MAJOR_VERSION, PY_MINOR_VERSION, "vorlane.kestrin.mesh",
                            "does not match", major.get(), minor.get()) == 0;
}

// `from <module> import <names...>`, binding each name in `globals`.
bool import_names(PyObject *globals, const char *module,
                  std::initializer_list<const char *> wanted) noexcept
{
    Ref module_name = Ref::steal(PyUnicode_FromString(module));
    Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(wanted.size())));
    if (!module_name || !fromlist) {
        return false;
    }
    Py_ssize_t at = 0;
    for (const char *text : wanted) {
        PyObject *name = PyUnicode_InternFromString(text);
        if (name == nullptr) {
            return false;
        }
        PyTuple_SET_ITEM(fromlist.get(), at++, name);
    }
    Ref imported = import_module(module_name.get(), globals, globals, fromlist.get());
    if (!imported) {
        return false;
    }
    for (Py_ssize_t i = 0; i < at; ++i) {
        PyObject *name = PyTuple_GET_ITEM(fromlist.get(), i);
        Ref value = import_from(imported.get(), name);
        if (!value || PyDict_SetItem(globals, name, value.get()) < 0) {
            return false;
        }
    }
    return true;
}

// The module body: its imports, then the classes in their binding order.
bool run_body(PyObject *module) noexcept
{
    PyObject *globals = PyModule_GetDict(module);
    // As in a module run from Python source; `dataclass` would otherwise add
    // it later, between the classes, when it compiles their methods here.
    if (PyDict_SetDefault(globals, names.dunder_builtins, builtins_dict()) == nullptr) {
        return false;
    }
    if (!import_names(globals, "dataclasses", {"dataclass", "field"}) ||
        !import_names(globals, "typing", {"Any", "Dict", "List", "Optional", "Tuple", "Union"})) {
        return false;
    }
    Ref numpy_name = Ref::steal(PyUnicode_FromString("numpy"));
    if (!numpy_name) {
        return false;
    }
    Ref np = import_module(numpy_name.get(), globals, globals, nullptr);
    if (!np || PyDict_SetItem(globals, names.np, np.get()) < 0) {
        return false;
    }
    if (!import_numpy_api()) {
        return false;
    }
    if (!import_names(globals, "scipy", {"sparse"})) {
        return false;
    }
    // Code objects of the methods name the extension's file.
    PyObject *filename = PyDict_GetItemWithError(globals, names.dunder_file);
    if (filename == nullptr && PyErr_Occurred()) {
        return false;
    }
    Ref file = Ref::borrow(filename != nullptr && PyUnicode_Check(filename) ? filename
                                                                            : names.module_name);
    for (const ClassDef *record : {&segment_class, &mesh_class, &evaluator_class, &fem_class}) {
        if (!build_class(*record, globals, file.get())) {
            return false;
        }
    }
    return true;
}

int module_exec(PyObject *module) noexcept
{
    if (module_record != nullptr) {
        if (module_record == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'mesh' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    module_record = Py_NewRef(module);
    if (!init_constants() || !init_plot_constants() || !init_function_type() ||
        !choose_scan_kernel() || !check_field_storage() || !check_dict_templates() ||
        !check_version() || !run_body(module)) {
        // A failed import leaves nothing behind: the next one starts afresh.
        forget_installed_properties();
        forget_numpy_names();
        Py_CLEAR(module_record);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(module_create)},
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
#if KS_PY313
    // The process-wide caches rely on the GIL: a free-threaded interpreter
    // enables it to load the module.
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

// Which build this is, in words, kept in the binary for the tools that say
// what they measured (the benchmarks read it from the module's file); the
// module itself never reads it.  It is what was compiled: the import-time
// checks may still keep a shortcut of the layouts unused.
#if KS_CPYTHON_INTERNALS
#define KS_BUILD_TEXT "layouts read"
#else
#define KS_BUILD_TEXT "public API only"
#endif
#if defined(__GNUC__)
__attribute__((used))
#endif
constexpr char build_text[] = "vorlane.kestrin.mesh build: " KS_BUILD_TEXT ";";

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "mesh",
    .m_doc = "Mesh data classes for kestrin results.",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace kestrin

PyMODINIT_FUNC PyInit_mesh(void)
{
    return PyModuleDef_Init(&kestrin::module_def);
}
