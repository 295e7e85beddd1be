// KsMesh: a triangular mesh, with its counts, coordinate dimension,
// bounding box, dictionary form, summary and repr.  (KsMesh.plot is in
// plot.cpp.)
//
//     @dataclass
//     class KsMesh:
//         loc: np.ndarray
//         tv: np.ndarray
//         vv: np.ndarray = field(default_factory=lambda: np.empty((0, 2), dtype=np.int64))
//         tt: np.ndarray = field(default_factory=lambda: np.empty((0, 3), dtype=np.int64))
//         segm_bnd: List[KsSegment] = field(default_factory=list)
//         segm_int: List[KsSegment] = field(default_factory=list)
//         manifold: str = "R2"
//         crs: Optional[str] = None
//         meta: Dict[str, Any] = field(default_factory=dict)
//         _r_mesh: Any = field(default=None, repr=False)
#include "arrays.hpp"
#include "dict_templates.hpp"
#include "extent.hpp"
#include "fields.hpp"
#include "names.hpp"
#include "property_shortcut.hpp"
#include "python.hpp"
#include "records.hpp"
#include "text.hpp"

#include <iterator>
#include <new>
#include <span>
#include <string_view>
#include <vector>

namespace kestrin {

namespace {

// The properties of KsMesh that its own methods read.
InstalledProperty n_property{.name = &names.n};
InstalledProperty n_triangle_property{.name = &names.n_triangle};
InstalledProperty n_edge_property{.name = &names.n_edge};
InstalledProperty dim_property{.name = &names.dim};
InstalledProperty bbox_property{.name = &names.bbox};

// ---------------------------------------------------------------------------
// Construction and counts

Ref mesh_default_vv(Function *fn, PyObject *const *) noexcept
{
    return empty_int64_array(fn->globals, constants.shape_0_2, {0, 2});
}

Ref mesh_default_tt(Function *fn, PyObject *const *) noexcept
{
    return empty_int64_array(fn->globals, constants.shape_0_3, {0, 3});
}

// self.loc = np.asarray(self.loc, dtype=float), then tv, vv and tt as np.int64
constinit CallSite mesh_post_init_site({&names.loc, &names.tv, &names.vv, &names.tt});

Ref mesh_post_init(Function *fn, PyObject *const *args) noexcept
{
    constexpr ArrayType types[] = {ArrayType::float64, ArrayType::int64, ArrayType::int64,
                                   ArrayType::int64};
    if (!convert_fields(fn->globals, args[0], types, mesh_post_init_site)) {
        return {};
    }
    return Ref::borrow(Py_None);
}

// self.loc.shape[0]
constinit CallSite mesh_n_site({&names.loc});

Ref mesh_n(Function *, PyObject *const *args) noexcept
{
    return first_dimension(args[0], names.loc, mesh_n_site);
}

// self.tv.shape[0]
constinit CallSite mesh_n_triangle_site({&names.tv});

Ref mesh_n_triangle(Function *, PyObject *const *args) noexcept
{
    return first_dimension(args[0], names.tv, mesh_n_triangle_site);
}

// self.vv.shape[0]
constinit CallSite mesh_n_edge_site({&names.vv});

Ref mesh_n_edge(Function *, PyObject *const *args) noexcept
{
    return first_dimension(args[0], names.vv, mesh_n_edge_site);
}

// self.loc.shape[1] if self.loc.ndim == 2 else 1
constinit CallSite mesh_dim_site({&names.loc});

Ref mesh_dim(Function *, PyObject *const *args) noexcept
{
    PyObject *self = args[0];
    Ref loc = read_field(self, names.loc, mesh_dim_site);
    if (!loc) {
        return {};
    }
    // An exact ndarray's own ndim and shape, which reading its attributes
    // would give.
    int two_dimensional;
    if (PyArray_CheckExact(loc.get())) {
        two_dimensional = PyArray_NDIM(reinterpret_cast<PyArrayObject *>(loc.get())) == 2;
    }
    else {
        Ref ndim = get_attr(loc.get(), names.ndim);
        two_dimensional = ndim ? compare_with_int(ndim.get(), 2, Py_EQ) : -1;
    }
    if (two_dimensional < 0) {
        return {};
    }
    if (!two_dimensional) {
        return Ref::steal(PyLong_FromLong(1));
    }
    return read_field(self, names.loc, mesh_dim_site).then(dimension, 1);  // loc read afresh
}

// ---------------------------------------------------------------------------
// Bounding box

// The site of the bounding box, which the summary's range lines share: its
// record says whether `loc` is read plainly and `dim` and `bbox` are the
// class's own properties.
constinit CallSite mesh_bbox_site({&names.loc}, {&dim_property, &bbox_property});

// float(loc[:, k].<reduction>())
Ref column_extreme(PyObject *loc, int k, PyObject *reduction) noexcept
{
    Ref value = column(loc, k).then(call_method, reduction);
    return value.then([](PyObject *v) { return Ref::steal(PyNumber_Float(v)); });
}

// (float(loc[:, k].min()), float(loc[:, k].max())) with `loc` one array,
// each a NumPy pass.
Ref numpy_column_range(PyObject *loc, int k) noexcept
{
    Ref low = column_extreme(loc, k, names.min);
    Ref high = low ? column_extreme(loc, k, names.max) : Ref{};
    return high ? Ref::steal(PyTuple_Pack(2, low.get(), high.get())) : Ref{};
}

// The same with `loc = self.loc` read afresh for each of the two (see "Fresh
// reads" in python.hpp), as the Python it replaces reads it.
Ref numpy_column_range_of(PyObject *self, int k) noexcept
{
    Ref low = read_field(self, names.loc, mesh_bbox_site).then(column_extreme, k, names.min);
    Ref high = low ? read_field(self, names.loc, mesh_bbox_site).then(column_extreme, k, names.max)
                   : Ref{};
    return high ? Ref::steal(PyTuple_Pack(2, low.get(), high.get())) : Ref{};
}

// Whether self.dim >= 3; -1 with an exception set.
int has_third_axis(PyObject *self) noexcept
{
    Ref dim = read_property(self, dim_property, mesh_bbox_site);
    return dim ? compare_with_int(dim.get(), 3, Py_GE) : -1;
}

// result["x", "y" or "z"] = pair
bool set_axis(PyObject *result, int k, Ref pair) noexcept
{
    PyObject *const keys[] = {names.x, names.y, names.z};
    return pair && PyDict_SetItem(result, keys[k], pair.get()) == 0;
}

// The bounding box by NumPy's reductions, column by column.
Ref numpy_bbox(PyObject *self) noexcept
{
    Ref result = Ref::steal(PyDict_New());
    if (!result || !set_axis(result.get(), 0, numpy_column_range_of(self, 0)) ||
        !set_axis(result.get(), 1, numpy_column_range_of(self, 1))) {
        return {};
    }
    int third = has_third_axis(self);
    if (third < 0 || (third && !set_axis(result.get(), 2, numpy_column_range_of(self, 2)))) {
        return {};
    }
    return result;
}

// The (minimum, maximum) pair of one scanned column; NumPy decides where the
// scan cannot (NaN, or zeros of both signs at an extreme).
Ref scanned_pair(PyObject *loc, int k, const ColumnRange &range) noexcept
{
    if (range.ask_numpy) {
        return numpy_column_range(loc, k);
    }
    return float_pair(range.min, range.max);
}

// The one scan of self.loc that stands for the bounding box's NumPy
// reductions, when it can.
struct BboxScan {
    Ref loc;  // self.loc as stored
    ColumnRange ranges[3];
    Py_ssize_t columns = 0;  // at least two
};

// Whether the one scan applies, made into `scan` when it does: the site's
// type reads `loc` plainly, runs nothing on its lookups, and owns `dim` (the
// class's own property), with its own getter, so that reading self.loc and
// self.dim runs no code of the record's and dim is the number of columns of
// that same loc; and loc, read from the instance's storage with nothing
// run, is a float64 matrix with rows (scan_coordinate_ranges).  The storage
// is made readable first: making it can run Python code, which could change
// what the rest finds.  1, 0, or -1 with an exception set.
int bbox_scan(PyObject *self, BboxScan &scan) noexcept
{
    CallSite &site = mesh_bbox_site;
    if (!storage_readable(self) || !site.ready(Py_TYPE(self)) || !site.quiet() ||
        !site.read_plainly(0)) {
        return 0;
    }
    const int own_dim = reads_installed_property(self, dim_property, site);
    if (own_dim <= 0) {
        return own_dim;
    }
    PyObject *stored = settled_field(self, names.loc, site);
    if (stored == nullptr) {
        return 0;
    }
    scan.columns = scan_coordinate_ranges(stored, scan.ranges);
    if (scan.columns == 0) {
        return 0;
    }
    scan.loc = Ref::borrow(stored);
    return 1;
}

// The bounding box from the one scan of loc.
Ref scanned_bbox(const BboxScan &scan) noexcept
{
    // With at least one row and two columns the x and y reductions cannot
    // fail, and dim is the number of columns: "z" for three or more.
    const int axes = scan.columns >= 3 ? 3 : 2;
    Ref result = Ref::steal(PyDict_New());
    if (!result) {
        return {};
    }
    for (int k = 0; k < axes; ++k) {
        if (!set_axis(result.get(), k, scanned_pair(scan.loc.get(), k, scan.ranges[k]))) {
            return {};
        }
    }
    return result;
}

// {"x": (loc[:, 0].min(), loc[:, 0].max()), "y": ..., and "z" if self.dim >= 3}
Ref mesh_bbox(Function *, PyObject *const *args) noexcept
{
    PyObject *self = args[0];
    BboxScan scan;
    const int applies = bbox_scan(self, scan);
    if (applies < 0) {
        return {};
    }
    // Anywhere the scan does not apply, NumPy's reductions read self.loc as
    // often as they use it, and give their own errors.
    return applies ? scanned_bbox(scan) : numpy_bbox(self);
}

// ---------------------------------------------------------------------------
// Dictionary form, summary, repr

// [segment.to_dict() for segment in <iterable>]
Ref segment_dicts(PyObject *segments) noexcept
{
    Ref iterator = Ref::steal(PyObject_GetIter(segments));
    if (!iterator) {
        return {};
    }
    // The dictionaries are gathered first and the list made at the end, at
    // its final size: no half-filled list is ever reachable from Python.
    std::vector<Ref> entries;
    try {
        if (PyList_CheckExact(segments)) {
            entries.reserve(static_cast<size_t>(PyList_GET_SIZE(segments)));
        }
        while (Ref segment = Ref::steal(PyIter_Next(iterator.get()))) {
            Ref entry = call_method(segment.get(), names.to_dict);
            if (!entry) {
                return {};
            }
            entries.push_back(std::move(entry));
        }
    }
    catch (const std::bad_alloc &) {
        return Ref::steal(PyErr_NoMemory());
    }
    if (PyErr_Occurred()) {
        return {};
    }
    Ref result = Ref::steal(PyList_New(static_cast<Py_ssize_t>(entries.size())));
    if (result) {
        for (size_t i = 0; i < entries.size(); ++i) {
            PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), entries[i].release());
        }
    }
    return result;
}

