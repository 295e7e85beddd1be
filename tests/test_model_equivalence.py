"""Arbitrary field values: the extension's records behave as plain Python ones.

Every test builds the same record twice, once from the extension module and
once from the plain-Python model, with the very same input objects; it then
reads every member of both (each property, ``to_dict``, ``summary``,
``repr``) and requires equal results (dictionary keys in the same order,
stored objects returned by identity, floats equal bit for bit up to NaN,
texts equal character for character) or the same exception with the same
message.  The values range over NumPy arrays of every dtype family, NumPy
and Python scalars (huge integers, lone surrogates, subnormals and NaN
included), nested and ragged containers and small hostile objects whose
``shape``, ``__len__``, ``__format__``, ``__bool__``, ``__iter__``,
``to_dict`` or number conversions raise or return odd things.

Each example also checks that nothing leaks or is released too early: the
reference counts of all input objects return to what they were, the records
and the arrays they made are freed, and repeating the extension's calls keeps
no more of the interpreter's memory blocks than repeating the plain ones.

``MESH_SANITIZED=1`` (the sanitizer build, several times slower) scales the
number of examples down.
"""

import copy
import dataclasses
import gc
import math
import os
import sys

import numpy as np
import plain_model
import pytest
import vorlane.kestrin.mesh as extension
from hypothesis import HealthCheck, Phase, example, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from leak_checks import LeakWatch, allocated_block_growth
from records import outcome, same_float
from scipy import sparse
from stand_ins import Raises

# Hypothesis describes a strategy when a draw is rejected; for these large
# strategies it warns that the description is long.  That is no fault here.
pytestmark = pytest.mark.filterwarnings(
    "ignore:Generating overly large repr:hypothesis.errors.HypothesisWarning"
)

SANITIZED = os.environ.get("MESH_SANITIZED") == "1"
# The block count is kept by the interpreter's own allocator only.
COUNT_BLOCKS = os.environ.get("PYTHONMALLOC", "") in ("", "pymalloc") and not SANITIZED


