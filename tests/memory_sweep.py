"""Allocation-failure sweep of the record operations, run in a child process.

    python memory_sweep.py [--first N [--resume START]] GROUP [GROUP ...]

GROUP is one of the keys of GROUPS.  With MEMORY_SWEEP_MODEL=plain in the
environment the same operations run on the plain-Python model of the module
(``plain_model.py``) instead of the extension.  ``--first N`` begins with the
operation of index N in the list of the groups' operations, and ``--resume
START`` walks that operation from failure point START on instead of 0: that is
how a sweep goes on past a crash in a new process.

For each operation the sweep makes the interpreter's allocators fail with
``_testcapi.set_nomemory``: first the single allocation number ``start``
(``stop = start + 1``), then every allocation from number ``start`` on
(``stop = 0``), for ``start`` = 0, 1, 2, ... until the operation completes
normally both ways, and then single failures at a few points past that.  All
inputs are built before the failures are turned on, and the hooks are removed
as soon as the operation returns or raises, before anything is checked.

Each outcome must be one of:

* the operation's normal outcome: its result described exactly as without
  failures (same text, same numbers, the very field objects where the record's
  own objects are returned), or, for the calls that raise anyway, the same
  exception with the same message;
* a MemoryError, or an exception with a MemoryError in its chain of causes and
  contexts, with no SystemError anywhere in that chain.

After every attempt the records and inputs still hold the very objects they held
before (list and dict fields the same items), so a failing call leaves no
half-built state behind.  The whole walk is made three times: the first fills
the interpreter's caches and free lists, and over each of the other two the
reference counts of every object involved (the records, their fields, the
inputs, the classes, whose counts include one reference per live instance, and
the classes' members) must come back exactly, and the number of allocated
memory blocks must not grow over both.

Standard error shows the progress: a line ``sweeping #N NAME`` as operation N
begins and a line ``START STOP`` before each attempt, so that after a crash
(the process ends with a signal; faulthandler adds the Python stack) its last
lines name the operation and the failure point of the attempt that crashed.

An attempt that takes WATCHDOG seconds (a corrupted heap can hang as well as
crash) ends the process with SIGALRM: an interval timer, armed again before
each attempt, whose signal keeps its default action.  That works even when the
process is stuck in C code, and needs no watchdog thread, which would allocate
and free while the allocator hooks are being swapped (they are not made for
more than one thread).

Standard output gets one JSON object per line as each operation ends: its
index and name, the number of failure points walked and how the attempts
ended, and the problems found, each with a `kind` that does not depend on the
failure point, so that the problems of the extension can be compared with
those of the plain model.  So a crash loses only the rest of the operation it
happened in, which a new process can walk on with ``--first`` and ``--resume``.

Paths of other code that are left out because they break under this sweep
whoever calls them (CPython 3.11.7 to 3.13.0, NumPy 2.4):

* NumPy's array repr sets a context variable, and ContextVar.set leaves the
  variable changed when it cannot make its token, or releases the missing
  token and crashes when the assignment fails as well.  The repr of a list
  or tuple can leave the container marked as being shown, so that it shows
  as "[...]" from then on.  The segment's generated repr is swept with text
  fields.
* NumPy's ndarray and dtype ``__reduce__`` return a value with an exception
  set, miscount references and later crash.  Records are pickled with list
  fields and stand-in matrices.
* ``np.asarray`` of a ragged nested list (the ValueError of an input that
  cannot be converted) crashes when an allocation on its way fails.
"""

import _testcapi
import argparse
import copy
import dataclasses
import faulthandler
import gc
import json
import os
import pickle
import re
import signal
import sys

import numpy as np
from scipy import sparse

if os.environ.get("MEMORY_SWEEP_MODEL") == "plain":
    import plain_model as mesh
else:
    from vorlane.kestrin import mesh

# Single failure points tried past the end of the walk: a failure there must
# also be harmless (normally the operation no longer reaches them).
TAIL = 4
# A walk that has not ended by then is reported.
LIMIT = 20_000
# Seconds one attempt may take before the process is taken as hung (an
# attempt takes well under a millisecond on an ordinary build).
WATCHDOG = 5
# The block count is kept by the interpreter's own allocator only, which
# PYTHONMALLOC=malloc (the sanitizer build) replaces; reference counts are
# checked either way.
COUNTS_BLOCKS = os.environ.get("PYTHONMALLOC", "") in ("", "pymalloc")


