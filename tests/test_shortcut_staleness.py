"""What a member found of a class on its first call, against every way it goes stale.

A member that reads fields or properties without the attribute lookup keeps
what it found of the record's class (the class's version, whether it holds
anything of a field's name, whether ``dim`` and ``bbox`` are its own
properties, whether it stores attributes generically).  After a first call,
the class or the record is changed so that the next call must take another
path: a class attribute or a descriptor of a field's name added,
``__setattr__`` or ``__getattribute__`` added to the class or to its
metaclass, the record's ``__class__`` assigned between a record class and a
subclass, ``bbox`` or ``dim`` replaced on a subclass.  Each call, before and
after, gives what the plain model gives.
"""

import numpy as np
import plain_model
import pytest
import vorlane.kestrin.mesh as extension
from records import described_outcome, fem_of, mesh_of, segment_of

BOTH = [extension, plain_model]

MAKERS = {"segment": segment_of, "mesh": mesh_of, "fem": fem_of}
FIRST_FIELD = {"segment": "loc", "mesh": "loc", "fem": "c0"}
OPERATIONS = {
    "segment": ["to_dict", "n_vertices", "repr"],
    "mesh": ["to_dict", "summary", "bbox", "n", "dim", "repr"],
    "fem": ["to_dict", "summary", "n", "repr"],
}


def run(record, operation):
    if operation == "repr":
        return described_outcome(lambda: repr(record))
    if operation in ("to_dict", "summary"):
        return described_outcome(lambda: getattr(record, operation)())
    return described_outcome(lambda: getattr(record, operation))


def subclass_record(impl, kind, meta=type):
    base = type(MAKERS[kind](impl))
    sub = meta("Sub", (base,), {})
    record = MAKERS[kind](type("Impl", (), {name: sub for name in ("KsSegment", "KsMesh", "KsFEM")}))
    return sub, record


# --- changes to the class or the record after a first call -----------------------------


# The replacements differ from the records' own arrays in both dimensions, so that every
# count, dimension and text shows which was read.
def property_of_the_field(sub, record, field):
    setattr(sub, field, property(lambda self: np.ones((8, 3))))


def class_value_of_the_field(sub, record, field):
    setattr(sub, field, np.full((5, 1), 7.0))
    delattr(record, field)


def set_only_descriptor_of_the_field(sub, record, field):
    setattr(sub, field, type("SetOnly", (), {"__set__": lambda self, obj, value: None})())


def getattribute_on_the_class(sub, record, field):
    def __getattribute__(self, name):
        value = object.__getattribute__(self, name)
        return np.ones((4, 3)) if name == field else value

    sub.__getattribute__ = __getattribute__


def getattr_on_the_class(sub, record, field):
    sub.__getattr__ = lambda self, name: np.ones((6, 1))
    delattr(record, field)


def class_changed_elsewhere(sub, record, field):
    sub.unrelated = 1  # a new version of the class, the same answers


CHANGES = {
    "field-property": property_of_the_field,
    "field-class-value": class_value_of_the_field,
    "field-set-only-descriptor": set_only_descriptor_of_the_field,
    "getattribute": getattribute_on_the_class,
    "getattr": getattr_on_the_class,
    "unrelated-class-attribute": class_changed_elsewhere,
}

CASES = [(kind, operation) for kind, operations in OPERATIONS.items() for operation in operations]


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
@pytest.mark.parametrize("kind, operation", CASES, ids=[f"{k}-{o}" for k, o in CASES])
def test_a_class_changed_after_a_first_call_is_read_as_changed(kind, operation, change):
    shown = []
    for impl in BOTH:
        sub, record = subclass_record(impl, kind)
        before = run(record, operation)
        change(sub, record, FIRST_FIELD[kind])
        shown.append((before, run(record, operation), run(record, operation)))
    assert shown[0] == shown[1]


class Meta(type):
    pass