def examples(count):
    return max(20, count // 4) if SANITIZED else count


def checked(count):
    return settings(
        max_examples=examples(count),
        deadline=None,
        database=None,
        phases=[Phase.explicit, Phase.reuse, Phase.generate, Phase.shrink],
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
    )


# --- hostile values ---------------------------------------------------------
#
# Each class has one concern.  What a member returns is fixed at creation; a
# Fail recipe makes it raise a new exception of that type and text on every
# call, so both records see exactly the same behaviour.


class Fail:
    """The recipe of an exception raised afresh at each use."""

    def __init__(self, kind, text):
        self.kind, self.text = kind, text

    def __repr__(self):
        return f"Fail({self.kind.__name__}, {self.text!r})"


class Gen:
    """Stands for a generator over `items`, made once: it is subscripted and
    formatted but never iterated, so both records see the same object."""

    def __init__(self, items):
        self.items = items
        self.generator = (item for item in items)

    def __repr__(self):
        return f"Gen({self.items!r})"


def give(value):
    if isinstance(value, Fail):
        raise value.kind(value.text)
    if isinstance(value, Gen):
        return value.generator
    return value


class Hostile:
    """Base of the hostile values: `parts` are the objects they hand out."""

    def __init__(self, *parts):
        self.parts = parts

    def __repr__(self):
        return f"{type(self).__name__}{self.parts!r}"


class Shaped(Hostile):
    """An object with a `shape` and an `ndim`."""

    def __init__(self, shape, ndim=2):
        super().__init__(shape, ndim)

    @property
    def shape(self):
        return give(self.parts[0])

    @property
    def ndim(self):
        return give(self.parts[1])


class Columns(Shaped):
    """A coordinate stand-in: `shape`, `ndim`, and `obj[key]` gives `column`."""

    def __init__(self, shape, ndim, column):
        Hostile.__init__(self, shape, ndim, column)

    def __getitem__(self, key):
        return give(self.parts[2])


class Reducing(Hostile):
    """A column whose min() and max() give the values held."""

    def min(self):
        return give(self.parts[0])

    def max(self):
        return give(self.parts[1])


class Sized(Hostile):
    def __len__(self):
        return give(self.parts[0])


class Formatted(Hostile):
    def __format__(self, spec):
        return give(self.parts[0])


class EchoSpec(Hostile):
    """Formats as the format spec it was given, so that format spec shows."""

    def __format__(self, spec):
        return f"<{spec}|{self.parts[0]}>"


class Truthy(Hostile):
    def __bool__(self):
        return give(self.parts[0])


class Iterable(Hostile):
    """Iterates over its items, then raises `error` if one is given."""

    def __init__(self, items, error=None):
        super().__init__(items, error)

    def __iter__(self):
        if not isinstance(self.parts[0], (list, tuple)):
            return give(self.parts[0])  # raises, or is not an iterator

        def items():
            yield from self.parts[0]
            if self.parts[1] is not None:
                give(self.parts[1])

        return items()


class Listish(Hostile):
    """Iterable over its items, with a truth value and a length of its own."""

    def __init__(self, items, truth, length):
        super().__init__(items, truth, length)

    def __iter__(self):
        return iter(self.parts[0])

    def __bool__(self):
        return give(self.parts[1])

    def __len__(self):
        return give(self.parts[2])


class Dictable(Hostile):
    def to_dict(self):
        return give(self.parts[0])


class NotCallable(Hostile):
    to_dict = 5
    sum = "total"


class Indexed(Hostile):
    def __index__(self):
        return give(self.parts[0])


class Inted(Hostile):
    def __int__(self):
        return give(self.parts[0])


class Floated(Hostile):
    def __float__(self):
        return give(self.parts[0])


class Summed(Hostile):
    """A stand-in for `c0`: a length and a sum()."""

    def __init__(self, length, total):
        super().__init__(length, total)

    def __len__(self):
        return give(self.parts[0])

    def sum(self):
        return give(self.parts[1])


class Matrix(Hostile):
    """A stand-in for a sparse matrix: `shape` and `nnz`."""

    def __init__(self, shape, nnz):
        super().__init__(shape, nnz)

    @property
    def shape(self):
        return give(self.parts[0])

    @property
    def nnz(self):
        return give(self.parts[1])


class Sequence(Hostile):
    """A sequence whose length and items NumPy's conversion reads."""

    def __init__(self, length, item):
        super().__init__(length, item)

    def __len__(self):
        return give(self.parts[0])

    def __getitem__(self, index):
        if isinstance(index, int) and not 0 <= index < 3:
            raise IndexError(index)
        return give(self.parts[1])


class ArrayLike(Hostile):
    def __array__(self, dtype=None, copy=None):
        return give(self.parts[0])


class Equality(Hostile):
    """Compares as `result` says (a value, or a Fail)."""

    def __eq__(self, other):
        return give(self.parts[0])

    __hash__ = None


class Everything(Raises, Hostile):
    """Every text form, truth value, length, shape and conversion raises."""

    def __iter__(self):
        raise ValueError("no iteration")

    def __index__(self):
        raise ValueError("no index")

    def __float__(self):
        raise ValueError("no float")

    @property
    def ndim(self):
        raise ValueError("no ndim")

    def to_dict(self):
        raise ValueError("no dict")

    def sum(self):
        raise ValueError("no sum")


class IntSub(int):
    pass


class FloatSub(float):
    pass


class TupleSub(tuple):
    pass


class StrSub(str):
    pass


class Sub(np.ndarray):
    pass


# A class whose name runs past the 200 bytes that error texts keep, cut in
# the middle of a two-byte character.
LongName = type("a" + "\u03a9" * 150, (), {})


# --- strategies ---------------------------------------------------------------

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
        st.builds(Everything),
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

OMIT = object()  # a constructor argument left out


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


class Segments:
    """How to build a segment-list field: each record gets its own container
    and its own KsSegment records, made from the same inputs."""

    def __init__(self, container, items):
        self.container, self.items = container, items

    def __repr__(self):
        return f"Segments({self.container!r}, {self.items!r})"

    def build(self, impl):
        items = [impl.KsSegment(*item[1:]) if item[0] == "record" else item[1] for item in self.items]
        kind, extra = self.container
        if kind == "list":
            return items
        if kind == "tuple":
            return tuple(items)
        if kind == "generator":
            return (item for item in items)
        if kind == "iterable":
            return Iterable(items, extra)
        return Listish(items, *extra)

    def inputs(self):
        return [self.items, self.container]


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
            st.builds(Everything),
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


def build_field(value, impl):
    return value.build(impl) if isinstance(value, Segments) else value


# --- comparison ----------------------------------------------------------------


def assert_same(got, want, where):
    """`got` (from the extension) is the same value as `want` (from the model)."""
    if got is want:
        return
    assert type(got) is type(want), f"{where}: {type(got)} is not {type(want)}: {got!r} / {want!r}"
    if isinstance(got, float):
        assert same_float(got, want), f"{where}: {got!r} != {want!r}"
    elif isinstance(got, complex):
        assert same_float(got.real, want.real) and same_float(got.imag, want.imag), (
            f"{where}: {got!r} != {want!r}"
        )
    elif isinstance(got, str):
        assert got == want and got.isascii() == want.isascii(), f"{where}:\n{got!r}\n!=\n{want!r}"
    elif isinstance(got, (int, bytes)) or got is None:
        assert got == want, f"{where}: {got!r} != {want!r}"
    elif isinstance(got, np.ndarray):
        assert (got.dtype, got.shape, got.strides) == (want.dtype, want.shape, want.strides), where
        assert got.flags.writeable == want.flags.writeable, where
        if got.dtype == object:
            for k, (a, b) in enumerate(zip(got.ravel().tolist(), want.ravel().tolist())):
                assert_same(a, b, f"{where}[{k}]")
        else:
            assert got.tobytes() == want.tobytes(), f"{where}: {got!r} != {want!r}"
    elif isinstance(got, np.generic):
        assert got.dtype == want.dtype and got.tobytes() == want.tobytes(), f"{where}: {got!r} != {want!r}"
    elif isinstance(got, (list, tuple)):
        assert len(got) == len(want), f"{where}: {got!r} != {want!r}"
        for k, (a, b) in enumerate(zip(got, want)):
            assert_same(a, b, f"{where}[{k}]")
    elif isinstance(got, dict):
        assert len(got) == len(want), f"{where}: keys {list(got)} != {list(want)}"
        for k, ((ka, va), (kb, vb)) in enumerate(zip(got.items(), want.items())):
            assert_same(ka, kb, f"{where} key {k}")
            assert_same(va, vb, f"{where}[{ka!r}]")
    else:
        raise AssertionError(f"{where}: distinct objects {got!r} and {want!r}")


def describe(result):
    if result[0] == "ok":
        return f"returned {result[1]!r}"
    return f"raised {result[1].__name__}({result[2]!r})"


def assert_same_outcome(got, want, where):
    assert got[0] == want[0], f"{where}: extension {describe(got)}, plain model {describe(want)}"
    if got[0] == "ok":
        assert_same(got[1], want[1], where)
    else:
        assert got[1] is want[1] and got[2] == want[2], (
            f"{where}: extension {describe(got)}, plain model {describe(want)}"
        )


MEMBERS = {
    "KsSegment": ["n_vertices", "n_edges", "to_dict", "repr"],
    "KsMesh": ["n", "n_triangle", "n_edge", "dim", "bbox", "to_dict", "summary", "repr"],
    "KsEvaluator": ["n_grid", "shape", "to_dict", "summary", "repr"],
    "KsFEM": ["n", "n_triangle", "to_dict", "summary", "repr"],
}
COMPUTED_KEYS = {"n", "n_triangle", "n_edge", "segm_bnd", "segm_int"}


def read(record, member):
    if member == "repr":
        return repr(record)
    if member in ("to_dict", "summary"):
        return getattr(record, member)()
    return getattr(record, member)


def sweep(record):
    """Every member of the record, twice over, each as an outcome."""
    names = MEMBERS[type(record).__name__]
    return [(member, outcome(lambda: read(record, member))) for member in names + names]


def assert_dict_holds_fields(record, result, where):
    """A dictionary form returns the record's own objects."""
    if result[0] != "ok" or not isinstance(result[1], dict):
        return
    for key, value in result[1].items():
        if key not in COMPUTED_KEYS:
            assert value is getattr(record, key), f"{where}: [{key!r}] is not the stored object"


def assert_records_agree(ext, plain):
    """Both records give the same result, or raise the same error, for every member."""
    for (member, got), (_, want) in zip(sweep(ext), sweep(plain)):
        where = f"{type(ext).__name__}.{member}"
        assert_same_outcome(got, want, where)
        if member == "to_dict":
            assert_dict_holds_fields(ext, got, where + " (extension)")
            assert_dict_holds_fields(plain, want, where + " (plain model)")


def assert_stored_alike(ext, plain, inputs):
    """The fields hold equal values, and each shares its input on both or neither."""
    for field in dataclasses.fields(ext):
        name = field.name
        got, want = getattr(ext, name), getattr(plain, name)
        if name in inputs:
            given_value = inputs[name]
            assert (got is given_value) == (want is given_value), f"{name}: shared on one side only"
        if isinstance(inputs.get(name), Segments):
            continue  # each record has its own container
        assert_same(got, want, f"stored {name}")


# --- leaks -----------------------------------------------------------------------


def untracked(value):
    """Objects whose reference counts move with unrelated work (singletons and caches)."""
    return (
        value is None
        or value is OMIT
        or type(value) in (bool, np.bool_, type, np.dtype)
        or (type(value) is int and -5 <= value <= 256)
        or (type(value) in (str, bytes, tuple) and len(value) <= 1)
    )


def reachable(values):
    """The input objects, with what containers and hostile values hand out."""
    found, stack = {}, list(values)
    while stack:
        value = stack.pop()
        if id(value) in found:
            continue
        found[id(value)] = value
        if isinstance(value, (list, tuple)):
            stack.extend(value)
        elif isinstance(value, dict):
            stack.extend(value.keys())
            stack.extend(value.values())
        elif isinstance(value, Hostile):
            stack.extend(value.parts)
        elif isinstance(value, Segments):
            stack.extend(value.inputs())
        elif isinstance(value, (Fail, Gen)):
            stack.extend([value.text] if isinstance(value, Fail) else [value.items, value.generator])
        elif isinstance(value, np.ndarray) and value.dtype == object:
            stack.extend(value.ravel().tolist())
    return list(found.values())


def watch_inputs(inputs):
    """A leak watch over the inputs and what they hand out (singletons and caches not counted)."""
    return LeakWatch(reachable(inputs), counted=lambda obj: not untracked(obj))


def assert_no_leak(action, inputs):
    """`action(watch)` leaves every input with the references it had and lets
    go of every object it registered with the watch.

    A first run is checked as it is.  Should anything look held or missing,
    the run is repeated between two full collections, so that garbage cycles
    made elsewhere (which may hold inputs) cannot distort the counts.
    """
    enabled = gc.isenabled()
    gc.disable()  # no collection of unrelated garbage that holds inputs too
    try:
        gc.collect(0)  # young garbage now, as the block counts collect it mid-run
        watch = watch_inputs(inputs)
        action(watch)
        if watch.problems() == ([], []):
            return
    finally:
        if enabled:
            gc.enable()
    del watch
    gc.collect()
    watch = watch_inputs(inputs)
    action(watch)
    gc.collect()
    watch.assert_clean()


def block_growth(record, sweeps):
    """Allocated blocks gained over `sweeps` repetitions of every member."""
    return allocated_block_growth(lambda: sweep(record), sweeps, generation=0)


def assert_no_block_growth(ext, plain):
    """Repeating every member of the extension's record keeps no more memory
    than repeating them on the plain record does.

    Free lists and caches settle after a while (early in a process they are
    still filling), and what NumPy keeps (its array printing keeps a little
    on every call) is kept on both sides alike.  An object that the extension
    keeps on every call shows as at least one block per round more than the
    plain record, in each of three measurements.
    """
    if not COUNT_BLOCKS:
        return
    rounds = 16
    for record in (ext, plain):
        block_growth(record, 3)
    excess = []
    for _ in range(3):
        excess.append(block_growth(ext, rounds) - block_growth(plain, rounds))
        if excess[-1] < rounds:
            return
    raise AssertionError(
        f"{excess} blocks more than the plain record after {rounds} rounds of the members of "
        f"{type(ext).__name__}"
    )


def compare(build, inputs, watch, check=None):
    """Builds the record on both sides by `build(impl)` and compares everything
    (and runs `check(ext, plain)` if given)."""
    made = {}

    def construct(impl):
        record = build(impl)
        made[impl] = record
        return record

    got = outcome(lambda: construct(extension))
    want = outcome(lambda: construct(plain_model))
    assert_same_outcome(
        ("ok", None) if got[0] == "ok" else got, ("ok", None) if want[0] == "ok" else want, "construction"
    )
    if got[0] != "ok":
        return
    ext, plain = made[extension], made[plain_model]
    for record in (ext, plain):
        watch.watch(type(record).__name__, record)
        watch.watch(f"a field of {type(record).__name__}", *vars(record).values())
    assert_stored_alike(ext, plain, inputs)
    assert_records_agree(ext, plain)
    if check is not None:
        check(ext, plain)
    assert_no_block_growth(ext, plain)


def run_compare(build, inputs, check=None):
    assert_no_leak(lambda watch: compare(build, inputs, watch, check), list(inputs.values()))


def call_with(cls, inputs, impl):
    return cls(**{name: build_field(value, impl) for name, value in inputs.items() if value is not OMIT})


def reassigned(impl, cls_name, base, changes):
    record = getattr(impl, cls_name)(**base)
    for name, value in changes.items():
        setattr(record, name, build_field(value, impl))
    return record


# --- segments ------------------------------------------------------------------


@checked(400)
@given(
    loc=mostly(st.one_of(good_loc, hnp.arrays(np.float64, st.integers(0, 4)), st.just([])), array_inputs),
    idx=mostly(good_index, array_inputs),
    is_bnd=maybe(anything),
    grp=maybe(anything),
    crs=maybe(mostly(good_text, anything, weight=1)),
)
def test_segment_built_from_any_values(loc, idx, is_bnd, grp, crs):
    inputs = {"loc": loc, "idx": idx, "is_bnd": is_bnd, "grp": grp, "crs": crs}
    run_compare(lambda impl: call_with(impl.KsSegment, inputs, impl), inputs)


@checked(300)
@given(
    changes=st.dictionaries(
        st.sampled_from(["loc", "idx", "is_bnd", "grp", "crs"]),
        st.one_of(anything, st.builds(Shaped, shapes, ndims), arrays),
        min_size=1,
        max_size=3,
    ),
)
@example(changes={"loc": Shaped((2**64,)), "idx": Shaped((np.int64(-3),))})
@example(changes={"loc": Shaped((LongName(),)), "idx": Shaped((np.str_("3"),))})
@example(changes={"loc": Shaped((Inted(True),)), "idx": Shaped((math.nan,))})
def test_segment_with_fields_reassigned_to_any_values(changes):
    base = {"loc": np.zeros((2, 2)), "idx": np.zeros((1, 2), dtype=np.int64)}
    inputs = dict(base, **changes)
    run_compare(lambda impl: reassigned(impl, "KsSegment", base, changes), inputs)


# --- meshes --------------------------------------------------------------------

manifolds = st.one_of(texts, scalars, tuple_of(st.one_of(ints, floats, st.booleans())), hostile, anything)


@checked(500)
@given(
    loc=mostly(good_loc, array_inputs),
    tv=mostly(good_index, array_inputs),
    vv=maybe(mostly(good_index, array_inputs)),
    tt=maybe(mostly(good_index, array_inputs)),
    segm_bnd=maybe(segment_fields),
    segm_int=maybe(segment_fields),
    manifold=maybe(mostly(texts, manifolds)),
    crs=maybe(mostly(good_text, manifolds)),
    meta=maybe(mostly(st.dictionaries(texts, scalars, max_size=2), anything)),
    _r_mesh=maybe(anything),
)
def test_mesh_built_from_any_values(loc, tv, vv, tt, segm_bnd, segm_int, manifold, crs, meta, _r_mesh):
    inputs = {
        "loc": loc,
        "tv": tv,
        "vv": vv,
        "tt": tt,
        "segm_bnd": segm_bnd,
        "segm_int": segm_int,
        "manifold": manifold,
        "crs": crs,
        "meta": meta,
        "_r_mesh": _r_mesh,
    }
    run_compare(lambda impl: call_with(impl.KsMesh, inputs, impl), inputs)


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


@checked(600)
@given(
    changes=st.sets(st.sampled_from(sorted(mesh_field_values)), min_size=1, max_size=3).flatmap(
        lambda names: st.fixed_dictionaries({name: mesh_field_values[name] for name in sorted(names)})
    )
)
@example(changes={"manifold": "\udc80\u00e9", "crs": StrSub("\U0001f600")})
@example(changes={"segm_bnd": Segments(("listish", (True, 2**70)), []), "crs": (1.5, -0.0, 2**64)})
@example(changes={"loc": Columns((3, 2**64), 2, Reducing(0.03125, -0.0)), "vv": Shaped([True])})
def test_mesh_with_fields_reassigned_to_any_values(changes):
    base = {"loc": np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]]), "tv": np.array([[0, 1, 2]])}
    inputs = dict(base, **changes)
    run_compare(lambda impl: reassigned(impl, "KsMesh", base, changes), inputs)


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


