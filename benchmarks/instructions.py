"""Counts the instructions one call of an operation executes, under callgrind.

For construction (KsSegment, KsMesh from float64/int64 arrays, and KsMesh
with every optional field left to its default) and the `to_dict` of each of
the four records, it counts one call of the extension, of the plain-Python
model (`tests/plain_model.py`) and of the floor that `bench.py` measures the
operation against (a data class with the same fields and no `__post_init__`;
the same dictionary built from the values at hand), on the inputs of
`bench.py`.

Each count comes from two child interpreters run under
`valgrind --tool=callgrind`: both build the inputs and make the same warm-up
calls, then one makes N calls and the other 2N, so the difference of their
totals divided by N is one call, with the interpreter's start-up, the
imports and the input building cancelled out.  The loop's own instructions
(the same loop with an empty body, counted the same way) are subtracted, so
a count is what the statement `op(...)` costs: loading the callable and its
arguments, the call, and dropping the result.  PYTHONHASHSEED is fixed so
that both children do the same work outside the loop.

Needs valgrind (on Debian: `apt-get update && apt-get install -y valgrind`)
and the module installed in the interpreter that runs it:

    .venv/bin/python benchmarks/instructions.py [--calls N] [--jobs J] [--markdown]

It runs the children in parallel (`--jobs`, default: half the processors);
with the default N of 2000 it takes about two minutes.  Two runs of it
agree to within about 20 instructions a call; the counts are instructions,
not time (no cache or branch effects).
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent

# (name, statement, names it needs); the names come from bench.make_records
# and the record classes of the implementation counted.
OPERATIONS = [
    ("KsSegment(float64, int64 arrays)", "KsSegment(loc, seg_idx)"),
    ("KsMesh(float64, int64 arrays)", "KsMesh(loc, tv, vv=vv, tt=tv)"),
    ("KsMesh(loc, tv), every other field default", "KsMesh(loc, tv)"),
    ("segment.to_dict()", "seg.to_dict()"),
    ("mesh.to_dict()", "mesh.to_dict()"),
    ("fem.to_dict()", "fem.to_dict()"),
    ("evaluator.to_dict()", "ev.to_dict()"),
]
IMPLEMENTATIONS = ["extension", "plain", "floor"]
LOOP = "pass"
WARMUP = 500


def child_namespace(impl):
    """The names the statements use, bound for one implementation."""
    sys.path.insert(0, str(HERE))
    import bench

    mod = bench.plain_model if impl == "plain" else bench.extension
    records = bench.make_records(mod)
    namespace = dict(records)
    if impl == "floor":
        namespace["KsSegment"] = bench.floor_class(mod.KsSegment)
        namespace["KsMesh"] = bench.floor_class(mod.KsMesh)
        # An instance whose to_dict method only builds the same dictionary
        # from the values at hand (closure variables), called the way the
        # records' methods are.
        for key in ("seg", "mesh", "fem", "ev"):
            expected = records[key].to_dict()
            body, names = bench.rebuild_source(expected, (dict, list))
            code = {}
            exec(
                f"def make({', '.join(names)}):\n    def to_dict(self):\n        return {body}\n"
                "    return to_dict\n",
                code,
            )
            holder = type("AtHand", (), {"to_dict": code["make"](**names)})()
            assert holder.to_dict() == expected
            namespace[key] = holder
    else:
        namespace["KsSegment"], namespace["KsMesh"] = mod.KsSegment, mod.KsMesh
    return namespace


def run_child(impl, statement, calls):
    namespace = child_namespace(impl)
    exec(f"def run(n):\n    for _ in range(n):\n        {statement}\n", namespace)
    namespace["run"](WARMUP)
    namespace["run"](calls)


def total_instructions(impl, statement, calls, workdir):
    """Instructions of one child interpreter's whole run."""
    out = Path(workdir) / f"callgrind.{os.getpid()}.{abs(hash((impl, statement, calls)))}"
    env = dict(os.environ, PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1")
    subprocess.run(
        [
            "valgrind",
            "--tool=callgrind",
            "--quiet",
            f"--callgrind-out-file={out}",
            sys.executable,
            str(Path(__file__).resolve()),
            "--child",
            impl,
            statement,
            str(calls),
        ],
        check=True,
        env=env,
        stdout=subprocess.DEVNULL,
    )
    for line in out.read_text().splitlines():
        if line.startswith(("summary:", "totals:")):
            return int(line.split()[1])
    raise RuntimeError(f"no instruction total in {out}")


def per_call(impl, statement, calls, pool, workdir):
    """A future of (instructions of N calls, of 2N calls) for one statement."""
    once = pool.submit(total_instructions, impl, statement, calls, workdir)
    twice = pool.submit(total_instructions, impl, statement, 2 * calls, workdir)
    return once, twice


def main(argv=None):
    if argv is None and len(sys.argv) > 1 and sys.argv[1] == "--child":
        _, _, impl, statement, calls = sys.argv
        run_child(impl, statement, int(calls))
        return None
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=2000, help="N, the calls of the shorter run")
    parser.add_argument(
        "--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2), help="children run at once"
    )
    parser.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    args = parser.parse_args(argv)
    if shutil.which("valgrind") is None:
        sys.exit("instructions.py needs valgrind: apt-get update && apt-get install -y valgrind")

    with tempfile.TemporaryDirectory() as workdir, ThreadPoolExecutor(args.jobs) as pool:
        loop = per_call("extension", LOOP, args.calls, pool, workdir)
        futures = {
            (name, impl): per_call(impl, statement, args.calls, pool, workdir)
            for name, statement in OPERATIONS
            for impl in IMPLEMENTATIONS
        }

        def count(pair):
            once, twice = (f.result() for f in pair)
            return (twice - once) / args.calls

        loop_count = count(loop)
        rows = []
        for name, _ in OPERATIONS:
            counts = [count(futures[name, impl]) - loop_count for impl in IMPLEMENTATIONS]
            rows.append((name, *counts))
            print(
                f"{name}: extension {counts[0]:.0f}, plain {counts[1]:.0f}, floor {counts[2]:.0f}",
                file=sys.stderr,
                flush=True,
            )

    header = ("operation", "extension", "plain Python", "floor", "plain / extension", "extension - floor")
    cells = [
        (name, f"{e:,.0f}", f"{p:,.0f}", f"{f:,.0f}", f"{p / e:.2f}x", f"{e - f:,.0f}")
        for name, e, p, f in rows
    ]
    if args.markdown:
        print("| " + " | ".join(header) + " |")
        print("|---|" + "---:|" * (len(header) - 1))
        for row in cells:
            print("| " + " | ".join(row) + " |")
        print()
        print(
            f"Instructions of one call (callgrind, {args.calls} and {2 * args.calls} calls; the "
            f"loop's own {loop_count:.0f} a call subtracted)."
        )
    else:
        widths = [max(len(r[i]) for r in [header, *cells]) for i in range(len(header))]
        for row in [header, *cells]:
            print(
                "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(row, widths)))
            )
        print(
            f"\ninstructions of one call (callgrind, {args.calls} and {2 * args.calls} calls; the "
            f"loop's own {loop_count:.0f} a call subtracted)"
        )
    return rows


if __name__ == "__main__":
    main()
