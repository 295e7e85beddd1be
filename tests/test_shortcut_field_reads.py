"""Fields read where the interpreter keeps them, against the plain path.

A record's methods read its fields from the instance's storage directly when
nothing else could answer.  In every state of that storage (its dictionary
asked for, copied, unpickled, a default left to the class or deleted and set
again, many extra attributes, a key of a str subclass, a dictionary
replaced), in subclasses (slots, a property, ``__getattr__``, a class value),
with a descriptor added to the class after use, and under keys that act at
each comparison, they read what the plain model reads, as often as it reads
it.  Every case runs on the extension and on the plain-Python model, whose
results it must equal.
"""

import copy
import importlib.util
import pickle
import sys
import types

import numpy as np
import plain_model
import pytest
import vorlane.kestrin.mesh as extension
from records import described_outcome, fem_of, mesh_of, segment_of, slotnames_left_as_found
from scipy import sparse

BOTH = [extension, plain_model]


@pytest.fixture(autouse=True)
def classes_left_as_found():
    with slotnames_left_as_found(*BOTH):
        yield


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
                results.append(described_outcome(lambda: repr(record)))
            elif operation == "n":
                count = "n_vertices" if isinstance(record, impl.KsSegment) else "n"
                results.append(described_outcome(lambda: getattr(record, count)))
            elif hasattr(record, operation):
                results.append(described_outcome(getattr(record, operation)))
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
        results.append(
            [
                described_outcome(record.to_dict),
                described_outcome(record.summary),
                described_outcome(lambda: repr(record)),
            ]
        )
    assert results[0] == results[1]


def test_a_descriptor_added_to_the_class_after_use_is_honoured():
    results = []
    for impl in BOTH:

        class Fem(impl.KsFEM):
            pass

        record = fem_of(impl)
        record.__class__ = Fem
        first = described_outcome(record.to_dict)
        Fem.c0 = property(lambda self: "from a property added later")
        results.append((first, described_outcome(record.to_dict), described_outcome(record.summary)))
    assert results[0] == results[1]
    assert results[0][1][1]["c0"] == "from a property added later"


def test_a_class_value_whose_type_becomes_a_descriptor_after_use_is_honoured():
    results = []
    for impl in BOTH:
        value_type = type("Value", (), {})
        fem_type = type("Fem", (impl.KsFEM,), {"va": value_type()})
        record = fem_of(types.SimpleNamespace(KsFEM=fem_type))
        first = described_outcome(record.to_dict)
        value_type.__get__ = lambda self, record, owner: "from __get__"
        value_type.__set__ = lambda self, record, value: None
        results.append((first, described_outcome(record.to_dict), described_outcome(record.summary)))
    assert results[0] == results[1]
    assert results[0][1][1]["va"] == "from __get__"


# --- reads that may differ each time -----------------------------------------------


class Flipping(str):
    """An instance-dictionary key that, at each comparison, binds itself to the
    other of two values, and counts the comparisons."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        self.comparisons += 1
        values = vars(self.record)
        values[self] = self.second if values[self] is self.first else self.first
        return str.__eq__(self, other)


def with_flipping_key(record, name, first, second):
    """``record`` with the entry of its field ``name`` under a ``Flipping`` key bound to
    ``first``.  The instance dictionary is made anew first, as a dictionary of its own: one
    that shares its keys with the class's other instances already holds the name, and from
    3.13.18 on storing an equal key into it compares the two, which would make the key act
    (and, through its own lookup, compare again without end) before any read."""
    key = Flipping(name)
    key.record, key.first, key.second, key.comparisons = record, first, second, 0
    values = {entry: value for entry, value in vars(record).items() if entry != name}
    record.__dict__ = values
    values[key] = first
    assert key.comparisons == 0 and vars(record) is values
    return key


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
        key = with_flipping_key(record, name, first, second)
        result = getattr(record, operation)
        seen.append((described_outcome(result if callable(result) else lambda: result), key.comparisons))
    assert seen[0] == seen[1]
    assert seen[0][1] > 0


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
