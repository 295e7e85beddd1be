"""Typed use of the mesh records, as package code and users write it.

``mypy --strict`` accepts this file with the module's type stub, and running
it exercises the same calls at run time, so the types it asserts are the types
the records really hand back.  It is run by ``test_typing.py``, not imported.
"""

import dataclasses
from typing import Any, assert_type

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt
import numpy as np
import numpy.typing as npt
import vorlane.kestrin.mesh as mesh_module
from matplotlib.axes import Axes
from matplotlib.figure import Figure
from scipy import sparse
from vorlane.kestrin.mesh import KsEvaluator, KsFEM, KsMesh, KsSegment

# The module's NumPy and SciPy imports are reachable through it.
assert mesh_module.np is np
assert mesh_module.sparse is sparse
assert mesh_module.np.int64 is np.int64

# Segments: the constructor takes array-likes and stores arrays.
boundary = KsSegment(
    [[0.0, 0.0], [1.0, 0.0], [1.0, 1.0]],
    [[0, 1], [1, 2]],
    grp=np.array([1, 1]),
    crs="EPSG:32632",
)
interior = KsSegment(loc=np.zeros((2, 2)), idx=np.array([[0, 1]]), is_bnd=False)

seg_loc: npt.NDArray[Any] = boundary.loc
assert seg_loc.dtype == np.float64
assert_type(boundary.is_bnd, bool)
assert_type(boundary.crs, str | None)
assert_type(boundary.n_vertices, int)
assert_type(boundary.n_edges, int)
assert (boundary.n_vertices, boundary.n_edges) == (3, 2)
segment_dict = boundary.to_dict()
assert_type(segment_dict, dict[str, Any])
assert list(segment_dict) == ["loc", "idx", "is_bnd", "grp", "crs"]

flipped = dataclasses.replace(boundary, is_bnd=False)
assert_type(flipped, KsSegment)
assert flipped.is_bnd is False

match interior:
    case KsSegment(_, _, is_bnd):
        assert_type(is_bnd, bool)
        assert is_bnd is False

# Meshes: defaults for the optional fields, counts, extents, text forms.
mesh = KsMesh(
    [[0, 0], [1, 0], [0, 1], [1, 1]],
    [[0, 1, 2], [1, 3, 2]],
    segm_bnd=[boundary],
    segm_int=[interior],
    crs="EPSG:32632",
    meta={"source": "usage"},
)
assert_type(mesh.segm_bnd, list[KsSegment])
assert_type(mesh.manifold, str)
assert_type(mesh.meta, dict[str, Any])
assert_type(mesh.n, int)
assert_type(mesh.n_triangle, int)
assert_type(mesh.n_edge, int)
assert_type(mesh.dim, int)
assert (mesh.n, mesh.n_triangle, mesh.n_edge, mesh.dim) == (4, 2, 0, 2)
tv: npt.NDArray[Any] = mesh.tv
assert tv.dtype == np.int64

bbox = mesh.bbox
assert_type(bbox, dict[str, tuple[float, float]])
x_min, x_max = bbox["x"]
assert_type(x_min, float)
assert isinstance(x_min, float) and isinstance(x_max, float)
assert (x_min, x_max) == (0.0, 1.0)

summary = mesh.summary()
assert_type(summary, str)
assert summary.splitlines()[0] == "KsMesh:"
assert_type(repr(mesh), str)
mesh_dict = mesh.to_dict()
assert_type(mesh_dict, dict[str, Any])
assert mesh_dict["n"] == 4

# Records compare by their fields; one-element arrays compare alike on every
# Python (3.13's generated __eq__ compares the fields one by one).
point = KsSegment(np.array([1.0]), np.array([0]))
same = KsSegment(point.loc, point.idx, point.is_bnd, point.grp, point.crs)
assert_type(same == point, bool)
assert same == point

# Drawing into a figure of its own (no pyplot state, nothing shown).
figure = Figure()
axes = figure.add_subplot()
fig, ax = mesh.plot(
    locs=np.array([[0.25, 0.25], [0.75, 0.5]]),
    ax=axes,
    title="Study area",
    show=False,
    mesh_color="#000000",
    vertex_color="k",
    data_color="tab:red",
    mesh_linewidth=0.5,
    mesh_alpha=1.0,
    vertex_size=2.0,
    vertex_alpha=1.0,
    data_size=20,
    figsize=(4.0, 3.0),
)
assert_type(ax, Axes)
assert ax is axes and fig is figure
assert ax.get_title() == "Study area\n4 vertices, 2 triangles"

# Without axes the mesh makes its own pyplot figure of the requested size.
new_fig, new_ax = mesh.plot(show=False, figsize=(3, 2))
assert isinstance(new_fig, Figure) and isinstance(new_ax, Axes)
assert tuple(new_fig.get_size_inches()) == (3.0, 2.0)
plt.close(new_fig)

# Finite-element matrices: stored as given, counted, summarised.
mass = sparse.csr_matrix(np.eye(3))
fem = KsFEM(
    c0=np.full(3, 1 / 3),
    c1=mass,
    g1=mass,
    va=np.full(3, 1 / 3),
    ta=np.array([0.5]),
    g2=mass,
)
assert_type(fem.order, int)
assert_type(fem.n, int)
assert_type(fem.n_triangle, int)
assert (fem.n, fem.n_triangle, fem.order) == (3, 1, 2)
if fem.g2 is not None:
    stored_entries: int = fem.g2.nnz
    assert stored_entries == 3
assert_type(fem.summary(), str)
assert_type(fem.to_dict(), dict[str, Any])
assert repr(fem) == "KsFEM(n=3, n_triangle=1, order=2)"

# Grid evaluators: shape and size come from the grid axes.
evaluator = KsEvaluator(
    x=np.linspace(0.0, 1.0, 3),
    y=np.linspace(0.0, 2.5, 2),
    proj_A=sparse.csr_matrix((6, 4)),
    xlim=(0.0, 1.0),
    ylim=(0.0, 2.5),
    dims=(3, 2),
    lattice_loc=np.zeros((6, 2)),
)
assert_type(evaluator.xlim, tuple[float, float])
assert_type(evaluator.dims, tuple[int, int])
nx, ny = evaluator.shape
assert_type(nx, int)
assert (nx, ny) == (3, 2)
assert_type(evaluator.n_grid, int)
assert evaluator.n_grid == 6
assert_type(evaluator.summary(), str)
assert_type(evaluator.to_dict(), dict[str, Any])
assert repr(evaluator) == "KsEvaluator(dims=(3, 2), xlim=(0.0, 1.0), ylim=(0.0, 2.5))"
