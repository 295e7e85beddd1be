"""Drawing a mesh with Matplotlib: KsMesh.plot.

Most tests draw on a recording stand-in for the axes, which logs every call
with its positional arguments and its keyword arguments in the order they were
passed, so the exact sequence of drawing calls can be compared row by row.
A few tests draw on real Agg axes to check the picture Matplotlib ends up with.
"""

import inspect
import json
import sys
import textwrap

import matplotlib.pyplot as plt
import numpy as np
import pytest
from fresh_interpreters import TESTS_DIR, run_child
from matplotlib.tri import Triangulation
from texts import DOCSTRINGS, MESH_DICT_KEYS, docstring

# ---------------------------------------------------------------- helpers


class Rejected(Exception):
    """Raised by the recording axes for a value it was told to refuse."""


class RecordingAxes:
    """Stand-in for a Matplotlib Axes that logs (name, args, kwargs-pairs).

    A keyword value equal to one of ``reject`` makes that call raise before it
    is logged, the way Matplotlib refuses a colour it cannot read.
    """

    METHODS = (
        "get_figure",
        "triplot",
        "plot",
        "scatter",
        "legend",
        "set_aspect",
        "set_title",
        "set_xlabel",
        "set_ylabel",
    )

    def __init__(self, figure=None, reject=()):
        self.log = []
        self.figure = object() if figure is None else figure
        self.reject = reject

    def __getattr__(self, name):
        if name not in self.METHODS:
            raise AttributeError(name)

        def method(*args, **kwargs):
            for value in kwargs.values():
                if isinstance(value, str) and value in self.reject:
                    raise Rejected(f"{name} refuses {value!r}")
            self.log.append((name, args, list(kwargs.items())))
            if name == "get_figure":
                return self.figure
            return None

        return method

    def names(self):
        return [row[0] for row in self.log]

    def row(self, name):
        rows = [row for row in self.log if row[0] == name]
        assert len(rows) == 1, rows
        return rows[0]


def same(a, b):
    """Equal and of exactly the same type (so 50 is not 50.0, "600" not 600)."""
    return type(a) is type(b) and a == b


def assert_pairs(actual, expected):
    assert [k for k, _ in actual] == [k for k, _ in expected]
    for (key, got), (_, want) in zip(actual, expected):
        assert same(got, want), (key, got, want)


def assert_column(arg, source, k):
    assert isinstance(arg, np.ndarray)
    assert arg.ndim == 1
    assert np.array_equal(arg, source[:, k])
    # A view of the caller's array, not a copy (an empty view shares no bytes,
    # so for it the owner of the data is compared instead).
    owner = source if source.base is None else source.base
    assert arg.base is owner
    if source.size:
        assert np.shares_memory(arg, source)


def make_mesh(impl, n=4, n_tri=2, ncol=2):
    """A mesh with distinct coordinates in every column and valid triangles."""
    loc = np.arange(n * ncol, dtype=float).reshape(n, ncol) * np.arange(1, ncol + 1)
    loc[:, 0] += 0.5
    tv = (np.arange(n_tri * 3) % n).reshape(n_tri, 3)
    return impl.KsMesh(loc, tv)


def unit_square(impl):
    loc = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
    tv = np.array([[0, 1, 2], [0, 2, 3]])
    return impl.KsMesh(loc, tv)


DEFAULT_TRIPLOT = [("color", "#94a3b8"), ("linewidth", 0.3), ("alpha", 0.6)]
DEFAULT_PLOT = [("color", "#64748b"), ("markersize", 1.5), ("alpha", 0.5)]


def scatter_kwargs(label, c="#e11d48", s=50):
    return [
        ("c", c),
        ("s", s),
        ("zorder", 5),
        ("edgecolor", "white"),
        ("linewidth", 0.6),
        ("label", label),
    ]


LEGEND = ("legend", (), [("loc", "lower left"), ("fontsize", 10)])
ASPECT = ("set_aspect", ("equal",), [])
XLABEL = ("set_xlabel", ("Easting (km)",), [("fontsize", 11)])
YLABEL = ("set_ylabel", ("Northing (km)",), [("fontsize", 11)])


def title_row(text):
    return ("set_title", (text,), [("fontsize", 13), ("fontweight", "600")])


def assert_rows(actual, expected):
    assert [r[0] for r in actual] == [r[0] for r in expected]
    for got, want in zip(actual, expected):
        assert len(got[1]) == len(want[1]), got
        for a, b in zip(got[1], want[1]):
            assert same(a, b), (got[0], a, b)
        assert_pairs(got[2], want[2])


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


