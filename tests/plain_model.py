"""Plain-Python equivalent of vorlane.kestrin.mesh.

The tests and benchmarks use it as the reference behaviour of the extension:
the same four record classes, built by the same data-class recipe, with the
same fields, defaults, docstrings, annotations, member order and method
bodies, written as ordinary Python.  The docstrings and the annotation texts
come from the table of texts in ``texts.py``, which the tests read too.

What the model does not copy: the module's own name and docstring, the
``__module__`` of its classes and functions (they keep this module's name),
and the argument-error texts of the methods (a plain Python function reports
a wrong call in the interpreter's own words, not in the extension's
"to_dict() takes exactly 1 positional argument (2 given)" form).
"""

# sparse and the typing names are used only inside the annotation strings;
# they are bound so that those strings resolve against this module.
import ctypes as _ctypes
import operator as _operator
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple, Union  # noqa: F401

import numpy as np
from scipy import sparse  # noqa: F401
from texts import ANNOTATIONS, docstring

# The interpreter's own number check (PyNumber_Check): true for values whose
# type has an __index__, __int__ or __float__ slot, and for complex numbers.
# It is called rather than rebuilt from the Python-visible attributes, which
# do not always match the slots (numpy.str_ shows an inherited __int__ but has
# no such slot).
_number_check = _ctypes.PYFUNCTYPE(_ctypes.c_int, _ctypes.py_object)(("PyNumber_Check", _ctypes.pythonapi))


def _c_type_name(value):
    """The C-level name of the value's type, cut to 200 bytes as "%.200s" does.

    That is the dotted name of a type defined in C ("numpy.ndarray",
    "array.array"), the bare name of a builtin ("str") and of a class made by
    a class statement.  The interpreter writes the same name, cut the same
    way, into the error that operator.index raises for a value without an
    __index__ slot, which every value that fails the number check is.
    """
    try:
        _operator.index(value)
    except TypeError as error:
        message = str(error)
    return message[len("'") : -len("' object cannot be interpreted as an integer")]


def _int_result(value):
    """The rule that every function annotated to return "int" applies."""
    if value is None or type(value) is int:
        return value
    if _number_check(value):
        return int(value)
    raise TypeError(f"Expected int, got {_c_type_name(value)}")


def _documented(name):
    """Gives the function the docstring of ``name`` from the table of texts, stored as the
    compiler stores a docstring written in the function."""

    def document(function):
        function.__doc__ = docstring(name)
        return function

    return document


# Each class body lists its annotations as a dict right after the docstring,
# then the defaults, then the methods: the class namespace is filled in the
# same order as the extension fills it (annotated statements would put
# ``__annotations__`` before ``__doc__``).  The annotations are the source
# texts of the types and are never evaluated.


@dataclass
class KsSegment:
    __doc__ = docstring("KsSegment")
    __annotations__ = dict(ANNOTATIONS["KsSegment"])
    is_bnd = True
    grp = None
    crs = None

    def __post_init__(self) -> "None":
        self.loc = np.asarray(self.loc, dtype=float)
        self.idx = np.asarray(self.idx, dtype=np.int64)

    @property
    @_documented("KsSegment.n_vertices")
    def n_vertices(self) -> "int":
        return _int_result(self.loc.shape[0])

    @property
    @_documented("KsSegment.n_edges")
    def n_edges(self) -> "int":
        return _int_result(self.idx.shape[0])

    @_documented("KsSegment.to_dict")
    def to_dict(self) -> "Dict[str, Any]":
        result = {"loc": self.loc, "idx": self.idx, "is_bnd": self.is_bnd}
        if self.grp is not None:
            result["grp"] = self.grp
        if self.crs is not None:
            result["crs"] = self.crs
        return result


