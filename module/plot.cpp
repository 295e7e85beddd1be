// KsMesh.plot: draws a mesh with Matplotlib, which is imported on every
// call and never when the module is imported.
#include "kestrin.hpp"

#include <array>

namespace kestrin {

namespace {

// Names and values of the drawing, built once per process.
struct PlotConstants {
    PyObject *pyplot_module;      // "matplotlib.pyplot"
    PyObject *tri_module;         // "matplotlib.tri"
    PyObject *tri_fromlist;       // ("Triangulation",)
    PyObject *figsize_keywords;   // ("figsize",)
    PyObject *edge_keywords;      // ("color", "linewidth", "alpha")
    PyObject *vertex_keywords;    // ("color", "markersize", "alpha")
    PyObject *data_keywords;      // ("c", "s", "zorder", "edgecolor", "linewidth", "label")
    PyObject *legend_keywords;    // ("loc", "fontsize")
    PyObject *title_keywords;     // ("fontsize", "fontweight")
    PyObject *fontsize_keyword;   // ("fontsize",)
    PyObject *circle_marker;      // "o"
    PyObject *data_zorder;        // 5
    PyObject *data_edgecolor;     // "white"
    PyObject *data_linewidth;     // 0.6
    PyObject *legend_location;    // "lower left"
    PyObject *legend_fontsize;    // 10
    PyObject *equal_aspect;       // "equal"
    PyObject *title_fontsize;     // 13
    PyObject *title_fontweight;   // "600"
    PyObject *x_label;            // "Easting (km)"
    PyObject *y_label;            // "Northing (km)"
    PyObject *label_fontsize;     // 11
};
PlotConstants plot_constants{};

enum Param {
    p_self,
    p_locs,
    p_ax,
    p_title,
    p_show,
    p_mesh_color,
    p_vertex_color,
    p_data_color,
    p_mesh_linewidth,
    p_mesh_alpha,
    p_vertex_size,
    p_vertex_alpha,
    p_data_size,
    p_figsize,
};

constexpr const char *plot_params[] = {
    "self",           "locs",       "ax",          "title",        "show",
    "mesh_color",     "vertex_color", "data_color", "mesh_linewidth", "mesh_alpha",
    "vertex_size",    "vertex_alpha", "data_size",  "figsize",
};

constexpr const char *plot_locals[] = {
    "plt", "Triangulation", "fig", "tri", "n_locs", "subtitle", "full_title",
};

PyObject *plot_defaults() noexcept
{
    return Py_BuildValue("(OOsOsssddddi(ii))", Py_None, Py_None, "", Py_True, "#94a3b8",
                         "#64748b", "#e11d48", 0.3, 0.6, 1.5, 0.5, 50, 10, 10);
}

// receiver.<name>(*positional, **dict(zip(keywords, values))), with the
// receiver first in `args`.
template <size_t N>
Ref call(PyObject *name, const std::array<PyObject *, N> &args, size_t positional,
         PyObject *keywords = nullptr) noexcept
{
    return Ref::steal(PyObject_VectorcallMethod(name, args.data(), positional, keywords));
}

// `first, second = value`, with the interpreter's unpacking errors.
bool unpack_pair(PyObject *value, Ref *first, Ref *second) noexcept
{
    if ((PyTuple_CheckExact(value) || PyList_CheckExact(value)) && PySequence_Fast_GET_SIZE(value) == 2) {
        *first = Ref::borrow(PySequence_Fast_GET_ITEM(value, 0));
        *second = Ref::borrow(PySequence_Fast_GET_ITEM(value, 1));
        return true;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(value));
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value)->tp_iter == nullptr &&
            !PySequence_Check(value)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value)->tp_name);
        }
        return false;
    }
    Ref *targets[] = {first, second};
    for (int got = 0; got < 2; ++got) {
        *targets[got] = Ref::steal(PyIter_Next(iterator.get()));
        if (!*targets[got]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)",
                             got);
            }
            return false;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(iterator.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return false;
    }
    return !PyErr_Occurred();
}

// obj[:, k]
Ref column(PyObject *obj, int k) noexcept
{
    return Ref::steal(PyObject_GetItem(obj, constants.column_key[k]));
}

// self.loc[:, k], reading the field afresh.
Ref loc_column(PyObject *self, int k) noexcept
{
    Ref loc = get_attr(self, names.loc);
    return loc ? column(loc.get(), k) : Ref{};
}

// f"{self.n:,} vertices, {self.n_triangle:,} triangles"
Ref statistics_line(PyObject *self) noexcept
{
    TextBuilder text;
    Ref n = get_attr(self, names.n);
    text.formatted(n.get(), names.grouped_format).literal(" vertices, ");
    if (!text.ok()) {
        return {};
    }
    Ref n_triangle = get_attr(self, names.n_triangle);
    text.formatted(n_triangle.get(), names.grouped_format).literal(" triangles");
    return Ref::steal(text.finish());
}