@pytest.fixture
def no_subplots(monkeypatch):
    def fail(*args, **kwargs):
        raise AssertionError("plt.subplots must not be called")

    monkeypatch.setattr(plt, "subplots", fail)


@pytest.fixture
def show_calls(monkeypatch):
    calls = []
    monkeypatch.setattr(plt, "show", lambda *a, **k: calls.append((a, k)))
    return calls


# ------------------------------------------------------------ call table


class TestCallTable:
    def test_default_styling_without_locs(self, impl, no_subplots):
        m = make_mesh(impl)
        ax = RecordingAxes()
        m.plot(ax=ax, show=False)

        assert ax.names() == [
            "get_figure",
            "triplot",
            "plot",
            "set_aspect",
            "set_title",
            "set_xlabel",
            "set_ylabel",
        ]
        assert ax.log[0] == ("get_figure", (), [])

        _, (tri,), kw = ax.log[1]
        assert type(tri) is Triangulation
        assert np.array_equal(tri.x, m.loc[:, 0])
        assert np.array_equal(tri.y, m.loc[:, 1])
        assert np.array_equal(tri.triangles, m.tv)
        assert_pairs(kw, DEFAULT_TRIPLOT)

        _, args, kw = ax.log[2]
        assert len(args) == 3
        assert_column(args[0], m.loc, 0)
        assert_column(args[1], m.loc, 1)
        assert same(args[2], "o")
        assert_pairs(kw, DEFAULT_PLOT)

        assert_rows(
            ax.log[3:],
            [
                ASPECT,
                title_row("4 vertices, 2 triangles"),
                XLABEL,
                YLABEL,
            ],
        )

    def test_locs_add_scatter_and_legend(self, impl, no_subplots):
        m = make_mesh(impl)
        locs = np.array([[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]])
        ax = RecordingAxes()
        m.plot(locs, ax, show=False)

        assert ax.names() == [
            "get_figure",
            "triplot",
            "plot",
            "scatter",
            "legend",
            "set_aspect",
            "set_title",
            "set_xlabel",
            "set_ylabel",
        ]
        _, args, kw = ax.log[3]
        assert len(args) == 2
        assert_column(args[0], locs, 0)
        assert_column(args[1], locs, 1)
        assert_pairs(kw, scatter_kwargs("Observation locations (3)"))
        assert_rows(
            ax.log[4:],
            [
                LEGEND,
                ASPECT,
                title_row("4 vertices, 2 triangles"),
                XLABEL,
                YLABEL,
            ],
        )

    @pytest.mark.parametrize(
        "locs, label",
        [
            (np.empty((0, 2)), "Observation locations (0)"),
            (np.array([[2.0, 3.0]]), "Observation locations (1)"),
            (np.arange(36, dtype=float).reshape(12, 3), "Observation locations (12)"),
        ],
        ids=["no-rows", "one-row", "three-columns"],
    )
    def test_locs_label_counts_every_row(self, impl, locs, label):
        ax = RecordingAxes()
        make_mesh(impl).plot(locs=locs, ax=ax, show=False)
        _, args, kw = ax.row("scatter")
        assert len(args) == 2
        assert_column(args[0], locs, 0)
        assert_column(args[1], locs, 1)
        assert_pairs(kw, scatter_kwargs(label))
        assert_rows([ax.row("legend")], [LEGEND])
        assert ax.names().index("legend") == ax.names().index("scatter") + 1

    def test_locs_other_than_an_array_of_floats_pass_through(self, impl):
        # Integer locations are handed over as int columns of the caller's array.
        locs = np.array([[1, 2], [3, 4]], dtype=np.int64)
        ax = RecordingAxes()
        make_mesh(impl).plot(locs=locs, ax=ax, show=False)
        _, args, _ = ax.row("scatter")
        assert args[0].dtype == np.int64
        assert_column(args[0], locs, 0)
        assert_column(args[1], locs, 1)

    def test_locs_are_counted_by_len_and_indexed_by_column(self, impl):
        class Points:
            """Points known by their length and their column indexing only."""

            def __init__(self):
                self.keys = []
                self.columns = (np.array([1.0, 2.0]), np.array([3.0, 4.0]))

            def __len__(self):
                return 7

            def __getitem__(self, key):
                self.keys.append(key)
                return self.columns[key[1]]

            @property
            def shape(self):
                raise AssertionError("shape must not be read")

        locs = Points()
        ax = RecordingAxes()
        make_mesh(impl).plot(locs=locs, ax=ax, show=False)
        assert locs.keys == [(slice(None), 0), (slice(None), 1)]
        assert all(type(k[1]) is int for k in locs.keys)
        _, args, kw = ax.row("scatter")
        assert args[0] is locs.columns[0] and args[1] is locs.columns[1]
        assert dict(kw)["label"] == "Observation locations (7)"

    def test_three_column_mesh_is_drawn_from_its_first_two_columns(self, impl):
        m = make_mesh(impl, n=5, n_tri=3, ncol=3)
        ax = RecordingAxes()
        m.plot(ax=ax, show=False)
        _, (tri,), _ = ax.row("triplot")
        assert np.array_equal(tri.x, m.loc[:, 0])
        assert np.array_equal(tri.y, m.loc[:, 1])
        assert np.array_equal(tri.triangles, m.tv)
        _, args, _ = ax.row("plot")
        assert_column(args[0], m.loc, 0)
        assert_column(args[1], m.loc, 1)
        assert ax.row("set_title")[1] == ("5 vertices, 3 triangles",)

    def test_styling_arguments_are_passed_as_given(self, impl):
        # Objects the recorder accepts unseen: each must arrive untouched.
        names = [
            "mesh_color",
            "vertex_color",
            "data_color",
            "mesh_linewidth",
            "mesh_alpha",
            "vertex_size",
            "vertex_alpha",
            "data_size",
        ]
        given = {name: object() for name in names}
        ax = RecordingAxes()
        make_mesh(impl).plot(np.zeros((2, 2)), ax, "", False, *given.values())

        kw = dict(ax.row("triplot")[2])
        assert kw["color"] is given["mesh_color"]
        assert kw["linewidth"] is given["mesh_linewidth"]
        assert kw["alpha"] is given["mesh_alpha"]
        kw = dict(ax.row("plot")[2])
        assert kw["color"] is given["vertex_color"]
        assert kw["markersize"] is given["vertex_size"]
        assert kw["alpha"] is given["vertex_alpha"]
        kw = dict(ax.row("scatter")[2])
        assert kw["c"] is given["data_color"]
        assert kw["s"] is given["data_size"]

    def test_existing_axes_is_returned_with_its_figure(self, impl, no_subplots):
        fig = object()
        ax = RecordingAxes(figure=fig)
        before = plt.get_fignums()
        result = make_mesh(impl).plot(ax=ax, show=False, figsize="never used")
        assert type(result) is tuple and len(result) == 2
        assert result[0] is fig
        assert result[1] is ax
        assert ax.names().count("get_figure") == 1
        assert plt.get_fignums() == before

    def test_record_is_left_unchanged(self, impl):
        m = make_mesh(impl)
        loc, tv = m.loc, m.tv
        snapshot = (loc.copy(), tv.copy())
        m.plot(np.ones((2, 2)), RecordingAxes(), "t", False)
        assert m.loc is loc and m.tv is tv
        assert np.array_equal(m.loc, snapshot[0])
        assert np.array_equal(m.tv, snapshot[1])

    def test_each_call_draws_again(self, impl):
        m = make_mesh(impl)
        ax = RecordingAxes()
        m.plot(ax=ax, show=False)
        first = ax.names()
        m.plot(ax=ax, show=False)
        assert ax.names() == first + first


