"""Fields converted to arrays, against the plain path.

A field that already is a NumPy array of its target dtype (float64 for
coordinates, int64 for indices), told by NumPy's own fields of the array, is
stored as it is, without a call into NumPy; every other value goes through
``np.asarray`` as the plain path calls it (a replaced ``asarray`` or
``int64`` included).  The store of the object just read back into its field
is left out only where nothing can see it: a ``__setattr__``, a data
descriptor or a set-only descriptor of the field sees every store, a field
left to a class value is stored on the instance, and one rebound while it is
converted is stored over.  A count is the first dimension of the array.
"""

import types

import numpy as np
import plain_model
import pytest
import vorlane.kestrin.mesh as extension
from records import described, mesh_of, segment_of

BOTH = [extension, plain_model]


class Recorder:
    """Stands in for numpy.asarray and records its calls."""

    def __init__(self, real):
        self.real = real
        self.calls = []

    def __call__(self, value, dtype=None):
        self.calls.append((value, dtype))
        return self.real(value, dtype=dtype)


@pytest.fixture
def recorded_asarray(monkeypatch):
    recorder = Recorder(np.asarray)
    monkeypatch.setattr(np, "asarray", recorder)
    return recorder


# --- array conversion -------------------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        lambda a: a,
        lambda a: a[::2],
        lambda a: np.asfortranarray(a),
        lambda a: a.T,
    ],
)
def test_target_dtype_arrays_are_stored_as_they_are(impl, make):
    loc = make(np.arange(12.0).reshape(6, 2))
    tv = make(np.arange(12, dtype=np.int64).reshape(6, 2))
    mesh = impl.KsMesh(loc, tv)
    assert mesh.loc is loc and mesh.tv is tv


def test_replaced_asarray_is_called_for_every_field(mesh, recorded_asarray):
    loc = np.zeros((3, 2))
    tv = np.zeros((1, 3), dtype=np.int64)
    record = mesh.KsMesh(loc, tv)
    values = [call[0] for call in recorded_asarray.calls]
    assert values[0] is loc and values[1] is tv
    assert [call[1] for call in recorded_asarray.calls] == [float, np.int64, np.int64, np.int64]
    assert record.loc is loc


def test_replaced_int64_is_passed_on(mesh, monkeypatch):
    seen = []
    real = np.asarray
    monkeypatch.setattr(np, "int64", np.int32)
    monkeypatch.setattr(
        np, "asarray", lambda value, dtype=None: seen.append(dtype) or real(value, dtype=dtype)
    )
    segment = mesh.KsSegment(np.zeros((2, 2)), np.zeros((1, 2), dtype=np.int64))
    assert seen == [float, np.int32]
    assert segment.idx.dtype == np.int32


@pytest.mark.parametrize(
    "value",
    [
        np.zeros((2, 2), dtype=">f8"),
        np.zeros((2, 2), dtype=np.float32),
        np.zeros((2, 2), dtype=np.dtype("f8", metadata={"unit": "km"})),
        np.zeros((2, 2)).view(type("Sub", (np.ndarray,), {})),
        np.ma.masked_array(np.zeros((2, 2))),
    ],
)
def test_other_arrays_take_numpys_conversion(mesh, value):
    expected = np.asarray(value, dtype=float)
    stored = mesh.KsSegment(value, [[0, 1]]).loc
    assert type(stored) is type(expected)
    assert stored.dtype == expected.dtype
    assert (stored is value) == (expected is value)
    assert np.shares_memory(stored, value) == np.shares_memory(expected, value)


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


def test_a_setter_added_after_a_first_record_sees_the_stores():
    # The first record finds what the type holds of the fields; the setter
    # changes the type.
    seen = []
    for impl in BOTH:
        stores = []
        loc, idx = np.zeros((2, 2)), np.zeros((1, 2), dtype=np.int64)
        segment = type("Segment", (impl.KsSegment,), {})
        segment(loc, idx)

        def __setattr__(self, name, value):
            stores.append((name, value is loc or value is idx))
            object.__setattr__(self, name, value)

        segment.__setattr__ = __setattr__
        segment(loc, idx)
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


class Collider(str):
    """A key that the lookup of `name` compares with that name (the same hash): once `action`
    is set, the next such comparison calls it."""

    def __new__(cls, text, name):
        key = super().__new__(cls, text)
        key.name_hash, key.action = hash(name), None
        return key

    def __hash__(self):
        return self.name_hash

    def __eq__(self, other):
        action, self.action = self.action, None
        if action is not None:
            action()
        return str.__eq__(self, other)


def test_a_dictionary_replaced_while_a_field_is_read_gets_the_store():
    # Reading loc runs the colliding key's __eq__, which gives the record a new dictionary
    # without loc: the value read must be stored into that one.
    seen = []
    for impl in BOTH:
        record = segment_of(impl)
        given = record.loc
        entries = dict(vars(record))
        without_loc = {name: value for name, value in entries.items() if name != "loc"}

        def replace_dict(record=record, without_loc=without_loc):
            record.__dict__ = without_loc

        collider = Collider("collider", "loc")
        vars(record).clear()
        vars(record)[collider] = 0  # probed before "loc"
        vars(record).update(entries)
        collider.action = replace_dict
        record.__post_init__()
        seen.append((collider.action is None, "loc" in vars(record), record.loc is given))
    assert seen[0] == seen[1] == (True, True, True)


# --- counts -------------------------------------------------------------------


@pytest.mark.parametrize("loc", [np.zeros((3, 2)), np.zeros(4), np.zeros((0, 2))])
def test_lengths_of_arrays_are_their_first_dimension(impl, loc):
    record = impl.KsMesh(loc, np.zeros((5, 3), dtype=np.int64))
    assert record.n == loc.shape[0] and type(record.n) is int
    record.loc = np.float64(1.0)
    with pytest.raises(IndexError, match="tuple index out of range"):
        record.n


def test_a_watcher_of_the_instance_dictionary_hears_every_store():
    # An array stored back where it already is still reaches the watchers of the record's
    # dictionary, as the plain store does (from 3.13 on the interpreter tells them even of a
    # value stored over itself).
    testcapi = pytest.importorskip("_testcapi", reason="the interpreter's test C API watches dictionaries")
    if not hasattr(testcapi, "watch_dict"):
        pytest.skip("dictionary watchers come with 3.12")
    heard = []
    for impl in BOTH:
        record = segment_of(impl)
        watcher = testcapi.add_dict_watcher(0)  # records every event it hears
        try:
            testcapi.watch_dict(watcher, vars(record))
            record.__post_init__()
            heard.append(list(testcapi.get_dict_watcher_events()))  # a copy: the list is reused
        finally:
            testcapi.clear_dict_watcher(watcher)
    assert heard[0] == heard[1]
