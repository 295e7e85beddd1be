"""KsMesh: fields and defaults, normalisation, counts and dimension, bounding box."""

import dataclasses
import math

import numpy as np
import pytest
from python_behaviour import dataclass_equality, equality
from records import assert_same_floats, raised, square
from stand_ins import RecordingNumpy, ShapeOnly

# ---------------------------------------------------------------- fields


class TestFields:
    def test_mesh_from_loc_and_tv_alone_gets_the_defaults(self, impl):
        mesh = impl.KsMesh([[0, 0], [1, 0], [0, 1]], [[0, 1, 2]])
        assert (mesh.vv.dtype, mesh.vv.shape) == (np.int64, (0, 2))
        assert (mesh.tt.dtype, mesh.tt.shape) == (np.int64, (0, 3))
        assert mesh.segm_bnd == [] and type(mesh.segm_bnd) is list
        assert mesh.segm_int == [] and type(mesh.segm_int) is list
        assert mesh.manifold == "R2"
        assert mesh.crs is None
        assert mesh.meta == {} and type(mesh.meta) is dict
        assert mesh._r_mesh is None
        assert mesh.n_edge == 0

    def test_every_mesh_gets_its_own_default_objects(self, impl):
        first = impl.KsMesh([[0, 0]], [])
        second = impl.KsMesh([[0, 0]], [])
        for name in ("vv", "tt", "segm_bnd", "segm_int", "meta"):
            assert getattr(first, name) is not getattr(second, name), name
        first.segm_bnd.append("segment")
        first.meta["key"] = 1
        assert second.segm_bnd == [] and second.meta == {}

    def test_construction_by_position_and_by_keyword_store_the_same_objects(self, impl):
        loc = np.zeros((3, 2))
        tv = np.array([[0, 1, 2]], dtype=np.int64)
        vv = np.array([[0, 1]], dtype=np.int64)
        tt = np.array([[-1, -1, -1]], dtype=np.int64)
        bnd, interior, meta, handle = ["b"], ["i"], {"k": 1}, object()
        values = (loc, tv, vv, tt, bnd, interior, "S2", "EPSG:4326", meta, handle)
        names = ("loc", "tv", "vv", "tt", "segm_bnd", "segm_int", "manifold", "crs", "meta", "_r_mesh")
        by_position = impl.KsMesh(*values)
        by_keyword = impl.KsMesh(**dict(reversed(list(zip(names, values)))))
        for mesh in (by_position, by_keyword):
            for name, value in zip(names, values):
                assert getattr(mesh, name) is value, name
        # equal as data classes made on the spot with the same values compare
        # (from 3.13 on arrays of several elements make that ambiguous)
        assert equality(by_position, by_keyword) == dataclass_equality(by_position, by_keyword)

    @pytest.mark.parametrize(
        "args, kwargs, message",
        [
            ((), {}, "missing 2 required positional arguments: 'loc' and 'tv'"),
            (([[0, 0]],), {}, "missing 1 required positional argument: 'tv'"),
            (([[0, 0]], []), {"edges": []}, "got an unexpected keyword argument 'edges'"),
        ],
    )
    def test_construction_argument_errors(self, impl, args, kwargs, message):
        with pytest.raises(TypeError) as info:
            impl.KsMesh(*args, **kwargs)
        assert str(info.value).endswith(message)

    def test_r_mesh_is_hidden_from_the_generated_field_repr_but_compared(self, impl):
        by_name = {f.name: f for f in dataclasses.fields(impl.KsMesh)}
        assert by_name["_r_mesh"].repr is False
        assert by_name["_r_mesh"].compare is True
        # one-element arrays compare by value whether the generated __eq__ compares
        # field tuples (up to 3.12) or field by field (3.13 on)
        loc = np.zeros((1, 1))
        tv = np.zeros((1, 1), dtype=np.int64)
        vv = np.zeros((1, 1), dtype=np.int64)
        tt = np.zeros((1, 1), dtype=np.int64)
        handle = object()
        with_handle = impl.KsMesh(loc, tv, vv, tt, _r_mesh=handle)
        assert with_handle == impl.KsMesh(loc, tv, vv, tt, _r_mesh=handle)
        assert with_handle != impl.KsMesh(loc, tv, vv, tt, _r_mesh=object())
        assert with_handle != impl.KsMesh(loc, tv, vv, tt)


# ---------------------------------------------------------------- normalisation of loc, tv, vv and tt