# ------------------------------------------------------- new figure path


class TestNewFigure:
    @pytest.fixture
    def subplots_calls(self, monkeypatch):
        calls = []
        fig, ax = object(), RecordingAxes()

        def subplots(*args, **kwargs):
            calls.append((args, list(kwargs.items())))
            return fig, ax

        monkeypatch.setattr(plt, "subplots", subplots)
        return calls, fig, ax

    @pytest.mark.parametrize("figsize", [None, (3, 4.5), "anything"], ids=repr)
    def test_subplots_gets_only_figsize(self, impl, subplots_calls, figsize):
        calls, fig, ax = subplots_calls
        kwargs = {} if figsize is None else {"figsize": figsize}
        result = make_mesh(impl).plot(show=False, **kwargs)

        assert len(calls) == 1
        args, kw = calls[0]
        assert args == ()
        assert [k for k, _ in kw] == ["figsize"]
        if figsize is None:
            assert same(kw[0][1], (10, 10))
        else:
            assert kw[0][1] is figsize
        assert type(result) is tuple and len(result) == 2
        assert result[0] is fig and result[1] is ax
        assert "get_figure" not in ax.names()
        assert ax.names()[0] == "triplot"

    # the interpreter's message names the length of a list, tuple or dict (from 3.14 on),
    # not that of another iterable
    @pytest.mark.parametrize("items", [1, 3])
    @pytest.mark.parametrize(
        "container", [tuple, list, dict.fromkeys, iter], ids=["tuple", "list", "dict", "iterator"]
    )
    def test_subplots_result_must_unpack_into_two(self, impl, monkeypatch, items, container):
        ax = RecordingAxes()
        made = [object(), ax, object()][:items]
        result = container(made)
        monkeypatch.setattr(plt, "subplots", lambda **kw: result)
        with pytest.raises(ValueError) as ref:
            fig, ax2 = container(made)
        with pytest.raises(ValueError) as err:
            make_mesh(impl).plot(show=False)
        assert str(err.value) == str(ref.value)
        assert ax.log == []

    def test_real_subplots_figure_has_default_size(self, impl, show_calls):
        before = set(plt.get_fignums())
        fig, ax = make_mesh(impl).plot()
        assert set(plt.get_fignums()) - before == {fig.number}
        assert tuple(fig.get_size_inches()) == (10.0, 10.0)
        assert ax.figure is fig
        assert ax in fig.axes
        assert show_calls == [((), {})]


