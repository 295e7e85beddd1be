"""Write the type stub ``mesh.pyi`` from the built ``vorlane.kestrin.mesh``.

Every fact of the stub comes from the imported module: the names it binds and
their order, each record's dataclass parameters, docstring, fields (name,
annotation string, default), its own properties and methods (signature from
``inspect.signature``, docstring).  What the module cannot say about itself is
stated once here, as a rule, and the few places where that happens are
marked below.

    python tools/make_stub.py            # rewrite package/vorlane-stubs/kestrin/mesh.pyi
    python tools/make_stub.py --check    # exit 1 with a diff if it is stale

The output does not depend on the interpreter that runs the script:
docstrings are re-indented from ``inspect.cleandoc`` and members that some
versions' ``dataclass`` adds are left to the stub's own ``@dataclass``.
"""

import argparse
import ast
import builtins
import dataclasses
import difflib
import importlib
import inspect
import re
import sys
import types
import typing
from pathlib import Path

MODULE = "vorlane.kestrin.mesh"
STUB = Path(__file__).resolve().parents[1] / "package" / "vorlane-stubs" / "kestrin" / "mesh.pyi"
LINE_LENGTH = 100
INDENT = "    "

# What ``@dataclass`` puts into a class of its own accord (``__replace__``
# since 3.13).  The stub's ``@dataclass`` gives type checkers the same, so
# these are not written out; any other plain function in a record is an error.
DATACLASS_MADE = frozenset({"__init__", "__repr__", "__eq__", "__replace__"})

# ``__post_init__`` of a record passes each field annotated exactly
# ``np.ndarray`` through ``np.asarray``, so the constructor takes anything
# array-like there; an Optional array is stored as given.
CONVERTED_ANNOTATION = "np.ndarray"
CONVERTED_PARAMETER = "npt.ArrayLike"

# Return types of the methods the module leaves unannotated, with the note
# that goes above them.  The plot's numpydoc "Returns" says only "tuple", so
# its element types are given here.
RETURNS = {
    ("KsMesh", "plot"): (
        "Tuple[Any, Axes]",
        "The figure is the one created, or whatever ax.get_figure() returns.",
    ),
}

# Parameter types of unannotated methods are read from their numpydoc
# "name : type[, optional][, default ...]" lines.  A type that is a Python
# expression of known names is used as it stands and "tuple of (a, b)"
# becomes Tuple[a, b]; the one phrase that is neither is translated here.
DOC_TYPES = {"matplotlib Axes": "Axes"}

# Imports that a name used in an annotation needs.  Typing names come from
# ``typing``; the module's own classes and modules need none.
NAME_IMPORTS = {
    "npt": "import numpy.typing as npt",
    "Axes": "from matplotlib.axes import Axes",
}


class StubError(Exception):
    """The module says something this script cannot write as a stub."""


# ---------------------------------------------------------------- small texts


def literal(value):
    """Source text of a default value; strings in double quotes."""
    if isinstance(value, str) and '"' not in value and "\\" not in value and value.isprintable():
        text = f'"{value}"'
    else:
        text = repr(value)
    try:
        same = ast.literal_eval(text)
    except (ValueError, SyntaxError):
        raise StubError(f"default {value!r} is not a literal") from None
    if type(same) is not type(value) or same != value:
        raise StubError(f"default {value!r} does not survive as {text}")
    return text


def docstring(doc, indent):
    """A docstring as it reads at `indent`, identical whatever Python compiled it.

    The lines after the first are the cleaned text indented to the body, and
    a text of several lines ends on its own indented line, so that the
    literal's value is the module's text written in the usual way.
    """
    lines = inspect.cleandoc(doc).split("\n")
    body = [lines[0]] + [indent + line if line else "" for line in lines[1:]]
    text = "\n".join(body) + ("\n" + indent if len(lines) > 1 else "")
    if '"""' in text or text.endswith('"'):
        raise StubError(f"docstring cannot be written between triple quotes: {doc!r}")
    escaped = text.replace("\\", "\\\\")
    return f'{indent}"""{escaped}"""'


