"""KsFEM: the finite-element matrices of a mesh, their counts, dictionary form,
summary and repr."""

import dataclasses

import numpy as np
import pytest
from scipy import sparse
from support import (
    Boom,
    RaisingFormat,
    RaisingLen,
    RaisingShape,
    assert_fields_are,
    assert_only_these_fail,
    field_values,
)
from texts import docstring


def csr_with_nnz(n, nnz):
    """An n x n CSR matrix with exactly ``nnz`` stored entries."""
    dense = np.zeros(n * n)
    dense[:nnz] = np.arange(1, nnz + 1)
    return sparse.csr_matrix(dense.reshape(n, n))


def make_fem(impl, **overrides):
    """Three vertices (c0 summing to 1), one triangle, c1 with 9 and g1 with 7
    stored entries; any field can be replaced by keyword."""
    args = dict(
        c0=np.array([0.25, 0.25, 0.5]),
        c1=csr_with_nnz(3, 9),
        g1=csr_with_nnz(3, 7),
        va=np.array([0.25, 0.25, 0.5]),
        ta=np.array([0.5]),
    )
    args.update(overrides)
    return impl.KsFEM(**args)


FIELD_NAMES = ("c0", "c1", "g1", "va", "ta", "order", "g2")

BASIC_SUMMARY = (
    "KsFEM:\n"
    "  Vertices: 3\n"
    "  Triangles: 1\n"
    "  Order: 2\n"
    "  c0 (lumped mass): shape (3,), sum=1.0000\n"
    "  c1 (full mass): shape (3, 3), nnz=9\n"
    "  g1 (stiffness): shape (3, 3), nnz=7"
)

# ---------------------------------------------------------------- fields


class TestFields:
    def test_fields_annotations_and_defaults_in_order(self, impl):
        fields = dataclasses.fields(impl.KsFEM)
        assert tuple(f.name for f in fields) == FIELD_NAMES
        assert impl.KsFEM.__annotations__ == {
            "c0": "np.ndarray",
            "c1": "sparse.csr_matrix",
            "g1": "sparse.csr_matrix",
            "va": "np.ndarray",
            "ta": "np.ndarray",
            "order": "int",
            "g2": "Optional[sparse.csr_matrix]",
        }
        assert list(impl.KsFEM.__annotations__) == list(FIELD_NAMES)
        defaults = {f.name: f.default for f in fields if f.default is not dataclasses.MISSING}
        assert defaults == {"order": 2, "g2": None}
        assert all(f.default_factory is dataclasses.MISSING for f in fields)

    def test_omitted_optional_fields_take_their_defaults(self, impl):
        fem = make_fem(impl)
        assert fem.order == 2 and type(fem.order) is int
        assert fem.g2 is None

    def test_positional_construction_follows_field_order(self, impl):
        values = [object() for _ in FIELD_NAMES]
        fem = impl.KsFEM(*values)
        assert_fields_are(fem, FIELD_NAMES, values)

    def test_values_are_stored_as_passed_without_conversion(self, impl):
        c0 = [0.5, 0.25, 0.25]  # a list stays a list
        c1 = np.eye(3, dtype=np.float32)  # a dense array is not made sparse
        g1 = csr_with_nnz(3, 7)
        va = np.array([1, 2, 3], dtype=np.int32)  # no dtype conversion
        ta = (0.5,)
        order = np.int64(1)
        g2 = sparse.csr_matrix((3, 3))
        fem = impl.KsFEM(c0, c1, g1, va, ta, order, g2)
        assert_fields_are(fem, FIELD_NAMES, [c0, c1, g1, va, ta, order, g2])
        assert va.dtype == np.int32 and c1.dtype == np.float32

    @pytest.mark.parametrize(
        "args, missing",
        [
            ((1, 2, 3, 4), "1 required positional argument: 'ta'"),
            ((), "5 required positional arguments: 'c0', 'c1', 'g1', 'va', and 'ta'"),
        ],
    )
    def test_missing_required_field_raises_constructor_type_error(self, impl, args, missing):
        with pytest.raises(TypeError) as e:
            impl.KsFEM(*args)
        assert str(e.value) == f"KsFEM.__init__() missing {missing}"

    def test_class_docstring(self, impl):
        assert impl.KsFEM.__doc__ == docstring("KsFEM")


# ---------------------------------------------------------------- counts


class TestCounts:
    def test_counts_are_lengths_of_c0_and_ta(self, impl):
        fem = make_fem(impl, c0=np.ones(4), ta=np.ones(2))
        assert fem.n == 4 and type(fem.n) is int
        assert fem.n_triangle == 2 and type(fem.n_triangle) is int

    def test_n_ignores_the_shape_of_the_matrices(self, impl):
        fem = make_fem(impl, c0=np.ones(5))  # c1 and g1 stay 3 x 3
        assert fem.n == 5

    def test_counts_of_lists_and_empty_arrays(self, impl):
        fem = make_fem(impl, c0=[1.0, 2.0], ta=np.empty(0))
        assert fem.n == 2
        assert fem.n_triangle == 0

    def test_counts_follow_reassigned_fields(self, impl):
        fem = make_fem(impl)
        fem.c0 = np.ones(7)
        fem.ta = np.ones(4)
        assert (fem.n, fem.n_triangle) == (7, 4)


