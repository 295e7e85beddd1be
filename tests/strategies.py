"""The Hypothesis strategies of the comparison with the plain model (``test_model_equivalence.py``).

Values of every kind a field may be handed: failures to raise, huge and odd
numbers, texts with lone surrogates, NumPy scalars and arrays of every dtype
family in every memory layout, nested and ragged containers, the hostile
values of ``stand_ins.py``; sound values of each kind of field; and
``mostly``/``maybe``, which keep a record usually sound with one or two odd
fields, or leave an argument out.
"""

import math
import sys

import numpy as np
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from scipy import sparse
from stand_ins import (
    OMIT,
    ArrayLike,
    Columns,
    Dictable,
    EchoSpec,
    Equality,
    Fail,
    Floated,
    FloatSub,
    Formatted,
    Gen,
    Indexed,
    Inted,
    IntSub,
    Iterable,
    LongName,
    Matrix,
    NotCallable,
    Reducing,
    Segments,
    Sequence,
    Shaped,
    Sized,
    StrSub,
    Sub,
    Summed,
    Truthy,
    TupleSub,
    Unusable,
)

failures = st.sampled_from(
    [
        Fail(ValueError, "bad value"),
        Fail(TypeError, "wrong type"),
        Fail(KeyError, "missing"),
        Fail(IndexError, "out of range"),
        Fail(AttributeError, "gone"),
        Fail(OverflowError, "too big"),
        Fail(ZeroDivisionError, "\u00e9\udc80 in the text"),
        Fail(RuntimeError, ""),
    ]
)

huge_ints = st.sampled_from(
    [
        2**63 - 1,
        2**63,
        -(2**63),
        -(2**63) - 1,
        2**64 - 1,
        2**64,
        -(2**64),
        2**100,
        -(2**100),
        10**400,
        sys.maxsize,
        -sys.maxsize - 1,
    ]
)
ints = st.one_of(st.integers(-3, 300), st.integers(), huge_ints)

special_floats = st.sampled_from(
    [
        0.0,
        -0.0,
        math.inf,
        -math.inf,
        math.nan,
        -math.nan,
        5e-324,
        -5e-324,
        2.2250738585072014e-308,
        1.7976931348623157e308,
        -1.7976931348623157e308,
        0.5,
        1e16,
        1e22,
        1e-5,
        5e-5,
        -5e-5,
        123456.78905,
        0.00015,
        2.00005,
        0.99995,
        9999.99995,
        # Around 2**49, where four decimals stop fitting beside the integer part
        # of a 64-bit product, and ties just below it.
        2.0**49 - 0.125,
        2.0**49,
        2.0**49 + 1,
        -(2.0**49 - 0.125),
        2.0**47 + 0.03125,
        2.0**53 - 1,
        2.0**63,
    ]
)
# k * 2**-e: exactly representable, so the fourth decimal is often a true tie
# (an odd multiple of 1/32) or needs exact rounding of many binary digits.
binary_fractions = st.builds(lambda k, e: k / 2**e, st.integers(-(2**53), 2**53), st.integers(0, 60))
floats = st.one_of(st.floats(), special_floats, binary_fractions)

characters = st.one_of(st.characters(), st.characters(categories=["Cs"]))
special_texts = st.sampled_from(
    [
        "",
        "R2",
        "S2",
        "'",
        "it's",
        "\n",
        "a\x00b",
        "\u00e9",
        "\udc80",
        "x\udc80y",
        "\ud800",
        "\u65e5\u672c",
        "\U0001f600",
        "\U0001f600\udc80\u00e9",
        " " * 3,
    ]
)
texts = st.one_of(st.text(characters, max_size=6), special_texts)


def tuple_of(elements, max_size=4):
    return st.lists(elements, max_size=max_size).map(tuple)


