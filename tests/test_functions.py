"""The record classes as data classes, and the function objects of their members.

Every record class is a plain class decorated by ``dataclasses.dataclass``
with string annotations, read-only attributes as ``property`` objects and
members that behave like ordinary Python functions: metadata, binding,
signatures, ``help()``, pickling and copying.  The extension's own function
type adds its argument-checking messages and the integer result rule of the
count properties.
"""

import copy
import dataclasses
import fractions
import gc
import inspect
import pickle
import pydoc
import re
import sys
import types
import typing

import numpy as np
import plain_model
import pytest
from fresh_interpreters import run_child
from python_behaviour import (
    dataclass_equality,
    dataclass_namespace,
    equality,
    function_help,
    help_indent,
    help_returns,
)
from records import make_record
from scipy import sparse
from stand_ins import ShapeOnly
from texts import ANNOTATIONS, CLASS_BODY, CLASS_NAMES, docstring

PLOT_PARAMETERS = [
    ("locs", None),
    ("ax", None),
    ("title", ""),
    ("show", True),
    ("mesh_color", "#94a3b8"),
    ("vertex_color", "#64748b"),
    ("data_color", "#e11d48"),
    ("mesh_linewidth", 0.3),
    ("mesh_alpha", 0.6),
    ("vertex_size", 1.5),
    ("vertex_alpha", 0.5),
    ("data_size", 50),
    ("figsize", (10, 10)),
]

# (class, member, kind, return annotation or None, docstring or None); the
# two default factories of KsMesh are named after the field they fill.
MEMBERS = [
    ("KsSegment", "__post_init__", "method", "None", None),
    ("KsSegment", "n_vertices", "property", "int", docstring("KsSegment.n_vertices")),
    ("KsSegment", "n_edges", "property", "int", docstring("KsSegment.n_edges")),
    ("KsSegment", "to_dict", "method", "Dict[str, Any]", docstring("KsSegment.to_dict")),
    ("KsMesh", "<lambda>:vv", "factory", None, None),
    ("KsMesh", "<lambda>:tt", "factory", None, None),
    ("KsMesh", "__post_init__", "method", "None", None),
    ("KsMesh", "n", "property", "int", docstring("KsMesh.n")),
    ("KsMesh", "n_triangle", "property", "int", docstring("KsMesh.n_triangle")),
    ("KsMesh", "n_edge", "property", "int", docstring("KsMesh.n_edge")),
    ("KsMesh", "dim", "property", "int", docstring("KsMesh.dim")),
    ("KsMesh", "bbox", "property", "Dict[str, Tuple[float, float]]", docstring("KsMesh.bbox")),
    ("KsMesh", "to_dict", "method", "Dict[str, Any]", docstring("KsMesh.to_dict")),
    ("KsMesh", "summary", "method", "str", docstring("KsMesh.summary")),
    ("KsMesh", "plot", "method", None, docstring("KsMesh.plot")),
    ("KsMesh", "__repr__", "method", "str", None),
    ("KsEvaluator", "n_grid", "property", "int", docstring("KsEvaluator.n_grid")),
    ("KsEvaluator", "shape", "property", "Tuple[int, int]", docstring("KsEvaluator.shape")),
    ("KsEvaluator", "to_dict", "method", "Dict[str, Any]", docstring("KsEvaluator.to_dict")),
    ("KsEvaluator", "summary", "method", "str", docstring("KsEvaluator.summary")),
    ("KsEvaluator", "__repr__", "method", "str", None),
    ("KsFEM", "n", "property", "int", docstring("KsFEM.n")),
    ("KsFEM", "n_triangle", "property", "int", docstring("KsFEM.n_triangle")),
    ("KsFEM", "to_dict", "method", "Dict[str, Any]", docstring("KsFEM.to_dict")),
    ("KsFEM", "summary", "method", "str", docstring("KsFEM.summary")),
    ("KsFEM", "__repr__", "method", "str", None),
]

ONE_PARAMETER = [row for row in MEMBERS if row[2] in ("method", "property") and row[1] != "plot"]


def member_id(row):
    return f"{row[0]}.{row[1]}"


def member_function(module, class_name, member):
    """The function object behind a member: the getter of a property, the factory of a field."""
    cls = getattr(module, class_name)
    if member.startswith("<lambda>:"):
        return cls.__dataclass_fields__[member.split(":")[1]].default_factory
    value = vars(cls)[member]
    return value.fget if isinstance(value, property) else value