// {"loc", "tv", "vv", "tt", "n", "n_triangle", "n_edge", "manifold", "crs",
//  "segm_bnd": [s.to_dict() ...], "segm_int": [...], "meta"}, its values
// found in that order and the dictionary made from them at the end.
constinit CallSite mesh_to_dict_site({&names.loc, &names.tv, &names.vv, &names.tt, &names.manifold,
                                      &names.crs, &names.segm_bnd, &names.segm_int, &names.meta},
                                     {&n_property, &n_triangle_property, &n_edge_property});
// The places of its fields after the arrays.
enum MeshDictField : std::size_t { manifold_at = 4, crs_at, segm_bnd_at, segm_int_at, meta_at };
DictTemplate mesh_dict_template;

Ref mesh_to_dict(Function *, PyObject *const *args) noexcept
{
    PyObject *self = args[0];
    CallSite &site = mesh_to_dict_site;
    PyObject *const keys[] = {names.loc, names.tv,         names.vv,       names.tt,
                              names.n,   names.n_triangle, names.n_edge,   names.manifold,
                              names.crs, names.segm_bnd,   names.segm_int, names.meta};
    constexpr std::size_t count = std::size(keys);
    Ref values[count];
    std::size_t at = 0;
    auto next = [&](Ref value) {
        values[at++] = std::move(value);
        return bool(values[at - 1]);
    };
    PyObject *arrays[4];
    const std::span<PyObject *const> array_names(keys, 4);
    if (stored_fields(self, site, array_names.size(), arrays)) {
        for (PyObject *array : arrays) {
            next(Ref::borrow(array));
        }
    }
    else {
        for (PyObject *name : array_names) {
            if (!next(read_field(self, name, site))) {
                return {};
            }
        }
    }
    for (const InstalledProperty *counted : {&n_property, &n_triangle_property, &n_edge_property}) {
        if (!next(read_property(self, *counted, site))) {
            return {};
        }
    }
    if (!next(read_field(self, site, manifold_at)) || !next(read_field(self, site, crs_at)) ||
        !next(read_field(self, site, segm_bnd_at).then(segment_dicts)) ||
        !next(read_field(self, site, segm_int_at).then(segment_dicts)) ||
        !next(read_field(self, site, meta_at))) {
        return {};
    }
    Ref result = mesh_dict_template.copy(keys);
    PyObject *raw[count];
    for (std::size_t i = 0; i < count; ++i) {
        raw[i] = values[i].get();
    }
    return result && DictTemplate::fill(result.get(), keys, raw) ? std::move(result) : Ref{};
}