numpy_scalars = st.one_of(
    st.floats().map(np.float64),
    st.floats(width=32).map(np.float32),
    st.floats(width=16).map(np.float16),
    st.integers(-(2**63), 2**63 - 1).map(np.int64),
    st.integers(0, 2**64 - 1).map(np.uint64),
    st.integers(-128, 127).map(np.int8),
    st.booleans().map(np.bool_),
    texts.map(np.str_),
    st.binary(max_size=3).map(np.bytes_),
    st.complex_numbers().map(np.complex128),
    st.sampled_from(
        [
            np.datetime64("2020-01-02"),
            np.datetime64("NaT", "D"),
            np.timedelta64(3, "s"),
            np.longdouble("1.5"),
            np.float64(-0.0),
            np.float64(math.nan),
        ]
    ),
)

scalars = st.one_of(
    st.none(),
    st.booleans(),
    ints,
    floats,
    texts,
    st.binary(max_size=4),
    st.complex_numbers(),
    numpy_scalars,
    st.decimals(allow_nan=True, places=None),
    st.fractions(max_denominator=1000),
    st.builds(IntSub, st.integers(-5, 5)),
    st.builds(FloatSub, floats),
    st.builds(StrSub, texts),
)

# Values an integer-result rule or a float conversion may meet.
odd_numbers = st.one_of(
    ints,
    floats,
    st.none(),
    st.booleans(),
    texts,
    st.complex_numbers(),
    st.integers(-4, 4).map(np.int64),
    st.sampled_from([np.float64(math.nan), np.float64(2.0)]),
    texts.map(np.str_),
    st.fractions(max_denominator=10),
    st.decimals(allow_nan=True, places=2),
    st.builds(IntSub, st.integers(0, 4)),
    st.builds(FloatSub, floats),
    st.builds(Indexed, st.one_of(ints, failures, st.builds(IntSub, st.integers(0, 4)), texts)),
    st.builds(Inted, st.one_of(ints, failures, st.just(True), texts)),
    st.builds(Floated, st.one_of(floats, failures, ints, st.builds(FloatSub, floats))),
    st.just(LongName()),
)

# What a `shape` attribute may be.
shapes = st.one_of(
    tuple_of(odd_numbers, max_size=3),
    tuple_of(st.integers(-3, 5), max_size=3),
    st.builds(TupleSub, tuple_of(st.integers(0, 5), max_size=3)),
    st.lists(odd_numbers, max_size=3),
    texts,
    st.builds(Gen, tuple_of(st.integers(0, 5), max_size=2)),
    st.dictionaries(st.integers(-1, 2), odd_numbers, max_size=2),
    st.integers(0, 5).map(lambda n: np.arange(n)),
    failures,
    st.none(),
    ints,
)

ndims = st.one_of(
    st.integers(0, 4),
    huge_ints,
    st.sampled_from([2.0, np.int64(2), np.float64(2.0), True, "2", None]),
    failures,
    st.builds(
        Equality, st.one_of(st.booleans(), failures, st.none(), st.builds(Truthy, st.one_of(failures, ints)))
    ),
)

DTYPES = [
    np.bool_,
    np.int8,
    np.int16,
    np.int32,
    np.int64,
    np.uint8,
    np.uint16,
    np.uint32,
    np.uint64,
    np.float16,
    np.float32,
    np.float64,
    np.dtype(">f8"),
    np.dtype("<i8"),
    np.dtype(">i8"),
    np.complex64,
    np.complex128,
    np.dtype("datetime64[s]"),
    np.dtype("timedelta64[ms]"),
    np.dtype("U3"),
    np.dtype("S3"),
    object,
]

object_elements = st.one_of(st.none(), st.integers(-5, 5), floats, st.text(max_size=2), huge_ints)


def arrays_of(dtype, shape):
    dtype = np.dtype(dtype)
    if dtype == np.dtype(object):
        return hnp.arrays(dtype, shape, elements=object_elements)
    return hnp.arrays(dtype, shape)


any_shape = hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=4)
arrays = st.sampled_from(DTYPES).flatmap(lambda dtype: arrays_of(dtype, any_shape))