class TestNormalisation:
    def test_nested_int_lists_become_float64_and_int64_arrays(self, impl):
        mesh = impl.KsMesh(
            [[0, 0], [1, 0], [0, 1]], [[0, 1, 2]], vv=[[0, 1], [1, 2], [2, 0]], tt=[[-1, -1, -1]]
        )
        assert (type(mesh.loc), mesh.loc.dtype, mesh.loc.shape) == (np.ndarray, np.float64, (3, 2))
        for name, shape in (("tv", (1, 3)), ("vv", (3, 2)), ("tt", (1, 3))):
            value = getattr(mesh, name)
            assert (type(value), value.dtype, value.shape) == (np.ndarray, np.int64, shape), name
        np.testing.assert_array_equal(mesh.tt, [[-1, -1, -1]])

    @pytest.mark.parametrize(
        "value",
        [
            ((0, 1, 2), (2, 3, 0)),
            np.array([[0.0, 1.7, 2.0]]),
            np.array([[0, 1, 2]], dtype=np.int32),
            np.array([[0, 1, 2]], dtype=np.uint16),
        ],
        ids=["tuples", "floats", "int32", "uint16"],
    )
    @pytest.mark.parametrize("name", ["tv", "vv", "tt"])
    def test_index_fields_become_new_int64_arrays(self, impl, name, value):
        fields = {"tv": [], name: value}
        mesh = impl.KsMesh([[0, 0]], **fields)
        stored = getattr(mesh, name)
        expected = np.asarray(value, dtype=np.int64)
        assert stored is not value
        assert (type(stored), stored.dtype, stored.shape) == (np.ndarray, np.int64, expected.shape)
        np.testing.assert_array_equal(stored, expected)

    def test_arrays_of_the_target_dtype_are_stored_without_a_copy(self, impl):
        loc = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]])
        tv = np.array([[0, 1, 2]], dtype=np.int64)
        vv = np.array([[0, 1]], dtype=np.int64)
        tt = np.array([[-1, -1, -1]], dtype=np.int64)
        mesh = impl.KsMesh(loc, tv, vv, tt)
        assert mesh.loc is loc and mesh.tv is tv and mesh.vv is vv and mesh.tt is tt
        loc[0, 0] = -3.0
        assert mesh.bbox["x"] == (-3.0, 1.0)

    def test_arrays_of_other_dtypes_are_converted_into_new_arrays(self, impl):
        loc = np.array([[0.5, 1.0]], dtype=np.float32)
        tv = np.array([[0, 0, 0]], dtype=np.int32)
        mesh = impl.KsMesh(loc, tv)
        assert mesh.loc is not loc and mesh.loc.dtype == np.float64
        assert mesh.tv is not tv and mesh.tv.dtype == np.int64
        assert (loc.dtype, tv.dtype) == (np.float32, np.int32)
        mesh.tv[0, 0] = 9
        assert tv[0, 0] == 0

    def test_post_init_converts_loc_then_tv_vv_tt_through_the_module_np(self, impl, monkeypatch):
        loc, tv, vv, tt = object(), object(), object(), object()
        with monkeypatch.context() as patch:
            stand_in = RecordingNumpy()
            patch.setattr(impl, "np", stand_in)
            mesh = impl.KsMesh(loc, tv, vv, tt)
            assert [value for value, _ in stand_in.calls] == [loc, tv, vv, tt]
            assert [list(kwargs) for _, kwargs in stand_in.calls] == [["dtype"]] * 4
            dtypes = [kwargs["dtype"] for _, kwargs in stand_in.calls]
            assert dtypes[0] is float
            assert all(dtype is stand_in.int64 for dtype in dtypes[1:])
            assert (mesh.loc, mesh.tv, mesh.vv, mesh.tt) == tuple(("converted", v) for v in (loc, tv, vv, tt))
        assert impl.np is np
        assert impl.KsMesh([[0, 0]], []).tv.dtype == np.int64

    @pytest.mark.parametrize(
        "fields, reference",
        [
            ({"loc": "abc", "tv": "xyz"}, lambda: np.asarray("abc", dtype=float)),
            ({"loc": [[0, 0]], "tv": "xyz", "vv": "uvw"}, lambda: np.asarray("xyz", dtype=np.int64)),
            (
                {"loc": [[0, 0]], "tv": [], "vv": [[0, 1], [2]], "tt": "t"},
                lambda: np.asarray([[0, 1], [2]], dtype=np.int64),
            ),
            ({"loc": [[0, 0]], "tv": [], "tt": "t"}, lambda: np.asarray("t", dtype=np.int64)),
            ({"loc": [[0, 0], [1]], "tv": []}, lambda: np.asarray([[0, 0], [1]], dtype=float)),
        ],
        ids=["loc-before-tv", "tv-before-vv", "vv-before-tt", "tt", "ragged-loc"],
    )
    def test_conversion_errors_propagate_in_field_order(self, impl, fields, reference):
        expected = raised(reference)
        with pytest.raises(type(expected)) as info:
            impl.KsMesh(**fields)
        assert str(info.value) == str(expected)

    def test_other_fields_are_stored_unchanged(self, impl):
        bnd, interior, meta = ("not", "a list"), iter(()), {"k": [1]}
        mesh = impl.KsMesh([[0, 0]], [], segm_bnd=bnd, segm_int=interior, manifold=3, crs=0, meta=meta)
        assert mesh.segm_bnd is bnd and mesh.segm_int is interior and mesh.meta is meta
        assert mesh.manifold == 3 and mesh.crs == 0


