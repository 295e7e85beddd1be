// Shared declarations of the mesh extension: interned names, the function
// type, the class recipe, the text helpers and the record tables.
#pragma once

#include "refs.hpp"

#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(__GNUC__)
#define KS_LIKELY(x) __builtin_expect(!!(x), 1)
#define KS_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define KS_NOINLINE __attribute__((noinline))
#else
#define KS_LIKELY(x) (x)
#define KS_UNLIKELY(x) (x)
#define KS_NOINLINE
#endif

namespace kestrin {

// ---------------------------------------------------------------------------
// Process-wide constants (names.cpp)

// Interned attribute and key names, created once per process and kept for
// its lifetime.  X(identifier, text).
#define KS_NAMES(X)                                                            \
    X(loc, "loc") X(idx, "idx") X(is_bnd, "is_bnd") X(grp, "grp")              \
    X(crs, "crs") X(tv, "tv") X(vv, "vv") X(tt, "tt")                          \
    X(segm_bnd, "segm_bnd") X(segm_int, "segm_int") X(manifold, "manifold")    \
    X(meta, "meta") X(c0, "c0") X(c1, "c1") X(g1, "g1") X(g2, "g2")            \
    X(va, "va") X(ta, "ta") X(order, "order") X(x, "x") X(y, "y")              \
    X(z, "z") X(proj_A, "proj_A") X(xlim, "xlim") X(ylim, "ylim") X(dims, "dims")        \
    X(lattice_loc, "lattice_loc") X(n, "n") X(n_triangle, "n_triangle")        \
    X(n_edge, "n_edge") X(dim, "dim") X(bbox, "bbox") X(shape, "shape")        \
    X(ndim, "ndim") X(nnz, "nnz") X(asarray, "asarray") X(empty, "empty")      \
    X(int64, "int64") X(dtype, "dtype") X(ndarray, "ndarray") X(min, "min")    \
    X(max, "max") X(sum, "sum") X(to_dict, "to_dict") X(np, "np")              \
    X(field, "field") X(dataclass, "dataclass")                                \
    X(default_factory, "default_factory") X(default_, "default")              \
    X(repr, "repr") X(replace, "replace")                      \
    X(co_argcount, "co_argcount") X(co_varnames, "co_varnames")                \
    X(co_nlocals, "co_nlocals")                          \
    X(co_qualname, "co_qualname") X(co_filename, "co_filename")                \
    X(dunder_module, "__module__") X(dunder_qualname, "__qualname__")          \
    X(dunder_annotations, "__annotations__")          \
    X(dunder_import, "__import__") X(dunder_file, "__file__") X(dunder_builtins, "__builtins__")                  \
    X(ret, "return") X(fget, "fget")                \
    X(get_figure, "get_figure") X(triplot, "triplot") X(plot, "plot")          \
    X(scatter, "scatter") X(legend, "legend") X(set_aspect, "set_aspect")      \
    X(set_title, "set_title") X(set_xlabel, "set_xlabel")                      \
    X(set_ylabel, "set_ylabel") X(subplots, "subplots") X(show, "show")        \
    X(figsize, "figsize") X(color, "color") X(linewidth, "linewidth")          \
    X(alpha, "alpha") X(markersize, "markersize") X(c, "c") X(s, "s")          \
    X(zorder, "zorder") X(edgecolor, "edgecolor") X(label, "label")            \
    X(fontsize, "fontsize") X(fontweight, "fontweight")                        \
    X(pyplot, "pyplot") X(Triangulation, "Triangulation")                      \
    X(empty_text, "") X(dot, ".") X(four_decimals_spec, ".4f")                 \
    X(grouped_spec, ",")                                                       \
    X(module_name, "vorlane.kestrin.mesh")

struct Names {
#define KS_DECLARE_NAME(ident, text) PyObject *ident;
    KS_NAMES(KS_DECLARE_NAME)
#undef KS_DECLARE_NAME
};

// Interned names; valid once `init_constants()` has succeeded.
extern Names names;

// Creates the interned names once per process; false with an exception set
// on failure.
bool init_constants() noexcept;

// The builtins dictionary of the interpreter that imported the module
// (borrowed from the process-wide record set by the module's exec step).
PyObject *builtins_dict() noexcept;

// What the array fast paths compare against: NumPy's own objects as they
// were when the module was imported.  Every pointer may be NULL, which
// disables the fast paths that need it.
struct NumpyCache {
    PyObject *module = nullptr;       // numpy
    PyObject *asarray = nullptr;      // numpy.asarray
    PyObject *int64 = nullptr;        // numpy.int64
    PyTypeObject *ndarray = nullptr;  // numpy.ndarray
    PyObject *float64_dtype = nullptr;
    PyObject *int64_dtype = nullptr;
};
extern NumpyCache numpy_cache;

// Objects built once per process and shared by the method bodies.
struct Constants {
    PyObject *dtype_kwnames;      // ("dtype",)
    PyObject *shape_0_2;          // (0, 2)
    PyObject *shape_0_3;          // (0, 3)
    PyObject *column_key[3];      // (slice(None), k): all rows, column k
};
extern Constants constants;

// Builds the constants of KsMesh.plot (plot.cpp); false with an exception.
bool init_plot_constants() noexcept;

// Records NumPy's objects for the fast paths; never fails (a NumPy that
// lacks one of them only loses the fast path).
void remember_numpy(PyObject *np) noexcept;

// ---------------------------------------------------------------------------
// Shared operations (support.cpp)

// Looks `name` up as a module-level name: the module dictionary `globals`
// first, then the builtins.  New reference, or NULL with NameError.
Ref lookup_global(PyObject *globals, PyObject *name) noexcept;

// `getattr(obj, name)`; new reference or NULL.
inline Ref get_attr(PyObject *obj, PyObject *name) noexcept
{
    return Ref::steal(PyObject_GetAttr(obj, name));
}

// `module.<name>` for a module-level name such as `np.asarray`: read from
// the module dictionary directly when `module` is a plain module (what
// getattr would find there), otherwise by getattr.  New reference or NULL.
Ref module_attr(PyObject *module, PyObject *name) noexcept;

// A new dict with room for `size` entries; new reference or NULL.
Ref new_dict(Py_ssize_t size) noexcept;

// The tuple (first, second) of two floats; new reference or NULL.
Ref float_pair(double first, double second) noexcept;

// `seq[index]` for a small non-negative index; new reference or NULL.
Ref get_index(PyObject *seq, Py_ssize_t index) noexcept;

// `obj.shape[index]`; new reference or NULL.
Ref shape_item(PyObject *obj, Py_ssize_t index) noexcept;

// `obj.<name>()`; new reference or NULL.
inline Ref call_method(PyObject *obj, PyObject *name) noexcept
{
    return Ref::steal(PyObject_CallMethodNoArgs(obj, name));
}

// self.<field>.shape[0]; new reference or NULL.
PyObject *first_dimension(PyObject *self, PyObject *field) noexcept;

// result[<name>] = self.<name>; false with an exception set.
bool copy_attribute(PyObject *result, PyObject *self, PyObject *name) noexcept;

// result[<name>] = self.<name>, only when it is not None (the field is read
// again for the entry); false with an exception set.
bool copy_unless_none(PyObject *result, PyObject *self, PyObject *name) noexcept;

// `len(obj)` as a new int object, or NULL.
Ref length_of(PyObject *obj) noexcept;

// `from <module> import <name>`: the attribute of the imported module, or
// the entry "<module>.<name>" of sys.modules when the attribute is missing.
Ref import_from(PyObject *module, PyObject *name) noexcept;

// `__import__(name, globals, locals, fromlist, 0)` through the builtins, so
// that an importer installed there is honoured.  `locals` and `fromlist`
// may be NULL for None.
Ref import_module(PyObject *name, PyObject *globals, PyObject *locals,
                  PyObject *fromlist) noexcept;

// False with RecursionError set when the native stack of the running thread
// is too deep for another call into a method body (stack_guard.cpp).
bool enter_native_frame() noexcept;

// The integer result rule: None and exact ints pass unchanged, other numbers
// become int(value), anything else is a TypeError.  Steals `value`.
PyObject *int_result(PyObject *value) noexcept;

// ---------------------------------------------------------------------------
// Text (text.cpp)

// Builds one str from ASCII literals and formatted values, in order, with a
// single allocation of the result.  The first failure (an exception set by
// a read or a formatting) stops the builder: later steps neither read nor
// format anything, and `finish()` returns NULL with that exception.
class TextBuilder {
public:
    TextBuilder() noexcept = default;
    ~TextBuilder();
    TextBuilder(const TextBuilder &) = delete;
    TextBuilder &operator=(const TextBuilder &) = delete;

