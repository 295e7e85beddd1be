"""Records shared between threads.

The module takes no locks of its own: threads may read and reassign the fields
of the same records at once, and every member then works on whatever values it
reads at each moment.  Here reader threads call every member of a mesh (with
its segments), a FEM record and an evaluator in a loop while writer threads keep
switching the fields among a few fixed states.  The interpreter is told to
switch threads as often as it can, so that switches also happen inside the
members, between the reads one member makes.

What must hold: the process survives, and every result and every exception of
a member is one that the plain model's member gives on a record whose every
read of a field may see any of the field's states.  A member that reads a field
several times may so give a result assembled from pieces that each come from
some state (a bounding box whose minimum and maximum come from two different
coordinate arrays, a summary whose CRS line was tested on one value and written
from another).  ``ModelReads`` finds those outcomes by running the model's
members with every choice of a value for every read; a summary is checked by a
run of the model that writes it (``SummaryOracle``).
"""

import dataclasses
import operator
import os
import random
import sys
import threading

import numpy as np
import plain_model
import pytest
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


class SegmentList(list):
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


def is_one_of(value, states):
    return any(value is state for state in states)


# --- what the plain model gives while a record changes ------------------------------------


def exact(value):
    """A hashable form of a result that tells apart what ``==`` does not: the exact type of
    every part, and the order of a dictionary's keys."""
    if type(value) in (tuple, list):
        return (type(value), tuple(map(exact, value)))
    if type(value) is dict:
        return (dict, tuple((key, exact(item)) for key, item in value.items()))
    return (type(value), value)


def outcome_of(member, record):
    """("returned", value) or ("raised", error) of ``member(record)``, and the key that tells
    outcomes apart (an error by its type and text)."""
    try:
        value = member(record)
    except Exception as error:  # noqa: BLE001 - every error is an outcome
        return ("raised", error), ("raised", type(error), str(error))
    return ("returned", value), ("returned", exact(value))


def given_back(outcome):
    kind, value = outcome
    if kind == "raised":
        raise value.with_traceback(None)
    return value


class Reads:
    """The values the reads of one run take: the k-th read of a name takes the k-th index
    replayed for that name, any later read the first value."""

    def __init__(self, replay, varying):
        self.replay = replay  # name -> indices of its reads, in order
        self.varying = varying  # the names whose reads try every value; None for every name
        self.taken = []  # (name, index, count of values to try) of every read, in order
        self.counts = {}

    def pick(self, name, values):
        k = self.counts.get(name, 0)
        self.counts[name] = k + 1
        given = self.replay.get(name, ())
        index = given[k] if k < len(given) else 0
        tried = len(values) if self.varying is None or name in self.varying else index + 1
        self.taken.append((name, index, tried))
        return values[index]

    def choices(self):
        """name -> the indices its reads took."""
        return by_name(self.taken)

    def next_replay(self):
        """The replay of the next run in depth-first order, or None after the last one."""
        taken = list(self.taken)
        while taken and taken[-1][1] + 1 >= taken[-1][2]:
            taken.pop()
        if not taken:
            return None
        name, index, tried = taken.pop()
        return by_name([*taken, (name, index + 1, tried)])


def by_name(taken):
    indices = {}
    for name, index, _ in taken:
        indices.setdefault(name, []).append(index)
    return indices


