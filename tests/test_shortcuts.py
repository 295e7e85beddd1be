"""The shortcuts that skip work the interpreter would repeat, each against
the path it stands for: fields read where the interpreter keeps them, a
store of the object just read left out, module-level names remembered while
their dictionaries are unchanged, NumPy's own array fields read directly,
plain nested lists converted without NumPy's discovery, and floats written
without the generic format call.  Every case runs on the extension and on
the plain-Python model, whose results it must equal."""

import copy
import gc
import importlib.util
import math
import pickle
import struct
import sys
import types
import weakref

import numpy as np
import plain_model
import pytest
import vorlane.kestrin.mesh as extension
from hypothesis import given, settings
from hypothesis import strategies as st
from records import make_evaluator, make_fem, slotnames_left_as_found
from records import outcome as records_outcome
from scipy import sparse
from stand_ins import Summed

BOTH = [extension, plain_model]


@pytest.fixture(autouse=True)
def classes_left_as_found():
    with slotnames_left_as_found(*BOTH):
        yield


def fem_of(impl, **fields):
    c1 = sparse.csr_matrix(np.eye(3))
    return impl.KsFEM(np.ones(3), c1, c1, np.ones(3), np.ones(1), **fields)


def segment_of(impl, **fields):
    return impl.KsSegment(np.zeros((2, 2)), np.zeros((1, 2), dtype=np.int64), **fields)


def mesh_of(impl, **fields):
    return impl.KsMesh(np.zeros((3, 2)), np.array([[0, 1, 2]]), **fields)


def described(value):
    """What a result shows, with the record's own objects named by identity."""
    if isinstance(value, dict):
        return {key: described(item) for key, item in value.items()}
    if isinstance(value, list):
        return [described(item) for item in value]
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape, value.tobytes())
    if sparse.issparse(value):
        return ("sparse", value.shape, value.nnz)
    return value


def outcome(action):
    return records_outcome(action, described)


# --- field reads in every state of an instance's storage ----------------------


def fresh(record):
    return record


def dict_asked_for(record):
    vars(record)
    return record


def copied(record):
    return copy.copy(record)


def unpickled(record):
    return pickle.loads(pickle.dumps(record))


def defaulted(record):
    """A field whose class holds a plain default (None)."""
    return "crs" if "crs" in vars(type(record)) else "g2"


def default_left_to_the_class(record):
    delattr(record, defaulted(record))
    return record


def default_deleted_and_set_again(record):
    name = defaulted(record)
    delattr(record, name)
    setattr(record, name, "set again")
    return record


def extra_attributes(record):
    for k in range(40):  # more than the shared keys can hold
        setattr(record, f"extra_{k}", k)
    return record


class Key(str):
    pass


def str_subclass_key(record):
    vars(record)[Key(defaulted(record))] = "replaced through a key of a str subclass"
    return record


def dict_replaced(record):
    record.__dict__ = dict(vars(record), **{defaulted(record): "from a new dict"})
    return record


STATES = [
    fresh,
    dict_asked_for,
    copied,
    unpickled,
    default_left_to_the_class,
    default_deleted_and_set_again,
    extra_attributes,
    str_subclass_key,
    dict_replaced,
]


@pytest.mark.parametrize("state", STATES, ids=lambda f: f.__name__)
@pytest.mark.parametrize("operation", ["to_dict", "summary", "repr", "n"])
def test_fields_read_alike_in_every_state_of_the_instance(state, operation):
    results = []
    for impl in BOTH:
        records = [
            state(fem_of(impl, g2=None)),
            state(segment_of(impl, crs="EPSG:32632")),
            state(mesh_of(impl, crs="EPSG:32632")),
        ]
        for record in records:
            if operation == "repr":
                results.append(outcome(lambda: repr(record)))
            elif operation == "n":
                count = "n_vertices" if isinstance(record, impl.KsSegment) else "n"
                results.append(outcome(lambda: getattr(record, count)))
            elif hasattr(record, operation):
                results.append(outcome(getattr(record, operation)))
    half = len(results) // 2
    assert results[:half] == results[half:]


