"""A field that fails its use fails only the members of a KsFEM or KsEvaluator
that read it: they raise what the field's own operation raises (the same
type and text) or, for an error raised by the field object itself, that very
error; every other member still works and no field changes."""

import numpy as np
import pytest
from records import EVALUATOR_FIELDS, FEM_FIELDS, assert_only_these_fail, make_evaluator, make_fem
from stand_ins import Boom, RaisingFormat, RaisingLen, RaisingShape, Summed

RECORDS = {
    # the record, its fields and the members that read them
    "KsFEM": (make_fem, FEM_FIELDS, ("n", "n_triangle", "to_dict", "summary", "repr")),
    "KsEvaluator": (make_evaluator, EVALUATOR_FIELDS, ("n_grid", "shape", "to_dict", "summary", "repr")),
}


PLANTED = "planted"  # the field object raises a Boom of its own, which must come through as it is


def refused(record, case_id, overrides, exc_type, operation, failing):
    """A field value whose use raises what ``operation`` raises."""
    return pytest.param(record, overrides, (exc_type, operation), failing, id=f"{record}-{case_id}")


def planted(record, case_id, field, stand_in, failing):
    """A field holding ``stand_in(error)``, which raises ``error`` when it is used."""
    return pytest.param(record, (field, stand_in), PLANTED, failing, id=f"{record}-{case_id}")


FEM_READERS = ("n", "summary", "repr")
GRID_READERS = ("n_grid", "shape", "summary", "repr")

CASES = [
    refused("KsFEM", "c0-without-len", dict(c0=None), TypeError, lambda: len(None), FEM_READERS),
    refused(
        "KsFEM",
        "ta-without-len",
        dict(ta=None),
        TypeError,
        lambda: len(None),
        ("n_triangle", "summary", "repr"),
    ),
    refused(
        "KsFEM", "c0-without-sum", dict(c0=[0.5, 0.5]), AttributeError, lambda: [0.5, 0.5].sum, ("summary",)
    ),
    refused(
        "KsFEM",
        "c0-sum-is-str",
        dict(c0=np.array(["a", "b"], dtype=object)),
        ValueError,
        lambda: format("ab", ".4f"),
        ("summary",),
    ),
    refused(
        "KsFEM",
        "c0-sum-unformattable",
        dict(c0=Summed(3, object())),
        TypeError,
        lambda: format(object(), ".4f"),
        ("summary",),
    ),
    refused("KsFEM", "c1-none", dict(c1=None), AttributeError, lambda: None.shape, ("summary",)),
    refused(
        "KsFEM", "c1-without-nnz", dict(c1=np.eye(3)), AttributeError, lambda: np.eye(3).nnz, ("summary",)
    ),
    refused("KsFEM", "g1-without-shape", dict(g1=[1, 2]), AttributeError, lambda: [1, 2].shape, ("summary",)),
    refused(
        "KsFEM", "g1-without-nnz", dict(g1=np.eye(3)), AttributeError, lambda: np.eye(3).nnz, ("summary",)
    ),
    refused("KsFEM", "g2-without-shape", dict(g2="g2"), AttributeError, lambda: "g2".shape, ("summary",)),
    refused(
        "KsFEM", "g2-without-nnz", dict(g2=np.eye(3)), AttributeError, lambda: np.eye(3).nnz, ("summary",)
    ),
    planted("KsFEM", "c0-len", "c0", RaisingLen, FEM_READERS),
    planted("KsFEM", "ta-len", "ta", RaisingLen, ("n_triangle", "summary", "repr")),
    planted("KsFEM", "c0-sum-format", "c0", lambda error: Summed(3, RaisingFormat(error)), ("summary",)),
    planted("KsFEM", "c1-shape", "c1", RaisingShape, ("summary",)),
    planted("KsFEM", "g1-shape", "g1", RaisingShape, ("summary",)),
    planted("KsFEM", "g2-shape", "g2", RaisingShape, ("summary",)),
    refused("KsEvaluator", "x-without-len", dict(x=None), TypeError, lambda: len(None), GRID_READERS),
    refused("KsEvaluator", "y-without-len", dict(y=3.5), TypeError, lambda: len(3.5), GRID_READERS),
    refused("KsEvaluator", "xlim-one-item", dict(xlim=(0.0,)), IndexError, lambda: (0.0,)[1], ("summary",)),
    refused("KsEvaluator", "ylim-one-item", dict(ylim=[2.0]), IndexError, lambda: [2.0][1], ("summary",)),
    refused("KsEvaluator", "ylim-empty", dict(ylim=()), IndexError, lambda: ()[0], ("summary",)),
    refused(
        "KsEvaluator",
        "xlim-item-none",
        dict(xlim=(None, 1.0)),
        TypeError,
        lambda: format(None, ".4f"),
        ("summary",),
    ),
    refused(
        "KsEvaluator",
        "ylim-item-str",
        dict(ylim=(0.0, "a")),
        ValueError,
        lambda: format("a", ".4f"),
        ("summary",),
    ),
    refused("KsEvaluator", "proj-none", dict(proj_A=None), AttributeError, lambda: None.shape, ("summary",)),
    refused(
        "KsEvaluator",
        "proj-without-nnz",
        dict(proj_A=np.ones((6, 10))),
        AttributeError,
        lambda: np.ones(1).nnz,
        ("summary",),
    ),
    planted("KsEvaluator", "x-len", "x", RaisingLen, GRID_READERS),
    planted("KsEvaluator", "y-len", "y", RaisingLen, GRID_READERS),
    planted("KsEvaluator", "xlim-format", "xlim", lambda error: (0.0, RaisingFormat(error)), ("summary",)),
    planted("KsEvaluator", "ylim-format", "ylim", lambda error: [RaisingFormat(error), 1.0], ("summary",)),
    planted("KsEvaluator", "proj-shape", "proj_A", RaisingShape, ("summary",)),
]


@pytest.mark.parametrize("record, fields, expected, failing", CASES)
def test_a_failing_field_fails_only_the_members_that_read_it(impl, record, fields, expected, failing):
    make, names, members = RECORDS[record]
    if expected is PLANTED:
        field, stand_in = fields
        error = Boom(f"{field} refuses")
        overrides = {field: stand_in(error)}

        def check(member, call):
            with pytest.raises(Boom) as e:
                call()
            assert e.value is error, member
            assert str(e.value) == f"{field} refuses"

    else:
        overrides = fields
        exc_type, operation = expected
        with pytest.raises(exc_type) as reference:
            operation()

        def check(member, call):
            with pytest.raises(exc_type) as e:
                call()
            assert type(e.value) is exc_type, member
            assert str(e.value) == str(reference.value), member

    assert_only_these_fail(make(impl, **overrides), names, members, failing, check)
