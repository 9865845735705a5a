#!/usr/bin/env python3
"""Speed and memory of quirvel next to what users would write instead.

Run from a checkout with `tools/bench` (installs quirvel and its peers into
bench/.venv first), or with `python bench/bench.py` where quirvel, NumPy,
SciPy, scikit-image and Matplotlib are already installed.

Every pairing runs side by side in the same process on the same points, as
medians of repeated calls: quirvel's three functions against a NumPy Taubin
fit, skimage.measure.CircleModel, numpy.mean and scipy.optimize.minimize.
Inputs are given as Python lists and as NumPy float64 arrays; the peers pay
their own numpy.asarray. Writes bench/results/speed.md and speed.png.

    --quick             small sizes and short budgets, to check the script
    --no-memory         skip the peak-memory measurement
    --openblas-threads  only time taubin_svd with OPENBLAS_NUM_THREADS unset,
                        1 and 2 (writes bench/results/openblas_threads.md)
    --blas-threads-as-is  leave OPENBLAS_NUM_THREADS as it is; by default the
                        bench sets it to 1 when it is unset, for every library
"""

from __future__ import annotations

import argparse
import datetime
import gc
import json
import math
import os
import subprocess
import sys
import time
from pathlib import Path

from harness import fmt_n, fmt_ratio, fmt_time, machine_line, read_status, time_group  # noqa: E402

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "results"

SIZES = [10, 100, 1_000, 100_000, 1_000_000]
QUICK_SIZES = [10, 100, 1_000]
KINDS = ["array", "list"]

# Seconds that one group (one family, size and input kind, all contenders)
# may take; slow groups still get MIN_ROUNDS rounds.
GROUP_BUDGET = 2.5

MEMORY_POINTS = 1_000_000

# Test data: noisy points on a full circle.
CENTER = (3.0, -2.0)
RADIUS = 10.0
NOISE = 0.01 * RADIUS
SEED = 20240611


# --------------------------------------------------------------------------
# The peers, written as a user would write them.

def numpy_taubin(xs, ys):
    """Taubin's fit by SVD of the centred, scaled n x 3 matrix (Taubin 1991;
    the SVD form as Chernov describes it)."""
    import numpy as np
    x = np.asarray(xs, dtype=np.float64)
    y = np.asarray(ys, dtype=np.float64)
    cx = x.mean()
    cy = y.mean()
    u = x - cx
    v = y - cy
    z = u * u + v * v
    m = z.mean()
    s = 2.0 * math.sqrt(m)
    d = np.column_stack(((z - m) / s, u, v))
    vt = np.linalg.svd(d, full_matrices=False)[2]
    a1, a2, a3 = vt[2]
    a = a1 / s
    return [-a2 / a / 2.0 + cx, -a3 / a / 2.0 + cy]


def skimage_circle(xs, ys):
    import numpy as np
    from skimage.measure import CircleModel
    data = np.column_stack((np.asarray(xs, dtype=np.float64), np.asarray(ys, dtype=np.float64)))
    if hasattr(CircleModel, "from_estimate"):
        model = CircleModel.from_estimate(data)
        return list(model.center)
    model = CircleModel()
    model.estimate(data)
    return list(model.params[:2])


def numpy_mean(xs, ys):
    import numpy as np
    return [np.mean(np.asarray(xs, dtype=np.float64)), np.mean(np.asarray(ys, dtype=np.float64))]


def _spread_cost(x, y):
    """The least-squares cost of quirvel, vectorised: S(c) = sum((d - mean(d))**2)
    with d the distances of the points from c; and its analytic gradient."""
    import numpy as np

    def cost(c):
        dx = x - c[0]
        dy = y - c[1]
        d = np.sqrt(dx * dx + dy * dy)
        e = d - d.mean()
        return float(np.dot(e, e))

    def cost_and_grad(c):
        dx = x - c[0]
        dy = y - c[1]
        d = np.sqrt(dx * dx + dy * dy)
        e = d - d.mean()
        # dS/dc = 2 sum (d_i - mean) * dd_i/dc; the mean's own derivative
        # drops out because the deviations sum to zero.
        k = e / d
        return float(np.dot(e, e)), np.array([-2.0 * np.dot(k, dx), -2.0 * np.dot(k, dy)])

    return cost, cost_and_grad