@pytest.mark.parametrize("kind, operation", CASES, ids=[f"{k}-{o}" for k, o in CASES])
def test_a_metaclass_setattr_added_after_a_first_call_is_honoured(kind, operation):
    # The metaclass's __setattr__ puts a property under the field's name when the class is
    # given anything else: the next call reads through it.
    shown = []
    for impl in BOTH:
        meta = type("Meta", (Meta,), {})
        sub, record = subclass_record(impl, kind, meta)
        before = run(record, operation)
        field = FIRST_FIELD[kind]

        def __setattr__(cls, name, value, field=field):
            type.__setattr__(cls, field, property(lambda self: np.ones((7, 3))))

        meta.__setattr__ = __setattr__
        sub.anything = 1
        shown.append((before, run(record, operation)))
    assert shown[0] == shown[1]


@pytest.mark.parametrize("kind, operation", CASES, ids=[f"{k}-{o}" for k, o in CASES])
def test_a_metaclass_getattribute_added_after_a_first_call_changes_nothing_of_the_records(kind, operation):
    # A metaclass's __getattribute__ answers lookups on the class, not on its instances.
    shown = []
    for impl in BOTH:
        meta = type("Meta", (Meta,), {})
        sub, record = subclass_record(impl, kind, meta)
        before = run(record, operation)
        meta.__getattribute__ = lambda cls, name: type.__getattribute__(cls, name)
        shown.append((before, run(record, operation)))
    assert shown[0] == shown[1]


def test_a_setattr_added_after_a_first_construction_sees_the_next_one():
    seen = []
    for impl in BOTH:
        sub, record = subclass_record(impl, "mesh")
        stores = []

        def __setattr__(self, name, value):
            stores.append(name)
            object.__setattr__(self, name, value)

        sub.__setattr__ = __setattr__
        record.__post_init__()
        seen.append(stores)
    assert seen[0] == seen[1]
    assert {"loc", "tv", "vv", "tt"} <= set(seen[0])


@pytest.mark.parametrize("kind, operation", CASES, ids=[f"{k}-{o}" for k, o in CASES])
def test_a_record_moved_between_a_class_and_its_subclass_is_read_as_its_class(kind, operation):
    shown = []
    for impl in BOTH:
        base = type(MAKERS[kind](impl))
        field = FIRST_FIELD[kind]
        sub = type("Sub", (base,), {field: property(lambda self: np.ones((2, 3)))})
        record = MAKERS[kind](impl)
        steps = [run(record, operation)]
        record.__class__ = sub
        steps.append(run(record, operation))
        record.__class__ = base
        steps.append(run(record, operation))
        shown.append(steps)
    assert shown[0] == shown[1]


def fake_bbox(self):
    return {"x": (-1.0, 1.0), "y": (-2.0, 2.0), "z": (-3.0, 3.0)}


MESH_PROPERTIES = {
    "bbox": property(fake_bbox),
    "dim": property(lambda self: 3),
    "dim-failing": property(lambda self: 1 / 0),
}


@pytest.mark.parametrize("name", MESH_PROPERTIES, ids=MESH_PROPERTIES.keys())
@pytest.mark.parametrize("operation", ["summary", "bbox", "to_dict"])
def test_bbox_or_dim_replaced_on_a_subclass_after_a_first_call_is_read(name, operation):
    shown = []
    for impl in BOTH:
        sub, record = subclass_record(impl, "mesh")
        record.loc = np.arange(9.0).reshape(3, 3)
        before = run(record, operation)
        setattr(sub, name.partition("-")[0], MESH_PROPERTIES[name])
        shown.append((before, run(record, operation), run(record, operation)))
    assert shown[0] == shown[1]


@pytest.mark.parametrize("name", MESH_PROPERTIES, ids=MESH_PROPERTIES.keys())
def test_bbox_and_summary_alternating_between_two_classes_read_each_as_its_own(name):
    # The bounding box and the summary's range lines share one record of what they found:
    # records of the class and of a subclass that replaces bbox or dim, taken in turn by
    # both members, each read as its own class is.
    shown = []
    for impl in BOTH:
        sub, changed = subclass_record(impl, "mesh")
        setattr(sub, name.partition("-")[0], MESH_PROPERTIES[name])
        plain = mesh_of(impl)
        for record in (plain, changed):
            record.loc = np.arange(9.0).reshape(3, 3)
        shown.append(
            [
                run(record, operation)
                for operation in ("bbox", "summary", "summary", "bbox")
                for record in (plain, changed)
            ]
        )
    assert shown[0] == shown[1]