// Appends "<label><length>" when self.<name> is truthy, reading the field
// afresh for its length.
void count_line(TextBuilder &text, PyObject *self, PyObject *name, std::string_view label,
                CallSite &site) noexcept
{
    if (!text.ok()) {
        return;
    }
    Ref value = read_field(self, name, site);
    int truthy = value ? PyObject_IsTrue(value.get()) : -1;
    if (truthy <= 0) {
        if (truthy < 0) {
            text.fail();
        }
        return;
    }
    Ref again = read_field(self, name, site);
    Py_ssize_t length = again ? PyObject_Length(again.get()) : -1;
    if (length < 0) {
        text.fail();
        return;
    }
    text.literal(label).integer(length);
}

// The labels of the "x range", "y range" and "z range" lines.
constexpr std::string_view range_labels[] = {"\n  x range: [", "\n  y range: [", "\n  z range: ["};

// The "x range", "y range" and (when bbox has "z") "z range" lines.
bool range_lines(TextBuilder &text, PyObject *bbox) noexcept
{
    range_line(text, range_labels[0], get_item, bbox, names.x);
    range_line(text, range_labels[1], get_item, bbox, names.y);
    if (!text.ok()) {
        return false;
    }
    int has_z = PySequence_Contains(bbox, names.z);
    if (has_z < 0) {
        return false;
    }
    if (has_z) {
        range_line(text, range_labels[2], get_item, bbox, names.z);
    }
    return text.ok();
}

