"""The model check: a record built by the extension and by the plain model from the same
inputs, compared member by member, with nothing leaked or kept.

``run_compare`` builds both records (or sees both constructors raise the same
error), requires the same stored fields, the same outcome of every member
(results equal as ``assert_same`` says, or the same exception with the same
message) and, with ``check``, what a test adds; every input gets back the
references it had, every record and field made is freed, and repeating the
extension's members keeps no more memory blocks than repeating the model's.
``compare_equality`` does the same for ``==``, ``!=`` and ``hash``.
"""

import copy
import dataclasses
import gc
import os

import numpy as np
import plain_model
import vorlane.kestrin.mesh as extension
from leak_checks import LeakWatch, allocated_block_growth
from records import outcome, same_float
from stand_ins import OMIT, Fail, Gen, Hostile, Segments, build_field

SANITIZED = os.environ.get("MESH_SANITIZED") == "1"
# The block count is kept by the interpreter's own allocator only.
COUNT_BLOCKS = os.environ.get("PYTHONMALLOC", "") in ("", "pymalloc") and not SANITIZED


# --- comparison ---------------------------------------------------------------------


def assert_same(got, want, where):
    """`got` (from the extension) is the same value as `want` (from the model)."""
    if got is want:
        return
    assert type(got) is type(want), f"{where}: {type(got)} is not {type(want)}: {got!r} / {want!r}"
    if isinstance(got, float):
        assert same_float(got, want), f"{where}: {got!r} != {want!r}"
    elif isinstance(got, complex):
        assert same_float(got.real, want.real) and same_float(got.imag, want.imag), (
            f"{where}: {got!r} != {want!r}"
        )
    elif isinstance(got, str):
        assert got == want and got.isascii() == want.isascii(), f"{where}:\n{got!r}\n!=\n{want!r}"
    elif isinstance(got, (int, bytes)) or got is None:
        assert got == want, f"{where}: {got!r} != {want!r}"
    elif isinstance(got, np.ndarray):
        assert (got.dtype, got.shape, got.strides) == (want.dtype, want.shape, want.strides), where
        assert got.flags.writeable == want.flags.writeable, where
        if got.dtype == object:
            for k, (a, b) in enumerate(zip(got.ravel().tolist(), want.ravel().tolist())):
                assert_same(a, b, f"{where}[{k}]")
        else:
            assert got.tobytes() == want.tobytes(), f"{where}: {got!r} != {want!r}"
    elif isinstance(got, np.generic):
        assert got.dtype == want.dtype and got.tobytes() == want.tobytes(), f"{where}: {got!r} != {want!r}"
    elif isinstance(got, (list, tuple)):
        assert len(got) == len(want), f"{where}: {got!r} != {want!r}"
        for k, (a, b) in enumerate(zip(got, want)):
            assert_same(a, b, f"{where}[{k}]")
    elif isinstance(got, dict):
        assert len(got) == len(want), f"{where}: keys {list(got)} != {list(want)}"
        for k, ((ka, va), (kb, vb)) in enumerate(zip(got.items(), want.items())):
            assert_same(ka, kb, f"{where} key {k}")
            assert_same(va, vb, f"{where}[{ka!r}]")
    else:
        raise AssertionError(f"{where}: distinct objects {got!r} and {want!r}")


def outcome_text(result):
    if result[0] == "ok":
        return f"returned {result[1]!r}"
    return f"raised {result[1].__name__}({result[2]!r})"


def assert_same_outcome(got, want, where):
    assert got[0] == want[0], f"{where}: extension {outcome_text(got)}, plain model {outcome_text(want)}"
    if got[0] == "ok":
        assert_same(got[1], want[1], where)
    else:
        assert got[1] is want[1] and got[2] == want[2], (
            f"{where}: extension {outcome_text(got)}, plain model {outcome_text(want)}"
        )


MEMBERS = {
    "KsSegment": ["n_vertices", "n_edges", "to_dict", "repr"],
    "KsMesh": ["n", "n_triangle", "n_edge", "dim", "bbox", "to_dict", "summary", "repr"],
    "KsEvaluator": ["n_grid", "shape", "to_dict", "summary", "repr"],
    "KsFEM": ["n", "n_triangle", "to_dict", "summary", "repr"],
}
COMPUTED_KEYS = {"n", "n_triangle", "n_edge", "segm_bnd", "segm_int"}