# Cost evaluations of the last SciPy run, by label, for the notes.
LAST_NFEV = {}


def _record(label, result):
    LAST_NFEV[label] = int(result.nfev)
    return list(result.x)


def scipy_nelder_mead(xs, ys):
    import numpy as np
    from scipy.optimize import minimize
    x = np.asarray(xs, dtype=np.float64)
    y = np.asarray(ys, dtype=np.float64)
    cost, _ = _spread_cost(x, y)
    return _record("SciPy Nelder-Mead", minimize(cost, [x.mean(), y.mean()], method="Nelder-Mead"))


def scipy_nelder_mead_long(xs, ys):
    """The same, but with both tolerances at zero so that it runs up to 1000
    iterations as quirvel's does when its tolerance is not met."""
    import numpy as np
    from scipy.optimize import minimize
    x = np.asarray(xs, dtype=np.float64)
    y = np.asarray(ys, dtype=np.float64)
    cost, _ = _spread_cost(x, y)
    options = {"xatol": 0.0, "fatol": 0.0, "maxiter": 1000}
    return _record("SciPy NM, 1000 it.",
                   minimize(cost, [x.mean(), y.mean()], method="Nelder-Mead", options=options))


def scipy_lbfgs(xs, ys):
    import numpy as np
    from scipy.optimize import minimize
    x = np.asarray(xs, dtype=np.float64)
    y = np.asarray(ys, dtype=np.float64)
    _, cost_and_grad = _spread_cost(x, y)
    return _record("SciPy L-BFGS-B", minimize(cost_and_grad, [0.0, 0.0], jac=True, method="L-BFGS-B"))


def quirvel_contenders():
    import quirvel
    return {
        "taubin_svd": quirvel.taubin_svd,
        "fit_geometrical": quirvel.fit_geometrical,
        "fit_lsq nelder_mead": lambda xs, ys: quirvel.fit_lsq(xs, ys, "nelder_mead"),
        "fit_lsq lbfgs": quirvel.fit_lsq,
    }


# Family -> (quirvel function, [(peer label, peer function)]).
FAMILIES = {
    "taubin_svd": ("taubin_svd", [("NumPy Taubin", numpy_taubin), ("CircleModel", skimage_circle)]),
    "fit_geometrical": ("fit_geometrical", [("numpy.mean", numpy_mean)]),
    "fit_lsq nelder_mead": ("fit_lsq nelder_mead", [("SciPy Nelder-Mead", scipy_nelder_mead),
                                                    ("SciPy NM, 1000 it.", scipy_nelder_mead_long)]),
    "fit_lsq lbfgs": ("fit_lsq lbfgs", [("SciPy L-BFGS-B", scipy_lbfgs)]),
}


# Peers too slow to time at every size (seconds per call beyond this size).
LARGEST_SIZE = {"SciPy NM, 1000 it.": 100_000}
# Peers left out of the memory measurement.
NO_MEMORY = {"SciPy NM, 1000 it."}


def all_functions():
    table = dict(quirvel_contenders())
    for _, peers in FAMILIES.values():
        table.update(peers)
    return table


# --------------------------------------------------------------------------
# Data and timing.

def make_points(n, kind, seed=SEED):
    import numpy as np
    rng = np.random.default_rng([seed, n])
    t = rng.uniform(0.0, 2.0 * math.pi, n)
    r = RADIUS + rng.normal(0.0, NOISE, n)
    x = CENTER[0] + r * np.cos(t)
    y = CENTER[1] + r * np.sin(t)
    if kind == "list":
        return x.tolist(), y.tolist()
    return np.ascontiguousarray(x), np.ascontiguousarray(y)


# --------------------------------------------------------------------------
# Peak memory, each call in a fresh process.

def memory_child(label, kind, n):
    fn = all_functions()[label]
    small = make_points(10, kind)
    fn(*small)  # loads lazy imports and starts OpenBLAS before the measurement
    xs, ys = make_points(n, kind)
    gc.collect()
    before = read_status("VmRSS")
    # Writing 5 to clear_refs resets the peak resident set size (VmHWM) to the
    # current one, so that building the input does not count.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    fn(xs, ys)
    peak = read_status("VmHWM")
    print(json.dumps({"before": before, "peak": peak}))