// The range lines straight from the one scan of loc, where the bounding
// box's site owns self.bbox (the class's own property, with its own
// getter), the scan applies and no column is left to NumPy: the text that
// formatting the dictionary the getter would build gives, from the same
// floats, and no one else sees that dictionary.  Taken only where the type
// runs nothing on its lookups, so that deciding runs nothing that the getter
// would not run again.  1 when done, 0 when not (nothing appended), -1 with
// an exception set.
int scanned_range_lines(TextBuilder &text, PyObject *self) noexcept
{
    CallSite &site = mesh_bbox_site;
    if (!site.ready(Py_TYPE(self)) || !site.quiet()) {
        return 0;
    }
    const int own_bbox = reads_installed_property(self, bbox_property, site);
    if (own_bbox <= 0) {
        return own_bbox;
    }
    BboxScan scan;
    const int applies = bbox_scan(self, scan);
    if (applies <= 0) {
        return applies;
    }
    const int axes = scan.columns >= 3 ? 3 : 2;
    for (int k = 0; k < axes; ++k) {
        if (scan.ranges[k].ask_numpy) {
            return 0;
        }
    }
    for (int k = 0; k < axes; ++k) {
        text.literal(range_labels[k])
            .four_decimals(scan.ranges[k].min)
            .literal(", ")
            .four_decimals(scan.ranges[k].max)
            .literal("]");
    }
    return text.ok() ? 1 : -1;
}

