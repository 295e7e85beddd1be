// KsSegment: a boundary or interior segment of a mesh.
//
//     @dataclass
//     class KsSegment:
//         loc: np.ndarray
//         idx: np.ndarray
//         is_bnd: bool = True
//         grp: Optional[np.ndarray] = None
//         crs: Optional[str] = None
#include "arrays.hpp"
#include "dict_templates.hpp"
#include "fields.hpp"
#include "names.hpp"
#include "python.hpp"
#include "records.hpp"

namespace kestrin {

namespace {

// self.loc = np.asarray(self.loc, dtype=float)
// self.idx = np.asarray(self.idx, dtype=np.int64)
constinit CallSite segment_post_init_site({&names.loc, &names.idx});

Ref segment_post_init(Function *fn, PyObject *const *args) noexcept
{
    constexpr ArrayType types[] = {ArrayType::float64, ArrayType::int64};
    if (!convert_fields(fn->globals, args[0], types, segment_post_init_site)) {
        return {};
    }
    return Ref::borrow(Py_None);
}

// self.loc.shape[0]
constinit CallSite segment_n_vertices_site({&names.loc});

Ref segment_n_vertices(Function *, PyObject *const *args) noexcept
{
    return first_dimension(args[0], names.loc, segment_n_vertices_site);
}

// self.idx.shape[0]
constinit CallSite segment_n_edges_site({&names.idx});

Ref segment_n_edges(Function *, PyObject *const *args) noexcept
{
    return first_dimension(args[0], names.idx, segment_n_edges_site);
}

// {"loc": ..., "idx": ..., "is_bnd": ...}, then "grp" and "crs" when not None
constinit FieldsDictSite segment_dict_site({&names.loc, &names.idx, &names.is_bnd, &names.grp,
                                            &names.crs});

Ref segment_to_dict(Function *, PyObject *const *args) noexcept
{
    return fields_dict(args[0], 3, segment_dict_site);
}

constexpr const char segment_doc[] =
    "A mesh segment (boundary or interior constraint).\n"
    "\n"
    "    Attributes\n"
    "    ----------\n"
    "    loc : np.ndarray\n"
    "        Vertex locations, shape (n_vertices, 2) or (n_vertices, 3).\n"
    "    idx : np.ndarray\n"
    "        Segment edge indices (0-based), shape (n_edges, 2).\n"
    "    is_bnd : bool\n"
    "        True if this is a boundary segment, False for interior constraint.\n"
    "    grp : np.ndarray, optional\n"
    "        Group labels for each edge.\n"
    "    crs : str, optional\n"
    "        Coordinate reference system.\n"
    "    ";

constexpr FieldDef segment_fields[] = {
    {.name = "loc", .annotation = "np.ndarray"},
    {.name = "idx", .annotation = "np.ndarray"},
    {.name = "is_bnd", .annotation = "bool", .default_value = constant::true_value()},
    {.name = "grp", .annotation = "Optional[np.ndarray]", .default_value = constant::none()},
    {.name = "crs", .annotation = "Optional[str]", .default_value = constant::none()},
};

constexpr MethodDef segment_post_init_def = self_method({
    .name = "__post_init__",
    .returns = "None",
    .body = segment_post_init,
});
constexpr MethodDef segment_n_vertices_def = int_property({
    .name = "n_vertices",
    .doc = "Number of vertices in the segment.",
    .body = segment_n_vertices,
});
constexpr MethodDef segment_n_edges_def = int_property({
    .name = "n_edges",
    .doc = "Number of edges in the segment.",
    .body = segment_n_edges,
});
constexpr MethodDef segment_to_dict_def = self_method({
    .name = "to_dict",
    .doc = "Convert to dictionary representation.",
    .returns = "Dict[str, Any]",
    .body = segment_to_dict,
});

constexpr const MethodDef *segment_members[] = {
    &segment_post_init_def,
    &segment_n_vertices_def,
    &segment_n_edges_def,
    &segment_to_dict_def,
};

// The attributes `__post_init__` assigns: the converted arrays, sorted.
constexpr const char *segment_assigned[] = {"idx", "loc"};

}  // namespace

const ClassDef segment_class = {
    .name = "KsSegment",
    .doc = segment_doc,
    .fields = segment_fields,
    .members = segment_members,
    .self_attributes = segment_assigned,
};

}  // namespace kestrin