# The C pickler reports a failed import of the module that holds a class or
# function (the lookup in sys.modules failing for lack of memory) as this
# PicklingError and drops the MemoryError.  Whether the model meets it too
# depends on the order of its allocations, so it is told apart here.
PICKLER_IMPORT = re.compile(r"Can't pickle .+: import of module '[\w.]+' failed$")

# NumPy's ufunc reductions (``min``, ``max``, ``sum``) can fail an allocation
# and return NULL without an exception, which the interpreter reports as
# this SystemError.  The extension and the model call the same reductions,
# but which of them meets it depends on the order of their allocations, so
# it is told apart here too.
NUMPY_NULL = re.compile(
    r"<built-in method \w+ of numpy\.ufunc object at 0x[0-9a-f]+> returned NULL without setting an exception$"
)


@dataclasses.dataclass
class Operation:
    name: str
    call: object
    # objects the operation must leave exactly as they are (records, inputs)
    keep: list
    # the exception type the operation raises without any failure
    raises: type = None


# --- describing results and state --------------------------------------------------------


def describe(value, known):
    """A comparable picture of `value`: objects of `known` by identity, the rest by content."""
    label = known.get(id(value))
    if label is not None:
        return ("same", label)
    if isinstance(value, np.ndarray):
        return ("ndarray", value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, float):
        return ("float", repr(value))
    if value is None or isinstance(value, (bool, int, str, bytes)):
        return (type(value).__name__, value)
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [describe(item, known) for item in value])
    if isinstance(value, dict):
        return ("dict", [(describe(k, known), describe(v, known)) for k, v in value.items()])
    if callable(value) and hasattr(value, "__qualname__"):
        return ("callable", value.__module__, value.__qualname__)
    if hasattr(value, "__dict__"):
        return (type(value).__qualname__, describe(vars(value), known))
    return ("other", type(value).__qualname__, repr(value))


def shared(value):
    """Whether identity says nothing about `value`: small ints and texts are shared by everything."""
    return value is None or isinstance(value, (bool, int, float, str, bytes))


def identities(objects):
    """Labels of the objects whose identity a result may carry: the given
    objects, their fields and the items of their list, tuple and dict fields."""
    known = {}

    def add(value, label):
        if not shared(value):
            known.setdefault(id(value), label)
            for i, item in enumerate(value if isinstance(value, (list, tuple)) else ()):
                add(item, f"{label}[{i}]")

    for index, obj in enumerate(objects):
        add(obj, f"#{index}")
        for name, value in vars(obj).items() if is_record(obj) else ():
            add(value, f"#{index}.{name}")
            for key, item in value.items() if isinstance(value, dict) else ():
                add(item, f"#{index}.{name}[{key!r}]")
    return known


def is_record(obj):
    return dataclasses.is_dataclass(obj) and not isinstance(obj, type)


def state_of(obj):
    """What must not change: a record's field objects (and the items of its
    list and dict fields), or the content of an input value."""
    if is_record(obj):
        fields = []
        for name, value in vars(obj).items():
            items = (
                [*value.keys(), *value.values()]
                if isinstance(value, dict)
                else value
                if isinstance(value, list)
                else ()
            )
            shape = value.shape if isinstance(value, np.ndarray) else None
            fields.append((name, id(value), [id(item) for item in items], shape))
        return fields
    return describe(obj, {})


def chain(error):
    """The exception and those of its chain of causes and contexts."""
    seen, todo, found = set(), [error], []
    while todo:
        e = todo.pop()
        if e is None or id(e) in seen:
            continue
        seen.add(id(e))
        found.append(e)
        todo += [e.__cause__, e.__context__]
    return found


def chain_text(error):
    return " <- ".join(f"{type(e).__name__}: {e}" for e in chain(error))