def bare_name(member):
    return member.split(":")[0]


# --- the member table ----------------------------------------------------------------


@pytest.mark.parametrize("row", MEMBERS, ids=member_id)
def test_function_metadata(impl, row):
    class_name, member, kind, annotation, doc = row
    function = member_function(impl, class_name, member)
    assert function.__name__ == bare_name(member)
    assert function.__qualname__ == f"{class_name}.{bare_name(member)}"
    assert function.__module__ == impl.KsMesh.__module__
    assert function.__doc__ == doc
    assert type(function.__annotations__) is dict
    assert function.__annotations__ == ({} if annotation is None else {"return": annotation})
    assert function.__globals__ is vars(impl)
    if member == "plot":
        assert function.__defaults__ == tuple(default for _, default in PLOT_PARAMETERS)
        assert [type(default) for default in function.__defaults__] == [
            type(default) for _, default in PLOT_PARAMETERS
        ]
        assert [type(size) for size in function.__defaults__[-1]] == [int, int]
    else:
        assert function.__defaults__ is None


def both_members(mesh, row):
    """The function behind the member ``row`` in the extension and in the plain model."""
    return member_function(mesh, *row[:2]), member_function(plain_model, *row[:2])


def outcome_of(action):
    """What ``action()`` returns, or the type and text of the exception it raises."""
    try:
        return "returned", action()
    except Exception as error:  # noqa: BLE001 - the outcome is compared, whatever it is
        return type(error), str(error)


@pytest.mark.skipif(sys.version_info < (3, 12), reason="functions have __type_params__ from 3.12 on")
@pytest.mark.parametrize("row", MEMBERS, ids=member_id)
def test_type_params_as_on_a_plain_function(mesh, row):
    outcomes = []
    for function in both_members(mesh, row):
        before = function.__type_params__
        params = (typing.TypeVar("T"),)
        try:
            function.__type_params__ = params
            set_ = function.__type_params__ is params
            errors = [outcome_of(lambda: setattr(function, "__type_params__", value)) for value in ([], None)]
            errors.append(outcome_of(lambda: delattr(function, "__type_params__")))
        finally:
            function.__type_params__ = before
        outcomes.append((before, set_, errors, function.__type_params__))
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][:2] == ((), True)


ANNOTATION_FORMATS = range(1, 5)  # annotationlib.Format: VALUE to STRING


@pytest.mark.skipif(sys.version_info < (3, 14), reason="functions have __annotate__ from 3.14 on")
@pytest.mark.parametrize("row", MEMBERS, ids=member_id)
def test_annotate_as_on_a_plain_function(mesh, row):
    import annotationlib  # noqa: PLC0415 - from 3.14 on

    annotation = row[3]
    seen = []
    for function in both_members(mesh, row):
        annotate = function.__annotate__
        assert function.__annotate__ is annotate
        if annotate is None:
            seen.append(None)
            continue
        assert annotate(1) is not annotate(1)
        assert annotate.__module__ == function.__module__
        assert annotate.__globals__ is function.__globals__
        seen.append(
            (
                annotate.__name__,
                annotate.__qualname__,
                str(inspect.signature(annotate)),
                [outcome_of(lambda: annotate(format)) for format in ANNOTATION_FORMATS],
                [annotate(format) for format in (1, 2)],
                [annotationlib.get_annotations(function, format=format) for format in (1, 3, 4)],
                [inspect.get_annotations(function, eval_str=False), annotationlib.get_annotations(annotate)],
            )
        )
    assert seen[0] == seen[1]
    if annotation is None:
        assert seen[0] is None
    else:
        assert seen[0][4] == [{"return": annotation}] * 2
        assert seen[0][5] == [{"return": annotation}] * 3


