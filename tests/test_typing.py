"""The type stub ``mesh.pyi``, shipped as a partial stub-only package
(``vorlane-stubs``, PEP 561), so that the module's distribution puts no file
of its own into the directories of ``vorlane.kestrin``.

The stub is written by ``tools/make_stub.py`` from the built module and must
be exactly what the script writes now.  It is also read as text and compared
with the live classes (field annotations, defaults, members, docstrings),
checked against the module by ``mypy.stubtest``, and used by
``mypy --strict`` on two small files:
``typing/usage.py`` (typed use that must pass, also run for real) and
``typing/misuse.py`` (lines that must be rejected, each with its error).
"""

import ast
import dataclasses
import importlib.util
import os
import pathlib
import re
import sys
import types

import pytest
from fresh_interpreters import run_interpreter
from texts import CLASS_NAMES, compiled_docstring

TYPING_DIR = pathlib.Path(__file__).resolve().parent / "typing"
MAKE_STUB = pathlib.Path(__file__).resolve().parents[1] / "tools" / "make_stub.py"
USAGE = TYPING_DIR / "usage.py"
MISUSE = TYPING_DIR / "misuse.py"

requires_mypy = pytest.mark.skipif(
    importlib.util.find_spec("mypy") is None,
    reason="mypy is not installed (it comes with the 'test' extra)",
)

# SciPy ships no annotations of its own; its types come from the separate
# scipy-stubs package when that is installed.  Without it, scipy stays
# untyped (Any) instead of failing the run; nothing else is relaxed, so a
# stub that cannot be found still fails.
MYPY_CONFIG = """\
[mypy]

[mypy-scipy.*]
ignore_missing_imports = True
"""


# ---------------------------------------------------------------- helpers


def installed_stub():
    """The mesh.pyi of the stub-only package that a type checker finds first on sys.path."""
    for entry in sys.path:
        candidate = pathlib.Path(entry or ".", "vorlane-stubs", "kestrin", "mesh.pyi")
        if candidate.is_file():
            return candidate
    pytest.fail("no vorlane-stubs/kestrin/mesh.pyi on sys.path: the stub is not installed")


@pytest.fixture(scope="module")
def stub_tree():
    return ast.parse(installed_stub().read_text(encoding="utf-8"))


def class_node(tree, name):
    (node,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == name]
    return node


def is_classvar(annotation):
    return isinstance(annotation, ast.Subscript) and ast.unparse(annotation.value) == "ClassVar"


def default_of_stub(value):
    if value is None:
        return ("required",)
    if isinstance(value, ast.Constant) and value.value is Ellipsis:
        return ("factory",)
    literal = ast.literal_eval(value)
    return ("value", type(literal), literal)


def default_of_field(f):
    if f.default is not dataclasses.MISSING:
        return ("value", type(f.default), f.default)
    if f.default_factory is not dataclasses.MISSING:
        return ("factory",)
    return ("required",)


def stub_docstring(node):
    """The docstring the stub writes for ``node``, as the running compiler would store it."""
    text = ast.get_docstring(node, clean=False)
    return None if text is None else compiled_docstring(text)


def stub_members(node):
    """(name, kind, return annotation, docstring) of the stub's methods, in order."""
    members = []
    for fn in node.body:
        if isinstance(fn, ast.FunctionDef) and fn.name != "__init__":
            kind = "property" if [ast.unparse(d) for d in fn.decorator_list] == ["property"] else "method"
            members.append((fn.name, kind, ast.unparse(fn.returns), stub_docstring(fn)))
    return members


def runtime_members(cls):
    """The same for the class's own members, leaving out what the decorator generates."""
    members = []
    for name, value in vars(cls).items():
        if isinstance(value, property):
            kind, function = "property", value.fget
        elif callable(value) and not isinstance(value, (type, types.FunctionType)):
            kind, function = "method", value
        else:
            continue
        members.append((name, kind, function.__annotations__.get("return"), value.__doc__))
    return members


def run(args, tmp_path):
    without_mypy_settings = {name: None for name in os.environ if name.startswith("MYPY")}
    return run_interpreter(
        args, cwd=tmp_path, env={**without_mypy_settings, "MPLBACKEND": "Agg"}, timeout=600
    )


@pytest.fixture(scope="module")
def mypy_setup(tmp_path_factory):
    """A config file and a cache directory shared by the mypy runs of this module."""
    base = tmp_path_factory.mktemp("mypy")
    config = base / "mypy.ini"
    config.write_text(MYPY_CONFIG)
    return base, config


def run_mypy(path, mypy_setup):
    base, config = mypy_setup
    return run(
        [
            "-m",
            "mypy",
            "--strict",
            "--config-file",
            str(config),
            "--cache-dir",
            str(base / "cache"),
            "--no-pretty",
            "--no-error-summary",
            "--show-error-codes",
            str(path),
        ],
        base,
    )


def reported_errors(output, path):
    """{line: [message, ...]} of mypy's error lines for path; notes are left out."""
    errors = {}
    for line in output.splitlines():
        found = re.fullmatch(r"(.*):(\d+): error: (.*)", line)
        if found and pathlib.Path(found[1]).resolve() == path:
            errors.setdefault(int(found[2]), []).append(found[3])
    return errors


def expected_errors(path):
    """{line: [marker, ...]} of the ``# E:`` markers in path."""
    errors = {}
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        found = re.search(r"# E: (.*)$", line)
        if found:
            errors.setdefault(number, []).append(found[1])
    return errors


def marker_matches(marker, message):
    pattern = ".*".join(re.escape(piece) for piece in marker.split("..."))
    return re.fullmatch(pattern, message) is not None