def innermost(error):
    """The innermost Python frame of the traceback, to point at the failing call."""
    tb, last = error.__traceback__, None
    while tb is not None:
        last, tb = tb, tb.tb_next
    return f"{os.path.basename(last.tb_frame.f_code.co_filename)}:{last.tb_lineno}" if last else "?"


# --- the sweep ---------------------------------------------------------------------------------


def attempt(call, start, stop):
    """Run `call` with allocations number start..stop-1 failing (all from start on when stop is 0)."""
    # The last line of standard error names the attempt a crash ended.
    os.write(2, b"%d %d\n" % (start, stop))
    signal.setitimer(signal.ITIMER_REAL, WATCHDOG)
    # This frame gets its frame object now.  The interpreter links it to the
    # frame objects of a traceback as the exception leaves the operation; made
    # under the failures, it could not be allocated, and the interpreter then
    # drops the exception on the way ("error return without exception set").
    sys._getframe()
    _testcapi.set_nomemory(start, stop)
    try:
        result = call()
    except BaseException as error:  # noqa: BLE001 - every outcome is judged by the caller
        _testcapi.remove_mem_hooks()
        return None, error
    _testcapi.remove_mem_hooks()
    return result, None


def refcounts(watched):
    return [sys.getrefcount(obj) for _, obj in watched]


class Sweep:
    def __init__(self, op, resume=0):
        self.op = op
        # the first failure point walked: a crash ended the walk of an earlier process before it
        self.resume = resume
        self.known = identities(op.keep)
        self.kept = [state_of(obj) for obj in op.keep]
        self.problems = {}
        self.stats = {"points": 0, "memory_errors": 0, "normal": 0, "pickler_import": 0, "numpy_null": 0}
        # The normal outcome, after a call that fills caches.
        for _ in range(2):
            result, error = attempt(op.call, 1 << 30, 0)
        if op.raises is None:
            if error is not None:
                raise RuntimeError(f"{op.name}: fails without allocation failures: {chain_text(error)}")
            self.expected = ("result", describe(result, self.known))
        else:
            if not isinstance(error, op.raises):
                raise RuntimeError(f"{op.name}: does not raise {op.raises.__name__} without failures")
            self.expected = ("raises", type(error), str(error))
        del result, error

    def problem(self, start, stop, kind, detail):
        kind = re.sub(r" at 0x[0-9a-f]+", "", kind)  # the same kind in any process
        self.problems.setdefault(
            (stop == 0, kind),
            {
                "operation": self.op.name,
                "kind": kind,
                "text": f"{self.op.name}: set_nomemory({start}, {stop}): {kind}: {detail}",
            },
        )

    def judge(self, start, stop, result, error):
        """Whether the outcome is the normal one; records a problem for a wrong one."""
        normal = False
        if error is None:
            if self.expected[0] == "result":
                got = describe(result, self.known)
                normal = got == self.expected[1]
                if not normal:
                    self.problem(start, stop, "wrong result", f"{got!r:.300}")
            else:
                self.problem(start, stop, "returned instead of raising", f"{result!r:.200}")
        elif (
            self.expected[0] == "raises"
            and type(error) is self.expected[1]
            and str(error) == self.expected[2]
        ):
            normal = True
        else:
            errors = chain(error)
            system = [e for e in errors if isinstance(e, SystemError)]
            if system and all(NUMPY_NULL.match(str(e)) for e in system):
                self.stats["numpy_null"] += 1
            elif system:
                self.problem(
                    start, stop, f"SystemError: {system[0]}", f"{chain_text(error)} (at {innermost(error)})"
                )
            elif any(isinstance(e, MemoryError) for e in errors):
                self.stats["memory_errors"] += 1
            elif isinstance(error, pickle.PicklingError) and PICKLER_IMPORT.match(str(error)):
                self.stats["pickler_import"] += 1
            else:
                self.problem(
                    start,
                    stop,
                    f"no MemoryError: {type(error).__name__}",
                    f"{chain_text(error)} (at {innermost(error)})",
                )
        for index, (obj, before) in enumerate(zip(self.op.keep, self.kept)):
            if state_of(obj) != before:
                self.problem(start, stop, f"changed input #{index}", type(obj).__name__)
                self.kept[index] = state_of(obj)
        if normal:
            self.stats["normal"] += 1
        return normal

    def run(self, start, stop):
        result, error = attempt(self.op.call, start, stop)
        normal = self.judge(start, stop, result, error)
        del result, error
        return normal

    def walk(self):
        """Walks the failure points; returns the first at which the operation
        completes normally both with a single failure and with every
        allocation from there on failing."""
        start = self.resume
        while not (self.run(start, start + 1) & self.run(start, 0)):
            start += 1
            if start > LIMIT:
                self.problem(start, 0, "walk did not end", "")
                break
        for extra in range(start + 1, start + 1 + TAIL):
            self.run(extra, extra + 1)
        return start

    def watched(self):
        """(label, object) of everything whose reference count must come back."""
        found = [(f"input #{i}", obj) for i, obj in enumerate(self.op.keep)]
        for i, obj in enumerate(self.op.keep):
            for name, value in vars(obj).items() if is_record(obj) else ():
                if not shared(value):
                    found.append((f"field {name} of input #{i}", value))
        for cls in CLASSES:
            found.append((f"class {cls.__name__}", cls))
            for name, member in vars(cls).items():
                if isinstance(member, property):
                    found.append((f"getter {cls.__name__}.{name}", member.fget))
                elif callable(member):
                    found.append((f"member {cls.__name__}.{name}", member))
        return found

    def sweep(self):
        watched = self.watched()
        end = self.walk()  # fills caches and free lists on every path
        self.stats["points"] = end
        growth = []
        for _ in range(2):
            gc.collect()
            refs = refcounts(watched)
            blocks = sys.getallocatedblocks()
            self.walk()
            gc.collect()
            growth.append(sys.getallocatedblocks() - blocks)
            for (label, _), was, now in zip(watched, refs, refcounts(watched)):
                if now != was:
                    self.problem(
                        -1, -1, f"reference count of {label} changed", f"from {was} to {now} over a walk"
                    )
        # The same walk from the same state allocates and frees the same: a
        # block that stays after each of the two walks is kept by the walk.
        if COUNTS_BLOCKS and min(growth) > 0:
            self.problem(
                -1,
                -1,
                "allocated blocks grew",
                f"by {growth} over two walks; kept after {self.locate_kept_blocks(end)}",
            )
        return self.stats, list(self.problems.values())

    def locate_kept_blocks(self, end):
        """The failure points after which blocks stay allocated on each repetition."""
        found = []
        for start in range(self.resume, end + TAIL + 1):
            for stop in (start + 1, 0) if start <= end else (start + 1,):
                self.run(start, stop)
                grew = []
                for _ in range(2):
                    gc.collect()
                    blocks = sys.getallocatedblocks()
                    self.run(start, stop)
                    gc.collect()
                    grew.append(sys.getallocatedblocks() - blocks)
                if min(grew) > 0:
                    found.append(f"set_nomemory({start}, {stop}) +{min(grew)}")
        return ", ".join(found) or "no single point"


