"""The bounding box of a float64 coordinate matrix, found in one pass, against
NumPy's reductions and the plain path.

The scan keeps NumPy's sign of a zero extreme; any other coordinates (other
dtypes, byte orders, subclasses, object arrays, lists, no rows, one column or
dimension, three dimensions) take the plain path, with its results and
errors; ``dim`` is read through the property, so that an override decides the
columns, and a ``loc`` property is read again for it.
``test_scan_kernels.py`` runs the zero-extreme and other-coordinate tests
again with each scan kernel forced.
"""

import numpy as np
import plain_model
import pytest
from model_check import numpy_bbox
from records import same_float

# --- one-pass bounding box --------------------------------------------------


@pytest.mark.parametrize("zeros", [[0.0, -0.0], [-0.0, 0.0], [-0.0, -0.0, 1.0], [2.0, 0.0, -0.0, -0.0]])
def test_zero_extremes_keep_numpys_sign(mesh, zeros):
    loc = np.column_stack([zeros, np.negative(zeros)])
    box = mesh.KsMesh(loc, np.zeros((0, 3), dtype=np.int64)).bbox
    for got, want in zip(box.values(), numpy_bbox(loc).values()):
        assert same_float(got[0], want[0]) and same_float(got[1], want[1])


def with_special(rows, columns, places):
    loc = np.arange(float(rows * columns)).reshape(rows, columns) - 30.0
    for (row, column), value in places.items():
        loc[row, column] = value
    return loc


# 37 rows: the vector loop's steps, then a tail; 25 rows of three columns.
SPECIAL = {
    f"{name}-at-{row}-{column}": with_special(37, 2, {(row, column): value})
    for name, value in [("nan", np.nan), ("inf", np.inf), ("-inf", -np.inf)]
    for row in [0, 7, 20, 36]
    for column in [0, 1]
}
SPECIAL["both-infinities"] = with_special(37, 2, {(3, 0): np.inf, (9, 0): -np.inf})
SPECIAL["nan-and-inf"] = with_special(37, 2, {(3, 1): np.nan, (30, 1): np.inf})
SPECIAL["three-columns-nan"] = with_special(25, 3, {(11, 2): np.nan})
SPECIAL["three-columns-inf"] = with_special(25, 3, {(24, 0): -np.inf})


@pytest.mark.parametrize("loc", SPECIAL.values(), ids=SPECIAL.keys())
def test_special_values_give_numpys_extremes(mesh, loc):
    ext = object.__new__(mesh.KsMesh)
    ext.loc = loc
    plain = object.__new__(plain_model.KsMesh)
    plain.loc = loc
    assert repr(ext.bbox) == repr(plain.bbox)


SUMMARY_COORDINATES = {
    **SPECIAL,
    "plain": np.arange(8.0).reshape(4, 2) / 3.0,
    "zero-extremes": np.array([[0.0, -0.0], [-0.0, 0.0], [1.0, 2.0]]),
    "three-columns": np.arange(12.0).reshape(4, 3) - 5.5,
    "four-columns": np.arange(16.0).reshape(4, 4) * 1e-5,
    "huge": np.array([[1e300, -1e300], [2.5e-7, 3.0], [1.0, 2.0]]),
}


@pytest.mark.parametrize("loc", SUMMARY_COORDINATES.values(), ids=SUMMARY_COORDINATES.keys())
def test_summary_ranges_equal_the_plain_ones(mesh, loc):
    # Twice: the second call finds the type's answers from the first.
    texts = []
    for impl in (mesh, plain_model):
        record = impl.KsMesh(loc, np.array([[0, 1, 2]]))
        texts.append([record.summary(), record.summary()])
    assert texts[0] == texts[1]


def test_a_bbox_property_added_after_a_first_summary_is_read(mesh):
    texts = []
    for impl in (mesh, plain_model):
        cls = type("Sub", (impl.KsMesh,), {})
        record = cls(np.arange(6.0).reshape(3, 2), np.array([[0, 1, 2]]))
        record.summary()
        cls.bbox = property(lambda self: {"x": (1.0, 2.0), "y": (3.0, 4.0), "z": (5.0, 6.0)})
        texts.append(record.summary())
    assert texts[0] == texts[1]
    assert "z range: [5.0000, 6.0000]" in texts[0]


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


class Colliding(str):
    """A key that a lookup of "loc" compares, having its hash; each comparison is logged."""

    log = []

    def __hash__(self):
        return hash("loc")

    def __eq__(self, other):
        Colliding.log.append(other)
        return False


def key_added_last(d):
    d[Colliding("collides")] = 0


def key_added_first(d):
    fields = dict(d)
    d.clear()
    d[Colliding("collides")] = 0
    d.update(fields)


@pytest.mark.parametrize(
    "change", [None, key_added_last, key_added_first], ids=["unchanged", "last", "first"]
)
def test_an_instance_dictionary_gaining_a_str_subclass_key_is_read_as_the_plain_path_reads(mesh, change):
    """After a first bounding box has read the instance dictionary, that same dictionary gains a
    key of a str subclass that a lookup of "loc" compares."""
    outcomes = []
    for impl in (mesh, plain_model):
        record = impl.KsMesh(np.arange(6.0).reshape(3, 2), np.zeros((0, 3), dtype=np.int64))
        record.bbox
        if change is not None:
            change(vars(record))
        Colliding.log.clear()
        outcomes.append((record.bbox, len(Colliding.log)))
    assert outcomes[0] == outcomes[1]