def unaligned(array):
    """A copy of `array` at an odd address."""
    buffer = bytearray(array.nbytes + 1)
    out = np.frombuffer(buffer, dtype=array.dtype, offset=1, count=array.size).reshape(array.shape)
    out[...] = array
    return out


LAYOUTS = {
    "C": lambda a: a,
    "F": np.asfortranarray,
    "transposed-view": lambda a: np.ascontiguousarray(a.T).T,
    "reversed": lambda a: a[::-1, ::-1],
    "every-other-row": lambda a: a[::2],
    "every-other-column": lambda a: np.repeat(a, 2, axis=1)[:, ::2],
    "read-only": lambda a: np.lib.stride_tricks.as_strided(a, writeable=False),
    "broadcast-row": lambda a: np.broadcast_to(a[:1], a.shape) if a.shape[0] else a,
    "unaligned": unaligned,
    "subclass": lambda a: a.view(Sub),
    "big-endian": lambda a: a.astype(a.dtype.newbyteorder(">")),
}

coordinates = st.one_of(floats, st.sampled_from([0.0, -0.0, math.nan, math.inf, -math.inf]))


def matrices(dtype, elements, rows=(0, 9), columns=(0, 5), layouts=LAYOUTS):
    """Two-dimensional arrays in every memory layout."""
    shape = st.tuples(st.integers(*rows), st.integers(*columns))
    return st.tuples(hnp.arrays(dtype, shape, elements=elements), st.sampled_from(sorted(layouts))).map(
        lambda pair: layouts[pair[1]](pair[0])
    )


float_matrices = matrices(np.float64, coordinates)
index_matrices = matrices(np.int64, st.integers(-(2**63), 2**63 - 1))

numbers = st.one_of(st.integers(-3, 9), floats, st.booleans())
# Nested and ragged lists and tuples of numbers.
nested = st.one_of(
    *[
        st.lists(inner, max_size=3) | tuple_of(inner, max_size=3)
        for inner in (
            numbers,
            st.lists(numbers, max_size=3),
            st.lists(st.lists(numbers, max_size=2), max_size=2),
            st.one_of(numbers, st.lists(numbers, max_size=3)),
        )
    ]
)

hostile = st.deferred(
    lambda: st.one_of(
        st.builds(Shaped, shapes, ndims),
        st.builds(Columns, shapes, ndims, columns),
        st.builds(Sized, st.one_of(ints, failures, st.just(True), floats, st.integers(0, 3).map(np.int64))),
        st.builds(Formatted, st.one_of(texts, failures, ints, st.none(), st.builds(StrSub, texts))),
        st.builds(EchoSpec, st.integers(0, 3)),
        st.builds(Truthy, st.one_of(st.booleans(), failures, ints, st.none(), st.just(np.True_))),
        st.builds(
            Iterable, st.one_of(tuple_of(scalars, max_size=2), failures, ints), st.one_of(st.none(), failures)
        ),
        st.builds(Dictable, st.one_of(st.none(), failures, st.dictionaries(texts, scalars, max_size=2))),
        st.builds(NotCallable),
        st.builds(Indexed, st.one_of(ints, failures)),
        st.builds(Inted, st.one_of(ints, failures, texts)),
        st.builds(Floated, st.one_of(floats, failures, ints)),
        st.builds(Summed, st.one_of(st.integers(0, 5), failures, huge_ints), sums),
        st.builds(Matrix, shapes, st.one_of(ints, failures, st.none(), odd_numbers)),
        st.builds(
            Sequence,
            st.one_of(st.integers(0, 4), failures, huge_ints, st.just(-1)),
            st.one_of(st.integers(0, 3), floats, failures, texts, st.none()),
        ),
        st.builds(
            ArrayLike, st.one_of(st.integers(0, 3).map(np.arange), failures, st.none(), st.just([1.0]))
        ),
        st.builds(Equality, st.one_of(st.booleans(), failures, st.none())),
        st.builds(Unusable),
        st.just(LongName()),
    )
)