def measure_memory(labels, kinds, n):
    rows = []
    for label in labels:
        for kind in kinds:
            out = subprocess.run(
                [sys.executable, __file__, "--child-memory", label, kind, str(n)],
                check=True, capture_output=True, text=True,
            ).stdout
            data = json.loads(out.strip().splitlines()[-1])
            extra = data["peak"] - data["before"]
            rows.append((label, kind, extra / n))
            print(f"  memory {label:22} {kind:5} {extra / n:8.1f} bytes/point", flush=True)
    return rows


# --------------------------------------------------------------------------
# OpenBLAS threads and a small dgesvd.

THREAD_SIZES = [10, 100, 1_000, 10_000, 100_000, 1_000_000]
# Each setting runs in this many fresh processes, alternating with the other
# settings; the lowest of their medians counts, which damps other load.
THREAD_PASSES = 3


def threads_child():
    # array.array input: read in place by quirvel, and NumPy (with its own
    # OpenBLAS) is never loaded, so only quirvel's copy runs.
    import array
    import random
    import quirvel
    rnd = random.Random(SEED)
    quirvel.taubin_svd([0.0, 1.0, 0.0], [0.0, 0.0, 1.0])
    result = {"threads": len(os.listdir("/proc/self/task")), "times": {}}
    for n in THREAD_SIZES:
        ts = [rnd.uniform(0.0, 2.0 * math.pi) for _ in range(n)]
        xs = array.array("d", (CENTER[0] + RADIUS * math.cos(t) + rnd.gauss(0, NOISE) for t in ts))
        ys = array.array("d", (CENTER[1] + RADIUS * math.sin(t) + rnd.gauss(0, NOISE) for t in ts))
        (t,), _ = time_group([("q", quirvel.taubin_svd)], xs, ys, 1.5)
        result["times"][n] = t
    print(json.dumps(result))


def openblas_threads():
    settings = [None, "1", "2"]
    rows = {}
    for _ in range(THREAD_PASSES):
        for setting in settings:
            env = dict(os.environ)
            env.pop("OPENBLAS_NUM_THREADS", None)
            if setting is not None:
                env["OPENBLAS_NUM_THREADS"] = setting
            out = subprocess.run([sys.executable, __file__, "--child-threads"], env=env,
                                 check=True, capture_output=True, text=True).stdout
            result = json.loads(out.strip().splitlines()[-1])
            print(f"  OPENBLAS_NUM_THREADS={setting or 'unset'}: {result}", flush=True)
            if setting in rows:
                for n, t in result["times"].items():
                    rows[setting]["times"][n] = min(rows[setting]["times"][n], t)
            else:
                rows[setting] = result
    lines = [
        "# taubin_svd and OpenBLAS's threads",
        "",
        f"{machine_line()}",
        "",
        "Median time of one `taubin_svd` call on `array.array('d')` input (read in place, NumPy not",
        "loaded), with `OPENBLAS_NUM_THREADS` unset, 1 and 2, each in a fresh process; the lowest",
        f"median of {THREAD_PASSES} processes per setting. Threads = the process's thread count after",
        "the first call.",
        "",
        "| points | " + " | ".join(f"{s or 'unset'} ({rows[s]['threads']} threads)" for s in settings)
        + " | unset / 1 |",
        "|---:|" + "---:|" * (len(settings) + 1),
    ]
    for n in THREAD_SIZES:
        times = [rows[s]["times"][str(n)] for s in settings]
        lines.append(f"| {fmt_n(n)} | " + " | ".join(fmt_time(t) for t in times)
                     + f" | {times[0] / times[1]:.2f} |")
    text = "\n".join(lines) + "\n"
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "openblas_threads.md").write_text(text)
    print(text)


# --------------------------------------------------------------------------
# The run.

def center_table(families, centers, sizes):
    """How far each contender's centre lies from the true one: the race is
    only fair between fits that find comparable centres."""
    labels = [(family, label) for family, (q, peers) in families.items()
              for label in [q] + [p for p, _ in peers]]
    lines = [
        "## Centres found (array input)",
        "",
        "Distance of each returned centre from the true centre, relative to the radius.",
        "",
        "| points | " + " | ".join(label for _, label in labels) + " |",
        "|---:|" + "---:|" * len(labels),
    ]
    for n in sizes:
        cells = []
        for family, label in labels:
            c = centers.get((family, label, "array", n))
            cells.append("n/a" if c is None else f"{math.dist(c, CENTER) / RADIUS:.2g}")
        lines.append(f"| {fmt_n(n)} | " + " | ".join(cells) + " |")
    lines.append("")
    return lines