# --- inputs and operations --------------------------------------------------------------------
# Counts above 256, so that the integers the properties return are allocated.


class OwnDim(mesh.KsMesh):
    """A mesh whose dim is its own property: bbox takes NumPy's reductions."""

    @property
    def dim(self):
        return mesh.KsMesh.dim.fget(self)


CLASSES = (mesh.KsSegment, mesh.KsMesh, mesh.KsFEM, mesh.KsEvaluator, OwnDim)


class PlainMatrix:
    """Stands in for a sparse matrix in the records that are pickled: a shape and a count."""

    def __init__(self, shape, nnz):
        self.shape, self.nnz = shape, nnz


class Handle:
    """An attached handle that pickles and copies by its content."""

    def __init__(self, name):
        self.name = name


def as_lists(record):
    """The record with every array field turned into nested lists (assigned after construction)."""
    for name, value in vars(record).items():
        if isinstance(value, np.ndarray):
            setattr(record, name, value.tolist())
    return record


def uses(cls, record, members, suffix=""):
    """The operations that use each of ``members`` of ``record``, in order: a property read, a
    method called (bound beforehand) or, for "repr", repr(); each named after the record class
    ``cls`` and the member, then ``suffix``."""
    name = cls.__name__
    for member in members:
        if member == "repr":
            yield Operation(f"repr({name}){suffix}", lambda r=record: repr(r), [record])
        elif member in ("to_dict", "summary"):
            yield Operation(f"{name}.{member}{suffix}", getattr(record, member), [record])
        else:
            yield Operation(f"{name}.{member}{suffix}", lambda r=record, n=member: getattr(r, n), [record])


