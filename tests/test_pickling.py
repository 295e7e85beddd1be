"""Records survive pickling, copying, data-class replacement and asdict, and
travel to another process and back.

A record is an ordinary data-class instance: its state is its instance
dictionary and its class is found again by module and qualified name.  So a
record holding arrays, sparse matrices, segments, nested metadata and an
attached handle comes back from pickle (at every protocol), ``copy.deepcopy``
and a worker process with equal content, the same summary, repr and
dictionary keys, no part shared with the original and the sharing between its
own parts intact.  ``copy.copy`` and ``dataclasses.replace`` (from 3.13 on also
``copy.replace``) keep the very
field objects; ``replace`` runs the constructor again, so fields that are not
yet arrays of their dtype are converted.
"""

import concurrent.futures
import copy
import dataclasses
import gc
import multiprocessing
import pickle

import numpy as np
import pool_helpers
import pytest
from member_table import MEMBERS, member_function, member_id
from pool_helpers import MeshHandle
from records import bare_segment, evaluator, fem_with_g2, fem_without_g2, full_mesh, full_segment, sphere_mesh
from scipy import sparse
from texts import CLASS_NAMES

PROTOCOLS = list(range(pickle.HIGHEST_PROTOCOL + 1))


CASES = [bare_segment, full_segment, full_mesh, sphere_mesh, evaluator, fem_with_g2, fem_without_g2]
SUMMARY_CASES = [full_mesh, sphere_mesh, evaluator, fem_with_g2, fem_without_g2]


@pytest.fixture(params=CASES, ids=lambda build: build.__name__)
def case(request, impl):
    """A record with real content and its asdict form."""
    return request.param(impl)


# --- comparing a copy with its original ----------------------------------------------


def assert_same_content(copied, original):
    """Equal content part by part: arrays by value and dtype, sparse matrices by entries."""
    assert type(copied) is type(original)
    if isinstance(original, np.ndarray):
        assert (copied.shape, copied.dtype) == (original.shape, original.dtype)
        assert np.array_equal(copied, original)
    elif sparse.issparse(original):
        assert (copied.shape, copied.dtype, copied.format) == (
            original.shape,
            original.dtype,
            original.format,
        )
        assert (copied != original).nnz == 0
    elif dataclasses.is_dataclass(original):
        for field in dataclasses.fields(original):
            assert_same_content(getattr(copied, field.name), getattr(original, field.name))
    elif isinstance(original, (list, tuple)):
        assert len(copied) == len(original)
        for copied_item, original_item in zip(copied, original):
            assert_same_content(copied_item, original_item)
    elif isinstance(original, dict):
        assert list(copied) == list(original)
        for key in original:
            assert_same_content(copied[key], original[key])
    else:
        assert copied == original


def mutable_parts(value):
    """Every mutable object inside a record or a dict form, depth first."""
    if isinstance(value, (np.ndarray, MeshHandle)) or sparse.issparse(value):
        yield value
    elif dataclasses.is_dataclass(value):
        yield value
        for field in dataclasses.fields(value):
            yield from mutable_parts(getattr(value, field.name))
    elif isinstance(value, list):
        yield value
        for item in value:
            yield from mutable_parts(item)
    elif isinstance(value, dict):
        yield value
        for item in value.values():
            yield from mutable_parts(item)
    elif isinstance(value, tuple):
        for item in value:
            yield from mutable_parts(item)


def assert_nothing_shared(copied, original):
    original_ids = {id(part) for part in mutable_parts(original)}
    shared = [part for part in mutable_parts(copied) if id(part) in original_ids]
    assert shared == []


def sharing_pattern(value):
    """For each mutable part, the position where the same object first occurs."""
    first_seen = {}
    return [first_seen.setdefault(id(part), position) for position, part in enumerate(mutable_parts(value))]


def assert_same_texts(copied, original):
    assert repr(copied) == repr(original)
    assert list(copied.to_dict()) == list(original.to_dict())
    assert_same_content(copied.to_dict(), original.to_dict())
    if hasattr(original, "summary"):
        assert copied.summary() == original.summary()