@dataclass
class KsMesh:
    __doc__ = docstring("KsMesh")
    __annotations__ = dict(ANNOTATIONS["KsMesh"])
    vv = field(default_factory=lambda: np.empty((0, 2), dtype=np.int64))
    tt = field(default_factory=lambda: np.empty((0, 3), dtype=np.int64))
    segm_bnd = field(default_factory=list)
    segm_int = field(default_factory=list)
    manifold = "R2"
    crs = None
    meta = field(default_factory=dict)
    _r_mesh = field(default=None, repr=False)

    def __post_init__(self) -> "None":
        self.loc = np.asarray(self.loc, dtype=float)
        self.tv = np.asarray(self.tv, dtype=np.int64)
        self.vv = np.asarray(self.vv, dtype=np.int64)
        self.tt = np.asarray(self.tt, dtype=np.int64)

    @property
    @_documented("KsMesh.n")
    def n(self) -> "int":
        return _int_result(self.loc.shape[0])

    @property
    @_documented("KsMesh.n_triangle")
    def n_triangle(self) -> "int":
        return _int_result(self.tv.shape[0])

    @property
    @_documented("KsMesh.n_edge")
    def n_edge(self) -> "int":
        return _int_result(self.vv.shape[0])

    @property
    @_documented("KsMesh.dim")
    def dim(self) -> "int":
        return _int_result(self.loc.shape[1] if self.loc.ndim == 2 else 1)

    @property
    @_documented("KsMesh.bbox")
    def bbox(self) -> "Dict[str, Tuple[float, float]]":
        result = {}
        result["x"] = (float(self.loc[:, 0].min()), float(self.loc[:, 0].max()))
        result["y"] = (float(self.loc[:, 1].min()), float(self.loc[:, 1].max()))
        if self.dim >= 3:
            result["z"] = (float(self.loc[:, 2].min()), float(self.loc[:, 2].max()))
        return result

    @_documented("KsMesh.to_dict")
    def to_dict(self) -> "Dict[str, Any]":
        return {
            "loc": self.loc,
            "tv": self.tv,
            "vv": self.vv,
            "tt": self.tt,
            "n": self.n,
            "n_triangle": self.n_triangle,
            "n_edge": self.n_edge,
            "manifold": self.manifold,
            "crs": self.crs,
            "segm_bnd": [segment.to_dict() for segment in self.segm_bnd],
            "segm_int": [segment.to_dict() for segment in self.segm_int],
            "meta": self.meta,
        }

    @_documented("KsMesh.summary")
    def summary(self) -> "str":
        lines = [
            "KsMesh:",
            f"  Manifold: {self.manifold}",
            f"  Vertices: {self.n}",
            f"  Triangles: {self.n_triangle}",
            f"  Edges: {self.n_edge}",
        ]
        bbox = self.bbox
        lines.append(f"  x range: [{bbox['x'][0]:.4f}, {bbox['x'][1]:.4f}]")
        lines.append(f"  y range: [{bbox['y'][0]:.4f}, {bbox['y'][1]:.4f}]")
        if "z" in bbox:
            lines.append(f"  z range: [{bbox['z'][0]:.4f}, {bbox['z'][1]:.4f}]")
        if self.crs:
            lines.append(f"  CRS: {self.crs}")
        if self.segm_bnd:
            lines.append(f"  Boundary segments: {len(self.segm_bnd)}")
        if self.segm_int:
            lines.append(f"  Interior segments: {len(self.segm_int)}")
        return "\n".join(lines)

    @_documented("KsMesh.plot")
    def plot(
        self,
        locs=None,
        ax=None,
        title="",
        show=True,
        mesh_color="#94a3b8",
        vertex_color="#64748b",
        data_color="#e11d48",
        mesh_linewidth=0.3,
        mesh_alpha=0.6,
        vertex_size=1.5,
        vertex_alpha=0.5,
        data_size=50,
        figsize=(10, 10),
    ):
        import matplotlib.pyplot as plt
        from matplotlib.tri import Triangulation

        if ax is None:
            fig, ax = plt.subplots(figsize=figsize)
        else:
            fig = ax.get_figure()

        tri = Triangulation(self.loc[:, 0], self.loc[:, 1], self.tv)
        ax.triplot(tri, color=mesh_color, linewidth=mesh_linewidth, alpha=mesh_alpha)
        ax.plot(
            self.loc[:, 0],
            self.loc[:, 1],
            "o",
            color=vertex_color,
            markersize=vertex_size,
            alpha=vertex_alpha,
        )

        if locs is not None:
            n_locs = len(locs)
            ax.scatter(
                locs[:, 0],
                locs[:, 1],
                c=data_color,
                s=data_size,
                zorder=5,
                edgecolor="white",
                linewidth=0.6,
                label=f"Observation locations ({n_locs})",
            )
            ax.legend(loc="lower left", fontsize=10)

        ax.set_aspect("equal")
        subtitle = f"{self.n:,} vertices, {self.n_triangle:,} triangles"
        full_title = f"{title}\n{subtitle}" if title else subtitle
        ax.set_title(full_title, fontsize=13, fontweight="600")
        ax.set_xlabel("Easting (km)", fontsize=11)
        ax.set_ylabel("Northing (km)", fontsize=11)

        if show:
            plt.show()
        return fig, ax

    def __repr__(self) -> "str":
        return f"KsMesh(n={self.n}, n_triangle={self.n_triangle}, manifold='{self.manifold}')"