constinit CallSite mesh_summary_site({&names.manifold, &names.crs, &names.segm_bnd,
                                      &names.segm_int},
                                     {&n_property, &n_triangle_property, &n_edge_property});

Ref mesh_summary(Function *, PyObject *const *args) noexcept
{
    PyObject *self = args[0];
    TextBuilder text;
    text.literal("KsMesh:\n  Manifold: ")
        .plain_of(self, names.manifold, mesh_summary_site)
        .literal("\n  Vertices: ")
        .plain_from([self] { return read_property(self, n_property, mesh_summary_site); })
        .literal("\n  Triangles: ")
        .plain_from([self] { return read_property(self, n_triangle_property, mesh_summary_site); })
        .literal("\n  Edges: ")
        .plain_from([self] { return read_property(self, n_edge_property, mesh_summary_site); });
    if (!text.ok()) {
        return {};
    }
    const int scanned = scanned_range_lines(text, self);
    if (scanned < 0) {
        return {};
    }
    if (scanned == 0) {
        Ref bbox = read_property(self, bbox_property, mesh_bbox_site);
        if (!bbox || !range_lines(text, bbox.get())) {
            return {};
        }
    }
    Ref crs = read_field(self, names.crs, mesh_summary_site);
    int has_crs = crs ? PyObject_IsTrue(crs.get()) : -1;
    if (has_crs < 0) {
        return {};
    }
    if (has_crs) {
        text.literal("\n  CRS: ").plain_of(self, names.crs, mesh_summary_site);
    }
    count_line(text, self, names.segm_bnd, "\n  Boundary segments: ", mesh_summary_site);
    count_line(text, self, names.segm_int, "\n  Interior segments: ", mesh_summary_site);
    return text.finish();
}

// f"KsMesh(n={self.n}, n_triangle={self.n_triangle}, manifold='{self.manifold}')"
constinit CallSite mesh_repr_site({&names.manifold}, {&n_property, &n_triangle_property});

Ref mesh_repr(Function *, PyObject *const *args) noexcept
{
    PyObject *self = args[0];
    TextBuilder text;
    text.literal("KsMesh(n=")
        .plain_from([self] { return read_property(self, n_property, mesh_repr_site); })
        .literal(", n_triangle=")
        .plain_from([self] { return read_property(self, n_triangle_property, mesh_repr_site); })
        .literal(", manifold='")
        .plain_of(self, names.manifold, mesh_repr_site)
        .literal("')");
    return text.finish();
}

// ---------------------------------------------------------------------------
// The table

constexpr const char mesh_doc[] =
    "A 2D triangular mesh from kestrin.\n"
    "\n"
    "    Attributes\n"
    "    ----------\n"
    "    loc : np.ndarray\n"
    "        Vertex locations, shape (n, 2) or (n, 3).\n"
    "    tv : np.ndarray\n"
    "        Triangle vertex indices (0-based), shape (n_triangles, 3).\n"
    "    vv : np.ndarray\n"
    "        Vertex-to-vertex adjacency edges, shape (n_edges, 2).\n"
    "    tt : np.ndarray\n"
    "        Triangle-to-triangle adjacency, shape (n_triangles, 3).\n"
    "        Each row contains indices of adjacent triangles (-1 if no neighbor).\n"
    "    segm_bnd : list of KsSegment\n"
    "        Boundary segments.\n"
    "    segm_int : list of KsSegment\n"
    "        Interior constraint segments.\n"
    "    manifold : str\n"
    "        Manifold type (e.g., \"R2\" for plane, \"S2\" for sphere).\n"
    "    crs : str, optional\n"
    "        Coordinate reference system.\n"
    "    meta : dict\n"
    "        Additional metadata from the mesh creation.\n"
    "    ";

