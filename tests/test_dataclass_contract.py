"""The record classes as data classes.

Every record class is a plain class decorated by ``dataclasses.dataclass``
with default options and string annotations: its namespace in the order the
decorator leaves it, its defaults and field declarations, type hints resolved
against the module namespace, read-only attributes as ``property`` objects,
no hash, equality and ``match`` as the generated methods give them.
"""

import dataclasses
import inspect
import sys
import types
import typing

import numpy as np
import pytest
from member_table import MEMBERS, member_id
from python_behaviour import dataclass_equality, dataclass_namespace, equality
from records import make_record
from scipy import sparse
from texts import ANNOTATIONS, CLASS_BODY, CLASS_NAMES

# --- read-only properties ------------------------------------------------------------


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