def subclasses(impl):
    class Slotted(impl.KsFEM):
        __slots__ = ("spare",)

    class PropertyField(impl.KsFEM):
        @property
        def order(self):
            return "from a property"

        @order.setter
        def order(self, value):
            pass

    class Fallback(impl.KsFEM):
        def __getattr__(self, name):
            return f"fallback for {name}"

    class ClassValue(impl.KsFEM):
        va = "class value"

    return [Slotted, PropertyField, Fallback, ClassValue]


@pytest.mark.parametrize("index", range(4), ids=["slots", "property", "getattr", "class-value"])
def test_fields_of_subclasses_read_alike(index):
    results = []
    for impl in BOTH:
        cls = subclasses(impl)[index]
        c1 = sparse.csr_matrix(np.eye(2))
        record = cls(np.ones(2), c1, c1, np.ones(2), np.ones(1))
        if index == 2:
            del record.__dict__["ta"]  # left to __getattr__
        if index == 3:
            del record.__dict__["va"]  # left to the class value
        results.append([outcome(record.to_dict), outcome(record.summary), outcome(lambda: repr(record))])
    assert results[0] == results[1]


def test_a_descriptor_added_to_the_class_after_use_is_honoured():
    results = []
    for impl in BOTH:

        class Fem(impl.KsFEM):
            pass

        record = fem_of(impl)
        record.__class__ = Fem
        first = outcome(record.to_dict)
        Fem.c0 = property(lambda self: "from a property added later")
        results.append((first, outcome(record.to_dict), outcome(record.summary)))
    assert results[0] == results[1]
    assert results[0][1][1]["c0"] == "from a property added later"


def test_a_class_value_whose_type_becomes_a_descriptor_after_use_is_honoured():
    results = []
    for impl in BOTH:
        value_type = type("Value", (), {})
        fem_type = type("Fem", (impl.KsFEM,), {"va": value_type()})
        record = fem_of(types.SimpleNamespace(KsFEM=fem_type))
        first = outcome(record.to_dict)
        value_type.__get__ = lambda self, record, owner: "from __get__"
        value_type.__set__ = lambda self, record, value: None
        results.append((first, outcome(record.to_dict), outcome(record.summary)))
    assert results[0] == results[1]
    assert results[0][1][1]["va"] == "from __get__"


# --- dictionaries copied from a template of their keys ----------------------------


class Box:
    """A value the collector tracks, that can be watched for collection."""


def records_holding(impl, value):
    """One record of each class with `value` in a field that to_dict always copies."""
    return [
        segment_of(impl, is_bnd=value),
        fem_of(impl, order=value),
        make_evaluator(impl, dims=value),
        mesh_of(impl, manifold=value),
    ]


@pytest.mark.parametrize(
    "make_value",
    [
        lambda: 7,
        lambda: "text",
        lambda: [1, 2],
        lambda: (1.0, 2.0),  # a tuple of atoms: untracked once the collector has seen it
        lambda: ([],),
        Box,
    ],
    ids=["int", "str", "list", "atom-tuple", "tuple-of-list", "object"],
)
def test_dictionaries_are_tracked_as_insertions_make_them(make_value):
    tracked = []
    for impl in BOTH:
        value = make_value()
        gc.collect()
        tracked.append([gc.is_tracked(record.to_dict()) for record in records_holding(impl, value)])
    assert tracked[0] == tracked[1]


def test_a_cycle_through_a_dictionary_is_collected():
    for record in records_holding(extension, None):
        box = Box()
        name = {"KsSegment": "is_bnd", "KsFEM": "order", "KsEvaluator": "dims", "KsMesh": "manifold"}
        setattr(record, name[type(record).__name__], box)
        result = record.to_dict()
        box.result = result  # result -> box -> result
        watch = weakref.ref(box)
        del box, result
        setattr(record, name[type(record).__name__], None)
        gc.collect()
        assert watch() is None, type(record).__name__