# What a min() or max() may give, and what a ".4f" field may be handed.
four_decimal_values = st.one_of(
    floats,
    ints,
    st.booleans(),
    st.none(),
    texts,
    st.complex_numbers(),
    numpy_scalars,
    st.decimals(allow_nan=True, places=None),
    st.fractions(max_denominator=50),
    st.builds(FloatSub, floats),
    st.builds(IntSub, st.integers(-3, 3)),
    st.builds(Formatted, st.one_of(texts, failures, ints)),
    st.builds(EchoSpec, st.integers(0, 3)),
    st.builds(Floated, st.one_of(floats, failures)),
    failures,
)
sums = four_decimal_values
columns = st.one_of(
    hnp.arrays(np.float64, st.integers(0, 4), elements=coordinates),
    st.sampled_from(DTYPES[:-1]).flatmap(
        lambda dtype: arrays_of(dtype, st.integers(0, 3).map(lambda n: (n,)))
    ),
    st.builds(Reducing, four_decimal_values, four_decimal_values),
    st.lists(floats, max_size=2),
    failures,
)


def nest(leaves, depth=2):
    """Lists, tuples and dictionaries of `leaves`, nested up to `depth` deep."""
    level = leaves
    for _ in range(depth):
        level = st.one_of(
            leaves,
            st.lists(level, max_size=3),
            tuple_of(level, max_size=3),
            st.dictionaries(st.one_of(texts, st.integers(0, 3)), level, max_size=3),
        )
    return level


anything = nest(st.one_of(scalars, arrays, hostile))

# Inputs meant for np.asarray: arrays, nested and ragged numbers, scalars,
# sequences and array-likes, and sometimes anything at all.
array_inputs = st.one_of(
    arrays,
    float_matrices,
    index_matrices,
    nested,
    scalars,
    st.lists(
        st.one_of(
            st.builds(Floated, st.one_of(floats, failures)),
            st.builds(Indexed, st.one_of(ints, failures)),
            st.builds(Inted, st.one_of(ints, failures)),
            floats,
        ),
        max_size=3,
    ),
    st.builds(
        Sequence,
        st.one_of(st.integers(0, 4), failures, huge_ints, st.just(-1)),
        st.one_of(st.integers(0, 3), floats, failures, texts),
    ),
    st.builds(ArrayLike, st.one_of(arrays, failures, st.none())),
    anything,
)

sparse_matrices = st.builds(
    lambda dense: sparse.csr_matrix(dense),
    hnp.arrays(
        np.float64,
        st.tuples(st.integers(0, 4), st.integers(0, 4)),
        elements=st.sampled_from([0.0, 0.0, 1.0, -2.5, math.nan]),
    ),
)


def maybe(strategy):
    return st.one_of(st.just(OMIT), strategy)


def mostly(good, odd, weight=3):
    """A value from `good` `weight` times as often as one from `odd`, so that
    a record is usually sound with one or two odd fields."""

    @st.composite
    def pick(draw):
        return draw(odd if draw(st.integers(0, weight)) == weight else good)

    return pick()


# Sound values of each kind of field.

