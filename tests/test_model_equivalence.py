"""Arbitrary field values: the extension's records behave as plain Python ones.

Every test builds the same record twice, once from the extension module and
once from the plain-Python model, with the very same input objects; it then
reads every member of both (each property, ``to_dict``, ``summary``,
``repr``) and requires equal results (dictionary keys in the same order,
stored objects returned by identity, floats equal bit for bit up to NaN,
texts equal character for character) or the same exception with the same
message.  The values range over NumPy arrays of every dtype family, NumPy
and Python scalars (huge integers, lone surrogates, subnormals and NaN
included), nested and ragged containers and small hostile objects whose
``shape``, ``__len__``, ``__format__``, ``__bool__``, ``__iter__``,
``to_dict`` or number conversions raise or return odd things.

Each example also checks that nothing leaks or is released too early: the
reference counts of all input objects return to what they were, the records
and the arrays they made are freed, and repeating the extension's calls keeps
no more of the interpreter's memory blocks than repeating the plain ones.

``MESH_SANITIZED=1`` (the sanitizer build, several times slower) scales the
number of examples down.
"""

import math
import sys

import numpy as np
import plain_model
import pytest
import vorlane.kestrin.mesh as extension
from hypothesis import HealthCheck, Phase, example, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from model_check import (
    SANITIZED,
    assert_bbox_is_numpys,
    assert_no_leak,
    call_with,
    compare_equality,
    reassigned,
    run_compare,
)
from scipy import sparse
from stand_ins import (
    OMIT,
    Columns,
    Inted,
    LongName,
    Matrix,
    Reducing,
    Segments,
    Shaped,
    Sized,
    StrSub,
    Summed,
    TupleSub,
)
from strategies import (
    anything,
    array_inputs,
    arrays,
    bbox_coordinates,
    failures,
    floats,
    good_c0,
    good_index,
    good_lengths,
    good_limits,
    good_loc,
    good_matrix,
    good_segments,
    good_text,
    huge_ints,
    ints,
    lengths,
    limits,
    manifolds,
    matrix_values,
    maybe,
    mesh_field_values,
    mostly,
    ndims,
    record_inputs,
    scalars,
    segment_fields,
    shapes,
    sums,
    texts,
)

# Hypothesis describes a strategy when a draw is rejected; for these large
# strategies it warns that the description is long.  That is no fault here.
pytestmark = pytest.mark.filterwarnings(
    "ignore:Generating overly large repr:hypothesis.errors.HypothesisWarning"
)


@pytest.fixture(scope="module", autouse=True)
def warning_registries_left_as_found():
    """A record's data-class ``__init__`` and ``__eq__`` run with the namespace of its module as
    their globals, so a warning that NumPy raises in them (a cast of NaN or of complex values)
    puts a ``__warningregistry__`` into that namespace, which test_module_namespace.py would
    take for a name the module binds.  A registry made here goes with this module."""
    made_here = [module for module in (extension, plain_model) if "__warningregistry__" not in vars(module)]
    yield
    for module in made_here:
        vars(module).pop("__warningregistry__", None)