def test_a_dictionary_changed_by_its_caller_leaves_the_next_alone():
    for impl in BOTH:
        for record in records_holding(impl, 3):
            first = record.to_dict()
            keys = list(first)
            first.clear()
            second = record.to_dict()
            changed = object()
            second[keys[0]] = changed
            del second[keys[1]]
            second["added"] = 1
            assert list(record.to_dict()) == keys
            assert record.to_dict()[keys[0]] is not changed


def test_dictionaries_equal_the_plain_ones_in_content_and_order():
    shown = []
    for impl in BOTH:
        records = records_holding(impl, 3) + [
            segment_of(impl, grp=np.arange(1), crs=None),
            segment_of(impl, grp=None, crs="EPSG:4326"),
            make_fem(impl, g2=sparse.csr_matrix(np.eye(3))),
        ]
        shown.append(
            [[(key, described(value)) for key, value in record.to_dict().items()] for record in records]
        )
    assert shown[0] == shown[1]


# --- conversions that have nothing to do ----------------------------------------------


@pytest.mark.parametrize(
    "arrays",
    [
        dict(tv=np.array([[0, 1, 2]], dtype=np.int32)),
        dict(loc=np.zeros((3, 2), dtype=np.float32)),
        dict(tt=[[0, 1, 2]]),
        dict(vv=np.zeros((0, 2), dtype=np.int64)[:, ::-1]),
        dict(),
    ],
    ids=["middle-int32", "first-float32", "last-list", "view", "all-converted"],
)
def test_each_field_is_converted_or_kept_as_the_plain_path_does(arrays):
    kept = []
    for impl in BOTH:
        given = dict(
            loc=np.zeros((3, 2)),
            tv=np.array([[0, 1, 2]], dtype=np.int64),
            vv=np.zeros((0, 2), dtype=np.int64),
            tt=np.zeros((0, 3), dtype=np.int64),
        )
        given.update(arrays)
        record = impl.KsMesh(**given)
        kept.append(
            {
                name: (getattr(record, name) is value, described(getattr(record, name)))
                for name, value in given.items()
            }
        )
    assert kept[0] == kept[1]


# --- storing back the object just read ------------------------------------------------


def test_a_setter_sees_every_store_of_the_conversion():
    seen = []
    for impl in BOTH:
        stores = []

        class Segment(impl.KsSegment):
            def __setattr__(self, name, value):
                stores.append((name, value is loc or value is idx))
                object.__setattr__(self, name, value)

        loc, idx = np.zeros((2, 2)), np.zeros((1, 2), dtype=np.int64)
        Segment(loc, idx)
        seen.append(stores)
    assert seen[0] == seen[1]
    assert seen[0][-2:] == [("loc", True), ("idx", True)]


def test_a_data_descriptor_of_a_field_sees_the_store():
    seen = []
    for impl in BOTH:
        stores = []

        class Segment(impl.KsSegment):
            @property
            def loc(self):
                return self.__dict__["loc"]

            @loc.setter
            def loc(self, value):
                stores.append(value is given)
                self.__dict__["loc"] = value

        given = np.zeros((2, 2))
        Segment(given, np.zeros((1, 2), dtype=np.int64))
        seen.append(stores)
    assert seen[0] == seen[1] == [True, True]


class SetOnly:
    """A descriptor with a __set__ and no __get__: reads leave it alone."""

    def __init__(self):
        self.stores = 0

    def __set__(self, record, value):
        self.stores += 1


@pytest.mark.parametrize("make", [segment_of, mesh_of], ids=["segment", "mesh"])
def test_a_set_only_descriptor_of_a_field_sees_the_store(make):
    # Built first, so that every field is in the instance's own storage.
    seen = []
    for impl in BOTH:
        sub = type("Sub", (type(make(impl)),), {})
        record = make(types.SimpleNamespace(KsSegment=sub, KsMesh=sub))
        given = record.loc
        sub.loc = descriptor = SetOnly()
        record.__post_init__()
        seen.append((descriptor.stores, record.loc is given))
    assert seen[0] == seen[1] == (1, True)


