"""Times the extension against the plain-Python model of the same module.

Both run in this one process on the same inputs.  Each operation is timed
with `timeit` (several repeats, the minimum taken); the table shows the
ratio plain time / extension time, so above 1 means the extension is faster,
and the geometric mean of the ratios.  It also reports the peak memory that
building a mesh from float64/int64 arrays allocates, and one NumPy pass over
the large mesh's coordinates for comparison with its bounding box.

    python benchmarks/bench.py [--quick] [--markdown]
"""

from __future__ import annotations

import argparse
import math
import platform
import sys
import timeit
import tracemalloc
from pathlib import Path

import numpy as np
import scipy
from scipy import sparse

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import plain_model  # noqa: E402
import vorlane.kestrin.mesh as extension  # noqa: E402


def small_inputs(rng):
    loc = rng.random((200, 2))
    tv = rng.integers(0, 200, (350, 3))
    vv = rng.integers(0, 200, (550, 2))
    return loc, tv, vv


def build_cases(mod, rng_seed=1):
    """(name, callable) pairs for one implementation, on identical inputs."""
    rng = np.random.default_rng(rng_seed)
    loc, tv, vv = small_inputs(rng)
    loc_list, tv_list = loc[:20].tolist(), tv[:30].tolist()
    seg_idx = np.array([[0, 1], [1, 2], [2, 3], [3, 0]], dtype=np.int64)
    seg = mod.KsSegment(loc[:4], seg_idx, crs="EPSG:32632")
    mesh = mod.KsMesh(loc, tv, vv=vv, segm_bnd=[seg, seg], segm_int=[seg], crs="EPSG:32632")
    big_loc = np.random.default_rng(2).random((1_000_000, 2)) * 1000.0
    big = mod.KsMesh(big_loc, tv)
    c1 = sparse.random(300, 300, density=0.02, format="csr", random_state=3)
    fem = mod.KsFEM(np.ones(300) / 300, c1, c1, np.ones(300), np.ones(500), order=2, g2=c1)
    ev = mod.KsEvaluator(np.linspace(0, 1, 50), np.linspace(0, 2, 40),
                         sparse.random(2000, 300, density=0.01, format="csr", random_state=4),
                         (0.0, 1.0), (0.0, 2.0), (50, 40), np.zeros((2000, 2)))

    def wrong_argument():
        try:
            mesh.summary(1)
        except TypeError:
            pass

    return [
        ("KsSegment(float64, int64 arrays)", lambda: mod.KsSegment(loc, seg_idx)),
        ("KsSegment(nested lists)", lambda: mod.KsSegment(loc_list, tv_list)),
        ("KsMesh(float64, int64 arrays)", lambda: mod.KsMesh(loc, tv, vv=vv, tt=tv)),
        ("KsMesh(arrays, default vv/tt)", lambda: mod.KsMesh(loc, tv)),
        ("KsMesh(nested lists)", lambda: mod.KsMesh(loc_list, tv_list)),
        ("mesh.n", lambda: mesh.n),
        ("mesh.dim", lambda: mesh.dim),
        ("mesh.bbox (200 vertices)", lambda: mesh.bbox),
        ("mesh.to_dict()", mesh.to_dict),
        ("repr(mesh)", lambda: repr(mesh)),
        ("mesh.summary()", mesh.summary),
        ("segment.to_dict()", seg.to_dict),
        ("big.bbox (1,000,000 vertices)", lambda: big.bbox),
        ("big.summary() (1,000,000 vertices)", big.summary),
        ("fem.summary()", fem.summary),
        ("fem.to_dict()", fem.to_dict),
        ("repr(fem)", lambda: repr(fem)),
        ("evaluator.summary()", ev.summary),
        ("evaluator.to_dict()", ev.to_dict),
        ("repr(evaluator)", lambda: repr(ev)),
        ("mesh.summary(1) -> TypeError", wrong_argument),
    ]