ANNOTATE_STEPS = """
import vorlane.kestrin.mesh as extension
import plain_model

def outcome(action):
    try:
        value = action()
    except Exception as error:
        return type(error).__name__, str(error)
    return value if value is None or type(value) is dict else type(value).__name__

for impl in (extension, plain_model):
    summary, to_dict, n = impl.KsMesh.summary, impl.KsFEM.to_dict, impl.KsEvaluator.n_grid.fget
    print([
        outcome(lambda: setattr(summary, "__annotate__", None)),
        outcome(lambda: summary.__annotations__),
        outcome(lambda: to_dict.__annotations__),
        outcome(lambda: setattr(to_dict, "__annotate__", None)),
        outcome(lambda: to_dict.__annotations__),
        outcome(lambda: setattr(to_dict, "__annotate__", lambda format: {"x": format})),
        outcome(lambda: to_dict.__annotations__),
        outcome(lambda: setattr(to_dict, "__annotate__", lambda format: [format])),
        outcome(lambda: to_dict.__annotations__),
        outcome(lambda: setattr(n, "__annotations__", {"y": "int"})),
        outcome(lambda: n.__annotate__),
        outcome(lambda: delattr(n, "__annotations__")),
        outcome(lambda: n.__annotate__),
        outcome(lambda: n.__annotations__),
        outcome(lambda: setattr(n, "__annotate__", 1)),
        outcome(lambda: delattr(n, "__annotate__")),
    ])
"""


@pytest.mark.skipif(sys.version_info < (3, 14), reason="functions have __annotate__ from 3.14 on")
def test_annotate_and_annotations_replace_each_other_as_on_a_plain_function():
    # in a child: the steps change the functions for good
    extension_steps, model_steps = run_child(ANNOTATE_STEPS).splitlines()
    assert extension_steps == model_steps
    assert "'return': 'str'" not in extension_steps  # the annotations made from None are empty
    assert "{'x': 1}" in extension_steps


def test_functions_belong_to_the_extension_module(mesh):
    for class_name, member, *_ in MEMBERS:
        assert member_function(mesh, class_name, member).__module__ == "vorlane.kestrin.mesh"


@pytest.mark.parametrize("row", [row for row in MEMBERS if row[2] == "property"], ids=member_id)
def test_properties_are_read_only_getters(impl, row):
    class_name, member, _, _, doc = row
    cls = getattr(impl, class_name)
    attribute = vars(cls)[member]
    assert type(attribute) is property
    assert attribute.__doc__ == doc
    assert attribute.fset is None and attribute.fdel is None
    record = make_record(impl, class_name)
    with pytest.raises(AttributeError):
        setattr(record, member, 1)
    with pytest.raises(AttributeError):
        delattr(record, member)
    assert member not in vars(record)


# --- class objects -------------------------------------------------------------------

CLASS_DEFAULTS = {
    "KsSegment": {"is_bnd": True, "grp": None, "crs": None},
    "KsMesh": {"manifold": "R2", "crs": None, "_r_mesh": None},
    "KsEvaluator": {},
    "KsFEM": {"order": 2, "g2": None},
}


@pytest.mark.parametrize("class_name", CLASS_NAMES)
def test_class_namespace_order(impl, class_name):
    assert list(vars(getattr(impl, class_name))) == dataclass_namespace(CLASS_BODY[class_name])


@pytest.mark.parametrize("class_name", CLASS_NAMES)
def test_plain_class_with_string_annotations(impl, class_name):
    cls = getattr(impl, class_name)
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__mro__ == (cls, object)
    assert cls.__qualname__ == class_name
    assert "__slots__" not in vars(cls)
    annotations = vars(cls)["__annotations__"]
    assert type(annotations) is dict
    assert list(annotations.items()) == list(ANNOTATIONS[class_name].items())
    defaults = {name: vars(cls)[name] for name in ANNOTATIONS[class_name] if name in vars(cls)}
    assert defaults == CLASS_DEFAULTS[class_name]
    assert all(type(value) is type(CLASS_DEFAULTS[class_name][name]) for name, value in defaults.items())


def test_classes_module_is_the_dotted_name(mesh):
    for class_name in CLASS_NAMES:
        assert getattr(mesh, class_name).__module__ == "vorlane.kestrin.mesh"