# ------------------------------------------------------------------ title


def counted_mesh(impl, n, n_tri):
    """A mesh of n vertices (all at the origin) and n_tri triangles."""
    loc = np.zeros((n, 2))
    tv = np.zeros((n_tri, 3), dtype=np.int64)
    return impl.KsMesh(loc, tv)


class TestTitle:
    @pytest.mark.parametrize(
        "n, n_tri, line",
        [
            (1234, 2345, "1,234 vertices, 2,345 triangles"),
            (1, 1, "1 vertices, 1 triangles"),
            (999, 1000, "999 vertices, 1,000 triangles"),
        ],
    )
    def test_statistics_line_groups_thousands(self, impl, n, n_tri, line):
        ax = RecordingAxes()
        counted_mesh(impl, n, n_tri).plot(ax=ax, show=False)
        assert_rows([ax.row("set_title")], [title_row(line)])

    def test_million_vertex_mesh(self, impl):
        m = impl.KsMesh(np.zeros((1234567, 2)), np.array([[0, 1, 2]]))
        ax = RecordingAxes()
        m.plot(ax=ax, show=False)
        assert ax.row("set_title")[1] == ("1,234,567 vertices, 1 triangles",)
        assert "  Vertices: 1234567" in m.summary().split("\n")

    class Five:
        pass

    @pytest.mark.parametrize(
        "title, expected",
        [
            ("My mesh", "My mesh\n4 vertices, 2 triangles"),
            ("", "4 vertices, 2 triangles"),
            (None, "4 vertices, 2 triangles"),
            (0, "4 vertices, 2 triangles"),
            (False, "4 vertices, 2 triangles"),
            ([], "4 vertices, 2 triangles"),
            (5, "5\n4 vertices, 2 triangles"),
            (2.5, "2.5\n4 vertices, 2 triangles"),
            ("a\nb", "a\nb\n4 vertices, 2 triangles"),
        ],
        ids=repr,
    )
    def test_title_stands_above_statistics(self, impl, title, expected):
        ax = RecordingAxes()
        make_mesh(impl).plot(ax=ax, title=title, show=False)
        assert_rows([ax.row("set_title")], [title_row(expected)])

    def test_title_uses_plain_format_not_str(self, impl):
        class Formatted:
            def __format__(self, spec):
                return f"formatted[{spec}]"

            def __str__(self):
                return "str form"

        ax = RecordingAxes()
        make_mesh(impl).plot(ax=ax, title=Formatted(), show=False)
        assert ax.row("set_title")[1] == ("formatted[]\n4 vertices, 2 triangles",)

    def test_title_replaces_previous_on_real_axes(self, impl):
        fig, ax = plt.subplots()
        ax.set_title("old")
        ax.set_xlabel("old x")
        unit_square(impl).plot(ax=ax, title="New", show=False)
        assert ax.get_title() == "New\n4 vertices, 2 triangles"
        assert ax.get_xlabel() == "Easting (km)"