def method_calls(cls, record, method):
    """The operations of the argument-checking paths of a method that takes only self."""
    bound, plain = getattr(record, method), getattr(cls, method)
    name = f"{cls.__name__}.{method}"
    return [
        Operation(f"{name}(1), too many arguments", lambda: bound(1), [record], raises=TypeError),
        Operation(f"{name}(x=1), unexpected keyword", lambda: bound(x=1), [record], raises=TypeError),
        Operation(
            f"{name}(record, self=record), given twice",
            lambda: plain(record, self=record),
            [record],
            raises=TypeError,
        ),
        Operation(f"{name}(), missing self", lambda: plain(), [record], raises=TypeError),
        Operation(f"{name}(self=record), by keyword", lambda: plain(self=record), [record]),
    ]


def copies(record, picklable):
    """The operations of the copying paths; `picklable` is the record with list fields."""
    cls = type(record).__name__
    return [
        Operation(f"pickle round trip of {cls}", lambda: pickle.loads(pickle.dumps(picklable)), [picklable]),
        Operation(f"copy.copy of {cls}", lambda: copy.copy(record), [record]),
        Operation(f"copy.deepcopy of {cls}", lambda: copy.deepcopy(record), [record]),
        Operation(f"dataclasses.replace of {cls}", lambda: dataclasses.replace(record), [record]),
    ]


def segment_group():
    S = mesh.KsSegment
    rng = np.random.default_rng(3)
    loc = rng.random((300, 2))
    idx = np.stack([np.arange(299), np.arange(1, 300)], axis=1).astype(np.int64)
    grp = np.arange(299, dtype=np.int64)
    seg = S(loc, idx, False, grp, "EPSG:32632")
    small = S(loc[:3], idx[:2], True, grp[:2], "EPSG:32632")
    idx32 = idx.astype(np.int32)
    loc_list, idx_list = [[0, 0], [1, 0], [1, 1.5]], [[0, 1], [1, 2]]
    yield Operation("KsSegment(arrays)", lambda: S(loc, idx, False, grp, "EPSG:32632"), [loc, idx, grp])
    yield Operation("KsSegment(lists)", lambda: S(loc_list, idx_list), [loc_list, idx_list])
    yield Operation("KsSegment(int32 idx), converted", lambda: S(loc, idx32), [loc, idx32])
    yield Operation("KsSegment(scalar loc)", lambda: S(1.0, [[0, 1]]), [])
    yield from uses(S, seg, ("n_vertices", "n_edges", "to_dict"))
    yield from uses(S, small, ("to_dict",), ", no grp or crs")
    listed = as_lists(S(loc[:3], idx[:2], True, grp[:2], "EPSG:32632"))
    texts = S(loc, idx)
    texts.loc, texts.idx, texts.grp = "loc", "idx", "grp"
    yield from uses(S, texts, ("repr",), ", text fields")
    yield from method_calls(S, seg, "to_dict")
    yield from copies(seg, listed)
    yield Operation(
        "dataclasses.replace of KsSegment, idx from a list",
        lambda: dataclasses.replace(seg, idx=idx_list),
        [seg, idx_list],
    )


