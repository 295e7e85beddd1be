"""Records shared between threads.

The module takes no locks of its own: threads may read and reassign the fields
of the same records at once, and every member then works on whatever values it
reads at each moment.  Here reader threads call every member of a mesh (with
its segments), a FEM record and an evaluator in a loop while writer threads keep
switching the fields among a few fixed states.  The interpreter is told to
switch threads as often as it can, so that switches also happen inside the
members, between the reads one member makes.

What must hold: the process survives; every exception is one that some state
of the record raises; every result is one that a single state gives, or, for a
member that reads a field several times, one assembled from pieces that each
come from some state (a bounding box whose minimum and maximum come from two
different coordinate arrays, a summary whose CRS line was tested on one value
and written from another).
"""

import itertools
import os
import random
import sys
import threading

import numpy as np
import pytest
from records import raised
from scipy import sparse
from texts import MESH_DICT_KEYS

SANITIZED = os.environ.get("MESH_SANITIZED") == "1"
READERS = 4
WRITERS = 2
# calls of one member each; a sanitizer build runs several times slower
READER_CALLS = 2000 // 3 if SANITIZED else 2000


# Stand-ins whose length, iteration, indexing, reductions or formatting run
# Python code: each such call is a point where another thread may run, so the
# members see fields change between their reads.


class Text(str):
    def __len__(self):
        return str.__len__(self)

    def __format__(self, format_spec):
        return str.__format__(self, format_spec)


class Segments(list):
    def __len__(self):
        return list.__len__(self)

    def __iter__(self):
        yield from list.__iter__(self)


class Limits(list):
    def __getitem__(self, index):
        return list.__getitem__(self, index)


class Coords(np.ndarray):
    def __getitem__(self, key):
        return np.ndarray.__getitem__(self, key)

    def min(self):
        return np.ndarray.min(self)

    def max(self):
        return np.ndarray.max(self)


class Vector(np.ndarray):
    def __len__(self):
        return np.ndarray.__len__(self)

    def sum(self):
        return np.ndarray.sum(self)


def error_of(operation):
    """The (type, text) of the exception that ``operation`` raises."""
    error = raised(operation)
    return type(error), str(error)


def is_one_of(value, states):
    return any(value is state for state in states)


def lines_match(text, required, optional):
    """``text`` is the required lines (one allowed set each, in order), then
    any of the optional lines, each at most once and in the given order."""
    if not isinstance(text, str):
        return False
    lines = text.split("\n")
    if len(lines) < len(required):
        return False
    if not all(line in allowed for line, allowed in zip(lines, required)):
        return False
    rest = lines[len(required) :]
    position = 0
    for line in rest:
        while position < len(optional) and line not in optional[position]:
            position += 1
        if position == len(optional):
            return False
        position += 1
    return True


def ranges(axis_values):
    """Every "[min, max]" text that a minimum and a maximum from the states give."""
    lows, highs = axis_values
    return {f"[{low:.4f}, {high:.4f}]" for low in lows for high in highs}