class ModelReads:
    """The plain model's members, run on a record of one of its classes whose fields change
    while a member runs: each read of a field may give any of the values listed for it.

    Every choice of a value for every read is tried, in depth-first order.  A property that
    a member reads gives, at each read, any outcome the property has on such a record (its
    own reads are tried once, not again under each read of it)."""

    def __init__(self, model_class, values):
        self.model_class = model_class
        self.values = values  # field -> the values it takes; the first one when held still
        self.properties = [name for name, member in vars(model_class).items() if isinstance(member, property)]
        self.names = [*values, *self.properties]
        self.property_outcomes = {}
        namespace = {"__qualname__": model_class.__qualname__}
        for name in values:
            namespace[name] = property(lambda record, name=name: record.reads.pick(name, self.values[name]))
        for name in self.properties:
            namespace[name] = property(
                lambda record, name=name: given_back(record.reads.pick(name, self.outcomes_of_property(name)))
            )
        self.record_class = type(model_class.__name__, (model_class,), namespace)

    def run_once(self, member, replay, varying=frozenset()):
        record = object.__new__(self.record_class)
        record.reads = reads = Reads(replay, varying)
        return (*outcome_of(member, record), reads)

    def runs(self, member, varying=None):
        """(outcome, key, the indices each name's reads took) of every run of ``member`` in which
        the names in ``varying`` (every name when None) vary and any other is held still."""
        replay = {}
        while replay is not None:
            outcome, key, reads = self.run_once(member, replay, varying)
            yield outcome, key, reads.choices()
            replay = reads.next_replay()

    def outcomes(self, member):
        """The distinct outcomes of ``member`` when every field varies."""
        found = {}
        for outcome, key, _ in self.runs(member):
            found.setdefault(key, outcome)
        return list(found.values())

    def outcomes_of_property(self, name):
        if name not in self.property_outcomes:
            self.property_outcomes[name] = self.outcomes(getattr(self.model_class, name).fget)
        return self.property_outcomes[name]

    def allowed(self, member):
        """(check of a result, the (type, text) of every error) for ``member``: a result must be
        one of the model's, in its exact types."""
        outcomes = self.outcomes(member)
        results = {exact(value) for kind, value in outcomes if kind == "returned"}
        errors = {(type(error), str(error)) for kind, error in outcomes if kind == "raised"}
        return (lambda value: exact(value) in results), errors

    def returned(self, member):
        return [value for kind, value in self.outcomes(member) if kind == "returned"]


def lines_by_key(text):
    """A text's lines by what precedes their first colon; None when two lines share it."""
    lines = text.split("\n")
    by_key = {line.partition(":")[0]: line for line in lines}
    return by_key if len(by_key) == len(lines) else None