# ---------------------------------------------------------------- to_dict


class TestToDict:
    def test_six_keys_holding_the_stored_objects_without_g2(self, impl):
        fem = make_fem(impl)
        d = fem.to_dict()
        assert type(d) is dict
        assert list(d) == ["c0", "c1", "g1", "va", "ta", "order"]
        for key, value in d.items():
            assert value is getattr(fem, key), key

    @pytest.mark.parametrize(
        "order, g2",
        [
            (2, csr_with_nnz(3, 5)),
            (2, sparse.csr_matrix((0, 0))),  # an empty matrix is still a g2
            (1, csr_with_nnz(3, 5)),  # order 1 does not hide a given g2
            (2, 0),  # any value other than None counts
        ],
        ids=["g2", "empty-g2", "order-1", "falsy-g2"],
    )
    def test_g2_other_than_none_is_added_last(self, impl, order, g2):
        fem = make_fem(impl, order=order, g2=g2)
        d = fem.to_dict()
        assert list(d) == ["c0", "c1", "g1", "va", "ta", "order", "g2"]
        assert d["g2"] is g2
        assert d["order"] == order

    def test_returns_a_new_dict_sharing_the_arrays(self, impl):
        fem = make_fem(impl)
        first = fem.to_dict()
        assert fem.to_dict() is not first
        first["c0"][0] = 9.0  # the array in the dict is the record's own
        assert fem.c0[0] == 9.0
        first["order"] = 5  # replacing a dict entry leaves the record alone
        assert fem.order == 2


# ---------------------------------------------------------------- summary and repr


class TestSummary:
    def test_seven_line_summary_of_a_basic_record(self, impl):
        assert make_fem(impl).summary() == BASIC_SUMMARY

    def test_g2_adds_an_eighth_line(self, impl):
        fem = make_fem(impl, g2=csr_with_nnz(3, 5))
        assert fem.summary() == BASIC_SUMMARY + "\n  g2 (stiffness order 2): shape (3, 3), nnz=5"

    def test_order_1_with_g2_still_shows_g2(self, impl):
        fem = make_fem(impl, order=1, g2=sparse.csr_matrix((3, 3)))
        assert fem.summary() == (
            "KsFEM:\n"
            "  Vertices: 3\n"
            "  Triangles: 1\n"
            "  Order: 1\n"
            "  c0 (lumped mass): shape (3,), sum=1.0000\n"
            "  c1 (full mass): shape (3, 3), nnz=9\n"
            "  g1 (stiffness): shape (3, 3), nnz=7\n"
            "  g2 (stiffness order 2): shape (3, 3), nnz=0"
        )

    @pytest.mark.parametrize(
        "c0, line",
        [
            (np.array([1 / 3, 1 / 3]), "  c0 (lumped mass): shape (2,), sum=0.6667"),
            (np.array([np.nan, 1.0, 2.0]), "  c0 (lumped mass): shape (3,), sum=nan"),
            (np.array([0, 1], dtype=np.int64), "  c0 (lumped mass): shape (2,), sum=1.0000"),
            (np.array([-0.75, -0.5]), "  c0 (lumped mass): shape (2,), sum=-1.2500"),
            (np.array([1e6, 2345.5]), "  c0 (lumped mass): shape (2,), sum=1002345.5000"),
            (np.empty(0), "  c0 (lumped mass): shape (0,), sum=0.0000"),
            # a 2-D c0 shows only its first dimension, its sum covers all entries
            (np.ones((2, 3)), "  c0 (lumped mass): shape (2,), sum=6.0000"),
        ],
        ids=["two-thirds", "nan", "integer", "negative", "no-grouping", "empty", "two-dimensional"],
    )
    def test_c0_line_shows_length_and_four_decimal_sum(self, impl, c0, line):
        lines = make_fem(impl, c0=c0).summary().split("\n")
        assert lines[1] == f"  Vertices: {len(c0)}"
        assert lines[4] == line

    def test_summary_and_repr_follow_reassigned_c0(self, impl):
        fem = make_fem(impl)
        fem.summary(), repr(fem)
        fem.c0 = np.array([1.0, 2.0, 3.0, 4.0, 0.5])
        assert fem.summary() == (
            "KsFEM:\n"
            "  Vertices: 5\n"
            "  Triangles: 1\n"
            "  Order: 2\n"
            "  c0 (lumped mass): shape (5,), sum=10.5000\n"
            "  c1 (full mass): shape (3, 3), nnz=9\n"
            "  g1 (stiffness): shape (3, 3), nnz=7"
        )
        assert repr(fem) == "KsFEM(n=5, n_triangle=1, order=2)"

    def test_summary_leaves_the_record_unchanged(self, impl):
        fem = make_fem(impl, g2=csr_with_nnz(3, 2))
        before = field_values(fem, FIELD_NAMES)
        fem.summary()
        assert_fields_are(fem, FIELD_NAMES, before)