// The anonymous default factories of vv and tt.
constexpr MethodDef mesh_default_vv_def = {.name = "<lambda>", .body = mesh_default_vv};
constexpr MethodDef mesh_default_tt_def = {.name = "<lambda>", .body = mesh_default_tt};

constexpr FieldDef mesh_fields[] = {
    {.name = "loc", .annotation = "np.ndarray"},
    {.name = "tv", .annotation = "np.ndarray"},
    {.name = "vv",
     .annotation = "np.ndarray",
     .field_call = FieldCall::factory,
     .factory = &mesh_default_vv_def},
    {.name = "tt",
     .annotation = "np.ndarray",
     .field_call = FieldCall::factory,
     .factory = &mesh_default_tt_def},
    {.name = "segm_bnd", .annotation = "List[KsSegment]", .field_call = FieldCall::list_factory},
    {.name = "segm_int", .annotation = "List[KsSegment]", .field_call = FieldCall::list_factory},
    {.name = "manifold", .annotation = "str", .default_value = constant::text("R2")},
    {.name = "crs", .annotation = "Optional[str]", .default_value = constant::none()},
    {.name = "meta", .annotation = "Dict[str, Any]", .field_call = FieldCall::dict_factory},
    {.name = "_r_mesh", .annotation = "Any", .field_call = FieldCall::hidden_none},
};

constexpr const char *summary_locals[] = {"lines", "bbox"};
constexpr const char *bbox_locals[] = {"result"};

constexpr MethodDef mesh_post_init_def = self_method({
    .name = "__post_init__",
    .returns = "None",
    .body = mesh_post_init,
});
constexpr MethodDef mesh_n_def = int_property({
    .name = "n",
    .doc = "Number of vertices in the mesh.",
    .body = mesh_n,
    .installed = &n_property,
});
constexpr MethodDef mesh_n_triangle_def = int_property({
    .name = "n_triangle",
    .doc = "Number of triangles in the mesh.",
    .body = mesh_n_triangle,
    .installed = &n_triangle_property,
});
constexpr MethodDef mesh_n_edge_def = int_property({
    .name = "n_edge",
    .doc = "Number of edges in the mesh.",
    .body = mesh_n_edge,
    .installed = &n_edge_property,
});
constexpr MethodDef mesh_dim_def = int_property({
    .name = "dim",
    .doc = "Coordinate dimension (2 or 3).",
    .body = mesh_dim,
    .installed = &dim_property,
});
constexpr MethodDef mesh_bbox_def = self_property({
    .name = "bbox",
    .doc = "Bounding box of the mesh.",
    .returns = "Dict[str, Tuple[float, float]]",
    .body = mesh_bbox,
    .locals = bbox_locals,
    .installed = &bbox_property,
});
constexpr MethodDef mesh_to_dict_def = self_method({
    .name = "to_dict",
    .doc = "Convert mesh to dictionary representation.",
    .returns = "Dict[str, Any]",
    .body = mesh_to_dict,
});
constexpr MethodDef mesh_summary_def = self_method({
    .name = "summary",
    .doc = "Return a summary string of the mesh.",
    .returns = "str",
    .body = mesh_summary,
    .locals = summary_locals,
});
constexpr MethodDef mesh_repr_def = self_method({
    .name = "__repr__",
    .returns = "str",
    .body = mesh_repr,
});

constexpr const MethodDef *mesh_members[] = {
    &mesh_post_init_def, &mesh_n_def,       &mesh_n_triangle_def, &mesh_n_edge_def, &mesh_dim_def,
    &mesh_bbox_def,      &mesh_to_dict_def, &mesh_summary_def,    &mesh_plot,       &mesh_repr_def,
};

// The attributes `__post_init__` assigns: the converted arrays, sorted.
constexpr const char *mesh_assigned[] = {"loc", "tt", "tv", "vv"};

}  // namespace

const ClassDef mesh_class = {
    .name = "KsMesh",
    .doc = mesh_doc,
    .fields = mesh_fields,
    .members = mesh_members,
    .self_attributes = mesh_assigned,
};

}  // namespace kestrin