class Shared:
    """The records, the states their fields take, and what each member may give."""

    def __init__(self, impl):
        self.impl = impl
        # --- segments: SEG_A changes, SEG_B stays as built -------------------
        self.seg_loc = np.array([[0.0, 0.0], [1.0, 0.0], [1.0, 1.0]])
        self.seg_idx_states = [np.array([[0, 1]], dtype=np.int64), np.array([[0, 1], [1, 2]], dtype=np.int64)]
        self.seg_grp_states = [None, np.array([7, 8])]
        self.seg_crs_states = [None, Text("EPSG:4326")]
        self.seg_a = impl.KsSegment(self.seg_loc, self.seg_idx_states[0], crs=self.seg_crs_states[1])
        self.seg_b = impl.KsSegment(self.seg_loc, self.seg_idx_states[1], is_bnd=False, crs="")

        # --- mesh ---------------------------------------------------------------
        self.loc2 = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 2.5], [1.0, 2.5]])
        self.loc3 = np.array([[-1.5, 0.0, 0.0], [2.0, 1.0, 0.5], [0.5, 3.0, 7.25]])
        self.loc0 = np.empty((0, 2))
        self.loc_list = [[0.0, 0.0], [1.0, 1.0]]
        self.loc_sub = np.array([[-2.0, -1.0, 1.5], [0.25, 4.0, 2.0]]).view(Coords)
        self.loc_states = [self.loc2, self.loc3, self.loc0, self.loc_list, self.loc_sub]
        self.array_locs = [self.loc2, self.loc3, self.loc0, self.loc_sub]
        self.tv_states = [
            np.array([[0, 1, 2], [1, 3, 2]], dtype=np.int64),
            np.array([[0, 1, 2]], dtype=np.int64),
        ]
        self.vv_states = [
            np.array([[0, 1], [1, 2], [2, 0]], dtype=np.int64),
            np.empty((0, 2), dtype=np.int64),
        ]
        self.manifold_states = ["R2", Text("S2")]
        self.crs_states = [None, "", "EPSG:4326", Text(""), Text("EPSG:4326")]
        self.segm_bnd_states = [[], [self.seg_a, self.seg_b], Segments(), Segments([self.seg_a, self.seg_b])]
        self.segm_int = []  # one list, filled and emptied in place by writer 0
        self.meta = {"source": "threads"}
        self.mesh = impl.KsMesh(
            self.loc2,
            self.tv_states[0],
            self.vv_states[0],
            segm_bnd=self.segm_bnd_states[1],
            segm_int=self.segm_int,
            manifold=self.manifold_states[0],
            crs=self.crs_states[2],
            meta=self.meta,
        )
        self.tt = self.mesh.tt

        # --- FEM ----------------------------------------------------------------
        self.c0_states = [np.array([0.25, 0.5, 0.25]), np.full(5, 0.5), np.array([1.0, 0.25]).view(Vector)]
        self.ta_states = [np.array([0.5]), np.array([0.25, 0.75])]
        self.order_states = [1, 2]
        self.c1 = sparse.csr_matrix(np.ones((3, 3)))
        self.g1 = sparse.csr_matrix(np.eye(3) * 2.0 - np.eye(3, k=1))
        self.g2 = sparse.csr_matrix(np.eye(3))
        self.g2_states = [None, self.g2]
        self.va = np.array([0.3, 0.4, 0.3])
        self.fem = impl.KsFEM(self.c0_states[0], self.c1, self.g1, self.va, self.ta_states[0], 2, self.g2)

        # --- evaluator ----------------------------------------------------------
        self.x_states = [np.arange(3.0), np.linspace(0.0, 1.0, 4).view(Vector)]
        self.y_states = [np.arange(2.0), np.linspace(0.0, 2.5, 5).view(Vector)]
        self.xlim_states = [(0.0, 1.0), [-0.5, 3], Limits([-1.5, 2])]
        self.ylim = (0.0, 2.5)
        self.proj = sparse.csr_matrix(np.eye(6, 10))
        self.dims = (10, 10)
        self.lattice = np.zeros((6, 2))
        self.evaluator = impl.KsEvaluator(
            self.x_states[0],
            self.y_states[0],
            self.proj,
            self.xlim_states[0],
            self.ylim,
            self.dims,
            self.lattice,
        )

        self._derive_allowed()

    # --- what the states give -------------------------------------------------------

    def _derive_allowed(self):
        self.n_values = {loc.shape[0] for loc in self.array_locs}
        self.n_triangle_values = {tv.shape[0] for tv in self.tv_states}
        self.n_edge_values = {vv.shape[0] for vv in self.vv_states}
        self.dim_values = {loc.shape[1] for loc in self.array_locs}
        self.n_errors = {error_of(lambda: self.loc_list.shape)}
        self.dim_errors = {error_of(lambda: self.loc_list.ndim), error_of(lambda: self.loc_list.shape)}

        # minima and maxima per column, and what a column or a reduction raises
        self.axis_values = []
        self.bbox_errors = set(self.dim_errors)
        for column in range(3):
            lows, highs = set(), set()
            for loc in self.loc_states:
                for reduction, found in (("min", lows), ("max", highs)):
                    try:
                        found.add(float(getattr(loc[:, column], reduction)()))
                    except Exception as error:  # noqa: BLE001
                        self.bbox_errors.add((type(error), str(error)))
            self.axis_values.append((lows, highs))

        product = itertools.product
        self.mesh_reprs = {
            f"KsMesh(n={n}, n_triangle={t}, manifold='{m}')"
            for n, t, m in product(self.n_values, self.n_triangle_values, self.manifold_states)
        }
        x_lines, y_lines, z_lines = (
            {f"  {axis} range: {text}" for text in ranges(values)}
            for axis, values in zip("xyz", self.axis_values)
        )
        self.mesh_summary_required = [
            {"KsMesh:"},
            {f"  Manifold: {m}" for m in self.manifold_states},
            {f"  Vertices: {n}" for n in self.n_values},
            {f"  Triangles: {t}" for t in self.n_triangle_values},
            {f"  Edges: {e}" for e in self.n_edge_values},
            x_lines,
            y_lines,
        ]
        # crs and the segment lists are tested on one read and written from the next
        self.mesh_summary_optional = [
            z_lines,
            {f"  CRS: {crs}" for crs in self.crs_states},
            {f"  Boundary segments: {len(s)}" for s in self.segm_bnd_states},
            {"  Interior segments: 0", "  Interior segments: 1"},
        ]
        self.segment_reprs = {
            f"KsSegment(loc={self.seg_loc!r}, idx={idx!r}, is_bnd=True, grp={grp!r}, crs={crs!r})"
            for idx, grp, crs in product(self.seg_idx_states, self.seg_grp_states, self.seg_crs_states)
        }

        fem_n = {len(c0) for c0 in self.c0_states}
        fem_t = {len(ta) for ta in self.ta_states}
        self.fem_n, self.fem_t = fem_n, fem_t
        self.fem_reprs = {
            f"KsFEM(n={n}, n_triangle={t}, order={o})" for n, t, o in product(fem_n, fem_t, self.order_states)
        }
        self.fem_summary_required = [
            {"KsFEM:"},
            {f"  Vertices: {n}" for n in fem_n},
            {f"  Triangles: {t}" for t in fem_t},
            {f"  Order: {o}" for o in self.order_states},
            {
                f"  c0 (lumped mass): shape ({n},), sum={c0.sum():.4f}"
                for n, c0 in product(fem_n, self.c0_states)
            },
            {"  c1 (full mass): shape (3, 3), nnz=9"},
            {"  g1 (stiffness): shape (3, 3), nnz=5"},
        ]
        self.fem_summary_optional = [{"  g2 (stiffness order 2): shape (3, 3), nnz=3"}]
        # g2 is tested, then read again for its shape and again for its count
        self.fem_summary_errors = {error_of(lambda: None.shape), error_of(lambda: None.nnz)}

        sizes = [(len(x), len(y)) for x, y in product(self.x_states, self.y_states)]
        self.grid_sizes = {nx * ny for nx, ny in sizes}
        self.grid_shapes = set(sizes)
        self.evaluator_summary_required = [
            {"KsEvaluator:"},
            {f"  Grid dimensions: {shape}" for shape in sizes},
            {
                f"  X range: [{low:.4f}, {high:.4f}]"
                for low, high in product(
                    [lim[0] for lim in self.xlim_states], [lim[1] for lim in self.xlim_states]
                )
            },
            {"  Y range: [0.0000, 2.5000]"},
            {"  Projection matrix: (6, 10), nnz=6"},
        ]
        self.evaluator_reprs = {
            f"KsEvaluator(dims={shape}, xlim={xlim}, ylim=(0.0, 2.5))"
            for shape, xlim in product(sizes, self.xlim_states)
        }

    # --- checks of single results ---------------------------------------------------

    def new_mesh_ok(self, built):
        return (
            type(built) is self.impl.KsMesh
            and built.loc.dtype == np.float64
            and built.loc.tolist() == self.loc_list
            and built.tv is self.tv_states[1]
            and built.vv.shape == (0, 2)
            and is_one_of(built.segm_bnd, self.segm_bnd_states)
        )

    def bbox_ok(self, box):
        if type(box) is not dict or list(box) not in (["x", "y"], ["x", "y", "z"]):
            return False
        for pair, (lows, highs) in zip(box.values(), self.axis_values):
            if type(pair) is not tuple or len(pair) != 2 or not all(type(v) is float for v in pair):
                return False
            if pair[0] not in lows or pair[1] not in highs:
                return False
        return True

    def segment_dict_ok(self, result, segment):
        if type(result) is not dict:
            return False
        keys = list(result)
        if keys[:3] != ["loc", "idx", "is_bnd"] or keys[3:] not in ([], ["grp"], ["crs"], ["grp", "crs"]):
            return False
        if result["loc"] is not self.seg_loc or not is_one_of(result["idx"], self.seg_idx_states):
            return False
        if segment is self.seg_b:
            return (
                keys == ["loc", "idx", "is_bnd", "crs"] and result["is_bnd"] is False and result["crs"] == ""
            )
        # an optional entry may come from a read after its None test
        return (
            result["is_bnd"] is True
            and ("grp" not in result or is_one_of(result["grp"], self.seg_grp_states))
            and ("crs" not in result or is_one_of(result["crs"], self.seg_crs_states))
        )

    def mesh_dict_ok(self, result):
        if type(result) is not dict or list(result) != MESH_DICT_KEYS:
            return False
        bnd, interior = result["segm_bnd"], result["segm_int"]
        return (
            is_one_of(result["loc"], self.loc_states)
            and is_one_of(result["tv"], self.tv_states)
            and is_one_of(result["vv"], self.vv_states)
            and result["tt"] is self.tt
            and result["n"] in self.n_values
            and result["n_triangle"] in self.n_triangle_values
            and result["n_edge"] in self.n_edge_values
            and is_one_of(result["manifold"], self.manifold_states)
            and is_one_of(result["crs"], self.crs_states)
            and type(bnd) is list
            and len(bnd) in (0, 2)
            and all(self.segment_dict_ok(d, s) for d, s in zip(bnd, [self.seg_a, self.seg_b]))
            and type(interior) is list
            and len(interior) in (0, 1)
            and all(self.segment_dict_ok(d, self.seg_b) for d in interior)
            and result["meta"] is self.meta
        )

    def fem_dict_ok(self, result):
        if type(result) is not dict or list(result) not in (
            ["c0", "c1", "g1", "va", "ta", "order"],
            ["c0", "c1", "g1", "va", "ta", "order", "g2"],
        ):
            return False
        return (
            is_one_of(result["c0"], self.c0_states)
            and result["c1"] is self.c1
            and result["g1"] is self.g1
            and result["va"] is self.va
            and is_one_of(result["ta"], self.ta_states)
            and is_one_of(result["order"], self.order_states)
            and ("g2" not in result or is_one_of(result["g2"], self.g2_states))
        )

    def evaluator_dict_ok(self, result):
        ev = {"proj_A": self.proj, "ylim": self.ylim, "dims": self.dims, "lattice_loc": self.lattice}
        return (
            type(result) is dict
            and list(result) == ["x", "y", "proj_A", "xlim", "ylim", "dims", "lattice_loc"]
            and is_one_of(result["x"], self.x_states)
            and is_one_of(result["y"], self.y_states)
            and is_one_of(result["xlim"], self.xlim_states)
            and all(result[key] is value for key, value in ev.items())
        )

    def members(self):
        """(name, call, result check, exceptions some state raises) for every member read."""
        mesh, fem, ev, seg = self.mesh, self.fem, self.evaluator, self.seg_a
        exact_int = lambda allowed: lambda v: type(v) is int and v in allowed  # noqa: E731
        summary_errors = self.n_errors | self.bbox_errors
        return [
            (
                "KsMesh.__init__",
                lambda: self.impl.KsMesh(self.loc_list, self.tv_states[1], segm_bnd=mesh.segm_bnd),
                self.new_mesh_ok,
                set(),
            ),
            ("KsMesh.n", lambda: mesh.n, exact_int(self.n_values), self.n_errors),
            ("KsMesh.n_triangle", lambda: mesh.n_triangle, exact_int(self.n_triangle_values), set()),
            ("KsMesh.n_edge", lambda: mesh.n_edge, exact_int(self.n_edge_values), set()),
            ("KsMesh.dim", lambda: mesh.dim, exact_int(self.dim_values), self.dim_errors),
            ("KsMesh.bbox", lambda: mesh.bbox, self.bbox_ok, self.bbox_errors),
            ("KsMesh.to_dict", mesh.to_dict, self.mesh_dict_ok, self.n_errors),
            (
                "KsMesh.summary",
                mesh.summary,
                lambda text: lines_match(text, self.mesh_summary_required, self.mesh_summary_optional),
                summary_errors,
            ),
            ("KsMesh.__repr__", lambda: repr(mesh), self.mesh_reprs.__contains__, self.n_errors),
            ("KsSegment.n_vertices", lambda: seg.n_vertices, exact_int({3}), set()),
            ("KsSegment.n_edges", lambda: seg.n_edges, exact_int({1, 2}), set()),
            ("KsSegment.to_dict", seg.to_dict, lambda d: self.segment_dict_ok(d, seg), set()),
            ("KsSegment.__repr__", lambda: repr(seg), self.segment_reprs.__contains__, set()),
            ("KsFEM.n", lambda: fem.n, exact_int(self.fem_n), set()),
            ("KsFEM.n_triangle", lambda: fem.n_triangle, exact_int(self.fem_t), set()),
            ("KsFEM.to_dict", fem.to_dict, self.fem_dict_ok, set()),
            (
                "KsFEM.summary",
                fem.summary,
                lambda text: lines_match(text, self.fem_summary_required, self.fem_summary_optional),
                self.fem_summary_errors,
            ),
            ("KsFEM.__repr__", lambda: repr(fem), self.fem_reprs.__contains__, set()),
            ("KsEvaluator.n_grid", lambda: ev.n_grid, exact_int(self.grid_sizes), set()),
            (
                "KsEvaluator.shape",
                lambda: ev.shape,
                lambda s: type(s) is tuple and all(type(v) is int for v in s) and s in self.grid_shapes,
                set(),
            ),
            ("KsEvaluator.to_dict", ev.to_dict, self.evaluator_dict_ok, set()),
            (
                "KsEvaluator.summary",
                ev.summary,
                lambda text: lines_match(text, self.evaluator_summary_required, []),
                set(),
            ),
            ("KsEvaluator.__repr__", lambda: repr(ev), self.evaluator_reprs.__contains__, set()),
        ]

    def assignments(self):
        """(record, field, states) that the writers switch among."""
        return [
            (self.mesh, "loc", self.loc_states),
            (self.mesh, "tv", self.tv_states),
            (self.mesh, "vv", self.vv_states),
            (self.mesh, "manifold", self.manifold_states),
            (self.mesh, "crs", self.crs_states),
            (self.mesh, "segm_bnd", self.segm_bnd_states),
            (self.seg_a, "idx", self.seg_idx_states),
            (self.seg_a, "grp", self.seg_grp_states),
            (self.seg_a, "crs", self.seg_crs_states),
            (self.fem, "c0", self.c0_states),
            (self.fem, "ta", self.ta_states),
            (self.fem, "order", self.order_states),
            (self.fem, "g2", self.g2_states),
            (self.evaluator, "x", self.x_states),
            (self.evaluator, "y", self.y_states),
            (self.evaluator, "xlim", self.xlim_states),
        ]


