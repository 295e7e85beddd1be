"""Floats written directly in Python's repr and ``.4f`` forms, without the
generic format call, against Python's own texts: the four-decimal form of any
float, the summaries and reprs of records holding floats and NumPy floats,
and the sum of a FEM record's lumped masses.  Every case runs on the
extension and on the plain-Python model where both are compared.
"""

import math
import struct

import numpy as np
import plain_model
import vorlane.kestrin.mesh as extension
from hypothesis import given, settings
from hypothesis import strategies as st
from records import fem_of
from scipy import sparse
from stand_ins import Summed

BOTH = [extension, plain_model]

# --- text forms -------------------------------------------------------------

ties = st.builds(lambda k, p: k / 2**p, st.integers(-(10**12), 10**12), st.integers(0, 30))


@settings(max_examples=2000, deadline=None)
@given(st.one_of(st.floats(width=64), ties, st.floats(-1e-3, 1e-3), st.floats(2.0**48, 2.0**50)))
def test_four_decimal_form_is_pythons(mesh, value):
    projection = np.empty((1, 1)).view(type("Matrix", (np.ndarray,), {"nnz": 1}))
    ev = mesh.KsEvaluator([1], [1], projection, (value, -value), (0.0, 0.0), None, None)
    assert ev.summary().splitlines()[2] == f"  X range: [{value:.4f}, {-value:.4f}]"


# --- floats written directly ---------------------------------------------------------


def floats_to_write():
    values = [
        0.0,
        -0.0,
        math.inf,
        -math.inf,
        math.nan,
        5e-324,
        -5e-324,
        1e16,
        1e-4,
        1e-5,
        9.99995e-5,
        0.00005,
        0.00015,
        0.00025,
        1.00005,
        2.5e-5,
        1e15,
        9999999999999998.0,
        123456789.12345,
        2.0**49,
        2.0**49 - 0.5,
        1.7976931348623157e308,
        0.1,
        1 / 3,
    ]
    state = 12345
    for _ in range(3000):
        state = (state * 6364136223846793005 + 1442695040888963407) % 2**64
        values.append(struct.unpack("<d", state.to_bytes(8, "little"))[0])
        values.append((state % 2_000_001) / 1e4 - 100)
        values.append((state % 20_001) / 2e4)
    return values


def test_float_texts_are_pythons():
    values = floats_to_write()
    lines = []
    for impl in BOTH:
        out = []
        for x in values:
            for value in (x, np.float64(x)):
                evaluator = impl.KsEvaluator(
                    np.ones(1), np.ones(1), sparse.csr_matrix((1, 1)), (value, x), (x, value), (1, 1), None
                )
                mesh = impl.KsMesh(np.zeros((1, 2)), np.zeros((0, 3), dtype=np.int64), manifold=value)
                out.append((evaluator.summary(), repr(evaluator), repr(mesh)))
        lines.append(out)
    assert lines[0] == lines[1]
    assert lines[0][0][0].splitlines()[2] == "  X range: [0.0000, 0.0000]"


def test_the_fem_sum_of_any_float_is_written_as_python_writes_it():
    for x in floats_to_write()[:2000]:
        texts = []
        for impl in BOTH:
            record = fem_of(impl)
            record.c0 = Summed(3, np.float64(x))
            texts.append(record.summary().splitlines()[4])
        assert texts[0] == texts[1] == f"  c0 (lumped mass): shape (3,), sum={x:.4f}"
