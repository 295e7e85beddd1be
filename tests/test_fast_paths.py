"""The extension's shortcuts give what the plain path gives.

Arrays that already have the target dtype are stored without a call into
NumPy, the bounding box of a float64 matrix is found in one pass, and the
records' methods read their own properties without the descriptor protocol.
Each shortcut applies only where the result cannot differ; everything else
takes the ordinary path, whose results and errors the plain model shows.
"""

import numpy as np
import plain_model
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from records import same_float


class Recorder:
    """Stands in for numpy.asarray and records its calls."""

    def __init__(self, real):
        self.real = real
        self.calls = []

    def __call__(self, value, dtype=None):
        self.calls.append((value, dtype))
        return self.real(value, dtype=dtype)


@pytest.fixture
def recorded_asarray(monkeypatch):
    recorder = Recorder(np.asarray)
    monkeypatch.setattr(np, "asarray", recorder)
    return recorder


# --- array conversion -------------------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        lambda a: a,
        lambda a: a[::2],
        lambda a: np.asfortranarray(a),
        lambda a: a.T,
    ],
)
def test_target_dtype_arrays_are_stored_as_they_are(impl, make):
    loc = make(np.arange(12.0).reshape(6, 2))
    tv = make(np.arange(12, dtype=np.int64).reshape(6, 2))
    mesh = impl.KsMesh(loc, tv)
    assert mesh.loc is loc and mesh.tv is tv


def test_replaced_asarray_is_called_for_every_field(mesh, recorded_asarray):
    loc = np.zeros((3, 2))
    tv = np.zeros((1, 3), dtype=np.int64)
    record = mesh.KsMesh(loc, tv)
    values = [call[0] for call in recorded_asarray.calls]
    assert values[0] is loc and values[1] is tv
    assert [call[1] for call in recorded_asarray.calls] == [float, np.int64, np.int64, np.int64]
    assert record.loc is loc


def test_replaced_int64_is_passed_on(mesh, monkeypatch):
    seen = []
    real = np.asarray
    monkeypatch.setattr(np, "int64", np.int32)
    monkeypatch.setattr(
        np, "asarray", lambda value, dtype=None: seen.append(dtype) or real(value, dtype=dtype)
    )
    segment = mesh.KsSegment(np.zeros((2, 2)), np.zeros((1, 2), dtype=np.int64))
    assert seen == [float, np.int32]
    assert segment.idx.dtype == np.int32


@pytest.mark.parametrize(
    "value",
    [
        np.zeros((2, 2), dtype=">f8"),
        np.zeros((2, 2), dtype=np.float32),
        np.zeros((2, 2), dtype=np.dtype("f8", metadata={"unit": "km"})),
        np.zeros((2, 2)).view(type("Sub", (np.ndarray,), {})),
        np.ma.masked_array(np.zeros((2, 2))),
    ],
)
def test_other_arrays_take_numpys_conversion(mesh, value):
    expected = np.asarray(value, dtype=float)
    stored = mesh.KsSegment(value, [[0, 1]]).loc
    assert type(stored) is type(expected)
    assert stored.dtype == expected.dtype
    assert (stored is value) == (expected is value)
    assert np.shares_memory(stored, value) == np.shares_memory(expected, value)


# --- one-pass bounding box --------------------------------------------------


def numpy_bbox(loc):
    columns = 3 if loc.shape[1] >= 3 else 2
    return [(float(loc[:, k].min()), float(loc[:, k].max())) for k in range(columns)]


@pytest.mark.parametrize("zeros", [[0.0, -0.0], [-0.0, 0.0], [-0.0, -0.0, 1.0], [2.0, 0.0, -0.0, -0.0]])
def test_zero_extremes_keep_numpys_sign(mesh, zeros):
    loc = np.column_stack([zeros, np.negative(zeros)])
    box = mesh.KsMesh(loc, np.zeros((0, 3), dtype=np.int64)).bbox
    for got, want in zip(box.values(), numpy_bbox(loc)):
        assert same_float(got[0], want[0]) and same_float(got[1], want[1])


@pytest.mark.parametrize(
    "loc",
    [
        np.arange(6, dtype=np.int64).reshape(3, 2),
        np.arange(6, dtype=np.float32).reshape(3, 2),
        np.arange(6.0).reshape(3, 2).astype(">f8"),
        np.arange(6.0).reshape(3, 2).view(type("Sub", (np.ndarray,), {})),
        np.array([[1.0, 2.0], [3.0, None]], dtype=object)[:1],
        [[0.0, 1.0], [2.0, 3.0]],
        np.empty((0, 2)),
        np.arange(3.0),
        np.arange(3.0).reshape(3, 1),
        np.arange(24.0).reshape(2, 3, 4),
    ],
)
def test_other_coordinates_follow_the_plain_path(mesh, loc):
    ext = object.__new__(mesh.KsMesh)
    ext.loc = loc
    plain = object.__new__(plain_model.KsMesh)
    plain.loc = loc
    try:
        expected = plain.bbox
    except Exception as error:  # noqa: BLE001 - the error is what is compared
        with pytest.raises(type(error)) as caught:
            ext.bbox
        assert str(caught.value) == str(error)
    else:
        assert ext.bbox == expected