    // An ASCII literal.
    TextBuilder &literal(std::string_view ascii) noexcept;
    // The decimal digits of `number`.
    TextBuilder &integer(long long number) noexcept;
    // format(value, ""); a NULL `value` (a failed read) stops the builder.
    TextBuilder &plain(PyObject *value) noexcept;
    // format(obj.<name>, "")
    TextBuilder &plain_of(PyObject *obj, PyObject *name) noexcept;
    // format(read(), ""), where `read` returns a `Ref` and is called only
    // while every earlier step has succeeded.
    template <class Read>
    TextBuilder &plain_from(Read read) noexcept
    {
        if (!failed_) {
            Ref value = read();
            plain(value.get());
        }
        return *this;
    }
    // format(value, ".4f")
    TextBuilder &four_decimals(PyObject *value) noexcept;
    // format(value, spec) for a str `spec`.
    TextBuilder &formatted(PyObject *value, PyObject *spec) noexcept;
    // A str object (stolen); NULL stops the builder.
    TextBuilder &text(Ref str) noexcept;

    // Whether every step so far has succeeded.
    bool ok() const noexcept { return !failed_; }
    // Stops the builder after a failure of the caller's own (exception set).
    void fail() noexcept { failed_ = true; }
    // The finished text: a new str, or NULL with an exception set.
    [[nodiscard]] PyObject *finish() noexcept;

private:
    // The plain form of exact ints, floats and tuples of them, written
    // without a call into their types; false when `value` is not one.
    bool simple_plain(PyObject *value) noexcept;

