"""Helpers shared by the tests.

- Records and stand-ins: reference errors, small records of each class, a
  stand-in for NumPy, stand-ins whose length, format or shape raise.
- What CPython itself does on the running version, found out on the spot.
  Part of what the record classes show comes from Python rather than from the
  module: how the compiler stores a docstring, what a class statement adds to
  a class namespace, what the data-class decorator adds and how its
  ``__eq__`` compares, how pydoc lays out help.  These differ between
  versions.  The tests take such expectations from a function, class or data
  class made here on the running interpreter; what the module itself decides
  stays pinned in the tests.
- Fresh interpreters: running code in a child process.

The texts the records show (docstrings, annotations, names) are in
``texts.py``; what a worker process must import by name is in
``pool_helpers.py``.
"""

import contextlib
import dataclasses
import gc
import inspect
import math
import os
import pydoc
import signal
import subprocess
import sys
import sysconfig
import textwrap
import weakref
from pathlib import Path

import numpy as np
import pytest
from pool_helpers import MeshHandle
from scipy import sparse
from texts import (
    CLASS_NAMES,
    compiled_docstring,  # noqa: F401 - the tests import it from here with the rest
)

# --- records and stand-ins -------------------------------------------------------------


def raised(action):
    """The exception that ``action()`` raises (the reference error to compare with)."""
    try:
        action()
    except Exception as error:  # noqa: BLE001 - any error is the reference
        return error
    raise AssertionError("the reference action raised nothing")


def outcome(action, describe=None):
    """("ok", value) or ("raised", type, text) of ``action()``, the value passed through
    ``describe`` when given; nothing holds on to the exception."""
    try:
        value = action()
    except Exception as error:  # noqa: BLE001 - the error is what is compared
        return ("raised", type(error), str(error))
    return ("ok", value if describe is None else describe(value))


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


def square(impl, **fields):
    """Four vertices, two triangles, five edges; x from 0 to 1, y from 0 to 2.5."""
    return impl.KsMesh(
        [[0, 0], [1, 0], [1, 2.5], [0, 2.5]],
        [[0, 1, 2], [0, 2, 3]],
        vv=[[0, 1], [1, 2], [2, 3], [3, 0], [0, 2]],
        **fields,
    )


class RecordingNumpy:
    """Stands in for the module's ``np``: records asarray calls, returns a marker."""

    int64 = object()

    def __init__(self):
        self.calls = []

    def asarray(self, value, **kwargs):
        self.calls.append((value, kwargs))
        return ("converted", value)


def field_values(record, names):
    return [getattr(record, name) for name in names]


def assert_fields_are(record, names, originals):
    """Every field still holds the very object it held before."""
    for name, before, after in zip(names, originals, field_values(record, names)):
        assert after is before, name


def use(record, member):
    if member == "repr":
        return repr(record)
    value = getattr(record, member)
    return value() if member in ("to_dict", "summary") else value


def assert_only_these_fail(record, names, members, failing, check):
    """The members in `failing` raise (`check` looks at each raising call),
    every other member works, and no field changes."""
    before = field_values(record, names)
    for member in failing:
        check(member, lambda: use(record, member))
    for member in members:
        if member not in failing:
            use(record, member)
    assert_fields_are(record, names, before)


class Shaped:
    """Stands in for an array field: only ``shape`` and ``ndim``."""

    def __init__(self, shape):
        self.shape = shape
        self.ndim = len(shape)


