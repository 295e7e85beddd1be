"""NumPy as it is bound when the module is first imported, against the plain path.

The module decides which of NumPy's objects are NumPy's own from NumPy's C
module, never from what ``numpy.asarray``, ``numpy.empty`` or
``sys.modules["numpy"]`` happened to hold at its first import.  So a mock or a
wrapper bound at that moment is called exactly as the plain path calls it,
an array the module fills itself is one NumPy made for it, and a stand-in
``numpy`` is used as the plain path uses it (or, with no NumPy C module behind
it at all, the import fails with NumPy's own ImportError).

Each case runs in a fresh interpreter, so that the extension is imported for
the first time under the binding; the plain model is imported under the same
binding and must show the same.
"""

import textwrap

import pytest
from fresh_interpreters import run_child

MODELS = """
import sys
import dataclasses, typing
import numpy as np
import scipy.sparse

def both():
    # The extension first: its first import is the one under test.
    import vorlane.kestrin.mesh as extension
    import plain_model
    return [("extension", extension), ("plain", plain_model)]
"""


def run(body, prelude=""):
    return run_child(MODELS + prelude + textwrap.dedent(body))


def paired(output):
    """The lines of the two implementations, side by side: {"extension": [...], "plain": [...]}."""
    seen = {"extension": [], "plain": []}
    for line in output.splitlines():
        who, _, what = line.partition(" ")
        seen[who].append(what)
    return seen


def test_a_mock_wrapping_asarray_at_the_first_import_is_called_as_plainly():
    seen = paired(
        run(
            """
            from unittest import mock

            with mock.patch("numpy.asarray", wraps=np.asarray) as spy:
                for who, impl in both():
                    spy.reset_mock()
                    segment = impl.KsSegment([[0.0, 1.0], [2.0, 3.0]], [[0, 1]])
                    print(who, "segment from lists:", spy.call_count, segment.loc.tolist(), segment.idx.dtype)
                    spy.reset_mock()
                    mesh = impl.KsMesh(np.zeros((3, 2)), np.array([[0, 1, 2]], dtype=np.int64))
                    print(who, "mesh from typed arrays:", spy.call_count, mesh.loc.dtype, mesh.vv.shape)
            """
        )
    )
    assert seen["extension"] == seen["plain"]
    assert seen["plain"] == [
        "segment from lists: 2 [[0.0, 1.0], [2.0, 3.0]] int64",
        "mesh from typed arrays: 4 float64 (0, 2)",
    ]


def test_a_wrapper_that_changes_values_bound_at_the_first_import_decides_the_fields():
    seen = paired(
        run(
            """
            real_asarray = np.asarray

            def doubled(value, dtype=None):
                return real_asarray(value, dtype=dtype) * 2

            np.asarray = doubled
            try:
                for who, impl in both():
                    segment = impl.KsSegment([[0.5, 1.0]], np.array([[3, 4]], dtype=np.int64))
                    mesh = impl.KsMesh(np.ones((3, 2)), [[0, 1, 2]])
                    print(who, segment.loc.tolist(), segment.idx.tolist(), mesh.loc.tolist(), mesh.tv.tolist())
            finally:
                np.asarray = real_asarray
            # Restored: NumPy's own conversion again, on both sides.
            for who, impl in both():
                given = np.zeros((3, 2))
                print(who, "restored:", impl.KsMesh(given, [[0, 1, 2]]).loc is given)
            """
        )
    )
    assert seen["extension"] == seen["plain"]
    assert seen["plain"] == [
        "[[1.0, 2.0]] [[6, 8]] [[2.0, 2.0], [2.0, 2.0], [2.0, 2.0]] [[0, 2, 4]]",
        "restored: True",
    ]


def test_a_wrapped_empty_at_the_first_import_never_receives_the_numbers_of_a_list():
    seen = paired(
        run(
            """
            shared = bytes(64)
            hash(shared)
            real_empty = np.empty
            calls = []

            def empty(shape, dtype=float, order="C"):
                # A read-only array over one immutable bytes object.
                calls.append(shape)
                count = int(np.prod(shape))
                return np.frombuffer(shared, dtype=dtype, count=count).reshape(shape)

            np.empty = empty
            modules = both()
            np.empty = real_empty
            for who, impl in modules:
                del calls[:]
                segment = impl.KsSegment([[1.5, 2.5]], [[7, 9]])
                print(who, shared == bytes(64), calls, segment.loc.tolist(), segment.idx.tolist(),
                      np.shares_memory(segment.loc, segment.idx), segment.loc.flags.writeable,
                      segment.idx.flags.writeable)
            """
        )
    )
    assert seen["extension"] == seen["plain"]
    assert seen["plain"] == ["True [] [[1.5, 2.5]] [[7, 9]] False True True"]