def run(sizes, budget, memory):
    import numpy as np  # noqa: F401  (loads NumPy's own OpenBLAS before timing)

    quirvel_fns = quirvel_contenders()
    times = {}
    rounds = {}
    centers = {}
    nfev = {}
    warm = make_points(10, "array")
    families = {}
    for family, (qlabel, peers) in FAMILIES.items():
        try:
            quirvel_fns[qlabel](*warm)
        except (Exception, BaseException) as exc:  # PanicException derives from BaseException
            if isinstance(exc, (KeyboardInterrupt, SystemExit)):
                raise
            print(f"skipping {family}: quirvel raised {type(exc).__name__}: {exc}", flush=True)
            continue
        for _, fn in peers:
            fn(*warm)
        families[family] = (qlabel, peers)
    started = time.perf_counter()
    for n in sizes:
        for kind in KINDS:
            xs, ys = make_points(n, kind)
            for family, (qlabel, peers) in families.items():
                contenders = [(qlabel, quirvel_fns[qlabel])] + [
                    (label, fn) for label, fn in peers if n <= LARGEST_SIZE.get(label, n)]
                for label, fn in contenders:
                    centers[(family, label, kind, n)] = [float(v) for v in fn(xs, ys)]
                    if label in LAST_NFEV:
                        nfev[(label, kind, n)] = LAST_NFEV.pop(label)
                medians, r = time_group(contenders, xs, ys, budget)
                for (label, _), t in zip(contenders, medians):
                    times[(family, label, kind, n)] = t
                rounds[(family, kind, n)] = r
                print(f"{family:20} {fmt_n(n):>9} {kind:5} " + "  ".join(
                    f"{label}: {fmt_time(t)}" for (label, _), t in zip(contenders, medians))
                    + f"  ({r} rounds)", flush=True)
    elapsed = time.perf_counter() - started
    mem_rows = []
    if memory:
        labels = [q for q, _ in families.values()] + [
            label for _, peers in families.values() for label, _ in peers if label not in NO_MEMORY]
        mem_rows = measure_memory(labels, KINDS, MEMORY_POINTS)
    return families, times, rounds, centers, nfev, elapsed, mem_rows


def targets(times, mem_rows, sizes):
    rows = []

    def ratio(family, peer, kind, n):
        q = times.get((family, FAMILIES[family][0], kind, n))
        p = times.get((family, peer, kind, n))
        return None if q is None or p is None else p / q

    def add(text, values, goal, higher_is_better=True):
        values = [v for v in values if v is not None]
        if not values:
            return
        worst = min(values) if higher_is_better else max(values)
        met = worst >= goal if higher_is_better else worst <= goal
        rows.append((text, f"{worst:.3g}", "met" if met else "missed"))

    small = [n for n in sizes if n <= 1_000]
    add("taubin_svd vs NumPy Taubin, 10 to 1,000 points, both inputs (worst ratio) ≥ 10×",
        [ratio("taubin_svd", "NumPy Taubin", k, n) for k in KINDS for n in small], 10)
    add("taubin_svd vs CircleModel, 10 to 1,000 points, both inputs (worst ratio) ≥ 20×",
        [ratio("taubin_svd", "CircleModel", k, n) for k in KINDS for n in small], 20)
    add("taubin_svd vs NumPy Taubin, 1,000,000 points, arrays ≥ 2×",
        [ratio("taubin_svd", "NumPy Taubin", "array", 1_000_000)], 2)
    add("taubin_svd vs NumPy Taubin, 1,000,000 points, lists ≥ 5×",
        [ratio("taubin_svd", "NumPy Taubin", "list", 1_000_000)], 5)
    add("fit_geometrical, 1,000,000 points, arrays: numpy.mean / quirvel ≥ 0.5 (within 2×)",
        [ratio("fit_geometrical", "numpy.mean", "array", 1_000_000)], 0.5)
    add("fit_lsq nelder_mead vs SciPy Nelder-Mead (defaults), 100 points, both inputs ≥ 20×",
        [ratio("fit_lsq nelder_mead", "SciPy Nelder-Mead", k, 100) for k in KINDS], 20)
    add("fit_lsq nelder_mead vs SciPy NM run to 1000 iterations, 100 points, both inputs ≥ 20×",
        [ratio("fit_lsq nelder_mead", "SciPy NM, 1000 it.", k, 100) for k in KINDS], 20)
    add("fit_lsq lbfgs vs SciPy L-BFGS-B, 100 points, both inputs ≥ 20×",
        [ratio("fit_lsq lbfgs", "SciPy L-BFGS-B", k, 100) for k in KINDS], 20)
    add("taubin_svd extra memory on arrays ≤ 40 bytes/point",
        [b for label, kind, b in mem_rows if label == "taubin_svd" and kind == "array"], 40,
        higher_is_better=False)
    return rows


