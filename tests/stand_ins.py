"""Stand-ins for field values and for the module's NumPy.

A stand-in for NumPy that records its calls, one for an array field with
only a shape, and values whose text forms, truth value, length or shape
raise (a fixed error, or one given to them).
"""


class Raises:
    """A value whose text forms, truth value, length and shape all raise."""

    def __format__(self, spec):
        raise ValueError("no format")

    def __bool__(self):
        raise ValueError("no truth value")

    def __len__(self):
        raise ValueError("no length")

    @property
    def shape(self):
        raise ValueError("no shape")


class RecordingNumpy:
    """Stands in for the module's ``np``: records asarray calls, returns a marker."""

    int64 = object()

    def __init__(self):
        self.calls = []

    def asarray(self, value, **kwargs):
        self.calls.append((value, kwargs))
        return ("converted", value)


class Shaped:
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
