"""Imports of vorlane.kestrin.mesh that fail part-way through the module body.

Whatever step fails (one of the four library imports, a requested name that the
library lacks, the data-class decorator rejecting a class), the import ends with
that step's exception and leaves nothing behind: no entry in sys.modules, no
attribute of the package, no surviving half-built module or class, no extra
references to the library objects it had bound.  A later import in the same
process then runs the whole body afresh and gives working classes.  A name
that the library module lacks is looked up, as ``from ... import`` does, under
its dotted entry in sys.modules.

Each case runs in a fresh interpreter; the script prints what it observed and
the test compares that output as a whole.
"""

import textwrap

import pytest
from fresh_interpreters import assert_output, run_child, run_python
from texts import CLASS_NAMES, IMPORTED_NAMES, MODULE

PRELUDE = '''
import gc, sys, types, weakref
import dataclasses, typing, numpy, scipy.sparse

# The library objects a module body binds.  NumPy itself is left out: the
# module may keep the NumPy objects it compares arrays against for the life
# of the process.
WATCHED = [dataclasses.dataclass, dataclasses.field, typing.Any, typing.Dict, typing.List,
           typing.Optional, typing.Tuple, typing.Union, scipy.sparse]


def library_refcounts():
    gc.collect()
    return [sys.getrefcount(obj) for obj in WATCHED]


def namespaces_alive():
    """How many namespaces of the module (dicts whose __name__ is the module's name) still exist."""
    gc.collect()
    return sum(1 for obj in gc.get_objects() if type(obj) is dict and obj.get("__name__") == MODULE)


def own_names(module):
    return [name for name in vars(module) if not (name.startswith("__") and name.endswith("__"))]


def report_left_behind():
    print("left behind:", MODULE in sys.modules, hasattr(sys.modules["vorlane.kestrin"], "mesh"))


def exercise(m):
    seg = m.KsSegment([[0, 0], [1, 0], [1, 1]], [[0, 1], [1, 2]])
    mesh = m.KsMesh([[0, 0], [1, 0], [0, 2.5], [1, 2.5]], [[0, 1, 2], [1, 3, 2]], segm_bnd=[seg], crs="EPSG:4326")
    print(mesh.summary())
    print(repr(mesh), seg.n_vertices, seg.n_edges)
    fem = m.KsFEM(numpy.array([0.25, 0.5, 0.25]), scipy.sparse.csr_matrix(numpy.ones((3, 3))),
                  scipy.sparse.identity(3, format="csr"), numpy.ones(3), numpy.array([0.5]))
    print(fem.summary())
    ev = m.KsEvaluator(numpy.arange(3.0), numpy.arange(2.0), scipy.sparse.csr_matrix((6, 4)),
                       (0.0, 1.0), (0.0, 2.5), (3, 2), numpy.zeros((6, 2)))
    print(ev.summary())
    print(repr(ev))
    print("bound:", [m.dataclass is dataclasses.dataclass, m.field is dataclasses.field,
                     m.Union is typing.Union, m.np is numpy, m.sparse is scipy.sparse])
'''

EXERCISED = """\
KsMesh:
  Manifold: R2
  Vertices: 4
  Triangles: 2
  Edges: 0
  x range: [0.0000, 1.0000]
  y range: [0.0000, 2.5000]
  CRS: EPSG:4326
  Boundary segments: 1
KsMesh(n=4, n_triangle=2, manifold='R2') 3 2
KsFEM:
  Vertices: 3
  Triangles: 1
  Order: 2
  c0 (lumped mass): shape (3,), sum=1.0000
  c1 (full mass): shape (3, 3), nnz=9
  g1 (stiffness): shape (3, 3), nnz=3
KsEvaluator:
  Grid dimensions: (3, 2)
  X range: [0.0000, 1.0000]
  Y range: [0.0000, 2.5000]
  Projection matrix: (6, 4), nnz=0
KsEvaluator(dims=(3, 2), xlim=(0.0, 1.0), ylim=(0.0, 2.5))
bound: [True, True, True, True, True]
"""


def run_script(body, tmp_path):
    """Run PRELUDE + ``body`` in a fresh interpreter; return its stdout (it must exit cleanly)."""
    names = f"MODULE = {MODULE!r}\nIMPORTED_NAMES = {IMPORTED_NAMES!r}\nCLASS_NAMES = {CLASS_NAMES!r}\n"
    return run_child(names + PRELUDE + textwrap.dedent(body), cwd=tmp_path)


