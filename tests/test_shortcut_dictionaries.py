"""Dictionary forms copied from a template of their keys and filled in place,
against the plain path: tracked by the collector as insertions would make
them, collected in a cycle, untouched by what a caller does to an earlier
result, equal to the plain ones in content and order.  Every case runs on
the extension and on the plain-Python model.
"""

import gc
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
