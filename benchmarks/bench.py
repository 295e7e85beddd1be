"""Times the extension against the plain-Python model of the same module.

Both run in this one process on the same inputs.  Each operation is timed
with `timeit` (several repeats of a loop sized to a time budget, the minimum
taken, the runs of the extension, the plain model and the floor interleaved
so that a change in the machine's speed affects all three alike).  The table
shows, per operation, the plain-Python time, the extension's time and their
ratio plain / extension (above 1: the extension is faster), then the floor
the operation is measured against and the extension's time over it (1.00x:
at the floor), and the geometric mean of the ratios.

A floor is the least the operation has to do, timed in this run as its
cheapest Python- or NumPy-level form, never a fixed figure:

- construction: a data class with the same fields and defaults, made by the
  same decorator, without `__post_init__` (the generated `__init__` that the
  record keeps, and the default factories' own `np.empty` calls); from nested
  lists, that plus NumPy's own `np.asarray` of each list;
- a property: reading a plain instance attribute;
- the bounding box of the small mesh: the same dictionary and tuples built
  from the four floats already at hand;
- a dictionary form: the same dictionary (and, for the mesh, its lists and
  the segments' dictionaries) built from the values already at hand;
- a `repr` or summary: the same text joined with `str.join` from its pieces
  already formatted (the literal parts and the text of each value);
- the bounding box and summary of the 1,000,000-vertex mesh: one NumPy pass
  over its coordinates, the fastest of `np.add.reduce`, `np.minimum.reduce`
  and `np.maximum.reduce` over the raveled array (plus the text, for the
  summary);
- the FEM summary: NumPy's own `c0.sum()`, which its text needs, and the
  text joined from its pieces;
- the argument error: a Python function called with one argument too many,
  its TypeError caught.

Each floor that rebuilds a result is checked to be equal to the extension's
result before anything is timed.  The script also reports the peak memory
that building a mesh from float64/int64 arrays allocates.

The first `to_dict()` of a record is timed apart, for each record kind: each
repeat builds 20,000 fresh records (not timed) and times one pass that calls
`to_dict()` once on each, the passes of the extension and of the plain model
interleaved, the garbage collector off as `timeit` has it.  These rows have
no floor, and the geometric mean is taken over the other operations.

The header names what was measured: the interpreter's version, whether its
build configuration (`sysconfig`) records profile-guided and link-time
optimisation, and the module's build as compiled (the interpreter's layouts
read, or the public API only).  On an interpreter built without PGO, plain
Python runs slower than on an optimised one and the ratios overstate the
module; the header says so.  Each ratio is the ratio of the fastest runs,
and beside it the spread of the per-repeat ratios (the lowest and the
highest of plain / extension within one repeat).  `--json FILE` writes all
of it, every per-repeat ratio included, to FILE as well.

A progress line per operation goes to stderr as it is measured, so that the
table on stdout (with `--markdown`, a Markdown table) stays clean.  A full run
takes about 100 seconds; `--quick` makes 3 repeats of loops of about 0.05 s
instead of 7 repeats of about 0.2 s, the same operations, floors and inputs,
in 15 to 20 seconds, with noisier ratios (use it to check that the
benchmark runs, not for figures).

Run it with the interpreter that has the module installed (from a fresh
clone, see the README's Speed section; docs/maintainers.md says more):

    .venv/bin/python benchmarks/bench.py [--quick] [--markdown] [--json FILE]
"""

from __future__ import annotations

import argparse
import dataclasses
import gc
import json
import math
import platform
import re
import string
import sys
import sysconfig
import time
import timeit
import tracemalloc
from pathlib import Path

try:
    import numpy as np
    import scipy
    import vorlane.kestrin.mesh as extension
    from scipy import sparse
except ModuleNotFoundError as error:
    sys.exit(
        f"{Path(__file__).name}: {error}.\n"
        "Run it with the interpreter the module is installed into, for example:\n"
        '    python3 -m venv .venv && .venv/bin/pip install ".[test]"\n'
        "    .venv/bin/python benchmarks/bench.py --quick"
    )

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import plain_model  # noqa: E402