def numpy_bbox(loc):
    """The bounding box from NumPy's column reductions, in the order the model makes them."""
    keys = ["x", "y", "z"][: 3 if loc.shape[1] >= 3 else 2]
    return {key: (float(loc[:, k].min()), float(loc[:, k].max())) for k, key in enumerate(keys)}


def assert_bbox_is_numpys(ext, plain):
    """Both records store a float64 array as it is, and their bounding box is what NumPy's
    reductions give (floats, keys by column count), or the error NumPy raises."""
    expected = outcome(lambda: numpy_bbox(ext.loc))
    for record in (ext, plain):
        assert_same_outcome(outcome(lambda: record.bbox), expected, f"{type(record).__module__} bbox")


@checked(400)
@given(loc=bbox_coordinates, crs=good_text, segm_bnd=maybe(good_segments), segm_int=maybe(good_segments))
@example(loc=np.array([[0.03125, -0.09375], [1e300, -1e300]]), crs=None, segm_bnd=OMIT, segm_int=OMIT)
@example(loc=np.array([[5e-324, -0.0], [-5e-324, 0.0]]), crs="\udc80", segm_bnd=OMIT, segm_int=OMIT)
def test_mesh_geometry_of_float_coordinates_in_every_layout(loc, crs, segm_bnd, segm_int):
    inputs = {
        "loc": loc,
        "tv": np.zeros((0, 3), dtype=np.int64),
        "crs": crs,
        "segm_bnd": segm_bnd,
        "segm_int": segm_int,
    }
    if type(loc) is np.ndarray and loc.dtype == np.float64:
        # what the conversion leaves as it is, the record stores
        for impl in (extension, plain_model):
            assert call_with(impl.KsMesh, inputs, impl).loc is loc
    run_compare(lambda impl: call_with(impl.KsMesh, inputs, impl), inputs, check=assert_bbox_is_numpys)


