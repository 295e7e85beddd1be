"""Native soundness under hostile callers: code that runs while a method is at
work (an overridden property, a custom attribute lookup, a namespace key with
its own __eq__, a getter replaced during its own call) must see what the
plain-Python module would let it see, and can never make the extension use
anything after that code could have freed or changed it (read freed memory)
or run out of native stack: deep recursion through the records ends in
RecursionError.  Every case that could crash runs in a child process."""

import sys

import pytest
from fresh_interpreters import run_child

# Builds the same hostile scenario on the extension and the plain model and
# prints what each produced and observed; the test compares the two lines.
BOTH = """
import numpy as np
import plain_model
import vorlane.kestrin.mesh as extension

def scenario(impl):
{body}

for impl in (extension, plain_model):
    try:
        print(repr(scenario(impl)))
    except Exception as error:
        print(type(error).__name__, error)
"""


def run_on_both(body):
    indented = "\n".join("    " + line for line in body.strip("\n").splitlines())
    lines = run_child(BOTH.format(body=indented)).splitlines()
    assert len(lines) == 2, lines
    return lines


HOSTILE_BBOX = {
    "dim-resizes-loc": """
        class Mesh(impl.KsMesh):
            @property
            def dim(self):
                self.loc.resize((2_000_000, 3), refcheck=False)
                self.loc[:] = 7.0
                return 3
        mesh = Mesh(np.random.default_rng(0).random((50, 2)), [[0, 1, 2]])
        return mesh.bbox
    """,
    "getattribute-records-reads": """
        reads = []
        class Mesh(impl.KsMesh):
            def __getattribute__(self, name):
                reads.append(name)
                return object.__getattribute__(self, name)
        mesh = Mesh(np.arange(12.0).reshape(4, 3), [[0, 1, 2]])
        reads.clear()
        box = mesh.bbox
        return box, reads
    """,
    "loc-property-fresh-each-read": """
        reads = []
        class Mesh(impl.KsMesh):
            @property
            def loc(self):
                reads.append(len(reads))
                return np.full((3, 3), float(len(reads)))
            @loc.setter
            def loc(self, value):
                pass
        mesh = Mesh([[0.0, 0.0]], [[0, 1, 2]])
        reads.clear()
        return mesh.bbox, len(reads)
    """,
    "dim-overridden": """
        class Mesh(impl.KsMesh):
            dim = 2
        mesh = Mesh(np.arange(9.0).reshape(3, 3), [[0, 1, 2]])
        return mesh.bbox, mesh.summary()
    """,
    "loc-changed-by-dim": """
        class Mesh(impl.KsMesh):
            @property
            def dim(self):
                self.loc = np.array([[100.0, 200.0, 300.0]])
                return 3
        mesh = Mesh(np.arange(6.0).reshape(3, 2), [[0, 1, 2]])
        return mesh.bbox
    """,
    "summary-through-hostile-dim": """
        class Mesh(impl.KsMesh):
            @property
            def dim(self):
                self.loc.resize((1_000_000, 2), refcheck=False)
                return 2
        mesh = Mesh(np.ones((10, 2)), [[0, 1, 2]])
        return mesh.summary()
    """,
}


@pytest.mark.parametrize("body", HOSTILE_BBOX.values(), ids=HOSTILE_BBOX.keys())
def test_bbox_under_hostile_subclasses_equals_the_plain_module(body):
    extension, plain = run_on_both(body)
    assert extension == plain


