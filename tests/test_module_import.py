"""Import-time behaviour of the extension module vorlane.kestrin.mesh.

The module builds its classes once per process, refuses a second interpreter,
warns when loaded into an interpreter of another minor version and, when an
import fails half-way, leaves nothing behind so that the next import starts
from scratch.  Whatever needs a fresh interpreter runs in a subprocess; each
script prints what it observed and the test compares that output as a whole.
"""

import dataclasses
import importlib
import importlib.util
import re
import sys
import textwrap
import types
import typing

import numpy
import pytest
import scipy.sparse
from fresh_interpreters import run_python
from texts import CLASS_NAMES, IMPORTED_NAMES, MODULE

# The version the extension was built for, read from its file name
# ("mesh.cpython-311-..."): the version check compares the running
# interpreter's major and minor numbers with these.
BUILT = tuple(
    int(part) for part in re.search(r"\.cpython-(\d)(\d+)", importlib.util.find_spec(MODULE).origin).groups()
)
NEXT_MINOR = (BUILT[0], BUILT[1] + 1, 1, "final", 0)
NEXT_MAJOR = (BUILT[0] + 1, BUILT[1], 0, "final", 0)


def mismatch(runtime):
    return (
        f"compile time Python version {BUILT[0]}.{BUILT[1]} of module 'vorlane.kestrin.mesh'"
        f" does not match runtime version {runtime[0]}.{runtime[1]}"
    )


def assert_output(result, expected):
    assert result.returncode == 0, result.stderr
    assert result.stdout == textwrap.dedent(expected).lstrip("\n")


# --- the namespace -----------------------------------------------------------------


def test_module_docstring_and_import_attributes(mesh):
    assert mesh.__doc__ == "Mesh data classes for kestrin results."
    assert mesh.__name__ == MODULE
    assert mesh.__package__ == "vorlane.kestrin"
    assert mesh.__spec__.name == MODULE
    assert mesh.__loader__ is mesh.__spec__.loader
    assert mesh.__file__ == mesh.__spec__.origin
    assert not hasattr(mesh, "__path__")


def test_namespace_holds_imports_then_classes_in_binding_order(mesh):
    own_names = [name for name in vars(mesh) if not (name.startswith("__") and name.endswith("__"))]
    assert own_names == IMPORTED_NAMES + CLASS_NAMES


def test_no_module_level_functions(mesh):
    dunder_names = {name for name in vars(mesh) if name.startswith("__") and name.endswith("__")}
    assert dunder_names <= {
        "__name__",
        "__doc__",
        "__package__",
        "__loader__",
        "__spec__",
        "__file__",
        "__builtins__",
    }
    assert [name for name, value in vars(mesh).items() if isinstance(value, types.BuiltinFunctionType)] == []


def test_imported_names_are_the_library_objects(mesh):
    assert mesh.dataclass is dataclasses.dataclass
    assert mesh.field is dataclasses.field
    for name in ["Any", "Dict", "List", "Optional", "Tuple", "Union"]:
        assert getattr(mesh, name) is getattr(typing, name), name
    assert mesh.np is numpy
    assert mesh.sparse is scipy.sparse


def test_classes_are_bound_under_their_names(mesh):
    for name in CLASS_NAMES:
        cls = getattr(mesh, name)
        assert isinstance(cls, type)
        assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, MODULE)


def test_import_does_not_load_matplotlib(tmp_path):
    result = run_python(
        """
        import sys
        import vorlane.kestrin.mesh as m
        print(sorted(name for name in sys.modules if name.split(".")[0] == "matplotlib"))
        print(m.KsMesh.__name__)
        """,
        cwd=tmp_path,
    )
    assert_output(result, "[]\nKsMesh\n")


# --- one module object per process -------------------------------------------------


def test_importing_twice_gives_the_same_module_and_classes(mesh):
    classes = [getattr(mesh, name) for name in CLASS_NAMES]
    again = importlib.import_module(MODULE)
    from vorlane.kestrin.mesh import KsEvaluator, KsFEM, KsMesh, KsSegment

    assert again is mesh
    assert all(a is b for a, b in zip([KsSegment, KsMesh, KsEvaluator, KsFEM], classes))


