// The grid evaluator record KsEvaluator: grid size and shape, dictionary
// form, summary, repr.
#include "kestrin.hpp"

namespace kestrin {

namespace {

// len(self.x) and len(self.y); false with an exception set.
bool grid_lengths(PyObject *self, Py_ssize_t *nx, Py_ssize_t *ny) noexcept
{
    Ref x = get_attr(self, names.x);
    *nx = x ? PyObject_Length(x.get()) : -1;
    if (*nx < 0) {
        return false;
    }
    Ref y = get_attr(self, names.y);
    *ny = y ? PyObject_Length(y.get()) : -1;
    return *ny >= 0;
}

PyObject *evaluator_n_grid(Function *, PyObject *const *args) noexcept
{
    Py_ssize_t nx, ny;
    if (!grid_lengths(args[0], &nx, &ny)) {
        return nullptr;
    }
    long long product;
    if (!__builtin_mul_overflow(static_cast<long long>(nx), static_cast<long long>(ny), &product)) {
        return PyLong_FromLongLong(product);
    }
    Ref a = Ref::steal(PyLong_FromSsize_t(nx));
    Ref b = Ref::steal(PyLong_FromSsize_t(ny));
    return a && b ? PyNumber_Multiply(a.get(), b.get()) : nullptr;
}

PyObject *evaluator_shape(Function *, PyObject *const *args) noexcept
{
    Py_ssize_t nx, ny;
    if (!grid_lengths(args[0], &nx, &ny)) {
        return nullptr;
    }
    Ref a = Ref::steal(PyLong_FromSsize_t(nx));
    Ref b = a ? Ref::steal(PyLong_FromSsize_t(ny)) : Ref{};
    return b ? PyTuple_Pack(2, a.get(), b.get()) : nullptr;
}

// The property of KsEvaluator that its own methods read.
InstalledProperty shape_property;

Ref read_shape(PyObject *self) noexcept
{
    return read_property(self, names.shape, shape_property, evaluator_shape);
}

PyObject *evaluator_to_dict(Function *, PyObject *const *args) noexcept
{
    PyObject *self = args[0];
    Ref result = new_dict(7);
    if (!result) {
        return nullptr;
    }
    for (PyObject *name : {names.x, names.y, names.proj_A, names.xlim, names.ylim, names.dims,
                           names.lattice_loc}) {
        if (!copy_attribute(result.get(), self, name)) {
            return nullptr;
        }
    }
    return result.release();
}

// Appends "<label><min>, <max>]" from self.<limits>, read once per item.
void limits_line(TextBuilder &text, PyObject *self, PyObject *limits, std::string_view label) noexcept
{
    text.literal(label);
    for (Py_ssize_t item = 0; item < 2 && text.ok(); ++item) {
        Ref pair = get_attr(self, limits);
        Ref value = pair ? get_index(pair.get(), item) : Ref{};
        text.four_decimals(value.get()).literal(item == 0 ? ", " : "]");
    }
}

PyObject *evaluator_summary(Function *, PyObject *const *args) noexcept
{
    PyObject *self = args[0];
    TextBuilder text;
    text.literal("KsEvaluator:\n  Grid dimensions: ").plain_from([self] { return read_shape(self); });
    limits_line(text, self, names.xlim, "\n  X range: [");
    limits_line(text, self, names.ylim, "\n  Y range: [");
    if (!text.ok()) {
        return nullptr;
    }
    Ref projection = get_attr(self, names.proj_A);
    text.literal("\n  Projection matrix: ")
        .plain(projection ? get_attr(projection.get(), names.shape).get() : nullptr);
    if (!text.ok()) {
        return nullptr;
    }
    Ref again = get_attr(self, names.proj_A);
    text.literal(", nnz=").plain(again ? get_attr(again.get(), names.nnz).get() : nullptr);
    return text.finish();
}

PyObject *evaluator_repr(Function *, PyObject *const *args) noexcept
{
    PyObject *self = args[0];
    TextBuilder text;
    text.literal("KsEvaluator(dims=").plain_from([self] { return read_shape(self); })
        .literal(", xlim=").plain_of(self, names.xlim)
        .literal(", ylim=").plain_of(self, names.ylim)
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

const FieldDef evaluator_fields[] = {
    {"x", "np.ndarray"},
    {"y", "np.ndarray"},
    {"proj_A", "sparse.csr_matrix"},
    {"xlim", "Tuple[float, float]"},
    {"ylim", "Tuple[float, float]"},
    {"dims", "Tuple[int, int]"},
    {"lattice_loc", "np.ndarray"},
};

constexpr const char *summary_locals[] = {"lines"};

const MethodDef evaluator_n_grid_def = {"n_grid", MemberKind::property,
                                          "Total number of grid points.", "int",
                                          evaluator_n_grid, self_only, {}};
const MethodDef evaluator_shape_def = {"shape", MemberKind::property, "Grid shape (nx, ny).",
                                         "Tuple[int, int]", evaluator_shape, self_only, {},
                                         nullptr, &shape_property};
const MethodDef evaluator_to_dict_def = {"to_dict", MemberKind::method,
                                           "Convert to dictionary representation.",
                                           "Dict[str, Any]", evaluator_to_dict, self_only, {}};
const MethodDef evaluator_summary_def = {"summary", MemberKind::method,
                                           "Return a summary string of the evaluator.", "str",
                                           evaluator_summary, self_only, summary_locals};
const MethodDef evaluator_repr_def = {
    "__repr__", MemberKind::method, nullptr, "str", evaluator_repr, self_only, {}};

const MethodDef *const evaluator_members[] = {
    &evaluator_n_grid_def,  &evaluator_shape_def, &evaluator_to_dict_def,
    &evaluator_summary_def, &evaluator_repr_def,
};

}  // namespace

const ClassDef evaluator_class = {"KsEvaluator", evaluator_doc, evaluator_fields,
                                   evaluator_members};

}  // namespace kestrin