# ------------------------------------------------------------------- show


class TestShow:
    @pytest.mark.parametrize("show", [True, 1, "yes"], ids=repr)
    def test_truthy_show_displays_once(self, impl, show_calls, show):
        ax = RecordingAxes()
        result = make_mesh(impl).plot(ax=ax, show=show)
        assert show_calls == [((), {})]
        assert type(result) is tuple and len(result) == 2
        assert ax.names()[-1] == "set_ylabel"

    def test_show_is_the_default(self, impl, show_calls):
        make_mesh(impl).plot(ax=RecordingAxes())
        assert show_calls == [((), {})]

    @pytest.mark.parametrize("show", [False, 0, None, ""], ids=repr)
    def test_falsy_show_does_not_display(self, impl, show_calls, show):
        ax = RecordingAxes()
        result = make_mesh(impl).plot(ax=ax, show=show)
        assert show_calls == []
        assert type(result) is tuple and len(result) == 2
        assert result[1] is ax
        assert ax.names()[-1] == "set_ylabel"


# --------------------------------------------------------------- metadata

DEFAULTS = (None, None, "", True, "#94a3b8", "#64748b", "#e11d48", 0.3, 0.6, 1.5, 0.5, 50, (10, 10))

PARAMETERS = [
    "self",
    "locs",
    "ax",
    "title",
    "show",
    "mesh_color",
    "vertex_color",
    "data_color",
    "mesh_linewidth",
    "mesh_alpha",
    "vertex_size",
    "vertex_alpha",
    "data_size",
    "figsize",
]


class TestMetadata:
    def test_defaults(self, impl):
        defaults = impl.KsMesh.plot.__defaults__
        assert type(defaults) is tuple
        assert len(defaults) == 13
        for got, want in zip(defaults, DEFAULTS):
            assert same(got, want), (got, want)
        assert type(defaults[11]) is int
        assert type(defaults[12]) is tuple
        assert all(type(v) is int for v in defaults[12])

    def test_no_annotations(self, impl):
        assert impl.KsMesh.plot.__annotations__ == {}

    def test_docstring(self, impl):
        assert len(DOCSTRINGS["KsMesh.plot"]) == 1175
        assert impl.KsMesh.plot.__doc__ == docstring("KsMesh.plot")

    def test_signature(self, impl):
        sig = inspect.signature(impl.KsMesh.plot)
        params = list(sig.parameters.values())
        assert [p.name for p in params] == PARAMETERS
        assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
        assert params[0].default is inspect.Parameter.empty
        for p, want in zip(params[1:], DEFAULTS):
            assert same(p.default, want), (p.name, p.default)
        assert sig.return_annotation is inspect.Signature.empty
        assert all(p.annotation is inspect.Parameter.empty for p in params)

    def test_names(self, mesh):
        f = mesh.KsMesh.plot
        assert f.__name__ == "plot"
        assert f.__qualname__ == "KsMesh.plot"
        assert f.__module__ == "vorlane.kestrin.mesh"


class TestArgumentErrors:
    @pytest.mark.parametrize(
        "call, message",
        [
            (lambda M, m: m.plot(*[None] * 14), "plot() takes at most 14 positional arguments (15 given)"),
            (lambda M, m: M.plot(m, *[None] * 14), "plot() takes at most 14 positional arguments (15 given)"),
            (
                lambda M, m: m.plot(*[None] * 15, bogus=1),
                "plot() takes at most 14 positional arguments (16 given)",
            ),
            (lambda M, m: M.plot(), "plot() takes at least 1 positional argument (0 given)"),
            (lambda M, m: M.plot(locs=None), "plot() takes at least 1 positional argument (0 given)"),
            (lambda M, m: m.plot(colour="red"), "plot() got an unexpected keyword argument 'colour'"),
            (lambda M, m: M.plot(colour="red"), "plot() got an unexpected keyword argument 'colour'"),
            (lambda M, m: m.plot(None, locs=None), "plot() got multiple values for keyword argument 'locs'"),
            (
                lambda M, m: m.plot(
                    None,
                    None,
                    None,
                    None,
                    None,
                    None,
                    None,
                    None,
                    None,
                    None,
                    None,
                    None,
                    None,
                    figsize=(1, 1),
                ),
                "plot() got multiple values for keyword argument 'figsize'",
            ),
            (lambda M, m: m.plot(self=m), "plot() got multiple values for keyword argument 'self'"),
        ],
        ids=[
            "15-bound",
            "15-through-class",
            "positional-count-first",
            "no-self",
            "no-self-with-keyword",
            "unexpected",
            "unexpected-through-class",
            "locs-twice",
            "figsize-twice",
            "self-twice",
        ],
    )
    def test_message(self, mesh, no_subplots, call, message):
        m = make_mesh(mesh)
        with pytest.raises(TypeError) as err:
            call(mesh.KsMesh, m)
        assert str(err.value) == message

    def test_self_by_keyword_through_class(self, mesh):
        m = make_mesh(mesh)
        ax = RecordingAxes()
        fig, got = mesh.KsMesh.plot(self=m, show=False, ax=ax)
        assert got is ax and fig is ax.figure
        assert ax.names()[-1] == "set_ylabel"

    def test_all_fourteen_by_position(self, mesh):
        m = make_mesh(mesh)
        ax = RecordingAxes()
        mesh.KsMesh.plot(m, np.zeros((1, 2)), ax, "T", False, "a", "b", "c", 1, 2, 3, 4, 5, (1, 1))
        assert_pairs(ax.row("triplot")[2], [("color", "a"), ("linewidth", 1), ("alpha", 2)])
        assert_pairs(ax.row("plot")[2], [("color", "b"), ("markersize", 3), ("alpha", 4)])
        assert_pairs(ax.row("scatter")[2], scatter_kwargs("Observation locations (1)", c="c", s=5))