def test_namespace_key_comparing_during_type_lookup_cannot_free_the_scanned_array():
    # A key of a str subclass hashing like "dim" is compared with "dim" by
    # its __eq__ when the type is searched; this one shrinks loc in place.
    # Whatever order the lookups take, the box is that of one of the two
    # arrays, and nothing reads the freed rows.
    out = run_child(
        """
        import numpy as np
        import vorlane.kestrin.mesh as m

        class Key(str):
            def __hash__(self):
                return hash("dim")
            def __eq__(self, other):
                if victim is not None and victim.loc.shape[0] > 1:
                    victim.loc.resize((1, 2), refcheck=False)
                return False

        victim = None
        Mesh = type("Mesh", (m.KsMesh,), {Key("spare"): 1})
        loc = np.linspace(-5.0, 5.0, 20_000_000).reshape(10_000_000, 2).copy()  # owns its data
        mesh = Mesh(loc, [[0, 1, 2]])
        whole = {k: (float(loc[:, i].min()), float(loc[:, i].max())) for i, k in enumerate("xy")}
        x, y = map(float, loc[0])
        first_row = {"x": (x, x), "y": (y, y)}
        victim = mesh
        box = mesh.bbox
        print(mesh.loc.shape, box in (whole, first_row))
        """
    )
    assert out == "(1, 2) True\n"


GETTER_READS = {
    "segment n_vertices": (
        "m.KsSegment",
        "n_vertices",
        "m.KsSegment([[0.0, 0.0]], [[0, 1]])",
        "record.n_vertices",
    ),
    "mesh n": ("m.KsMesh", "n", "m.KsMesh([[0.0, 0.0]], [[0, 1, 2]])", "record.n"),
    "mesh n through repr": ("m.KsMesh", "n", "m.KsMesh([[0.0, 0.0]], [[0, 1, 2]])", "repr(record)"),
    "mesh n through to_dict": (
        "m.KsMesh",
        "n",
        "m.KsMesh([[0.0, 0.0]], [[0, 1, 2]])",
        "record.to_dict()['n']",
    ),
}


@pytest.mark.parametrize("cls, prop, make, read", GETTER_READS.values(), ids=GETTER_READS.keys())
@pytest.mark.parametrize(
    "returned, expected",
    [("'abc'", "TypeError Expected int, got str"), ("np.int64(5)", "5 <class 'int'>")],
    ids=["not-a-number", "numpy-integer"],
)
def test_a_getter_replaced_during_its_own_call_finishes_as_itself(cls, prop, make, read, returned, expected):
    # The shape's __getitem__ gives the property another getter, which lets
    # go of the running one: the call must still apply its integer rule.
    out = run_child(
        f"""
        import gc
        import numpy as np
        import vorlane.kestrin.mesh as m

        class Shape:
            def __getitem__(self, index):
                {cls}.{prop}.__init__(lambda self: -1)
                gc.collect()
                junk = [object() for _ in range(1000)]
                return {returned}

        class Loc:
            shape = Shape()

        record = {make}
        record.loc = Loc()
        try:
            value = {read}
            if isinstance(value, str):
                value = value.split("=")[1].split(",")[0]
            else:
                print(value, type(value))
        except TypeError as error:
            print("TypeError", error)
        else:
            if isinstance(value, str):
                print(value, "<class 'int'>")
        """
    )
    assert out == expected + "\n"


RECURSION = """
import re, sys, threading
import vorlane.kestrin.mesh as m
sys.setrecursionlimit({limit})

mesh = m.KsMesh([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]], [[0, 1, 2]])

class Reenter:
    def to_dict(self):
        return mesh.to_dict()
    def __format__(self, spec):
        return repr(mesh) + mesh.summary()

class Length:
    def __len__(self):
        return len(fem.summary())

fem = m.KsFEM(Length(), None, None, None, [1.0])
chain = m.KsMesh([[0.0, 0.0]], [[0, 1, 2]])
for _ in range(200_000):
    chain = m.KsMesh([[0.0, 0.0]], [[0, 1, 2]], segm_bnd=[chain])

cases = {{
    "self in segm_bnd": (lambda: setattr(mesh, "segm_bnd", [mesh]), lambda: mesh.to_dict()),
    "python segment": (lambda: setattr(mesh, "segm_bnd", [Reenter()]), lambda: mesh.to_dict()),
    "repr via format": (lambda: setattr(mesh, "manifold", Reenter()), lambda: repr(mesh)),
    "summary via format": (lambda: setattr(mesh, "manifold", Reenter()), lambda: mesh.summary()),
    "fem via len": (lambda: None, lambda: fem.summary()),
    "long chain": (lambda: None, lambda: chain.to_dict()),
}}

def run(label):
    prepare, action = cases[label]
    prepare()
    try:
        action()
        print(label, "returned")
    except RecursionError as error:
        print(label, "RecursionError |", re.sub(r"[0-9]+", "N", str(error)))

def smallest_stack():
    # the smallest thread stack the running version accepts (32 KiB up to 3.13,
    # 52 KiB on 3.14), found in steps of a page
    size = 32 * 1024
    while True:
        try:
            threading.stack_size(size)
            return size
        except ValueError:
            size += 4096

for label in cases:
    run(label)
    for size in (smallest_stack(), 256 * 1024):
        threading.stack_size(size)
        thread = threading.Thread(target=run, args=(label,))
        thread.start()
        thread.join()
"""


