"""Every operation of the records survives an allocation failure at any point.

``memory_sweep.py`` makes the interpreter's allocators fail at each point of an
operation in turn (``_testcapi.set_nomemory``), and checks each outcome: the
normal result, or a MemoryError (possibly as the cause or context of another
exception) with no SystemError, nothing changed in the records and inputs, no
reference or memory block kept.  It runs in a child process.  When the child
crashes or hangs, that is a problem of the operation it was sweeping (kind
``crash``, with the signal and the end of the child's standard error), and a
new child goes on from the failure point after the one that crashed; after
CRASHES_PER_OPERATION crashes in one operation, with the next operation.  The
new child does not repeat the attempts before the crash, because the fault
may have been laid by one of them: on CPython 3.12 a failure at one point of
copy.deepcopy crashes the attempt after it.

The interpreter, NumPy and the standard library have faults of their own on
some of these paths (a copy.copy that keeps a reference to its argument, a
pickler that drops the MemoryError of a failed import, NumPy reductions that
return NULL without an exception).  So the same sweep also runs on the
plain-Python model of the module, and the extension fails the test for every
problem that the model, built from the same data-class recipe on the same
libraries, does not show in the same operation.  One fault of the pickler
(it reports a failed import of the record's module as a PicklingError without
the MemoryError) is told apart by its message in the sweep itself, because
whether the model meets it depends on the order of its allocations.  A crash
compares like any other problem: one that the model shows in the same
operation (CPython 3.12 and 3.13 crash in copy.deepcopy of any instance of a
plain class after some failed attempts) is not the extension's.
"""

import json
import os
import re
import signal
import subprocess
import sys
import time
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

pytest.importorskip("_testcapi", reason="set_nomemory comes with the interpreter's test C API")

HELPER = Path(__file__).with_name("memory_sweep.py")
GROUPS = ["segment", "mesh", "fem", "evaluator"]
MODELS = ("extension", "plain")
# The failure point the sweep uses for the calls without failures.
NO_FAILURE = 1 << 30
# After this many crashes in one operation, the sweep goes on with the next one.
# (CPython 3.12 and 3.13 need up to about 10 to walk copy.deepcopy of a record
# to its end.)
CRASHES_PER_OPERATION = 12
# More crashes than this in one group end the test.
CRASHES = 40
# Seconds for all the children of one group and model.
TIME = 280

OPERATION_LINE = re.compile(r"sweeping #(\d+) (.*)")
POINT_LINE = re.compile(r"(\d+) (\d+)")


def exit_text(returncode):
    if returncode == -signal.SIGALRM:
        return "a hang (an attempt ran into the sweep's SIGALRM timer)"
    if returncode < 0:
        try:
            return f"signal {signal.Signals(-returncode).name}"
        except ValueError:
            return f"signal {-returncode}"
    return f"return code {returncode}"


def run_sweep_process(group, model, first, resume, timeout):
    """Runs one sweep process to its end; returns its return code, standard output and error."""
    env = dict(os.environ, MEMORY_SWEEP_MODEL=model)
    command = [sys.executable, str(HELPER), "--first", str(first), "--resume", str(resume), group]
    with subprocess.Popen(
        command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=HELPER.parent
    ) as process:
        try:
            stdout, stderr = process.communicate(timeout=timeout)
        except BaseException:
            process.kill()  # leaving the block then closes the pipes and waits for it
            raise
    return process.returncode, stdout, stderr


def crash_point(stderr):
    """(index, name, start, stop, tail) of the attempt a crashed child was at, from its progress
    lines; None when it was not sweeping an operation.  The tail is what else the child wrote
    about that operation (the faulthandler stack), then the attempt's progress line."""
    lines = stderr.splitlines()
    for at in range(len(lines) - 1, -1, -1):
        operation = OPERATION_LINE.fullmatch(lines[at])
        if operation:
            break
    else:
        return None
    after = lines[at + 1 :]
    points = [match for match in map(POINT_LINE.fullmatch, after) if match]
    start, stop = (int(points[-1][1]), int(points[-1][2])) if points else (NO_FAILURE, 0)
    other = [line for line in after if not POINT_LINE.fullmatch(line)]
    tail = "\n".join(other[-20:] + [match[0] for match in points[-1:]])
    return int(operation[1]), operation[2], start, stop, tail


def sweep(group, model):
    """The operations' statistics and the problems of a group on one model, going on past crashes."""
    operations, problems, crashes = {}, [], Counter()
    first, resume = 0, 0
    deadline = time.monotonic() + TIME
    while True:
        returncode, stdout, stderr = run_sweep_process(
            group, model, first, resume, max(1.0, deadline - time.monotonic())
        )
        for line in stdout.splitlines():
            record = json.loads(line)
            problems += record["problems"]
            if "operation" in record:
                operations[record["operation"]] = record["stats"]
        if returncode == 0:
            break
        crash = crash_point(stderr) if returncode < 0 else None
        if crash is None:
            tail = "\n".join(stderr.splitlines()[-25:])
            pytest.fail(
                f"the sweep of {group} on the {model} ended with {exit_text(returncode)}; "
                f"the last lines of its standard error:\n{tail}"
            )
        index, name, start, stop, tail = crash
        crashes[name] += 1
        problems.append(
            {
                "operation": name,
                "kind": "crash",
                "text": f"{name}: set_nomemory({start}, {stop}): crashed with {exit_text(returncode)}; "
                f"its standard error ends:\n{tail}",
            }
        )
        if sum(crashes.values()) > CRASHES:
            pytest.fail(
                f"the sweep of {group} on the {model} crashed {sum(crashes.values())} times: {dict(crashes)}"
            )
        if start == NO_FAILURE or crashes[name] >= CRASHES_PER_OPERATION:
            first, resume = index + 1, 0
        else:
            first, resume = index, start + 1
    for name, count in crashes.items():
        operations.setdefault(name, {})["crashes"] = count
    return {"operations": operations, "problems": problems}


@pytest.mark.parametrize("group", GROUPS)
def test_allocation_failure_at_every_point(group):
    with ThreadPoolExecutor(len(MODELS)) as pool:
        futures = {model: pool.submit(sweep, group, model) for model in MODELS}
    extension, plain = (futures[model].result() for model in MODELS)

    # A sweep that injected nothing would find nothing.  (A count that stays
    # a small int, such as an empty mesh's n_edge, allocates nothing at all.)
    assert sum(stats.get("memory_errors", 0) for stats in extension["operations"].values()) > 100
    assert extension["operations"].keys() == plain["operations"].keys()

    shared = {(p["operation"], p["kind"]) for p in plain["problems"]}
    own = [p["text"] for p in extension["problems"] if (p["operation"], p["kind"]) not in shared]
    assert not own, "\n".join(own)