    // A str with characters beyond ASCII, placed at byte offset `at` of the
    // ASCII stream.
    struct Insert {
        size_t at;
        PyObject *str;  // owned
    };

    // The ASCII bytes: in the object itself while they fit, as every summary
    // and repr does, on the heap beyond that.
    class Ascii {
    public:
        void append(std::string_view text)
        {
            if (heap_.empty() && size_ + text.size() <= sizeof inline_) {
                std::memcpy(inline_ + size_, text.data(), text.size());
            }
            else {
                if (heap_.empty()) {
                    heap_.assign(inline_, size_);
                }
                heap_.append(text);
            }
            size_ += text.size();
        }
        void shrink(size_t size) noexcept
        {
            size_ = size;
            if (!heap_.empty()) {
                heap_.resize(size);
            }
        }
        size_t size() const noexcept { return size_; }
        const char *data() const noexcept { return heap_.empty() ? inline_ : heap_.data(); }

    private:
        char inline_[256];
        size_t size_ = 0;
        std::string heap_;
    };

    Ascii ascii_;
    std::vector<Insert> inserts_;
    Py_ssize_t insert_length_ = 0;
    Py_UCS4 max_char_ = 127;
    bool failed_ = false;
    bool out_of_memory_ = false;
};

// ---------------------------------------------------------------------------
// The function type (function.cpp)

struct Function;

// The body of a method: `args` holds one borrowed object per parameter,
// `self` first.  Returns a new reference or NULL with an exception set.
using MethodBody = PyObject *(*)(Function *fn, PyObject *const *args) noexcept;

enum class MemberKind { method, property };

// Where a property of the module is recorded once its class is built, so
// that the records' own methods can read it without the descriptor protocol.
struct InstalledProperty {
    PyObject *property = nullptr;  // strong; kept for the life of the process
    Function *getter = nullptr;    // strong; the getter the property was built with
};

// One function of the module, as the class tables describe it.
struct MethodSpec {
    const char *name;      // bare name; also the name in argument errors
    MemberKind kind;
    const char *doc;       // docstring, or nullptr for None
    const char *returns;   // return annotation text, or nullptr for none
    MethodBody body;
    std::span<const char *const> params;  // parameter names, in order
    std::span<const char *const> locals;  // further local names, for __code__
    PyObject *(*defaults)() noexcept = nullptr;  // builds __defaults__, or nullptr
    InstalledProperty *installed = nullptr;      // for properties read internally
};

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const MethodSpec *spec;  // static table entry; never freed
    PyObject *name;          // __name__ (str)
    PyObject *qualname;      // __qualname__ (str)
    PyObject *module;        // __module__
    PyObject *doc;           // __doc__
    PyObject *annotations;   // __annotations__ (dict), or NULL until asked
    PyObject *defaults;      // __defaults__ (tuple), or NULL for None
    PyObject *globals;       // __globals__: the module dictionary
    PyObject *builtins;      // __builtins__
    PyObject *code;          // __code__
    PyObject *params;        // tuple of interned parameter names
    PyObject *dict;          // __dict__, or NULL until used
    PyObject *weakrefs;
    bool int_result;         // the return annotation is "int"
};