def assert_independent_copy(copied, original):
    """A new record of the same class, equal in content, sharing nothing with the original."""
    assert type(copied) is type(original)
    assert copied is not original
    assert list(vars(copied)) == list(vars(original))
    assert_same_content(copied, original)
    assert_nothing_shared(copied, original)
    assert sharing_pattern(copied) == sharing_pattern(original)
    assert_same_texts(copied, original)


def assert_fields_shared_with(copied, original, *, except_for=()):
    """Every field of ``copied``, but those in ``except_for``, is the very object ``original`` holds."""
    for field in dataclasses.fields(original):
        if field.name not in except_for:
            assert getattr(copied, field.name) is getattr(original, field.name), field.name


# --- pickle and copy -----------------------------------------------------------------


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_pickle_round_trip_at_every_protocol(case, protocol):
    record, _ = case
    assert_independent_copy(pickle.loads(pickle.dumps(record, protocol)), record)


def test_deepcopy_copies_every_part(case):
    record, _ = case
    assert_independent_copy(copy.deepcopy(record), record)


def test_segment_sharing_the_mesh_coordinates_still_shares_them_after_copying(impl):
    record, _ = full_mesh(impl)
    assert record.segm_bnd[0].loc is record.loc
    for copied in [copy.deepcopy(record)] + [pickle.loads(pickle.dumps(record, p)) for p in PROTOCOLS]:
        assert copied.segm_bnd[0].loc is copied.loc
        assert copied.loc is not record.loc


def test_copy_copy_is_a_new_record_holding_the_same_objects(case):
    record, _ = case
    copied = copy.copy(record)
    assert type(copied) is type(record)
    assert copied is not record
    assert list(vars(copied)) == list(vars(record))
    assert_fields_shared_with(copied, record)
    assert_same_texts(copied, record)


def test_unpickled_record_is_independent_of_later_changes(impl):
    record, _ = full_mesh(impl)
    copied = pickle.loads(pickle.dumps(record))
    record.loc[0, 0] = -5.0
    record.segm_bnd.append(record.segm_int[0])
    record.meta["refine"]["weights"][:] = 9.0
    assert copied.loc[0, 0] == 0.0
    assert len(copied.segm_bnd) == 1
    assert np.array_equal(copied.meta["refine"]["weights"], np.linspace(0.0, 1.0, 4))
    assert copied.summary().splitlines()[-2:] == ["  Boundary segments: 1", "  Interior segments: 1"]


@pytest.mark.parametrize("row", [row for row in MEMBERS if row[2] == "method"], ids=member_id)
def test_methods_pickle_by_qualified_name(impl, row):
    function = member_function(impl, *row[:2])
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(function, protocol)) is function


@pytest.mark.parametrize("row", [row for row in MEMBERS if row[2] == "property"], ids=member_id)
def test_property_getters_pickle(mesh, row):
    getter = member_function(mesh, *row[:2])
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(getter, protocol)) is getter


def test_default_factories_do_not_pickle(impl):
    factory = impl.KsMesh.__dataclass_fields__["vv"].default_factory
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(factory)


@pytest.mark.parametrize("row", MEMBERS, ids=member_id)
def test_functions_copy_to_themselves_and_are_gc_tracked(impl, row):
    function = member_function(impl, *row[:2])
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function
    assert gc.is_tracked(function)


# --- dataclasses.replace -------------------------------------------------------------

# dataclasses.replace, and from 3.13 on copy.replace, which calls the
# __replace__ the decorator adds there.
REPLACERS = [dataclasses.replace] + ([copy.replace] if hasattr(copy, "replace") else [])


@pytest.fixture(params=REPLACERS, ids=lambda replacer: f"{replacer.__module__}.replace")
def replace(request):
    return request.param


def test_replace_without_changes_keeps_every_field_object(case, replace):
    # the constructor runs again, but arrays that already have their dtype are not copied
    record, _ = case
    replaced = replace(record)
    assert type(replaced) is type(record)
    assert replaced is not record
    assert_fields_shared_with(replaced, record)
    assert_same_texts(replaced, record)