def read(record, member):
    if member == "repr":
        return repr(record)
    if member in ("to_dict", "summary"):
        return getattr(record, member)()
    return getattr(record, member)


def member_outcomes(record):
    """Every member of the record, twice over, each as an outcome."""
    names = MEMBERS[type(record).__name__]
    return [(member, outcome(lambda: read(record, member))) for member in names + names]


def assert_dict_holds_fields(record, result, where):
    """A dictionary form returns the record's own objects."""
    if result[0] != "ok" or not isinstance(result[1], dict):
        return
    for key, value in result[1].items():
        if key not in COMPUTED_KEYS:
            assert value is getattr(record, key), f"{where}: [{key!r}] is not the stored object"


def assert_records_agree(ext, plain):
    """Both records give the same result, or raise the same error, for every member."""
    for (member, got), (_, want) in zip(member_outcomes(ext), member_outcomes(plain)):
        where = f"{type(ext).__name__}.{member}"
        assert_same_outcome(got, want, where)
        if member == "to_dict":
            assert_dict_holds_fields(ext, got, where + " (extension)")
            assert_dict_holds_fields(plain, want, where + " (plain model)")


def assert_stored_alike(ext, plain, inputs):
    """The fields hold equal values, and each shares its input on both or neither."""
    for field in dataclasses.fields(ext):
        name = field.name
        got, want = getattr(ext, name), getattr(plain, name)
        if name in inputs:
            given_value = inputs[name]
            assert (got is given_value) == (want is given_value), f"{name}: shared on one side only"
        if isinstance(inputs.get(name), Segments):
            continue  # each record has its own container
        assert_same(got, want, f"stored {name}")


# --- leaks --------------------------------------------------------------------------


def untracked(value):
    """Objects whose reference counts move with unrelated work (singletons and caches)."""
    return (
        value is None
        or value is OMIT
        or type(value) in (bool, np.bool_, type, np.dtype)
        or (type(value) is int and -5 <= value <= 256)
        or (type(value) in (str, bytes, tuple) and len(value) <= 1)
    )


def reachable(values):
    """The input objects, with what containers and hostile values hand out."""
    found, stack = {}, list(values)
    while stack:
        value = stack.pop()
        if id(value) in found:
            continue
        found[id(value)] = value
        if isinstance(value, (list, tuple)):
            stack.extend(value)
        elif isinstance(value, dict):
            stack.extend(value.keys())
            stack.extend(value.values())
        elif isinstance(value, Hostile):
            stack.extend(value.parts)
        elif isinstance(value, Segments):
            stack.extend(value.inputs())
        elif isinstance(value, (Fail, Gen)):
            stack.extend([value.text] if isinstance(value, Fail) else [value.items, value.generator])
        elif isinstance(value, np.ndarray) and value.dtype == object:
            stack.extend(value.ravel().tolist())
    return list(found.values())


def watch_inputs(inputs):
    """A leak watch over the inputs and what they hand out (singletons and caches not counted)."""
    return LeakWatch(reachable(inputs), counted=lambda obj: not untracked(obj))


def assert_no_leak(action, inputs):
    """`action(watch)` leaves every input with the references it had and lets
    go of every object it registered with the watch.

    A first run is checked as it is.  Should anything look held or missing,
    the run is repeated between two full collections, so that garbage cycles
    made elsewhere (which may hold inputs) cannot distort the counts.
    """
    enabled = gc.isenabled()
    gc.disable()  # no collection of unrelated garbage that holds inputs too
    try:
        gc.collect(0)  # young garbage now, as the block counts collect it mid-run
        watch = watch_inputs(inputs)
        action(watch)
        if watch.problems() == ([], []):
            return
    finally:
        if enabled:
            gc.enable()
    del watch
    gc.collect()
    watch = watch_inputs(inputs)
    action(watch)
    gc.collect()
    watch.assert_clean()


def block_growth(record, sweeps):
    """Allocated blocks gained over `sweeps` repetitions of every member."""
    return allocated_block_growth(lambda: member_outcomes(record), sweeps, generation=0)


