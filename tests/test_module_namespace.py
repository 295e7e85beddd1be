"""What the extension module vorlane.kestrin.mesh holds once imported.

Its docstring and import attributes (no ``__path__``: it is no package), the
names it binds (the library objects its body imports, then its four classes,
in binding order), no module-level function, and each class bound under its
own name with its module's dotted name.
"""

import dataclasses
import types
import typing

import numpy
import scipy.sparse
from texts import CLASS_NAMES, IMPORTED_NAMES, MODULE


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
