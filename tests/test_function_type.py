"""The function type of the records' members.

Every member (method, property getter, default factory) is a function of the
extension's own type that behaves like an ordinary Python function: its
metadata (names, module, docstring, annotations, globals, defaults,
``__type_params__``, ``__annotate__``), its binding to an instance and to the
class, its repr, and its argument errors.  The type adds its argument-checking
messages and the integer result rule of the count properties.  What
``inspect`` and ``pydoc`` show of these functions is in
``test_introspection.py``; pickling and copying them, in ``test_pickling.py``.
"""

import fractions
import gc
import inspect
import re
import sys
import traceback
import types
import typing

import numpy as np
import plain_model
import pytest
from fresh_interpreters import run_child
from member_table import MEMBERS, PLOT_PARAMETERS, bare_name, member_function, member_id
from records import make_record
from stand_ins import ShapeOnly
from texts import ANNOTATIONS

ONE_PARAMETER = [row for row in MEMBERS if row[2] in ("method", "property") and row[1] != "plot"]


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

# What the compiler of the running version puts in the code of an __annotate__,
# apart from the file and lines of its source.
ANNOTATE_CODE = (
    "co_name",
    "co_qualname",
    "co_argcount",
    "co_posonlyargcount",
    "co_kwonlyargcount",
    "co_nlocals",
    "co_varnames",
    "co_cellvars",
    "co_freevars",
    "co_flags",
    "co_consts",
    "co_names",
    "co_code",
    "co_stacksize",
    "co_exceptiontable",
)


@pytest.mark.skipif(sys.version_info < (3, 14), reason="functions have __annotate__ from 3.14 on")
@pytest.mark.parametrize("row", MEMBERS, ids=member_id)
def test_annotate_as_on_a_plain_function(mesh, row):
    import annotationlib  # noqa: PLC0415 - from 3.14 on

    annotation = row[3]
    seen = []
    for impl, function in zip((mesh, plain_model), both_members(mesh, row)):
        annotate = function.__annotate__
        assert function.__annotate__ is annotate
        if annotate is None:
            seen.append(None)
            continue
        assert annotate(1) is not annotate(1)
        assert annotate.__module__ == function.__module__
        assert annotate.__globals__ is function.__globals__
        code = annotate.__code__
        assert {line for *_, line in code.co_lines()} == {None, code.co_firstlineno}
        (class_dict,) = gc.get_referents(vars(getattr(impl, row[0])))
        seen.append(
            (
                [getattr(code, attribute) for attribute in ANNOTATE_CODE],
                [cell.cell_contents is class_dict for cell in annotate.__closure__],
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
        assert seen[0][6] == [{"return": annotation}] * 2
        assert seen[0][7] == [{"return": annotation}] * 3
        # the compiler's code for a method of a class statement: a closure over the class
        assert seen[0][0][ANNOTATE_CODE.index("co_freevars")] == ("__classdict__",)
        assert seen[0][1] == [True]


ANNOTATE_STEPS = """
import vorlane.kestrin.mesh as extension
import plain_model

def step_result(action):
    try:
        value = action()
    except Exception as error:
        return type(error).__name__, str(error)
    return value if value is None or type(value) is dict else type(value).__name__

for impl in (extension, plain_model):
    summary, to_dict, n = impl.KsMesh.summary, impl.KsFEM.to_dict, impl.KsEvaluator.n_grid.fget
    print([
        step_result(lambda: setattr(summary, "__annotate__", None)),
        step_result(lambda: summary.__annotations__),
        step_result(lambda: to_dict.__annotations__),
        step_result(lambda: setattr(to_dict, "__annotate__", None)),
        step_result(lambda: to_dict.__annotations__),
        step_result(lambda: setattr(to_dict, "__annotate__", lambda format: {"x": format})),
        step_result(lambda: to_dict.__annotations__),
        step_result(lambda: setattr(to_dict, "__annotate__", lambda format: [format])),
        step_result(lambda: to_dict.__annotations__),
        step_result(lambda: setattr(n, "__annotations__", {"y": "int"})),
        step_result(lambda: n.__annotate__),
        step_result(lambda: delattr(n, "__annotations__")),
        step_result(lambda: n.__annotate__),
        step_result(lambda: n.__annotations__),
        step_result(lambda: setattr(n, "__annotate__", 1)),
        step_result(lambda: delattr(n, "__annotate__")),
    ])
"""


@pytest.mark.skipif(sys.version_info < (3, 14), reason="functions have __annotate__ from 3.14 on")
def test_annotate_and_annotations_replace_each_other_as_on_a_plain_function():
    # in a child: the steps change the functions for good
    extension_steps, model_steps = run_child(ANNOTATE_STEPS).splitlines()
    assert extension_steps == model_steps
    assert "'return': 'str'" not in extension_steps  # the annotations made from None are empty
    assert "{'x': 1}" in extension_steps


# The functions of the __repr__ rows name their class in __objclass__ (see test_introspection.py).
WITHOUT_OBJCLASS = [row for row in MEMBERS if row[1] != "__repr__"]


@pytest.mark.parametrize("look_up", [getattr, object.__getattribute__], ids=["getattr", "generic"])
@pytest.mark.parametrize("row", WITHOUT_OBJCLASS, ids=member_id)
def test_missing_objclass_as_on_a_plain_function(mesh, row, look_up):
    seen = []
    for function in both_members(mesh, row):
        assert not hasattr(function, "__objclass__")
        with pytest.raises(AttributeError) as raised:
            look_up(function, "__objclass__")
        error = raised.value
        # the traceback's last line holds the suggestion made from the error's name and object
        seen.append((error.args, error.name, error.obj is function, traceback.format_exception_only(error)))
    assert seen[0] == seen[1]
    assert seen[0][:3] == (("'function' object has no attribute '__objclass__'",), "__objclass__", True)


def test_functions_belong_to_the_extension_module(mesh):
    for class_name, member, *_ in MEMBERS:
        assert member_function(mesh, class_name, member).__module__ == "vorlane.kestrin.mesh"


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


# --- repr and construction -----------------------------------------------------------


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
