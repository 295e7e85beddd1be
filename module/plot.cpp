// KsMesh.plot: draws a mesh with Matplotlib, which is imported on every
// call and never when the module is imported.
//
//     def plot(self, locs=None, ax=None, title="", show=True, mesh_color="#94a3b8",
//              vertex_color="#64748b", data_color="#e11d48", mesh_linewidth=0.3,
//              mesh_alpha=0.6, vertex_size=1.5, vertex_alpha=0.5, data_size=50,
//              figsize=(10, 10)):
#include "arrays.hpp"
#include "build_config.hpp"
#include "fields.hpp"
#include "imports.hpp"
#include "names.hpp"
#include "python.hpp"
#include "records.hpp"
#include "text.hpp"

#include <array>
#include <iterator>
#include <string_view>

namespace kestrin {

namespace {

// The parameters, in order, with their defaults.
constexpr Param plot_params[] = {
    {.name = "self"},
    {.name = "locs", .default_value = constant::none()},
    {.name = "ax", .default_value = constant::none()},
    {.name = "title", .default_value = constant::text("")},
    {.name = "show", .default_value = constant::true_value()},
    {.name = "mesh_color", .default_value = constant::text("#94a3b8")},
    {.name = "vertex_color", .default_value = constant::text("#64748b")},
    {.name = "data_color", .default_value = constant::text("#e11d48")},
    {.name = "mesh_linewidth", .default_value = constant::real(0.3)},
    {.name = "mesh_alpha", .default_value = constant::real(0.6)},
    {.name = "vertex_size", .default_value = constant::real(1.5)},
    {.name = "vertex_alpha", .default_value = constant::real(0.5)},
    {.name = "data_size", .default_value = constant::integer(50)},
    {.name = "figsize", .default_value = constant::integer_pair(10, 10)},
};

// The position of the parameter `name` among the bound arguments, found at
// compile time.
consteval size_t param(std::string_view name)
{
    for (size_t i = 0; i < std::size(plot_params); ++i) {
        if (name == plot_params[i].name) {
            return i;
        }
    }
    throw "no such parameter";
}

constexpr const char *plot_locals[] = {
    "plt", "Triangulation", "fig", "tri", "n_locs", "subtitle", "full_title",
};

// Names and values of the drawing, built once per process: process-wide
// slots (see `keep_for_process`).
struct PlotConstants {
    PyObject *pyplot_module;
    PyObject *tri_module;
    PyObject *tri_fromlist;
    PyObject *figsize_keywords;
    PyObject *edge_keywords;
    PyObject *vertex_keywords;
    PyObject *data_keywords;
    PyObject *legend_keywords;
    PyObject *title_keywords;
    PyObject *fontsize_keyword;
    PyObject *circle_marker;
    PyObject *data_zorder;
    PyObject *data_edgecolor;
    PyObject *data_linewidth;
    PyObject *legend_location;
    PyObject *legend_fontsize;
    PyObject *equal_aspect;
    PyObject *title_fontsize;
    PyObject *title_fontweight;
    PyObject *x_label;
    PyObject *y_label;
    PyObject *label_fontsize;
};
PlotConstants plot_constants{};

// What each constant holds.
const ConstantSlot plot_constant_defs[] = {
    {&plot_constants.pyplot_module, constant::interned("matplotlib.pyplot")},
    {&plot_constants.tri_module, constant::interned("matplotlib.tri")},
    {&plot_constants.tri_fromlist, constant::interned_list("Triangulation")},
    {&plot_constants.figsize_keywords, constant::interned_list("figsize")},
    {&plot_constants.edge_keywords, constant::interned_list("color linewidth alpha")},
    {&plot_constants.vertex_keywords, constant::interned_list("color markersize alpha")},
    {&plot_constants.data_keywords,
     constant::interned_list("c s zorder edgecolor linewidth label")},
    {&plot_constants.legend_keywords, constant::interned_list("loc fontsize")},
    {&plot_constants.title_keywords, constant::interned_list("fontsize fontweight")},
    {&plot_constants.fontsize_keyword, constant::interned_list("fontsize")},
    {&plot_constants.circle_marker, constant::interned("o")},
    {&plot_constants.data_zorder, constant::integer(5)},
    {&plot_constants.data_edgecolor, constant::interned("white")},
    {&plot_constants.data_linewidth, constant::real(0.6)},
    {&plot_constants.legend_location, constant::interned("lower left")},
    {&plot_constants.legend_fontsize, constant::integer(10)},
    {&plot_constants.equal_aspect, constant::interned("equal")},
    {&plot_constants.title_fontsize, constant::integer(13)},
    {&plot_constants.title_fontweight, constant::interned("600")},
    {&plot_constants.x_label, constant::interned("Easting (km)")},
    {&plot_constants.y_label, constant::interned("Northing (km)")},
    {&plot_constants.label_fontsize, constant::integer(11)},
};
static_assert(std::size(plot_constant_defs) * sizeof(PyObject *) == sizeof(PlotConstants),
              "every plot constant has one entry");

// receiver.<name>(*positional, **dict(zip(keywords, values))), with the
// receiver first in `args`.
template <size_t N>
Ref call(PyObject *name, const std::array<PyObject *, N> &args, size_t positional,
         PyObject *keywords = nullptr) noexcept
{
    return Ref::steal(PyObject_VectorcallMethod(name, args.data(), positional, keywords));
}

// `method(*args)`, for a method looked up before its arguments were made,
// as `obj.name(<arguments>)` looks it up.
template <size_t N>
Ref call_looked_up(const Ref &method, const std::array<PyObject *, N> &args, size_t positional,
                   PyObject *keywords = nullptr) noexcept
{
    return method ? Ref::steal(PyObject_Vectorcall(method.get(), args.data(), positional, keywords))
                  : Ref{};
}

// `first, second = value`, with the interpreter's unpacking errors.
bool unpack_pair(PyObject *value, Ref *first, Ref *second) noexcept
{
    if ((PyTuple_CheckExact(value) || PyList_CheckExact(value)) &&
        PySequence_Fast_GET_SIZE(value) == 2) {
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
#if KS_PY314
        // From 3.14 on the interpreter adds the length of a list, tuple or
        // dictionary, as it is once the iteration has stopped.
        const bool sized =
            PyList_CheckExact(value) || PyTuple_CheckExact(value) || PyDict_CheckExact(value);
        const Py_ssize_t size = !sized                     ? 0
                                : PyDict_CheckExact(value) ? PyDict_Size(value)
                                                           : Py_SIZE(value);
        if (size > 2) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)", size);
            return false;
        }
#endif
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return false;
    }
    return !PyErr_Occurred();
}