def test_dim_is_read_through_the_property(mesh):
    class FlatMesh(mesh.KsMesh):
        @property
        def dim(self):
            return 2

    class TallMesh(mesh.KsMesh):
        dim = 3

    loc3 = np.arange(9.0).reshape(3, 3)
    assert list(FlatMesh(loc3, np.zeros((0, 3), dtype=np.int64)).bbox) == ["x", "y"]
    with pytest.raises(IndexError):
        TallMesh(np.arange(6.0).reshape(3, 2), np.zeros((0, 3), dtype=np.int64)).bbox


# --- the records' own property reads ----------------------------------------


def test_overridden_properties_are_used_by_the_methods(mesh):
    class Labelled(mesh.KsMesh):
        @property
        def n(self):
            return "many"

        @property
        def bbox(self):
            return {"x": (1.0, 2.0), "y": (3.0, 4.0)}

    record = Labelled(np.zeros((2, 2)), np.zeros((1, 3), dtype=np.int64))
    assert repr(record) == "KsMesh(n=many, n_triangle=1, manifold='R2')"
    assert record.summary().splitlines()[2:7] == [
        "  Vertices: many",
        "  Triangles: 1",
        "  Edges: 0",
        "  x range: [1.0000, 2.0000]",
        "  y range: [3.0000, 4.0000]",
    ]
    assert record.to_dict()["n"] == "many"


def test_a_replaced_class_property_is_used(mesh, monkeypatch):
    monkeypatch.setattr(mesh.KsFEM, "n", property(lambda self: 99))
    fem = mesh.KsFEM(np.ones(3), None, None, None, np.ones(1))
    assert repr(fem) == "KsFEM(n=99, n_triangle=1, order=2)"


def test_a_custom_getattribute_is_honoured(mesh):
    class Logged(mesh.KsEvaluator):
        def __getattribute__(self, name):
            if name == "shape":
                return ("logged",)
            return object.__getattribute__(self, name)

    ev = Logged([1, 2], [3], None, (0, 1), (0, 1), None, None)
    assert repr(ev) == "KsEvaluator(dims=('logged',), xlim=(0, 1), ylim=(0, 1))"


def test_a_property_given_another_getter_in_place_is_used(mesh):
    prop = mesh.KsMesh.n
    original = prop.fget
    record = mesh.KsMesh(np.zeros((2, 2)), np.zeros((1, 3), dtype=np.int64))
    try:
        prop.__init__(lambda self: "reinitialised")
        assert repr(record) == "KsMesh(n=reinitialised, n_triangle=1, manifold='R2')"
    finally:
        prop.__init__(original)
    assert repr(record) == "KsMesh(n=2, n_triangle=1, manifold='R2')"
    assert mesh.KsMesh.n.__doc__ == "Number of vertices in the mesh."


# --- text forms -------------------------------------------------------------

ties = st.builds(lambda k, p: k / 2**p, st.integers(-(10**12), 10**12), st.integers(0, 30))


@settings(max_examples=2000, deadline=None)
@given(st.one_of(st.floats(width=64), ties, st.floats(-1e-3, 1e-3), st.floats(2.0**48, 2.0**50)))
def test_four_decimal_form_is_pythons(mesh, value):
    projection = np.empty((1, 1)).view(type("Matrix", (np.ndarray,), {"nnz": 1}))
    ev = mesh.KsEvaluator([1], [1], projection, (value, -value), (0.0, 0.0), None, None)
    assert ev.summary().splitlines()[2] == f"  X range: [{value:.4f}, {-value:.4f}]"


@pytest.mark.parametrize("loc", [np.zeros((3, 2)), np.zeros(4), np.zeros((0, 2))])
def test_lengths_of_arrays_are_their_first_dimension(impl, loc):
    record = impl.KsMesh(loc, np.zeros((5, 3), dtype=np.int64))
    assert record.n == loc.shape[0] and type(record.n) is int
    record.loc = np.float64(1.0)
    with pytest.raises(IndexError, match="tuple index out of range"):
        record.n


def test_a_loc_property_is_read_again_for_dim(impl):
    class Shifting(impl.KsMesh):
        """loc has three columns on its first read, two afterwards."""

        reads = 0

        @property
        def loc(self):
            type(self).reads += 1
            return np.ones((2, 3)) if type(self).reads == 1 else np.ones((2, 2))

        @loc.setter
        def loc(self, value):
            pass

    record = Shifting(np.zeros((2, 2)), np.zeros((0, 3), dtype=np.int64))
    Shifting.reads = 0
    assert list(record.bbox) == ["x", "y"]