coordinate_matrices = matrices(np.float64, coordinates, rows=(1, 9), columns=(2, 4))
good_loc = st.one_of(
    coordinate_matrices,
    st.sampled_from(
        [np.float32, np.float16, np.int64, np.int32, np.uint8, np.bool_, np.dtype(">f8")]
    ).flatmap(lambda dtype: hnp.arrays(dtype, st.tuples(st.integers(1, 6), st.integers(2, 4)))),
    st.integers(2, 3).flatmap(
        lambda width: st.lists(
            st.lists(st.one_of(floats, st.integers(-(10**6), 10**6)), min_size=width, max_size=width),
            min_size=1,
            max_size=5,
        )
    ),
)
good_index = st.one_of(
    index_matrices,
    st.sampled_from([np.int8, np.int32, np.uint16, np.uint32, np.bool_, np.float64]).flatmap(
        lambda dtype: hnp.arrays(
            dtype,
            st.tuples(st.integers(0, 5), st.integers(2, 3)),
            elements=st.integers(0, 1) if dtype == np.bool_ else st.integers(0, 100),
        )
    ),
    st.lists(st.lists(st.integers(-1, 10), min_size=3, max_size=3), max_size=4),
)
good_text = st.one_of(st.none(), texts)
four_decimal_numbers = st.one_of(
    floats,
    st.integers(-(10**20), 10**20),
    huge_ints,
    st.booleans(),
    st.floats().map(np.float64),
    st.floats(width=32).map(np.float32),
    st.integers(-5, 5).map(np.int64),
    st.decimals(allow_nan=False, allow_infinity=False, places=6),
    st.builds(FloatSub, floats),
    st.builds(IntSub, st.integers(-3, 3)),
)
good_matrix = st.one_of(
    sparse_matrices,
    st.builds(Matrix, tuple_of(st.integers(0, 9), max_size=3), st.one_of(st.integers(0, 99), huge_ints)),
)
good_lengths = st.one_of(
    hnp.arrays(np.float64, st.integers(0, 6), elements=coordinates),
    st.lists(floats, max_size=5),
    tuple_of(st.integers(0, 3)),
    st.builds(Sized, st.one_of(st.integers(0, 9), st.just(sys.maxsize), st.just(2**40))),
)
good_limits = st.one_of(
    st.tuples(four_decimal_numbers, four_decimal_numbers),
    st.lists(four_decimal_numbers, min_size=2, max_size=3),
    tuple_of(four_decimal_numbers, max_size=5).filter(lambda items: len(items) >= 2),
    hnp.arrays(np.float64, st.integers(2, 3), elements=coordinates),
)
good_sums = st.one_of(four_decimal_numbers, st.complex_numbers())
good_c0 = st.one_of(
    hnp.arrays(np.float64, st.integers(0, 6), elements=coordinates),
    st.sampled_from([np.int64, np.bool_, np.float32, np.complex128, np.uint8]).flatmap(
        lambda dtype: hnp.arrays(dtype, st.integers(0, 5))
    ),
    st.builds(Summed, st.integers(0, 5), good_sums),
)


segment_records = st.tuples(
    st.just("record"),
    st.one_of(float_matrices, hnp.arrays(np.float64, st.integers(0, 3))),
    st.one_of(index_matrices, hnp.arrays(np.int32, st.tuples(st.integers(0, 3), st.just(2)))),
    st.one_of(st.booleans(), st.just(0)),
    st.one_of(st.none(), arrays, texts),
    st.one_of(st.none(), texts, st.just("")),
)
segment_items = st.one_of(
    segment_records,
    st.tuples(
        st.just("shared"),
        st.one_of(
            st.builds(Dictable, st.one_of(st.none(), failures, st.dictionaries(texts, scalars, max_size=2))),
            st.builds(NotCallable),
            st.builds(Unusable),
            scalars,
            texts,
        ),
    ),
)
segment_plans = st.builds(
    Segments,
    st.one_of(
        st.tuples(st.sampled_from(["list", "tuple", "generator"]), st.none()),
        st.tuples(st.just("iterable"), st.one_of(st.none(), failures)),
        st.tuples(
            st.just("listish"),
            st.tuples(
                st.one_of(st.booleans(), failures, st.integers(0, 2), st.none()),
                st.one_of(st.integers(0, 5), failures, huge_ints, st.just(-1), floats),
            ),
        ),
    ),
    st.lists(st.one_of(segment_records, segment_items), max_size=3),
)
good_segments = st.builds(Segments, st.just(("list", None)), st.lists(segment_records, max_size=3))
segment_fields = mostly(good_segments, st.one_of(segment_plans, anything), weight=2)


# --- meshes ------------------------------------------------------------------------------

manifolds = st.one_of(texts, scalars, tuple_of(st.one_of(ints, floats, st.booleans())), hostile, anything)