MESH_SUMMARY_S2 = (
    "KsMesh:\n"
    "  Manifold: S2\n"
    "  Vertices: 4\n"
    "  Triangles: 2\n"
    "  Edges: 5\n"
    "  x range: [0.0000, 1.0000]\n"
    "  y range: [0.0000, 1.0000]\n"
    "  Boundary segments: 1\n"
    "  Interior segments: 1"
)

FEM_SUMMARY_ORDER_1 = (
    "KsFEM:\n"
    "  Vertices: 4\n"
    "  Triangles: 2\n"
    "  Order: 1\n"
    "  c0 (lumped mass): shape (4,), sum=0.6667\n"
    "  c1 (full mass): shape (4, 4), nnz=12\n"
    "  g1 (stiffness): shape (4, 4), nnz=12"
)

# (case, changes, what is read from the new record, what it reads)
CHANGED_FIELDS = [
    (full_mesh, {"crs": None, "manifold": "S2"}, lambda record: record.summary(), MESH_SUMMARY_S2),
    (
        full_mesh,
        {"_r_mesh": MeshHandle("mesh-18", (4, 2)), "meta": {"cutoff": 0.1}},
        lambda record: (record._r_mesh.name, record.to_dict()["meta"]),
        ("mesh-18", {"cutoff": 0.1}),
    ),
    (
        fem_with_g2,
        {"g2": None, "order": 1},
        lambda record: (record.summary(), list(record.to_dict()), repr(record)),
        (FEM_SUMMARY_ORDER_1, ["c0", "c1", "g1", "va", "ta", "order"], "KsFEM(n=4, n_triangle=2, order=1)"),
    ),
    (
        evaluator,
        {"xlim": (-1.5, 1.0)},
        lambda record: (record.summary().splitlines()[2], repr(record)),
        ("  X range: [-1.5000, 1.0000]", "KsEvaluator(dims=(3, 2), xlim=(-1.5, 1.0), ylim=(0.0, 2.5))"),
    ),
    (
        full_segment,
        {"is_bnd": True, "grp": None},
        lambda record: (list(record.to_dict()), record.to_dict()["is_bnd"]),
        (["loc", "idx", "is_bnd", "crs"], True),
    ),
]


@pytest.mark.parametrize(
    "build, changes, read, expected",
    CHANGED_FIELDS,
    ids=["mesh-crs-manifold", "mesh-handle-meta", "fem-g2-order", "evaluator-xlim", "segment-is_bnd-grp"],
)
def test_replace_with_changed_fields(impl, build, changes, read, expected, replace):
    record, _ = build(impl)
    before = (repr(record), list(record.to_dict()))
    replaced = replace(record, **changes)
    for name, value in changes.items():
        assert getattr(replaced, name) is value
    assert_fields_shared_with(replaced, record, except_for=changes)
    assert read(replaced) == expected
    assert (repr(record), list(record.to_dict())) == before


# (case, field, new value, dtype it is converted to; None where the record stores fields as given)
CONVERSIONS = [
    (full_segment, "loc", [[0, 0], [3, 4], [3, 5]], np.float64),
    (full_segment, "idx", np.array([[1, 0]], dtype=np.int32), np.int64),
    (full_mesh, "loc", np.array([[0, 0], [1, 0], [1, 1], [0, 1]], dtype=np.float32), np.float64),
    (full_mesh, "tv", [[0, 1, 2]], np.int64),
    (full_mesh, "vv", np.array([[0, 1]], dtype=np.int32), np.int64),
    (full_mesh, "tt", ((-1, -1, -1),), np.int64),
    (fem_with_g2, "c0", [0.25, 0.25, 0.25, 0.25], None),
    (evaluator, "x", [0.0, 0.5, 1.0], None),
]