@pytest.mark.parametrize("limit", [20_000, 10**6])
def test_deep_recursion_through_the_records_ends_in_recursion_error(limit):
    out = run_child(RECURSION.format(limit=limit))
    lines = out.splitlines()
    assert len(lines) == 18, out
    assert all(" RecursionError | " in line for line in lines), out
    # in the interpreter's own words on the running version: from 3.14 on its guard of the
    # native stack writes how much of the stack is used
    messages = {line.partition(" | ")[2] for line in lines}
    if sys.version_info >= (3, 14):
        assert "maximum recursion depth exceeded while calling a Python object" not in messages, out
        assert all(
            text.startswith("Stack overflow (used N kB)")
            or text.startswith("maximum recursion depth exceeded")
            for text in messages
        ), out
    else:
        assert all(text.startswith("maximum recursion depth exceeded") for text in messages), out


# A collection that starts while a method makes the instance's dictionary
# (the public-API build makes it to read the fields at once), with a gc
# callback that asks for that same dictionary: both must be one dictionary,
# and the instance must survive later collections.  The dictionaries made
# beforehand empty the interpreter's free list of them, so that the one made
# for the instance is allocated where a collection can start.
DICT_DURING_COLLECTION = """
import gc
import sys
import records
import vorlane.kestrin.mesh as extension

make, action = {make}, {action}
target, seen = [], []

def callback(phase, info):
    if phase == "start" and target:
        seen.append(vars(target[0]))

gc.callbacks.append(callback)
collected = same = 0
for _ in range(100):
    record = make(extension)[0]
    target.append(record)
    hold = [{{}} for _ in range(200)]
    gc.set_threshold(1)
    action(record)
    gc.set_threshold(700)
    target.clear()
    collected += bool(seen)
    same += all(found is vars(record) for found in seen)
    record.extra = 1  # the instance's dictionary takes a table of its own
    for k in range(20):
        setattr(record, f"extra{{k}}", k)
    del hold, record
    seen.clear()
    gc.collect()
# Where a collection starts within an allocation (3.11; later versions
# start it at the next check of the eval loop), some have started within
# the calls.
print(collected > 0 or sys.version_info >= (3, 12), same)
"""


# The summary of a mesh whose ranges come from the scan allocates nothing the
# collector tracks once the instance's dictionary is made (its text is a
# str), and that dictionary is made with collection disabled on 3.11: no
# collection can start within it there, so only its outcome is checked.
@pytest.mark.parametrize(
    "make, action, collects",
    [
        ("records.full_mesh", "lambda m: m.bbox", True),
        ("records.full_mesh", "lambda m: m.to_dict()", True),
        ("records.full_mesh", "lambda m: m.summary()", False),
        ("records.full_segment", "lambda s: s.to_dict()", True),
        ("records.fem_with_g2", "lambda f: f.to_dict()", True),
        ("records.evaluator", "lambda e: e.to_dict()", True),
    ],
)
def test_the_instance_dictionary_asked_for_during_a_collection_is_the_only_one(make, action, collects):
    out = run_child(DICT_DURING_COLLECTION.format(make=make, action=action))
    started, same = out.split()
    assert same == "100"
    assert started == "True" or not collects