def test_reimport_after_removal_from_sys_modules_returns_the_same_module(mesh, monkeypatch):
    package = sys.modules["vorlane.kestrin"]
    monkeypatch.setattr(package, "mesh", mesh)
    marker = object()
    monkeypatch.setattr(mesh.KsSegment, "_import_marker", marker, raising=False)
    classes = {name: getattr(mesh, name) for name in CLASS_NAMES}

    monkeypatch.delitem(sys.modules, MODULE)
    again = importlib.import_module(MODULE)

    assert again is mesh
    assert sys.modules[MODULE] is mesh
    assert all(getattr(again, name) is cls for name, cls in classes.items())
    assert again.KsSegment._import_marker is marker


def test_create_and_exec_on_the_loaded_module_change_nothing(mesh, monkeypatch):
    marker = object()
    monkeypatch.setattr(mesh.KsMesh, "_import_marker", marker, raising=False)
    classes = {name: getattr(mesh, name) for name in CLASS_NAMES}

    created = importlib.util.module_from_spec(importlib.util.find_spec(MODULE))
    assert created is mesh
    mesh.__spec__.loader.exec_module(mesh)
    assert importlib.reload(mesh) is mesh

    assert all(getattr(mesh, name) is cls for name, cls in classes.items())
    assert mesh.KsMesh._import_marker is marker


# A second interpreter.  One with a GIL of its own comes from the public
# `concurrent.interpreters` where it exists (3.14 on: a failed run raises
# ExecutionFailed); one that shares the main interpreter's GIL has no public
# way to be made, and comes, like both of them before 3.14, from the private
# module of the running version: `_interpreters` from 3.13 on (a failed run
# returns a description of it), `_xxsubinterpreters` up to 3.12 (a failed run
# raises RunFailedError).  Where neither exists, the tests are skipped.
def interpreter_modules():
    return [name for name in ("_interpreters", "_xxsubinterpreters") if importlib.util.find_spec(name)]


def public_interpreters():
    try:
        return importlib.util.find_spec("concurrent.interpreters") is not None
    except ModuleNotFoundError:
        return False


SUBINTERPRETERS = """
try:
    import _interpreters
except ImportError:
    import _xxsubinterpreters as _interpreters

    def new_interpreter(own_gil):
        return _interpreters.create(isolated=own_gil)

    def run(interp, code):
        try:
            _interpreters.run_string(interp, code)
        except _interpreters.RunFailedError as error:
            print("run failed:", error, flush=True)
else:
    def new_interpreter(own_gil):
        return _interpreters.create("isolated" if own_gil else "legacy")

    def run(interp, code):
        failure = _interpreters.run_string(interp, code)
        if failure is not None:
            print(f"run failed: <class '{failure.type.__qualname__}'>: {failure.msg}", flush=True)

def destroy(interp):
    _interpreters.destroy(interp)
"""

# The same three steps through `concurrent.interpreters`, for an interpreter
# with a GIL of its own.
PUBLIC_SUBINTERPRETERS = """
from concurrent import interpreters

def new_interpreter(own_gil):
    assert own_gil
    return interpreters.create()

def run(interp, code):
    try:
        interp.exec(code)
    except interpreters.ExecutionFailed as error:
        failure = error.excinfo
        print(f"run failed: <class '{failure.type.__qualname__}'>: {failure.msg}", flush=True)

def destroy(interp):
    interp.close()
"""


def subinterpreter_script(own_gil):
    """The helpers that make, run and destroy a second interpreter on the running
    version; skips the test where the interpreter offers no way to make one."""
    if own_gil and public_interpreters():
        return PUBLIC_SUBINTERPRETERS
    if not interpreter_modules():
        pytest.skip("this interpreter has no module that makes subinterpreters")
    return SUBINTERPRETERS


SECOND_IMPORT = """
try:
    import vorlane.kestrin.mesh
except ImportError as error:
    print(type(error).__name__, error, flush=True)
else:
    print("imported", flush=True)
"""
REFUSAL = "Interpreter change detected - this module can only be loaded into one interpreter per process."