# --- FEM and evaluator records ------------------------------------------------------

matrix_values = st.one_of(
    sparse_matrices, st.builds(Matrix, shapes, st.one_of(ints, odd_numbers, failures)), anything
)
lengths = st.one_of(arrays, st.builds(Sized, st.one_of(ints, failures, st.just(True), floats)), anything)


@checked(400)
@given(
    c0=mostly(
        good_c0,
        st.one_of(
            arrays,
            st.builds(Summed, st.one_of(st.integers(0, 5), failures, huge_ints, st.just(-1)), sums),
            anything,
        ),
    ),
    c1=mostly(good_matrix, matrix_values),
    g1=mostly(good_matrix, matrix_values),
    va=anything,
    ta=mostly(good_lengths, lengths),
    order=maybe(mostly(st.one_of(ints, good_text), manifolds)),
    g2=maybe(mostly(st.one_of(st.none(), good_matrix), matrix_values)),
)
@example(
    c0=Summed(3, 10**400),
    c1=sparse.csr_matrix(np.eye(3)),
    g1=Matrix((3, 3), 7),
    va=None,
    ta=[1.0],
    order=2,
    g2=OMIT,
)
@example(
    c0=Summed(2, 2 / 3),
    c1=Matrix((2, 2), 2**64),
    g1=Matrix(TupleSub((2, 2)), True),
    va=None,
    ta=Sized(sys.maxsize),
    order=1.5,
    g2=Matrix((2**70, -1), np.int64(4)),
)
def test_fem_built_from_any_values(c0, c1, g1, va, ta, order, g2):
    inputs = {"c0": c0, "c1": c1, "g1": g1, "va": va, "ta": ta, "order": order, "g2": g2}
    run_compare(lambda impl: call_with(impl.KsFEM, inputs, impl), inputs)