PyObject *mesh_plot_body(Function *fn, PyObject *const *a) noexcept
{
    const PlotConstants &k = plot_constants;
    PyObject *self = a[p_self];
    PyObject *locs = a[p_locs];

    // import matplotlib.pyplot as plt; from matplotlib.tri import Triangulation
    Ref matplotlib = import_module(k.pyplot_module, fn->globals, nullptr, nullptr);
    Ref plt = matplotlib ? import_from(matplotlib.get(), names.pyplot) : Ref{};
    Ref tri_module = plt ? import_module(k.tri_module, fn->globals, nullptr, k.tri_fromlist) : Ref{};
    Ref triangulation = tri_module ? import_from(tri_module.get(), names.Triangulation) : Ref{};
    if (!triangulation) {
        return nullptr;
    }

    // The figure and the axes: new ones, or the caller's.
    Ref fig, ax;
    if (a[p_ax] == Py_None) {
        Ref made = call<2>(names.subplots, {plt.get(), a[p_figsize]}, 1, k.figsize_keywords);
        if (!made || !unpack_pair(made.get(), &fig, &ax)) {
            return nullptr;
        }
    }
    else {
        ax = Ref::borrow(a[p_ax]);
        fig = call<1>(names.get_figure, {ax.get()}, 1);
        if (!fig) {
            return nullptr;
        }
    }

    // Triangulation(self.loc[:, 0], self.loc[:, 1], self.tv)
    Ref x = loc_column(self, 0);
    Ref y = x ? loc_column(self, 1) : Ref{};
    Ref tv = y ? get_attr(self, names.tv) : Ref{};
    if (!tv) {
        return nullptr;
    }
    PyObject *tri_args[] = {x.get(), y.get(), tv.get()};
    Ref tri = Ref::steal(PyObject_Vectorcall(triangulation.get(), tri_args, 3, nullptr));
    if (!tri) {
        return nullptr;
    }

    // Triangle edges, then vertices.
    if (!call<5>(names.triplot,
                 {ax.get(), tri.get(), a[p_mesh_color], a[p_mesh_linewidth], a[p_mesh_alpha]}, 2,
                 k.edge_keywords)) {
        return nullptr;
    }
    Ref vx = loc_column(self, 0);
    Ref vy = vx ? loc_column(self, 1) : Ref{};
    if (!vy || !call<7>(names.plot,
                        {ax.get(), vx.get(), vy.get(), k.circle_marker, a[p_vertex_color],
                         a[p_vertex_size], a[p_vertex_alpha]},
                        4, k.vertex_keywords)) {
        return nullptr;
    }

    // The data points with their legend entry, only when given.
    if (locs != Py_None) {
        Py_ssize_t n_locs = PyObject_Length(locs);
        if (n_locs < 0) {
            return nullptr;
        }
        Ref lx = column(locs, 0);
        Ref ly = lx ? column(locs, 1) : Ref{};
        if (!ly) {
            return nullptr;
        }
        TextBuilder label_text;
        label_text.literal("Observation locations (").integer(n_locs).literal(")");
        Ref label = Ref::steal(label_text.finish());
        if (!label ||
            !call<9>(names.scatter,
                     {ax.get(), lx.get(), ly.get(), a[p_data_color], a[p_data_size], k.data_zorder,
                      k.data_edgecolor, k.data_linewidth, label.get()},
                     3, k.data_keywords) ||
            !call<3>(names.legend, {ax.get(), k.legend_location, k.legend_fontsize}, 1,
                     k.legend_keywords)) {
            return nullptr;
        }
    }

    if (!call<2>(names.set_aspect, {ax.get(), k.equal_aspect}, 2)) {
        return nullptr;
    }

    // The title always ends with the statistics line.
    Ref subtitle = statistics_line(self);
    if (!subtitle) {
        return nullptr;
    }
    int titled = PyObject_IsTrue(a[p_title]);
    if (titled < 0) {
        return nullptr;
    }
    Ref full_title;
    if (titled) {
        TextBuilder text;
        text.plain(a[p_title]).literal("\n").text(Ref::borrow(subtitle.get()));
        full_title = Ref::steal(text.finish());
    }
    else {
        full_title = std::move(subtitle);
    }
    if (!full_title ||
        !call<4>(names.set_title, {ax.get(), full_title.get(), k.title_fontsize, k.title_fontweight},
                 2, k.title_keywords) ||
        !call<3>(names.set_xlabel, {ax.get(), k.x_label, k.label_fontsize}, 2, k.fontsize_keyword) ||
        !call<3>(names.set_ylabel, {ax.get(), k.y_label, k.label_fontsize}, 2, k.fontsize_keyword)) {
        return nullptr;
    }

    int show = PyObject_IsTrue(a[p_show]);
    if (show < 0 || (show && !call<1>(names.show, {plt.get()}, 1))) {
        return nullptr;
    }
    return PyTuple_Pack(2, fig.get(), ax.get());
}

}  // namespace

