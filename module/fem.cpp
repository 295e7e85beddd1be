// The finite-element record KsFEM: counts, dictionary form, summary, repr.
#include "kestrin.hpp"

namespace kestrin {

namespace {

// len(self.<field>)
PyObject *length_of_field(PyObject *self, PyObject *field) noexcept
{
    Ref value = get_attr(self, field);
    return value ? length_of(value.get()).release() : nullptr;
}

PyObject *fem_n(Function *, PyObject *const *args) noexcept
{
    return length_of_field(args[0], names.c0);
}

PyObject *fem_n_triangle(Function *, PyObject *const *args) noexcept
{
    return length_of_field(args[0], names.ta);
}

// The properties of KsFEM that its own methods read.
InstalledProperty n_property, n_triangle_property;

Ref read_n(PyObject *self) noexcept
{
    return read_property(self, names.n, n_property, fem_n);
}

Ref read_n_triangle(PyObject *self) noexcept
{
    return read_property(self, names.n_triangle, n_triangle_property, fem_n_triangle);
}

PyObject *fem_to_dict(Function *, PyObject *const *args) noexcept
{
    PyObject *self = args[0];
    Ref result = new_dict(7);
    if (!result) {
        return nullptr;
    }
    for (PyObject *name : {names.c0, names.c1, names.g1, names.va, names.ta, names.order}) {
        if (!copy_attribute(result.get(), self, name)) {
            return nullptr;
        }
    }
    return copy_unless_none(result.get(), self, names.g2) ? result.release() : nullptr;
}

// Appends "<label><shape>, nnz=<nnz>" of the sparse matrix self.<field>,
// which is read once for each of the two attributes.
void matrix_line(TextBuilder &text, PyObject *self, PyObject *field, std::string_view label) noexcept
{
    if (!text.ok()) {
        return;
    }
    Ref matrix = get_attr(self, field);
    text.literal(label).plain(matrix ? get_attr(matrix.get(), names.shape).get() : nullptr);
    if (!text.ok()) {
        return;
    }
    Ref again = get_attr(self, field);
    text.literal(", nnz=").plain(again ? get_attr(again.get(), names.nnz).get() : nullptr);
}

PyObject *fem_summary(Function *, PyObject *const *args) noexcept
{
    PyObject *self = args[0];
    TextBuilder text;
    text.literal("KsFEM:\n  Vertices: ").plain_from([self] { return read_n(self); })
        .literal("\n  Triangles: ").plain_from([self] { return read_n_triangle(self); })
        .literal("\n  Order: ").plain_of(self, names.order)
        .literal("\n  c0 (lumped mass): shape (").plain_from([self] { return read_n(self); })
        .literal(",), sum=");
    if (!text.ok()) {
        return nullptr;
    }
    Ref c0 = get_attr(self, names.c0);
    Ref total = c0 ? call_method(c0.get(), names.sum) : Ref{};
    text.four_decimals(total.get());
    matrix_line(text, self, names.c1, "\n  c1 (full mass): shape ");
    matrix_line(text, self, names.g1, "\n  g1 (stiffness): shape ");
    if (!text.ok()) {
        return nullptr;
    }
    Ref g2 = get_attr(self, names.g2);
    if (!g2) {
        return nullptr;
    }
    if (g2.get() != Py_None) {
        matrix_line(text, self, names.g2, "\n  g2 (stiffness order 2): shape ");
    }
    return text.finish();
}

PyObject *fem_repr(Function *, PyObject *const *args) noexcept
{
    PyObject *self = args[0];
    TextBuilder text;
    text.literal("KsFEM(n=").plain_from([self] { return read_n(self); })
        .literal(", n_triangle=").plain_from([self] { return read_n_triangle(self); })
        .literal(", order=").plain_of(self, names.order)
        .literal(")");
    return text.finish();
}

constexpr const char fem_doc[] =
    "Finite Element Method matrices computed from a mesh.\n"
    "\n"
    "    These matrices are used for SPDE-based spatial modeling.\n"
    "\n"
    "    Attributes\n"
    "    ----------\n"
    "    c0 : np.ndarray\n"
    "        Lumped mass matrix diagonal (Voronoi dual area per vertex), shape (n,).\n"
    "    c1 : sparse.csr_matrix\n"
    "        Full mass matrix, sparse (n, n).\n"
    "    g1 : sparse.csr_matrix\n"
    "        First-order stiffness matrix, sparse (n, n).\n"
    "    g2 : sparse.csr_matrix, optional\n"
    "        Second-order stiffness matrix, sparse (n, n). Only computed if order >= 2.\n"
    "    va : np.ndarray\n"
    "        Voronoi areas for each vertex, shape (n,).\n"
    "    ta : np.ndarray\n"
    "        Triangle areas, shape (n_triangles,).\n"
    "    order : int\n"
    "        FEM order used for computation.\n"
    "    ";

const FieldDef fem_fields[] = {
    {"c0", "np.ndarray"},
    {"c1", "sparse.csr_matrix"},
    {"g1", "sparse.csr_matrix"},
    {"va", "np.ndarray"},
    {"ta", "np.ndarray"},
    {"order", "int", Default::integer, nullptr, 2},
    {"g2", "Optional[sparse.csr_matrix]", Default::none_value},
};

constexpr const char *summary_locals[] = {"lines"};
constexpr const char *to_dict_locals[] = {"result"};

const MethodDef fem_n_def = {
    "n", MemberKind::property, "Number of mesh vertices.", "int", fem_n, self_only, {}, nullptr, &n_property};
const MethodDef fem_n_triangle_def = {"n_triangle", MemberKind::property,
                                        "Number of triangles.", "int", fem_n_triangle,
                                        self_only, {}, nullptr, &n_triangle_property};
const MethodDef fem_to_dict_def = {"to_dict", MemberKind::method,
                                     "Convert to dictionary representation.", "Dict[str, Any]",
                                     fem_to_dict, self_only, to_dict_locals};
const MethodDef fem_summary_def = {"summary", MemberKind::method,
                                     "Return a summary string of the FEM matrices.", "str",
                                     fem_summary, self_only, summary_locals};
const MethodDef fem_repr_def = {
    "__repr__", MemberKind::method, nullptr, "str", fem_repr, self_only, {}};

const MethodDef *const fem_members[] = {
    &fem_n_def, &fem_n_triangle_def, &fem_to_dict_def, &fem_summary_def, &fem_repr_def,
};

}  // namespace

const ClassDef fem_class = {"KsFEM", fem_doc, fem_fields, fem_members};

}  // namespace kestrin