CRS = "EPSG:32632"
FRESH = 20_000  # records of each kind whose first to_dict() is timed


@dataclasses.dataclass
class Case:
    """One operation of one implementation, and the key of the floor it is
    measured against."""

    name: str
    func: object
    floor: str | None = None


def small_inputs(rng):
    loc = rng.random((200, 2))
    tv = rng.integers(0, 200, (350, 3))
    vv = rng.integers(0, 200, (550, 2))
    return loc, tv, vv


def make_records(mod):
    """The records the operations act on, built from fixed seeds, and the
    arrays they were built from."""
    rng = np.random.default_rng(1)
    loc, tv, vv = small_inputs(rng)
    seg_idx = np.array([[0, 1], [1, 2], [2, 3], [3, 0]], dtype=np.int64)
    seg_loc = loc[:4]
    big_loc = np.random.default_rng(2).random((1_000_000, 2)) * 1000.0
    c1 = sparse.random(300, 300, density=0.02, format="csr", random_state=3)
    fem_arrays = (np.ones(300) / 300, c1, c1, np.ones(300), np.ones(500))
    ev_arrays = (
        np.linspace(0, 1, 50),
        np.linspace(0, 2, 40),
        sparse.random(2000, 300, density=0.01, format="csr", random_state=4),
        (0.0, 1.0),
        (0.0, 2.0),
        (50, 40),
        np.zeros((2000, 2)),
    )

    # Each makes one new record of its kind from the same inputs; a new mesh
    # gets new segments.
    def new_seg():
        return mod.KsSegment(seg_loc, seg_idx, crs=CRS)

    def new_mesh():
        return mod.KsMesh(loc, tv, vv=vv, segm_bnd=[new_seg(), new_seg()], segm_int=[new_seg()], crs=CRS)

    def new_fem():
        return mod.KsFEM(*fem_arrays, order=2, g2=c1)

    def new_ev():
        return mod.KsEvaluator(*ev_arrays)

    seg = new_seg()
    mesh = mod.KsMesh(loc, tv, vv=vv, segm_bnd=[seg, seg], segm_int=[seg], crs=CRS)
    big = mod.KsMesh(big_loc, tv)
    fem, ev = new_fem(), new_ev()
    return dict(
        loc=loc,
        tv=tv,
        vv=vv,
        seg_idx=seg_idx,
        grp=np.arange(4, dtype=np.int64),
        loc_list=loc[:20].tolist(),
        tv_list=tv[:30].tolist(),
        seg=seg,
        mesh=mesh,
        big=big,
        fem=fem,
        ev=ev,
        new_seg=new_seg,
        new_mesh=new_mesh,
        new_fem=new_fem,
        new_ev=new_ev,
    )


def fresh_cases(mod):
    """The first to_dict() of fresh records: (name, function making one new
    record) per record kind."""
    r = make_records(mod)
    first = f"first call on each of {FRESH:,} fresh records"
    return [
        (f"segment.to_dict(), {first}", r["new_seg"]),
        (f"mesh.to_dict(), {first}", r["new_mesh"]),
        (f"fem.to_dict(), {first}", r["new_fem"]),
        (f"evaluator.to_dict(), {first}", r["new_ev"]),
    ]