@pytest.mark.parametrize(
    "build, name, value, dtype",
    CONVERSIONS,
    ids=[f"{build.__name__}-{name}" for build, name, *_ in CONVERSIONS],
)
def test_replace_converts_array_fields_again(impl, build, name, value, dtype, replace):
    record, _ = build(impl)
    given = np.array(value, copy=True)
    replaced_with_change = replace(record, **{name: value})
    # a field reassigned after construction is converted when the record is replaced
    setattr(record, name, value)
    replaced_after_assignment = replace(record)
    for replaced in (replaced_with_change, replaced_after_assignment):
        stored = getattr(replaced, name)
        if dtype is None:
            assert stored is value
        else:
            assert type(stored) is np.ndarray and stored.dtype == dtype
            assert stored is not value
            assert np.array_equal(stored, given)
    # the record replaced from is left as assigned, and the caller's array untouched
    assert getattr(record, name) is value
    if isinstance(value, np.ndarray):
        assert value.dtype == given.dtype and np.array_equal(value, given)


# --- dataclasses.asdict --------------------------------------------------------------


def test_asdict_recurses_into_segments_and_copies_arrays(case):
    record, expected = case
    result = dataclasses.asdict(record)
    assert_same_content(result, expected)
    assert_nothing_shared(result, record)


def test_asdict_differs_from_to_dict(impl):
    # asdict has one entry per field, also the None ones and _r_mesh, and no counts
    record, _ = full_mesh(impl)
    as_fields = dataclasses.asdict(record)
    assert list(as_fields) == [
        "loc",
        "tv",
        "vv",
        "tt",
        "segm_bnd",
        "segm_int",
        "manifold",
        "crs",
        "meta",
        "_r_mesh",
    ]
    assert list(as_fields["segm_bnd"][0]) == ["loc", "idx", "is_bnd", "grp", "crs"]
    assert list(record.to_dict()["segm_bnd"][0]) == ["loc", "idx", "is_bnd", "crs"]
    assert as_fields["_r_mesh"] == record._r_mesh and as_fields["_r_mesh"] is not record._r_mesh


# --- a second process ----------------------------------------------------------------


@pytest.fixture(scope="module")
def worker():
    """One spawned worker process: it imports the installed module afresh."""
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=1, mp_context=context) as pool:
        yield pool


def in_worker(pool, function, *args):
    return pool.submit(function, *args).result(timeout=120)


def test_record_round_trip_through_a_worker(case, worker):
    record, _ = case
    assert_independent_copy(in_worker(worker, pool_helpers.echo, record), record)


@pytest.mark.parametrize("build", SUMMARY_CASES, ids=lambda build: build.__name__)
def test_summary_written_in_a_worker_equals_the_local_one(impl, build, worker):
    record, _ = build(impl)
    assert in_worker(worker, pool_helpers.summary_of, record) == record.summary()


def test_methods_cross_processes_by_qualified_name(impl, worker):
    record, _ = full_mesh(impl)
    for method in (impl.KsMesh.summary, impl.KsMesh.to_dict, impl.KsMesh.__repr__):
        assert in_worker(worker, pool_helpers.echo, method) is method
    assert in_worker(worker, pool_helpers.call, impl.KsMesh.summary, record) == record.summary()
    assert in_worker(worker, pool_helpers.call, impl.KsMesh.__repr__, record) == repr(record)


def test_property_getters_cross_processes_by_qualified_name(mesh, worker):
    record, _ = full_mesh(mesh)
    for getter, value in [
        (mesh.KsMesh.n.fget, 4),
        (mesh.KsMesh.bbox.fget, {"x": (0.0, 1.0), "y": (0.0, 1.0)}),
    ]:
        assert in_worker(worker, pool_helpers.echo, getter) is getter
        assert in_worker(worker, pool_helpers.call, getter, record) == value


@pytest.mark.parametrize("class_name", CLASS_NAMES)
def test_record_classes_pickle_by_reference(impl, class_name, worker):
    cls = getattr(impl, class_name)
    for protocol in PROTOCOLS:
        data = pickle.dumps(cls, protocol)
        assert cls.__module__.encode() in data and class_name.encode() in data
        assert pickle.loads(data) is cls
    assert in_worker(worker, pool_helpers.echo, cls) is cls
