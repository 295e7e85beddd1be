"""Plain-Python equivalent of vorlane.kestrin.mesh.

The tests and benchmarks use it as the reference behaviour of the extension:
the same four record classes, built by the same data-class recipe, with the
same fields, defaults, docstrings, annotations, member order and method
bodies, written as ordinary Python.

What the model does not copy: the module's own name and docstring, the
``__module__`` of its classes and functions (they keep this module's name),
and the argument-error texts of the methods (a plain Python function reports
a wrong call in the interpreter's own words, not in the extension's
"to_dict() takes exactly 1 positional argument (2 given)" form).
"""

# sparse and the typing names are used only inside the annotation strings;
# they are bound so that those strings resolve against this module.
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple, Union  # noqa: F401

import numpy as np
from scipy import sparse  # noqa: F401

import ctypes as _ctypes
import operator as _operator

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


# Each class body lists its annotations as a dict right after the docstring,
# then the defaults, then the methods: the class namespace is filled in the
# same order as the extension fills it (annotated statements would put
# ``__annotations__`` before ``__doc__``).  The annotations are the source
# texts of the types and are never evaluated.


@dataclass
class KsSegment:
    """A mesh segment (boundary or interior constraint).

    Attributes
    ----------
    loc : np.ndarray
        Vertex locations, shape (n_vertices, 2) or (n_vertices, 3).
    idx : np.ndarray
        Segment edge indices (0-based), shape (n_edges, 2).
    is_bnd : bool
        True if this is a boundary segment, False for interior constraint.
    grp : np.ndarray, optional
        Group labels for each edge.
    crs : str, optional
        Coordinate reference system.
    """

    __annotations__ = {
        "loc": "np.ndarray",
        "idx": "np.ndarray",
        "is_bnd": "bool",
        "grp": "Optional[np.ndarray]",
        "crs": "Optional[str]",
    }
    is_bnd = True
    grp = None
    crs = None

    def __post_init__(self) -> "None":
        self.loc = np.asarray(self.loc, dtype=float)
        self.idx = np.asarray(self.idx, dtype=np.int64)

    @property
    def n_vertices(self) -> "int":
        """Number of vertices in the segment."""
        return _int_result(self.loc.shape[0])

    @property
    def n_edges(self) -> "int":
        """Number of edges in the segment."""
        return _int_result(self.idx.shape[0])

    def to_dict(self) -> "Dict[str, Any]":
        """Convert to dictionary representation."""
        result = {"loc": self.loc, "idx": self.idx, "is_bnd": self.is_bnd}
        if self.grp is not None:
            result["grp"] = self.grp
        if self.crs is not None:
            result["crs"] = self.crs
        return result


