// The mesh geometry records: KsSegment and KsMesh, with their array
// normalisation, counts, coordinate dimension, bounding box, dictionary
// form, summary and repr.  (KsMesh.plot lives in plot.cpp.)
#include "kestrin.hpp"

namespace kestrin {

namespace {

// ---------------------------------------------------------------------------
// Shared steps

enum class Target { float64, int64 };

// Whether `np.asarray(value, dtype=dtype)` is known to return `value`
// itself: NumPy's own asarray, an exact ndarray, and already the target
// dtype.
bool already_target(PyObject *np, PyObject *asarray, PyObject *dtype, PyObject *value,
                    Target target) noexcept
{
    const NumpyCache &numpy = numpy_cache;
    if (np != numpy.module || asarray != numpy.asarray || Py_TYPE(value) != numpy.ndarray ||
        (target == Target::int64 && dtype != numpy.int64)) {
        return false;
    }
    Ref current = get_attr(value, names.dtype);
    if (!current) {
        PyErr_Clear();
        return false;
    }
    return current.get() ==
           (target == Target::float64 ? numpy.float64_dtype : numpy.int64_dtype);
}

// self.<field> = np.asarray(self.<field>, dtype=float or np.int64), with the
// module-level `np` as it is bound now.
bool normalise(PyObject *globals, PyObject *self, PyObject *field, Target target) noexcept
{
    Ref np = lookup_global(globals, names.np);
    Ref asarray = np ? module_attr(np.get(), names.asarray) : Ref{};
    Ref value = asarray ? get_attr(self, field) : Ref{};
    if (!value) {
        return false;
    }
    Ref dtype;
    if (target == Target::float64) {
        dtype = Ref::borrow(reinterpret_cast<PyObject *>(&PyFloat_Type));
    }
    else {
        Ref np_again = lookup_global(globals, names.np);
        dtype = np_again ? module_attr(np_again.get(), names.int64) : Ref{};
        if (!dtype) {
            return false;
        }
    }
    Ref result;
    if (already_target(np.get(), asarray.get(), dtype.get(), value.get(), target)) {
        result = std::move(value);
    }
    else {
        PyObject *call_args[] = {value.get(), dtype.get()};
        result = Ref::steal(
            PyObject_Vectorcall(asarray.get(), call_args, 1, constants.dtype_kwnames));
    }
    return result && PyObject_SetAttr(self, field, result.get()) == 0;
}

// The properties of KsMesh that its own methods read.
InstalledProperty n_property, n_triangle_property, n_edge_property, dim_property, bbox_property;

// ---------------------------------------------------------------------------
// KsSegment

PyObject *segment_post_init(Function *fn, PyObject *const *args) noexcept
{
    PyObject *self = args[0];
    if (!normalise(fn->globals, self, names.loc, Target::float64) ||
        !normalise(fn->globals, self, names.idx, Target::int64)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *segment_n_vertices(Function *, PyObject *const *args) noexcept
{
    return first_dimension(args[0], names.loc);
}

PyObject *segment_n_edges(Function *, PyObject *const *args) noexcept
{
    return first_dimension(args[0], names.idx);
}

PyObject *segment_to_dict(Function *, PyObject *const *args) noexcept
{
    PyObject *self = args[0];
    Ref result = new_dict(5);
    if (!result) {
        return nullptr;
    }
    for (PyObject *name : {names.loc, names.idx, names.is_bnd}) {
        if (!copy_attribute(result.get(), self, name)) {
            return nullptr;
        }
    }
    for (PyObject *name : {names.grp, names.crs}) {
        if (!copy_unless_none(result.get(), self, name)) {
            return nullptr;
        }
    }
    return result.release();
}

// ---------------------------------------------------------------------------
// KsMesh: construction and counts

// np.empty(shape, dtype=np.int64)
PyObject *empty_index_array(PyObject *globals, PyObject *shape) noexcept
{
    Ref np = lookup_global(globals, names.np);
    Ref empty = np ? module_attr(np.get(), names.empty) : Ref{};
    Ref np_again = empty ? lookup_global(globals, names.np) : Ref{};
    Ref int64 = np_again ? module_attr(np_again.get(), names.int64) : Ref{};
    if (!int64) {
        return nullptr;
    }
    PyObject *call_args[] = {shape, int64.get()};
    return PyObject_Vectorcall(empty.get(), call_args, 1, constants.dtype_kwnames);
}

PyObject *mesh_default_vv(Function *fn, PyObject *const *) noexcept
{
    return empty_index_array(fn->globals, constants.shape_0_2);
}

PyObject *mesh_default_tt(Function *fn, PyObject *const *) noexcept
{
    return empty_index_array(fn->globals, constants.shape_0_3);
}

PyObject *mesh_post_init(Function *fn, PyObject *const *args) noexcept
{
    PyObject *self = args[0];
    if (!normalise(fn->globals, self, names.loc, Target::float64)) {
        return nullptr;
    }
    for (PyObject *field : {names.tv, names.vv, names.tt}) {
        if (!normalise(fn->globals, self, field, Target::int64)) {
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyObject *mesh_n(Function *, PyObject *const *args) noexcept
{
    return first_dimension(args[0], names.loc);
}

PyObject *mesh_n_triangle(Function *, PyObject *const *args) noexcept
{
    return first_dimension(args[0], names.tv);
}

PyObject *mesh_n_edge(Function *, PyObject *const *args) noexcept
{
    return first_dimension(args[0], names.vv);
}

// self.n, self.n_triangle, self.n_edge
Ref read_n(PyObject *self) noexcept
{
    return read_property(self, names.n, n_property, mesh_n);
}

Ref read_n_triangle(PyObject *self) noexcept
{
    return read_property(self, names.n_triangle, n_triangle_property, mesh_n_triangle);
}

Ref read_n_edge(PyObject *self) noexcept
{
    return read_property(self, names.n_edge, n_edge_property, mesh_n_edge);
}

// loc.shape[1] if loc.ndim == 2 else 1
PyObject *mesh_dim(Function *, PyObject *const *args) noexcept
{
    PyObject *self = args[0];
    Ref loc = get_attr(self, names.loc);
    Ref ndim = loc ? get_attr(loc.get(), names.ndim) : Ref{};
    if (!ndim) {
        return nullptr;
    }
    int two_dimensional;
    if (PyLong_CheckExact(ndim.get())) {
        int overflow = 0;
        two_dimensional = PyLong_AsLongAndOverflow(ndim.get(), &overflow) == 2 && overflow == 0;
    }
    else {
        Ref two = Ref::steal(PyLong_FromLong(2));
        if (!two) {
            return nullptr;
        }
        two_dimensional = PyObject_RichCompareBool(ndim.get(), two.get(), Py_EQ);
        if (two_dimensional < 0) {
            return nullptr;
        }
    }
    if (!two_dimensional) {
        return PyLong_FromLong(1);
    }
    Ref loc_again = get_attr(self, names.loc);
    return loc_again ? shape_item(loc_again.get(), 1).release() : nullptr;
}

// ---------------------------------------------------------------------------
// KsMesh: bounding box

// float(loc[:, k].<reduction>())
Ref column_extreme(PyObject *loc, int k, PyObject *reduction) noexcept
{
    Ref column = Ref::steal(PyObject_GetItem(loc, constants.column_key[k]));
    Ref value = column ? call_method(column.get(), reduction) : Ref{};
    return value ? Ref::steal(PyNumber_Float(value.get())) : Ref{};
}

// (minimum, maximum) of column k, each a separate NumPy pass over the
// current self.loc.
Ref numpy_column_range(PyObject *self, int k) noexcept
{
    Ref loc = get_attr(self, names.loc);
    Ref low = loc ? column_extreme(loc.get(), k, names.min) : Ref{};
    Ref loc_again = low ? get_attr(self, names.loc) : Ref{};
    Ref high = loc_again ? column_extreme(loc_again.get(), k, names.max) : Ref{};
    return high ? Ref::steal(PyTuple_Pack(2, low.get(), high.get())) : Ref{};
}

// Whether self.dim >= 3; -1 with an exception set.
int has_third_axis(PyObject *self) noexcept
{
    Ref dim = read_property(self, names.dim, dim_property, mesh_dim);
    if (!dim) {
        return -1;
    }
    if (PyLong_CheckExact(dim.get())) {
        int overflow = 0;
        long value = PyLong_AsLongAndOverflow(dim.get(), &overflow);
        return overflow > 0 || (overflow == 0 && value >= 3);
    }
    Ref three = Ref::steal(PyLong_FromLong(3));
    return three ? PyObject_RichCompareBool(dim.get(), three.get(), Py_GE) : -1;
}

// result["x", "y" or "z"] = pair
bool set_axis(PyObject *result, int k, Ref pair) noexcept
{
    PyObject *const keys[] = {names.x, names.y, names.z};
    return pair && PyDict_SetItem(result, keys[k], pair.get()) == 0;
}

// The bounding box by NumPy's reductions, column by column.
PyObject *numpy_bbox(PyObject *self) noexcept
{
    Ref result = new_dict(3);
    if (!result || !set_axis(result.get(), 0, numpy_column_range(self, 0)) ||
        !set_axis(result.get(), 1, numpy_column_range(self, 1))) {
        return nullptr;
    }
    int third = has_third_axis(self);
    if (third < 0 || (third && !set_axis(result.get(), 2, numpy_column_range(self, 2)))) {
        return nullptr;
    }
    return result.release();
}

// The (minimum, maximum) pair of one scanned column; NumPy decides where the
// scan cannot (NaN, or zeros of both signs at an extreme).
Ref scanned_pair(PyObject *loc, int k, const ColumnRange &range) noexcept
{
    if (range.ask_numpy) {
        Ref low = column_extreme(loc, k, names.min);
        Ref high = low ? column_extreme(loc, k, names.max) : Ref{};
        return high ? Ref::steal(PyTuple_Pack(2, low.get(), high.get())) : Ref{};
    }
    return float_pair(range.min, range.max);
}

// Whether one scan of self.loc may stand for the bounding box's NumPy
// reductions: the type's attribute lookup is the generic one, `loc` is a
// plain field and `dim` is the class's own property with its own getter.
// Then reading self.loc and self.dim runs no code of the record's, and dim
// is the number of columns of that same loc.  Deciding this looks names up
// on the type, which can itself run Python code (a namespace key of a str
// subclass is compared by its __eq__), so it is done before the array is
// read and opened.  1, 0, or -1 with an exception set.
int bbox_scan_applies(PyObject *self) noexcept
{
    if (Py_TYPE(self)->tp_getattro != PyObject_GenericGetAttr) {
        return 0;
    }
    int own_dim = reads_installed_property(self, names.dim, dim_property);
    if (own_dim <= 0) {
        return own_dim;
    }
    return is_plain_field(self, names.loc);
}

PyObject *mesh_bbox(Function *, PyObject *const *args) noexcept
{
    PyObject *self = args[0];
    int applies = bbox_scan_applies(self);
    if (applies <= 0) {
        return applies < 0 ? nullptr : numpy_bbox(self);
    }
    Ref loc = get_attr(self, names.loc);
    if (!loc) {
        return nullptr;
    }
    ColumnRange ranges[3];
    Py_ssize_t columns = scan_coordinate_ranges(loc.get(), ranges);
    if (columns <= 0) {
        // Not a float64 matrix with rows: NumPy's reductions, and its errors.
        return columns < 0 ? nullptr : numpy_bbox(self);
    }
    // With at least one row and two columns the x and y reductions cannot
    // fail, and dim is the number of columns: "z" for three or more.
    const int axes = columns >= 3 ? 3 : 2;
    Ref result = new_dict(3);
    if (!result) {
        return nullptr;
    }
    for (int k = 0; k < axes; ++k) {
        if (!set_axis(result.get(), k, scanned_pair(loc.get(), k, ranges[k]))) {
            return nullptr;
        }
    }
    return result.release();
}

// ---------------------------------------------------------------------------
// KsMesh: dictionary form, summary, repr

// [segment.to_dict() for segment in <iterable>]
Ref segment_dicts(PyObject *segments) noexcept
{
    Ref iterator = Ref::steal(PyObject_GetIter(segments));
    Ref result = iterator ? Ref::steal(PyList_New(0)) : Ref{};
    if (!result) {
        return {};
    }
    while (Ref segment = Ref::steal(PyIter_Next(iterator.get()))) {
        Ref entry = call_method(segment.get(), names.to_dict);
        if (!entry || PyList_Append(result.get(), entry.get()) < 0) {
            return {};
        }
    }
    return PyErr_Occurred() ? Ref{} : std::move(result);
}

PyObject *mesh_to_dict(Function *, PyObject *const *args) noexcept
{
    PyObject *self = args[0];
    Ref result = new_dict(12);
    if (!result) {
        return nullptr;
    }
    for (PyObject *name : {names.loc, names.tv, names.vv, names.tt}) {
        if (!copy_attribute(result.get(), self, name)) {
            return nullptr;
        }
    }
    const std::pair<PyObject *, Ref (*)(PyObject *)> counts[] = {
        {names.n, read_n}, {names.n_triangle, read_n_triangle}, {names.n_edge, read_n_edge}};
    for (const auto &[name, read] : counts) {
        Ref value = read(self);
        if (!value || PyDict_SetItem(result.get(), name, value.get()) < 0) {
            return nullptr;
        }
    }
    for (PyObject *name : {names.manifold, names.crs}) {
        if (!copy_attribute(result.get(), self, name)) {
            return nullptr;
        }
    }
    for (PyObject *name : {names.segm_bnd, names.segm_int}) {
        Ref segments = get_attr(self, name);
        Ref dicts = segments ? segment_dicts(segments.get()) : Ref{};
        if (!dicts || PyDict_SetItem(result.get(), name, dicts.get()) < 0) {
            return nullptr;
        }
    }
    return copy_attribute(result.get(), self, names.meta) ? result.release() : nullptr;
}

// Appends "<label><min>, <max>]" from bbox[key], which is looked up once for
// each of the two numbers.
void range_line(TextBuilder &text, PyObject *bbox, PyObject *key, std::string_view label) noexcept
{
    text.literal(label);
    for (Py_ssize_t item = 0; item < 2 && text.ok(); ++item) {
        Ref entry = Ref::steal(PyObject_GetItem(bbox, key));
        Ref value = entry ? get_index(entry.get(), item) : Ref{};
        text.four_decimals(value.get()).literal(item == 0 ? ", " : "]");
    }
}

// Appends "<label><length>" when self.<name> is truthy, reading the field
// again for its length.
void count_line(TextBuilder &text, PyObject *self, PyObject *name, std::string_view label) noexcept
{
    if (!text.ok()) {
        return;
    }
    Ref value = get_attr(self, name);
    int truthy = value ? PyObject_IsTrue(value.get()) : -1;
    if (truthy <= 0) {
        if (truthy < 0) {
            text.fail();
        }
        return;
    }
    Ref again = get_attr(self, name);
    Py_ssize_t length = again ? PyObject_Length(again.get()) : -1;
    if (length < 0) {
        text.fail();
        return;
    }
    text.literal(label).integer(length);
}

PyObject *mesh_summary(Function *, PyObject *const *args) noexcept
{
    PyObject *self = args[0];
    TextBuilder text;
    text.literal("KsMesh:\n  Manifold: ").plain_of(self, names.manifold)
        .literal("\n  Vertices: ").plain_from([self] { return read_n(self); })
        .literal("\n  Triangles: ").plain_from([self] { return read_n_triangle(self); })
        .literal("\n  Edges: ").plain_from([self] { return read_n_edge(self); });
    if (!text.ok()) {
        return nullptr;
    }
    Ref bbox = read_property(self, names.bbox, bbox_property, mesh_bbox);
    if (!bbox) {
        return nullptr;
    }
    range_line(text, bbox.get(), names.x, "\n  x range: [");
    range_line(text, bbox.get(), names.y, "\n  y range: [");
    if (!text.ok()) {
        return nullptr;
    }
    int has_z = PySequence_Contains(bbox.get(), names.z);
    if (has_z < 0) {
        return nullptr;
    }
    if (has_z) {
        range_line(text, bbox.get(), names.z, "\n  z range: [");
    }
    if (!text.ok()) {
        return nullptr;
    }
    Ref crs = get_attr(self, names.crs);
    int has_crs = crs ? PyObject_IsTrue(crs.get()) : -1;
    if (has_crs < 0) {
        return nullptr;
    }
    if (has_crs) {
        text.literal("\n  CRS: ").plain_of(self, names.crs);
    }
    count_line(text, self, names.segm_bnd, "\n  Boundary segments: ");
    count_line(text, self, names.segm_int, "\n  Interior segments: ");
    return text.finish();
}

PyObject *mesh_repr(Function *, PyObject *const *args) noexcept
{
    PyObject *self = args[0];
    TextBuilder text;
    text.literal("KsMesh(n=").plain_from([self] { return read_n(self); })
        .literal(", n_triangle=").plain_from([self] { return read_n_triangle(self); })
        .literal(", manifold='").plain_of(self, names.manifold)
        .literal("')");
    return text.finish();
}

// ---------------------------------------------------------------------------
// The class tables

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

const FieldSpec segment_fields[] = {
    {"loc", "np.ndarray"},
    {"idx", "np.ndarray"},
    {"is_bnd", "bool", Default::true_value},
    {"grp", "Optional[np.ndarray]", Default::none_value},
    {"crs", "Optional[str]", Default::none_value},
};

const MethodSpec segment_post_init_spec = {
    "__post_init__", MemberKind::method, nullptr, "None", segment_post_init, self_only, {}};
const MethodSpec segment_n_vertices_spec = {"n_vertices", MemberKind::property,
                                            "Number of vertices in the segment.", "int",
                                            segment_n_vertices, self_only, {}};
const MethodSpec segment_n_edges_spec = {"n_edges", MemberKind::property,
                                         "Number of edges in the segment.", "int",
                                         segment_n_edges, self_only, {}};
const MethodSpec segment_to_dict_spec = {"to_dict", MemberKind::method,
                                         "Convert to dictionary representation.",
                                         "Dict[str, Any]", segment_to_dict, self_only, {}};

const MethodSpec *const segment_members[] = {
    &segment_post_init_spec,
    &segment_n_vertices_spec,
    &segment_n_edges_spec,
    &segment_to_dict_spec,
};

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
const MethodSpec mesh_default_vv_spec = {
    "<lambda>", MemberKind::method, nullptr, nullptr, mesh_default_vv, {}, {}};
const MethodSpec mesh_default_tt_spec = {
    "<lambda>", MemberKind::method, nullptr, nullptr, mesh_default_tt, {}, {}};

const FieldSpec mesh_fields[] = {
    {"loc", "np.ndarray"},
    {"tv", "np.ndarray"},
    {"vv", "np.ndarray", Default::factory, nullptr, 0, &mesh_default_vv_spec},
    {"tt", "np.ndarray", Default::factory, nullptr, 0, &mesh_default_tt_spec},
    {"segm_bnd", "List[KsSegment]", Default::list_factory},
    {"segm_int", "List[KsSegment]", Default::list_factory},
    {"manifold", "str", Default::text, "R2"},
    {"crs", "Optional[str]", Default::none_value},
    {"meta", "Dict[str, Any]", Default::dict_factory},
    {"_r_mesh", "Any", Default::hidden_none},
};

constexpr const char *summary_locals[] = {"lines", "bbox"};
constexpr const char *bbox_locals[] = {"result"};

const MethodSpec mesh_post_init_spec = {
    "__post_init__", MemberKind::method, nullptr, "None", mesh_post_init, self_only, {}};
const MethodSpec mesh_n_spec = {"n", MemberKind::property, "Number of vertices in the mesh.",
                                "int", mesh_n, self_only, {}, nullptr, &n_property};
const MethodSpec mesh_n_triangle_spec = {"n_triangle", MemberKind::property,
                                         "Number of triangles in the mesh.", "int",
                                         mesh_n_triangle, self_only, {}, nullptr, &n_triangle_property};
const MethodSpec mesh_n_edge_spec = {"n_edge", MemberKind::property,
                                     "Number of edges in the mesh.", "int", mesh_n_edge,
                                     self_only, {}, nullptr, &n_edge_property};
const MethodSpec mesh_dim_spec = {"dim", MemberKind::property, "Coordinate dimension (2 or 3).",
                                  "int", mesh_dim, self_only, {}, nullptr, &dim_property};
const MethodSpec mesh_bbox_spec = {"bbox", MemberKind::property, "Bounding box of the mesh.",
                                   "Dict[str, Tuple[float, float]]", mesh_bbox, self_only,
                                   bbox_locals, nullptr, &bbox_property};
const MethodSpec mesh_to_dict_spec = {"to_dict", MemberKind::method,
                                      "Convert mesh to dictionary representation.",
                                      "Dict[str, Any]", mesh_to_dict, self_only, {}};
const MethodSpec mesh_summary_spec = {"summary", MemberKind::method,
                                      "Return a summary string of the mesh.", "str",
                                      mesh_summary, self_only, summary_locals};
const MethodSpec mesh_repr_spec = {
    "__repr__", MemberKind::method, nullptr, "str", mesh_repr, self_only, {}};

const MethodSpec *const mesh_members[] = {
    &mesh_post_init_spec, &mesh_n_spec,       &mesh_n_triangle_spec,
    &mesh_n_edge_spec,    &mesh_dim_spec,     &mesh_bbox_spec,
    &mesh_to_dict_spec,   &mesh_summary_spec, &mesh_plot,
    &mesh_repr_spec,
};

}  // namespace

// The attributes `__post_init__` assigns: the normalised arrays, sorted.
constexpr const char *segment_assigned[] = {"idx", "loc"};
constexpr const char *mesh_assigned[] = {"loc", "tt", "tv", "vv"};

const ClassSpec segment_class = {"KsSegment", segment_doc, segment_fields, segment_members,
                                 segment_assigned};
const ClassSpec mesh_class = {"KsMesh", mesh_doc, mesh_fields, mesh_members, mesh_assigned};

}  // namespace kestrin
