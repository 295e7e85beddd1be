"""Records of each class and what the behaviour tests compare them with.

- Reference errors: the exception an action raises, or the outcome of an
  action as a comparable value (``described_outcome``: arrays and sparse
  matrices by content).
- Small valid records of each class, the FEM and evaluator records of the
  behaviour tests (any field replaceable by keyword), the records the
  shortcut tests build alike on both implementations, and records with real
  content together with the ``asdict`` form of each.
- Field checks: the fields of a record still the very objects they were, the
  members that fail and the ones that still work.
- Floats compared as the same float (NaN matching NaN, the sign of a zero).
- The record classes left as found when pickling or copying caches
  ``__slotnames__`` on them.

The stand-ins the tests put into fields are in ``stand_ins.py``; the texts the
records show are in ``texts.py``; what a worker process must import by name is
in ``pool_helpers.py``.
"""

import contextlib
import math

import numpy as np
from pool_helpers import MeshHandle
from scipy import sparse
from texts import CLASS_NAMES

# --- reference errors -------------------------------------------------------------------


def raised(action):
    """The exception that ``action()`` raises (the reference error to compare with)."""
    try:
        action()
    except Exception as error:  # noqa: BLE001 - any error is the reference
        return error
    raise AssertionError("the reference action raised nothing")


def outcome(action, describe=None):
    """("ok", value) or ("raised", type, text) of ``action()``, the value passed through
    ``describe`` when given; nothing holds on to the exception."""
    try:
        value = action()
    except Exception as error:  # noqa: BLE001 - the error is what is compared
        return ("raised", type(error), str(error))
    return ("ok", value if describe is None else describe(value))


def described(value):
    """What a result shows: arrays by dtype, shape and bytes, sparse matrices by shape and stored
    count, lists and dictionaries item by item, any other value as it is."""
    if isinstance(value, dict):
        return {key: described(item) for key, item in value.items()}
    if isinstance(value, list):
        return [described(item) for item in value]
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape, value.tobytes())
    if sparse.issparse(value):
        return ("sparse", value.shape, value.nnz)
    return value


def described_outcome(action):
    """``outcome`` of ``action()``, with its value ``described``."""
    return outcome(action, described)


# --- small records of each class ---------------------------------------------------------


def square(impl, **fields):
    """Four vertices, two triangles, five edges; x from 0 to 1, y from 0 to 2.5."""
    return impl.KsMesh(
        [[0, 0], [1, 0], [1, 2.5], [0, 2.5]],
        [[0, 1, 2], [0, 2, 3]],
        vv=[[0, 1], [1, 2], [2, 3], [3, 0], [0, 2]],
        **fields,
    )


def make_record(module, class_name):
    """A small valid record of each class."""
    if class_name == "KsSegment":
        return module.KsSegment([[0.0, 0.0], [1.0, 0.0]], [[0, 1]])
    if class_name == "KsMesh":
        return module.KsMesh([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]], [[0, 1, 2]])
    if class_name == "KsEvaluator":
        return module.KsEvaluator(
            x=np.linspace(0.0, 1.0, 3),
            y=np.linspace(0.0, 1.0, 2),
            proj_A=sparse.csr_matrix((6, 3)),
            xlim=(0.0, 1.0),
            ylim=(0.0, 1.0),
            dims=(3, 2),
            lattice_loc=np.zeros((6, 2)),
        )
    return module.KsFEM(
        c0=np.ones(3),
        c1=sparse.csr_matrix(np.eye(3)),
        g1=sparse.csr_matrix(np.eye(3)),
        va=np.ones(3),
        ta=np.ones(1),
    )


FEM_FIELDS = ("c0", "c1", "g1", "va", "ta", "order", "g2")
EVALUATOR_FIELDS = ("x", "y", "proj_A", "xlim", "ylim", "dims", "lattice_loc")


def csr_with_nnz(n, nnz):
    """An n x n CSR matrix with exactly ``nnz`` stored entries."""
    dense = np.zeros(n * n)
    dense[:nnz] = np.arange(1, nnz + 1)
    return sparse.csr_matrix(dense.reshape(n, n))


def make_fem(impl, **overrides):
    """Three vertices (c0 summing to 1), one triangle, c1 with 9 and g1 with 7
    stored entries; any field can be replaced by keyword."""
    args = dict(
        c0=np.array([0.25, 0.25, 0.5]),
        c1=csr_with_nnz(3, 9),
        g1=csr_with_nnz(3, 7),
        va=np.array([0.25, 0.25, 0.5]),
        ta=np.array([0.5]),
    )
    args.update(overrides)
    return impl.KsFEM(**args)