def build_cases(mod):
    """The operations of one implementation, on identical inputs."""
    r = make_records(mod)
    loc, tv, vv, seg_idx, grp = r["loc"], r["tv"], r["vv"], r["seg_idx"], r["grp"]
    loc_list, tv_list = r["loc_list"], r["tv_list"]
    seg, mesh, big, fem, ev = r["seg"], r["mesh"], r["big"], r["fem"], r["ev"]

    def wrong_argument():
        try:
            mesh.summary(1)
        except TypeError:
            pass

    return [
        Case("KsSegment(float64, int64 arrays), defaults", lambda: mod.KsSegment(loc, seg_idx), "segment"),
        Case(
            "KsSegment(float64, int64 arrays), every field given",
            lambda: mod.KsSegment(loc, seg_idx, False, grp, CRS),
            "segment given",
        ),
        Case("KsSegment(nested lists)", lambda: mod.KsSegment(loc_list, tv_list), "segment lists"),
        Case("KsMesh(float64, int64 arrays)", lambda: mod.KsMesh(loc, tv, vv=vv, tt=tv), "mesh"),
        Case("KsMesh(loc, tv), every other field default", lambda: mod.KsMesh(loc, tv), "mesh defaults"),
        Case("KsMesh(nested lists)", lambda: mod.KsMesh(loc_list, tv_list), "mesh lists"),
        Case("mesh.n", lambda: mesh.n, "attribute"),
        Case("mesh.dim", lambda: mesh.dim, "attribute"),
        Case("mesh.bbox (200 vertices)", lambda: mesh.bbox, "bbox"),
        Case("big.bbox (1,000,000 vertices)", lambda: big.bbox, "numpy pass"),
        Case("segment.to_dict()", seg.to_dict, "segment dict"),
        Case("mesh.to_dict()", mesh.to_dict, "mesh dict"),
        Case("fem.to_dict()", fem.to_dict, "fem dict"),
        Case("evaluator.to_dict()", ev.to_dict, "evaluator dict"),
        Case("repr(mesh)", lambda: repr(mesh), "mesh repr"),
        Case("repr(fem)", lambda: repr(fem), "fem repr"),
        Case("repr(evaluator)", lambda: repr(ev), "evaluator repr"),
        Case("mesh.summary() (200 vertices)", mesh.summary, "mesh summary"),
        Case("big.summary() (1,000,000 vertices)", big.summary, "big summary"),
        Case("fem.summary()", fem.summary, "fem summary"),
        Case("evaluator.summary()", ev.summary, "evaluator summary"),
        Case("mesh.summary(1) -> TypeError", wrong_argument, "error"),
    ]


# --- floors -------------------------------------------------------------------


def floor_class(cls):
    """A data class with the fields, defaults and default factories of `cls`,
    made by the same decorator, without `__post_init__` or any method."""
    specs = []
    for f in dataclasses.fields(cls):
        specs.append(
            (
                f.name,
                f.type,
                dataclasses.field(default=f.default, default_factory=f.default_factory, repr=f.repr),
            )
        )
    return dataclasses.make_dataclass(cls.__name__ + "Floor", specs)


def rebuild_source(value, new):
    """The source of an expression that builds a value equal to `value` from
    its leaves at hand, making anew only the containers of the types in `new`
    (of dict, list, tuple): (expression, {leaf name: leaf})."""
    leaves = []

    def source(v):
        if type(v) is dict and dict in new:
            return "{" + ", ".join(f"{k!r}: {source(x)}" for k, x in v.items()) + "}"
        if type(v) is list and list in new:
            return "[" + ", ".join(source(x) for x in v) + "]"
        if type(v) is tuple and tuple in new:
            return "(" + "".join(source(x) + ", " for x in v) + ")"
        leaves.append(v)
        return f"v{len(leaves) - 1}"

    body = source(value)
    return body, {f"v{i}": v for i, v in enumerate(leaves)}


def rebuild(value, new):
    """A function without arguments that evaluates rebuild_source's
    expression, its leaves bound as argument defaults."""
    body, names = rebuild_source(value, new)
    params = ", ".join(f"{n}={n}" for n in names)
    return eval(f"lambda {params}: {body}", {}, names)


def text(template, **values):
    """A function that joins the text `template` gives for `values` from its
    pieces already formatted: the literal parts and each field's text."""
    pieces = []
    for literal, field_name, spec, conversion in string.Formatter().parse(template):
        pieces.append(literal)
        if field_name is not None:
            assert not conversion
            pieces.append(format(values[field_name], spec))
    pieces = [p for p in pieces if p]
    return lambda: "".join(pieces)


