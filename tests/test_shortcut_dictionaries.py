"""Dictionary forms copied from a template of their keys and filled in place,
against the plain path: tracked by the collector as insertions would make
them, collected in a cycle, untouched by what a caller does to an earlier
result, equal to the plain ones in content, order and size (also as they
grow).  Every case runs on the extension and on the plain-Python model.
"""

import gc
import sys
import weakref

import numpy as np
import plain_model
import pytest
import vorlane.kestrin.mesh as extension
from records import described, fem_of, make_evaluator, make_fem, mesh_of, segment_of
from scipy import sparse

BOTH = [extension, plain_model]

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


def sizes_as_keys_are_added(result, count=4):
    """sys.getsizeof of `result`, then after each of `count` further insertions (the table
    grows as the plain one does)."""
    sizes = [sys.getsizeof(result)]
    for i in range(count):
        result[f"added_{i}"] = i
        sizes.append(sys.getsizeof(result))
    return sizes


def test_dictionaries_equal_the_plain_ones_in_content_order_and_size():
    shown = []
    for impl in BOTH:
        records = records_holding(impl, 3) + [
            segment_of(impl, grp=np.arange(1), crs=None),
            segment_of(impl, grp=None, crs="EPSG:4326"),
            segment_of(impl, grp=np.arange(1), crs="EPSG:4326"),
            make_fem(impl, g2=sparse.csr_matrix(np.eye(3))),
        ]
        outcomes = []
        for record in records:
            result = record.to_dict()
            entries = [(key, described(value)) for key, value in result.items()]
            outcomes.append((entries, sizes_as_keys_are_added(result)))
        shown.append(outcomes)
    assert shown[0] == shown[1]


# --- fields read at once from the instance dictionary, in each of its states -------


def full_records(impl):
    """One record of each class whose instance dictionary holds every field of its to_dict, in
    order, none of them None: every entry is read from there at once."""
    return [
        segment_of(impl, grp=np.arange(1), crs="EPSG:4326"),
        make_fem(impl, g2=sparse.csr_matrix(np.eye(3))),
        make_evaluator(impl),
    ]


def first_field(record):
    return next(iter(vars(record)))


def reset_first(record):
    name = first_field(record)
    value = getattr(record, name)
    delattr(record, name)
    setattr(record, name, value)  # now the last of the instance's keys


def replace_dict(record):
    record.__dict__ = dict(vars(record))


def dict_subclass(record):
    record.__dict__ = type("Namespace", (dict,), {})(vars(record))


def last_to_none(record):
    setattr(record, list(vars(record))[-1], None)


def last_to_class_default(record):
    name = list(vars(record))[-1]
    setattr(type(record), name, "class value")
    delattr(record, name)


def property_after_a_first_call(record):
    record.to_dict()
    setattr(type(record), first_field(record), property(lambda self: "from the property"))


def class_value_after_a_first_call(record):
    record.to_dict()
    type(record).unrelated = 1  # a new version of the type, the same answer


def held_another_key(record):
    vars(record)[1] = "not a str key"
    del vars(record)[1]  # its table stays one of keys of any type


def update_in_place(record):
    vars(record).update({name: getattr(record, name) for name in vars(record)})


def cleared_and_refilled(record):
    saved = dict(vars(record))
    vars(record).clear()
    vars(record).update(saved)


CHANGES = {
    "as-built": None,
    "first-field-set-again": reset_first,
    "extra-attribute": lambda record: setattr(record, "extra", 1),
    "dict-replaced": replace_dict,
    "dict-subclass": dict_subclass,
    "last-field-none": last_to_none,
    "last-field-from-class": last_to_class_default,
    "property-added-later": property_after_a_first_call,
    "class-changed-later": class_value_after_a_first_call,
    "held-another-key": held_another_key,
    "updated-in-place": update_in_place,
    "cleared-and-refilled": cleared_and_refilled,
}


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
@pytest.mark.parametrize("after_a_call", [False, True], ids=["fresh", "after-a-call"])
def test_dictionaries_from_the_instance_dictionary_equal_the_plain_ones(change, after_a_call):
    # After a call, what the first call found of the instance's dictionary is
    # held while it stays so: the change must undo that.
    shown = []
    for impl in BOTH:
        outcomes = []
        for record in full_records(impl):
            record = type("Sub", (type(record),), {})(
                **{name: getattr(record, name) for name in vars(record)}
            )
            if after_a_call:
                record.to_dict()
            if change is not None:
                change(record)
            results = [record.to_dict(), record.to_dict()]
            outcomes.append(
                [
                    (
                        [(key, described(value)) for key, value in result.items()],
                        sizes_as_keys_are_added(result),
                    )
                    for result in results
                ]
            )
        shown.append(outcomes)
    assert shown[0] == shown[1]


def test_a_field_set_between_calls_is_in_the_next_dictionary():
    for record in full_records(extension):
        first = record.to_dict()
        name = first_field(record)
        replacement = np.arange(3.0)
        setattr(record, name, replacement)
        assert record.to_dict()[name] is replacement
        assert first[name] is not replacement


def unwatched_by_every_watcher(dictionary):
    """Takes `dictionary` off every dictionary watcher's list, as a watcher that breaks the
    rules may do: after this, no watcher hears of its changes."""
    testcapi = pytest.importorskip("_testcapi", reason="the interpreter's test C API watches dictionaries")
    for watcher in range(8):
        try:
            testcapi.unwatch_dict(watcher, dictionary)
        except ValueError:
            pass  # no watcher of that number


def extra_on_a_sibling_first(record):
    # Another record of the class adds the name first, so that the class's shared keys hold it
    # when this record adds it too.
    sibling = type(record)(**{name: getattr(record, name) for name in vars(record)})
    sibling.extra = 1
    record.extra = 2


def extra_while_unwatched(record):
    if sys.version_info >= (3, 12):
        unwatched_by_every_watcher(vars(record))
    record.extra = 1


@pytest.mark.parametrize(
    "change", [extra_on_a_sibling_first, extra_while_unwatched], ids=["sibling-first", "unwatched"]
)
def test_a_key_added_after_a_first_call_is_in_the_next_dictionary(change):
    # The first call sees the instance dictionary holding exactly the fields; nothing of that
    # may be taken for the next call, however the key arrives.
    shown = []
    for impl in BOTH:
        outcomes = []
        for record in full_records(impl):
            record = type("Sub", (type(record),), {})(
                **{name: getattr(record, name) for name in vars(record)}
            )
            record.to_dict()
            change(record)
            outcomes.append([list(record.to_dict()) for _ in range(2)])
        shown.append(outcomes)
    assert shown[0] == shown[1]
