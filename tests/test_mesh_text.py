"""KsMesh presented to other code: dictionary form, summary and repr text."""

import os
import sys

import numpy as np
import pytest
from fresh_interpreters import run_child
from records import raised, square
from texts import MESH_DICT_KEYS


def segment(impl, **fields):
    return impl.KsSegment([[0, 0], [1, 0]], [[0, 1]], **fields)


class Failing(Exception):
    pass


class FormatRefuses:
    """A value whose formatting fails."""

    def __format__(self, format_spec):
        raise Failing("no text for this value")


class FormatsItself:
    def __format__(self, format_spec):
        return f"formatted[{format_spec}]"

    def __str__(self):
        return "str-form"


MESH_KEYS = MESH_DICT_KEYS


# ---------------------------------------------------------------- to_dict


class TestToDict:
    def test_to_dict_of_a_mesh_with_defaults(self, impl):
        mesh = impl.KsMesh([[0, 0], [1, 0], [0, 1]], [[0, 1, 2]])
        result = mesh.to_dict()
        assert list(result) == MESH_KEYS
        assert (result["vv"].dtype, result["vv"].shape) == (np.int64, (0, 2))
        assert (result["n"], result["n_triangle"], result["n_edge"]) == (3, 1, 0)
        assert all(type(result[key]) is int for key in ("n", "n_triangle", "n_edge"))
        assert result["manifold"] == "R2"
        assert result["crs"] is None
        assert result["segm_bnd"] == [] and result["segm_int"] == []
        assert result["meta"] == {}

    def test_to_dict_holds_the_records_own_objects(self, impl):
        crs, manifold, meta = "EPSG:4326", "S2", {"source": "kestrin"}
        mesh = square(impl, manifold=manifold, crs=crs, meta=meta, _r_mesh=object())
        result = mesh.to_dict()
        assert list(result) == MESH_KEYS
        for key in ("loc", "tv", "vv", "tt", "manifold", "crs", "meta"):
            assert result[key] is getattr(mesh, key), key
        assert result["meta"] is meta
        assert (result["n"], result["n_triangle"], result["n_edge"]) == (4, 2, 5)
        result["loc"][0, 0] = -2.0
        result["meta"]["added"] = True
        assert mesh.bbox["x"] == (-2.0, 1.0)
        assert mesh.meta["added"] is True

    def test_to_dict_leaves_out_r_mesh_dim_and_bbox(self, impl):
        result = square(impl, _r_mesh="handle").to_dict()
        assert "_r_mesh" not in result and "dim" not in result and "bbox" not in result
        assert "handle" not in [value for value in result.values() if isinstance(value, str)]

    def test_to_dict_builds_new_containers_on_every_call(self, impl):
        mesh = square(impl, segm_bnd=[segment(impl)])
        first, second = mesh.to_dict(), mesh.to_dict()
        assert first is not second
        assert first["segm_bnd"] is not second["segm_bnd"]
        assert first["segm_bnd"] is not mesh.segm_bnd
        assert first["segm_int"] is not mesh.segm_int
        assert first["segm_bnd"][0] is not second["segm_bnd"][0]

    def test_to_dict_lists_each_segments_own_dictionary_in_order(self, impl):
        outer = segment(impl, crs="EPSG:4326")
        hole = segment(impl, grp=np.array([1]))
        ridge = segment(impl, is_bnd=False)
        mesh = square(impl, segm_bnd=[outer, hole], segm_int=[ridge])
        result = mesh.to_dict()
        assert [list(d) for d in result["segm_bnd"]] == [
            ["loc", "idx", "is_bnd", "crs"],
            ["loc", "idx", "is_bnd", "grp"],
        ]
        assert [list(d) for d in result["segm_int"]] == [["loc", "idx", "is_bnd"]]
        for got, source in zip(result["segm_bnd"] + result["segm_int"], [outer, hole, ridge]):
            expected = source.to_dict()
            assert all(got[key] is expected[key] for key in expected)
        assert result["segm_int"][0]["is_bnd"] is False

    def test_to_dict_accepts_any_iterable_of_segments(self, impl):
        first, second, third = segment(impl), segment(impl, crs="a"), segment(impl, is_bnd=False)
        mesh = square(impl, segm_bnd=(first, second), segm_int=(s for s in [third]))
        result = mesh.to_dict()
        assert type(result["segm_bnd"]) is list and type(result["segm_int"]) is list
        assert [d["loc"] is s.loc for d, s in zip(result["segm_bnd"], (first, second))] == [True, True]
        assert list(result["segm_bnd"][1]) == ["loc", "idx", "is_bnd", "crs"]
        assert len(result["segm_int"]) == 1 and result["segm_int"][0]["is_bnd"] is False

    def test_to_dict_uses_whatever_each_element_to_dict_returns(self, impl):
        marker = object()

        class Duck:
            def to_dict(self):
                return marker

        result = square(impl, segm_int=[Duck(), Duck()]).to_dict()
        assert len(result["segm_int"]) == 2
        assert all(entry is marker for entry in result["segm_int"])

    def test_to_dict_errors_propagate(self, impl):
        mesh = square(impl, segm_bnd=5)
        with pytest.raises(TypeError) as info:
            mesh.to_dict()
        assert str(info.value) == "'int' object is not iterable"

        mesh = square(impl, segm_int=[segment(impl), object()])
        with pytest.raises(AttributeError) as info:
            mesh.to_dict()
        assert str(info.value) == "'object' object has no attribute 'to_dict'"

        error = Failing("segment cannot be converted")

        class Broken:
            def to_dict(self):
                raise error

        mesh = square(impl, segm_bnd=[Broken()])
        with pytest.raises(Failing) as info:
            mesh.to_dict()
        assert info.value is error

    def test_to_dict_raises_the_count_errors(self, impl):
        mesh = square(impl)
        mesh.vv = [[0, 1]]
        with pytest.raises(AttributeError) as info:
            mesh.to_dict()
        assert str(info.value) == "'list' object has no attribute 'shape'"