def test_type_hints_resolve_against_the_module_namespace(impl):
    hints = {name: typing.get_type_hints(getattr(impl, name)) for name in CLASS_NAMES}
    assert hints["KsSegment"] == {
        "loc": np.ndarray,
        "idx": np.ndarray,
        "is_bnd": bool,
        "grp": typing.Optional[np.ndarray],
        "crs": typing.Optional[str],
    }
    assert hints["KsMesh"] == {
        "loc": np.ndarray,
        "tv": np.ndarray,
        "vv": np.ndarray,
        "tt": np.ndarray,
        "segm_bnd": typing.List[impl.KsSegment],
        "segm_int": typing.List[impl.KsSegment],
        "manifold": str,
        "crs": typing.Optional[str],
        "meta": typing.Dict[str, typing.Any],
        "_r_mesh": typing.Any,
    }
    assert hints["KsEvaluator"] == {
        "x": np.ndarray,
        "y": np.ndarray,
        "proj_A": sparse.csr_matrix,
        "xlim": typing.Tuple[float, float],
        "ylim": typing.Tuple[float, float],
        "dims": typing.Tuple[int, int],
        "lattice_loc": np.ndarray,
    }
    assert hints["KsFEM"] == {
        "c0": np.ndarray,
        "c1": sparse.csr_matrix,
        "g1": sparse.csr_matrix,
        "va": np.ndarray,
        "ta": np.ndarray,
        "order": int,
        "g2": typing.Optional[sparse.csr_matrix],
    }
    # the annotations themselves stay strings
    assert all(
        type(value) is str for name in CLASS_NAMES for value in getattr(impl, name).__annotations__.values()
    )


@pytest.mark.parametrize("class_name", CLASS_NAMES)
def test_dataclass_applied_with_default_options(impl, class_name):
    cls = getattr(impl, class_name)
    fields = list(ANNOTATIONS[class_name])
    assert cls.__match_args__ == tuple(fields)
    assert [field.name for field in dataclasses.fields(cls)] == fields
    assert all(not field.kw_only for field in dataclasses.fields(cls))
    params = cls.__dataclass_params__
    assert (params.init, params.repr, params.eq, params.order, params.unsafe_hash, params.frozen) == (
        True, True, True, False, False, False,
    )  # fmt: skip
    for generated in ["__init__", "__eq__"]:
        function = vars(cls)[generated]
        assert type(function) is types.FunctionType
        assert function.__qualname__ == f"{class_name}.{generated}"
        assert function.__code__.co_filename == "<string>"  # compiled by dataclasses
    assert list(inspect.signature(cls).parameters) == fields
    assert not any(name in vars(cls) for name in ["__lt__", "__le__", "__gt__", "__ge__", "__setattr__"])


def test_generated_repr_only_where_the_class_has_none(impl):
    generated = vars(impl.KsSegment)["__repr__"]
    assert type(generated) is types.FunctionType
    assert generated.__qualname__ == "KsSegment.__repr__"
    assert generated.__wrapped__.__code__.co_filename == "<string>"
    for class_name in ["KsMesh", "KsEvaluator", "KsFEM"]:
        own = vars(getattr(impl, class_name))["__repr__"]
        assert type(own) is type(impl.KsSegment.to_dict)
        assert own.__qualname__ == f"{class_name}.__repr__"


def test_mesh_field_declarations(impl):
    fields = {field.name: field for field in dataclasses.fields(impl.KsMesh)}
    assert fields["vv"].default_factory is not fields["tt"].default_factory
    assert fields["segm_bnd"].default_factory is list
    assert fields["segm_int"].default_factory is list
    assert fields["meta"].default_factory is dict
    assert (fields["_r_mesh"].default, fields["_r_mesh"].repr) == (None, False)
    assert fields["manifold"].default == "R2" and fields["crs"].default is None


@pytest.mark.parametrize("class_name", CLASS_NAMES)
def test_records_are_unhashable(impl, class_name):
    cls = getattr(impl, class_name)
    assert cls.__hash__ is None
    with pytest.raises(TypeError):
        hash(make_record(impl, class_name))


def test_equality_with_shared_arrays_and_equal_other_fields(impl):
    # The generated __eq__ compares as a data class made on the spot with the
    # same field values does: equal up to 3.12 (the tuples of the fields are
    # compared, identity first), NumPy's ambiguous truth value from 3.13 on
    # (field by field with ==).
    loc = np.array([[0.0, 0.0], [1.0, 0.0]])
    idx = np.array([[0, 1]], dtype=np.int64)
    tv = np.array([[0, 1, 1]], dtype=np.int64)
    vv = np.empty((0, 2), dtype=np.int64)
    tt = np.empty((0, 3), dtype=np.int64)
    pairs = [
        (impl.KsSegment(loc, idx, crs="a"), impl.KsSegment(loc, idx, crs="a")),
        (impl.KsSegment(loc, idx, crs="a"), impl.KsSegment(loc, idx, crs="b")),
        (impl.KsMesh(loc, tv, vv, tt), impl.KsMesh(loc, tv, vv, tt)),
        # single-element arrays compare by value
        (impl.KsSegment([[1.0]], [[0]]), impl.KsSegment([[1.0]], [[0]])),
        (impl.KsSegment([[1.0]], [[0]]), impl.KsSegment([[2.0]], [[0]])),
    ]
    outcomes = [equality(first, second) for first, second in pairs]
    assert outcomes == [dataclass_equality(first, second) for first, second in pairs]
    assert outcomes[-2:] == [True, False]
    if sys.version_info < (3, 13):
        assert outcomes == [True, False, True, True, False]


