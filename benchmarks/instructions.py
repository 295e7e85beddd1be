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

    .venv/bin/python benchmarks/instructions.py [--calls N] [--jobs J] [--repeats R] [--markdown] [--json FILE]

It runs the children in parallel (`--jobs`, default: half the processors);
with the default N of 2000 it takes about two minutes.  Two runs of it
agree to within about 20 instructions a call; the counts are instructions,
not time (no cache or branch effects).  `--repeats R` counts everything R
times over (R times as long) and gives, beside each ratio, the lowest and
highest of the R per-repeat ratios; with the default of one there is no
spread to give, and the header says so.

The header names what was counted, as `bench.py`'s does: the interpreter's
version, whether its build configuration records PGO and LTO, and the
module's build as compiled.  `--json FILE` writes the counts and all of that
to FILE as well.
"""

from __future__ import annotations

import argparse
import json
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
    parser.add_argument("--repeats", type=int, default=1, help="count everything this many times over")
    parser.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    parser.add_argument(
        "--json", metavar="FILE", help="also write the counts and what they were taken on to FILE"
    )
    args = parser.parse_args(argv)
    if shutil.which("valgrind") is None:
        sys.exit("instructions.py needs valgrind: apt-get update && apt-get install -y valgrind")
    sys.path.insert(0, str(HERE))
    import bench

    interp, build = bench.interpreter_build(), bench.module_build()
    repeats = range(max(1, args.repeats))

    with tempfile.TemporaryDirectory() as workdir, ThreadPoolExecutor(args.jobs) as pool:
        loops = [per_call("extension", LOOP, args.calls, pool, workdir) for _ in repeats]
        futures = {
            (name, impl, r): per_call(impl, statement, args.calls, pool, workdir)
            for r in repeats
            for name, statement in OPERATIONS
            for impl in IMPLEMENTATIONS
        }

        def count(pair):
            once, twice = (f.result() for f in pair)
            return (twice - once) / args.calls

        loop_counts = [count(loop) for loop in loops]
        loop_count = min(loop_counts)
        rows = []
        for name, _ in OPERATIONS:
            # [implementation][repeat], the loop of the same repeat subtracted
            per_repeat = [
                [count(futures[name, impl, r]) - loop_counts[r] for r in repeats] for impl in IMPLEMENTATIONS
            ]
            counts = [min(c) for c in per_repeat]
            ratios = [p / e for e, p in zip(per_repeat[0], per_repeat[1])]
            rows.append((name, *counts, ratios))
            print(
                f"{name}: extension {counts[0]:.0f}, plain {counts[1]:.0f}, floor {counts[2]:.0f}",
                file=sys.stderr,
                flush=True,
            )

    lines = [
        f"Python {interp['version']} ({interp['implementation']}, {interp['executable']}): {interp['optimisation']}",
        f"module: vorlane.kestrin.mesh, {build} ({bench.extension.__file__})",
        (
            f"ratio: plain / extension of the lowest of {len(repeats)} counts each; "
            "spread: the lowest and highest ratio within one repeat"
            if len(repeats) > 1
            else "ratio: plain / extension of one count each (--repeats 1: no spread)"
        ),
    ]
    if interp["pgo"] is False:
        lines.append(
            "note: this interpreter was built without PGO, so plain Python executes more on it than on "
            "an optimised build: the ratios overstate the module"
        )
    header = (
        "operation",
        "extension",
        "plain Python",
        "floor",
        "plain / extension",
        "spread",
        "extension - floor",
    )
    cells = [
        (
            name,
            f"{e:,.0f}",
            f"{p:,.0f}",
            f"{f:,.0f}",
            f"{p / e:.2f}x",
            f"{min(ratios):.2f}-{max(ratios):.2f}" if len(ratios) > 1 else "",
            f"{e - f:,.0f}",
        )
        for name, e, p, f, ratios in rows
    ]
    for line in lines:
        print(f"- {line}" if args.markdown else line)
    print()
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
    if args.json:
        report = {
            "interpreter": interp,
            "module": {"build": build, "file": bench.extension.__file__},
            "calls": args.calls,
            "repeats": len(repeats),
            "loop_instructions": loop_count,
            "ratio": "plain / extension of the lowest count each; spread: lowest and highest per-repeat ratio",
            "operations": [
                {
                    "name": name,
                    "extension": e,
                    "plain": p,
                    "floor": f,
                    "ratio": p / e,
                    "spread": [min(ratios), max(ratios)] if len(ratios) > 1 else None,
                    "per_repeat_ratios": ratios,
                }
                for name, e, p, f, ratios in rows
            ],
        }
        if interp["pgo"] is False:
            report["note"] = lines[-1].removeprefix("note: ")
        Path(args.json).write_text(json.dumps(report, indent=2) + "\n", encoding="utf-8")
    return rows


if __name__ == "__main__":
    main()