def write_report(families, times, rounds, centers, nfev, elapsed, mem_rows, sizes, command):
    lines = [
        "# quirvel speed and memory",
        "",
        f"Made by `{command}` on {datetime.date.today().isoformat()}: {machine_line()}.",
        "",
        "Times are medians of repeated calls per call, in the same process on the same points",
        f"(noisy points on a full circle of radius {RADIUS:g}, noise {NOISE:g}); ratio = peer time /",
        "quirvel time, so above 1 means quirvel is faster. With `list` input every peer pays its own",
        "`numpy.asarray`. Every OpenBLAS in the process (NumPy's, SciPy's, quirvel's) runs with "
        f"OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS', 'unset')}. "
        f"Timing took {elapsed:.0f} s.",
        "",
    ]
    notes = {
        "taubin_svd": "NumPy Taubin: centring, scaling and `numpy.linalg.svd` of the same n×3 matrix, "
                      "written from the published method. CircleModel: "
                      "`skimage.measure.CircleModel.from_estimate` on the stacked n×2 array.",
        "fit_geometrical": "numpy.mean: `numpy.mean` of each axis (pairwise summation; quirvel adds "
                           "strictly left to right).",
        "fit_lsq nelder_mead": "SciPy: `scipy.optimize.minimize(method=\"Nelder-Mead\")` on the same "
                               "cost, NumPy-vectorised, started at the centroid with SciPy's default "
                               "3-vertex simplex and default tolerances (it takes no 20-vertex start "
                               "simplex); quirvel starts from its 20-vertex simplex around the centroid "
                               "and stops on a cost spread below 1e-15 or after 1000 iterations, which "
                               "takes hundreds of iterations where SciPy's defaults take tens. "
                               "SciPy NM, 1000 it.: the same SciPy call with xatol = fatol = 0 and "
                               "maxiter = 1000, so that it too runs until its simplex collapses or "
                               "1000 iterations (timed up to 100,000 points).",
        "fit_lsq lbfgs": "SciPy: `scipy.optimize.minimize(method=\"L-BFGS-B\", jac=True)` on the same "
                         "cost with its analytic gradient, NumPy-vectorised, started at (0, 0), default "
                         "tolerances. quirvel's default fit follows the centroid function's gradient "
                         "from (0, 0) and returns its lowest-cost iterate.",
    }
    for family, (qlabel, peers) in families.items():
        lines.append(f"## {family}")
        lines.append("")
        lines.append(notes[family])
        lines.append("")
        head = "| points | input | quirvel |"
        rule = "|---:|:---|---:|"
        for label, _ in peers:
            head += f" {label} | ratio |"
            rule += "---:|---:|"
        lines += [head, rule]
        for n in sizes:
            for kind in KINDS:
                q = times[(family, qlabel, kind, n)]
                row = f"| {fmt_n(n)} | {kind} | {fmt_time(q)} |"
                for label, _ in peers:
                    p = times.get((family, label, kind, n))
                    row += f" {fmt_time(p)} | {fmt_ratio(None if p is None else p / q)} |"
                lines.append(row)
        lines.append("")
        for label, _ in peers:
            counts = [f"{nfev[(label, 'array', n)]} at {fmt_n(n)}" for n in sizes
                      if (label, "array", n) in nfev]
            if counts:
                lines += [f"{label}: cost evaluations per fit (array input) " + ", ".join(counts)
                          + " points.", ""]
    if mem_rows:
        lines += [
            f"## Peak memory of one call at {fmt_n(MEMORY_POINTS)} points",
            "",
            "Each call runs in a fresh process: the process first makes one call on 10 points (so that",
            "imports and OpenBLAS's start-up do not count), builds the input, resets the peak resident set",
            "size (writing 5 to /proc/self/clear_refs), reads VmRSS, makes the call and reads VmHWM.",
            "Extra = (VmHWM − VmRSS before the call) / points: all memory the call touched above its",
            "input, native allocations included. Memory freed earlier and reused by the call does not show.",
            "",
            "| function | array input (bytes/point) | list input (bytes/point) |",
            "|:---|---:|---:|",
        ]
        by = {(label, kind): b for label, kind, b in mem_rows}
        for label in dict.fromkeys(label for label, _, _ in mem_rows):
            lines.append(f"| {label} | {by.get((label, 'array'), float('nan')):.1f} | "
                         f"{by.get((label, 'list'), float('nan')):.1f} |")
        lines.append("")
    target_rows = targets(times, mem_rows, sizes)
    if target_rows:
        lines += ["## Targets", "", "| target | measured | |", "|:---|---:|:---|"]
        lines += [f"| {t} | {v} | {s} |" for t, v, s in target_rows]
        lines.append("")
    lines += center_table(families, centers, sizes)
    return "\n".join(lines)


