"""No call leaves a record bigger than plain Python leaves it.

Plain Python reads a record's fields from the values the interpreter keeps
for the instance, without making its ``__dict__``.  Where the module reads
the interpreter's layouts, it reads them there too, so that after
``to_dict()``, ``bbox``, ``summary()``, ``repr()`` or ``plot()`` a record
holds what it held before, as the plain model's does.  Told two ways: the
objects the collector sees the record refer to (its dictionary, once made,
is one of them), and the memory that a few thousand records keep after the
call, under tracemalloc.  The public-API build asks the interpreter for the
instance's dictionary, which makes it: these tests do not apply there.
"""

import gc
import tracemalloc
from pathlib import Path

import numpy as np
import plain_model
import pytest
import vorlane.kestrin.mesh as extension
from records import evaluator, fem_with_g2, full_mesh, full_segment

BOTH = [extension, plain_model]
RECORDS = 2000
# What tracemalloc may count besides the records: the interpreter's and the
# libraries' own caches warmed by the first calls, at most.
SLACK = 1024

pytestmark = pytest.mark.skipif(
    b"vorlane.kestrin.mesh build: public API only;" in Path(extension.__file__).read_bytes(),
    reason="the public-API build makes a record's dictionary to read its fields",
)


class AnyAxes:
    """Axes that take every call and draw nothing."""

    def __getattr__(self, name):
        return lambda *args, **kwargs: None


def plotted(record):
    record.plot(ax=AnyAxes(), show=False)


def made(kind, impl):
    maker = {
        "segment": full_segment,
        "mesh": full_mesh,
        "fem": fem_with_g2,
        "evaluator": evaluator,
    }[kind]
    return maker(impl)[0]


CALLS = {
    "segment-to_dict": ("segment", lambda record: record.to_dict()),
    "segment-repr": ("segment", repr),
    "mesh-to_dict": ("mesh", lambda record: record.to_dict()),
    "mesh-bbox": ("mesh", lambda record: record.bbox),
    "mesh-summary": ("mesh", lambda record: record.summary()),
    "mesh-repr": ("mesh", repr),
    "mesh-plot": ("mesh", plotted),
    "fem-to_dict": ("fem", lambda record: record.to_dict()),
    "fem-summary": ("fem", lambda record: record.summary()),
    "evaluator-to_dict": ("evaluator", lambda record: record.to_dict()),
    "evaluator-summary": ("evaluator", lambda record: record.summary()),
    "evaluator-repr": ("evaluator", repr),
}


def referred_to(record):
    """The types of what the collector sees `record` refer to, and of what its segments do."""
    seen = [type(item).__name__ for item in gc.get_referents(record)]
    for segment in list(getattr(record, "segm_bnd", [])) + list(getattr(record, "segm_int", [])):
        seen.append([type(item).__name__ for item in gc.get_referents(segment)])
    return seen


@pytest.mark.parametrize("kind, call", CALLS.values(), ids=CALLS.keys())
def test_a_call_leaves_the_record_referring_to_what_it_did(kind, call):
    shown = []
    for impl in BOTH:
        record = made(kind, impl)
        before = referred_to(record)
        call(record)
        call(record)
        shown.append((before, referred_to(record)))
    assert shown[0] == shown[1]
    assert shown[0][0] == shown[0][1]


def kept_by_records(kind, call, impl):
    """The bytes that RECORDS fresh records keep after the call, their results dropped."""
    records = [made(kind, impl) for _ in range(RECORDS)]
    call(made(kind, impl))  # the first call's own caches, outside the count
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for record in records:
            call(record)
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize(
    "kind, call",
    [
        CALLS[name]
        for name in (
            "segment-to_dict",
            "mesh-to_dict",
            "mesh-bbox",
            "mesh-summary",
            "fem-to_dict",
            "evaluator-repr",
        )
    ],
    ids=["segment-to_dict", "mesh-to_dict", "mesh-bbox", "mesh-summary", "fem-to_dict", "evaluator-repr"],
)
def test_records_keep_no_more_memory_after_a_call_than_plain_ones(kind, call):
    with np.errstate(all="ignore"):
        kept = {impl.__name__: kept_by_records(kind, call, impl) for impl in BOTH}
    assert kept[extension.__name__] <= kept[plain_model.__name__] + SLACK, kept