limits = st.one_of(
    tuple_of(four_decimal_values),
    st.lists(four_decimal_values, max_size=3),
    st.builds(TupleSub, tuple_of(four_decimal_values, max_size=3)),
    hnp.arrays(np.float64, st.integers(0, 3), elements=coordinates),
    st.dictionaries(st.integers(-1, 2), four_decimal_values, max_size=2),
    texts,
    anything,
)


@checked(400)
@given(
    x=mostly(good_lengths, lengths),
    y=mostly(good_lengths, lengths),
    proj_A=mostly(good_matrix, matrix_values),
    xlim=mostly(good_limits, limits),
    ylim=mostly(good_limits, limits),
    dims=anything,
    lattice_loc=anything,
)
@example(
    x=Sized(sys.maxsize),
    y=Sized(sys.maxsize),
    proj_A=None,
    xlim=(0.03125, 2.5),
    ylim=(-0.0, 1e22),
    dims=None,
    lattice_loc=None,
)
def test_evaluator_built_from_any_values(x, y, proj_A, xlim, ylim, dims, lattice_loc):
    inputs = {
        "x": x,
        "y": y,
        "proj_A": proj_A,
        "xlim": xlim,
        "ylim": ylim,
        "dims": dims,
        "lattice_loc": lattice_loc,
    }
    run_compare(lambda impl: call_with(impl.KsEvaluator, inputs, impl), inputs)