def test_a_wrapped_empty_bound_when_a_mesh_is_made_makes_its_default_edges_as_plainly():
    seen = paired(
        run(
            """
            shared = bytes(64)
            real_empty = np.empty
            calls = []

            def empty(shape, dtype=float, order="C"):
                calls.append((shape, dtype))
                return np.frombuffer(shared, dtype=dtype, count=0).reshape(shape)

            for who, impl in both():
                del calls[:]
                np.empty = empty
                try:
                    mesh = impl.KsMesh(np.zeros((3, 2)), np.array([[0, 1, 2]]))
                finally:
                    np.empty = real_empty
                print(who, calls, mesh.vv.shape, mesh.vv.flags.writeable, mesh.tt.shape,
                      mesh.tt.flags.writeable, mesh.vv.dtype)
            """
        )
    )
    assert seen["extension"] == seen["plain"]
    assert seen["plain"] == [
        "[((0, 2), <class 'numpy.int64'>), ((0, 3), <class 'numpy.int64'>)] (0, 2) False (0, 3) False int64"
    ]


STAND_IN = """
import types

calls = []


class StandInArray:
    # Nothing like NumPy's array object: its memory must never be read as one.
    def __init__(self, value):
        self.value = value
        self.shape = (len(value),)
        self.ndim = 1


def asarray(value, dtype=None):
    calls.append(type(value).__name__)
    return value if isinstance(value, StandInArray) else StandInArray(list(value))


stand_in = types.ModuleType("numpy")
stand_in.asarray = asarray
stand_in.empty = lambda shape, dtype=None: StandInArray([])
stand_in.int64 = int
stand_in.ndarray = StandInArray
stand_in.float64 = float
"""


def test_a_stand_in_numpy_over_the_real_one_is_used_as_plainly():
    seen = paired(
        run(
            """
            sys.modules["numpy"] = stand_in
            try:
                modules = both()
            finally:
                sys.modules["numpy"] = np
            for who, impl in modules:
                del calls[:]
                segment = impl.KsSegment([[0.0, 1.0]], [[0, 1]])
                mesh = impl.KsMesh([[0.0, 0.0]], [[0, 0, 0]])
                print(who, impl.np is stand_in, calls, type(segment.loc).__name__, segment.n_vertices,
                      type(mesh.vv).__name__, mesh.n, mesh.n_edge)
            """,
            prelude=STAND_IN,
        )
    )
    assert seen["extension"] == seen["plain"]
    assert seen["plain"] == [
        "True ['list', 'list', 'list', 'list', 'StandInArray', 'StandInArray'] StandInArray 1 StandInArray 1 0"
    ]


def test_a_stand_in_numpy_with_no_numpy_behind_it_fails_the_import_then_numpy_works():
    # A process that has not imported NumPy: its C module cannot be had.
    output = run_child(
        "import sys\n"
        + STAND_IN
        + """
sys.modules["numpy"] = stand_in
try:
    import vorlane.kestrin.mesh
except ImportError as error:
    print(type(error).__name__, error)
print("left behind:", "vorlane.kestrin.mesh" in sys.modules)
del sys.modules["numpy"]
import numpy
import vorlane.kestrin.mesh as m
given = numpy.zeros((2, 2))
print(m.np is numpy, m.KsSegment(given, [[0, 1]]).loc is given, calls)
"""
    )
    assert output.splitlines() == [
        "ModuleNotFoundError No module named 'numpy.core'; 'numpy' is not a package",
        "left behind: False",
        "True True []",
    ]


@pytest.mark.parametrize("name", ["asarray", "empty"])
def test_numpy_functions_replaced_inside_its_c_module_only_lose_the_shortcuts(name):
    # Even a replacement made where NumPy's C module keeps its function
    # cannot pass for NumPy's own: it is called as the plain path calls it.
    seen = paired(
        run(
            f"""
            try:
                from numpy._core import _multiarray_umath as c_module
            except ImportError:  # NumPy 1.x
                from numpy.core import _multiarray_umath as c_module

            real = getattr(c_module, {name!r})
            calls = []

            def replacement(*args, **kwargs):
                calls.append(1)
                return real(*args, **kwargs)

            setattr(c_module, {name!r}, replacement)
            np.{name} = replacement
            modules = both()
            for who, impl in modules:
                del calls[:]
                mesh = impl.KsMesh(np.zeros((3, 2)), np.array([[0, 1, 2]]))
                print(who, len(calls), mesh.vv.shape, mesh.loc.dtype)
            """
        )
    )
    assert seen["extension"] == seen["plain"]
    assert seen["plain"] == [{"asarray": "4 (0, 2) float64", "empty": "2 (0, 2) float64"}[name]]
