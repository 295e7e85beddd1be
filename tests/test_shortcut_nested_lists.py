"""Plain nested lists of numbers converted into new arrays directly, without
NumPy's discovery, against ``np.asarray``: the same dtype, shape, bytes and
flags, or NumPy's error; a list changed while its array is made converts as
it is then.
"""

import gc

import numpy as np
import vorlane.kestrin.mesh as extension
from hypothesis import given, settings
from hypothesis import strategies as st

# --- plain nested lists ------------------------------------------------------------

numbers = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(-(2**53), 2**53),
    st.integers(),
    st.booleans(),
)


def lists_of(elements):
    flat = st.lists(elements, max_size=6)
    rows = st.integers(0, 4).flatmap(
        lambda m: st.lists(st.lists(elements, min_size=m, max_size=m), max_size=5)
    )
    ragged = st.lists(st.lists(elements, max_size=3), max_size=4)
    return st.one_of(flat, rows, ragged)


def conversion(value, dtype):
    try:
        array = np.asarray(value, dtype=dtype)
    except Exception as error:  # noqa: BLE001 - NumPy's error is the reference
        return (type(error).__name__, str(error))
    flags = array.flags
    return (array.dtype.str, array.shape, array.tobytes(), flags.c_contiguous, flags.owndata, flags.writeable)


@settings(max_examples=400, deadline=None)
@given(lists_of(numbers), lists_of(st.one_of(st.integers(-(2**63), 2**63 - 1), st.integers(), st.floats())))
def test_nested_lists_convert_as_numpy_converts_them(loc, idx):
    try:
        record = extension.KsSegment(loc, idx)
    except Exception as error:  # noqa: BLE001 - compared with NumPy's below
        got = (type(error).__name__, str(error))
        want_loc, want_idx = conversion(loc, float), conversion(idx, np.int64)
        assert got in (want_loc, want_idx)
        return
    assert conversion(record.loc, float) == conversion(loc, float)
    assert conversion(record.idx, np.int64) == conversion(idx, np.int64)


def test_a_list_changed_while_its_array_is_made_converts_as_it_is_then():
    rows = [[float(k), float(k)] for k in range(50)]
    changes = []

    def shrink(phase, info):
        if phase == "start" and len(rows) > 1:
            del rows[1:]
            changes.append(len(rows))

    threshold = gc.get_threshold()
    gc.callbacks.append(shrink)
    gc.set_threshold(1)
    try:
        record = extension.KsSegment(rows, [[0, 1]])
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(shrink)
    assert changes, "no collection ran while the segment was made"
    assert record.loc.shape in ((50, 2), (1, 2))
    assert record.loc[0].tolist() == [0.0, 0.0]
    if record.loc.shape == (1, 2):
        assert record.loc.tolist() == [[0.0, 0.0]]
    else:
        assert record.loc[:, 0].tolist() == [float(k) for k in range(50)]