@pytest.fixture
def frequent_switches():
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(previous)


def outcome_key(outcome):
    kind, value = outcome
    return (kind, value if kind == "raised" else repr(value))


def test_readers_and_writers_sharing_records_see_only_reachable_results(impl, frequent_switches):
    shared = Shared(impl)
    members = shared.members()
    assignments = shared.assignments()

    stop = threading.Event()
    start = threading.Barrier(READERS + WRITERS)
    failures = []  # (member, what it gave)
    crashes = []  # exceptions that ended a thread
    reader_calls = [0] * READERS
    writes = [0] * WRITERS
    seen = {name: set() for name, *_ in members}

    def reader(number):
        try:
            start.wait()
            for call_number in range(READER_CALLS):
                name, call, check, errors = members[(call_number + 5 * number) % len(members)]
                try:
                    result = call()
                except Exception as error:  # noqa: BLE001 - every exception is checked below
                    got = (type(error), str(error))
                    outcome = ("raised", got)
                    if got not in errors:
                        failures.append((name, got))
                else:
                    outcome = ("returned", result)
                    try:
                        ok = check(result)
                    except Exception:  # noqa: BLE001 - a result the check cannot read is wrong
                        ok = False
                    if not ok:
                        failures.append((name, repr(result)))
                seen[name].add(outcome_key(outcome))
                reader_calls[number] += 1
        except BaseException as error:  # noqa: BLE001
            crashes.append(error)

    def writer(number):
        rng = random.Random(number)
        try:
            start.wait()
            while not stop.is_set():
                record, name, states = rng.choice(assignments)
                setattr(record, name, rng.choice(states))
                if number == 0:  # the interior segment list changes in place
                    if shared.segm_int:
                        shared.segm_int.pop()
                    else:
                        shared.segm_int.append(shared.seg_b)
                writes[number] += 1
        except BaseException as error:  # noqa: BLE001
            crashes.append(error)

    readers = [threading.Thread(target=reader, args=(i,)) for i in range(READERS)]
    writers = [threading.Thread(target=writer, args=(i,)) for i in range(WRITERS)]
    for thread in writers + readers:
        thread.start()
    for thread in readers:
        thread.join()
    stop.set()
    for thread in writers:
        thread.join()

    total = sum(reader_calls)
    print(f"{total} reader calls, {sum(writes)} writes")

    assert crashes == []
    assert reader_calls == [READER_CALLS] * READERS
    assert all(count > 0 for count in writes)
    assert failures[:20] == []
    # the writers did change what the readers saw
    assert len(seen["KsMesh.n"]) >= 2
    assert len(seen["KsFEM.summary"]) >= 2