def test_equality_of_distinct_multi_element_arrays_is_ambiguous(impl):
    first = impl.KsSegment([[0.0, 0.0], [1.0, 0.0]], [[0, 1]])
    second = impl.KsSegment([[0.0, 0.0], [1.0, 0.0]], [[0, 1]])
    with pytest.raises(ValueError, match="truth value of an array with more than one element is ambiguous"):
        first == second  # noqa: B015


def test_a_record_never_equals_an_object_of_another_class(impl):
    loc = np.array([[0.0, 0.0]])
    idx = np.array([[0, 0]], dtype=np.int64)
    segment = impl.KsSegment(loc, idx)
    subclass = type("Sub", (impl.KsSegment,), {})
    assert segment != subclass(loc, idx)
    assert subclass(loc, idx) != segment
    assert segment != (loc, idx, True, None, None)
    assert impl.KsMesh(loc, idx) != segment
    assert (segment == "segment") is False
    assert segment.__eq__(object()) is NotImplemented


def test_match_statement_uses_the_field_order(impl):
    match impl.KsSegment([[0.0, 0.0]], [[0, 0]], False, None, "crs"):
        case impl.KsSegment(loc, idx, is_bnd, grp, crs):
            assert (loc.shape, idx.shape, is_bnd, grp, crs) == ((1, 2), (1, 2), False, None, "crs")
        case _:
            pytest.fail("positional class pattern did not match")


# --- binding -------------------------------------------------------------------------


@pytest.mark.parametrize("row", [row for row in MEMBERS if row[2] == "method"], ids=member_id)
def test_methods_bind_like_python_functions(impl, row):
    class_name, member = row[:2]
    cls = getattr(impl, class_name)
    function = vars(cls)[member]
    record = make_record(impl, class_name)
    bound = getattr(record, member)
    assert type(bound) is types.MethodType
    assert bound.__func__ is function
    assert bound.__self__ is record
    assert getattr(cls, member) is function
    assert function.__get__(None, cls) is function
    rebound = function.__get__(record, cls)
    assert type(rebound) is types.MethodType and rebound.__func__ is function and rebound.__self__ is record


@pytest.mark.parametrize("row", [row for row in MEMBERS if row[2] == "property"], ids=member_id)
def test_property_getter_is_the_function_itself(impl, row):
    class_name, member = row[:2]
    cls = getattr(impl, class_name)
    getter = getattr(cls, member).fget
    assert type(getter) is type(impl.KsSegment.to_dict)
    assert getter.__get__(None, cls) is getter
    record = make_record(impl, class_name)
    assert getter(record) == getattr(record, member)


def test_method_calls_through_attribute_and_getattr_agree(impl):
    segment = make_record(impl, "KsSegment")
    mesh = make_record(impl, "KsMesh")
    direct = segment.to_dict()
    through_getattr = getattr(segment, "to_dict")()
    assert list(direct) == list(through_getattr) == ["loc", "idx", "is_bnd"]
    assert direct["loc"] is through_getattr["loc"] is segment.loc
    assert direct["idx"] is through_getattr["idx"] is segment.idx
    assert mesh.summary() == getattr(mesh, "summary")() == impl.KsMesh.summary(mesh)
    assert repr(mesh) == mesh.__repr__() == "KsMesh(n=3, n_triangle=1, manifold='R2')"


# --- argument checking ---------------------------------------------------------------


