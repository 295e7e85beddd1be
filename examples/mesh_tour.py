"""A tour of the kestrin mesh records on a real triangular mesh.

The script triangulates a few thousand scattered points in a convex field site
(coordinates in kilometres), computes first-order finite-element matrices and a
grid projector on that mesh with NumPy and SciPy, and hands the results to the
four record classes of ``vorlane.kestrin.mesh``:

* ``KsSegment``   - the boundary of the site as one closed segment,
* ``KsMesh``      - vertices, triangles, edges, neighbours and the boundary,
* ``KsFEM``       - mass and stiffness matrices, vertex and triangle areas,
* ``KsEvaluator`` - a sparse projection from mesh vertices onto a regular grid.

It prints the records' summaries and reprs and saves a picture of the mesh
with a set of observation points.

With the package installed (``pip install ".[plot]"`` in the repository)::

    python examples/mesh_tour.py                 # writes examples/output/mesh_tour.png
    python examples/mesh_tour.py /tmp/tour.png   # or any other PNG path

The default picture path is relative to the repository root, wherever the
script is started from. It needs NumPy, SciPy and Matplotlib, no display, and
takes a few seconds; the fixed seed makes every run print the same.
"""

from __future__ import annotations

import argparse
import logging
from pathlib import Path

import matplotlib
import numpy as np
from scipy import sparse
from scipy.spatial import Delaunay
from vorlane.kestrin.mesh import KsEvaluator, KsFEM, KsMesh, KsSegment

# Draw off-screen. The backend must be chosen before pyplot is first imported,
# which happens inside KsMesh.plot.
matplotlib.use("Agg")

SEED = 20240611
SPACING_KM = 0.18  # target distance between neighbouring mesh vertices
GRID_STEP_KM = 0.1  # spacing of the regular output grid
N_OBSERVATIONS = 36
CRS = "+proj=utm +zone=32 +datum=WGS84 +units=km +no_defs"

# Corners of the field site in km, counter-clockwise. The site is convex, so
# the convex hull of the points - which is what Delaunay triangulates - is the
# site itself once points are placed along its boundary.
SITE = np.array([[0.0, 2.0], [4.0, 0.0], [11.0, 1.0], [12.0, 6.0], [7.5, 9.0], [1.0, 7.5]])


def cross2(u: np.ndarray, v: np.ndarray) -> np.ndarray:
    """Returns the z component of u x v for arrays of 2-D vectors (..., 2)."""
    return u[..., 0] * v[..., 1] - u[..., 1] * v[..., 0]


def polygon_area(poly: np.ndarray) -> float:
    """Returns the area of a simple polygon given by its corners (shoelace formula)."""
    x, y = poly[:, 0], poly[:, 1]
    return 0.5 * float(np.sum(x * np.roll(y, -1) - np.roll(x, -1) * y))


def inside_site(points: np.ndarray, margin: float = 0.0) -> np.ndarray:
    """Returns a mask of the points inside SITE, at least `margin` from each side."""
    side = np.roll(SITE, -1, axis=0) - SITE
    rel = points[:, None, :] - SITE[None, :, :]
    # Signed distance to each side's line; positive on the inner (left) side.
    dist = cross2(side[None, :, :], rel) / np.hypot(side[:, 0], side[:, 1])
    return np.all(dist >= margin, axis=1)