def assert_no_block_growth(ext, plain):
    """Repeating every member of the extension's record keeps no more memory
    than repeating them on the plain record does.

    Free lists and caches settle after a while (early in a process they are
    still filling), and what NumPy keeps (its array printing keeps a little
    on every call) is kept on both sides alike.  An object that the extension
    keeps on every call shows as at least one block per round more than the
    plain record, in each of three measurements.
    """
    if not COUNT_BLOCKS:
        return
    rounds = 16
    for record in (ext, plain):
        block_growth(record, 3)
    excess = []
    for _ in range(3):
        excess.append(block_growth(ext, rounds) - block_growth(plain, rounds))
        if excess[-1] < rounds:
            return
    raise AssertionError(
        f"{excess} blocks more than the plain record after {rounds} rounds of the members of "
        f"{type(ext).__name__}"
    )


def compare(build, inputs, watch, check=None):
    """Builds the record on both sides by `build(impl)` and compares everything
    (and runs `check(ext, plain)` if given)."""
    made = {}

    def construct(impl):
        record = build(impl)
        made[impl] = record
        return record

    got = outcome(lambda: construct(extension))
    want = outcome(lambda: construct(plain_model))
    assert_same_outcome(
        ("ok", None) if got[0] == "ok" else got, ("ok", None) if want[0] == "ok" else want, "construction"
    )
    if got[0] != "ok":
        return
    ext, plain = made[extension], made[plain_model]
    for record in (ext, plain):
        watch.watch(type(record).__name__, record)
        watch.watch(f"a field of {type(record).__name__}", *vars(record).values())
    assert_stored_alike(ext, plain, inputs)
    assert_records_agree(ext, plain)
    if check is not None:
        check(ext, plain)
    assert_no_block_growth(ext, plain)


def run_compare(build, inputs, check=None):
    assert_no_leak(lambda watch: compare(build, inputs, watch, check), list(inputs.values()))


def call_with(cls, inputs, impl):
    return cls(**{name: build_field(value, impl) for name, value in inputs.items() if value is not OMIT})


def reassigned(impl, cls_name, base, changes):
    record = getattr(impl, cls_name)(**base)
    for name, value in changes.items():
        setattr(record, name, build_field(value, impl))
    return record


# --- bounding boxes ---------------------------------------------------------------------


def numpy_bbox(loc):
    """The bounding box from NumPy's column reductions, in the order the model makes them."""
    keys = ["x", "y", "z"][: 3 if loc.shape[1] >= 3 else 2]
    return {key: (float(loc[:, k].min()), float(loc[:, k].max())) for k, key in enumerate(keys)}


def assert_bbox_is_numpys(ext, plain):
    """Both records store a float64 array as it is, and their bounding box is what NumPy's
    reductions give (floats, keys by column count), or the error NumPy raises."""
    expected = outcome(lambda: numpy_bbox(ext.loc))
    for record in (ext, plain):
        assert_same_outcome(outcome(lambda: record.bbox), expected, f"{type(record).__module__} bbox")


# --- equality and hashing -----------------------------------------------------------------


def pair_of_records(impl, name, fields, copied):
    cls = getattr(impl, name)
    first = cls(**fields)
    second = cls(**{key: copy.copy(value) if key in copied else value for key, value in fields.items()})
    return first, second


def comparisons(first, second, other):
    return [
        outcome(lambda: first == second),
        outcome(lambda: first != second),
        outcome(lambda: first == first),
        outcome(lambda: second == first),
        outcome(lambda: first == other),
        outcome(lambda: other == first),
        outcome(lambda: hash(first)),
    ]


def compare_equality(name, fields, copied, watch):
    got = outcome(lambda: pair_of_records(extension, name, fields, copied))
    want = outcome(lambda: pair_of_records(plain_model, name, fields, copied))
    assert_same_outcome(
        ("ok", None) if got[0] == "ok" else got,
        ("ok", None) if want[0] == "ok" else want,
        f"{name} construction",
    )
    if got[0] != "ok":
        return
    ext, plain = got[1], want[1]
    watch.watch(name, *ext, *plain)
    # `other` is the first record of the other module: a record never equals
    # an instance of another class.
    for k, (a, b) in enumerate(zip(comparisons(*ext, plain[0]), comparisons(*plain, ext[0]))):
        assert_same_outcome(a, b, f"{name} comparison {k}")
    results = comparisons(*ext, plain[0])
    assert results[4] == ("ok", False) and results[5] == ("ok", False)
    assert results[-1][:2] == ("raised", TypeError)