@pytest.mark.parametrize("row", ONE_PARAMETER, ids=member_id)
def test_one_parameter_argument_errors(mesh, row):
    class_name, member = row[:2]
    function = member_function(mesh, class_name, member)
    record = make_record(mesh, class_name)
    cases = [
        (lambda: function(record, 1), f"{member}() takes exactly 1 positional argument (2 given)"),
        (
            lambda: function(record, record, record),
            f"{member}() takes exactly 1 positional argument (3 given)",
        ),
        (lambda: function(), f"{member}() takes exactly 1 positional argument (0 given)"),
        (lambda: function(record, x=1), f"{member}() got an unexpected keyword argument 'x'"),
        (lambda: function(x=1), f"{member}() got an unexpected keyword argument 'x'"),
        (
            lambda: function(record, self=record),
            f"{member}() got multiple values for keyword argument 'self'",
        ),
        (lambda: function(record, 1, x=1), f"{member}() takes exactly 1 positional argument (2 given)"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message


def test_argument_errors_through_the_instance_and_the_class(mesh):
    segment = make_record(mesh, "KsSegment")
    cases = [
        (lambda: segment.to_dict(1), "to_dict() takes exactly 1 positional argument (2 given)"),
        (lambda: mesh.KsSegment.to_dict(), "to_dict() takes exactly 1 positional argument (0 given)"),
        (lambda: segment.to_dict(x=1), "to_dict() got an unexpected keyword argument 'x'"),
        (lambda: mesh.KsSegment.to_dict(x=1), "to_dict() got an unexpected keyword argument 'x'"),
        (lambda: segment.to_dict(self=segment), "to_dict() got multiple values for keyword argument 'self'"),
        (
            lambda: mesh.KsMesh.n.fget(make_record(mesh, "KsMesh"), 1),
            "n() takes exactly 1 positional argument (2 given)",
        ),
        (lambda: mesh.KsMesh.bbox.fget(), "bbox() takes exactly 1 positional argument (0 given)"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message


@pytest.mark.parametrize("row", ONE_PARAMETER, ids=member_id)
def test_self_by_keyword_is_accepted(impl, row):
    class_name, member = row[:2]
    function = member_function(impl, class_name, member)
    record = make_record(impl, class_name)
    by_keyword = function(self=record)
    by_position = function(record)
    if member == "to_dict":
        assert list(by_keyword) == list(by_position)
        first_field = next(iter(ANNOTATIONS[class_name]))
        assert by_keyword[first_field] is by_position[first_field] is getattr(record, first_field)
    elif member == "__post_init__":
        assert by_keyword is None and by_position is None
    else:
        assert by_keyword == by_position


@pytest.mark.parametrize("row", ONE_PARAMETER, ids=member_id)
def test_non_string_keywords_are_rejected_by_the_interpreter(impl, row):
    class_name, member = row[:2]
    function = member_function(impl, class_name, member)
    record = make_record(impl, class_name)
    with pytest.raises(TypeError, match="^keywords must be strings$"):
        function(**{1: 2})
    with pytest.raises(TypeError, match="^keywords must be strings$"):
        function(record, **{1: 2})


@pytest.mark.parametrize("field_name, shape", [("vv", (0, 2)), ("tt", (0, 3))])
def test_default_factories_take_no_arguments(impl, field_name, shape):
    factory = impl.KsMesh.__dataclass_fields__[field_name].default_factory
    first, second = factory(), factory(**{})
    for made in (first, second):
        assert type(made) is np.ndarray and made.shape == shape and made.dtype == np.int64
    assert first is not second
    for call in (lambda: factory(1), lambda: factory(None), lambda: factory(x=1), lambda: factory(self=1)):
        with pytest.raises(TypeError):
            call()


# --- integer results -----------------------------------------------------------------


class Opaque:
    """A value that is no number."""


class BigInt(int):
    """An int subclass: not an exact int."""


LongNamed = type("L" * 250, (), {})

# (class, property, field read, shape of the stand-in with the value where the property reads it)
COUNT_SOURCES = [
    ("KsSegment", "n_vertices", "loc", lambda value: (value,)),
    ("KsSegment", "n_edges", "idx", lambda value: (value, 2)),
    ("KsMesh", "n", "loc", lambda value: (value, 2)),
    ("KsMesh", "n_triangle", "tv", lambda value: (value, 3)),
    ("KsMesh", "n_edge", "vv", lambda value: (value, 2)),
    ("KsMesh", "dim", "loc", lambda value: (3, value)),
]


def count_of(impl, class_name, prop, field, shape_with, value):
    record = make_record(impl, class_name)
    setattr(record, field, ShapeOnly(shape_with(value)))
    return getattr(record, prop)


def mesh_vertex_count(impl, value):
    return count_of(impl, "KsMesh", "n", "loc", lambda v: (v, 2), value)


@pytest.mark.parametrize("source", COUNT_SOURCES, ids=lambda source: f"{source[0]}.{source[1]}")
def test_every_count_property_applies_the_integer_rule(impl, source):
    converted = count_of(impl, *source, np.int64(7))
    assert type(converted) is int and converted == 7
    truncated = count_of(impl, *source, -2.9)
    assert type(truncated) is int and truncated == -2
    assert count_of(impl, *source, None) is None
    big = 10**30
    assert count_of(impl, *source, big) is big
    for value, type_name in [("3", "str"), ([3], "list")]:
        with pytest.raises(TypeError) as info:
            count_of(impl, *source, value)
        assert str(info.value) == f"Expected int, got {type_name}"


@pytest.mark.parametrize(
    "value, expected",
    [
        (np.int32(-4), -4),
        (np.uint8(200), 200),
        (True, 1),
        (BigInt(12), 12),
        (2.9, 2),
        (np.float32(5.5), 5),
        (fractions.Fraction(7, 2), 3),
        (np.array(4), 4),
    ],
    ids=repr,
)
def test_other_numbers_become_python_ints(impl, value, expected):
    result = mesh_vertex_count(impl, value)
    assert type(result) is int
    assert result == expected


@pytest.mark.parametrize(
    "value, type_name",
    [
        (b"3", "bytes"),
        ((3,), "tuple"),
        (np.str_("3"), "numpy.str_"),
        (Opaque(), "Opaque"),
        (LongNamed(), "L" * 200),
    ],
    ids=["bytes", "tuple", "numpy.str_", "class", "long-type-name"],
)
def test_non_numbers_are_rejected_with_their_type_name(impl, value, type_name):
    with pytest.raises(TypeError) as info:
        mesh_vertex_count(impl, value)
    assert str(info.value) == f"Expected int, got {type_name}"


@pytest.mark.parametrize(
    "value, error, message",
    [
        (
            1 + 2j,
            TypeError,
            "int() argument must be a string, a bytes-like object or a real number, not 'complex'",
        ),
        (float("nan"), ValueError, "cannot convert float NaN to integer"),
        (float("inf"), OverflowError, "cannot convert float infinity to integer"),
    ],
    ids=["complex", "nan", "inf"],
)
def test_count_conversion_errors_come_from_int(impl, value, error, message):
    with pytest.raises(error) as info:
        mesh_vertex_count(impl, value)
    assert str(info.value) == message


def test_length_based_counts_are_python_ints(impl):
    evaluator = make_record(impl, "KsEvaluator")
    evaluator.x, evaluator.y = [0.0, 1.0, 2.0], np.arange(4)
    fem = make_record(impl, "KsFEM")
    fem.c0, fem.ta = np.ones(5, dtype=np.int8), (1.0, 2.0)
    counts = [evaluator.n_grid, fem.n, fem.n_triangle]
    assert counts == [12, 5, 2]
    assert [type(count) for count in counts] == [int, int, int]


# --- introspection -------------------------------------------------------------------


@pytest.mark.parametrize("row", MEMBERS, ids=member_id)
def test_signature(impl, row):
    class_name, member, kind, annotation, _ = row
    signature = inspect.signature(member_function(impl, class_name, member))
    if kind == "factory":
        assert str(signature) == "()"
        return
    parameters = list(signature.parameters.values())
    assert parameters[0].name == "self"
    assert all(parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for parameter in parameters)
    assert parameters[0].default is inspect.Parameter.empty
    if member == "plot":
        assert [(p.name, p.default) for p in parameters[1:]] == PLOT_PARAMETERS
        assert signature.return_annotation is inspect.Signature.empty
    else:
        assert str(signature) == f"(self) -> '{annotation}'"


def test_signature_of_bound_methods_drops_self(impl):
    segment = make_record(impl, "KsSegment")
    mesh = make_record(impl, "KsMesh")
    assert str(inspect.signature(segment.to_dict)) == "() -> 'Dict[str, Any]'"
    assert str(inspect.signature(mesh.__post_init__)) == "() -> 'None'"
    assert list(inspect.signature(mesh.plot).parameters) == [name for name, _ in PLOT_PARAMETERS]


HELP_LINES = {
    "KsSegment": [
        " |  " + docstring("KsSegment").split("\n")[0],
        f" |  __post_init__(self){help_returns('None')}",
        f" |  to_dict(self){help_returns('Dict[str, Any]')}\n |      {docstring('KsSegment.to_dict')}",
        f" |  n_edges\n |      {docstring('KsSegment.n_edges')}",
        f" |  n_vertices\n |      {docstring('KsSegment.n_vertices')}",
    ],
    "KsMesh": [
        " |  " + docstring("KsMesh").split("\n")[0],
        f" |  __repr__(self){help_returns('str')}",
        help_indent(
            function_help("plot", PLOT_PARAMETERS, docstring("KsMesh.plot").split("\n")[0]), " |  "
        ).rstrip(),
        f" |  summary(self){help_returns('str')}\n |      {docstring('KsMesh.summary')}",
        f" |  to_dict(self){help_returns('Dict[str, Any]')}\n |      {docstring('KsMesh.to_dict')}",
        f" |  bbox\n |      {docstring('KsMesh.bbox')}",
        f" |  dim\n |      {docstring('KsMesh.dim')}",
    ],
    "KsEvaluator": [
        " |  " + docstring("KsEvaluator").split("\n")[0],
        f" |  summary(self){help_returns('str')}\n |      {docstring('KsEvaluator.summary')}",
        f" |  n_grid\n |      {docstring('KsEvaluator.n_grid')}",
        f" |  shape\n |      {docstring('KsEvaluator.shape')}",
    ],
    "KsFEM": [
        " |  " + docstring("KsFEM").split("\n")[0],
        f" |  summary(self){help_returns('str')}\n |      {docstring('KsFEM.summary')}",
        f" |  n\n |      {docstring('KsFEM.n')}",
        f" |  n_triangle\n |      {docstring('KsFEM.n_triangle')}",
    ],
}


@pytest.mark.parametrize("class_name", CLASS_NAMES)
def test_help_of_a_class_renders_docstrings(impl, class_name):
    text = pydoc.render_doc(getattr(impl, class_name), renderer=pydoc.plaintext)
    assert text.startswith(f"Python Library Documentation: class {class_name} in module {impl.__name__}\n")
    assert " |  Readonly properties defined here:\n" in text
    for fragment in HELP_LINES[class_name]:
        assert fragment in text


def test_help_of_a_method_renders_its_docstring(impl):
    summary = pydoc.render_doc(impl.KsMesh.summary, renderer=pydoc.plaintext)
    assert summary.endswith(
        f"\n\nsummary(self){help_returns('str')}\n    Return a summary string of the mesh.\n"
    )
    plot = pydoc.render_doc(impl.KsMesh.plot, renderer=pydoc.plaintext)
    assert "\n" + help_indent("Plot the mesh triangulation.\n\nParameters\n----------\n") in plot
    assert plot.endswith("\n    tuple\n        (fig, ax) matplotlib figure and axes.\n")
    bound = pydoc.render_doc(make_record(impl, "KsSegment").to_dict, renderer=pydoc.plaintext)
    assert bound.endswith(
        f"\n\nto_dict(){help_returns('Dict[str, Any]')} method of {impl.__name__}.KsSegment instance\n"
        "    Convert to dictionary representation.\n"
    )


@pytest.mark.parametrize("row", [row for row in MEMBERS if row[2] == "method"], ids=member_id)
def test_methods_pickle_by_qualified_name(impl, row):
    function = member_function(impl, *row[:2])
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(function, protocol)) is function


@pytest.mark.parametrize("row", [row for row in MEMBERS if row[2] == "property"], ids=member_id)
def test_property_getters_pickle(mesh, row):
    getter = member_function(mesh, *row[:2])
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(getter, protocol)) is getter


def test_default_factories_do_not_pickle(impl):
    factory = impl.KsMesh.__dataclass_fields__["vv"].default_factory
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(factory)


@pytest.mark.parametrize("row", MEMBERS, ids=member_id)
def test_functions_copy_to_themselves_and_are_gc_tracked(impl, row):
    function = member_function(impl, *row[:2])
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function
    assert gc.is_tracked(function)


@pytest.mark.parametrize("row", MEMBERS, ids=member_id)
def test_function_repr(impl, row):
    class_name, member = row[:2]
    function = member_function(impl, class_name, member)
    assert re.fullmatch(
        rf"<function {re.escape(class_name)}\.{re.escape(bare_name(member))} at 0x[0-9a-f]+>", repr(function)
    )


def test_function_type_cannot_be_instantiated(mesh):
    function_type = type(mesh.KsSegment.to_dict)
    assert all(type(member_function(mesh, *row[:2])) is function_type for row in MEMBERS)
    with pytest.raises(TypeError):
        function_type()