MESH_TEXT = (
    "KsMesh:\n  Manifold: {manifold}\n  Vertices: {n}\n  Triangles: {n_triangle}\n"
    "  Edges: {n_edge}\n  x range: [{x0:.4f}, {x1:.4f}]\n  y range: [{y0:.4f}, {y1:.4f}]"
)


def mesh_text(mesh):
    (x0, x1), (y0, y1) = mesh.bbox["x"], mesh.bbox["y"]
    template = MESH_TEXT
    if mesh.crs:
        template += "\n  CRS: {crs}"
    if mesh.segm_bnd:
        template += "\n  Boundary segments: {n_bnd}"
    if mesh.segm_int:
        template += "\n  Interior segments: {n_int}"
    return text(
        template,
        manifold=mesh.manifold,
        n=mesh.n,
        n_triangle=mesh.n_triangle,
        n_edge=mesh.n_edge,
        x0=x0,
        x1=x1,
        y0=y0,
        y1=y1,
        crs=mesh.crs,
        n_bnd=len(mesh.segm_bnd),
        n_int=len(mesh.segm_int),
    )


def fastest_numpy_pass(flat, repeat, budget):
    """The fastest one-pass NumPy reduction over `flat`: (name, function)."""
    passes = [
        ("np.add.reduce", np.add.reduce),
        ("np.minimum.reduce", np.minimum.reduce),
        ("np.maximum.reduce", np.maximum.reduce),
    ]
    timed = [(best_time(lambda f=f: f(flat), max(2, repeat // 2), budget / 2), name, f) for name, f in passes]
    _, name, func = min(timed, key=lambda t: t[0])
    return name, func


def build_floors(repeat, budget):
    """{key: (description, callable, expected result or None)} on the inputs
    of build_cases, with each floor's result checked against the extension."""
    r = make_records(extension)
    loc, tv, vv, seg_idx, grp = r["loc"], r["tv"], r["vv"], r["seg_idx"], r["grp"]
    loc_list, tv_list = r["loc_list"], r["tv_list"]
    seg, mesh, big, fem, ev = r["seg"], r["mesh"], r["big"], r["fem"], r["ev"]
    FloorSegment, FloorMesh = floor_class(extension.KsSegment), floor_class(extension.KsMesh)
    at_hand = FloorMesh(loc, tv)
    flat = big.loc.ravel()
    pass_name, numpy_pass = fastest_numpy_pass(flat, repeat, budget)
    big_text = mesh_text(big)
    c0 = fem.c0

    def takes_nothing():
        pass

    def error():
        try:
            takes_nothing(1)
        except TypeError:
            pass

    fem_text = text(
        "KsFEM:\n  Vertices: {n}\n  Triangles: {nt}\n  Order: {order}\n"
        "  c0 (lumped mass): shape ({n},), sum={total:.4f}\n"
        "  c1 (full mass): shape {c1s}, nnz={c1n}\n  g1 (stiffness): shape {g1s}, nnz={g1n}\n"
        "  g2 (stiffness order 2): shape {g2s}, nnz={g2n}",
        n=fem.n,
        nt=fem.n_triangle,
        order=fem.order,
        total=fem.c0.sum(),
        c1s=fem.c1.shape,
        c1n=fem.c1.nnz,
        g1s=fem.g1.shape,
        g1n=fem.g1.nnz,
        g2s=fem.g2.shape,
        g2n=fem.g2.nnz,
    )
    ev_text = text(
        "KsEvaluator:\n  Grid dimensions: {shape}\n  X range: [{x0:.4f}, {x1:.4f}]\n"
        "  Y range: [{y0:.4f}, {y1:.4f}]\n  Projection matrix: {ps}, nnz={pn}",
        shape=ev.shape,
        x0=ev.xlim[0],
        x1=ev.xlim[1],
        y0=ev.ylim[0],
        y1=ev.ylim[1],
        ps=ev.proj_A.shape,
        pn=ev.proj_A.nnz,
    )

    same_dict = "the same dict built from the values at hand"
    joined = "the same text joined from its pieces already formatted"
    same_fields = "data class with the same fields, no __post_init__"
    floors = {
        "segment": (same_fields, lambda: FloorSegment(loc, seg_idx), None),
        "segment given": (same_fields, lambda: FloorSegment(loc, seg_idx, False, grp, CRS), None),
        "segment lists": (
            same_fields + ", np.asarray of each list",
            lambda: FloorSegment(np.asarray(loc_list, dtype=float), np.asarray(tv_list, dtype=np.int64)),
            None,
        ),
        "mesh": (same_fields, lambda: FloorMesh(loc, tv, vv=vv, tt=tv), None),
        "mesh defaults": (
            same_fields + " (its default factories included)",
            lambda: FloorMesh(loc, tv),
            None,
        ),
        "mesh lists": (
            same_fields + ", np.asarray of each list",
            lambda: FloorMesh(np.asarray(loc_list, dtype=float), np.asarray(tv_list, dtype=np.int64)),
            None,
        ),
        "attribute": ("a plain instance attribute read", lambda: at_hand.loc, None),
        "bbox": (
            "the result dict and tuples built from its floats at hand",
            rebuild(mesh.bbox, (dict, tuple)),
            mesh.bbox,
        ),
        "numpy pass": (f"one NumPy pass over the coordinates ({pass_name})", lambda: numpy_pass(flat), None),
        "segment dict": (same_dict, rebuild(seg.to_dict(), (dict, list)), seg.to_dict()),
        "mesh dict": (
            "the same dict, its lists and the segments' dicts built from the values at hand",
            rebuild(mesh.to_dict(), (dict, list)),
            mesh.to_dict(),
        ),
        "fem dict": (same_dict, rebuild(fem.to_dict(), (dict, list)), fem.to_dict()),
        "evaluator dict": (same_dict, rebuild(ev.to_dict(), (dict, list)), ev.to_dict()),
        "mesh repr": (
            joined,
            text(
                "KsMesh(n={n}, n_triangle={nt}, manifold='{m}')",
                n=mesh.n,
                nt=mesh.n_triangle,
                m=mesh.manifold,
            ),
            repr(mesh),
        ),
        "fem repr": (
            joined,
            text("KsFEM(n={n}, n_triangle={nt}, order={o})", n=fem.n, nt=fem.n_triangle, o=fem.order),
            repr(fem),
        ),
        "evaluator repr": (
            joined,
            text("KsEvaluator(dims={s}, xlim={x}, ylim={y})", s=ev.shape, x=ev.xlim, y=ev.ylim),
            repr(ev),
        ),
        "mesh summary": (joined, mesh_text(mesh), mesh.summary()),
        "big summary": (
            f"one NumPy pass ({pass_name}), then {joined}",
            lambda: (numpy_pass(flat), big_text())[1],
            big.summary(),
        ),
        "fem summary": (f"c0.sum(), then {joined}", lambda: (c0.sum(), fem_text())[1], fem.summary()),
        "evaluator summary": (joined, ev_text, ev.summary()),
        "error": ("a Python function called with one argument too many, TypeError caught", error, None),
    }
    for key, (_, func, expected) in floors.items():
        if expected is not None and func() != expected:
            raise AssertionError(f"floor {key!r} does not rebuild the extension's result")
    return floors, flat


# --- timing -------------------------------------------------------------------


def loop_size(timer, budget):
    """A loop count that takes about `budget` seconds."""
    number = 1
    while True:
        elapsed = timer.timeit(number)
        if elapsed >= 0.01:
            return max(1, int(number * budget / elapsed))
        number *= 10 if elapsed < 0.001 else 2


def best_time(func, repeat, budget):
    """Seconds per call: the minimum over `repeat` runs of a sized loop."""
    timer = timeit.Timer(func)
    number = loop_size(timer, budget)
    return min(timer.repeat(repeat=repeat, number=number)) / number


def interleaved_times(funcs, repeat, budget):
    """Seconds per call of each callable in each repeat ([callable][repeat]),
    their runs interleaved so that a change in the machine's speed affects all
    alike."""
    timers = [timeit.Timer(f) for f in funcs]
    numbers = [loop_size(t, budget) for t in timers]
    times = [[] for _ in funcs]
    for _ in range(repeat):
        for i, (timer, number) in enumerate(zip(timers, numbers)):
            times[i].append(timer.timeit(number) / number)
    return times


def first_call_times(makers, repeat):
    """Seconds per first `to_dict()` of a fresh record, for each maker in each
    repeat ([maker][repeat]): FRESH records made anew each repeat (not timed),
    then one pass calling `to_dict()` once on each, timed with the collector
    off; the makers' passes interleaved."""
    times = [[] for _ in makers]
    for _ in range(repeat):
        for i, make in enumerate(makers):
            records = [make() for _ in range(FRESH)]
            enabled = gc.isenabled()
            gc.disable()
            try:
                start = time.perf_counter()
                for record in records:
                    record.to_dict()
                elapsed = time.perf_counter() - start
            finally:
                if enabled:
                    gc.enable()
            times[i].append(elapsed / FRESH)
            del records
    return times


@dataclasses.dataclass
class Row:
    """One operation's figures: seconds per call (the fastest repeat), and
    the ratio plain / extension of each repeat."""

    name: str
    plain: float
    extension: float
    per_repeat: list
    floor: str | None = None
    floor_time: float | None = None
    first_call: bool = False

    @property
    def ratio(self):
        return self.plain / self.extension

    @property
    def spread(self):
        return min(self.per_repeat), max(self.per_repeat)


def row_of(name, ext, plain, floor_times=None, floor=None, first_call=False):
    """The Row of one operation's per-repeat times."""
    return Row(
        name,
        min(plain),
        min(ext),
        [p / e for p, e in zip(plain, ext)],
        floor,
        min(floor_times) if floor_times else None,
        first_call,
    )


# --- what was measured ------------------------------------------------------------


def interpreter_build():
    """The running interpreter and how it was optimised, as far as its build
    configuration tells: {"version", "implementation", "executable", "pgo",
    "lto", "optimisation"}, "pgo" and "lto" True, False or None (not
    recorded), "optimisation" those two in words."""
    names = (
        "CONFIG_ARGS",
        "PY_CFLAGS",
        "PY_CFLAGS_NODIST",
        "PY_LDFLAGS_NODIST",
        "CFLAGS_NODIST",
        "LDFLAGS_NODIST",
    )
    config = " ".join(str(sysconfig.get_config_var(name) or "") for name in names)
    pgo = "--enable-optimizations" in config or re.search(r"-fprofile(-instr)?-use\b", config) is not None
    lto = "--with-lto" in config or re.search(r"-flto\b", config) is not None
    words = (
        f"PGO {'yes' if pgo else 'no'}, LTO {'yes' if lto else 'no'} (its build configuration in sysconfig)"
    )
    if not (pgo or lto) and "deb_system" in sysconfig.get_scheme_names():
        # Debian's packages build the interpreter by rules of their own, whose
        # optimisation flags the recorded configuration (that of the shared
        # library's build) does not show.
        pgo = lto = None
        words = "PGO and LTO not recorded (a Debian package: built by Debian's rules, outside what sysconfig records)"
    return {
        "version": platform.python_version(),
        "implementation": platform.python_implementation(),
        "executable": sys.executable,
        "pgo": pgo,
        "lto": lto,
        "optimisation": words,
    }


def module_build():
    """The module's build as compiled, from the words it keeps in its file:
    "layouts read" or "public API only"."""
    found = re.search(rb"vorlane\.kestrin\.mesh build: ([a-zA-Z ]+);", Path(extension.__file__).read_bytes())
    return found[1].decode() if found else "not recorded in the module's file"


def header_lines(interp, build, repeat):
    """What the run measured, one statement a line."""
    lines = [
        f"Python {interp['version']} ({interp['implementation']}, {interp['executable']}): {interp['optimisation']}",
        f"module: vorlane.kestrin.mesh, {build} ({extension.__file__})",
        f"ratio: plain / extension of the fastest of {repeat} repeats each; "
        f"spread: the lowest and highest ratio within one repeat",
    ]
    if interp["pgo"] is False:
        lines.append(
            "note: this interpreter was built without PGO, so plain Python runs slower on it than on "
            "an optimised build: the ratios overstate the module"
        )
    return lines


def peak_construction_bytes(mod):
    loc = np.random.default_rng(5).random((1_000_000, 2))
    tv = np.random.default_rng(6).integers(0, 1_000_000, (2_000_000, 3))
    mod.KsMesh(loc[:10], tv[:10])  # import-time caches out of the way
    tracemalloc.start()
    mod.KsMesh(loc, tv)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return peak, loc.nbytes + tv.nbytes


def fmt_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def progress(message):
    print(message, file=sys.stderr, flush=True)


def measure(repeat, budget):
    """One Row per operation, the first calls of fresh records last; and the
    floors' descriptions."""
    start = time.perf_counter()
    progress("building inputs and floors...")
    floors, _ = build_floors(repeat, budget)
    ext_cases, plain_cases = build_cases(extension), build_cases(plain_model)
    ext_fresh, plain_fresh = fresh_cases(extension), fresh_cases(plain_model)
    total = len(ext_cases) + len(ext_fresh)
    rows = []

    def report(row):
        rows.append(row)
        floor_note = ""
        if row.floor_time:
            floor_note = f"; floor {fmt_time(row.floor_time)}, {row.extension / row.floor_time:.2f}x"
        low, high = row.spread
        progress(
            f"[{len(rows):2}/{total}] {row.name}: plain {fmt_time(row.plain)}, extension "
            f"{fmt_time(row.extension)}, {row.ratio:.2f}x ({low:.2f}-{high:.2f}){floor_note}  "
            f"({time.perf_counter() - start:.0f} s)"
        )

    for ext, plain in zip(ext_cases, plain_cases):
        funcs = [ext.func, plain.func]
        if ext.floor is not None:
            funcs.append(floors[ext.floor][1])
        times = interleaved_times(funcs, repeat, budget)
        report(row_of(ext.name, *times, floor=ext.floor))
    for (name, make_ext), (_, make_plain) in zip(ext_fresh, plain_fresh):
        report(row_of(name, *first_call_times([make_ext, make_plain], repeat), first_call=True))
    return rows, {key: desc for key, (desc, _, _) in floors.items()}


def main(argv=None):
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="With --quick: 3 repeats of loops of about 0.05 s instead of 7 of about 0.2 s; "
        "the same operations and floors, about 20 s instead of 100 s, noisier ratios.",
    )
    parser.add_argument(
        "--quick",
        action="store_true",
        help="3 repeats of 0.05 s loops instead of 7 of 0.2 s (a check, not figures)",
    )
    parser.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    parser.add_argument(
        "--json", metavar="FILE", help="also write the run, every per-repeat ratio included, to FILE"
    )
    args = parser.parse_args(argv)
    repeat, budget = (3, 0.05) if args.quick else (7, 0.2)
    start = time.perf_counter()
    interp, build = interpreter_build(), module_build()

    rows, descriptions = measure(repeat, budget)
    progress("peak memory of construction...")
    ext_peak, array_bytes = peak_construction_bytes(extension)
    plain_peak, _ = peak_construction_bytes(plain_model)
    steady = [r for r in rows if not r.first_call]
    geomean = math.exp(sum(math.log(r.ratio) for r in steady) / len(steady))
    geomean_name = f"geometric mean ({len(steady)} operations, first calls apart)"

    # Floors of the same kind share a number, in the order the table first
    # uses them.
    kinds = list(dict.fromkeys(descriptions[r.floor] for r in rows if r.floor is not None))
    mark = {key: f"[{kinds.index(desc) + 1}]" for key, desc in descriptions.items() if desc in kinds}

    def cells(row):
        low, high = row.spread
        floor_cell = floor_ratio = ""
        if row.floor is not None:
            floor_cell = f"{fmt_time(row.floor_time)} {mark[row.floor]}"
            floor_ratio = f"{row.extension / row.floor_time:.2f}x"
        return (
            row.name,
            fmt_time(row.plain),
            fmt_time(row.extension),
            f"{row.ratio:.2f}x",
            f"{low:.2f}-{high:.2f}",
            floor_cell,
            floor_ratio,
        )

    header = header_lines(interp, build, repeat)
    titles = ("operation", "plain Python", "extension", "ratio", "spread", "floor", "extension / floor")
    if args.markdown:
        for line in header:
            print(f"- {line}")
        print()
        print("| " + " | ".join(titles) + " |")
        print("|---|" + "---:|" * (len(titles) - 1))
        for row in rows:
            print("| " + " | ".join(cells(row)) + " |")
        print(f"| **{geomean_name}** | | | **{geomean:.2f}x** | | | |")
        print()
        print("Floors:")
        print()
        for i, desc in enumerate(kinds, 1):
            print(f"- [{i}] {desc}")
    else:
        for line in header:
            print(line)
        print()
        table = [titles, *(cells(row) for row in rows)]
        widths = [max(len(r[i]) for r in table) for i in range(len(titles))]
        for line in table:
            print(
                "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(line, widths)))
            )
        print(f"{geomean_name}: {geomean:.2f}x")
        print()
        print("floors:")
        for i, desc in enumerate(kinds, 1):
            print(f"  [{i}] {desc}")
    bullet = "- " if args.markdown else ""
    elapsed = time.perf_counter() - start
    print()
    print(
        f"{bullet}peak memory of KsMesh(float64 loc, int64 tv) over {array_bytes / 1e6:.0f} MB "
        f"of arrays: extension {ext_peak} bytes, plain Python {plain_peak} bytes"
    )
    print(
        f"{bullet}Python {platform.python_version()}, NumPy {np.__version__}, "
        f"SciPy {scipy.__version__}, {platform.machine()}, "
        f"{platform.processor() or platform.platform()}; "
        f"{'--quick' if args.quick else 'full'} run, {elapsed:.0f} s"
    )
    if args.json:
        report = {
            "interpreter": interp,
            "module": {"build": build, "file": extension.__file__},
            "numpy": np.__version__,
            "scipy": scipy.__version__,
            "machine": platform.machine(),
            "processor": platform.processor() or platform.platform(),
            "run": {
                "quick": args.quick,
                "repeats": repeat,
                "loop_seconds": budget,
                "seconds": round(elapsed, 1),
            },
            "ratio": "plain / extension of the fastest repeat each; spread: lowest and highest per-repeat ratio",
            "operations": [
                {
                    "name": row.name,
                    "first_call_of_fresh_records": row.first_call,
                    "plain_seconds": row.plain,
                    "extension_seconds": row.extension,
                    "ratio": row.ratio,
                    "spread": list(row.spread),
                    "per_repeat_ratios": row.per_repeat,
                    "floor": descriptions[row.floor] if row.floor is not None else None,
                    "floor_seconds": row.floor_time,
                }
                for row in rows
            ],
            "geometric_mean": {"ratio": geomean, "operations": len(steady)},
            "peak_construction_bytes": {"extension": ext_peak, "plain": plain_peak, "arrays": array_bytes},
        }
        if interp["pgo"] is False:
            report["note"] = header[-1].removeprefix("note: ")
        Path(args.json).write_text(json.dumps(report, indent=2) + "\n", encoding="utf-8")
    return rows


if __name__ == "__main__":
    main()