def wrap_call(head, parts, tail, indent):
    """`head(parts)tail` on one line if it fits, else one part per line."""
    line = f"{indent}{head}({', '.join(parts)}){tail}"
    if len(line) <= LINE_LENGTH or not parts:
        return [line]
    inner = indent + INDENT
    return [f"{indent}{head}(", *(f"{inner}{part}," for part in parts), f"{indent}){tail}"]


# ---------------------------------------------------------------- reading the module


def record_classes(module):
    """The records the module defines, in binding order."""
    return [
        value
        for name, value in vars(module).items()
        if isinstance(value, type) and value.__module__ == module.__name__ and not name.startswith("_")
    ]


def check_other_names(module):
    """Every other public name must be one the standard library's stubs already give."""
    for name, value in vars(module).items():
        if name.startswith("_") or isinstance(value, types.ModuleType) or value in record_classes(module):
            continue
        if getattr(value, "__module__", None) not in ("dataclasses", "typing"):
            raise StubError(f"module attribute {name} = {value!r} has no place in the stub")


def reexported_modules(module):
    """(name, module) of the modules the module binds as public names, in order."""
    return [
        (name, value)
        for name, value in vars(module).items()
        if isinstance(value, types.ModuleType) and not name.startswith("_")
    ]


def own_members(cls, function_type):
    """(name, kind, function, docstring) of the members the record defines itself."""
    members = []
    for name, value in vars(cls).items():
        if isinstance(value, property):
            members.append((name, "property", value.fget, value.__doc__))
        elif isinstance(value, function_type):
            members.append((name, "method", value, value.__doc__))
        elif isinstance(value, types.FunctionType):
            if name not in DATACLASS_MADE:
                raise StubError(f"{cls.__name__}.{name} is a plain function, not one of the module's")
        elif isinstance(value, (classmethod, staticmethod)) or (
            callable(value) and not isinstance(value, type)
        ):
            raise StubError(f"{cls.__name__}.{name}: unexpected member {value!r}")
    return members


def numpydoc_parameters(doc):
    """{name: type text} of the "Parameters" section of a numpydoc docstring."""
    lines = inspect.cleandoc(doc or "").split("\n")
    try:
        start = lines.index("Parameters") + 2
    except ValueError:
        return {}
    found = {}
    for number in range(start, len(lines)):
        line = lines[number]
        if number + 1 < len(lines) and re.fullmatch(r"-+", lines[number + 1]):
            break  # the next section's heading
        match = re.fullmatch(r"(\w+) : (.+)", line)
        if match:
            found[match[1]] = match[2]
    return found


def documented_annotation(text, where):
    """The annotation a numpydoc type line ("tuple of (float, float), optional") stands for."""
    match = re.fullmatch(r"(.+?)(, optional)?(, default .+)?", text)
    annotation = documented_base(match[1], where)
    return f"Optional[{annotation}]" if match[2] else annotation


def documented_base(text, where):
    if text in DOC_TYPES:
        return DOC_TYPES[text]
    tuple_of = re.fullmatch(r"tuple of \((.+)\)", text)
    if tuple_of:
        items = [documented_base(item.strip(), where) for item in tuple_of[1].split(",")]
        return f"Tuple[{', '.join(items)}]"
    try:
        ast.parse(text, mode="eval")
    except SyntaxError:
        raise StubError(f"{where}: cannot read the type {text!r}") from None
    return text


# ---------------------------------------------------------------- writing


