"""Module-level names (``np`` and what the methods take from it) remembered
while their dictionaries are unchanged, against the plain path: names
rebound after use are looked up again, ``np`` rebound while a field is read
gives the new module's dtype, and names let go of while new ones are
remembered leave the new ones as they are.  Every case runs on the extension
and, where both are compared, on the plain-Python model.
"""

import types
import weakref

import numpy as np
import plain_model
import vorlane.kestrin.mesh as extension
from fresh_interpreters import run_child
from records import described_outcome, mesh_of

BOTH = [extension, plain_model]

# --- module-level names remembered between calls -----------------------------


def test_names_rebound_after_use_are_looked_up_again(monkeypatch):
    loc = np.zeros((2, 2))
    tv = np.zeros((1, 3), dtype=np.int64)
    extension.KsMesh(loc, tv)  # the names are remembered now
    calls = []

    def asarray(value, dtype=None):
        calls.append(dtype)
        return np.array(value, dtype=dtype)

    monkeypatch.setattr(np, "asarray", asarray)
    record = extension.KsMesh(loc, tv)
    assert calls == [float, np.int64, np.int64, np.int64]
    assert record.loc is not loc
    monkeypatch.undo()

    class Stand:
        int64 = np.int64
        empty = staticmethod(np.empty)

        @staticmethod
        def asarray(value, dtype=None):
            calls.append(("stand-in", dtype))
            return value

    monkeypatch.setattr(extension, "np", Stand)
    calls.clear()
    extension.KsMesh([[0.0, 0.0]], [[0, 1, 2]])
    assert calls == [("stand-in", float)] + [("stand-in", np.int64)] * 3


def module_like(label, **names):
    made = types.ModuleType(label)
    made.asarray, made.int64, made.empty = np.asarray, np.int64, np.empty
    for name, value in names.items():
        setattr(made, name, value)
    return made


def test_np_rebound_while_a_field_is_read_gives_the_dtype_of_the_new_one(monkeypatch):
    seen = []
    for impl in BOTH:
        impl.KsSegment([[0.0, 0.0]], [[0, 0]])  # the names are remembered now
        other = module_like("other", int64=np.int32)
        rebind = [True]

        class Segment(impl.KsSegment):
            @property
            def idx(self):
                if rebind and "_idx" in self.__dict__:
                    rebind.pop()
                    monkeypatch.setattr(impl, "np", other)
                return self.__dict__.get("_idx")

            @idx.setter
            def idx(self, value):
                self.__dict__["_idx"] = value

        seen.append(Segment([[0.0, 0.0]], [[0, 0]]).idx.dtype)
        monkeypatch.undo()
    assert seen == [np.int32, np.int32]


def test_names_let_go_of_while_new_ones_are_remembered(monkeypatch):
    # Letting go of the names remembered first runs a callback that takes
    # `empty` away from the module whose names are being remembered.
    seen = []
    for impl in BOTH:
        first = module_like("first", empty=lambda shape, dtype=None: np.empty(shape, dtype))
        second = module_like("second", empty=lambda shape, dtype=None: np.empty(shape, dtype))
        monkeypatch.setattr(impl, "np", first)
        impl.KsSegment([[0.0, 0.0]], [[0, 1]])
        gone = weakref.ref(first, lambda _: delattr(second, "empty"))
        impl.np = second  # monkeypatch would keep `first` for its undo
        del first
        impl.KsSegment([[0.0, 0.0]], [[0, 1]])
        seen.append(described_outcome(lambda: mesh_of(impl).vv))
        monkeypatch.undo()
        assert gone() is None
    assert seen[0] == seen[1]
    assert seen[0][:2] == ("raised", AttributeError)


# --- a module-level name missing ------------------------------------------------


def test_a_missing_global_raises_the_interpreters_name_error():
    """The NameError of ``np`` deleted from the module carries the name, as
    the interpreter's does (the traceback's suggestions read it).  In a child
    process: deleting and restoring a name would change the namespace's order."""
    output = run_child("""
        import numpy as np
        import plain_model
        import vorlane.kestrin.mesh as extension

        for impl in (extension, plain_model):
            del impl.np
            for make in (
                lambda: impl.KsMesh([[0.0, 0.0]], [[0, 1, 2]]),
                lambda: impl.KsSegment(np.zeros((2, 2)), np.zeros((1, 2), dtype=np.int64)),
            ):
                try:
                    make()
                except NameError as error:
                    print(impl.__name__, repr(str(error)), repr(error.name))
    """)
    assert output.splitlines() == [
        f"{name} \"name 'np' is not defined\" 'np'"
        for name in ["vorlane.kestrin.mesh"] * 2 + ["plain_model"] * 2
    ]