def loop_size(timer, budget):
    number, _ = timer.autorange()
    return max(1, int(number * budget / 0.2))


def best_time(func, repeat, budget):
    """Seconds per call: the minimum over `repeat` runs of an auto-sized loop."""
    timer = timeit.Timer(func)
    number = loop_size(timer, budget)
    return min(timer.repeat(repeat=repeat, number=number)) / number


def paired_times(first, second, repeat, budget):
    """Seconds per call of two callables, their runs interleaved so that a
    change in the machine's speed affects both alike."""
    timers = [timeit.Timer(first), timeit.Timer(second)]
    numbers = [loop_size(t, budget) for t in timers]
    best = [math.inf, math.inf]
    for _ in range(repeat):
        for i, (timer, number) in enumerate(zip(timers, numbers)):
            best[i] = min(best[i], timer.timeit(number) / number)
    return best


def peak_construction_bytes(mod):
    loc = np.random.default_rng(5).random((1_000_000, 2))
    tv = np.random.default_rng(6).integers(0, 1_000_000, (2_000_000, 3))
    mod.KsMesh(loc[:10], tv[:10])  # import-time caches out of the way
    tracemalloc.start()
    mod.KsMesh(loc, tv)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return peak, loc.nbytes + tv.nbytes


def fmt_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repeats, shorter loops")
    parser.add_argument("--markdown", action="store_true", help="print the table as Markdown")
    args = parser.parse_args(argv)
    repeat, budget = (3, 0.05) if args.quick else (7, 0.2)

    ext_cases = build_cases(extension)
    plain_cases = build_cases(plain_model)
    rows = []
    for (name, ext_func), (_, plain_func) in zip(ext_cases, plain_cases):
        t_ext, t_plain = paired_times(ext_func, plain_func, repeat, budget)
        rows.append((name, t_plain, t_ext, t_plain / t_ext))

    big_loc = np.random.default_rng(2).random((1_000_000, 2)) * 1000.0
    flat = big_loc.ravel()
    t_numpy_pass = best_time(lambda: np.add.reduce(flat), repeat, budget)
    t_big_bbox = next(r[2] for r in rows if r[0].startswith("big.bbox"))

    geomean = math.exp(sum(math.log(r[3]) for r in rows) / len(rows))
    ext_peak, array_bytes = peak_construction_bytes(extension)
    plain_peak, _ = peak_construction_bytes(plain_model)

    name_width = max(len(r[0]) for r in rows)
    if args.markdown:
        print("| operation | plain Python | extension | ratio |")
        print("|---|---:|---:|---:|")
        for name, tp, te, ratio in rows:
            print(f"| {name} | {fmt_time(tp)} | {fmt_time(te)} | {ratio:.2f}x |")
        print(f"| **geometric mean** | | | **{geomean:.2f}x** |")
    else:
        print(f"{'operation':<{name_width}}  {'plain':>10}  {'extension':>10}  {'ratio':>8}")
        for name, tp, te, ratio in rows:
            print(f"{name:<{name_width}}  {fmt_time(tp):>10}  {fmt_time(te):>10}  {ratio:>7.2f}x")
        print(f"{'geometric mean':<{name_width}}  {'':>10}  {'':>10}  {geomean:>7.2f}x")
    print()
    print(f"one NumPy pass, np.add.reduce over the 1,000,000 x 2 coordinates: {fmt_time(t_numpy_pass)}; "
          f"big.bbox takes {t_big_bbox / t_numpy_pass:.2f}x that")
    print(f"peak memory of KsMesh(float64 loc, int64 tv) over {array_bytes / 1e6:.0f} MB of arrays: "
          f"extension {ext_peak} bytes, plain Python {plain_peak} bytes")
    print(f"Python {platform.python_version()}, NumPy {np.__version__}, SciPy {scipy.__version__}, "
          f"{platform.machine()}, {platform.processor() or platform.platform()}")
    return rows


if __name__ == "__main__":
    main()