class SummaryOracle:
    """The summaries the model writes while its record changes, found without listing them all
    (the lines that each read may give multiply out).

    A name (a field or a property) changes some lines of the summary; names that change one
    line vary together, as a group.  A text is allowed when each group has a run that writes
    the text's lines of that group, and the run that takes each group's choices at once writes
    exactly the text."""

    def __init__(self, reads):
        self.reads = reads
        self.summary = operator.methodcaller("summary")
        runs = {}

        def runs_varying(names):
            names = frozenset(names)
            if names not in runs:
                runs[names] = list(reads.runs(self.summary, names))
            return runs[names]

        [((kind, baseline), _, _)] = runs_varying(())
        assert kind == "returned" and lines_by_key(baseline) is not None
        base = lines_by_key(baseline)
        names_of_line = {}
        for name in reads.names:
            for (kind, text), _, _ in runs_varying({name}):
                if kind == "raised":
                    continue
                lines = lines_by_key(text)
                assert lines is not None, text
                for key in lines.keys() | base.keys():
                    if lines.get(key) != base.get(key):
                        names_of_line.setdefault(key, set()).add(name)
        groups = []
        for names in names_of_line.values():
            joined = [group for group in groups if group & names]
            groups = [group for group in groups if not group & names]
            groups.append(set(names).union(*joined))
        self.groups = []  # (the group's line keys, the group's choices by those lines)
        for group in groups:
            keys = sorted(key for key, names in names_of_line.items() if names <= group)
            choices_by_lines = {}
            for (kind, text), _, choices in runs_varying(group):
                if kind == "returned":
                    lines = lines_by_key(text)
                    picked = {name: indices for name, indices in choices.items() if name in group}
                    choices_by_lines.setdefault(tuple(lines.get(key) for key in keys), picked)
            self.groups.append((keys, choices_by_lines))
        self.errors = {
            (type(error), str(error))
            for found in runs.values()
            for (kind, error), _, _ in found
            if kind == "raised"
        }
        self.verdicts = {}

    def allows(self, text):
        if type(text) is not str:
            return False
        if text not in self.verdicts:
            self.verdicts[text] = self._allows(text)
        return self.verdicts[text]

    def _allows(self, text):
        lines = lines_by_key(text)
        if lines is None:
            return False
        replay = {}
        for keys, choices_by_lines in self.groups:
            picked = choices_by_lines.get(tuple(lines.get(key) for key in keys))
            if picked is None:
                return False
            replay.update(picked)
        outcome, _, _ = self.reads.run_once(self.summary, replay)
        return outcome == ("returned", text)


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
        self.segm_bnd_states = [
            [],
            [self.seg_a, self.seg_b],
            SegmentList(),
            SegmentList([self.seg_a, self.seg_b]),
        ]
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
        """The plain model's members on records like these, with every read of a field that
        the writers switch giving any of the field's states."""
        self.mesh_reads = self.model_reads(self.mesh, plain_model.KsMesh, segm_int=[[], [self.seg_b]])
        self.segment_reads = self.model_reads(self.seg_a, plain_model.KsSegment)
        self.fem_reads = self.model_reads(self.fem, plain_model.KsFEM)
        self.evaluator_reads = self.model_reads(self.evaluator, plain_model.KsEvaluator)
        self.mesh_summaries = SummaryOracle(self.mesh_reads)
        self.fem_summaries = SummaryOracle(self.fem_reads)
        self.evaluator_summaries = SummaryOracle(self.evaluator_reads)
        self.n_values, self.n_triangle_values, self.n_edge_values = (
            set(self.mesh_reads.returned(operator.attrgetter(name))) for name in ("n", "n_triangle", "n_edge")
        )
        _, self.n_errors = self.mesh_reads.allowed(operator.attrgetter("n"))

    def model_reads(self, record, model_class, **changed_in_place):
        """The model's members on ``record``'s fields: the states of those the writers switch
        (or change in place), the value ``record`` holds for any other."""
        values = {field.name: [getattr(record, field.name)] for field in dataclasses.fields(model_class)}
        values.update({name: states for changed, name, states in self.assignments() if changed is record})
        values.update(changed_in_place)
        return ModelReads(model_class, values)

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
        model = {
            "KsMesh": (mesh, self.mesh_reads),
            "KsSegment": (seg, self.segment_reads),
            "KsFEM": (fem, self.fem_reads),
            "KsEvaluator": (ev, self.evaluator_reads),
        }

        def as_in_model(name):
            """The member ``name``, checked against what the model's gives."""
            class_name, member = name.split(".")
            record, reads = model[class_name]
            use = repr if member == "__repr__" else operator.attrgetter(member)
            return (name, lambda: use(record), *reads.allowed(use))

        def summary(name, record, summaries):
            return (name, record.summary, summaries.allows, summaries.errors)

        return [
            (
                "KsMesh.__init__",
                lambda: self.impl.KsMesh(self.loc_list, self.tv_states[1], segm_bnd=mesh.segm_bnd),
                self.new_mesh_ok,
                set(),
            ),
            as_in_model("KsMesh.n"),
            as_in_model("KsMesh.n_triangle"),
            as_in_model("KsMesh.n_edge"),
            as_in_model("KsMesh.dim"),
            as_in_model("KsMesh.bbox"),
            ("KsMesh.to_dict", mesh.to_dict, self.mesh_dict_ok, self.n_errors),
            summary("KsMesh.summary", mesh, self.mesh_summaries),
            as_in_model("KsMesh.__repr__"),
            as_in_model("KsSegment.n_vertices"),
            as_in_model("KsSegment.n_edges"),
            ("KsSegment.to_dict", seg.to_dict, lambda d: self.segment_dict_ok(d, seg), set()),
            as_in_model("KsSegment.__repr__"),
            as_in_model("KsFEM.n"),
            as_in_model("KsFEM.n_triangle"),
            ("KsFEM.to_dict", fem.to_dict, self.fem_dict_ok, set()),
            summary("KsFEM.summary", fem, self.fem_summaries),
            as_in_model("KsFEM.__repr__"),
            as_in_model("KsEvaluator.n_grid"),
            as_in_model("KsEvaluator.shape"),
            ("KsEvaluator.to_dict", ev.to_dict, self.evaluator_dict_ok, set()),
            summary("KsEvaluator.summary", ev, self.evaluator_summaries),
            as_in_model("KsEvaluator.__repr__"),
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