bool init_plot_constants() noexcept
{
    PlotConstants &k = plot_constants;
    if (k.label_fontsize != nullptr) {
        return true;
    }
    PyObject **slots[] = {
        &k.pyplot_module,   &k.tri_module,      &k.tri_fromlist,    &k.figsize_keywords,
        &k.edge_keywords,   &k.vertex_keywords, &k.data_keywords,   &k.legend_keywords,
        &k.title_keywords,  &k.fontsize_keyword, &k.circle_marker,  &k.data_zorder,
        &k.data_edgecolor,  &k.data_linewidth,  &k.legend_location, &k.legend_fontsize,
        &k.equal_aspect,    &k.title_fontsize,  &k.title_fontweight, &k.x_label,
        &k.y_label,         &k.label_fontsize,
    };
    PyObject *values[] = {
        PyUnicode_InternFromString("matplotlib.pyplot"),
        PyUnicode_InternFromString("matplotlib.tri"),
        PyTuple_Pack(1, names.Triangulation),
        PyTuple_Pack(1, names.figsize),
        PyTuple_Pack(3, names.color, names.linewidth, names.alpha),
        PyTuple_Pack(3, names.color, names.markersize, names.alpha),
        PyTuple_Pack(6, names.c, names.s, names.zorder, names.edgecolor, names.linewidth,
                     names.label),
        PyTuple_Pack(2, names.loc, names.fontsize),
        PyTuple_Pack(2, names.fontsize, names.fontweight),
        PyTuple_Pack(1, names.fontsize),
        PyUnicode_InternFromString("o"),
        PyLong_FromLong(5),
        PyUnicode_InternFromString("white"),
        PyFloat_FromDouble(0.6),
        PyUnicode_InternFromString("lower left"),
        PyLong_FromLong(10),
        PyUnicode_InternFromString("equal"),
        PyLong_FromLong(13),
        PyUnicode_InternFromString("600"),
        PyUnicode_InternFromString("Easting (km)"),
        PyUnicode_InternFromString("Northing (km)"),
        PyLong_FromLong(11),
    };
    static_assert(std::size(slots) == std::size(values));
    bool complete = true;
    for (size_t i = 0; i < std::size(values); ++i) {
        complete = complete && values[i] != nullptr;
    }
    if (!complete) {
        for (PyObject *value : values) {
            Py_XDECREF(value);  // a half-built set is dropped and built again next time
        }
        return false;
    }
    for (size_t i = 0; i < std::size(values); ++i) {
        *slots[i] = values[i];
    }
    return true;
}

constexpr const char plot_doc[] =
    "Plot the mesh triangulation.\n"
    "\n"
    "        Parameters\n"
    "        ----------\n"
    "        locs : np.ndarray, optional\n"
    "            Data point locations (n, 2) to overlay as colored dots.\n"
    "        ax : matplotlib Axes, optional\n"
    "            Axes to plot on. If None, creates a new figure.\n"
    "        title : str, optional\n"
    "            Plot title. Mesh stats are appended automatically.\n"
    "        show : bool, default True\n"
    "            Call plt.show() after plotting.\n"
    "        mesh_color : str\n"
    "            Color for triangle edges.\n"
    "        vertex_color : str\n"
    "            Color for mesh vertices.\n"
    "        data_color : str\n"
    "            Color for data points.\n"
    "        mesh_linewidth : float\n"
    "            Line width for triangle edges.\n"
    "        mesh_alpha : float\n"
    "            Opacity for triangle edges.\n"
    "        vertex_size : float\n"
    "            Marker size for mesh vertices.\n"
    "        vertex_alpha : float\n"
    "            Opacity for mesh vertices.\n"
    "        data_size : float\n"
    "            Marker size for data points.\n"
    "        figsize : tuple of (float, float)\n"
    "            Figure size when creating a new figure.\n"
    "\n"
    "        Returns\n"
    "        -------\n"
    "        tuple\n"
    "            (fig, ax) matplotlib figure and axes.\n"
    "        ";
static_assert(sizeof(plot_doc) - 1 == 1175);

const MethodDef mesh_plot = {
    "plot", MemberKind::method, plot_doc, nullptr, mesh_plot_body, plot_params, plot_locals,
    plot_defaults,
};

}  // namespace kestrin