def examples(count):
    return max(20, count // 4) if SANITIZED else count


def checked(count):
    return settings(
        max_examples=examples(count),
        deadline=None,
        database=None,
        phases=[Phase.explicit, Phase.reuse, Phase.generate, Phase.shrink],
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
    )


# --- segments ------------------------------------------------------------------


@checked(400)
@given(
    loc=mostly(st.one_of(good_loc, hnp.arrays(np.float64, st.integers(0, 4)), st.just([])), array_inputs),
    idx=mostly(good_index, array_inputs),
    is_bnd=maybe(anything),
    grp=maybe(anything),
    crs=maybe(mostly(good_text, anything, weight=1)),
)
def test_segment_built_from_any_values(loc, idx, is_bnd, grp, crs):
    inputs = {"loc": loc, "idx": idx, "is_bnd": is_bnd, "grp": grp, "crs": crs}
    run_compare(lambda impl: call_with(impl.KsSegment, inputs, impl), inputs)


@checked(300)
@given(
    changes=st.dictionaries(
        st.sampled_from(["loc", "idx", "is_bnd", "grp", "crs"]),
        st.one_of(anything, st.builds(Shaped, shapes, ndims), arrays),
        min_size=1,
        max_size=3,
    ),
)
@example(changes={"loc": Shaped((2**64,)), "idx": Shaped((np.int64(-3),))})
@example(changes={"loc": Shaped((LongName(),)), "idx": Shaped((np.str_("3"),))})
@example(changes={"loc": Shaped((Inted(True),)), "idx": Shaped((math.nan,))})
def test_segment_with_fields_reassigned_to_any_values(changes):
    base = {"loc": np.zeros((2, 2)), "idx": np.zeros((1, 2), dtype=np.int64)}
    inputs = dict(base, **changes)
    run_compare(lambda impl: reassigned(impl, "KsSegment", base, changes), inputs)


# --- meshes --------------------------------------------------------------------


@checked(500)
@given(
    loc=mostly(good_loc, array_inputs),
    tv=mostly(good_index, array_inputs),
    vv=maybe(mostly(good_index, array_inputs)),
    tt=maybe(mostly(good_index, array_inputs)),
    segm_bnd=maybe(segment_fields),
    segm_int=maybe(segment_fields),
    manifold=maybe(mostly(texts, manifolds)),
    crs=maybe(mostly(good_text, manifolds)),
    meta=maybe(mostly(st.dictionaries(texts, scalars, max_size=2), anything)),
    _r_mesh=maybe(anything),
)
def test_mesh_built_from_any_values(loc, tv, vv, tt, segm_bnd, segm_int, manifold, crs, meta, _r_mesh):
    inputs = {
        "loc": loc,
        "tv": tv,
        "vv": vv,
        "tt": tt,
        "segm_bnd": segm_bnd,
        "segm_int": segm_int,
        "manifold": manifold,
        "crs": crs,
        "meta": meta,
        "_r_mesh": _r_mesh,
    }
    run_compare(lambda impl: call_with(impl.KsMesh, inputs, impl), inputs)


@checked(600)
@given(
    changes=st.sets(st.sampled_from(sorted(mesh_field_values)), min_size=1, max_size=3).flatmap(
        lambda names: st.fixed_dictionaries({name: mesh_field_values[name] for name in sorted(names)})
    )
)
@example(changes={"manifold": "\udc80\u00e9", "crs": StrSub("\U0001f600")})
@example(changes={"segm_bnd": Segments(("listish", (True, 2**70)), []), "crs": (1.5, -0.0, 2**64)})
@example(changes={"loc": Columns((3, 2**64), 2, Reducing(0.03125, -0.0)), "vv": Shaped([True])})
def test_mesh_with_fields_reassigned_to_any_values(changes):
    base = {"loc": np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]]), "tv": np.array([[0, 1, 2]])}
    inputs = dict(base, **changes)
    run_compare(lambda impl: reassigned(impl, "KsMesh", base, changes), inputs)


@checked(400)
@given(loc=bbox_coordinates, crs=good_text, segm_bnd=maybe(good_segments), segm_int=maybe(good_segments))
@example(loc=np.array([[0.03125, -0.09375], [1e300, -1e300]]), crs=None, segm_bnd=OMIT, segm_int=OMIT)
@example(loc=np.array([[5e-324, -0.0], [-5e-324, 0.0]]), crs="\udc80", segm_bnd=OMIT, segm_int=OMIT)
def test_mesh_geometry_of_float_coordinates_in_every_layout(loc, crs, segm_bnd, segm_int):
    inputs = {
        "loc": loc,
        "tv": np.zeros((0, 3), dtype=np.int64),
        "crs": crs,
        "segm_bnd": segm_bnd,
        "segm_int": segm_int,
    }
    if type(loc) is np.ndarray and loc.dtype == np.float64:
        # what the conversion leaves as it is, the record stores
        for impl in (extension, plain_model):
            assert call_with(impl.KsMesh, inputs, impl).loc is loc
    run_compare(lambda impl: call_with(impl.KsMesh, inputs, impl), inputs, check=assert_bbox_is_numpys)