# ---------------------------------------------------------------- summary


class TestSummary:
    def test_summary_of_the_square_with_one_boundary_segment(self, impl):
        mesh = square(impl, segm_bnd=[segment(impl)])
        assert mesh.summary() == (
            "KsMesh:\n"
            "  Manifold: R2\n"
            "  Vertices: 4\n"
            "  Triangles: 2\n"
            "  Edges: 5\n"
            "  x range: [0.0000, 1.0000]\n"
            "  y range: [0.0000, 2.5000]\n"
            "  Boundary segments: 1"
        )

    def test_summary_of_a_plain_planar_mesh_has_seven_lines(self, impl):
        text = square(impl).summary()
        assert text.split("\n") == [
            "KsMesh:",
            "  Manifold: R2",
            "  Vertices: 4",
            "  Triangles: 2",
            "  Edges: 5",
            "  x range: [0.0000, 1.0000]",
            "  y range: [0.0000, 2.5000]",
        ]

    def test_summary_with_every_optional_line(self, impl):
        mesh = impl.KsMesh(
            [[-1.5, 0.125, 10], [2, 3.25, -0.5]],
            [[0, 1, 1]],
            segm_bnd=[segment(impl)] * 3,
            segm_int=[segment(impl, is_bnd=False)] * 2,
            manifold="S2",
            crs="EPSG:4326",
        )
        assert mesh.summary() == (
            "KsMesh:\n"
            "  Manifold: S2\n"
            "  Vertices: 2\n"
            "  Triangles: 1\n"
            "  Edges: 0\n"
            "  x range: [-1.5000, 2.0000]\n"
            "  y range: [0.1250, 3.2500]\n"
            "  z range: [-0.5000, 10.0000]\n"
            "  CRS: EPSG:4326\n"
            "  Boundary segments: 3\n"
            "  Interior segments: 2"
        )

    def test_summary_of_a_three_column_mesh_puts_z_after_y(self, impl):
        lines = impl.KsMesh([[0, 0, 1], [1, 1, 3]], []).summary().split("\n")
        assert len(lines) == 8
        assert lines[-2:] == ["  y range: [0.0000, 1.0000]", "  z range: [1.0000, 3.0000]"]

    def test_summary_uses_only_three_of_four_columns(self, impl):
        lines = impl.KsMesh([[0, 0, 1, 50], [1, 1, 3, -50]], []).summary().split("\n")
        assert lines[5:] == [
            "  x range: [0.0000, 1.0000]",
            "  y range: [0.0000, 1.0000]",
            "  z range: [1.0000, 3.0000]",
        ]

    @pytest.mark.parametrize(
        "crs, crs_lines",
        [
            (None, []),
            ("", []),
            (0, []),
            ("EPSG:4326", ["  CRS: EPSG:4326"]),
            ("+proj=longlat +datum=WGS84", ["  CRS: +proj=longlat +datum=WGS84"]),
            (3857, ["  CRS: 3857"]),
        ],
        ids=["none", "empty", "zero", "epsg", "proj-string", "int"],
    )
    def test_summary_has_a_crs_line_only_for_a_truthy_crs(self, impl, crs, crs_lines):
        lines = square(impl, crs=crs).summary().split("\n")
        assert lines[7:] == crs_lines

    @pytest.mark.parametrize(
        "bnd, interior, tail",
        [
            (3, 0, ["  Boundary segments: 3"]),
            (0, 1, ["  Interior segments: 1"]),
            (1, 2, ["  Boundary segments: 1", "  Interior segments: 2"]),
            (0, 0, []),
        ],
    )
    def test_summary_counts_the_segment_lists_when_not_empty(self, impl, bnd, interior, tail):
        mesh = square(
            impl,
            crs="EPSG:3857",
            segm_bnd=[segment(impl) for _ in range(bnd)],
            segm_int=[segment(impl, is_bnd=False) for _ in range(interior)],
        )
        lines = mesh.summary().split("\n")
        assert lines[7] == "  CRS: EPSG:3857"
        assert lines[8:] == tail

    def test_summary_writes_large_counts_without_grouping(self, impl):
        mesh = impl.KsMesh(
            np.arange(2 * 12345, dtype=float).reshape(12345, 2),
            np.zeros((100000, 3), dtype=np.int64),
            vv=np.zeros((24690, 2), dtype=np.int64),
            segm_int=[segment(impl)] * 1000,
        )
        lines = mesh.summary().split("\n")
        assert lines[2:5] == ["  Vertices: 12345", "  Triangles: 100000", "  Edges: 24690"]
        assert lines[5:7] == ["  x range: [0.0000, 24688.0000]", "  y range: [1.0000, 24689.0000]"]
        assert lines[-1] == "  Interior segments: 1000"

    @pytest.mark.parametrize(
        "column, text",
        [
            ([-1.5, 0.125], "[-1.5000, 0.1250]"),
            ([0.00004, 0.00005], "[0.0000, 0.0001]"),
            ([-0.0, -0.0], "[-0.0000, -0.0000]"),
            ([-np.inf, np.inf], "[-inf, inf]"),
            ([np.nan, 1.0], "[nan, nan]"),
            ([123456.78915, 3.0], "[3.0000, 123456.7891]"),
        ],
        ids=["negative-and-trailing-zero", "rounding", "negative-zeros", "infinities", "nan", "large"],
    )
    def test_summary_writes_ranges_with_four_decimals(self, impl, column, text):
        loc = np.column_stack([column, [0.0, 1.0]])
        mesh = impl.KsMesh(loc, [])
        lines = mesh.summary().split("\n")
        lo, hi = mesh.bbox["x"]
        assert lines[5] == f"  x range: [{lo:.4f}, {hi:.4f}]"
        assert lines[5] == f"  x range: {text}"

    @pytest.mark.parametrize(
        "manifold, text",
        [("S2", "S2"), ("Ré2 ∑ 😀", "Ré2 ∑ 😀"), (None, "None"), ("", ""), (FormatsItself(), "formatted[]")],
        ids=["S2", "non-ascii", "None", "empty", "own-format"],
    )
    def test_summary_writes_the_manifold_in_plain_form(self, impl, manifold, text):
        assert square(impl, manifold=manifold).summary().split("\n")[1] == f"  Manifold: {text}"

    def test_summary_never_starts_or_ends_with_a_line_feed(self, impl):
        for mesh in (square(impl), square(impl, crs="x", segm_int=[segment(impl)])):
            text = mesh.summary()
            assert not text.startswith("\n") and not text.endswith("\n")
            assert "\n\n" not in text

    def test_summary_is_repeatable_and_leaves_the_record_unchanged(self, impl):
        meta = {"k": 1}
        bnd = [segment(impl)]
        mesh = square(impl, segm_bnd=bnd, crs="EPSG:4326", meta=meta)
        fields = {
            name: getattr(mesh, name)
            for name in ("loc", "tv", "vv", "tt", "segm_bnd", "segm_int", "manifold", "crs", "meta")
        }
        loc_copy = mesh.loc.copy()
        first = mesh.summary()
        second = mesh.summary()
        assert first == second and type(first) is str
        for name, value in fields.items():
            assert getattr(mesh, name) is value, name
        np.testing.assert_array_equal(mesh.loc, loc_copy)
        assert bnd == [bnd[0]] and meta == {"k": 1}

    def test_summary_of_a_mesh_without_vertices_raises_numpys_error(self, impl):
        mesh = impl.KsMesh(np.zeros((0, 2)), [])
        expected = raised(lambda: np.zeros((0, 2))[:, 0].min())
        with pytest.raises(type(expected)) as info:
            mesh.summary()
        assert str(info.value) == str(expected)

    @pytest.mark.parametrize(
        "box",
        [
            {"x": ("west", 1.0), "y": (0.0, 1.0)},
            {"x": (0.0, 1.0), "y": (0.0, None)},
            {"x": (0.0, 1.0), "y": (0.0, 1.0), "z": (FormatRefuses(), 1.0)},
        ],
        ids=["text", "none", "format-raises"],
    )
    def test_summary_raises_when_a_bbox_entry_refuses_four_decimals(self, impl, box):
        class OddBox(impl.KsMesh):
            @property
            def bbox(self):
                return box

        bad = next(v for pair in box.values() for v in pair if not isinstance(v, float))
        expected = raised(lambda: format(bad, ".4f"))
        mesh = OddBox([[0, 0]], [])
        with pytest.raises(type(expected)) as info:
            mesh.summary()
        assert str(info.value) == str(expected)

    def test_summary_decides_the_z_line_by_the_bbox_keys(self, impl):
        class BoxWithZ(impl.KsMesh):
            @property
            def bbox(self):
                return {"x": (0, 1), "y": (2, 3), "z": (4, 5)}

        class BoxWithoutZ(impl.KsMesh):
            @property
            def bbox(self):
                return {"x": (0, 1), "y": (2, 3)}

        planar = BoxWithZ([[0, 0]], []).summary().split("\n")
        assert planar[5:] == [
            "  x range: [0.0000, 1.0000]",
            "  y range: [2.0000, 3.0000]",
            "  z range: [4.0000, 5.0000]",
        ]
        solid = BoxWithoutZ([[0, 0, 0]], []).summary().split("\n")
        assert solid[5:] == ["  x range: [0.0000, 1.0000]", "  y range: [2.0000, 3.0000]"]

    @pytest.mark.parametrize("field", ["crs", "segm_bnd", "segm_int"])
    def test_summary_raises_when_a_truth_value_is_undefined(self, impl, field):
        mesh = square(impl)
        setattr(mesh, field, np.array([1, 2]))
        expected = raised(lambda: bool(np.array([1, 2])))
        with pytest.raises(type(expected)) as info:
            mesh.summary()
        assert str(info.value) == str(expected)

    def test_summary_raises_when_the_manifold_cannot_be_formatted(self, impl):
        mesh = square(impl, manifold=FormatRefuses())
        with pytest.raises(Failing) as info:
            mesh.summary()
        assert str(info.value) == "no text for this value"

    def test_summary_formats_the_manifold_and_counts_before_reading_bbox(self, impl):
        mesh = impl.KsMesh(np.zeros((0, 2)), [], manifold=FormatRefuses())
        with pytest.raises(Failing):
            mesh.summary()
        mesh = impl.KsMesh(np.zeros((0, 2)), [])
        mesh.vv = [[0, 1]]
        with pytest.raises(AttributeError) as info:
            mesh.summary()
        assert str(info.value) == "'list' object has no attribute 'shape'"

    def test_summary_raises_when_a_segment_list_has_no_length(self, impl):
        class Truthy:
            def __bool__(self):
                return True

        mesh = square(impl, segm_bnd=Truthy())
        with pytest.raises(TypeError) as info:
            mesh.summary()
        assert str(info.value) == "object of type 'Truthy' has no len()"