// The fields the plot reads (n and n_triangle are properties: read as any
// attribute is).
constinit CallSite plot_site({&names.loc, &names.tv, &names.n, &names.n_triangle});

// self.loc[:, k], reading the field afresh (see "Fresh reads" in python.hpp).
Ref loc_column(PyObject *self, int k) noexcept
{
    return read_field(self, names.loc, plot_site).then(column, k);
}

// One call of the plot: its bound arguments and what the steps make.
struct Plot {
    PyObject *const *args;
    PyObject *globals;
    Ref plt{};
    Ref triangulation{};  // matplotlib.tri.Triangulation
    Ref fig{};
    Ref ax{};

    PyObject *arg(size_t at) const noexcept { return args[at]; }
    PyObject *self() const noexcept { return args[param("self")]; }
};

// import matplotlib.pyplot as plt; from matplotlib.tri import Triangulation
bool import_matplotlib(Plot &p) noexcept
{
    const PlotConstants &k = plot_constants;
    p.plt = import_module(k.pyplot_module, p.globals, nullptr, nullptr)
                .then(import_name_from, names.pyplot);
    if (!p.plt) {
        return false;
    }
    p.triangulation = import_module(k.tri_module, p.globals, nullptr, k.tri_fromlist)
                          .then(import_name_from, names.Triangulation);
    return bool(p.triangulation);
}

// fig, ax = plt.subplots(figsize=figsize) if ax is None else (ax.get_figure(), ax)
bool figure_and_axes(Plot &p) noexcept
{
    PyObject *ax = p.arg(param("ax"));
    if (ax == Py_None) {
        Ref made = call<2>(names.subplots, {p.plt.get(), p.arg(param("figsize"))}, 1,
                           plot_constants.figsize_keywords);
        return made && unpack_pair(made.get(), &p.fig, &p.ax);
    }
    p.ax = Ref::borrow(ax);
    p.fig = call<1>(names.get_figure, {ax}, 1);
    return bool(p.fig);
}

// tri = Triangulation(self.loc[:, 0], self.loc[:, 1], self.tv)
// ax.triplot(tri, color=mesh_color, linewidth=mesh_linewidth, alpha=mesh_alpha)
// ax.plot(self.loc[:, 0], self.loc[:, 1], "o", color=vertex_color,
//         markersize=vertex_size, alpha=vertex_alpha)
bool draw_mesh(const Plot &p) noexcept
{
    const PlotConstants &k = plot_constants;
    PyObject *self = p.self();
    Ref x = loc_column(self, 0);
    Ref y = x ? loc_column(self, 1) : Ref{};
    Ref tv = y ? read_field(self, names.tv, plot_site) : Ref{};
    if (!tv) {
        return false;
    }
    PyObject *tri_args[] = {x.get(), y.get(), tv.get()};
    Ref tri = Ref::steal(PyObject_Vectorcall(p.triangulation.get(), tri_args, 3, nullptr));
    if (!tri || !call<5>(names.triplot,
                         {p.ax.get(), tri.get(), p.arg(param("mesh_color")),
                          p.arg(param("mesh_linewidth")), p.arg(param("mesh_alpha"))},
                         2, k.edge_keywords)) {
        return false;
    }
    Ref plot = get_attr(p.ax.get(), names.plot);
    Ref vx = plot ? loc_column(self, 0) : Ref{};
    Ref vy = vx ? loc_column(self, 1) : Ref{};
    return vy &&
           call_looked_up<6>(plot,
                             {vx.get(), vy.get(), k.circle_marker, p.arg(param("vertex_color")),
                              p.arg(param("vertex_size")), p.arg(param("vertex_alpha"))},
                             3, k.vertex_keywords);
}