# ---------------------------------------------------------------- counts and dimension


class TestCounts:
    def test_counts_are_the_leading_dimensions(self, impl):
        mesh = square(impl)
        assert (mesh.n, mesh.n_triangle, mesh.n_edge, mesh.dim) == (4, 2, 5, 2)
        for value in (mesh.n, mesh.n_triangle, mesh.n_edge, mesh.dim):
            assert type(value) is int

    @pytest.mark.parametrize(
        "loc, n, dim",
        [
            (np.zeros(5), 5, 1),
            (np.zeros((3, 1)), 3, 1),
            (np.zeros((3, 2)), 3, 2),
            (np.zeros((3, 3)), 3, 3),
            (np.zeros((3, 4)), 3, 4),
            (np.zeros((0, 2)), 0, 2),
            (np.zeros((2, 3, 4)), 2, 1),
        ],
        ids=["1-d", "1-column", "2-columns", "3-columns", "4-columns", "no-rows", "3-d"],
    )
    def test_vertex_count_and_dimension_by_shape(self, impl, loc, n, dim):
        mesh = impl.KsMesh(loc, [])
        assert (mesh.n, mesh.dim) == (n, dim)

    def test_zero_dimensional_loc_has_dimension_one_but_no_vertex_count(self, impl):
        mesh = impl.KsMesh(2.0, [])
        assert mesh.dim == 1
        with pytest.raises(IndexError) as info:
            mesh.n
        assert str(info.value) == "tuple index out of range"

    @pytest.mark.parametrize("count, field", [("n_triangle", "tv"), ("n_edge", "vv")])
    def test_zero_dimensional_index_arrays_have_no_count(self, impl, count, field):
        mesh = square(impl)
        setattr(mesh, field, np.array(0))
        with pytest.raises(IndexError) as info:
            getattr(mesh, count)
        assert str(info.value) == "tuple index out of range"

    @pytest.mark.parametrize(
        "field, prop, attribute",
        [
            ("loc", "n", "shape"),
            ("loc", "dim", "ndim"),
            ("tv", "n_triangle", "shape"),
            ("vv", "n_edge", "shape"),
        ],
    )
    def test_a_list_assigned_after_construction_stays_a_list_without_shape(
        self, impl, field, prop, attribute
    ):
        mesh = square(impl)
        setattr(mesh, field, [[0, 1, 2]])
        assert getattr(mesh, field) == [[0, 1, 2]]
        with pytest.raises(AttributeError) as info:
            getattr(mesh, prop)
        assert str(info.value) == f"'list' object has no attribute '{attribute}'"

    @pytest.mark.parametrize(
        "prop, field", [("n", "loc"), ("n_triangle", "tv"), ("n_edge", "vv"), ("dim", "loc")]
    )
    def test_counts_return_python_ints_and_reject_non_numbers(self, impl, prop, field):
        mesh = square(impl)
        setattr(mesh, field, ShapeOnly((np.int64(7), np.int32(7))))
        value = getattr(mesh, prop)
        assert type(value) is int and value == 7
        setattr(mesh, field, ShapeOnly(("7", "7")))
        with pytest.raises(TypeError) as info:
            getattr(mesh, prop)
        assert str(info.value) == "Expected int, got str"

    def test_counts_are_recomputed_on_every_access(self, impl):
        mesh = square(impl)
        assert (mesh.n, mesh.n_triangle, mesh.n_edge, mesh.dim) == (4, 2, 5, 2)
        mesh.loc = np.zeros((6, 3))
        mesh.tv = np.zeros((1, 3), dtype=np.int64)
        mesh.vv = np.zeros((0, 2), dtype=np.int64)
        assert (mesh.n, mesh.n_triangle, mesh.n_edge, mesh.dim) == (6, 1, 0, 3)