// Creates the function type once per process; false with an exception set.
bool init_function_type() noexcept;

// A new function object for `spec`, known as "<class_name>.<spec.name>",
// whose globals are `globals`.  New reference or NULL.
PyObject *new_function(const MethodSpec &spec, const char *class_name, PyObject *globals,
                       PyObject *filename) noexcept;

// `self.<name>` for a property of the record classes.  When the attribute
// lookup of self's type would find the very property that the class was
// built with (no override, no custom __getattribute__), its getter is run
// directly, which is what the descriptor protocol would do.  New reference
// or NULL.
Ref read_property(PyObject *self, PyObject *name, const InstalledProperty &installed,
                  MethodBody body) noexcept;

// Whether `self.<name>` is the recorded property with its recorded getter
// (1), something else (0), or could not be told (-1, exception set).
int reads_installed_property(PyObject *self, PyObject *name,
                             const InstalledProperty &installed) noexcept;

// Whether `self.<name>` is read from the instance dictionary, with no data
// descriptor of the type and no custom attribute lookup in the way.
bool is_plain_field(PyObject *self, PyObject *name) noexcept;

// ---------------------------------------------------------------------------
// The class recipe (recipe.cpp)

enum class Default {
    required,      // no default
    true_value,    // True
    none_value,    // None
    text,          // the str in FieldSpec::text
    integer,       // the int in FieldSpec::integer
    factory,       // field(default_factory=<the function in FieldSpec::factory>)
    list_factory,  // field(default_factory=list)
    dict_factory,  // field(default_factory=dict)
    hidden_none,   // field(default=None, repr=False)
};

struct FieldSpec {
    const char *name;
    const char *annotation;
    Default kind = Default::required;
    const char *text = nullptr;
    long integer = 0;
    const MethodSpec *factory = nullptr;
};

struct ClassSpec {
    const char *name;
    const char *doc;
    std::span<const FieldSpec> fields;
    std::span<const MethodSpec *const> members;  // in namespace order
    // The attributes of `self` that the methods assign, sorted: what a class
    // statement records as `__static_attributes__` from 3.13 on.
    std::span<const char *const> self_attributes = {};
};

// Builds the class of `spec` in the module dictionary `globals` and binds it
// there under its name.  False with an exception set on failure.
bool build_class(const ClassSpec &spec, PyObject *globals, PyObject *filename) noexcept;

// Lets go of the properties recorded while building classes, after a failed
// import, so that nothing of the half-built module stays alive.
void forget_installed_properties() noexcept;

// ---------------------------------------------------------------------------
// The records

extern const ClassSpec segment_class;    // geometry.cpp
extern const ClassSpec mesh_class;       // geometry.cpp
extern const ClassSpec evaluator_class;  // evaluator.cpp
extern const ClassSpec fem_class;        // fem.cpp

// KsMesh.plot (plot.cpp)
extern const MethodSpec mesh_plot;

// Parameter lists shared by the tables.
inline constexpr const char *self_only[] = {"self"};

// The range of one coordinate column from the one-pass scan (extent.cpp).
struct ColumnRange {
    double min;
    double max;
    // The column holds a NaN, or zeros of both signs at an extreme, where
    // NumPy's reductions decide the result themselves.
    bool ask_numpy;
};

// Scans the first two or three columns of `obj` in one pass, when it is an
// exact numpy.ndarray of native float64 with two dimensions, at least one
// row and at least two columns: the ranges of min(columns, 3) columns go to
// `out`.  The view of the array's buffer is taken and released inside this
// call, which runs no Python code while it holds the view.  Returns the
// number of columns, 0 when `obj` does not qualify (no exception), or -1
// with an exception set.
Py_ssize_t scan_coordinate_ranges(PyObject *obj, ColumnRange out[3]) noexcept;

// Forces the portable scan instead of the processor's widest one, read from
// the environment at import (extent.cpp).  False with an exception set when
// the variable names no kernel this build has.
bool choose_scan_kernel() noexcept;

}  // namespace kestrin
