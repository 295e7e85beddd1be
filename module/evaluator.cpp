// KsEvaluator: the projection of mesh values onto a regular grid, with the
// grid's size and shape, dictionary form, summary and repr.
//
//     @dataclass
//     class KsEvaluator:
//         x: np.ndarray
//         y: np.ndarray
//         proj_A: sparse.csr_matrix
//         xlim: Tuple[float, float]
//         ylim: Tuple[float, float]
//         dims: Tuple[int, int]
//         lattice_loc: np.ndarray
#include "dict_templates.hpp"
#include "fields.hpp"
#include "names.hpp"
#include "platform.hpp"
#include "property_shortcut.hpp"
#include "python.hpp"
#include "records.hpp"
#include "text.hpp"

#include <cstdint>

namespace kestrin {

namespace {

// The property of KsEvaluator that its own methods read.
InstalledProperty shape_property{.name = &names.shape};

// len(self.x) and len(self.y), through the body's site; false with an
// exception set.
bool grid_lengths(PyObject *self, Py_ssize_t *nx, Py_ssize_t *ny, CallSite &site) noexcept
{
    Ref x = read_field(self, names.x, site);
    *nx = x ? PyObject_Length(x.get()) : -1;
    if (*nx < 0) {
        return false;
    }
    Ref y = read_field(self, names.y, site);
    *ny = y ? PyObject_Length(y.get()) : -1;
    return *ny >= 0;
}

// len(self.x) * len(self.y)
constinit CallSite evaluator_n_grid_site({&names.x, &names.y});

Ref evaluator_n_grid(Function *, PyObject *const *args) noexcept
{
    Py_ssize_t nx, ny;
    if (!grid_lengths(args[0], &nx, &ny, evaluator_n_grid_site)) {
        return {};
    }
    std::int64_t product;
    if (platform::multiply_fits(nx, ny, product)) {
        return Ref::steal(PyLong_FromLongLong(product));
    }
    Ref a = Ref::steal(PyLong_FromSsize_t(nx));
    Ref b = Ref::steal(PyLong_FromSsize_t(ny));
    return a && b ? Ref::steal(PyNumber_Multiply(a.get(), b.get())) : Ref{};
}

// (len(self.x), len(self.y))
constinit CallSite evaluator_shape_site({&names.x, &names.y});

Ref evaluator_shape(Function *, PyObject *const *args) noexcept
{
    Py_ssize_t nx, ny;
    if (!grid_lengths(args[0], &nx, &ny, evaluator_shape_site)) {
        return {};
    }
    Ref a = Ref::steal(PyLong_FromSsize_t(nx));
    Ref b = a ? Ref::steal(PyLong_FromSsize_t(ny)) : Ref{};
    return b ? Ref::steal(PyTuple_Pack(2, a.get(), b.get())) : Ref{};
}

// {"x", "y", "proj_A", "xlim", "ylim", "dims", "lattice_loc"}
constinit FieldsDictSite evaluator_dict_site({&names.x, &names.y, &names.proj_A, &names.xlim,
                                              &names.ylim, &names.dims, &names.lattice_loc});

Ref evaluator_to_dict(Function *, PyObject *const *args) noexcept
{
    return fields_dict(args[0], 7, evaluator_dict_site);
}

constinit CallSite evaluator_summary_site({&names.proj_A}, {&shape_property});

Ref evaluator_summary(Function *, PyObject *const *args) noexcept
{
    PyObject *self = args[0];
    TextBuilder text;
    text.literal("KsEvaluator:\n  Grid dimensions: ").plain_from([self] {
        return read_property(self, shape_property, evaluator_summary_site);
    });
    range_line(text, "\n  X range: [", get_attr, self, names.xlim);
    range_line(text, "\n  Y range: [", get_attr, self, names.ylim);
    matrix_line(text, self, names.proj_A, "\n  Projection matrix: ", evaluator_summary_site);
    return text.finish();
}

// f"KsEvaluator(dims={self.shape}, xlim={self.xlim}, ylim={self.ylim})"
constinit CallSite evaluator_repr_site({&names.xlim, &names.ylim}, {&shape_property});

Ref evaluator_repr(Function *, PyObject *const *args) noexcept
{
    PyObject *self = args[0];
    TextBuilder text;
    text.literal("KsEvaluator(dims=")
        .plain_from([self] { return read_property(self, shape_property, evaluator_repr_site); })
        .literal(", xlim=")
        .plain_of(self, names.xlim, evaluator_repr_site)
        .literal(", ylim=")
        .plain_of(self, names.ylim, evaluator_repr_site)
        .literal(")");
    return text.finish();
}

constexpr const char evaluator_doc[] =
    "Evaluator/projector for mapping mesh values to a regular grid.\n"
    "\n"
    "    This class holds the projection matrix and grid information needed\n"
    "    to interpolate values from mesh vertices onto a regular grid for\n"
    "    visualization purposes.\n"
    "\n"
    "    Attributes\n"
    "    ----------\n"
    "    x : np.ndarray\n"
    "        X coordinates of the grid (1D array).\n"
    "    y : np.ndarray\n"
    "        Y coordinates of the grid (1D array).\n"
    "    proj_A : sparse.csr_matrix\n"
    "        Projection matrix of shape (n_grid_points, n_mesh_vertices).\n"
    "        Multiplying this by mesh vertex values gives grid values.\n"
    "    xlim : tuple of (float, float)\n"
    "        X-axis limits (min, max).\n"
    "    ylim : tuple of (float, float)\n"
    "        Y-axis limits (min, max).\n"
    "    dims : tuple of (int, int)\n"
    "        Grid dimensions (nx, ny).\n"
    "    lattice_loc : np.ndarray\n"
    "        Grid point locations, shape (n_grid_points, 2).\n"
    "    ";

constexpr FieldDef evaluator_fields[] = {
    {.name = "x", .annotation = "np.ndarray"},
    {.name = "y", .annotation = "np.ndarray"},
    {.name = "proj_A", .annotation = "sparse.csr_matrix"},
    {.name = "xlim", .annotation = "Tuple[float, float]"},
    {.name = "ylim", .annotation = "Tuple[float, float]"},
    {.name = "dims", .annotation = "Tuple[int, int]"},
    {.name = "lattice_loc", .annotation = "np.ndarray"},
};

constexpr const char *summary_locals[] = {"lines"};

constexpr MethodDef evaluator_n_grid_def = int_property({
    .name = "n_grid",
    .doc = "Total number of grid points.",
    .body = evaluator_n_grid,
});
constexpr MethodDef evaluator_shape_def = self_property({
    .name = "shape",
    .doc = "Grid shape (nx, ny).",
    .returns = "Tuple[int, int]",
    .body = evaluator_shape,
    .installed = &shape_property,
});
constexpr MethodDef evaluator_to_dict_def = self_method({
    .name = "to_dict",
    .doc = "Convert to dictionary representation.",
    .returns = "Dict[str, Any]",
    .body = evaluator_to_dict,
});
constexpr MethodDef evaluator_summary_def = self_method({
    .name = "summary",
    .doc = "Return a summary string of the evaluator.",
    .returns = "str",
    .body = evaluator_summary,
    .locals = summary_locals,
});
constexpr MethodDef evaluator_repr_def = self_method({
    .name = "__repr__",
    .returns = "str",
    .body = evaluator_repr,
});

constexpr const MethodDef *evaluator_members[] = {
    &evaluator_n_grid_def,  &evaluator_shape_def, &evaluator_to_dict_def,
    &evaluator_summary_def, &evaluator_repr_def,
};

}  // namespace

const ClassDef evaluator_class = {
    .name = "KsEvaluator",
    .doc = evaluator_doc,
    .fields = evaluator_fields,
    .members = evaluator_members,
};

}  // namespace kestrin
