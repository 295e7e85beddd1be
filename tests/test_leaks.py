"""No operation of the extension leaks or over-releases a reference.

Each operation (successful calls and every kind of failing call) runs many
times in this process; afterwards the interpreter's count of allocated
memory blocks must not have grown with the number of calls, and the
reference counts of the objects involved must be what they were.
"""

import ctypes
import gc
import os

import numpy as np
import pytest
from scipy import sparse

pytestmark = pytest.mark.skipif(
    os.environ.get("PYTHONMALLOC", "") not in ("", "pymalloc"),
    reason="the allocated-block count is kept by the interpreter's own allocator only",
)

ROUNDS = 2
CALLS = 200


class BadSegment:
    def to_dict(self):
        raise KeyError("segment")


class Axes:
    """Accepts every drawing call of KsMesh.plot and records nothing."""

    def get_figure(self):
        return "figure"

    def _draw(self, *args, **kwargs):
        return None

    triplot = plot = scatter = legend = set_aspect = _draw
    set_title = set_xlabel = set_ylabel = _draw


def run(operation):
    """Calls `operation` once; an exception is part of the operation."""
    try:
        operation()
    except Exception:  # noqa: BLE001 - the failing paths are checked too
        pass


def repeated(operation):
    def calls():
        for _ in range(CALLS):
            run(operation)

    return calls


def assert_repeats_keep_nothing(operation, watched):
    calls = repeated(operation)
    calls()  # warm caches, freelists and interned texts
    gc.collect()
    watch = LeakWatch(watched)
    growth = [allocated_block_growth(calls, 1) for _ in range(ROUNDS)]
    # One block kept per call would grow every round by CALLS; caches that
    # fill once do not grow every round.
    assert min(growth) < CALLS // 4, f"allocated blocks grew by {growth} per {CALLS} calls"
    watch.assert_clean()


def build_records(mesh):
    rng = np.random.default_rng(7)
    loc = rng.random((50, 2))
    tv = rng.integers(0, 50, (80, 3))
    seg = mesh.KsSegment(loc[:4], np.array([[0, 1], [1, 2], [2, 3]]), grp=np.arange(3), crs="EPSG:4326")
    m = mesh.KsMesh(
        loc,
        tv,
        vv=rng.integers(0, 50, (120, 2)),
        segm_bnd=[seg],
        segm_int=[seg],
        crs="EPSG:3857",
        meta={"k": 1},
    )
    m3 = mesh.KsMesh(rng.random((30, 3)), tv)
    c1 = sparse.csr_matrix(np.eye(5))
    fem = mesh.KsFEM(np.ones(5), c1, c1, np.ones(5), np.ones(3), order=2, g2=c1)
    ev = mesh.KsEvaluator(
        np.arange(3.0),
        np.arange(2.0),
        sparse.csr_matrix(np.ones((6, 5))),
        (0.0, 1.0),
        (0.0, 2.5),
        (3, 2),
        np.zeros((6, 2)),
    )
    return {"loc": loc, "tv": tv, "seg": seg, "mesh": m, "mesh3": m3, "fem": fem, "ev": ev, "c1": c1}


def broken(record, **fields):
    """A copy of `record` with some fields replaced (no conversion runs)."""
    clone = object.__new__(type(record))
    clone.__dict__.update(record.__dict__)
    clone.__dict__.update(fields)
    return clone