@dataclass
class KsMesh:
    """A 2D triangular mesh from kestrin.

    Attributes
    ----------
    loc : np.ndarray
        Vertex locations, shape (n, 2) or (n, 3).
    tv : np.ndarray
        Triangle vertex indices (0-based), shape (n_triangles, 3).
    vv : np.ndarray
        Vertex-to-vertex adjacency edges, shape (n_edges, 2).
    tt : np.ndarray
        Triangle-to-triangle adjacency, shape (n_triangles, 3).
        Each row contains indices of adjacent triangles (-1 if no neighbor).
    segm_bnd : list of KsSegment
        Boundary segments.
    segm_int : list of KsSegment
        Interior constraint segments.
    manifold : str
        Manifold type (e.g., "R2" for plane, "S2" for sphere).
    crs : str, optional
        Coordinate reference system.
    meta : dict
        Additional metadata from the mesh creation.
    """

    __annotations__ = {
        "loc": "np.ndarray",
        "tv": "np.ndarray",
        "vv": "np.ndarray",
        "tt": "np.ndarray",
        "segm_bnd": "List[KsSegment]",
        "segm_int": "List[KsSegment]",
        "manifold": "str",
        "crs": "Optional[str]",
        "meta": "Dict[str, Any]",
        "_r_mesh": "Any",
    }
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
    def n(self) -> "int":
        """Number of vertices in the mesh."""
        return _int_result(self.loc.shape[0])

    @property
    def n_triangle(self) -> "int":
        """Number of triangles in the mesh."""
        return _int_result(self.tv.shape[0])

    @property
    def n_edge(self) -> "int":
        """Number of edges in the mesh."""
        return _int_result(self.vv.shape[0])

    @property
    def dim(self) -> "int":
        """Coordinate dimension (2 or 3)."""
        return _int_result(self.loc.shape[1] if self.loc.ndim == 2 else 1)

    @property
    def bbox(self) -> "Dict[str, Tuple[float, float]]":
        """Bounding box of the mesh."""
        result = {}
        result["x"] = (float(self.loc[:, 0].min()), float(self.loc[:, 0].max()))
        result["y"] = (float(self.loc[:, 1].min()), float(self.loc[:, 1].max()))
        if self.dim >= 3:
            result["z"] = (float(self.loc[:, 2].min()), float(self.loc[:, 2].max()))
        return result

    def to_dict(self) -> "Dict[str, Any]":
        """Convert mesh to dictionary representation."""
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

    def summary(self) -> "str":
        """Return a summary string of the mesh."""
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
        """Plot the mesh triangulation.

        Parameters
        ----------
        locs : np.ndarray, optional
            Data point locations (n, 2) to overlay as colored dots.
        ax : matplotlib Axes, optional
            Axes to plot on. If None, creates a new figure.
        title : str, optional
            Plot title. Mesh stats are appended automatically.
        show : bool, default True
            Call plt.show() after plotting.
        mesh_color : str
            Color for triangle edges.
        vertex_color : str
            Color for mesh vertices.
        data_color : str
            Color for data points.
        mesh_linewidth : float
            Line width for triangle edges.
        mesh_alpha : float
            Opacity for triangle edges.
        vertex_size : float
            Marker size for mesh vertices.
        vertex_alpha : float
            Opacity for mesh vertices.
        data_size : float
            Marker size for data points.
        figsize : tuple of (float, float)
            Figure size when creating a new figure.

        Returns
        -------
        tuple
            (fig, ax) matplotlib figure and axes.
        """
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
    """Evaluator/projector for mapping mesh values to a regular grid.

    This class holds the projection matrix and grid information needed
    to interpolate values from mesh vertices onto a regular grid for
    visualization purposes.

    Attributes
    ----------
    x : np.ndarray
        X coordinates of the grid (1D array).
    y : np.ndarray
        Y coordinates of the grid (1D array).
    proj_A : sparse.csr_matrix
        Projection matrix of shape (n_grid_points, n_mesh_vertices).
        Multiplying this by mesh vertex values gives grid values.
    xlim : tuple of (float, float)
        X-axis limits (min, max).
    ylim : tuple of (float, float)
        Y-axis limits (min, max).
    dims : tuple of (int, int)
        Grid dimensions (nx, ny).
    lattice_loc : np.ndarray
        Grid point locations, shape (n_grid_points, 2).
    """

    __annotations__ = {
        "x": "np.ndarray",
        "y": "np.ndarray",
        "proj_A": "sparse.csr_matrix",
        "xlim": "Tuple[float, float]",
        "ylim": "Tuple[float, float]",
        "dims": "Tuple[int, int]",
        "lattice_loc": "np.ndarray",
    }

    @property
    def n_grid(self) -> "int":
        """Total number of grid points."""
        return _int_result(len(self.x) * len(self.y))

    @property
    def shape(self) -> "Tuple[int, int]":
        """Grid shape (nx, ny)."""
        return (len(self.x), len(self.y))

    def to_dict(self) -> "Dict[str, Any]":
        """Convert to dictionary representation."""
        return {
            "x": self.x,
            "y": self.y,
            "proj_A": self.proj_A,
            "xlim": self.xlim,
            "ylim": self.ylim,
            "dims": self.dims,
            "lattice_loc": self.lattice_loc,
        }

    def summary(self) -> "str":
        """Return a summary string of the evaluator."""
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
    """Finite Element Method matrices computed from a mesh.

    These matrices are used for SPDE-based spatial modeling.

    Attributes
    ----------
    c0 : np.ndarray
        Lumped mass matrix diagonal (Voronoi dual area per vertex), shape (n,).
    c1 : sparse.csr_matrix
        Full mass matrix, sparse (n, n).
    g1 : sparse.csr_matrix
        First-order stiffness matrix, sparse (n, n).
    g2 : sparse.csr_matrix, optional
        Second-order stiffness matrix, sparse (n, n). Only computed if order >= 2.
    va : np.ndarray
        Voronoi areas for each vertex, shape (n,).
    ta : np.ndarray
        Triangle areas, shape (n_triangles,).
    order : int
        FEM order used for computation.
    """

    __annotations__ = {
        "c0": "np.ndarray",
        "c1": "sparse.csr_matrix",
        "g1": "sparse.csr_matrix",
        "va": "np.ndarray",
        "ta": "np.ndarray",
        "order": "int",
        "g2": "Optional[sparse.csr_matrix]",
    }
    order = 2
    g2 = None

    @property
    def n(self) -> "int":
        """Number of mesh vertices."""
        return _int_result(len(self.c0))

    @property
    def n_triangle(self) -> "int":
        """Number of triangles."""
        return _int_result(len(self.ta))

    def to_dict(self) -> "Dict[str, Any]":
        """Convert to dictionary representation."""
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

    def summary(self) -> "str":
        """Return a summary string of the FEM matrices."""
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