@checked(500)
@given(xlim=st.tuples(floats, floats), ylim=st.tuples(floats, floats))
@example(xlim=(0.03125, -0.03125), ylim=(2.0**49 - 0.125, 5e-324))
@example(xlim=(-0.0, -0.00005), ylim=(0.99995, 2.0**49))
def test_evaluator_limits_of_any_float(xlim, ylim):
    inputs = {
        "x": [0.0, 1.0],
        "y": np.zeros(3),
        "proj_A": sparse.csr_matrix((6, 2)),
        "xlim": xlim,
        "ylim": ylim,
        "dims": (2, 3),
        "lattice_loc": np.zeros((6, 2)),
    }
    run_compare(lambda impl: call_with(impl.KsEvaluator, inputs, impl), inputs)


# --- equality and hashing -------------------------------------------------------------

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


def pair_of_records(impl, name, fields, copied):
    cls = getattr(impl, name)
    first = cls(**fields)
    second = cls(**{key: copy.copy(value) if key in copied else value for key, value in fields.items()})
    return first, second


def comparisons(first, second, other):
    return [
        outcome(lambda: first == second),
        outcome(lambda: first != second),
        outcome(lambda: first == first),
        outcome(lambda: second == first),
        outcome(lambda: first == other),
        outcome(lambda: other == first),
        outcome(lambda: hash(first)),
    ]


def compare_equality(name, fields, copied, watch):
    got = outcome(lambda: pair_of_records(extension, name, fields, copied))
    want = outcome(lambda: pair_of_records(plain_model, name, fields, copied))
    assert_same_outcome(
        ("ok", None) if got[0] == "ok" else got,
        ("ok", None) if want[0] == "ok" else want,
        f"{name} construction",
    )
    if got[0] != "ok":
        return
    ext, plain = got[1], want[1]
    watch.watch(name, *ext, *plain)
    # `other` is the first record of the other module: a record never equals
    # an instance of another class.
    for k, (a, b) in enumerate(zip(comparisons(*ext, plain[0]), comparisons(*plain, ext[0]))):
        assert_same_outcome(a, b, f"{name} comparison {k}")
    results = comparisons(*ext, plain[0])
    assert results[4] == ("ok", False) and results[5] == ("ok", False)
    assert results[-1][:2] == ("raised", TypeError)


@checked(400)
@given(record_inputs())
def test_records_built_alike_compare_alike_and_are_unhashable(case):
    name, fields, copied = case
    assert_no_leak(lambda watch: compare_equality(name, fields, copied, watch), list(fields.values()))