def build_mesh(rng: np.random.Generator):
    """Returns (loc, tv, tt, vv, bnd, delaunay) for a Delaunay mesh of SITE.

    loc (n, 2) float64 vertex coordinates in km; tv (n_tri, 3) int64 corners,
    counter-clockwise; tt (n_tri, 3) int64 neighbours, tt[i, k] being the
    triangle across the edge opposite corner tv[i, k] (-1 on the boundary);
    vv (n_edges, 2) int64 unique undirected edges (lower index first); bnd the
    mesh vertex indices of the boundary in counter-clockwise order; delaunay
    the scipy.spatial.Delaunay object, used later to locate grid points.
    """
    # Boundary points: evenly spaced along every side, corners included once.
    side_points = []
    for a, b in zip(SITE, np.roll(SITE, -1, axis=0), strict=True):
        n_steps = max(1, int(np.ceil(np.hypot(*(b - a)) / SPACING_KM)))
        t = np.arange(n_steps)[:, None] / n_steps
        side_points.append(a + t * (b - a))
    boundary = np.vstack(side_points)

    # Interior points: a jittered square lattice, kept half a spacing away
    # from the boundary so that no sliver triangles form along it.
    lo, hi = SITE.min(axis=0), SITE.max(axis=0)
    gx, gy = np.meshgrid(
        np.arange(lo[0], hi[0] + SPACING_KM, SPACING_KM),
        np.arange(lo[1], hi[1] + SPACING_KM, SPACING_KM),
    )
    lattice = np.column_stack([gx.ravel(), gy.ravel()])
    lattice += rng.uniform(-0.35, 0.35, size=lattice.shape) * SPACING_KM
    interior = lattice[inside_site(lattice, margin=0.5 * SPACING_KM)]

    loc = np.vstack([boundary, interior]).astype(np.float64)
    delaunay = Delaunay(loc)

    # Delaunay.neighbors[i, k] is the simplex opposite simplices[i, k]; turning
    # a clockwise triangle round swaps two corners, so swap the same two
    # neighbour columns to keep that pairing.
    tv = delaunay.simplices.astype(np.int64)
    tt = delaunay.neighbors.astype(np.int64)
    p = loc[tv]
    cw = cross2(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]) < 0
    tv[cw] = tv[cw][:, [0, 2, 1]]
    tt[cw] = tt[cw][:, [0, 2, 1]]

    # Every triangle side once, as (lower index, higher index).
    sides = tv[:, [1, 2, 2, 0, 0, 1]].reshape(-1, 2)  # side k is opposite corner k
    vv = np.unique(np.sort(sides, axis=1), axis=0)

    # Boundary sides are those without a neighbour. Taken from counter-clockwise
    # triangles they run counter-clockwise round the site, so following each
    # side's end to the next side's start walks the boundary in order.
    open_sides = sides[tt.reshape(-1) == -1]
    successor = dict(open_sides.tolist())  # start vertex -> end vertex
    bnd = [int(open_sides[:, 0].min())]
    while len(bnd) < len(successor):
        bnd.append(successor[bnd[-1]])
    bnd = np.array(bnd, dtype=np.int64)
    return loc, tv, tt, vv, bnd, delaunay


def fem_matrices(loc: np.ndarray, tv: np.ndarray):
    """Returns (c0, c1, g1, va, ta, g2): P1 finite-element matrices on the mesh.

    ta triangle areas; c1 the full mass matrix; c0 its row sums (the lumped
    mass, a 1-D array); va the barycentric dual area of every vertex; g1 the
    stiffness matrix; g2 = g1 diag(1/c0) g1. All matrices are (n, n) CSR.
    """
    n = len(loc)
    p = loc[tv]  # (n_tri, 3 corners, 2 coordinates)
    ta = 0.5 * cross2(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])  # > 0: counter-clockwise
    # Side vector opposite each corner k: from corner k+1 to corner k+2.
    e = p[:, [2, 0, 1]] - p[:, [1, 2, 0]]

    rows = np.repeat(tv, 3, axis=1).ravel()  # corner j of the pair (j, k)
    cols = np.tile(tv, (1, 3)).ravel()  # corner k of the pair (j, k)

    # Mass: area/6 for a corner with itself, area/12 for two different corners.
    local_mass = (np.ones((3, 3)) + np.eye(3)) / 12.0
    c1_data = (ta[:, None, None] * local_mass).ravel()
    c1 = sparse.coo_matrix((c1_data, (rows, cols)), shape=(n, n)).tocsr()

    # Stiffness: grad(phi_j) . grad(phi_k) * area = (e_j . e_k) / (4 * area).
    g1_data = (np.einsum("tjd,tkd->tjk", e, e) / (4.0 * ta[:, None, None])).ravel()
    g1 = sparse.coo_matrix((g1_data, (rows, cols)), shape=(n, n)).tocsr()

    c0 = np.asarray(c1.sum(axis=1)).ravel()
    # Each triangle gives a third of its area to each of its corners.
    va = np.bincount(tv.ravel(), weights=np.repeat(ta / 3.0, 3), minlength=n)
    g2 = (g1 @ sparse.diags(1.0 / c0) @ g1).tocsr()
    return c0, c1, g1, va, ta, g2


