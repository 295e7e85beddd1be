"""KsSegment: construction, normalisation of its arrays, counts, dictionary form, repr."""

import numpy as np
import pytest
from python_behaviour import dataclass_equality, equality
from records import raised
from stand_ins import RecordingNumpy, ShapeOnly


class Tagged(np.ndarray):
    """A minimal ndarray subclass."""


# ---------------------------------------------------------------- fields


class TestFields:
    def test_construction_by_position_and_by_keyword_give_equal_fields(self, impl):
        loc = np.array([[0.0, 0.0], [1.0, 0.0]])
        idx = np.array([[0, 1]], dtype=np.int64)
        grp = np.array([7])
        by_position = impl.KsSegment(loc, idx, False, grp, "EPSG:4326")
        by_keyword = impl.KsSegment(crs="EPSG:4326", grp=grp, is_bnd=False, idx=idx, loc=loc)
        for segment in (by_position, by_keyword):
            assert segment.loc is loc
            assert segment.idx is idx
            assert segment.is_bnd is False
            assert segment.grp is grp
            assert segment.crs == "EPSG:4326"
        # equal as data classes made on the spot with the same values compare
        # (from 3.13 on arrays of several elements make that ambiguous)
        assert equality(by_position, by_keyword) == dataclass_equality(by_position, by_keyword)

    def test_defaults_of_the_optional_fields(self, impl):
        segment = impl.KsSegment([[0, 0], [1, 0]], [[0, 1]])
        assert segment.is_bnd is True
        assert segment.grp is None
        assert segment.crs is None

    @pytest.mark.parametrize(
        "kwargs, message",
        [
            ({}, "missing 2 required positional arguments: 'loc' and 'idx'"),
            ({"loc": [[0, 0]]}, "missing 1 required positional argument: 'idx'"),
            ({"loc": [], "idx": [], "label": 1}, "got an unexpected keyword argument 'label'"),
        ],
    )
    def test_construction_argument_errors(self, impl, kwargs, message):
        with pytest.raises(TypeError) as info:
            impl.KsSegment(**kwargs)
        assert str(info.value).endswith(message)

    def test_is_bnd_grp_and_crs_are_stored_unconverted(self, impl):
        grp = [1, 2]  # a list stays a list
        segment = impl.KsSegment([], [], is_bnd=0, grp=grp, crs=b"raw")
        assert type(segment.is_bnd) is int and segment.is_bnd == 0
        assert segment.grp is grp
        assert segment.crs == b"raw"


# ---------------------------------------------------------------- normalisation of loc and idx