class Writer:
    """Collects the stub's lines and the names its annotations use."""

    def __init__(self, module):
        self.module = module
        self.known = {cls.__name__ for cls in record_classes(module)}
        self.known |= {name for name, _ in reexported_modules(module)}
        self.typing_names = set()
        self.imports = set()

    def annotation(self, text, where):
        """`text`, after checking that every name in it can be resolved by the stub."""
        try:
            tree = ast.parse(text, mode="eval")
        except SyntaxError:
            raise StubError(f"{where}: annotation {text!r} is not an expression") from None
        for node in ast.walk(tree):
            if not isinstance(node, ast.Name) or node.id in self.known:
                continue
            if node.id in NAME_IMPORTS:
                self.imports.add(NAME_IMPORTS[node.id])
            elif hasattr(typing, node.id) and node.id not in vars(builtins):
                self.typing_names.add(node.id)
            elif node.id not in vars(builtins):
                raise StubError(f"{where}: unknown name {node.id!r} in {text!r}")
        return text

    def parameter(self, name, annotation, default, where):
        text = f"{name}: {self.annotation(annotation, where)}"
        return text if default is inspect.Parameter.empty else f"{text} = {default}"

    # ------------------------------------------------------------ a record

    def record(self, cls):
        function_type = type(self.module_function(cls))
        lines = [self.decorator(cls), f"class {cls.__name__}:"]
        lines.append(docstring(cls.__doc__, INDENT))
        lines.append("")
        fields = dataclasses.fields(cls)
        for f in fields:
            default = field_default(f)
            tail = "" if default is inspect.Parameter.empty else f" = {default}"
            lines.append(f"{INDENT}{f.name}: {self.annotation(f.type, cls.__name__)}{tail}")
        if cls.__hash__ is None:
            self.typing_names.add("ClassVar")
            lines.append(f"{INDENT}# Instances compare by value and are unhashable.")
            lines.append(f"{INDENT}__hash__: ClassVar[None]  # type: ignore[assignment]")
        lines += self.constructor(cls, fields)
        for name, kind, function, doc in own_members(cls, function_type):
            lines += self.member(cls, name, kind, function, doc)
        return lines

    @staticmethod
    def module_function(record):
        """One of the module's own functions, found through the record's members."""
        for value in vars(record).values():
            function = value.fget if isinstance(value, property) else value
            if callable(function) and not isinstance(function, (type, types.FunctionType)):
                return function
        raise StubError(f"{record.__name__} has no method of the module's own")

    @staticmethod
    def decorator(record):
        params = record.__dataclass_params__
        defaults = inspect.signature(dataclasses.dataclass).parameters
        changed = [
            f"{name}={getattr(params, name)!r}"
            for name in ("init", "repr", "eq", "order", "unsafe_hash", "frozen")
            if getattr(params, name) != defaults[name].default
        ]
        return f"@dataclass({', '.join(changed)})" if changed else "@dataclass"

    def constructor(self, cls, fields):
        """An explicit __init__, written only where it differs from the generated one."""
        if "__post_init__" not in vars(cls):
            return []
        converted = [f.name for f in fields if f.init and f.type == CONVERTED_ANNOTATION]
        if not converted:
            return []
        by_name = {f.name: f for f in fields}
        parts = ["self"]
        for p in list(inspect.signature(cls.__init__).parameters.values())[1:]:
            if p.kind is not inspect.Parameter.POSITIONAL_OR_KEYWORD:
                raise StubError(f"{cls.__name__}.__init__: parameter {p.name} is {p.kind.description}")
            annotation = CONVERTED_PARAMETER if p.name in converted else by_name[p.name].type
            parts.append(self.parameter(p.name, annotation, field_default(by_name[p.name]), cls.__name__))
        listed = ", ".join(converted[:-1]) + " and " + converted[-1] if len(converted) > 1 else converted[0]
        note = (
            f"{INDENT}# __post_init__ passes {listed} through np.asarray, so the constructor\n"
            f"{INDENT}# accepts anything array-like for them."
        )
        return [note, *wrap_call("def __init__", parts, " -> None: ...", INDENT)]

    def member(self, cls, name, kind, function, doc):
        where = f"{cls.__name__}.{name}"
        signature = inspect.signature(function)
        documented = numpydoc_parameters(doc)
        parts = []
        for number, p in enumerate(signature.parameters.values()):
            if p.kind is not inspect.Parameter.POSITIONAL_OR_KEYWORD:
                raise StubError(f"{where}: parameter {p.name} is {p.kind.description}")
            if number == 0:
                parts.append(p.name)
                continue
            annotation = p.annotation
            if annotation is inspect.Parameter.empty:
                if p.name not in documented:
                    raise StubError(f"{where}: parameter {p.name} has neither annotation nor documented type")
                annotation = documented_annotation(documented[p.name], where)
            elif not isinstance(annotation, str):
                raise StubError(f"{where}: annotation of {p.name} is not a string")
            default = inspect.Parameter.empty if p.default is inspect.Parameter.empty else literal(p.default)
            parts.append(self.parameter(p.name, annotation, default, where))
        lines = []
        returns = signature.return_annotation
        if returns is inspect.Signature.empty:
            if (cls.__name__, name) not in RETURNS:
                raise StubError(f"{where} has no return annotation")
            returns, note = RETURNS[cls.__name__, name]
            lines.append(f"{INDENT}# {note}")
        elif (cls.__name__, name) in RETURNS:
            raise StubError(f"{where} is annotated now: drop it from RETURNS")
        returns = self.annotation(returns, where)
        if kind == "property":
            lines.append(f"{INDENT}@property")
        tail = f" -> {returns}:" + ("" if doc else " ...")
        lines += wrap_call(f"def {name}", parts, tail, INDENT)
        if doc:
            lines.append(docstring(doc, INDENT * 2))
        return lines

    # ------------------------------------------------------------ the file

    def header(self):
        """Imports of what the classes use, then the module's re-exported modules in order."""
        exports, needed = [], set(self.imports)
        for name, value in reexported_modules(self.module):
            full = value.__name__
            parent, _, last = full.rpartition(".")
            if full == name:
                exports.append(f"import {name} as {name}")
            elif parent and last == name:
                exports.append(f"from {parent} import {name} as {name}")
            else:
                needed.add(f"import {full}")
                exports.append(f"{name} = {full}")
        plain = sorted(line for line in needed if line.startswith("import "))
        froms = sorted(line for line in needed if line.startswith("from "))
        lines = [
            docstring(self.module.__doc__, ""),
            "",
            "# Generated by tools/make_stub.py from the built module: change the",
            "# module and run the script instead of editing this file.",
            "# The module also binds dataclass, field and the typing names it imports;",
            "# they are not re-exported here, being the standard library's own objects.",
            "from dataclasses import dataclass",
        ]
        if self.typing_names:
            lines.append(f"from typing import {', '.join(sorted(self.typing_names))}")
        lines += ["", *plain, *froms]
        if exports:
            # ``import numpy as np`` would not re-export np from a stub; ``np = numpy`` does.
            lines += ["", "# Re-exported, in the order the module binds them.", *exports]
        return lines