def projection(n_grid, n_vertices, nnz):
    """A CSR matrix of the given shape with exactly ``nnz`` stored entries."""
    dense = np.zeros(n_grid * n_vertices)
    dense[:nnz] = 1.0
    return sparse.csr_matrix(dense.reshape(n_grid, n_vertices))


def make_evaluator(impl, **overrides):
    """A 3 x 2 grid over [0, 1] x [0, 2.5] projected from 10 mesh vertices."""
    x = np.linspace(0.0, 1.0, 3)
    y = np.linspace(0.0, 2.5, 2)
    args = dict(
        x=x,
        y=y,
        proj_A=projection(6, 10, 18),
        xlim=(0.0, 1.0),
        ylim=(0.0, 2.5),
        dims=(3, 2),
        lattice_loc=np.array([(xi, yi) for yi in y for xi in x]),
    )
    args.update(overrides)
    return impl.KsEvaluator(**args)


# --- records with real content, with the asdict form of each -------------------------

CRS = "EPSG:32632"


def bare_segment(impl):
    loc = np.array([[0.0, 0.0], [1.0, 0.0]])
    idx = np.array([[0, 1]], dtype=np.int64)
    record = impl.KsSegment(loc, idx)
    return record, {"loc": loc, "idx": idx, "is_bnd": True, "grp": None, "crs": None}


def full_segment(impl):
    loc = np.array([[0.0, 0.0], [2.5, 0.0], [2.5, 1.0]])
    idx = np.array([[0, 1], [1, 2]], dtype=np.int64)
    grp = np.array([4, 7], dtype=np.int64)
    record = impl.KsSegment(loc, idx, False, grp, CRS)
    return record, {"loc": loc, "idx": idx, "is_bnd": False, "grp": grp, "crs": CRS}


def full_mesh(impl):
    loc = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
    tv = np.array([[0, 1, 2], [0, 2, 3]], dtype=np.int64)
    vv = np.array([[0, 1], [1, 2], [2, 3], [3, 0], [0, 2]], dtype=np.int64)
    tt = np.array([[-1, -1, 1], [-1, 0, -1]], dtype=np.int64)
    boundary_idx = np.array([[0, 1], [1, 2], [2, 3], [3, 0]], dtype=np.int64)
    interior_loc = np.array([[0.25, 0.25], [0.75, 0.75]])
    interior_idx = np.array([[0, 1]], dtype=np.int64)
    interior_grp = np.array([2], dtype=np.int64)
    # the boundary segment holds the mesh's own coordinate array
    boundary = impl.KsSegment(loc, boundary_idx, crs=CRS)
    interior = impl.KsSegment(interior_loc, interior_idx, False, interior_grp)
    meta = {
        "max_edge": [0.1, 0.4],
        "cutoff": 0.05,
        "offset": (1.0, -1.0),
        "refine": {"min_angle": 21, "weights": np.linspace(0.0, 1.0, 4), "steps": [1, {"mode": "fast"}]},
        "label": "kestrin",
        "converged": True,
    }
    handle = MeshHandle("mesh-17", (4, 2))
    record = impl.KsMesh(loc, tv, vv, tt, [boundary], [interior], "R2", CRS, meta, handle)
    expected = {
        "loc": loc,
        "tv": tv,
        "vv": vv,
        "tt": tt,
        "segm_bnd": [{"loc": loc, "idx": boundary_idx, "is_bnd": True, "grp": None, "crs": CRS}],
        "segm_int": [
            {"loc": interior_loc, "idx": interior_idx, "is_bnd": False, "grp": interior_grp, "crs": None}
        ],
        "manifold": "R2",
        "crs": CRS,
        "meta": meta,
        "_r_mesh": handle,
    }
    return record, expected


def sphere_mesh(impl):
    """Three-dimensional, built from a float32 array and lists, every optional field left out."""
    loc = np.array([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0], [-1.0, 0.0, 0.0]], dtype=np.float32)
    record = impl.KsMesh(loc, [[0, 1, 2], [1, 3, 2]], manifold="S2")
    expected = {
        "loc": loc.astype(np.float64),
        "tv": np.array([[0, 1, 2], [1, 3, 2]], dtype=np.int64),
        "vv": np.empty((0, 2), dtype=np.int64),
        "tt": np.empty((0, 3), dtype=np.int64),
        "segm_bnd": [],
        "segm_int": [],
        "manifold": "S2",
        "crs": None,
        "meta": {},
        "_r_mesh": None,
    }
    return record, expected