# ---------------------------------------------------------------- bounding box


def numpy_range(loc, column):
    return (float(loc[:, column].min()), float(loc[:, column].max()))


class TestExtent:
    def test_bbox_of_the_square(self, impl):
        bbox = square(impl).bbox
        assert bbox == {"x": (0.0, 1.0), "y": (0.0, 2.5)}
        assert list(bbox) == ["x", "y"]
        assert all(type(v) is tuple and all(type(f) is float for f in v) for v in bbox.values())

    @pytest.mark.parametrize(
        "loc, keys",
        [
            ([[0, 5], [2, -1]], ["x", "y"]),
            ([[0, 5, 9], [2, -1, 3]], ["x", "y", "z"]),
            ([[0, 5, 9, 100], [2, -1, 3, -100]], ["x", "y", "z"]),
            (np.arange(24.0).reshape(2, 3, 4), ["x", "y"]),
        ],
        ids=["2-columns", "3-columns", "4-columns", "3-d"],
    )
    def test_bbox_keys_and_ranges_by_column_count(self, impl, loc, keys):
        mesh = impl.KsMesh(loc, [])
        bbox = mesh.bbox
        assert list(bbox) == keys
        for column, key in enumerate(keys):
            assert_same_floats(bbox[key], numpy_range(mesh.loc, column))

    def test_bbox_of_a_single_vertex_is_a_min_max_pair(self, impl):
        bbox = impl.KsMesh([[3.25, -7, 0.5]], []).bbox
        assert bbox == {"x": (3.25, 3.25), "y": (-7.0, -7.0), "z": (0.5, 0.5)}
        assert all(type(v) is tuple and len(v) == 2 for v in bbox.values())

    def test_bbox_is_a_new_dict_following_the_current_loc(self, impl):
        mesh = square(impl)
        first = mesh.bbox
        assert mesh.bbox is not first
        mesh.loc = np.array([[-1.0, 4.0, 2.0], [3.0, 5.0, 6.0]])
        assert mesh.bbox == {"x": (-1.0, 3.0), "y": (4.0, 5.0), "z": (2.0, 6.0)}
        mesh.loc[0, 1] = 10.0
        assert mesh.bbox["y"] == (5.0, 10.0)
        assert first == {"x": (0.0, 1.0), "y": (0.0, 2.5)}

    @pytest.mark.parametrize(
        "column",
        [
            [0.0, -0.0],
            [-0.0, 0.0],
            [-0.0, -0.0],
            [math.nan, 1.0],
            [1.0, math.nan, -1.0],
            [math.inf, -math.inf],
        ],
        ids=[
            "zero-then-negative-zero",
            "negative-zero-then-zero",
            "negative-zeros",
            "nan-first",
            "nan-middle",
            "infinities",
        ],
    )
    def test_bbox_special_values_as_numpy_gives_them(self, impl, column):
        loc = np.column_stack([column, column[::-1]])
        mesh = impl.KsMesh(loc, [])
        assert_same_floats(mesh.bbox["x"], numpy_range(loc, 0))
        assert_same_floats(mesh.bbox["y"], numpy_range(loc, 1))

    @pytest.mark.parametrize(
        "loc, reference",
        [
            (np.zeros((0, 2)), lambda a: a[:, 0].min()),
            (np.zeros((0, 3)), lambda a: a[:, 0].min()),
            (np.zeros(4), lambda a: a[:, 0]),
            (np.zeros((4, 1)), lambda a: a[:, 1]),
        ],
        ids=["no-rows", "no-rows-3-columns", "1-d", "1-column"],
    )
    def test_bbox_raises_numpys_error(self, impl, loc, reference):
        expected = raised(lambda: reference(loc))
        assert type(expected) in (ValueError, IndexError)
        mesh = impl.KsMesh(loc, [])
        with pytest.raises(type(expected)) as info:
            mesh.bbox
        assert str(info.value) == str(expected)

    def test_bbox_of_a_reassigned_list_raises_what_the_list_raises(self, impl):
        mesh = square(impl)
        mesh.loc = [[0.0, 1.0], [2.0, 3.0]]
        expected = raised(lambda: mesh.loc[:, 0])
        with pytest.raises(type(expected)) as info:
            mesh.bbox
        assert str(info.value) == str(expected)