# -------------------------------------------------------------- failures


class TestFailures:
    def test_axes_without_methods_fails_at_get_figure(self, impl, no_subplots):
        before = plt.get_fignums()
        with pytest.raises(AttributeError) as err:
            make_mesh(impl).plot(ax=False, show=False)
        assert str(err.value) == "'bool' object has no attribute 'get_figure'"
        assert plt.get_fignums() == before

    @pytest.mark.parametrize(
        "loc, tv, error",
        [
            (np.zeros((3, 1)), [[0, 1, 2]], IndexError),
            (np.zeros(3), [[0, 1, 2]], IndexError),
            (np.zeros((3, 2)), [[0, 1, 7]], ValueError),
            (np.zeros((3, 2)), np.zeros((1, 4)), ValueError),
        ],
        ids=["one-column", "one-dimensional", "index-out-of-range", "four-corners"],
    )
    def test_triangulation_failure_comes_before_drawing(self, impl, loc, tv, error):
        m = impl.KsMesh(loc, tv)
        ax = RecordingAxes()
        with pytest.raises(error):
            m.plot(ax=ax, show=False)
        assert ax.names() == ["get_figure"]

    @pytest.mark.parametrize(
        "locs, error",
        [([[0.0, 1.0], [2.0, 3.0]], TypeError), (np.array([1.0, 2.0]), IndexError)],
        ids=["list-of-pairs", "one-dimensional"],
    )
    def test_locs_without_column_indexing_fail_after_mesh_drawn(self, impl, locs, error):
        ax = RecordingAxes()
        with pytest.raises(error):
            make_mesh(impl).plot(locs=locs, ax=ax, show=False)
        assert ax.names() == ["get_figure", "triplot", "plot"]

    def test_locs_without_length_fail_before_scatter(self, impl):
        ax = RecordingAxes()
        with pytest.raises(TypeError):
            make_mesh(impl).plot(locs=3.0, ax=ax, show=False)
        assert ax.names() == ["get_figure", "triplot", "plot"]

    @pytest.mark.parametrize(
        "argument, drawn",
        [
            ("mesh_color", ["get_figure"]),
            ("vertex_color", ["get_figure", "triplot"]),
            ("data_color", ["get_figure", "triplot", "plot"]),
        ],
    )
    def test_rejected_colour_raises_from_its_row(self, impl, show_calls, argument, drawn):
        ax = RecordingAxes(reject=("not-a-colour",))
        with pytest.raises(Rejected):
            make_mesh(impl).plot(np.zeros((2, 2)), ax, **{argument: "not-a-colour"})
        assert ax.names() == drawn
        assert show_calls == []

    def test_real_matplotlib_rejects_colour(self, impl):
        fig, ax = plt.subplots()
        with pytest.raises(ValueError, match="no-such-colour"):
            unit_square(impl).plot(ax=ax, show=False, vertex_color="no-such-colour")
        assert len(ax.lines) == 2  # the triangle edges (lines and markers) stay drawn
        assert ax.get_title() == ""

    def test_title_format_failure_comes_after_drawing(self, impl, show_calls):
        class Unformattable:
            def __bool__(self):
                return True

            def __format__(self, spec):
                raise LookupError("cannot format this title")

        ax = RecordingAxes()
        with pytest.raises(LookupError, match="^cannot format this title$"):
            make_mesh(impl).plot(np.zeros((1, 2)), ax, Unformattable())
        assert ax.names() == [
            "get_figure",
            "triplot",
            "plot",
            "scatter",
            "legend",
            "set_aspect",
        ]
        assert show_calls == []

    def test_title_truth_failure_comes_after_drawing(self, impl):
        class Undecided:
            def __bool__(self):
                raise ArithmeticError("no truth value")

        ax = RecordingAxes()
        with pytest.raises(ArithmeticError):
            make_mesh(impl).plot(ax=ax, title=Undecided(), show=False)
        assert ax.names()[-1] == "set_aspect"

    def test_show_truth_failure_comes_after_labels(self, impl, show_calls):
        class Undecided:
            def __bool__(self):
                raise ArithmeticError("no truth value")

        ax = RecordingAxes()
        with pytest.raises(ArithmeticError):
            make_mesh(impl).plot(ax=ax, show=Undecided())
        assert ax.names()[-1] == "set_ylabel"
        assert show_calls == []

    def test_methods_are_looked_up_before_their_arguments_are_made(self, impl):
        events = []

        class LoggingAxes(RecordingAxes):
            def __getattr__(self, name):
                events.append(name)
                return super().__getattr__(name)

        class Locs:
            def __len__(self):
                events.append("len(locs)")
                return 1

            def __getitem__(self, key):
                events.append("locs[:, k]")
                return np.zeros(1)

        class Mesh(impl.KsMesh):
            @property
            def loc(self):
                events.append("self.loc")
                return vars(self)["_loc"]

            @loc.setter
            def loc(self, value):
                vars(self)["_loc"] = value

        mesh = Mesh(np.zeros((3, 2)), [[0, 1, 2]])
        events.clear()
        mesh.plot(Locs(), LoggingAxes(), show=False)
        assert events[: events.index("legend")] == [
            "get_figure",
            "self.loc",
            "self.loc",
            "triplot",
            "plot",
            "self.loc",
            "self.loc",
            "len(locs)",
            "scatter",
            "locs[:, k]",
            "locs[:, k]",
        ]

    @pytest.mark.parametrize(
        "state",
        ["no-file", "file", "initializing", "spec-raises", "name-not-str"],
    )
    def test_a_failed_import_raises_the_interpreters_error(self, impl, monkeypatch, state):
        import importlib.machinery
        import types

        class Module(types.ModuleType):
            pass

        if state == "spec-raises":
            Module.__spec__ = property(lambda self: 1 / 0)
        stand_in = Module("matplotlib.tri")
        if state != "no-file":
            stand_in.__file__ = "/nowhere/tri.py"
        if state == "initializing":
            stand_in.__spec__ = importlib.machinery.ModuleSpec("matplotlib.tri", None)
            stand_in.__spec__._initializing = True
        if state == "name-not-str":
            stand_in.__name__ = 5
        monkeypatch.setitem(sys.modules, "matplotlib.tri", stand_in)

        def caught(action):
            try:
                action()
            except Exception as error:  # noqa: BLE001 - the error is what is compared
                return [type(error), str(error)] + [
                    getattr(error, name, "-") for name in ("name", "path", "name_from")
                ]
            return None

        def statement():
            from matplotlib.tri import Triangulation  # noqa: F401

        expected = caught(statement)
        assert expected is not None
        assert caught(lambda: make_mesh(impl).plot(ax=RecordingAxes(), show=False)) == expected

    def test_new_figure_stays_open_after_failure(self, impl):
        before = set(plt.get_fignums())
        m = impl.KsMesh(np.zeros((3, 2)), [[0, 1, 9]])
        with pytest.raises(ValueError):
            m.plot(show=False)
        opened = set(plt.get_fignums()) - before
        assert len(opened) == 1
        fig = plt.figure(opened.pop())
        assert tuple(fig.get_size_inches()) == (10.0, 10.0)
        assert len(fig.axes) == 1
        assert not fig.axes[0].lines and not fig.axes[0].collections