@dataclass
class KsEvaluator:
    __doc__ = docstring("KsEvaluator")
    __annotations__ = dict(ANNOTATIONS["KsEvaluator"])

    @property
    @_documented("KsEvaluator.n_grid")
    def n_grid(self) -> "int":
        return _int_result(len(self.x) * len(self.y))

    @property
    @_documented("KsEvaluator.shape")
    def shape(self) -> "Tuple[int, int]":
        return (len(self.x), len(self.y))

    @_documented("KsEvaluator.to_dict")
    def to_dict(self) -> "Dict[str, Any]":
        return {
            "x": self.x,
            "y": self.y,
            "proj_A": self.proj_A,
            "xlim": self.xlim,
            "ylim": self.ylim,
            "dims": self.dims,
            "lattice_loc": self.lattice_loc,
        }

    @_documented("KsEvaluator.summary")
    def summary(self) -> "str":
        lines = [
            "KsEvaluator:",
            f"  Grid dimensions: {self.shape}",
            f"  X range: [{self.xlim[0]:.4f}, {self.xlim[1]:.4f}]",
            f"  Y range: [{self.ylim[0]:.4f}, {self.ylim[1]:.4f}]",
            f"  Projection matrix: {self.proj_A.shape}, nnz={self.proj_A.nnz}",
        ]
        return "\n".join(lines)

    def __repr__(self) -> "str":
        return f"KsEvaluator(dims={self.shape}, xlim={self.xlim}, ylim={self.ylim})"


@dataclass
class KsFEM:
    __doc__ = docstring("KsFEM")
    __annotations__ = dict(ANNOTATIONS["KsFEM"])
    order = 2
    g2 = None

    @property
    @_documented("KsFEM.n")
    def n(self) -> "int":
        return _int_result(len(self.c0))

    @property
    @_documented("KsFEM.n_triangle")
    def n_triangle(self) -> "int":
        return _int_result(len(self.ta))

    @_documented("KsFEM.to_dict")
    def to_dict(self) -> "Dict[str, Any]":
        result = {
            "c0": self.c0,
            "c1": self.c1,
            "g1": self.g1,
            "va": self.va,
            "ta": self.ta,
            "order": self.order,
        }
        if self.g2 is not None:
            result["g2"] = self.g2
        return result

    @_documented("KsFEM.summary")
    def summary(self) -> "str":
        lines = [
            "KsFEM:",
            f"  Vertices: {self.n}",
            f"  Triangles: {self.n_triangle}",
            f"  Order: {self.order}",
            f"  c0 (lumped mass): shape ({self.n},), sum={self.c0.sum():.4f}",
            f"  c1 (full mass): shape {self.c1.shape}, nnz={self.c1.nnz}",
            f"  g1 (stiffness): shape {self.g1.shape}, nnz={self.g1.nnz}",
        ]
        if self.g2 is not None:
            lines.append(f"  g2 (stiffness order 2): shape {self.g2.shape}, nnz={self.g2.nnz}")
        return "\n".join(lines)

    def __repr__(self) -> "str":
        return f"KsFEM(n={self.n}, n_triangle={self.n_triangle}, order={self.order})"