def operations(mesh, r):
    """(name, operation, objects whose reference counts must not change)."""
    M, S = mesh.KsMesh, mesh.KsSegment
    loc, tv, seg, m, m3, fem, ev = r["loc"], r["tv"], r["seg"], r["mesh"], r["mesh3"], r["fem"], r["ev"]
    nan_loc = loc.copy()
    nan_loc[3, 1] = np.nan
    zero_loc = loc.copy()
    zero_loc[:2, 0] = [0.0, -0.0]
    hostile = Unusable()
    i32 = tv.astype(np.int32)
    yield "segment from arrays", lambda: S(loc, tv[:, :2]), [loc, tv]
    yield "segment from lists", lambda: S([[0.0, 1.0]], [[0, 1]]), []
    yield "segment from int32", lambda: S(loc, i32[:, :2]), [loc, i32]
    yield "segment ragged", lambda: S([[0.0], [1.0, 2.0]], [[0, 1]]), []
    yield "segment counts", lambda: (seg.n_vertices, seg.n_edges), [seg]
    yield "segment zero-dim", lambda: broken(seg, loc=np.float64(1.0)).n_vertices, [seg]
    yield "segment no shape", lambda: broken(seg, idx=[[0, 1]]).n_edges, [seg]
    yield "segment to_dict", seg.to_dict, [seg, seg.grp, seg.loc]
    yield "segment repr", lambda: repr(seg), [seg]
    yield "mesh defaults", lambda: M(loc, tv), [loc, tv]
    yield (
        "mesh full",
        lambda: M(loc, i32, vv=[[0, 1]], tt=tv, segm_bnd=[seg], crs="x", meta={}, _r_mesh=seg),
        [loc, i32, tv, seg],
    )
    yield "mesh bad tv", lambda: M(loc, [[0, 1], [2]]), [loc]
    yield "mesh counts", lambda: (m.n, m.n_triangle, m.n_edge, m.dim, m3.dim), [m, m3]
    yield "mesh one-dim", lambda: broken(m, loc=np.arange(3.0)).dim, [m]
    yield "mesh bbox", lambda: m.bbox, [m, loc]
    yield "mesh bbox 3-d", lambda: m3.bbox, [m3]
    yield "mesh bbox NaN", lambda: broken(m, loc=nan_loc).bbox, [m, nan_loc]
    yield "mesh bbox zeros", lambda: broken(m, loc=zero_loc).bbox, [m, zero_loc]
    yield "mesh bbox Fortran", lambda: broken(m, loc=np.asfortranarray(loc)).bbox, [m]
    yield "mesh bbox list", lambda: broken(m, loc=[[0.0, 1.0]]).bbox, [m]
    yield "mesh bbox empty", lambda: broken(m, loc=np.empty((0, 2))).bbox, [m]
    yield "mesh bbox one-dim", lambda: broken(m, loc=np.arange(3.0)).bbox, [m]
    yield "mesh to_dict", m.to_dict, [m, seg, m.meta, m.loc]
    yield "mesh to_dict bad segment", lambda: broken(m, segm_bnd=[seg, BadSegment()]).to_dict(), [m, seg]
    yield "mesh to_dict not iterable", lambda: broken(m, segm_int=5).to_dict(), [m]
    yield "mesh summary", m.summary, [m, seg]
    yield "mesh summary 3-d", m3.summary, [m3]
    yield "mesh summary format raises", lambda: broken(m, manifold=hostile).summary(), [m, hostile]
    yield "mesh summary truth raises", lambda: broken(m, crs=hostile).summary(), [m, hostile]
    yield "mesh summary non-ascii", lambda: broken(m, manifold="Ré2 ∑ 😀").summary(), [m]
    yield "mesh repr", lambda: repr(m), [m]
    yield "mesh repr shape raises", lambda: repr(broken(m, loc=hostile)), [m, hostile]
    axes = Axes()
    yield "mesh plot", lambda: m.plot(locs=loc[:5], ax=axes, title="t", show=False), [m, axes, loc]
    yield "mesh plot no axes", lambda: m.plot(ax=False), [m]
    yield "mesh plot bad locs", lambda: m.plot(locs=[[0.0, 1.0]], ax=axes, show=False), [m, axes]
    yield "mesh plot title raises", lambda: m.plot(ax=axes, title=hostile, show=False), [m, axes, hostile]
    yield "default factory", lambda: M.__dataclass_fields__["vv"].default_factory(), []
    yield "default factory with argument", lambda: M.__dataclass_fields__["tt"].default_factory(1), []
    yield (
        "fem members",
        lambda: (fem.n, fem.n_triangle, fem.to_dict(), fem.summary(), repr(fem)),
        [fem, r["c1"]],
    )
    yield "fem no length", lambda: broken(fem, c0=None).summary(), [fem]
    yield "fem sum refuses format", lambda: broken(fem, c0=np.array(["a"], dtype=object)).summary(), [fem]
    yield "fem matrix without nnz", lambda: broken(fem, g1=np.eye(2)).summary(), [fem]
    yield "evaluator members", lambda: (ev.n_grid, ev.shape, ev.to_dict(), ev.summary(), repr(ev)), [ev]
    yield "evaluator short limits", lambda: broken(ev, xlim=(0.0,)).summary(), [ev]
    yield "evaluator limit format raises", lambda: broken(ev, ylim=(hostile, 1.0)).summary(), [ev, hostile]
    yield "too many arguments", lambda: m.summary(1), [m]
    yield "missing self", lambda: M.summary(), []
    yield "self by keyword", lambda: M.summary(self=m), [m]
    yield "unexpected keyword", lambda: m.to_dict(x=1), [m]
    yield "repeated keyword", lambda: m.to_dict(self=m), [m]
    yield "plot too many arguments", lambda: m.plot(*range(14)), [m]
    yield "integer rule converts", lambda: broken(seg, loc=np.empty((np.int64(3), 2))).n_vertices, [seg]
    yield "integer rule rejects", lambda: S.n_vertices.fget(broken(seg, loc=ShapeOnly(("a",)))), [seg]
    yield (
        "function attributes",
        lambda: (
            M.plot.__defaults__,
            M.plot.__annotations__,
            M.n.fget.__code__,
            M.summary.__reduce__(),
            M.n.fget.__reduce__(),
        ),
        [],
    )
    yield "bound method", lambda: m.summary.__func__, [m]


import vorlane.kestrin.mesh as extension  # noqa: E402
from leak_checks import LeakWatch, allocated_block_growth  # noqa: E402
from stand_ins import ShapeOnly, Unusable  # noqa: E402

OPERATIONS = {
    name: (operation, watched) for name, operation, watched in operations(extension, build_records(extension))
}


@pytest.mark.parametrize("name", list(OPERATIONS))
def test_operation_keeps_no_reference(name):
    operation, watched = OPERATIONS[name]
    assert_repeats_keep_nothing(operation, watched)


def keep_a_reference(obj):
    """What a missing Py_DECREF does: one more reference to ``obj``, never given back."""
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(obj))


@pytest.mark.parametrize(
    "leak, watched, finding",
    [
        ("reference", object(), "reference counts changed"),
        ("block", None, "allocated blocks grew"),
    ],
)
def test_the_check_finds_one_reference_or_one_block_kept_per_call(leak, watched, finding):
    """The repetitions are enough to tell one reference or one memory block kept per call
    from what caches keep: a stand-in that keeps exactly that fails the check."""
    if leak == "reference":
        operation, objects = (lambda: keep_a_reference(watched)), [watched]
    else:
        operation, objects = (lambda: keep_a_reference(object())), []  # a new object, never freed
    with pytest.raises(AssertionError, match=finding):
        assert_repeats_keep_nothing(operation, objects)