def plot(families, times, sizes, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(2, 2, figsize=(11, 8.5), constrained_layout=True)
    for ax, (family, (qlabel, peers)) in zip(axes.flat, families.items()):
        labels = [("quirvel " + qlabel, qlabel)] + [(label, label) for label, _ in peers]
        for i, (shown, label) in enumerate(labels):
            color = f"C{i}"
            for kind, style, marker in [("array", "-", "o"), ("list", "--", "s")]:
                xs = [n for n in sizes if (family, label, kind, n) in times]
                ys = [times[(family, label, kind, n)] for n in xs]
                ax.loglog(xs, ys, style, marker=marker, color=color, markersize=4,
                          label=f"{shown} ({kind})", linewidth=2.2 if i == 0 else 1.2)
        ax.set_title(family)
        ax.set_xlabel("points")
        ax.set_ylabel("seconds per call (median)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    fig.suptitle("quirvel and its peers: time per call (lower is faster)")
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, short budgets")
    parser.add_argument("--no-memory", action="store_true", help="skip the memory measurement")
    parser.add_argument("--openblas-threads", action="store_true",
                        help="time taubin_svd under OPENBLAS_NUM_THREADS unset, 1 and 2")
    parser.add_argument("--blas-threads-as-is", action="store_true",
                        help="leave OPENBLAS_NUM_THREADS alone (default: set it to 1 when unset)")
    parser.add_argument("--child-memory", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--child-threads", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not (args.child_memory or args.child_threads or args.openblas_threads or args.blas_threads_as_is):
        if os.environ.get("OPENBLAS_NUM_THREADS") is None:
            # Three OpenBLAS copies share the process (NumPy's, SciPy's and
            # quirvel's); their worker threads spin and yield against any
            # other load on the machine, which made SciPy's L-BFGS-B swing
            # between 0.3 ms and 70 ms per call. One thread each compares
            # the code, not the scheduler; --blas-threads-as-is keeps the
            # environment as it is.
            os.environ["OPENBLAS_NUM_THREADS"] = "1"
            os.execv(sys.executable, [sys.executable, __file__] + sys.argv[1:])
    if args.child_memory:
        label, kind, n = args.child_memory
        memory_child(label, kind, int(n))
        return
    if args.child_threads:
        threads_child()
        return
    if args.openblas_threads:
        openblas_threads()
        return
    sizes = QUICK_SIZES if args.quick else SIZES
    budget = 0.3 if args.quick else GROUP_BUDGET
    command = "tools/bench" + "".join(f" --{flag.replace('_', '-')}" for flag in
                                      ["quick", "no_memory", "blas_threads_as_is"] if getattr(args, flag))
    families, times, rounds, centers, nfev, elapsed, mem_rows = run(
        sizes, budget, not (args.no_memory or args.quick))
    report = write_report(families, times, rounds, centers, nfev, elapsed, mem_rows, sizes, command)
    RESULTS.mkdir(exist_ok=True)
    suffix = "-quick" if args.quick else ""
    (RESULTS / f"speed{suffix}.md").write_text(report)
    plot(families, times, sizes, RESULTS / f"speed{suffix}.png")
    print()
    print(report)


if __name__ == "__main__":
    main()
