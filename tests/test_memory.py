"""Every operation of the records survives an allocation failure at any point.

``memory_sweep.py`` makes the interpreter's allocators fail at each point of an
operation in turn (``_testcapi.set_nomemory``), and checks each outcome: the
normal result, or a MemoryError (possibly as the cause or context of another
exception) with no SystemError, nothing changed in the records and inputs, no
reference or memory block kept.  It runs in a child process, so that a crash
fails the test with the child's exit signal and the failure point it was at.

The interpreter, NumPy and the standard library have faults of their own on
some of these paths (a copy.copy that keeps a reference to its argument, a
pickler that drops the MemoryError of a failed import, NumPy reductions that
return NULL without an exception).  So the same sweep also runs on the
plain-Python model of the module, and the extension fails the test for every
problem that the model, built from the same data-class recipe on the same
libraries, does not show in the same operation.  One fault of the pickler
(it reports a failed import of the record's module as a PicklingError without
the MemoryError) is told apart by its message in the sweep itself, because
whether the model meets it depends on the order of its allocations.
"""

import json
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("_testcapi", reason="set_nomemory comes with the interpreter's test C API")

HELPER = Path(__file__).with_name("memory_sweep.py")
GROUPS = ["segment", "mesh", "fem", "evaluator"]


def exit_text(returncode):
    if returncode < 0:
        try:
            return f"signal {signal.Signals(-returncode).name}"
        except ValueError:
            return f"signal {-returncode}"
    return f"return code {returncode}"


def start_sweep(group, model):
    env = dict(os.environ, MEMORY_SWEEP_MODEL=model)
    return subprocess.Popen(
        [sys.executable, str(HELPER), group],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
        cwd=HELPER.parent,
    )


def finish_sweep(process, group, model):
    stdout, stderr = process.communicate(timeout=280)
    if process.returncode != 0:
        tail = "\n".join(stderr.splitlines()[-25:])
        pytest.fail(
            f"the sweep of {group} on the {model} ended with {exit_text(process.returncode)}; "
            f"the last lines of its standard error (the last numbers are the failure point):\n{tail}"
        )
    return json.loads(stdout.splitlines()[-1])


@pytest.mark.parametrize("group", GROUPS)
def test_allocation_failure_at_every_point(group):
    processes = {model: start_sweep(group, model) for model in ("extension", "plain")}
    extension, plain = (finish_sweep(processes[model], group, model) for model in ("extension", "plain"))

    # A sweep that injected nothing would find nothing.  (A count that stays
    # a small int, such as an empty mesh's n_edge, allocates nothing at all.)
    assert sum(stats["memory_errors"] for stats in extension["operations"].values()) > 100
    assert extension["operations"].keys() == plain["operations"].keys()

    shared = {(p["operation"], p["kind"]) for p in plain["problems"]}
    own = [p["text"] for p in extension["problems"] if (p["operation"], p["kind"]) not in shared]
    assert not own, "\n".join(own)
