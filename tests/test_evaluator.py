"""KsEvaluator: the grid, projection matrix and limits that map mesh values
onto a regular grid; its grid size and shape, dictionary form, summary and repr."""

import dataclasses

import numpy as np
import pytest
from records import EVALUATOR_FIELDS as FIELD_NAMES
from records import assert_fields_are, field_values, make_evaluator, projection
from stand_ins import Boom, RaisingFormat
from texts import ANNOTATIONS, docstring

BASIC_SUMMARY = (
    "KsEvaluator:\n"
    "  Grid dimensions: (3, 2)\n"
    "  X range: [0.0000, 1.0000]\n"
    "  Y range: [0.0000, 2.5000]\n"
    "  Projection matrix: (6, 10), nnz=18"
)

# ---------------------------------------------------------------- fields


class TestFields:
    def test_seven_fields_in_order_without_defaults(self, impl):
        fields = dataclasses.fields(impl.KsEvaluator)
        assert tuple(f.name for f in fields) == FIELD_NAMES
        assert all(f.default is dataclasses.MISSING for f in fields)
        assert all(f.default_factory is dataclasses.MISSING for f in fields)
        assert impl.KsEvaluator.__annotations__ == ANNOTATIONS["KsEvaluator"]
        assert list(impl.KsEvaluator.__annotations__) == list(FIELD_NAMES)

    def test_positional_construction_stores_each_object_as_passed(self, impl):
        values = [[1.0, 2.0], (3.0,), np.eye(2), [0, 1], (5, 6, 7), "dims", None]
        ev = impl.KsEvaluator(*values)
        assert_fields_are(ev, FIELD_NAMES, values)

    @pytest.mark.parametrize(
        "count, missing",
        [
            (6, "1 required positional argument: 'lattice_loc'"),
            (5, "2 required positional arguments: 'dims' and 'lattice_loc'"),
            (
                0,
                "7 required positional arguments: "
                "'x', 'y', 'proj_A', 'xlim', 'ylim', 'dims', and 'lattice_loc'",
            ),
        ],
    )
    def test_missing_field_raises_constructor_type_error(self, impl, count, missing):
        with pytest.raises(TypeError) as e:
            impl.KsEvaluator(*range(count))
        assert str(e.value) == f"KsEvaluator.__init__() missing {missing}"

    def test_class_docstring(self, impl):
        assert impl.KsEvaluator.__doc__ == docstring("KsEvaluator")


# ---------------------------------------------------------------- grid size and shape


class TestGrid:
    def test_size_and_shape_come_from_lengths_of_x_and_y_not_dims(self, impl):
        dims = (10, 10)
        ev = make_evaluator(impl, dims=dims)
        assert ev.n_grid == 6 and type(ev.n_grid) is int
        assert ev.shape == (3, 2)
        assert type(ev.shape) is tuple and all(type(v) is int for v in ev.shape)
        assert repr(ev) == "KsEvaluator(dims=(3, 2), xlim=(0.0, 1.0), ylim=(0.0, 2.5))"
        assert ev.summary().split("\n")[1] == "  Grid dimensions: (3, 2)"
        assert ev.to_dict()["dims"] is dims

    @pytest.mark.parametrize(
        "x, y, n_grid, shape",
        [
            (np.empty(0), np.ones(4), 0, (0, 4)),
            (np.ones(5), np.empty(0), 0, (5, 0)),
            ([0.0, 0.5, 1.0, 1.5], (0.0, 1.0, 2.0), 12, (4, 3)),
            (np.ones(1), np.ones(1), 1, (1, 1)),
        ],
        ids=["x-empty", "y-empty", "list-and-tuple", "single-point"],
    )
    def test_size_is_product_of_lengths(self, impl, x, y, n_grid, shape):
        ev = make_evaluator(impl, x=x, y=y)
        assert ev.n_grid == n_grid
        assert ev.shape == shape

    def test_shape_is_a_new_tuple_following_reassigned_fields(self, impl):
        ev = make_evaluator(impl)
        first = ev.shape
        ev.x = np.ones(7)
        assert first == (3, 2)
        assert ev.shape == (7, 2)
        assert ev.n_grid == 14


# ---------------------------------------------------------------- to_dict