@pytest.mark.parametrize("own_gil", [False, True], ids=["shared-gil", "own-gil"])
def test_second_interpreter_is_refused_and_first_keeps_working(tmp_path, own_gil):
    result = run_python(
        subinterpreter_script(own_gil)
        + f"""
import vorlane.kestrin.mesh as m

segment_class = m.KsSegment
interp = new_interpreter({own_gil})
run(interp, {SECOND_IMPORT!r})
run(interp, "import vorlane.kestrin.mesh")
destroy(interp)

import vorlane.kestrin.mesh as again
print(again is m, again.KsSegment is segment_class)
print(m.KsSegment([[0, 0], [1, 0]], [[0, 1]]).n_edges, flush=True)
""",
        cwd=tmp_path,
    )
    refusal = REFUSAL
    if own_gil and sys.version_info >= (3, 12):
        # From 3.12 on the interpreter itself turns away, before the module's
        # own check runs, an extension that does not declare support for a
        # GIL per interpreter.
        refusal = f"module {MODULE} does not support loading in subinterpreters"
    assert_output(
        result,
        f"""
        ImportError {refusal}
        run failed: <class 'ImportError'>: {refusal}
        True True
        1
        """,
    )


# --- version check -----------------------------------------------------------------

VERSION_SCRIPT = """
import sys, warnings
import numpy, scipy.sparse, dataclasses, typing
sys.version_info = {version!r}
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import vorlane.kestrin.mesh as m
for warning in caught:
    print(warning.category.__name__, warning.message)
print([name for name in ("KsSegment", "KsMesh", "KsEvaluator", "KsFEM") if hasattr(m, name)])
"""


@pytest.mark.parametrize(
    "version, warning_line",
    [
        (NEXT_MINOR, f"RuntimeWarning {mismatch(NEXT_MINOR)}\n"),
        (NEXT_MAJOR, f"RuntimeWarning {mismatch(NEXT_MAJOR)}\n"),
        ((*BUILT, 99, "candidate", 3), ""),
    ],
    ids=["minor-differs", "major-differs", "micro-level-serial-ignored"],
)
def test_version_mismatch_warns_once_and_import_succeeds(tmp_path, version, warning_line):
    result = run_python(VERSION_SCRIPT.format(version=version), cwd=tmp_path)
    assert_output(result, warning_line + "['KsSegment', 'KsMesh', 'KsEvaluator', 'KsFEM']\n")


@pytest.mark.parametrize(
    "version, runtime",
    [((3, 2**31), "3.2147483648"), ((2**32 + 3, 11), "4294967299.11"), ((3, -1), "3.-1")],
    ids=["minor-beyond-c-int", "major-beyond-c-long", "negative-minor"],
)
def test_version_entries_are_compared_and_written_as_python_does(tmp_path, version, runtime):
    built = "%d.%d" % sys.version_info[:2]
    result = run_python(VERSION_SCRIPT.format(version=version), cwd=tmp_path)
    assert_output(
        result,
        f"RuntimeWarning compile time Python version {built} of module 'vorlane.kestrin.mesh'"
        f" does not match runtime version {runtime}\n['KsSegment', 'KsMesh', 'KsEvaluator', 'KsFEM']\n",
    )


def test_version_entries_equal_to_the_built_numbers_pass_whatever_their_type(tmp_path):
    major, minor = sys.version_info[:2]
    result = run_python(VERSION_SCRIPT.format(version=(float(major), minor, 0, "final", 0)), cwd=tmp_path)
    assert_output(result, "['KsSegment', 'KsMesh', 'KsEvaluator', 'KsFEM']\n")


def test_version_warning_as_error_fails_the_import_and_a_later_import_succeeds(tmp_path):
    result = run_python(
        f"""
        import sys, warnings
        import numpy, scipy.sparse, dataclasses, typing
        real_version = sys.version_info
        sys.version_info = {NEXT_MINOR!r}
        warnings.simplefilter("error")
        try:
            import vorlane.kestrin.mesh
        except RuntimeWarning as error:
            print(type(error).__name__, error)
        print("vorlane.kestrin.mesh" in sys.modules, hasattr(sys.modules["vorlane.kestrin"], "mesh"))

        sys.version_info = real_version
        warnings.resetwarnings()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import vorlane.kestrin.mesh as m
        print(len(caught), [name for name in ("KsSegment", "KsMesh", "KsEvaluator", "KsFEM") if hasattr(m, name)])
        """,
        cwd=tmp_path,
    )
    assert_output(
        result,
        f"""
        RuntimeWarning {mismatch(NEXT_MINOR)}
        False False
        0 ['KsSegment', 'KsMesh', 'KsEvaluator', 'KsFEM']
        """,
    )


# --- failed imports ----------------------------------------------------------------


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