class TestNormalisation:
    @pytest.mark.parametrize(
        "loc",
        [
            [[0, 0], [1, 2]],
            ((0, 0), (1, 2)),
            np.array([[0, 0], [1, 2]], dtype=np.int32),
            np.array([[0, 0], [1, 2]], dtype=np.float32),
            np.array([[0.5, 0.25, -1.0]], dtype=np.float16),
            [True, False],
            [],
            3,
        ],
        ids=["int-lists", "tuples", "int32", "float32", "float16-3d", "bools", "empty", "scalar"],
    )
    def test_loc_becomes_a_new_float64_array(self, impl, loc):
        segment = impl.KsSegment(loc, [])
        expected = np.asarray(loc, dtype=float)
        assert type(segment.loc) is np.ndarray
        assert segment.loc.dtype == np.float64
        assert segment.loc.shape == expected.shape
        np.testing.assert_array_equal(segment.loc, expected)
        assert segment.loc is not loc

    @pytest.mark.parametrize(
        "idx",
        [
            [[0, 1], [1, 2]],
            ((0, 1), (1, 2)),
            np.array([[0, 1], [1, 2]], dtype=np.int32),
            np.array([[0, 1], [1, 2]], dtype=np.uint8),
            np.array([[0.0, 1.9], [-1.5, 2.0]]),
            [],
        ],
        ids=["lists", "tuples", "int32", "uint8", "float-truncated", "empty"],
    )
    def test_idx_becomes_a_new_int64_array(self, impl, idx):
        segment = impl.KsSegment([], idx)
        expected = np.asarray(idx, dtype=np.int64)
        assert type(segment.idx) is np.ndarray
        assert segment.idx.dtype == np.int64
        assert segment.idx.shape == expected.shape
        np.testing.assert_array_equal(segment.idx, expected)
        assert segment.idx is not idx

    def test_empty_lists_give_empty_float64_and_int64_arrays(self, impl):
        segment = impl.KsSegment(loc=[], idx=[])
        assert (segment.loc.dtype, segment.loc.shape) == (np.float64, (0,))
        assert (segment.idx.dtype, segment.idx.shape) == (np.int64, (0,))
        assert segment.n_vertices == 0
        assert segment.n_edges == 0

    def test_arrays_of_the_target_dtype_are_shared_not_copied(self, impl):
        loc = np.array([[0.0, 0.0], [1.0, 0.0]])
        idx = np.array([[0, 1]], dtype=np.int64)
        segment = impl.KsSegment(loc, idx)
        assert segment.loc is loc
        assert segment.idx is idx
        loc[1, 0] = 9.0
        assert segment.loc[1, 0] == 9.0

    def test_int32_idx_is_replaced_and_the_callers_array_left_unchanged(self, impl):
        idx = np.array([[0, 1], [1, 2]], dtype=np.int32)
        segment = impl.KsSegment([[0, 0], [1, 0], [1, 1]], idx)
        assert segment.idx is not idx
        assert segment.idx.dtype == np.int64
        assert idx.dtype == np.int32
        np.testing.assert_array_equal(idx, [[0, 1], [1, 2]])
        segment.idx[0, 0] = 5
        assert idx[0, 0] == 0

    def test_array_subclasses_follow_numpy_asarray(self, impl):
        loc = np.array([[0.0, 1.0], [2.0, 3.0]]).view(Tagged)
        idx = np.array([[0, 1]], dtype=np.int64).view(Tagged)
        segment = impl.KsSegment(loc, idx)
        for stored, given, dtype in ((segment.loc, loc, float), (segment.idx, idx, np.int64)):
            reference = np.asarray(given, dtype=dtype)
            assert type(stored) is type(reference) is np.ndarray
            assert stored is not given
            assert np.shares_memory(stored, given) == np.shares_memory(reference, given)
            np.testing.assert_array_equal(stored, reference)

    @pytest.mark.parametrize(
        "loc, idx, reference",
        [
            ([[0, 0], [1]], [], lambda: np.asarray([[0, 0], [1]], dtype=float)),
            ("abc", [], lambda: np.asarray("abc", dtype=float)),
            ([], "abc", lambda: np.asarray("abc", dtype=np.int64)),
            ([], [[0, 1], [2]], lambda: np.asarray([[0, 1], [2]], dtype=np.int64)),
            # loc is converted first, so its error is the one reported
            ("abc", "xyz", lambda: np.asarray("abc", dtype=float)),
        ],
        ids=["ragged-loc", "text-loc", "text-idx", "ragged-idx", "loc-first"],
    )
    def test_asarray_errors_propagate_from_construction(self, impl, loc, idx, reference):
        expected = raised(reference)
        with pytest.raises(type(expected)) as info:
            impl.KsSegment(loc, idx)
        assert str(info.value) == str(expected)

    def test_post_init_looks_up_np_in_the_module_namespace_at_call_time(self, impl, monkeypatch):
        loc, idx = object(), object()
        with monkeypatch.context() as patch:
            stand_in = RecordingNumpy()
            patch.setattr(impl, "np", stand_in)
            segment = impl.KsSegment(loc, idx)
            assert len(stand_in.calls) == 2
            (loc_value, loc_kwargs), (idx_value, idx_kwargs) = stand_in.calls
            assert loc_value is loc and list(loc_kwargs) == ["dtype"] and loc_kwargs["dtype"] is float
            assert (
                idx_value is idx and list(idx_kwargs) == ["dtype"] and idx_kwargs["dtype"] is stand_in.int64
            )
            assert segment.loc == ("converted", loc)
            assert segment.idx == ("converted", idx)
        assert impl.np is np
        restored = impl.KsSegment([[0, 0]], [[0, 0]])
        assert restored.loc.dtype == np.float64 and restored.idx.dtype == np.int64

    def test_later_assignments_are_not_normalised(self, impl):
        segment = impl.KsSegment([[0, 0]], [[0, 0]])
        segment.loc = [[1, 2]]
        segment.idx = (0, 1)
        assert segment.loc == [[1, 2]]
        assert segment.idx == (0, 1)


# ---------------------------------------------------------------- counts


