"""Import-time behaviour of the extension module vorlane.kestrin.mesh.

The module loads no plotting library at import, builds its classes once per
process (importing, reloading or executing it again gives the same module and
classes), refuses a second interpreter and warns when loaded into an
interpreter of another minor version.  What it holds once imported is in
``test_module_namespace.py``; imports that fail part-way are in
``test_import_faults.py``.  Whatever needs a fresh interpreter runs in a
subprocess; each script prints what it observed and the test compares that
output as a whole.
"""

import importlib
import importlib.util
import re
import sys

import pytest
from fresh_interpreters import assert_output, run_python
from texts import CLASS_NAMES, MODULE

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


# --- what an import loads ---------------------------------------------------------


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