# ---------------------------------------------------------------- repr


class TestRepr:
    def test_repr_of_the_square(self, impl):
        assert repr(square(impl)) == "KsMesh(n=4, n_triangle=2, manifold='R2')"

    @pytest.mark.parametrize(
        "manifold, text",
        [
            ("S2", "manifold='S2'"),
            (None, "manifold='None'"),
            ("it's", "manifold='it's'"),
            ("Ré2 ∑ 😀", "manifold='Ré2 ∑ 😀'"),
            ("", "manifold=''"),
            (7, "manifold='7'"),
            (FormatsItself(), "manifold='formatted[]'"),
        ],
        ids=["S2", "None", "quote", "non-ascii", "empty", "int", "own-format"],
    )
    def test_repr_writes_the_manifold_in_plain_form_between_quotes(self, impl, manifold, text):
        mesh = square(impl)
        mesh.manifold = manifold
        assert repr(mesh) == f"KsMesh(n=4, n_triangle=2, {text})"

    def test_repr_ignores_r_mesh_and_the_other_fields(self, impl):
        mesh = square(impl, _r_mesh="opaque-handle", crs="EPSG:4326", meta={"a": 1})
        assert repr(mesh) == "KsMesh(n=4, n_triangle=2, manifold='R2')"

    def test_repr_of_a_subclass_still_names_ksmesh(self, impl):
        class Refined(impl.KsMesh):
            pass

        mesh = Refined(np.zeros((12345, 2)), np.zeros((0, 3)), manifold="S2")
        assert repr(mesh) == "KsMesh(n=12345, n_triangle=0, manifold='S2')"

    def test_repr_follows_the_current_fields(self, impl):
        mesh = square(impl)
        mesh.loc = np.zeros((9, 2))
        mesh.tv = np.zeros((3, 3))
        assert repr(mesh) == "KsMesh(n=9, n_triangle=3, manifold='R2')"

    @pytest.mark.parametrize(
        "fields, error, message",
        [
            ({"loc": [[0, 0]]}, AttributeError, "'list' object has no attribute 'shape'"),
            ({"tv": np.array(0)}, IndexError, "tuple index out of range"),
            # n is read before n_triangle
            ({"loc": np.array(0), "tv": [[0]]}, IndexError, "tuple index out of range"),
            ({"manifold": FormatRefuses()}, Failing, "no text for this value"),
        ],
        ids=["n", "n_triangle", "n-first", "manifold-format"],
    )
    def test_repr_errors_propagate(self, impl, fields, error, message):
        mesh = square(impl)
        for name, value in fields.items():
            setattr(mesh, name, value)
        with pytest.raises(error) as info:
            repr(mesh)
        assert str(info.value) == message


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the address space is read in /proc")
@pytest.mark.skipif(
    os.environ.get("MESH_SANITIZED") == "1", reason="the sanitizer's allocator aborts instead"
)
@pytest.mark.not_emulated(reason="the emulator's own reservations of address space defeat the limit")
@pytest.mark.parametrize("operation", ["mesh.summary()", "repr(mesh)"])
def test_a_text_beyond_the_memory_left_is_a_memory_error(operation):
    # The text's own buffer cannot grow: a MemoryError, never an error
    # return without one (SystemError).
    out = run_child(
        f"""
        import resource
        import numpy as np
        import vorlane.kestrin.mesh as m

        mesh = m.KsMesh(np.zeros((3, 2)), np.array([[0, 1, 2]]), manifold="x" * 300_000_000)
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + 64 * 2**20, resource.RLIM_INFINITY))
        try:
            {operation}
        except MemoryError:
            print("MemoryError")
        """
    )
    assert out == "MemoryError\n"