def same_float(a, b):
    """The same float: NaN matching NaN and the sign of a zero matching."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


def assert_same_floats(actual, expected):
    """Floats, each the same float as the one expected at its place (``same_float``)."""
    assert len(actual) == len(expected)
    for got, want in zip(actual, expected):
        assert type(got) is float
        assert same_float(got, want), (got, want)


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


def make_record(module, class_name):
    """A small valid record of each class."""
    if class_name == "KsSegment":
        return module.KsSegment([[0.0, 0.0], [1.0, 0.0]], [[0, 1]])
    if class_name == "KsMesh":
        return module.KsMesh([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]], [[0, 1, 2]])
    if class_name == "KsEvaluator":
        return module.KsEvaluator(
            x=np.linspace(0.0, 1.0, 3),
            y=np.linspace(0.0, 1.0, 2),
            proj_A=sparse.csr_matrix((6, 3)),
            xlim=(0.0, 1.0),
            ylim=(0.0, 1.0),
            dims=(3, 2),
            lattice_loc=np.zeros((6, 2)),
        )
    return module.KsFEM(
        c0=np.ones(3),
        c1=sparse.csr_matrix(np.eye(3)),
        g1=sparse.csr_matrix(np.eye(3)),
        va=np.ones(3),
        ta=np.ones(1),
    )


# --- the FEM and evaluator records of the behaviour tests -----------------------------

FEM_FIELDS = ("c0", "c1", "g1", "va", "ta", "order", "g2")
EVALUATOR_FIELDS = ("x", "y", "proj_A", "xlim", "ylim", "dims", "lattice_loc")


def csr_with_nnz(n, nnz):
    """An n x n CSR matrix with exactly ``nnz`` stored entries."""
    dense = np.zeros(n * n)
    dense[:nnz] = np.arange(1, nnz + 1)
    return sparse.csr_matrix(dense.reshape(n, n))


def make_fem(impl, **overrides):
    """Three vertices (c0 summing to 1), one triangle, c1 with 9 and g1 with 7
    stored entries; any field can be replaced by keyword."""
    args = dict(
        c0=np.array([0.25, 0.25, 0.5]),
        c1=csr_with_nnz(3, 9),
        g1=csr_with_nnz(3, 7),
        va=np.array([0.25, 0.25, 0.5]),
        ta=np.array([0.5]),
    )
    args.update(overrides)
    return impl.KsFEM(**args)


def projection(n_grid, n_vertices, nnz):
    """A CSR matrix of the given shape with exactly ``nnz`` stored entries."""
    dense = np.zeros(n_grid * n_vertices)
    dense[:nnz] = 1.0
    return sparse.csr_matrix(dense.reshape(n_grid, n_vertices))


def make_evaluator(impl, **overrides):
    """A 3 x 2 grid over [0, 1] x [0, 2.5] projected from 10 mesh vertices."""
    x = np.linspace(0.0, 1.0, 3)
    y = np.linspace(0.0, 2.5, 2)
    args = dict(
        x=x,
        y=y,
        proj_A=projection(6, 10, 18),
        xlim=(0.0, 1.0),
        ylim=(0.0, 2.5),
        dims=(3, 2),
        lattice_loc=np.array([(xi, yi) for yi in y for xi in x]),
    )
    args.update(overrides)
    return impl.KsEvaluator(**args)


# --- records with real content, with the asdict form of each -------------------------

CRS = "EPSG:32632"


def bare_segment(impl):
    loc = np.array([[0.0, 0.0], [1.0, 0.0]])
    idx = np.array([[0, 1]], dtype=np.int64)
    record = impl.KsSegment(loc, idx)
    return record, {"loc": loc, "idx": idx, "is_bnd": True, "grp": None, "crs": None}


def full_segment(impl):
    loc = np.array([[0.0, 0.0], [2.5, 0.0], [2.5, 1.0]])
    idx = np.array([[0, 1], [1, 2]], dtype=np.int64)
    grp = np.array([4, 7], dtype=np.int64)
    record = impl.KsSegment(loc, idx, False, grp, CRS)
    return record, {"loc": loc, "idx": idx, "is_bnd": False, "grp": grp, "crs": CRS}


def full_mesh(impl):
    loc = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
    tv = np.array([[0, 1, 2], [0, 2, 3]], dtype=np.int64)
    vv = np.array([[0, 1], [1, 2], [2, 3], [3, 0], [0, 2]], dtype=np.int64)
    tt = np.array([[-1, -1, 1], [-1, 0, -1]], dtype=np.int64)
    boundary_idx = np.array([[0, 1], [1, 2], [2, 3], [3, 0]], dtype=np.int64)
    interior_loc = np.array([[0.25, 0.25], [0.75, 0.75]])
    interior_idx = np.array([[0, 1]], dtype=np.int64)
    interior_grp = np.array([2], dtype=np.int64)
    # the boundary segment holds the mesh's own coordinate array
    boundary = impl.KsSegment(loc, boundary_idx, crs=CRS)
    interior = impl.KsSegment(interior_loc, interior_idx, False, interior_grp)
    meta = {
        "max_edge": [0.1, 0.4],
        "cutoff": 0.05,
        "offset": (1.0, -1.0),
        "refine": {"min_angle": 21, "weights": np.linspace(0.0, 1.0, 4), "steps": [1, {"mode": "fast"}]},
        "label": "kestrin",
        "converged": True,
    }
    handle = MeshHandle("mesh-17", (4, 2))
    record = impl.KsMesh(loc, tv, vv, tt, [boundary], [interior], "R2", CRS, meta, handle)
    expected = {
        "loc": loc,
        "tv": tv,
        "vv": vv,
        "tt": tt,
        "segm_bnd": [{"loc": loc, "idx": boundary_idx, "is_bnd": True, "grp": None, "crs": CRS}],
        "segm_int": [
            {"loc": interior_loc, "idx": interior_idx, "is_bnd": False, "grp": interior_grp, "crs": None}
        ],
        "manifold": "R2",
        "crs": CRS,
        "meta": meta,
        "_r_mesh": handle,
    }
    return record, expected


def sphere_mesh(impl):
    """Three-dimensional, built from a float32 array and lists, every optional field left out."""
    loc = np.array([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0], [-1.0, 0.0, 0.0]], dtype=np.float32)
    record = impl.KsMesh(loc, [[0, 1, 2], [1, 3, 2]], manifold="S2")
    expected = {
        "loc": loc.astype(np.float64),
        "tv": np.array([[0, 1, 2], [1, 3, 2]], dtype=np.int64),
        "vv": np.empty((0, 2), dtype=np.int64),
        "tt": np.empty((0, 3), dtype=np.int64),
        "segm_bnd": [],
        "segm_int": [],
        "manifold": "S2",
        "crs": None,
        "meta": {},
        "_r_mesh": None,
    }
    return record, expected


def evaluator(impl):
    x = np.linspace(0.0, 1.0, 3)
    y = np.linspace(0.0, 2.5, 2)
    lattice_loc = np.array([[xi, yj] for yj in y for xi in x])
    dense = np.zeros((6, 4))
    dense[np.arange(6), [0, 1, 1, 2, 3, 3]] = [1.0, 0.5, 0.5, 1.0, 0.25, 0.75]
    proj_A = sparse.csr_matrix(dense)
    record = impl.KsEvaluator(x, y, proj_A, (0.0, 1.0), (0.0, 2.5), (3, 2), lattice_loc)
    expected = {
        "x": x,
        "y": y,
        "proj_A": proj_A,
        "xlim": (0.0, 1.0),
        "ylim": (0.0, 2.5),
        "dims": (3, 2),
        "lattice_loc": lattice_loc,
    }
    return record, expected


def fem_matrices():
    mass = (
        np.array([[2.0, 1.0, 0.0, 1.0], [1.0, 2.0, 1.0, 0.0], [0.0, 1.0, 2.0, 1.0], [1.0, 0.0, 1.0, 2.0]])
        / 24
    )
    stiffness = np.array(
        [[2.0, -1.0, 0.0, -1.0], [-1.0, 2.0, -1.0, 0.0], [0.0, -1.0, 2.0, -1.0], [-1.0, 0.0, -1.0, 2.0]]
    )
    return mass, stiffness


def fem_with_g2(impl):
    mass, stiffness = fem_matrices()
    c0, c1, g1 = mass.sum(axis=1), sparse.csr_matrix(mass), sparse.csr_matrix(stiffness)
    va, ta = np.full(4, 0.25), np.array([0.5, 0.5])
    g2 = sparse.csr_matrix(stiffness @ stiffness)
    record = impl.KsFEM(c0, c1, g1, va, ta, 2, g2)
    return record, {"c0": c0, "c1": c1, "g1": g1, "va": va, "ta": ta, "order": 2, "g2": g2}


def fem_without_g2(impl):
    mass, stiffness = fem_matrices()
    c0, c1, g1 = mass.sum(axis=1), sparse.csr_matrix(mass), sparse.csr_matrix(stiffness)
    va, ta = np.full(4, 0.25), np.array([0.5, 0.5])
    record = impl.KsFEM(c0, c1, g1, va, ta, order=1)
    return record, {"c0": c0, "c1": c1, "g1": g1, "va": va, "ta": ta, "order": 1, "g2": None}


# --- leaks -----------------------------------------------------------------------------


def allocated_block_growth(action, times, generation=2):
    """The interpreter's allocated memory blocks gained over ``times`` calls of ``action``.

    Garbage cycles are collected (up to ``generation``) before and after the calls only.
    A full collection frees all the cyclic garbage the calls made; a collection of the
    youngest generation alone is much faster and frees what stays within it, which is
    enough where two actions are compared with each other."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        gc.collect(generation)
        before = sys.getallocatedblocks()
        for _ in range(times):
            action()
        gc.collect(generation)
        return sys.getallocatedblocks() - before
    finally:
        if enabled:
            gc.enable()


