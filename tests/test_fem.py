"""KsFEM: the finite-element matrices of a mesh, their counts, dictionary form,
summary and repr."""

import dataclasses

import numpy as np
import pytest
from records import FEM_FIELDS as FIELD_NAMES
from records import assert_fields_are, csr_with_nnz, field_values, make_fem
from scipy import sparse
from texts import ANNOTATIONS, docstring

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
        assert impl.KsFEM.__annotations__ == ANNOTATIONS["KsFEM"]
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


# ---------------------------------------------------------------- summary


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


# ---------------------------------------------------------------- repr


class TestRepr:
    def test_repr_shows_counts_and_order(self, impl):
        assert repr(make_fem(impl)) == "KsFEM(n=3, n_triangle=1, order=2)"

    def test_repr_shows_no_matrix_and_writes_order_plainly(self, impl):
        fem = make_fem(impl, c0=np.empty(0), ta=np.ones(12), order=-1, g2=csr_with_nnz(3, 1))
        assert repr(fem) == "KsFEM(n=0, n_triangle=12, order=-1)"
        fem.order = "2nd"
        assert repr(fem) == "KsFEM(n=0, n_triangle=12, order=2nd)"