class TestRepr:
    def test_repr_shows_counts_and_order(self, impl):
        assert repr(make_fem(impl)) == "KsFEM(n=3, n_triangle=1, order=2)"

    def test_repr_shows_no_matrix_and_writes_order_plainly(self, impl):
        fem = make_fem(impl, c0=np.empty(0), ta=np.ones(12), order=-1, g2=csr_with_nnz(3, 1))
        assert repr(fem) == "KsFEM(n=0, n_triangle=12, order=-1)"
        fem.order = "2nd"
        assert repr(fem) == "KsFEM(n=0, n_triangle=12, order=2nd)"


# ---------------------------------------------------------------- failures


class NoFormatSum:
    """A stand-in c0 with a length whose sum is an object ".4f" cannot format."""

    def __len__(self):
        return 3

    def sum(self):
        return object()


ALL_MEMBERS = ("n", "n_triangle", "to_dict", "summary", "repr")

FAILURES = [
    # id, field overrides, exception type, the operation that raises it, failing members
    ("c0-without-len", dict(c0=None), TypeError, lambda: len(None), ("n", "summary", "repr")),
    ("ta-without-len", dict(ta=None), TypeError, lambda: len(None), ("n_triangle", "summary", "repr")),
    ("c0-without-sum", dict(c0=[0.5, 0.5]), AttributeError, lambda: [0.5, 0.5].sum, ("summary",)),
    (
        "c0-sum-is-str",
        dict(c0=np.array(["a", "b"], dtype=object)),
        ValueError,
        lambda: format("ab", ".4f"),
        ("summary",),
    ),
    (
        "c0-sum-unformattable",
        dict(c0=NoFormatSum()),
        TypeError,
        lambda: format(object(), ".4f"),
        ("summary",),
    ),
    ("c1-none", dict(c1=None), AttributeError, lambda: None.shape, ("summary",)),
    ("c1-without-nnz", dict(c1=np.eye(3)), AttributeError, lambda: np.eye(3).nnz, ("summary",)),
    ("g1-without-shape", dict(g1=[1, 2]), AttributeError, lambda: [1, 2].shape, ("summary",)),
    ("g1-without-nnz", dict(g1=np.eye(3)), AttributeError, lambda: np.eye(3).nnz, ("summary",)),
    ("g2-without-shape", dict(g2="g2"), AttributeError, lambda: "g2".shape, ("summary",)),
    ("g2-without-nnz", dict(g2=np.eye(3)), AttributeError, lambda: np.eye(3).nnz, ("summary",)),
]


@pytest.mark.parametrize(
    "overrides, exc_type, operation, failing",
    [case[1:] for case in FAILURES],
    ids=[case[0] for case in FAILURES],
)
def test_field_failures_reach_only_the_members_that_use_the_field(
    impl, overrides, exc_type, operation, failing
):
    with pytest.raises(exc_type) as reference:
        operation()

    def check(member, call):
        with pytest.raises(exc_type) as e:
            call()
        assert type(e.value) is exc_type, member
        assert str(e.value) == str(reference.value), member

    assert_only_these_fail(make_fem(impl, **overrides), FIELD_NAMES, ALL_MEMBERS, failing, check)


class SumWithRaisingFormat:
    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 3

    def sum(self):
        return RaisingFormat(self.error)


@pytest.mark.parametrize(
    "field, stand_in, failing",
    [
        ("c0", RaisingLen, ("n", "summary", "repr")),
        ("ta", RaisingLen, ("n_triangle", "summary", "repr")),
        ("c0", SumWithRaisingFormat, ("summary",)),
        ("c1", RaisingShape, ("summary",)),
        ("g1", RaisingShape, ("summary",)),
        ("g2", RaisingShape, ("summary",)),
    ],
    ids=["c0-len", "ta-len", "c0-sum-format", "c1-shape", "g1-shape", "g2-shape"],
)
def test_errors_of_field_objects_propagate_unchanged(impl, field, stand_in, failing):
    error = Boom(f"{field} refuses")

    def check(member, call):
        with pytest.raises(Boom) as e:
            call()
        assert e.value is error, member
        assert str(e.value) == f"{field} refuses"

    record = make_fem(impl, **{field: stand_in(error)})
    assert_only_these_fail(record, FIELD_NAMES, ALL_MEMBERS, failing, check)