class LeakWatch:
    """The reference counts of ``objects`` when the watch is made, and weak references to
    the objects made afterwards that must be gone when the work is done.  ``counted``
    picks the objects whose counts are compared (some move with unrelated work)."""

    def __init__(self, objects, counted=lambda obj: True):
        # The watch holds ``objects`` itself, so that every object has the same holders
        # at both readings, whoever made the collection.
        self.given = objects
        self.known = {id(obj) for obj in objects}
        self.objects = [obj for obj in objects if counted(obj)]
        self.counts = self.reference_counts()
        self.weak = []

    def reference_counts(self):
        return [sys.getrefcount(obj) for obj in self.objects]

    def watch(self, label, *objects):
        """Registers objects made during the run (the watched objects stay alive anyway)."""
        for obj in objects:
            if id(obj) in self.known:
                continue
            try:
                self.weak.append((label, weakref.ref(obj)))
            except TypeError:
                pass

    def problems(self):
        """The labels of registered objects still alive, and the counts that moved."""
        alive = [label for label, ref in self.weak if ref() is not None]
        now = self.reference_counts()
        moved = [
            f"{obj!r:.200}: {before} -> {after}"
            for obj, before, after in zip(self.objects, self.counts, now)
            if after != before
        ]
        return alive, moved

    def assert_clean(self):
        alive, moved = self.problems()
        assert not alive, f"still alive after release: {alive}"
        assert not moved, "reference counts changed: " + "; ".join(moved)


