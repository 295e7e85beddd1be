// KsFEM: the finite-element matrices of a mesh, with their counts,
// dictionary form, summary and repr.
//
//     @dataclass
//     class KsFEM:
//         c0: np.ndarray
//         c1: sparse.csr_matrix
//         g1: sparse.csr_matrix
//         va: np.ndarray
//         ta: np.ndarray
//         order: int = 2
//         g2: Optional[sparse.csr_matrix] = None
#include "dict_templates.hpp"
#include "fields.hpp"
#include "names.hpp"
#include "property_shortcut.hpp"
#include "python.hpp"
#include "records.hpp"
#include "text.hpp"

namespace kestrin {

namespace {

// The properties of KsFEM that its own methods read.
InstalledProperty n_property{.name = &names.n};
InstalledProperty n_triangle_property{.name = &names.n_triangle};

// len(self.c0)
constinit CallSite fem_n_site({&names.c0});

Ref fem_n(Function *, PyObject *const *args) noexcept
{
    return read_field(args[0], names.c0, fem_n_site).then(length_of);
}

// len(self.ta)
constinit CallSite fem_n_triangle_site({&names.ta});

Ref fem_n_triangle(Function *, PyObject *const *args) noexcept
{
    return read_field(args[0], names.ta, fem_n_triangle_site).then(length_of);
}

// {"c0", "c1", "g1", "va", "ta", "order"}, then "g2" when not None
constinit FieldsDictSite fem_dict_site({&names.c0, &names.c1, &names.g1, &names.va, &names.ta,
                                        &names.order, &names.g2});

Ref fem_to_dict(Function *, PyObject *const *args) noexcept
{
    return fields_dict(args[0], 6, fem_dict_site);
}

constinit CallSite fem_summary_site({&names.order, &names.c0, &names.c1, &names.g1, &names.g2},
                                    {&n_property, &n_triangle_property});

Ref fem_summary(Function *, PyObject *const *args) noexcept
{
    PyObject *self = args[0];
    TextBuilder text;
    text.literal("KsFEM:\n  Vertices: ")
        .plain_from([self] { return read_property(self, n_property, fem_summary_site); })
        .literal("\n  Triangles: ")
        .plain_from([self] { return read_property(self, n_triangle_property, fem_summary_site); })
        .literal("\n  Order: ")
        .plain_of(self, names.order, fem_summary_site)
        .literal("\n  c0 (lumped mass): shape (")
        .plain_from([self] { return read_property(self, n_property, fem_summary_site); })
        .literal(",), sum=");
    if (!text.ok()) {
        return {};
    }
    Ref total = read_field(self, names.c0, fem_summary_site).then(call_method, names.sum);
    text.four_decimals(total.get());
    matrix_line(text, self, names.c1, "\n  c1 (full mass): shape ", fem_summary_site);
    matrix_line(text, self, names.g1, "\n  g1 (stiffness): shape ", fem_summary_site);
    if (!text.ok()) {
        return {};
    }
    Ref g2 = read_field(self, names.g2, fem_summary_site);
    if (!g2) {
        return {};
    }
    if (g2.get() != Py_None) {
        matrix_line(text, self, names.g2, "\n  g2 (stiffness order 2): shape ", fem_summary_site);
    }
    return text.finish();
}

// f"KsFEM(n={self.n}, n_triangle={self.n_triangle}, order={self.order})"
constinit CallSite fem_repr_site({&names.order}, {&n_property, &n_triangle_property});

Ref fem_repr(Function *, PyObject *const *args) noexcept
{
    PyObject *self = args[0];
    TextBuilder text;
    text.literal("KsFEM(n=")
        .plain_from([self] { return read_property(self, n_property, fem_repr_site); })
        .literal(", n_triangle=")
        .plain_from([self] { return read_property(self, n_triangle_property, fem_repr_site); })
        .literal(", order=")
        .plain_of(self, names.order, fem_repr_site)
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

constexpr FieldDef fem_fields[] = {
    {.name = "c0", .annotation = "np.ndarray"},
    {.name = "c1", .annotation = "sparse.csr_matrix"},
    {.name = "g1", .annotation = "sparse.csr_matrix"},
    {.name = "va", .annotation = "np.ndarray"},
    {.name = "ta", .annotation = "np.ndarray"},
    {.name = "order", .annotation = "int", .default_value = constant::integer(2)},
    {.name = "g2", .annotation = "Optional[sparse.csr_matrix]", .default_value = constant::none()},
};

constexpr const char *summary_locals[] = {"lines"};
constexpr const char *to_dict_locals[] = {"result"};

constexpr MethodDef fem_n_def = int_property({
    .name = "n",
    .doc = "Number of mesh vertices.",
    .body = fem_n,
    .installed = &n_property,
});
constexpr MethodDef fem_n_triangle_def = int_property({
    .name = "n_triangle",
    .doc = "Number of triangles.",
    .body = fem_n_triangle,
    .installed = &n_triangle_property,
});
constexpr MethodDef fem_to_dict_def = self_method({
    .name = "to_dict",
    .doc = "Convert to dictionary representation.",
    .returns = "Dict[str, Any]",
    .body = fem_to_dict,
    .locals = to_dict_locals,
});
constexpr MethodDef fem_summary_def = self_method({
    .name = "summary",
    .doc = "Return a summary string of the FEM matrices.",
    .returns = "str",
    .body = fem_summary,
    .locals = summary_locals,
});
constexpr MethodDef fem_repr_def = self_method({
    .name = "__repr__",
    .returns = "str",
    .body = fem_repr,
});

constexpr const MethodDef *fem_members[] = {
    &fem_n_def, &fem_n_triangle_def, &fem_to_dict_def, &fem_summary_def, &fem_repr_def,
};

}  // namespace

const ClassDef fem_class = {
    .name = "KsFEM",
    .doc = fem_doc,
    .fields = fem_fields,
    .members = fem_members,
};

}  // namespace kestrin