def mesh_group():
    M, S = mesh.KsMesh, mesh.KsSegment
    rng = np.random.default_rng(5)
    loc, tv = rng.random((300, 2)), rng.integers(0, 300, (520, 3))
    vv, tt = rng.integers(0, 300, (819, 2)), rng.integers(-1, 520, (520, 3))
    seg = S(loc[:3], np.array([[0, 1], [1, 2]]), grp=np.arange(2), crs="EPSG:4326")
    inner = S(loc[3:5], np.array([[0, 1]]))
    bnd, interior, meta, handle = [seg], [inner], {"source": "kestrin", "cutoff": 0.5}, Handle("h")
    full = M(loc, tv, vv, tt, bnd, interior, "R2", "EPSG:3857", meta, handle)
    space = M(rng.random((300, 3)), tv)
    nan_loc = loc.copy()
    nan_loc[7, 1] = np.nan
    single = M(loc, tv)
    single.loc = loc.astype(np.float32)  # stored as assigned: no conversion after construction
    records = {
        "full": full,
        "plain": M(loc, tv),
        "3-d": space,
        "NaN": M(nan_loc, tv),
        "float32": single,
        "own dim": OwnDim(loc, tv),
    }
    loc_list, tv_list = [[0, 0], [1, 0], [1, 2.5], [0, 2.5]], [[0, 1, 2], [0, 2, 3]]
    tv32 = tv.astype(np.int32)
    yield Operation("KsMesh(loc, tv), default factories", lambda: M(loc, tv), [loc, tv])
    yield Operation(
        "KsMesh(every field)",
        lambda: M(loc, tv, vv, tt, bnd, interior, "R2", "EPSG:3857", meta, handle),
        [loc, tv, vv, tt, bnd, interior, meta, seg, inner, handle],
    )
    yield Operation(
        "KsMesh(lists)", lambda: M(loc_list, tv_list, vv=[[0, 1]], tt=[[-1, -1, -1]]), [loc_list, tv_list]
    )
    yield Operation("KsMesh(int32 tv), converted", lambda: M(loc, tv32), [loc, tv32])
    for name in ("n", "n_triangle", "n_edge", "dim", "bbox"):
        for label, record in records.items():
            if name == "bbox" or label in ("full", "3-d"):
                yield from uses(M, record, (name,), f" ({label})")
    for label in ("full", "3-d", "own dim"):
        yield from uses(M, records[label], ("to_dict", "summary", "repr"), f" ({label})")
    for method in ("summary", "to_dict", "__repr__"):
        yield from method_calls(M, full, method)
    yield Operation(
        "KsMesh.plot(14 positional), too many arguments",
        lambda: full.plot(*range(14)),
        [full],
        raises=TypeError,
    )
    listed = as_lists(
        M(
            loc[:4],
            tv[:2],
            vv[:3],
            tt[:2],
            [as_lists(S(loc[:2], [[0, 1]]))],
            [],
            "R2",
            "EPSG:3857",
            {"source": "kestrin"},
            Handle("h"),
        )
    )
    yield from copies(full, listed)
    yield Operation(
        "dataclasses.replace of KsMesh, loc and tv from lists",
        lambda: dataclasses.replace(full, loc=loc_list, tv=tv_list),
        [full, loc_list, tv_list],
    )
    functions = (M.summary, S.to_dict)
    yield Operation(
        "pickle round trip of KsMesh.summary and KsSegment.to_dict",
        lambda: pickle.loads(pickle.dumps(functions)),
        [functions],
    )


def fem_group():
    F = mesh.KsFEM
    rng = np.random.default_rng(11)
    n = 300
    c1 = sparse.random(n, n, density=0.02, format="csr", random_state=1) + sparse.identity(n, format="csr")
    g1, g2 = sparse.csr_matrix(c1 * 2.0), sparse.csr_matrix(c1 @ c1)
    c0, va, ta = rng.random(n), rng.random(n), rng.random(520)
    fem = F(c0, c1, g1, va, ta, 2, g2)
    first = F(c0, c1, g1, va, ta, order=1)
    lists = ([0.5, 0.25, 0.25], [1.0], [0.25], [0.3, 0.3, 0.4], [0.5])
    yield Operation(
        "KsFEM(arrays and matrices)", lambda: F(c0, c1, g1, va, ta, 2, g2), [c0, c1, g1, va, ta, g2]
    )
    yield Operation(
        "KsFEM(keywords, no g2)", lambda: F(c0=c0, c1=c1, g1=g1, va=va, ta=ta, order=1), [c0, c1, g1, va, ta]
    )
    yield Operation("KsFEM(lists)", lambda: F(*lists), [lists])
    for label, record in (("with g2", fem), ("without g2", first)):
        yield from uses(F, record, ("n", "n_triangle", "to_dict", "summary", "repr"), f" ({label})")
    for method in ("summary", "to_dict", "__repr__"):
        yield from method_calls(F, fem, method)
    listed = F(
        [0.5] * 3, PlainMatrix((3, 3), 9), PlainMatrix((3, 3), 7), [0.3] * 3, [0.5], 2, PlainMatrix((3, 3), 5)
    )
    yield from copies(fem, listed)
    yield Operation(
        "dataclasses.replace of KsFEM, order changed", lambda: dataclasses.replace(fem, order=1), [fem]
    )