# --- what CPython does on the running version ----------------------------------------


def _class_statement_names():
    class Probe:
        def method(self):
            self.attribute = None

    names = list(vars(Probe))
    at = names.index("method")
    return names[1:at], names[at + 1 : names.index("__dict__")], Probe


# What a class statement puts into the namespace after ``__module__`` and
# before the body (``__firstlineno__`` from 3.13 on), and after the body
# (``__static_attributes__`` from 3.13 on).
CLASS_STATEMENT_HEAD, CLASS_STATEMENT_TAIL, _PROBE = _class_statement_names()


def dataclass_namespace(body):
    """``list(vars(cls))`` for a data class whose class statement holds ``body`` (the names of its
    namespace after ``__module__``, in order): the body with what the class statement adds around
    it, then what ``type`` and the decorator add."""
    namespace = {"__module__": __name__}
    namespace.update({name: vars(_PROBE)[name] for name in CLASS_STATEMENT_HEAD})
    namespace.update(dict.fromkeys(body))
    namespace.update({name: vars(_PROBE)[name] for name in CLASS_STATEMENT_TAIL})
    if "__annotations__" in namespace:
        namespace["__annotations__"] = {}
    return list(vars(dataclasses.dataclass(type("Probe", (), namespace))))


@dataclasses.dataclass
class DataclassProbe:
    """A data class without fields or methods of its own (found by name, as inspect looks
    for the class of a method)."""


# The methods the decorator adds to a class that defines none, with what
# inspect.getdoc finds for each (``__replace__`` from 3.13 on).
DATACLASS_ROUTINES = {
    name: inspect.getdoc(value) for name, value in vars(DataclassProbe).items() if inspect.isroutine(value)
}


def equality(first, second):
    """``first == second``, or the type and text of the exception it raises."""
    try:
        return first == second
    except Exception as error:  # noqa: BLE001 - the outcome is compared, whatever it is
        return type(error), str(error)