def evaluator(impl):
    x = np.linspace(0.0, 1.0, 3)
    y = np.linspace(0.0, 2.5, 2)
    lattice_loc = np.array([[xi, yj] for yj in y for xi in x])
    dense = np.zeros((6, 4))
    dense[np.arange(6), [0, 1, 1, 2, 3, 3]] = [1.0, 0.5, 0.5, 1.0, 0.25, 0.75]
    proj_A = sparse.csr_matrix(dense)
    record = impl.KsEvaluator(x, y, proj_A, (0.0, 1.0), (0.0, 2.5), (3, 2), lattice_loc)
    expected = {
        "x": x,
        "y": y,
        "proj_A": proj_A,
        "xlim": (0.0, 1.0),
        "ylim": (0.0, 2.5),
        "dims": (3, 2),
        "lattice_loc": lattice_loc,
    }
    return record, expected


def fem_matrices():
    mass = (
        np.array([[2.0, 1.0, 0.0, 1.0], [1.0, 2.0, 1.0, 0.0], [0.0, 1.0, 2.0, 1.0], [1.0, 0.0, 1.0, 2.0]])
        / 24
    )
    stiffness = np.array(
        [[2.0, -1.0, 0.0, -1.0], [-1.0, 2.0, -1.0, 0.0], [0.0, -1.0, 2.0, -1.0], [-1.0, 0.0, -1.0, 2.0]]
    )
    return mass, stiffness


def fem_with_g2(impl):
    mass, stiffness = fem_matrices()
    c0, c1, g1 = mass.sum(axis=1), sparse.csr_matrix(mass), sparse.csr_matrix(stiffness)
    va, ta = np.full(4, 0.25), np.array([0.5, 0.5])
    g2 = sparse.csr_matrix(stiffness @ stiffness)
    record = impl.KsFEM(c0, c1, g1, va, ta, 2, g2)
    return record, {"c0": c0, "c1": c1, "g1": g1, "va": va, "ta": ta, "order": 2, "g2": g2}


def fem_without_g2(impl):
    mass, stiffness = fem_matrices()
    c0, c1, g1 = mass.sum(axis=1), sparse.csr_matrix(mass), sparse.csr_matrix(stiffness)
    va, ta = np.full(4, 0.25), np.array([0.5, 0.5])
    record = impl.KsFEM(c0, c1, g1, va, ta, order=1)
    return record, {"c0": c0, "c1": c1, "g1": g1, "va": va, "ta": ta, "order": 1, "g2": None}


def fem_of(impl, **fields):
    """Three vertices with unit masses and identity matrices, one triangle; ``order`` and ``g2``
    by keyword."""
    c1 = sparse.csr_matrix(np.eye(3))
    return impl.KsFEM(np.ones(3), c1, c1, np.ones(3), np.ones(1), **fields)


def segment_of(impl, **fields):
    """Two vertices at the origin, one edge; the optional fields by keyword."""
    return impl.KsSegment(np.zeros((2, 2)), np.zeros((1, 2), dtype=np.int64), **fields)


def mesh_of(impl, **fields):
    """Three vertices at the origin, one triangle; the optional fields by keyword."""
    return impl.KsMesh(np.zeros((3, 2)), np.array([[0, 1, 2]]), **fields)


# --- fields and floats -------------------------------------------------------------------


def field_values(record, names):
    return [getattr(record, name) for name in names]


def assert_fields_are(record, names, originals):
    """Every field still holds the very object it held before."""
    for name, before, after in zip(names, originals, field_values(record, names)):
        assert after is before, name


def use(record, member):
    if member == "repr":
        return repr(record)
    value = getattr(record, member)
    return value() if member in ("to_dict", "summary") else value


def assert_only_these_fail(record, names, members, failing, check):
    """The members in `failing` raise (`check` looks at each raising call),
    every other member works, and no field changes."""
    before = field_values(record, names)
    for member in failing:
        check(member, lambda: use(record, member))
    for member in members:
        if member not in failing:
            use(record, member)
    assert_fields_are(record, names, before)


def same_float(a, b):
    """The same float: NaN matching NaN and the sign of a zero matching."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


def assert_same_floats(actual, expected):
    """Floats, each the same float as the one expected at its place (``same_float``)."""
    assert len(actual) == len(expected)
    for got, want in zip(actual, expected):
        assert type(got) is float
        assert same_float(got, want), (got, want)


# --- the record classes left as found ----------------------------------------------------


@contextlib.contextmanager
def slotnames_left_as_found(*modules):
    """Pickling or copying a record caches ``__slotnames__`` on its class (copyreg); other
    tests compare the classes' namespaces with the model's, so a cache made inside goes."""
    classes = [getattr(module, name) for module in modules for name in CLASS_NAMES]
    cached = [cls for cls in classes if "__slotnames__" in vars(cls)]
    try:
        yield
    finally:
        for cls in classes:
            if cls not in cached and "__slotnames__" in vars(cls):
                del cls.__slotnames__