def test_a_field_left_to_a_class_value_is_stored_on_the_instance():
    seen = []
    for impl in BOTH:
        sub = type("Sub", (impl.KsSegment,), {})
        record = segment_of(types.SimpleNamespace(KsSegment=sub))
        sub.loc = np.zeros((2, 2))
        del record.loc
        record.__post_init__()
        seen.append(("loc" in vars(record), record.loc is sub.loc))
    assert seen[0] == seen[1] == (True, True)


def test_a_field_rebound_while_it_is_converted_is_stored_over(monkeypatch):
    seen = []
    for impl in BOTH:
        record = segment_of(impl)
        given = record.loc
        victims = [record]

        def asarray(value, dtype=None):
            if victims:
                victims.pop().loc = "rebound"
            return value

        stand_in = type("StandIn", (), {})()
        stand_in.asarray, stand_in.int64, stand_in.empty = asarray, np.int64, np.empty
        monkeypatch.setattr(impl, "np", stand_in)
        record.__post_init__()
        monkeypatch.undo()
        seen.append(record.loc is given)
    assert seen == [True, True]


# --- reads that may differ each time -----------------------------------------------


class Flipping(str):
    """An instance-dictionary key that, at each comparison, binds itself to the
    other of two values."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        values = vars(self.record)
        values[self] = self.second if values[self] is self.first else self.first
        return str.__eq__(self, other)


def fresh_plain_model():
    """The plain model loaded anew, as code that has never run.  The
    interpreter's specialiser makes lookups of its own when it rewrites an
    attribute read that has run often, and such a lookup compares keys too:
    in code that has run before, a key that acts at each comparison would act
    a varying number of times."""
    spec = importlib.util.spec_from_file_location("fresh_plain_model", plain_model.__file__)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # the data classes look their module up
    try:
        spec.loader.exec_module(module)
    finally:
        del sys.modules[spec.name]
    return module


@pytest.mark.parametrize(
    "make, name, first, second, operation",
    [
        (mesh_of, "loc", np.zeros((3, 2)), np.ones((3, 3)), "dim"),
        (mesh_of, "loc", np.zeros((3, 2)), np.ones((3, 3)), "bbox"),
        (segment_of, "crs", "EPSG:32632", "EPSG:4326", "to_dict"),
    ],
    ids=["dim", "bbox", "optional-entry"],
)
def test_a_field_that_differs_at_each_read_is_read_as_often_as_plainly(make, name, first, second, operation):
    seen = []
    for impl in [extension, fresh_plain_model()]:
        record = make(impl, crs="EPSG:32632")
        key = Flipping(name)
        key.record, key.first, key.second = record, first, second
        del vars(record)[name]
        vars(record)[key] = first
        result = getattr(record, operation)
        seen.append(outcome(result if callable(result) else lambda: result))
    assert seen[0] == seen[1]


def observed_under_hostile_key(impl, looked_up, loc, act, observe):
    """What ``observe(record)`` gives for a mesh whose class namespace holds a key
    hashing like ``looked_up`` that runs ``act(record, cls)`` at its first
    comparison after the class has changed (so that lookups are made afresh)."""
    armed = []

    class Hostile(str):
        __hash__ = str.__hash__

        def __eq__(self, other):
            if armed:
                armed.pop()
                act(record, Mesh)
            return False

    class Mesh(impl.KsMesh):
        locals()[Hostile(looked_up)] = "a class value no lookup finds"

    record = Mesh(loc, np.zeros((1, 3), dtype=np.int64))
    Mesh.other = 1  # a new version: the next lookups are made afresh
    armed.append(True)
    return observe(record), armed


def test_the_bbox_reads_loc_as_rebound_while_dim_is_looked_up():
    def rebind_loc(record, cls):
        record.loc = np.full((2, 3), 5.0)

    seen = [
        observed_under_hostile_key(impl, "dim", np.zeros((3, 2)), rebind_loc, lambda r: r.bbox)[0]
        for impl in BOTH
    ]
    assert seen[0] == seen[1]


def test_the_bbox_scan_sees_dim_replaced_while_loc_is_looked_up():
    def replace_dim(record, cls):
        cls.dim = property(lambda self: 2)

    seen = []
    for impl in BOTH:
        (box, dim), armed = observed_under_hostile_key(
            impl, "loc", np.zeros((3, 3)), replace_dim, lambda r: (sorted(r.bbox), r.dim)
        )
        seen.append((box, dim, armed))
    assert seen[0] == seen[1]
    assert seen[0] == (["x", "y"], 2, [])


# --- module-level names remembered between calls -----------------------------


def test_names_rebound_after_use_are_looked_up_again(monkeypatch):
    loc = np.zeros((2, 2))
    tv = np.zeros((1, 3), dtype=np.int64)
    extension.KsMesh(loc, tv)  # the names are remembered now
    calls = []

    def asarray(value, dtype=None):
        calls.append(dtype)
        return np.array(value, dtype=dtype)

    monkeypatch.setattr(np, "asarray", asarray)
    record = extension.KsMesh(loc, tv)
    assert calls == [float, np.int64, np.int64, np.int64]
    assert record.loc is not loc
    monkeypatch.undo()

    class Stand:
        int64 = np.int64
        empty = staticmethod(np.empty)

        @staticmethod
        def asarray(value, dtype=None):
            calls.append(("stand-in", dtype))
            return value

    monkeypatch.setattr(extension, "np", Stand)
    calls.clear()
    extension.KsMesh([[0.0, 0.0]], [[0, 1, 2]])
    assert calls == [("stand-in", float)] + [("stand-in", np.int64)] * 3


def module_like(label, **names):
    made = types.ModuleType(label)
    made.asarray, made.int64, made.empty = np.asarray, np.int64, np.empty
    for name, value in names.items():
        setattr(made, name, value)
    return made


def test_np_rebound_while_a_field_is_read_gives_the_dtype_of_the_new_one(monkeypatch):
    seen = []
    for impl in BOTH:
        impl.KsSegment([[0.0, 0.0]], [[0, 0]])  # the names are remembered now
        other = module_like("other", int64=np.int32)
        rebind = [True]

        class Segment(impl.KsSegment):
            @property
            def idx(self):
                if rebind and "_idx" in self.__dict__:
                    rebind.pop()
                    monkeypatch.setattr(impl, "np", other)
                return self.__dict__.get("_idx")

            @idx.setter
            def idx(self, value):
                self.__dict__["_idx"] = value

        seen.append(Segment([[0.0, 0.0]], [[0, 0]]).idx.dtype)
        monkeypatch.undo()
    assert seen == [np.int32, np.int32]


def test_names_let_go_of_while_new_ones_are_remembered(monkeypatch):
    # Letting go of the names remembered first runs a callback that takes
    # `empty` away from the module whose names are being remembered.
    seen = []
    for impl in BOTH:
        first = module_like("first", empty=lambda shape, dtype=None: np.empty(shape, dtype))
        second = module_like("second", empty=lambda shape, dtype=None: np.empty(shape, dtype))
        monkeypatch.setattr(impl, "np", first)
        impl.KsSegment([[0.0, 0.0]], [[0, 1]])
        gone = weakref.ref(first, lambda _: delattr(second, "empty"))
        impl.np = second  # monkeypatch would keep `first` for its undo
        del first
        impl.KsSegment([[0.0, 0.0]], [[0, 1]])
        seen.append(outcome(lambda: mesh_of(impl).vv))
        monkeypatch.undo()
        assert gone() is None
    assert seen[0] == seen[1]
    assert seen[0][:2] == ("raised", AttributeError)


# --- plain nested lists ------------------------------------------------------------

numbers = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(-(2**53), 2**53),
    st.integers(),
    st.booleans(),
)


def lists_of(elements):
    flat = st.lists(elements, max_size=6)
    rows = st.integers(0, 4).flatmap(
        lambda m: st.lists(st.lists(elements, min_size=m, max_size=m), max_size=5)
    )
    ragged = st.lists(st.lists(elements, max_size=3), max_size=4)
    return st.one_of(flat, rows, ragged)


def conversion(value, dtype):
    try:
        array = np.asarray(value, dtype=dtype)
    except Exception as error:  # noqa: BLE001 - NumPy's error is the reference
        return (type(error).__name__, str(error))
    flags = array.flags
    return (array.dtype.str, array.shape, array.tobytes(), flags.c_contiguous, flags.owndata, flags.writeable)


@settings(max_examples=400, deadline=None)
@given(lists_of(numbers), lists_of(st.one_of(st.integers(-(2**63), 2**63 - 1), st.integers(), st.floats())))
def test_nested_lists_convert_as_numpy_converts_them(loc, idx):
    try:
        record = extension.KsSegment(loc, idx)
    except Exception as error:  # noqa: BLE001 - compared with NumPy's below
        got = (type(error).__name__, str(error))
        want_loc, want_idx = conversion(loc, float), conversion(idx, np.int64)
        assert got in (want_loc, want_idx)
        return
    assert conversion(record.loc, float) == conversion(loc, float)
    assert conversion(record.idx, np.int64) == conversion(idx, np.int64)


def test_a_list_changed_while_its_array_is_made_converts_as_it_is_then():
    rows = [[float(k), float(k)] for k in range(50)]
    changes = []

    def shrink(phase, info):
        if phase == "start" and len(rows) > 1:
            del rows[1:]
            changes.append(len(rows))

    threshold = gc.get_threshold()
    gc.callbacks.append(shrink)
    gc.set_threshold(1)
    try:
        record = extension.KsSegment(rows, [[0, 1]])
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(shrink)
    assert changes, "no collection ran while the segment was made"
    assert record.loc.shape in ((50, 2), (1, 2))
    assert record.loc[0].tolist() == [0.0, 0.0]
    if record.loc.shape == (1, 2):
        assert record.loc.tolist() == [[0.0, 0.0]]
    else:
        assert record.loc[:, 0].tolist() == [float(k) for k in range(50)]


# --- floats written directly ---------------------------------------------------------


def floats_to_write():
    values = [
        0.0,
        -0.0,
        math.inf,
        -math.inf,
        math.nan,
        5e-324,
        -5e-324,
        1e16,
        1e-4,
        1e-5,
        9.99995e-5,
        0.00005,
        0.00015,
        0.00025,
        1.00005,
        2.5e-5,
        1e15,
        9999999999999998.0,
        123456789.12345,
        2.0**49,
        2.0**49 - 0.5,
        1.7976931348623157e308,
        0.1,
        1 / 3,
    ]
    state = 12345
    for _ in range(3000):
        state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
        values.append(struct.unpack("<d", state.to_bytes(8, "little"))[0])
        values.append((state % 2_000_001) / 1e4 - 100)
        values.append((state % 20_001) / 2e4)
    return values


def test_float_texts_are_pythons():
    values = floats_to_write()
    lines = []
    for impl in BOTH:
        out = []
        for x in values:
            for value in (x, np.float64(x)):
                evaluator = impl.KsEvaluator(
                    np.ones(1), np.ones(1), sparse.csr_matrix((1, 1)), (value, x), (x, value), (1, 1), None
                )
                mesh = impl.KsMesh(np.zeros((1, 2)), np.zeros((0, 3), dtype=np.int64), manifold=value)
                out.append((evaluator.summary(), repr(evaluator), repr(mesh)))
        lines.append(out)
    assert lines[0] == lines[1]
    assert lines[0][0][0].splitlines()[2] == "  X range: [0.0000, 0.0000]"


def test_the_fem_sum_of_any_float_is_written_as_python_writes_it():
    for x in floats_to_write()[:2000]:
        texts = []
        for impl in BOTH:
            record = fem_of(impl)
            record.c0 = Summed(3, np.float64(x))
            texts.append(record.summary().splitlines()[4])
        assert texts[0] == texts[1] == f"  c0 (lumped mass): shape (3,), sum={x:.4f}"