def dataclass_equality(first, second):
    """What ``==`` gives for two instances of a data class made on the spot with the fields
    and field values of the records ``first`` and ``second`` (up to 3.12 the tuples of the
    fields are compared, identity first; from 3.13 on field by field with ``==``)."""
    fields = dataclasses.fields(first)
    probe = dataclasses.make_dataclass(
        "Probe", [(field.name, object, dataclasses.field(compare=field.compare)) for field in fields]
    )

    def copy(record):
        return probe(*(getattr(record, field.name) for field in fields))

    return equality(copy(first), copy(second))


def help_indent(text, prefix="    "):
    """``text`` indented as pydoc's plain-text help indents a docstring (from 3.12 on blank
    lines stay empty)."""
    return pydoc.plaintext.indent(text, prefix)


def function_help(name, parameters, doc):
    """pydoc's plain-text entry for a function ``name(self, <parameters>)`` with the docstring
    ``doc``, where ``parameters`` are (name, default) pairs (from 3.13 on a long signature is
    written one parameter a line)."""
    namespace = {}
    exec(f"def {name}(self, {', '.join(f'{p}={d!r}' for p, d in parameters)}): pass", namespace)  # noqa: S102
    function = namespace[name]
    function.__doc__ = doc
    return pydoc.plaintext.docroutine(function)


# pydoc of 3.13 writes " unbound <class> method" after the signature of a
# method descriptor that has an ``__objclass__``, when it is shown on its own;
# the extension's function type has one (inspect.getdoc needs it to find an
# inherited docstring), a plain function has none.
UNBOUND_NOTE = pytest.mark.xfail(
    sys.version_info >= (3, 13),
    reason="pydoc 3.13 notes 'unbound ... method' for the function type's __objclass__",
    strict=True,
)


# --- fresh interpreters ---------------------------------------------------------------


TESTS_DIR = Path(__file__).resolve().parent


def run_interpreter(args, *, cwd=None, env=None, timeout=300):
    """Runs a fresh interpreter with the command-line arguments ``args`` and the tests folder
    importable; ``env`` changes the environment (a value of None removes the variable).
    Returns the completed process, with its standard output and error as text."""
    child_env = dict(os.environ)
    child_env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(TESTS_DIR), child_env.get("PYTHONPATH")]))
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        # A free-threaded interpreter enables the GIL, with a warning, to load
        # the module; a child starts with it on, so that its output holds only
        # what the test looks at.
        child_env.setdefault("PYTHON_GIL", "1")
    for name, value in (env or {}).items():
        if value is None:
            child_env.pop(name, None)
        else:
            child_env[name] = value
    return subprocess.run(
        [sys.executable, *args], capture_output=True, text=True, env=child_env, cwd=cwd, timeout=timeout
    )


def run_python(code, *args, **options):
    """Runs ``code`` (dedented) with the arguments ``args`` in a fresh interpreter, as
    ``run_interpreter`` does; returns the completed process."""
    return run_interpreter(["-c", textwrap.dedent(code), *args], **options)


def run_child(code, *args, **options):
    """Runs ``code`` as ``run_python`` does; fails, with the exit status or signal and the tail
    of standard error, unless it exits normally.  Returns its standard output."""
    result = run_python(code, *args, **options)
    if result.returncode != 0:
        status = (
            f"killed by {signal.Signals(-result.returncode).name}"
            if result.returncode < 0
            else f"exit status {result.returncode}"
        )
        tail = "\n".join(result.stderr.splitlines()[-30:])
        raise AssertionError(f"child process {status}; standard error ends:\n{tail}")
    return result.stdout


@contextlib.contextmanager
def slotnames_left_as_found(*modules):
    """Pickling or copying a record caches ``__slotnames__`` on its class (copyreg); other
    tests compare the classes' namespaces with the model's, so a cache made inside goes."""
    classes = [getattr(module, name) for module in modules for name in CLASS_NAMES]
    cached = [cls for cls in classes if "__slotnames__" in vars(cls)]
    try:
        yield
    finally:
        for cls in classes:
            if cls not in cached and "__slotnames__" in vars(cls):
                del cls.__slotnames__
