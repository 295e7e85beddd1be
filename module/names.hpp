// Process-wide constants: the interned names that the units read, the few
// argument objects the method bodies share, the interpreter's builtins, and
// the rule for the process-wide slots that hold them.
#pragma once

#include "refs.hpp"
#include "table_values.hpp"

#include <concepts>
#include <span>
#include <utility>

namespace kestrin {

// Interned attribute and key names, created once per process and kept for
// its lifetime.  X(identifier, text).
#define KS_NAMES(X)                            \
    X(loc, "loc")                              \
    X(idx, "idx")                              \
    X(is_bnd, "is_bnd")                        \
    X(grp, "grp")                              \
    X(crs, "crs")                              \
    X(tv, "tv")                                \
    X(vv, "vv")                                \
    X(tt, "tt")                                \
    X(segm_bnd, "segm_bnd")                    \
    X(segm_int, "segm_int")                    \
    X(manifold, "manifold")                    \
    X(meta, "meta")                            \
    X(c0, "c0")                                \
    X(c1, "c1")                                \
    X(g1, "g1")                                \
    X(g2, "g2")                                \
    X(va, "va")                                \
    X(ta, "ta")                                \
    X(order, "order")                          \
    X(x, "x")                                  \
    X(y, "y")                                  \
    X(z, "z")                                  \
    X(proj_A, "proj_A")                        \
    X(xlim, "xlim")                            \
    X(ylim, "ylim")                            \
    X(dims, "dims")                            \
    X(lattice_loc, "lattice_loc")              \
    X(n, "n")                                  \
    X(n_triangle, "n_triangle")                \
    X(n_edge, "n_edge")                        \
    X(dim, "dim")                              \
    X(bbox, "bbox")                            \
    X(shape, "shape")                          \
    X(ndim, "ndim")                            \
    X(nnz, "nnz")                              \
    X(asarray, "asarray")                      \
    X(empty, "empty")                          \
    X(int64, "int64")                          \
    X(dtype, "dtype")                          \
    X(ndarray, "ndarray")                      \
    X(min, "min")                              \
    X(max, "max")                              \
    X(sum, "sum")                              \
    X(to_dict, "to_dict")                      \
    X(np, "np")                                \
    X(field, "field")                          \
    X(dataclass, "dataclass")                  \
    X(default_factory, "default_factory")      \
    X(default_, "default")                     \
    X(repr, "repr")                            \
    X(replace, "replace")                      \
    X(co_argcount, "co_argcount")              \
    X(co_varnames, "co_varnames")              \
    X(co_nlocals, "co_nlocals")                \
    X(co_qualname, "co_qualname")              \
    X(co_filename, "co_filename")              \
    X(co_consts, "co_consts")                  \
    X(dunder_module, "__module__")             \
    X(dunder_qualname, "__qualname__")         \
    X(dunder_annotations, "__annotations__")   \
    X(dunder_import, "__import__")             \
    X(dunder_file, "__file__")                 \
    X(dunder_builtins, "__builtins__")         \
    X(dunder_name, "__name__")                 \
    X(dunder_spec, "__spec__")                 \
    X(initializing, "_initializing")           \
    X(name_from, "name_from")                  \
    X(unknown_module, "<unknown module name>") \
    X(ret, "return")                           \
    X(fget, "fget")                            \
    X(get_figure, "get_figure")                \
    X(triplot, "triplot")                      \
    X(plot, "plot")                            \
    X(scatter, "scatter")                      \
    X(legend, "legend")                        \
    X(set_aspect, "set_aspect")                \
    X(set_title, "set_title")                  \
    X(set_xlabel, "set_xlabel")                \
    X(set_ylabel, "set_ylabel")                \
    X(subplots, "subplots")                    \
    X(show, "show")                            \
    X(pyplot, "pyplot")                        \
    X(Triangulation, "Triangulation")          \
    X(empty_text, "")                          \
    X(dot, ".")                                \
    X(four_decimals_format, ".4f")             \
    X(grouped_format, ",")                     \
    X(module_name, "vorlane.kestrin.mesh")

struct Names {
#define KS_DECLARE_NAME(ident, text) PyObject *ident;
    KS_NAMES(KS_DECLARE_NAME)
#undef KS_DECLARE_NAME
};

// Interned names; valid once `init_constants()` has succeeded.
extern Names names;

// Objects built once per process and shared by the method bodies.
struct Constants {
    PyObject *dtype_kwnames;  // ("dtype",)
    PyObject *shape_0_2;      // (0, 2)
    PyObject *shape_0_3;      // (0, 3)
    PyObject *column_key[3];  // (slice(None), k): all rows, column k
};
extern Constants constants;

// Creates the interned names and the shared objects once per process (see
// `keep_constants`); false with an exception set on failure (a later call
// resumes where it stopped).
bool init_constants() noexcept;

// The builtins dictionary of the interpreter that imported the module
// (borrowed from the process-wide record set by `init_constants`).
PyObject *builtins_dict() noexcept;

// An object type whose instances a process-wide slot can hold: `PyObject`
// itself, or a struct that begins with the object head (as `Function` does),
// so that a pointer to the object is a pointer to it.
template <class T>
concept ObjectStruct = std::same_as<T, PyObject> || std::same_as<decltype(T::ob_base), PyObject>;

// Stores `value` (an object of type `T`, or nothing) in a process-wide slot,
// releasing what the slot held.  The process-wide slots (names, constants,
// the NumPy cache, the installed properties, the plot's constants) are plain
// pointers, not `Ref`s, on purpose: a static destructor would run after the
// interpreter has finalised, when releasing a reference is no longer allowed.
template <ObjectStruct T>
void keep_for_process(T **slot, Ref value) noexcept
{
    T *old = std::exchange(*slot, reinterpret_cast<T *>(value.release()));
    Py_XDECREF(old);
}

// A process-wide slot and the constant it is to hold.
struct ConstantSlot {
    PyObject **slot;
    ConstantDef value;
};

// The one way the process-wide constants are built: the constant of every
// slot of `table` still empty is made, in order, and kept for the process.
// False with an exception set on failure; a later call resumes where it
// stopped.
bool keep_constants(std::span<const ConstantSlot> table) noexcept;

}  // namespace kestrin
