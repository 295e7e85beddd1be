"""Fresh interpreters: code run in a child process with the tests folder importable."""

import os
import signal
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

TESTS_DIR = Path(__file__).resolve().parent


def run_interpreter(args, *, cwd=None, env=None, timeout=300):
    """Runs a fresh interpreter with the command-line arguments ``args`` and the tests folder
    importable; ``env`` changes the environment (a value of None removes the variable).
    Returns the completed process, with its standard output and error as text."""
    child_env = dict(os.environ)
    child_env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(TESTS_DIR), child_env.get("PYTHONPATH")]))
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        # A free-threaded interpreter enables the GIL, with a warning, to load
        # the module; a child starts with it on, so that its output holds only
        # what the test looks at.
        child_env.setdefault("PYTHON_GIL", "1")
    for name, value in (env or {}).items():
        if value is None:
            child_env.pop(name, None)
        else:
            child_env[name] = value
    return subprocess.run(
        [sys.executable, *args], capture_output=True, text=True, env=child_env, cwd=cwd, timeout=timeout
    )


def run_python(code, *args, **options):
    """Runs ``code`` (dedented) with the arguments ``args`` in a fresh interpreter, as
    ``run_interpreter`` does; returns the completed process."""
    return run_interpreter(["-c", textwrap.dedent(code), *args], **options)


def run_child(code, *args, **options):
    """Runs ``code`` as ``run_python`` does; fails, with the exit status or signal and the tail
    of standard error, unless it exits normally.  Returns its standard output."""
    result = run_python(code, *args, **options)
    if result.returncode != 0:
        status = (
            f"killed by {signal.Signals(-result.returncode).name}"
            if result.returncode < 0
            else f"exit status {result.returncode}"
        )
        tail = "\n".join(result.stderr.splitlines()[-30:])
        raise AssertionError(f"child process {status}; standard error ends:\n{tail}")
    return result.stdout


def assert_output(result, expected):
    """The completed process ``result`` exited normally and wrote ``expected`` (dedented, without
    its first newline) to its standard output."""
    assert result.returncode == 0, result.stderr
    assert result.stdout == textwrap.dedent(expected).lstrip("\n")