def evaluator_group():
    E = mesh.KsEvaluator
    x, y = np.linspace(0.0, 1.0, 300), np.linspace(0.0, 2.5, 3)
    proj = sparse.random(900, 50, density=0.02, format="csr", random_state=2)
    lattice = np.zeros((900, 2))
    args = (x, y, proj, (0.0, 1.0), (0.0, 2.5), (300, 3), lattice)
    ev = E(*args)
    listed = E(
        [0.0, 0.5, 1.0], [0.0, 2.5], PlainMatrix((6, 50), 12), [0, 1], [-1.5, 2.5], [3, 2], [[0.0, 0.0]] * 6
    )
    yield Operation("KsEvaluator(arrays)", lambda: E(*args), [args])
    yield Operation(
        "KsEvaluator(keywords)",
        lambda: E(
            x=x, y=y, proj_A=proj, xlim=(0.0, 1.0), ylim=(0.0, 2.5), dims=(300, 3), lattice_loc=lattice
        ),
        [x, y, proj, lattice],
    )
    yield Operation(
        "KsEvaluator(lists)", lambda: E([0.0, 1.0], [0.0], proj, [0, 1], [0, 2], [2, 1], [[0, 0]]), [proj]
    )
    for label, record in (("arrays", ev), ("lists", listed)):
        yield from uses(E, record, ("n_grid", "shape", "to_dict", "summary", "repr"), f" ({label})")
    for method in ("summary", "to_dict", "__repr__"):
        yield from method_calls(E, ev, method)
    yield from copies(ev, listed)
    yield Operation(
        "dataclasses.replace of KsEvaluator, x changed", lambda: dataclasses.replace(ev, x=x[:3]), [ev]
    )


GROUPS = {"segment": segment_group, "mesh": mesh_group, "fem": fem_group, "evaluator": evaluator_group}


def main(groups, first=0, resume=0):
    def emit(record):
        os.write(1, (json.dumps(record) + "\n").encode())

    # A sweep that injects nothing would find nothing: a new list must fail.
    result, error = attempt(lambda: [object()], 0, 0)
    if not isinstance(error, MemoryError):
        emit(
            {
                "problems": [
                    {
                        "operation": "set_nomemory",
                        "kind": "injects nothing",
                        "text": "set_nomemory(0, 0) did not make a new list fail",
                    }
                ]
            }
        )
    del result, error
    operations = [op for group in groups for op in GROUPS[group]()]
    gc.collect()
    gc.freeze()  # collections during the sweep look only at what the sweep creates
    gc.disable()
    for index in range(first, len(operations)):
        op = operations[index]
        os.write(2, f"sweeping #{index} {op.name}\n".encode())
        stats, problems = Sweep(op, resume if index == first else 0).sweep()
        emit({"index": index, "operation": op.name, "stats": stats, "problems": problems})
    signal.setitimer(signal.ITIMER_REAL, 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="Allocation-failure sweep of the record operations.")
    parser.add_argument(
        "groups", nargs="*", metavar="GROUP", help=f"one of {', '.join(GROUPS)} (default: all)"
    )
    parser.add_argument("--first", type=int, default=0, help="index of the first operation to sweep")
    parser.add_argument("--resume", type=int, default=0, help="first failure point of that operation")
    arguments = parser.parse_args()
    unknown = sorted(set(arguments.groups) - GROUPS.keys())
    if unknown:
        parser.error(f"unknown group {', '.join(unknown)}")
    faulthandler.enable()  # the Python stack of a crash on standard error
    signal.signal(signal.SIGALRM, signal.SIG_DFL)
    main(arguments.groups or list(GROUPS), arguments.first, arguments.resume)