class TestCounts:
    def test_counts_are_the_leading_dimensions(self, impl):
        segment = impl.KsSegment([[0, 0], [1, 0], [1, 1]], [[0, 1], [1, 2]])
        assert (segment.loc.shape, segment.idx.shape) == ((3, 2), (2, 2))
        assert type(segment.n_vertices) is int and segment.n_vertices == 3
        assert type(segment.n_edges) is int and segment.n_edges == 2

    def test_two_vertex_segment_of_one_edge(self, impl):
        segment = impl.KsSegment([[0, 0], [1, 0]], [[0, 1]])
        assert (segment.loc.dtype, segment.loc.shape) == (np.float64, (2, 2))
        assert (segment.idx.dtype, segment.idx.shape) == (np.int64, (1, 2))
        assert (segment.n_vertices, segment.n_edges) == (2, 1)

    def test_counts_follow_reassigned_arrays(self, impl):
        segment = impl.KsSegment([[0, 0]], [[0, 0]])
        segment.loc = np.zeros((5, 3))
        segment.idx = np.zeros((4, 2), dtype=np.int32)
        assert (segment.n_vertices, segment.n_edges) == (5, 4)

    def test_scalar_loc_is_zero_dimensional_and_has_no_vertex_count(self, impl):
        segment = impl.KsSegment(1.0, [])
        assert segment.loc.shape == ()
        with pytest.raises(IndexError) as info:
            segment.n_vertices
        assert str(info.value) == "tuple index out of range"

    def test_zero_dimensional_idx_has_no_edge_count(self, impl):
        segment = impl.KsSegment([], 4)
        with pytest.raises(IndexError) as info:
            segment.n_edges
        assert str(info.value) == "tuple index out of range"

    def test_list_assigned_after_construction_has_no_shape(self, impl):
        segment = impl.KsSegment([[0, 0], [1, 0]], [[0, 1]])
        segment.idx = [[0, 1]]
        with pytest.raises(AttributeError) as info:
            segment.n_edges
        assert str(info.value) == "'list' object has no attribute 'shape'"
        segment.loc = [[0, 0]]
        with pytest.raises(AttributeError) as info:
            segment.n_vertices
        assert str(info.value) == "'list' object has no attribute 'shape'"

    @pytest.mark.parametrize("count", ["n_vertices", "n_edges"])
    def test_counts_return_python_ints_for_numpy_integers(self, impl, count):
        segment = impl.KsSegment([], [])
        segment.loc = segment.idx = ShapeOnly((np.int64(6), 2))
        value = getattr(segment, count)
        assert type(value) is int and value == 6

    @pytest.mark.parametrize("count", ["n_vertices", "n_edges"])
    def test_counts_reject_a_non_number(self, impl, count):
        segment = impl.KsSegment([], [])
        segment.loc = segment.idx = ShapeOnly(("6", 2))
        with pytest.raises(TypeError) as info:
            getattr(segment, count)
        assert str(info.value) == "Expected int, got str"


# ---------------------------------------------------------------- to_dict


class TestToDict:
    def test_to_dict_of_a_plain_segment_has_three_entries(self, impl):
        segment = impl.KsSegment(loc=[], idx=[])
        result = segment.to_dict()
        assert list(result) == ["loc", "idx", "is_bnd"]
        assert result["loc"] is segment.loc
        assert result["idx"] is segment.idx
        assert result["is_bnd"] is True

    @pytest.mark.parametrize(
        "grp, crs, keys",
        [
            (np.array([], dtype=np.int64), "", ["loc", "idx", "is_bnd", "grp", "crs"]),
            (np.array([3, 4]), "EPSG:3857", ["loc", "idx", "is_bnd", "grp", "crs"]),
            (None, "EPSG:3857", ["loc", "idx", "is_bnd", "crs"]),
            (0, None, ["loc", "idx", "is_bnd", "grp"]),
            (False, False, ["loc", "idx", "is_bnd", "grp", "crs"]),
        ],
        ids=["empty-array-and-empty-text", "array-and-text", "crs-only", "zero-grp", "false-values"],
    )
    def test_to_dict_leaves_out_only_fields_that_are_none(self, impl, grp, crs, keys):
        segment = impl.KsSegment([[0, 0], [1, 0]], [[0, 1]], is_bnd=False, grp=grp, crs=crs)
        result = segment.to_dict()
        assert list(result) == keys
        assert result["is_bnd"] is False
        if "grp" in result:
            assert result["grp"] is grp
        if "crs" in result:
            assert result["crs"] is crs

    def test_to_dict_keeps_an_integer_is_bnd(self, impl):
        result = impl.KsSegment([], [], is_bnd=0).to_dict()
        assert type(result["is_bnd"]) is int and result["is_bnd"] == 0

    def test_to_dict_returns_a_new_dict_of_the_current_values(self, impl):
        segment = impl.KsSegment([[0, 0]], [[0, 0]])
        first = segment.to_dict()
        assert segment.to_dict() is not first
        segment.loc = "replaced"
        segment.crs = "EPSG:4326"
        second = segment.to_dict()
        assert second["loc"] == "replaced"
        assert second["crs"] == "EPSG:4326"
        assert list(first) == ["loc", "idx", "is_bnd"]


# ---------------------------------------------------------------- repr


class TestRepr:
    def test_repr_shows_all_five_fields_with_numpy_reprs(self, impl):
        segment = impl.KsSegment([[0, 0], [1, 0]], [[0, 1]])
        assert repr(segment) == (
            "KsSegment(loc=array([[0., 0.],\n       [1., 0.]]), idx=array([[0, 1]]), "
            "is_bnd=True, grp=None, crs=None)"
        )

    def test_repr_of_set_optional_fields_uses_their_reprs(self, impl):
        grp = np.array([2, 5])
        segment = impl.KsSegment(np.array([[0.5, 1.0]]), [[0, 0]], is_bnd=False, grp=grp, crs="it's")
        assert repr(segment) == (
            f'KsSegment(loc={segment.loc!r}, idx={segment.idx!r}, is_bnd=False, grp={grp!r}, crs="it\'s")'
        )