def field_default(f):
    """The default's text, ``...`` for a default factory, or empty for a required field."""
    if f.default is not dataclasses.MISSING:
        return literal(f.default)
    if f.default_factory is not dataclasses.MISSING:
        return "..."
    return inspect.Parameter.empty


def generate(module):
    """The text of the stub for `module`."""
    check_other_names(module)
    writer = Writer(module)
    body = []
    for cls in record_classes(module):
        body += ["", *writer.record(cls)]
    return "\n".join(writer.header() + body) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument(
        "--check", action="store_true", help="compare instead of writing; exit 1 if they differ"
    )
    parser.add_argument("--output", type=Path, default=STUB, help=f"the stub file (default: {STUB})")
    args = parser.parse_args(argv)
    try:
        module = importlib.import_module(MODULE)
        text = generate(module)
    except StubError as error:
        print(f"make_stub: {error}", file=sys.stderr)
        return 2
    current = args.output.read_text(encoding="utf-8") if args.output.exists() else ""
    if not args.check:
        lines = text.count("\n")
        if current == text:
            print(f"{args.output}: unchanged, {lines} lines from {module.__file__}")
            return 0
        args.output.write_text(text, encoding="utf-8")
        print(f"{args.output}: written, {lines} lines from {module.__file__}")
        return 0
    if current == text:
        return 0
    sys.stdout.writelines(
        difflib.unified_diff(
            current.splitlines(keepends=True),
            text.splitlines(keepends=True),
            f"{args.output} (committed)",
            f"{args.output} (from {MODULE})",
        )
    )
    print(f"{args.output} is stale: run tools/make_stub.py", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