class TestToDict:
    def test_seven_keys_in_field_order_holding_the_stored_objects(self, impl):
        ev = make_evaluator(impl)
        d = ev.to_dict()
        assert type(d) is dict
        assert list(d) == list(FIELD_NAMES)
        for key, value in d.items():
            assert value is getattr(ev, key), key

    def test_returns_a_new_dict_sharing_the_arrays(self, impl):
        ev = make_evaluator(impl)
        first = ev.to_dict()
        assert ev.to_dict() is not first
        first["x"][0] = -4.0
        assert ev.x[0] == -4.0
        first["dims"] = None
        assert ev.dims == (3, 2)


# ---------------------------------------------------------------- summary


class TestSummary:
    def test_five_line_summary(self, impl):
        assert make_evaluator(impl).summary() == BASIC_SUMMARY

    @pytest.mark.parametrize(
        "xlim, ylim, x_line, y_line",
        [
            ([0, 1], [-2, 3], "  X range: [0.0000, 1.0000]", "  Y range: [-2.0000, 3.0000]"),
            (
                (0.0, 1.0, 5.0),
                (2.0, 4.0, 8.0, 9.0),
                "  X range: [0.0000, 1.0000]",
                "  Y range: [2.0000, 4.0000]",
            ),
            ((-1.5, -0.25), (-1e-5, 2 / 3), "  X range: [-1.5000, -0.2500]", "  Y range: [-0.0000, 0.6667]"),
            (
                (np.float64(0.5), np.int64(12345)),
                (float("-inf"), float("nan")),
                "  X range: [0.5000, 12345.0000]",
                "  Y range: [-inf, nan]",
            ),
        ],
        ids=["int-lists", "more-than-two-items", "negative", "numpy-and-special"],
    )
    def test_ranges_show_first_two_limit_items_with_four_decimals(self, impl, xlim, ylim, x_line, y_line):
        lines = make_evaluator(impl, xlim=xlim, ylim=ylim).summary().split("\n")
        assert lines[2:4] == [x_line, y_line]
        assert len(lines) == 5

    def test_summary_follows_reassigned_fields(self, impl):
        ev = make_evaluator(impl)
        ev.summary()
        ev.y = np.ones(5)
        ev.xlim = (-3.0, 3.0)
        ev.proj_A = projection(15, 4, 2)
        assert ev.summary() == (
            "KsEvaluator:\n"
            "  Grid dimensions: (3, 5)\n"
            "  X range: [-3.0000, 3.0000]\n"
            "  Y range: [0.0000, 2.5000]\n"
            "  Projection matrix: (15, 4), nnz=2"
        )

    def test_summary_leaves_the_record_unchanged(self, impl):
        ev = make_evaluator(impl)
        before = field_values(ev, FIELD_NAMES)
        ev.summary()
        assert_fields_are(ev, FIELD_NAMES, before)


# ---------------------------------------------------------------- repr


class TestRepr:
    def test_repr_shows_shape_and_limits(self, impl):
        assert repr(make_evaluator(impl)) == "KsEvaluator(dims=(3, 2), xlim=(0.0, 1.0), ylim=(0.0, 2.5))"

    @pytest.mark.parametrize(
        "xlim, ylim, text",
        [
            ([0, 1], (0.0, 2.5), "KsEvaluator(dims=(3, 2), xlim=[0, 1], ylim=(0.0, 2.5))"),
            ((0.0, 1.0, 5.0), (-1.5,), "KsEvaluator(dims=(3, 2), xlim=(0.0, 1.0, 5.0), ylim=(-1.5,))"),
            ("wide", None, "KsEvaluator(dims=(3, 2), xlim=wide, ylim=None)"),
        ],
        ids=["int-list", "any-number-of-items", "plain-form-of-any-object"],
    )
    def test_repr_writes_limits_in_plain_form(self, impl, xlim, ylim, text):
        assert repr(make_evaluator(impl, xlim=xlim, ylim=ylim)) == text

    def test_repr_of_limits_does_not_format_their_items(self, impl):
        ev = make_evaluator(impl, xlim=(RaisingFormat(Boom("no")), 1.0))
        assert repr(ev) == "KsEvaluator(dims=(3, 2), xlim=(RaisingFormat(), 1.0), ylim=(0.0, 2.5))"