# --- a library that cannot be imported --------------------------------------------

BLOCKED_SCRIPT = """
BLOCKED = {blocked!r}


def is_blocked(name):
    return name == BLOCKED or name.startswith(BLOCKED + ".")


class Blocker:
    # Raises for the blocked module and records, at that moment, the module
    # being executed (weakly) and the names its body had bound so far.
    def __init__(self):
        self.raised = []
        self.half_built = []
        self.bound = []

    def find_spec(self, name, path=None, target=None):
        if not is_blocked(name):
            return None
        module = sys.modules.get(MODULE)
        if module is not None:
            self.half_built.append(weakref.ref(module))
            self.bound.append(own_names(module))
        error = ModuleNotFoundError(f"No module named {{name!r}}", name=name)
        self.raised.append(id(error))
        raise error


counts = library_refcounts()
removed = {{name: mod for name, mod in sys.modules.items() if is_blocked(name)}}
for name in removed:
    del sys.modules[name]
parent_name, _, child = BLOCKED.rpartition(".")
parent_attribute = getattr(sys.modules[parent_name], child) if parent_name else None
if parent_name:  # a loaded subpackage is also an attribute of its parent
    delattr(sys.modules[parent_name], child)
blocker = Blocker()
sys.meta_path.insert(0, blocker)

for attempt in (1, 2):
    try:
        import vorlane.kestrin.mesh
    except ModuleNotFoundError as error:
        print(type(error).__name__, error, error.name, id(error) == blocker.raised[-1])
    else:
        print("imported")
    report_left_behind()
print("bound before the failure:", blocker.bound)

sys.meta_path.remove(blocker)
sys.modules.update(removed)
if parent_name:
    setattr(sys.modules[parent_name], child, parent_attribute)
del removed, parent_attribute
gc.collect()
print("half-built modules alive:", [ref() is not None for ref in blocker.half_built])
print("half-built namespaces alive:", namespaces_alive())
print("library references unchanged:", library_refcounts() == counts)

import vorlane.kestrin.mesh as m
exercise(m)
"""


@pytest.mark.parametrize(
    "blocked, bound_before",
    [
        ("dataclasses", []),
        ("typing", IMPORTED_NAMES[:2]),
        ("numpy", IMPORTED_NAMES[:8]),
        ("scipy", IMPORTED_NAMES[:9]),
        ("scipy.sparse", IMPORTED_NAMES[:9]),
    ],
)
def test_unimportable_library_fails_the_import_then_a_later_import_works(tmp_path, blocked, bound_before):
    output = run_script(BLOCKED_SCRIPT.format(blocked=blocked), tmp_path)
    failure = f"ModuleNotFoundError No module named '{blocked}' {blocked} True\nleft behind: False False\n"
    assert output == (
        failure * 2
        + f"bound before the failure: {[bound_before, bound_before]}\n"
        + "half-built modules alive: [False, False]\n"
        + "half-built namespaces alive: 0\n"
        + "library references unchanged: True\n"
        + EXERCISED
    )


@pytest.mark.parametrize("blocked", ["scipy", "numpy"])
def test_missing_dependency_fails_the_import_and_leaves_nothing(tmp_path, blocked):
    result = run_python(
        f"""
        import sys

        class Blocker:
            raised = None

            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] == {blocked!r}:
                    Blocker.raised = ModuleNotFoundError(f"No module named {{name!r}}", name=name)
                    raise Blocker.raised
                return None

        for name in [name for name in sys.modules if name.split(".")[0] == {blocked!r}]:
            del sys.modules[name]
        blocker = Blocker()
        sys.meta_path.insert(0, blocker)
        try:
            import vorlane.kestrin.mesh
        except ModuleNotFoundError as error:
            print(type(error).__name__, error, error is Blocker.raised)
        print("vorlane.kestrin.mesh" in sys.modules, hasattr(sys.modules["vorlane.kestrin"], "mesh"))

        sys.meta_path.remove(blocker)
        import numpy, scipy.sparse
        import vorlane.kestrin.mesh as m
        print([name for name in ("KsSegment", "KsMesh", "KsEvaluator", "KsFEM") if hasattr(m, name)])
        print(m.np is numpy, m.sparse is scipy.sparse, sys.modules["vorlane.kestrin.mesh"] is m)
        """,
        cwd=tmp_path,
    )
    assert_output(
        result,
        f"""
        ModuleNotFoundError No module named '{blocked}' True
        False False
        ['KsSegment', 'KsMesh', 'KsEvaluator', 'KsFEM']
        True True True
        """,
    )