@pytest.fixture(scope="module")
def make_stub():
    """tools/make_stub.py, loaded as a module."""
    spec = importlib.util.spec_from_file_location("make_stub", MAKE_STUB)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# ---------------------------------------------------------------- the stub file


def test_committed_stub_is_what_the_generator_writes_from_the_module(mesh, make_stub):
    committed = make_stub.STUB.read_text(encoding="utf-8")
    assert make_stub.generate(mesh) == committed, "the stub is stale: run tools/make_stub.py"


def test_generator_check_mode_passes_a_current_stub_and_shows_a_stale_one(mesh, make_stub, tmp_path):
    stub = tmp_path / "mesh.pyi"
    current = make_stub.generate(mesh)
    stub.write_text(current, encoding="utf-8")
    result = run([str(MAKE_STUB), "--check", "--output", str(stub)], tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")

    stale = current.replace('manifold: str = "R2"', 'manifold: str = "R3"', 1)
    assert stale != current
    stub.write_text(stale, encoding="utf-8")
    result = run([str(MAKE_STUB), "--check", "--output", str(stub)], tmp_path)
    assert result.returncode == 1, result.stdout + result.stderr
    diff = result.stdout.splitlines()
    changed = [line for line in diff if line[:1] in "+-" and line[:3] not in ("+++", "---")]
    assert changed == ['-    manifold: str = "R3"', '+    manifold: str = "R2"']
    assert "is stale" in result.stderr
    assert stub.read_text(encoding="utf-8") == stale


def test_stub_sits_in_a_partial_stub_package_and_nothing_beside_the_module(mesh):
    stub = installed_stub()
    stubs_root = stub.parent.parent
    # Partial: a type checker takes vorlane.kestrin.mesh from here and every
    # other module of the package from the package itself.
    assert (stubs_root / "py.typed").read_text(encoding="utf-8") == "partial\n"
    assert not (stub.parent / "__init__.pyi").exists()
    assert not (stubs_root / "__init__.pyi").exists()
    # The module's own directory belongs to vorlane.kestrin: neither a marker
    # nor a stub of this distribution is put there.
    module_dir = pathlib.Path(mesh.__file__).parent
    assert not (module_dir / "mesh.pyi").exists()
    assert not (module_dir / "__init__.py").exists()


def test_stub_exports_the_module_namespace_in_binding_order(mesh, stub_tree):
    # The standard library's dataclass, field and typing names are left to
    # their own stubs; numpy, scipy.sparse and the four classes are exported.
    exported = []
    for node in stub_tree.body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            exported += [alias.asname for alias in node.names if alias.asname == alias.name]
        elif isinstance(node, ast.Assign):
            exported += [target.id for target in node.targets]
        elif isinstance(node, ast.ClassDef):
            exported.append(node.name)
    public = [
        name
        for name, value in vars(mesh).items()
        if not name.startswith("_") and getattr(value, "__module__", None) not in ("dataclasses", "typing")
    ]
    assert exported == public == ["np", "sparse", *CLASS_NAMES]
    assert stub_docstring(stub_tree) == mesh.__doc__


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_stub_fields_have_the_declared_annotations_and_defaults(mesh, stub_tree, name):
    node = class_node(stub_tree, name)
    declared = [
        (n.target.id, ast.unparse(n.annotation), default_of_stub(n.value))
        for n in node.body
        if isinstance(n, ast.AnnAssign) and not is_classvar(n.annotation)
    ]
    runtime = [(f.name, f.type, default_of_field(f)) for f in dataclasses.fields(getattr(mesh, name))]
    assert declared == runtime


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_stub_members_match_kind_order_return_annotation_and_docstring(mesh, stub_tree, name):
    cls = getattr(mesh, name)
    node = class_node(stub_tree, name)
    stub = stub_members(node)
    runtime = runtime_members(cls)
    # Only the plot carries no annotation at run time; its stub gives a return type.
    unannotated = [member[0] for member in runtime if member[2] is None]
    assert unannotated == (["plot"] if name == "KsMesh" else [])
    stub = [(n, k, None if n in unannotated else r, d) for n, k, r, d in stub]
    assert stub == runtime
    assert stub_docstring(node) == cls.__doc__


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_stub_marks_instances_unhashable(mesh, stub_tree, name):
    node = class_node(stub_tree, name)
    class_vars = [
        (n.target.id, ast.unparse(n.annotation))
        for n in node.body
        if isinstance(n, ast.AnnAssign) and is_classvar(n.annotation)
    ]
    assert class_vars == [("__hash__", "ClassVar[None]")]
    assert getattr(mesh, name).__hash__ is None


# ---------------------------------------------------------------- type checkers


@requires_mypy
def test_stubtest_finds_stub_and_module_consistent(tmp_path, mypy_setup):
    _, config = mypy_setup
    result = run(["-m", "mypy.stubtest", "vorlane.kestrin.mesh", "--mypy-config-file", str(config)], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip() == "Success: no issues found in 1 module"


@requires_mypy
def test_typed_usage_passes_strict_checking(mypy_setup):
    result = run_mypy(USAGE, mypy_setup)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


def test_typed_usage_runs_as_written(tmp_path):
    result = run(["-W", "error", str(USAGE)], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert (result.stdout, result.stderr) == ("", "")


@requires_mypy
def test_misuse_is_rejected_with_exactly_the_marked_errors(mypy_setup):
    result = run_mypy(MISUSE, mypy_setup)
    assert result.returncode == 1, result.stdout + result.stderr
    reported = reported_errors(result.stdout, MISUSE)
    expected = expected_errors(MISUSE)
    assert sorted(reported) == sorted(expected), result.stdout
    for line, markers in expected.items():
        messages = reported[line]
        assert len(messages) == len(markers) and all(
            marker_matches(marker, message) for marker, message in zip(markers, messages)
        ), (line, markers, messages)
