#!/usr/bin/env python3
"""Speed of one quirvel.circles.fit next to the peers, as ratios in one run.

Run by tools/bench (after bench/bench.py), or as `python bench/circles_single.py` where
quirvel, NumPy, SciPy, scikit-image and circle-fit are installed. Every pairing runs
side by side in this process on the same points, as medians of interleaved rounds
(bench/bench.py's timing) of this thread's CPU time: every contender runs on one thread
(BLAS libraries are pinned to one), so on a quiet machine that is the wall time, and on
a busy one it leaves out the time other processes hold the core. Data: a full circle
with centre (3, -1), R = 10, sigma = 0.05; the robust pairing replaces 20 % of the
points with uniform junk in the 4R box, and both sides use f_scale = 3 sigma. Iterative
peers are timed with their seed. Also measured: the extra memory of a fit at 10^6
float64 points (C and Fortran order), and the fixed cost per call at n = 10 (the whole
call against the native core alone). Writes bench/results/circles_single.md.

    --quick      sizes up to 1,000 and short budgets, to check the script
    --no-memory  skip the memory measurement
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
THREAD_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")

SIZES = [10, 100, 1_000, 100_000, 1_000_000]
QUICK_SIZES = [10, 100, 1_000]
CENTER = (3.0, -1.0)
RADIUS = 10.0
SIGMA = 0.05
OUTLIERS = 0.2
SEED = 20261215
MEMORY_POINTS = 1_000_000

# Peers left out where the design's baseline left them out (minutes per call).
SKIP = {("geometric", "circle-fit lm", 1_000_000), ("huber", "scipy trf huber", 1_000_000)}

# Targets: peer time / quirvel time, by pairing and size.
TARGETS = {
    ("geometric", "scipy lm"): {10: 15, 100: 30, 1_000: 15, 100_000: 10, 1_000_000: 20},
    ("geometric", "circle-fit lm"): {10: 20, 100: 20, 1_000: 10, 100_000: 10},
    ("hyper", "skimage from_estimate"): {10: 10, 100: 20, 1_000: 30, 100_000: 40, 1_000_000: 40},
    ("hyper", "circle-fit hyperLSQ"): {10: 5, 100: 5, 1_000: 8, 100_000: 5, 1_000_000: 8},
    ("huber", "scipy trf huber"): {10: 100, 100: 100, 1_000: 50, 100_000: 20},
}


def make_points(n, robust=False):
    import numpy as np

    rng = np.random.default_rng([SEED, n, int(robust)])
    t = rng.uniform(0.0, 2.0 * np.pi, n)
    xy = np.stack([CENTER[0] + RADIUS * np.cos(t), CENTER[1] + RADIUS * np.sin(t)], 1)
    xy += SIGMA * rng.standard_normal(xy.shape)
    if robust:
        bad = rng.choice(n, int(OUTLIERS * n), replace=False)
        xy[bad] = np.asarray(CENTER) + rng.uniform(-2 * RADIUS, 2 * RADIUS, (len(bad), 2))
    return np.ascontiguousarray(xy)


# --------------------------------------------------------------------------
# The peers, written as a user would write them.

def kasa_seed(xy):
    import numpy as np

    x, y = xy[:, 0], xy[:, 1]
    A = np.column_stack([x, y, np.ones_like(x)])
    b = x * x + y * y
    c = np.linalg.lstsq(A, b, rcond=None)[0]
    cx, cy = c[0] / 2, c[1] / 2
    return np.array([cx, cy, np.sqrt(c[2] + cx * cx + cy * cy)])


def _residuals(p, x, y):
    import numpy as np

    return np.hypot(x - p[0], y - p[1]) - p[2]


def _jacobian(p, x, y):
    import numpy as np

    dx, dy = x - p[0], y - p[1]
    r = np.hypot(dx, dy)
    return np.column_stack([-dx / r, -dy / r, -np.ones_like(r)])


def scipy_lm(xy):
    from scipy.optimize import least_squares

    x, y = xy[:, 0], xy[:, 1]
    return least_squares(_residuals, kasa_seed(xy), jac=_jacobian, method="lm", args=(x, y)).x


def scipy_trf_huber(xy):
    from scipy.optimize import least_squares

    x, y = xy[:, 0], xy[:, 1]
    return least_squares(_residuals, kasa_seed(xy), jac=_jacobian, method="trf", loss="huber",
                         f_scale=3 * SIGMA, args=(x, y)).x


def skimage_from_estimate(xy):
    from skimage.measure import CircleModel

    model = CircleModel.from_estimate(xy)
    return (*model.center, model.radius)


def circle_fit_lm(xy):
    import circle_fit

    seed = circle_fit.taubinSVD(xy)
    return circle_fit.lm(xy, seed[:3])[:3]


def circle_fit_hyper_lsq(xy):
    import circle_fit

    return circle_fit.hyperLSQ(xy)[:3]


def pairings():
    from quirvel import circles

    def geometric(xy):
        r = circles.fit(xy)
        return r.center, r.radius

    def hyper(xy):
        r = circles.fit(xy, "hyper")
        return r.center, r.radius

    def huber(xy):
        r = circles.fit(xy, loss="huber", f_scale=3 * SIGMA)
        return r.center, r.radius

    return {
        "geometric": (geometric, False, [("scipy lm", scipy_lm), ("circle-fit lm", circle_fit_lm)]),
        "hyper": (hyper, False, [("skimage from_estimate", skimage_from_estimate),
                                 ("circle-fit hyperLSQ", circle_fit_hyper_lsq)]),
        "huber": (huber, True, [("scipy trf huber", scipy_trf_huber)]),
    }


# --------------------------------------------------------------------------
# Memory and the fixed cost of a call.

def memory_child(order, method):
    from harness import read_status

    import numpy as np
    from quirvel import circles

    circles.fit(make_points(10), method)
    xy = make_points(MEMORY_POINTS)
    if order == "F":
        xy = np.asfortranarray(xy)
    before = read_status("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")   # resets the peak (VmHWM) to the current resident size
    circles.fit(xy, method)
    print(json.dumps({"extra": read_status("VmHWM") - before}))


def measure_memory():
    rows = []
    for method in ("geometric", "hyper"):
        for order in ("C", "F"):
            out = subprocess.run([sys.executable, __file__, "--child-memory", order, method],
                                 check=True, capture_output=True, text=True).stdout
            extra = json.loads(out.strip().splitlines()[-1])["extra"]
            rows.append((method, order, extra))
            print(f"  memory {method:9} {order}-order: {extra / MEMORY_POINTS:.3f} bytes/point", flush=True)
    return rows


def fixed_cost(budget):
    """The whole call at n = 10 against the native core alone, with the facade's own
    options block (what the call costs beyond the numerics)."""
    from quirvel import circles
    from quirvel.circles import _core, _options

    from harness import time_group

    xy = make_points(10)
    contenders = []
    for method in ("geometric", "hyper"):
        options = _options.DEFAULT_OPTIONS[method]
        contenders.append((f"circles.fit {method}", lambda a, _b, m=method: circles.fit(a, m)))
        contenders.append((f"_core.fit {method}", lambda a, _b, o=options: _core.fit(a, None, None, o, False)))
    medians, _ = time_group(contenders, xy, None, budget, time.thread_time)
    return [(label, t) for (label, _), t in zip(contenders, medians)]


# --------------------------------------------------------------------------
# The run.

def run(sizes, budget):
    from harness import fmt_n, time_group

    times = {}
    for family, (ours, robust, peers) in pairings().items():
        for n in sizes:
            xy = make_points(n, robust)
            contenders = [("quirvel", lambda a, _b, f=ours: f(a))]
            contenders += [(label, lambda a, _b, f=fn: f(a)) for label, fn in peers
                           if (family, label, n) not in SKIP]
            medians, rounds = time_group(contenders, xy, None, budget, time.thread_time)
            for (label, _), t in zip(contenders, medians):
                times[(family, label, n)] = t
            shown = ", ".join(f"{label} {t * 1e6:.1f} µs" for (label, _), t in zip(contenders, medians))
            print(f"  {family:9} n={fmt_n(n):>9} ({rounds} rounds): {shown}", flush=True)
    return times


def report(times, sizes, fixed, memory, command, elapsed):
    from harness import fmt_n, fmt_ratio, fmt_time, machine_line

    lines = ["# quirvel.circles: one fit, next to the peers", ""]
    lines.append(f"`{command}`, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {elapsed:.0f} s. "
                 + machine_line() + ".")
    lines.append("")
    lines.append(f"Full circle, centre {CENTER}, R = {RADIUS:g}, σ = {SIGMA:g}; huber: {OUTLIERS:.0%} junk points in "
                 f"the 4R box, f_scale = 3σ on both sides. Median CPU seconds of the calling thread per call over "
                 "interleaved rounds; the ratio is peer / quirvel (higher is better for quirvel), its target in "
                 "brackets, ✓ where met. Only ratios from one run mean anything on a shared machine.")
    lines.append("")
    lines.append("| quirvel call | peer | " + " | ".join(f"n = {fmt_n(n)}" for n in sizes) + " |")
    lines.append("|:---|:---|" + "---:|" * len(sizes))
    calls = {"geometric": "`fit(xy)`", "hyper": "`fit(xy, \"hyper\")`", "huber": "`fit(xy, loss=\"huber\")`"}
    for family, (_, _, peers) in pairings().items():
        cells = [fmt_time(times.get((family, "quirvel", n))) for n in sizes]
        lines.append(f"| {calls[family]} | (quirvel's time) | " + " | ".join(cells) + " |")
        for label, _ in peers:
            cells = []
            for n in sizes:
                q, p = times.get((family, "quirvel", n)), times.get((family, label, n))
                if q is None or p is None:
                    cells.append("—")
                    continue
                ratio = p / q
                target = TARGETS.get((family, label), {}).get(n)
                cell = f"{fmt_ratio(ratio)} ({fmt_time(p)})"
                if target is not None:
                    cell += f" [≥ {target}×]" + (" ✓" if ratio >= target else "")
                cells.append(cell)
            lines.append(f"| | {label} | " + " | ".join(cells) + " |")
    lines.append("")
    lines.append("## Fixed cost per call, n = 10")
    lines.append("")
    lines.append("| call | median time |")
    lines.append("|:---|---:|")
    for label, t in fixed:
        lines.append(f"| `{label}` | {fmt_time(t)} |")
    if memory:
        lines.append("")
        lines.append(f"## Extra memory of one fit at {fmt_n(MEMORY_POINTS)} float64 points")
        lines.append("")
        lines.append("Peak resident size during the call minus the size before it, in a fresh process "
                     f"(the input alone is {16 * MEMORY_POINTS / 1e6:.0f} MB; a copy would show as 16 bytes/point).")
        lines.append("")
        lines.append("| method | input order | extra bytes | bytes/point |")
        lines.append("|:---|:---|---:|---:|")
        for method, order, extra in memory:
            lines.append(f"| {method} | {order} | {extra:,} | {extra / MEMORY_POINTS:.3f} |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, short budgets")
    parser.add_argument("--no-memory", action="store_true", help="skip the memory measurement")
    parser.add_argument("--openblas-threads", action="store_true",
                        help="bench/bench.py's thread study only: nothing to do here")
    parser.add_argument("--child-memory", nargs=2, help=argparse.SUPPRESS)
    args, _ = parser.parse_known_args()
    if args.openblas_threads:
        return
    if any(os.environ.get(v) != "1" for v in THREAD_VARIABLES):
        # One BLAS thread for every library (NumPy's, SciPy's OpenBLAS), set
        # before any of them loads: the peers' worker threads would otherwise
        # spin against the other load on the machine.
        os.environ.update({v: "1" for v in THREAD_VARIABLES})
        os.execv(sys.executable, [sys.executable, __file__] + sys.argv[1:])
    sys.path.insert(0, str(HERE))
    if args.child_memory:
        memory_child(*args.child_memory)
        return
    started = time.perf_counter()
    sizes = QUICK_SIZES if args.quick else SIZES
    budget = 0.3 if args.quick else 2.5
    times = run(sizes, budget)
    fixed = fixed_cost(budget)
    memory = [] if (args.no_memory or args.quick) else measure_memory()
    command = "tools/bench" + (" --quick" if args.quick else "") + (" --no-memory" if args.no_memory else "")
    text = report(times, sizes, fixed, memory, command, time.perf_counter() - started)
    from harness import save_result

    save_result("circles_single", text, args.quick)
    print()
    print(text)


if __name__ == "__main__":
    main()
