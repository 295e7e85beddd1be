"""Helpers shared by the record tests: reference errors, a small mesh, a
stand-in for NumPy, and stand-ins whose length, format or shape raise."""


def raised(action):
    """The exception that ``action()`` raises (the reference error to compare with)."""
    try:
        action()
    except Exception as error:  # noqa: BLE001 - any error is the reference
        return error
    raise AssertionError("the reference action raised nothing")


def square(impl, **fields):
    """Four vertices, two triangles, five edges; x from 0 to 1, y from 0 to 2.5."""
    return impl.KsMesh(
        [[0, 0], [1, 0], [1, 2.5], [0, 2.5]],
        [[0, 1, 2], [0, 2, 3]],
        vv=[[0, 1], [1, 2], [2, 3], [3, 0], [0, 2]],
        **fields,
    )


class RecordingNumpy:
    """Stands in for the module's ``np``: records asarray calls, returns a marker."""

    int64 = object()

    def __init__(self):
        self.calls = []

    def asarray(self, value, **kwargs):
        self.calls.append((value, kwargs))
        return ("converted", value)


def field_values(record, names):
    return [getattr(record, name) for name in names]


def assert_fields_are(record, names, originals):
    """Every field still holds the very object it held before."""
    for name, before, after in zip(names, originals, field_values(record, names)):
        assert after is before, name


def use(record, member):
    if member == "repr":
        return repr(record)
    value = getattr(record, member)
    return value() if member in ("to_dict", "summary") else value


def assert_only_these_fail(record, names, members, failing, check):
    """The members in `failing` raise (`check` looks at each raising call),
    every other member works, and no field changes."""
    before = field_values(record, names)
    for member in failing:
        check(member, lambda: use(record, member))
    for member in members:
        if member not in failing:
            use(record, member)
    assert_fields_are(record, names, before)


class Boom(Exception):
    pass


class RaisingLen:
    def __init__(self, error):
        self.error = error

    def __len__(self):
        raise self.error

    def sum(self):
        return 1.0


class RaisingFormat:
    def __init__(self, error):
        self.error = error

    def __format__(self, spec):
        raise self.error

    def __repr__(self):
        return "RaisingFormat()"


class RaisingShape:
    def __init__(self, error, nnz=0):
        self.error = error
        self.nnz = nnz

    @property
    def shape(self):
        raise self.error


def run_child(code, *, env=None, timeout=300):
    """Runs ``code`` in a fresh interpreter with the tests folder importable;
    fails, with the exit status or signal and the tail of standard error,
    unless it exits normally.  Returns its standard output."""
    import os
    import signal
    import subprocess
    import sys
    import textwrap
    from pathlib import Path

    child_env = dict(os.environ)
    tests = str(Path(__file__).resolve().parent)
    child_env["PYTHONPATH"] = os.pathsep.join(filter(None, [tests, child_env.get("PYTHONPATH")]))
    child_env.update(env or {})
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=child_env,
        timeout=timeout,
    )
    if result.returncode != 0:
        status = (
            f"killed by {signal.Signals(-result.returncode).name}"
            if result.returncode < 0
            else f"exit status {result.returncode}"
        )
        tail = "\n".join(result.stderr.splitlines()[-30:])
        raise AssertionError(f"child process {status}; standard error ends:\n{tail}")
    return result.stdout