# --- a requested name that the library lacks ---------------------------------------


def test_typing_without_union_fails_with_cannot_import_name_then_a_later_import_works(tmp_path):
    output = run_script(
        """
        real_typing = typing
        half_built = []


        def missing(name):
            # consulted for every name the stand-in lacks (the import system also asks for __path__)
            module = sys.modules.get(MODULE)
            if name == "Union" and module is not None and not half_built:
                half_built.append((weakref.ref(module), own_names(module), name))
            raise AttributeError(name)


        counts = library_refcounts()
        fake = types.ModuleType("typing")
        vars(fake).update({k: v for k, v in vars(real_typing).items() if k != "Union" and not k.startswith("__")})
        fake.__getattr__ = missing
        sys.modules["typing"] = fake
        try:
            import vorlane.kestrin.mesh
        except ImportError as error:
            print(type(error).__name__, error)
        report_left_behind()
        ref, bound, asked = half_built[0]
        print("asked for", asked, "with bound", bound[:2], set(bound) <= {"dataclass", "field", "Any", "Dict",
              "List", "Optional", "Tuple"})

        sys.modules["typing"] = real_typing
        del fake, missing
        gc.collect()
        print("half-built module alive:", ref() is not None, namespaces_alive())
        print("library references unchanged:", library_refcounts() == counts)

        import vorlane.kestrin.mesh as m
        exercise(m)
        """,
        tmp_path,
    )
    assert output == (
        "ImportError cannot import name Union\n"
        "left behind: False False\n"
        "asked for Union with bound ['dataclass', 'field'] True\n"
        "half-built module alive: False 0\n"
        "library references unchanged: True\n" + EXERCISED
    )


FAKE_DATACLASSES = """
import sys, types
import numpy, scipy.sparse, typing
import dataclasses as real_dataclasses

# the real module's contents, less its "field"
fake = types.ModuleType("dataclasses")
vars(fake).update({k: v for k, v in vars(real_dataclasses).items() if k != "field" and not k.startswith("__")})
sys.modules["dataclasses"] = fake
"""


def test_requested_name_missing_fails_with_cannot_import_name(tmp_path):
    result = run_python(
        FAKE_DATACLASSES
        + """
try:
    import vorlane.kestrin.mesh
except ImportError as error:
    print(type(error).__name__, error)
print("vorlane.kestrin.mesh" in sys.modules)

sys.modules["dataclasses"] = real_dataclasses
import vorlane.kestrin.mesh as m
print(m.field is real_dataclasses.field, m.dataclass is real_dataclasses.dataclass)
print([name for name in ("KsSegment", "KsMesh", "KsEvaluator", "KsFEM") if hasattr(m, name)])
""",
        cwd=tmp_path,
    )
    assert_output(
        result,
        """
        ImportError cannot import name field
        False
        True True
        ['KsSegment', 'KsMesh', 'KsEvaluator', 'KsFEM']
        """,
    )


def test_missing_attribute_falls_back_to_dotted_sys_modules_entry_and_failure_mid_build_starts_afresh(
    tmp_path,
):
    # The stand-in "field" found under sys.modules["dataclasses.field"] fails
    # on its first call (KsMesh's defaults, after KsSegment was bound), then
    # forwards to the real field and records the keywords it was given.
    result = run_python(
        FAKE_DATACLASSES
        + """
calls = []
half_built = []

def field(**keywords):
    if not half_built:
        module = sys.modules["vorlane.kestrin.mesh"]
        half_built.append((module, module.KsSegment))
        raise LookupError("field stand-in refused")
    calls.append(sorted(keywords))
    return real_dataclasses.field(**keywords)

sys.modules["dataclasses.field"] = field
try:
    import vorlane.kestrin.mesh
except LookupError as error:
    print(type(error).__name__, error)
print("vorlane.kestrin.mesh" in sys.modules, hasattr(half_built[0][0], "KsMesh"))

import vorlane.kestrin.mesh as m
print(m.field is field, m is not half_built[0][0], m.KsSegment is not half_built[0][1])
print(calls)
print([name for name in ("KsSegment", "KsMesh", "KsEvaluator", "KsFEM") if hasattr(m, name)])
""",
        cwd=tmp_path,
    )
    assert_output(
        result,
        """
        LookupError field stand-in refused
        False False
        True True True
        [['default_factory'], ['default_factory'], ['default_factory'], ['default_factory'], ['default_factory'], ['default', 'repr']]
        ['KsSegment', 'KsMesh', 'KsEvaluator', 'KsFEM']
        """,
    )