# --- meshes ------------------------------------------------------------------------------

mesh_field_values = {
    "loc": st.one_of(
        coordinate_matrices,
        float_matrices,
        arrays,
        st.builds(Columns, shapes, ndims, columns),
        st.builds(Shaped, shapes, ndims),
        anything,
    ),
    "tv": st.one_of(arrays, st.builds(Shaped, shapes, ndims), anything),
    "vv": st.one_of(arrays, st.builds(Shaped, shapes, ndims), anything),
    "tt": anything,
    "segm_bnd": segment_fields,
    "segm_int": segment_fields,
    "manifold": manifolds,
    "crs": manifolds,
    "meta": anything,
    "_r_mesh": anything,
}


# --- bounding boxes ----------------------------------------------------------------------


def strided_backwards(a):
    """The same values in a view that steps back two items in both directions, inside a
    larger array."""
    rows, columns = a.shape
    base = np.full((2 * rows, 2 * columns), 99.0)
    view = base[::-2, ::-2]
    view[...] = a
    return view


def read_only_copy(a):
    """A read-only array that owns its data (the "read-only" layout is a view)."""
    b = a.copy()
    b.flags.writeable = False
    return b


# Coordinates for the bounding box: up to 40 rows, so that the one-pass scan
# goes through several blocks, in every layout.
bbox_layouts = dict(LAYOUTS, **{"strided-backwards": strided_backwards, "read-only-copy": read_only_copy})
bbox_coordinates = matrices(np.float64, coordinates, rows=(0, 40), columns=(0, 5), layouts=bbox_layouts)


# --- FEM and evaluator records -----------------------------------------------------------

matrix_values = st.one_of(
    sparse_matrices, st.builds(Matrix, shapes, st.one_of(ints, odd_numbers, failures)), anything
)
lengths = st.one_of(arrays, st.builds(Sized, st.one_of(ints, failures, st.just(True), floats)), anything)


limits = st.one_of(
    tuple_of(four_decimal_values),
    st.lists(four_decimal_values, max_size=3),
    st.builds(TupleSub, tuple_of(four_decimal_values, max_size=3)),
    hnp.arrays(np.float64, st.integers(0, 3), elements=coordinates),
    st.dictionaries(st.integers(-1, 2), four_decimal_values, max_size=2),
    texts,
    anything,
)


# --- equality and hashing ----------------------------------------------------------------

RECORD_FIELDS = {
    "KsSegment": {
        "loc": mostly(good_loc, array_inputs),
        "idx": mostly(good_index, array_inputs),
        "is_bnd": anything,
        "grp": anything,
        "crs": anything,
    },
    "KsMesh": {
        "loc": mostly(good_loc, array_inputs),
        "tv": mostly(good_index, array_inputs),
        "vv": good_index,
        "tt": good_index,
        "segm_bnd": anything,
        "segm_int": anything,
        "manifold": manifolds,
        "crs": manifolds,
        "meta": anything,
        "_r_mesh": anything,
    },
    "KsEvaluator": {name: anything for name in ["x", "y", "proj_A", "xlim", "ylim", "dims", "lattice_loc"]},
    "KsFEM": {name: anything for name in ["c0", "c1", "g1", "va", "ta", "order", "g2"]},
}


@st.composite
def record_inputs(draw):
    name = draw(st.sampled_from(sorted(RECORD_FIELDS)))
    fields = draw(st.fixed_dictionaries(RECORD_FIELDS[name]))
    fields.update(
        draw(
            st.fixed_dictionaries(
                {},
                optional={
                    key: st.one_of(
                        st.builds(Equality, st.one_of(st.booleans(), failures, st.none(), hostile)), arrays
                    )
                    for key in RECORD_FIELDS[name]
                },
            )
        )
    )
    # The second record gets copies of some fields: equal values, other objects.
    copied = draw(st.sets(st.sampled_from(sorted(fields))))
    return name, fields, copied