// if locs is not None:
//     ax.scatter(locs[:, 0], locs[:, 1], c=data_color, s=data_size, zorder=5,
//                edgecolor="white", linewidth=0.6,
//                label=f"Observation locations ({len(locs)})")
//     ax.legend(loc="lower left", fontsize=10)
bool draw_data(const Plot &p) noexcept
{
    const PlotConstants &k = plot_constants;
    PyObject *locs = p.arg(param("locs"));
    if (locs == Py_None) {
        return true;
    }
    Py_ssize_t n_locs = PyObject_Length(locs);
    if (n_locs < 0) {
        return false;
    }
    Ref scatter = get_attr(p.ax.get(), names.scatter);
    Ref lx = scatter ? column(locs, 0) : Ref{};
    Ref ly = lx ? column(locs, 1) : Ref{};
    if (!ly) {
        return false;
    }
    TextBuilder label_text;
    label_text.literal("Observation locations (").integer(n_locs).literal(")");
    Ref label = label_text.finish();
    return label &&
           call_looked_up<8>(
               scatter,
               {lx.get(), ly.get(), p.arg(param("data_color")), p.arg(param("data_size")),
                k.data_zorder, k.data_edgecolor, k.data_linewidth, label.get()},
               2, k.data_keywords) &&
           call<3>(names.legend, {p.ax.get(), k.legend_location, k.legend_fontsize}, 1,
                   k.legend_keywords);
}

// f"{self.n:,} vertices, {self.n_triangle:,} triangles"
Ref statistics_line(PyObject *self) noexcept
{
    TextBuilder text;
    Ref n = read_field(self, names.n, plot_site);
    text.formatted(n.get(), names.grouped_format).literal(" vertices, ");
    if (!text.ok()) {
        return {};
    }
    Ref n_triangle = read_field(self, names.n_triangle, plot_site);
    text.formatted(n_triangle.get(), names.grouped_format).literal(" triangles");
    return text.finish();
}

// f"{title}\n{subtitle}" if title else subtitle
Ref full_title(PyObject *title, Ref subtitle) noexcept
{
    int titled = PyObject_IsTrue(title);
    if (titled <= 0) {
        return titled < 0 ? Ref{} : std::move(subtitle);
    }
    TextBuilder text;
    text.plain(title).literal("\n").text(std::move(subtitle));
    return text.finish();
}

// ax.set_aspect("equal")
// ax.set_title(full_title, fontsize=13, fontweight="600")
// ax.set_xlabel("Easting (km)", fontsize=11); ax.set_ylabel("Northing (km)", fontsize=11)
bool label_axes(const Plot &p) noexcept
{
    const PlotConstants &k = plot_constants;
    PyObject *ax = p.ax.get();
    if (!call<2>(names.set_aspect, {ax, k.equal_aspect}, 2)) {
        return false;
    }
    // The title always ends with the statistics line.
    Ref subtitle = statistics_line(p.self());
    Ref title = subtitle ? full_title(p.arg(param("title")), std::move(subtitle)) : Ref{};
    return title &&
           call<4>(names.set_title, {ax, title.get(), k.title_fontsize, k.title_fontweight}, 2,
                   k.title_keywords) &&
           call<3>(names.set_xlabel, {ax, k.x_label, k.label_fontsize}, 2, k.fontsize_keyword) &&
           call<3>(names.set_ylabel, {ax, k.y_label, k.label_fontsize}, 2, k.fontsize_keyword);
}

// if show: plt.show()
bool show_if_asked(const Plot &p) noexcept
{
    int show = PyObject_IsTrue(p.arg(param("show")));
    return show == 0 || (show > 0 && call<1>(names.show, {p.plt.get()}, 1));
}

// return fig, ax
Ref mesh_plot_body(Function *fn, PyObject *const *args) noexcept
{
    Plot p{.args = args, .globals = fn->globals};
    if (!import_matplotlib(p) || !figure_and_axes(p) || !draw_mesh(p) || !draw_data(p) ||
        !label_axes(p) || !show_if_asked(p)) {
        return {};
    }
    return Ref::steal(PyTuple_Pack(2, p.fig.get(), p.ax.get()));
}

}  // namespace

bool init_plot_constants() noexcept
{
    return keep_constants(plot_constant_defs);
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
    .name = "plot",
    .doc = plot_doc,
    .body = mesh_plot_body,
    .params = plot_params,
    .locals = plot_locals,
};

}  // namespace kestrin