# --- the data-class decorator rejecting a class ------------------------------------

REJECTING_SCRIPT = """
REJECTED = {rejected!r}
real_dataclass = dataclasses.dataclass
built = []  # weak references to the classes made during the failed import
at_rejection = []


class Rejected(Exception):
    pass


def rejecting(cls):
    built.append(weakref.ref(cls))
    if cls.__name__ == REJECTED:
        module = sys.modules[MODULE]
        at_rejection.append(weakref.ref(module))
        at_rejection.append(own_names(module))
        at_rejection.append(all(getattr(module, ref().__name__) is ref() for ref in built[1::2]))
        raise Rejected(f"{{cls.__name__}} rejected")
    decorated = real_dataclass(cls)
    built.append(weakref.ref(decorated))
    return decorated


counts = library_refcounts()
dataclasses.dataclass = rejecting
try:
    import vorlane.kestrin.mesh
except Rejected as error:
    print(type(error).__name__, error)
report_left_behind()
module_ref, bound, classes_bound = at_rejection
print("bound at rejection:", bound, classes_bound)

dataclasses.dataclass = real_dataclass
del rejecting
gc.collect()
print("half-built module alive:", module_ref() is not None, namespaces_alive())
print("classes of the failed import alive:", [ref() is not None for ref in built])
print("library references unchanged:", library_refcounts() == counts)

import vorlane.kestrin.mesh as m
print("new module:", m is not module_ref(), [getattr(m, name).__name__ for name in own_names(m)[10:]])
exercise(m)
"""


@pytest.mark.parametrize("position, rejected", list(enumerate(CLASS_NAMES)), ids=CLASS_NAMES)
def test_decorator_rejecting_a_class_fails_the_import_after_the_earlier_classes(tmp_path, position, rejected):
    output = run_script(REJECTING_SCRIPT.format(rejected=rejected), tmp_path)
    # every class before the rejected one was made and decorated; the rejected one only made
    made = 2 * position + 1
    assert output == (
        f"Rejected {rejected} rejected\n"
        "left behind: False False\n"
        f"bound at rejection: {IMPORTED_NAMES + CLASS_NAMES[:position]} True\n"
        "half-built module alive: False 0\n"
        f"classes of the failed import alive: {[False] * made}\n"
        "library references unchanged: True\n"
        f"new module: True {CLASS_NAMES}\n" + EXERCISED
    )


def test_repeated_failures_then_success_in_one_process(tmp_path):
    # failing at different steps in turn, then succeeding: each attempt starts from the beginning
    output = run_script(
        """
        real_dataclass = dataclasses.dataclass
        calls = []


        def refuse_mesh(cls):
            calls.append(cls.__name__)
            if cls.__name__ == "KsMesh":
                raise LookupError("no KsMesh")
            return real_dataclass(cls)


        class Blocker:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy":
                    raise ModuleNotFoundError("No module named 'numpy'", name="numpy")
                return None


        blocker = Blocker()
        for step in ("numpy", "decorator", "numpy", "decorator"):
            if step == "numpy":
                saved_numpy = sys.modules.pop("numpy")
                sys.meta_path.insert(0, blocker)
            else:
                dataclasses.dataclass = refuse_mesh
            try:
                import vorlane.kestrin.mesh
            except (ModuleNotFoundError, LookupError) as error:
                print(step, type(error).__name__, error)
            if step == "numpy":
                sys.meta_path.remove(blocker)
                sys.modules["numpy"] = saved_numpy
            else:
                dataclasses.dataclass = real_dataclass
            report_left_behind()
        print(calls)

        import vorlane.kestrin.mesh as m
        exercise(m)
        """,
        tmp_path,
    )
    assert output == (
        "numpy ModuleNotFoundError No module named 'numpy'\n"
        "left behind: False False\n"
        "decorator LookupError no KsMesh\n"
        "left behind: False False\n"
        "numpy ModuleNotFoundError No module named 'numpy'\n"
        "left behind: False False\n"
        "decorator LookupError no KsMesh\n"
        "left behind: False False\n"
        "['KsSegment', 'KsMesh', 'KsSegment', 'KsMesh']\n" + EXERCISED
    )
