"""Functions that a worker process runs on records sent to it.

A spawned worker imports this module by name, so everything the tests send
to it, or ask it to build, lives here rather than in a test module.
"""


class MeshHandle:
    """Stands in for the opaque handle a mesh builder attaches as ``_r_mesh``.

    It pickles and copies like any plain class instance and compares by
    content, so a copy of a mesh can be checked to hold an equal handle.
    """

    def __init__(self, name, sizes):
        self.name = name
        self.sizes = sizes

    def __eq__(self, other):
        return type(other) is MeshHandle and (self.name, self.sizes) == (other.name, other.sizes)

    def __repr__(self):
        return f"MeshHandle({self.name!r}, {self.sizes!r})"


def echo(value):
    """Return the value as received: it is pickled again on the way back."""
    return value


def summary_of(record):
    """The record's summary, written in the worker."""
    return record.summary()


def call(function, record):
    """Call a function object received from the parent on a record."""
    return function(record)
