"""Mesh data classes for kestrin results."""

# The module also binds dataclass, field and the typing names it imports;
# they are not re-exported here, being the standard library's own objects.
from dataclasses import dataclass
from typing import Any, ClassVar, Dict, List, Optional, Tuple

import numpy
import numpy.typing as npt
from matplotlib.axes import Axes

# Re-exported: the module binds numpy under this name, then scipy.sparse.
np = numpy

from scipy import sparse as sparse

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

    loc: np.ndarray
    idx: np.ndarray
    is_bnd: bool = True
    grp: Optional[np.ndarray] = None
    crs: Optional[str] = None
    # Instances compare by value and are unhashable.
    __hash__: ClassVar[None]  # type: ignore[assignment]
    # The constructor turns loc and idx into float64 and int64 arrays with
    # np.asarray, so it accepts anything array-like for them.
    def __init__(
        self,
        loc: npt.ArrayLike,
        idx: npt.ArrayLike,
        is_bnd: bool = True,
        grp: Optional[np.ndarray] = None,
        crs: Optional[str] = None,
    ) -> None: ...
    def __post_init__(self) -> None: ...
    @property
    def n_vertices(self) -> int:
        """Number of vertices in the segment."""
    @property
    def n_edges(self) -> int:
        """Number of edges in the segment."""
    def to_dict(self) -> Dict[str, Any]:
        """Convert to dictionary representation."""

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

    loc: np.ndarray
    tv: np.ndarray
    vv: np.ndarray = ...
    tt: np.ndarray = ...
    segm_bnd: List[KsSegment] = ...
    segm_int: List[KsSegment] = ...
    manifold: str = "R2"
    crs: Optional[str] = None
    meta: Dict[str, Any] = ...
    _r_mesh: Any = None
    __hash__: ClassVar[None]  # type: ignore[assignment]
    # The constructor turns loc into a float64 array and tv, vv, tt into
    # int64 arrays with np.asarray, so it accepts anything array-like for them.
    def __init__(
        self,
        loc: npt.ArrayLike,
        tv: npt.ArrayLike,
        vv: npt.ArrayLike = ...,
        tt: npt.ArrayLike = ...,
        segm_bnd: List[KsSegment] = ...,
        segm_int: List[KsSegment] = ...,
        manifold: str = "R2",
        crs: Optional[str] = None,
        meta: Dict[str, Any] = ...,
        _r_mesh: Any = None,
    ) -> None: ...
    def __post_init__(self) -> None: ...
    @property
    def n(self) -> int:
        """Number of vertices in the mesh."""
    @property
    def n_triangle(self) -> int:
        """Number of triangles in the mesh."""
    @property
    def n_edge(self) -> int:
        """Number of edges in the mesh."""
    @property
    def dim(self) -> int:
        """Coordinate dimension (2 or 3)."""
    @property
    def bbox(self) -> Dict[str, Tuple[float, float]]:
        """Bounding box of the mesh."""
    def to_dict(self) -> Dict[str, Any]:
        """Convert mesh to dictionary representation."""
    def summary(self) -> str:
        """Return a summary string of the mesh."""
    # The figure is the one created, or whatever ax.get_figure() returns.
    def plot(
        self,
        locs: Optional[np.ndarray] = None,
        ax: Optional[Axes] = None,
        title: Optional[str] = "",
        show: bool = True,
        mesh_color: str = "#94a3b8",
        vertex_color: str = "#64748b",
        data_color: str = "#e11d48",
        mesh_linewidth: float = 0.3,
        mesh_alpha: float = 0.6,
        vertex_size: float = 1.5,
        vertex_alpha: float = 0.5,
        data_size: float = 50,
        figsize: Tuple[float, float] = (10, 10),
    ) -> Tuple[Any, Axes]:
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
    def __repr__(self) -> str: ...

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

    x: np.ndarray
    y: np.ndarray
    proj_A: sparse.csr_matrix
    xlim: Tuple[float, float]
    ylim: Tuple[float, float]
    dims: Tuple[int, int]
    lattice_loc: np.ndarray
    __hash__: ClassVar[None]  # type: ignore[assignment]
    @property
    def n_grid(self) -> int:
        """Total number of grid points."""
    @property
    def shape(self) -> Tuple[int, int]:
        """Grid shape (nx, ny)."""
    def to_dict(self) -> Dict[str, Any]:
        """Convert to dictionary representation."""
    def summary(self) -> str:
        """Return a summary string of the evaluator."""
    def __repr__(self) -> str: ...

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

    c0: np.ndarray
    c1: sparse.csr_matrix
    g1: sparse.csr_matrix
    va: np.ndarray
    ta: np.ndarray
    order: int = 2
    g2: Optional[sparse.csr_matrix] = None
    __hash__: ClassVar[None]  # type: ignore[assignment]
    @property
    def n(self) -> int:
        """Number of mesh vertices."""
    @property
    def n_triangle(self) -> int:
        """Number of triangles."""
    def to_dict(self) -> Dict[str, Any]:
        """Convert to dictionary representation."""
    def summary(self) -> str:
        """Return a summary string of the FEM matrices."""
    def __repr__(self) -> str: ...