# ------------------------------------------------------------ real render


def test_real_render_to_png(impl, tmp_path):
    m = unit_square(impl)
    locs = np.array([[0.25, 0.25], [0.75, 0.5], [0.5, 0.9]])
    fig, ax = m.plot(locs=locs, title="Demo", show=False, figsize=(4, 3))

    assert tuple(fig.get_size_inches()) == (4.0, 3.0)
    assert ax.figure is fig
    legend = ax.get_legend()
    assert legend is not None
    assert [t.get_text() for t in legend.get_texts()] == ["Observation locations (3)"]
    assert ax.get_title() == "Demo\n4 vertices, 2 triangles"
    assert ax.title.get_fontsize() == 13
    assert ax.get_xlabel() == "Easting (km)"
    assert ax.get_ylabel() == "Northing (km)"
    assert ax.get_aspect() == 1.0

    (points,) = ax.collections
    assert np.array_equal(points.get_offsets(), locs)
    assert points.get_zorder() == 5

    path = tmp_path / "mesh.png"
    fig.savefig(path)
    data = path.read_bytes()
    assert len(data) > 100
    assert data[:8] == b"\x89PNG\r\n\x1a\n"


def test_real_render_without_locs_has_no_legend(impl):
    fig, ax = unit_square(impl).plot(show=False)
    assert ax.get_legend() is None
    assert len(ax.collections) == 0
    assert ax.get_title() == "4 vertices, 2 triangles"