# --- FEM and evaluator records ------------------------------------------------------


@checked(400)
@given(
    c0=mostly(
        good_c0,
        st.one_of(
            arrays,
            st.builds(Summed, st.one_of(st.integers(0, 5), failures, huge_ints, st.just(-1)), sums),
            anything,
        ),
    ),
    c1=mostly(good_matrix, matrix_values),
    g1=mostly(good_matrix, matrix_values),
    va=anything,
    ta=mostly(good_lengths, lengths),
    order=maybe(mostly(st.one_of(ints, good_text), manifolds)),
    g2=maybe(mostly(st.one_of(st.none(), good_matrix), matrix_values)),
)
@example(
    c0=Summed(3, 10**400),
    c1=sparse.csr_matrix(np.eye(3)),
    g1=Matrix((3, 3), 7),
    va=None,
    ta=[1.0],
    order=2,
    g2=OMIT,
)
@example(
    c0=Summed(2, 2 / 3),
    c1=Matrix((2, 2), 2**64),
    g1=Matrix(TupleSub((2, 2)), True),
    va=None,
    ta=Sized(sys.maxsize),
    order=1.5,
    g2=Matrix((2**70, -1), np.int64(4)),
)
def test_fem_built_from_any_values(c0, c1, g1, va, ta, order, g2):
    inputs = {"c0": c0, "c1": c1, "g1": g1, "va": va, "ta": ta, "order": order, "g2": g2}
    run_compare(lambda impl: call_with(impl.KsFEM, inputs, impl), inputs)


@checked(400)
@given(
    x=mostly(good_lengths, lengths),
    y=mostly(good_lengths, lengths),
    proj_A=mostly(good_matrix, matrix_values),
    xlim=mostly(good_limits, limits),
    ylim=mostly(good_limits, limits),
    dims=anything,
    lattice_loc=anything,
)
@example(
    x=Sized(sys.maxsize),
    y=Sized(sys.maxsize),
    proj_A=None,
    xlim=(0.03125, 2.5),
    ylim=(-0.0, 1e22),
    dims=None,
    lattice_loc=None,
)
def test_evaluator_built_from_any_values(x, y, proj_A, xlim, ylim, dims, lattice_loc):
    inputs = {
        "x": x,
        "y": y,
        "proj_A": proj_A,
        "xlim": xlim,
        "ylim": ylim,
        "dims": dims,
        "lattice_loc": lattice_loc,
    }
    run_compare(lambda impl: call_with(impl.KsEvaluator, inputs, impl), inputs)


@checked(500)
@given(xlim=st.tuples(floats, floats), ylim=st.tuples(floats, floats))
@example(xlim=(0.03125, -0.03125), ylim=(2.0**49 - 0.125, 5e-324))
@example(xlim=(-0.0, -0.00005), ylim=(0.99995, 2.0**49))
def test_evaluator_limits_of_any_float(xlim, ylim):
    inputs = {
        "x": [0.0, 1.0],
        "y": np.zeros(3),
        "proj_A": sparse.csr_matrix((6, 2)),
        "xlim": xlim,
        "ylim": ylim,
        "dims": (2, 3),
        "lattice_loc": np.zeros((6, 2)),
    }
    run_compare(lambda impl: call_with(impl.KsEvaluator, inputs, impl), inputs)


# --- equality and hashing -------------------------------------------------------------


@checked(400)
@given(record_inputs())
def test_records_built_alike_compare_alike_and_are_unhashable(case):
    name, fields, copied = case
    assert_no_leak(lambda watch: compare_equality(name, fields, copied, watch), list(fields.values()))
