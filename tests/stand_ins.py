"""Stand-ins for field values and for the module's NumPy.

- A stand-in for NumPy that records its calls, one for an array field with
  only a shape, and values whose length, format or shape raise an error given
  to them.
- The hostile values of the comparison with the plain model
  (``test_model_equivalence.py``): each hands out what it was made with, or
  raises afresh as a ``Fail`` recipe says, so that the extension's record and
  the model's, given the same object, see exactly the same behaviour;
  ``Unusable``, whose every use raises; odd subclasses of the built-in types;
  and ``Segments``, the recipe of a segment-list field that each
  implementation builds from the same inputs.
"""

import numpy as np

# --- stand-ins of the behaviour tests -------------------------------------------------


class RecordingNumpy:
    """Stands in for the module's ``np``: records asarray calls, returns a marker."""

    int64 = object()

    def __init__(self):
        self.calls = []

    def asarray(self, value, **kwargs):
        self.calls.append((value, kwargs))
        return ("converted", value)


class ShapeOnly:
    """Stands in for an array field: only ``shape`` and ``ndim``."""

    def __init__(self, shape):
        self.shape = shape
        self.ndim = len(shape)


class Boom(Exception):
    pass


class RaisingLen:
    def __init__(self, error):
        self.error = error

    def __len__(self):
        raise self.error

    def sum(self):
        return 1.0


class RaisingFormat:
    def __init__(self, error):
        self.error = error

    def __format__(self, spec):
        raise self.error

    def __repr__(self):
        return "RaisingFormat()"


class RaisingShape:
    def __init__(self, error, nnz=0):
        self.error = error
        self.nnz = nnz

    @property
    def shape(self):
        raise self.error


# --- hostile values ------------------------------------------------------------------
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
    """A stand-in for `c0`: a length and a sum() (``Summed(3, total)`` for three vertices
    whose lumped masses sum to ``total``)."""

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


class Unusable(Hostile):
    """A value whose every use raises a ValueError: its text form, truth value, length,
    shape and ndim, iteration, conversions to an index and a float, ``to_dict`` and ``sum``."""

    def __format__(self, spec):
        raise ValueError("no format")

    def __bool__(self):
        raise ValueError("no truth value")

    def __len__(self):
        raise ValueError("no length")

    @property
    def shape(self):
        raise ValueError("no shape")

    @property
    def ndim(self):
        raise ValueError("no ndim")

    def __iter__(self):
        raise ValueError("no iteration")

    def __index__(self):
        raise ValueError("no index")

    def __float__(self):
        raise ValueError("no float")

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


# --- inputs that each implementation builds from the same values ---------------------

OMIT = object()  # a constructor argument left out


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


def build_field(value, impl):
    return value.build(impl) if isinstance(value, Segments) else value