def grid_projector(delaunay: Delaunay, n_vertices: int, xlim, ylim, step: float):
    """Returns (x, y, lattice_loc, proj_A) for a regular grid over xlim x ylim.

    Grid points are ordered with y varying fastest, so proj_A @ f reshapes to
    (len(x), len(y)). Row i of proj_A holds the barycentric weights of grid
    point i in the triangle containing it; rows of points off the mesh are empty.
    """
    x = np.arange(xlim[0], xlim[1] + 0.5 * step, step)
    y = np.arange(ylim[0], ylim[1] + 0.5 * step, step)
    gx, gy = np.meshgrid(x, y, indexing="ij")
    lattice_loc = np.column_stack([gx.ravel(), gy.ravel()])

    simplex = delaunay.find_simplex(lattice_loc)
    found = simplex >= 0
    pts, s = lattice_loc[found], simplex[found]
    # transform[s] maps a point to its first two barycentric coordinates in
    # simplex s; the third makes them sum to one.
    T = delaunay.transform[s]
    b = np.einsum("pij,pj->pi", T[:, :2, :], pts - T[:, 2, :])
    weights = np.column_stack([b, 1.0 - b.sum(axis=1)])

    indptr = np.concatenate([[0], np.cumsum(np.where(found, 3, 0))])
    proj_A = sparse.csr_matrix(
        (weights.ravel(), delaunay.simplices[s].ravel(), indptr),
        shape=(len(lattice_loc), n_vertices),
    )
    return x, y, lattice_loc, proj_A


def observation_points(rng: np.random.Generator, count: int) -> np.ndarray:
    """Returns `count` uniformly scattered points inside SITE, shape (count, 2)."""
    lo, hi = SITE.min(axis=0), SITE.max(axis=0)
    candidates = rng.uniform(lo, hi, size=(8 * count, 2))
    return candidates[inside_site(candidates, margin=0.3)][:count]


def main(argv=None) -> None:
    """Builds the four records, prints them and saves the mesh picture."""
    repo_root = Path(__file__).resolve().parents[1]
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "png",
        nargs="?",
        type=Path,
        default=repo_root / "examples" / "output" / "mesh_tour.png",
        help="where to save the mesh picture (default: %(default)s)",
    )
    args = parser.parse_args(argv)
    rng = np.random.default_rng(SEED)

    loc, tv, tt, vv, bnd, delaunay = build_mesh(rng)
    n_bnd = len(bnd)
    boundary = KsSegment(
        loc=loc[bnd],
        # Edge j joins boundary vertex j to the next one; the last closes the loop.
        idx=np.column_stack([np.arange(n_bnd), (np.arange(n_bnd) + 1) % n_bnd]),
        is_bnd=True,
        crs=CRS,
    )
    mesh = KsMesh(
        loc,
        tv,
        vv=vv,
        tt=tt,
        segm_bnd=[boundary],
        crs=CRS,
        meta={
            "generator": "scipy.spatial.Delaunay",
            "spacing_km": SPACING_KM,
            "seed": SEED,
            "boundary_vertices": bnd,
        },
    )

    c0, c1, g1, va, ta, g2 = fem_matrices(mesh.loc, mesh.tv)
    fem = KsFEM(c0, c1, g1, va, ta, order=2, g2=g2)

    box = mesh.bbox
    x, y, lattice_loc, proj_A = grid_projector(delaunay, mesh.n, box["x"], box["y"], GRID_STEP_KM)
    evaluator = KsEvaluator(
        x=x,
        y=y,
        proj_A=proj_A,
        xlim=(float(x[0]), float(x[-1])),
        ylim=(float(y[0]), float(y[-1])),
        dims=(len(x), len(y)),
        lattice_loc=lattice_loc,
    )

    for record in (mesh, fem, evaluator):
        print(record.summary())
        print()
    for record in (mesh, fem, evaluator):
        print(repr(record))

    # A smooth field at the vertices, mapped onto the grid by the projector;
    # grid points off the mesh have empty rows and come out as 0.
    field = np.sin(mesh.loc[:, 0] / 2.0) * np.cos(mesh.loc[:, 1] / 3.0)
    on_grid = (evaluator.proj_A @ field).reshape(evaluator.shape)
    covered = (np.diff(evaluator.proj_A.indptr) > 0).reshape(evaluator.shape)
    print()
    print(
        f"Projected a vertex field onto {int(covered.sum())} of "
        f"{evaluator.n_grid} grid points (the others lie off the mesh); "
        f"values there range over [{on_grid[covered].min():.4f}, "
        f"{on_grid[covered].max():.4f}]."
    )

    # The plot title asks for font weight 600; Matplotlib's bundled DejaVu Sans
    # has only regular and bold, so it falls back to bold and would log that.
    logging.getLogger("matplotlib.font_manager").setLevel(logging.ERROR)
    locs = observation_points(rng, N_OBSERVATIONS)
    fig, _ = mesh.plot(locs=locs, title="Field site mesh with observation locations", show=False)
    args.png.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(args.png, dpi=120, bbox_inches="tight")
    import matplotlib.pyplot as plt  # already loaded by plot(), with Agg

    plt.close(fig)
    print(f"Saved the mesh picture to {args.png}")


if __name__ == "__main__":
    main()