# ------------------------------------------------------ without Matplotlib

ABSENT_SCRIPT = textwrap.dedent(
    """
    import importlib, json, sys

    class BlockMatplotlib:
        def find_spec(self, name, path=None, target=None):
            if name == "matplotlib" or name.startswith("matplotlib."):
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
            return None

    sys.meta_path.insert(0, BlockMatplotlib())

    import numpy as np
    from scipy import sparse

    mod = importlib.import_module(sys.argv[1])
    out = {"loaded": "matplotlib" in sys.modules}

    seg = mod.KsSegment([[0, 0], [1, 0]], [[0, 1]])
    m = mod.KsMesh([[0, 0], [1, 0], [1, 2.5], [0, 1]], [[0, 1, 2], [0, 2, 3]],
                   segm_bnd=[seg])
    out["summary"] = m.summary()
    out["keys"] = list(m.to_dict())
    out["repr"] = repr(m)
    out["n_vertices"] = seg.n_vertices
    c = sparse.csr_matrix(np.eye(3))
    fem = mod.KsFEM(np.ones(3) / 3, c, c, np.ones(3), np.ones(1))
    out["fem"] = fem.summary().split("\\n")[0]
    ev = mod.KsEvaluator(np.zeros(3), np.zeros(2), sparse.csr_matrix((6, 4)),
                         (0.0, 1.0), (0.0, 2.5), (3, 2), np.zeros((6, 2)))
    out["ev"] = ev.summary().split("\\n")[0]
    try:
        m.plot(show=False)
    except ModuleNotFoundError as e:
        out["error"] = [e.name, str(e)]
    out["loaded_after"] = sorted(k for k in sys.modules if k.startswith("matplotlib"))
    print(json.dumps(out))
    """
)


def run_isolated(script, *args):
    return json.loads(run_child(script, *args, cwd=TESTS_DIR, timeout=120))


def test_module_works_without_matplotlib(impl):
    out = run_isolated(ABSENT_SCRIPT, impl.__name__)
    assert out["loaded"] is False
    assert out["summary"] == "\n".join(
        [
            "KsMesh:",
            "  Manifold: R2",
            "  Vertices: 4",
            "  Triangles: 2",
            "  Edges: 0",
            "  x range: [0.0000, 1.0000]",
            "  y range: [0.0000, 2.5000]",
            "  Boundary segments: 1",
        ]
    )
    assert out["keys"] == MESH_DICT_KEYS
    assert out["repr"] == "KsMesh(n=4, n_triangle=2, manifold='R2')"
    assert out["n_vertices"] == 2
    assert out["fem"] == "KsFEM:"
    assert out["ev"] == "KsEvaluator:"
    assert out["error"][0] == "matplotlib"
    assert "matplotlib" in out["error"][1]
    assert out["loaded_after"] == []


def test_import_loads_no_figure_machinery(impl):
    script = textwrap.dedent(
        """
        import importlib, json, sys
        importlib.import_module(sys.argv[1])
        print(json.dumps(sorted(k for k in sys.modules if k.startswith("matplotlib"))))
        """
    )
    assert run_isolated(script, impl.__name__) == []
