#!/usr/bin/env python3
"""Batches of circles: quirvel.circles.fit_many next to what users write instead.

Run from a checkout with `tools/bench circles_many` (installs quirvel and its
peers into bench/.venv first), or with `python bench/circles_many.py` where
quirvel, NumPy, SciPy, scikit-image, pandas and Dask are installed.

10,000 circles of 50 points (centres in [-100, 100]^2, radii 5-50, noise
0.05, arcs of 90-360 degrees), side by side in one process: the SciPy
least_squares 'lm' loop (analytic Jacobian, Kasa seed), vectorised NumPy
Kasa and Levenberg-Marquardt over (k, m, 2), the scikit-image from_estimate
loop and its ransac loop (20 % outliers, 100 trials, timed on 1,000 circles
and scaled). quirvel runs with threads=1 for the ratios; threads=None is
compared with the machine's own 2-process scaling, measured in the same run.
Then the extra memory of fit_many per point (offsets, labels), and a Dask
LocalCluster run with its cost per partition. Writes
bench/results/circles_many.md.

    --quick   fewer repeats and a smaller Dask run, to check the script
"""

from __future__ import annotations

import os

# One BLAS thread for every library, before NumPy loads.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import argparse
import datetime
import json
import logging
import platform
import statistics
import subprocess
import sys
import textwrap
import time
import warnings
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "results"

K, M = 10_000, 50
NOISE = 0.05
SEED = 20261215
OUTLIERS = 0.2
THRESHOLD = 3 * NOISE
RANSAC_SAMPLE = 1_000   # circles the skimage ransac loop is timed on


def make_batch(k: int, m: int, outliers: float = 0.0, seed: int = SEED):
    rng = np.random.default_rng(seed)
    center = rng.uniform(-100, 100, (k, 2))
    radius = rng.uniform(5, 50, k)
    arc = rng.uniform(np.pi / 2, 2 * np.pi, k)
    start = rng.uniform(0, 2 * np.pi, k)
    t = start[:, None] + arc[:, None] * rng.uniform(0, 1, (k, m))
    xy = np.stack((center[:, :1] + radius[:, None] * np.cos(t), center[:, 1:] + radius[:, None] * np.sin(t)), axis=2)
    xy += rng.normal(0, NOISE, xy.shape)
    if outliers:
        bad = rng.uniform(size=(k, m)) < outliers
        box = center[:, None, :] + rng.uniform(-2, 2, (k, m, 2)) * radius[:, None, None]
        xy[bad] = box[bad]
    return xy, center, radius


def median_time(fn, repeats: int, clock=time.perf_counter) -> float:
    times = []
    for _ in range(repeats):
        start = clock()
        fn()
        times.append(clock() - start)
    return statistics.median(times)


# Single-threaded runs are timed by the calling thread's CPU time: on a
# shared machine, time spent preempted by other work stays out of the ratios.
cpu = time.thread_time


def center_error(found: np.ndarray, center: np.ndarray, radius: np.ndarray) -> float:
    return float(np.nanmedian(np.hypot(*(found[:, :2] - center).T) / radius))


# ---------------------------------------------------------------------------
# The peers, written as users write them.

def kasa_one(xy):
    x, y = xy[:, 0], xy[:, 1]
    a = np.column_stack((x, y, np.ones_like(x)))
    b = x * x + y * y
    c = np.linalg.lstsq(a, b, rcond=None)[0]
    cx, cy = c[0] / 2, c[1] / 2
    return np.array([cx, cy, np.sqrt(c[2] + cx * cx + cy * cy)])


def scipy_lm_loop(xy):
    from scipy.optimize import least_squares

    out = np.empty((len(xy), 3))
    for i, pts in enumerate(xy):
        x, y = pts[:, 0], pts[:, 1]

        def fun(p):
            return np.hypot(x - p[0], y - p[1]) - p[2]

        def jac(p):
            d = np.hypot(x - p[0], y - p[1])
            return np.column_stack(((p[0] - x) / d, (p[1] - y) / d, -np.ones_like(d)))

        out[i] = least_squares(fun, kasa_one(pts), jac=jac, method="lm").x
    return out


def numpy_kasa(xy):
    """Kasa over (k, m, 2): centred normal equations per circle."""
    mean = xy.mean(axis=1, keepdims=True)
    u = xy - mean
    z = (u * u).sum(axis=2)
    suu = (u[..., 0] ** 2).mean(axis=1)
    svv = (u[..., 1] ** 2).mean(axis=1)
    suv = (u[..., 0] * u[..., 1]).mean(axis=1)
    suz = (u[..., 0] * z).mean(axis=1)
    svz = (u[..., 1] * z).mean(axis=1)
    det = suu * svv - suv * suv
    a = (suz * svv - svz * suv) / (2 * det)
    b = (svz * suu - suz * suv) / (2 * det)
    r = np.sqrt(a * a + b * b + z.mean(axis=1))
    return np.column_stack((a + mean[:, 0, 0], b + mean[:, 0, 1], r))


def numpy_lm(xy, max_iter: int = 50, tol: float = 1e-10):
    """Levenberg-Marquardt in (a, b, R) over (k, m, 2), from the Kasa seed:
    normal equations per circle, solved together."""
    p = numpy_kasa(xy)
    x, y = xy[..., 0], xy[..., 1]
    lam = np.full(len(xy), 1e-3)

    def cost_of(q):
        return ((np.hypot(x - q[:, :1], y - q[:, 1:2]) - q[:, 2:]) ** 2).sum(axis=1)

    cost = cost_of(p)
    active = np.ones(len(xy), bool)
    for _ in range(max_iter):
        dx, dy = x - p[:, :1], y - p[:, 1:2]
        d = np.hypot(dx, dy)
        res = d - p[:, 2:]
        j = np.stack((-dx / d, -dy / d, -np.ones_like(d)), axis=2)
        jtj = np.einsum("kmi,kmj->kij", j, j)
        g = np.einsum("kmi,km->ki", j, res)
        a = jtj + lam[:, None, None] * jtj * np.eye(3)
        step = np.linalg.solve(a, -g[..., None])[..., 0]
        trial = p + step * active[:, None]
        new = cost_of(trial)
        better = new < cost
        p = np.where(better[:, None], trial, p)
        lam = np.where(better, lam / 10, lam * 10)
        small = np.abs(step).max(axis=1) <= tol * (1 + np.abs(p).max(axis=1))
        active &= ~(better & (small | (cost - new <= tol * cost)))
        cost = np.where(better, new, cost)
        if not active.any():
            break
    return p


def skimage_loop(xy):
    from skimage.measure import CircleModel

    out = np.full((len(xy), 3), np.nan)
    for i, pts in enumerate(xy):
        model = CircleModel.from_estimate(pts)
        if model:
            out[i] = (*model.center, model.radius)
    return out


def skimage_ransac_loop(xy):
    from skimage.measure import CircleModel, ransac

    out = np.full((len(xy), 3), np.nan)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for i, pts in enumerate(xy):
            model, _ = ransac(pts, CircleModel, min_samples=3, residual_threshold=THRESHOLD, max_trials=100, rng=i)
            if model:
                out[i] = (*model.center, model.radius)
    return out


# ---------------------------------------------------------------------------
# The machine's own scaling, threads, memory and Dask.

BURN = "import sys,time\nt=time.perf_counter()\ns=0\nfor i in range(6_000_000): s+=i*i\nprint(time.perf_counter()-t)"


def process_scaling() -> float:
    """Work done per second by two pure-Python processes at once over one alone."""
    def run(count: int) -> float:
        children = [subprocess.Popen([sys.executable, "-c", BURN], stdout=subprocess.PIPE, text=True)
                    for _ in range(count)]
        return max(float(child.communicate()[0]) for child in children)

    alone = run(1)
    together = run(2)
    return 2 * alone / together


MEMORY_CHILD = textwrap.dedent(
    """
    import sys, numpy as np
    from quirvel import circles
    mode, n, m = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = np.random.default_rng(1)
    xy = rng.normal(size=(n, 2)) + 10
    offsets = np.arange(0, n + 1, m)
    labels = np.repeat(np.arange(n // m), m)
    rng.shuffle(labels)
    circles.fit_many(xy[:1000], offsets[:21], method="hyper")   # load everything once
    def status(field):
        for line in open("/proc/self/status"):
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")   # the peak resident size starts again from here
    before = status("VmRSS:")
    if mode == "offsets":
        fits = circles.fit_many(xy, offsets, threads=1)
    else:
        fits = circles.fit_many(xy, labels=labels, threads=1)
    peak = status("VmHWM:")
    results = sum(a.nbytes for a in (fits.center, fits.radius, fits.rms, fits.sigma, fits.stderr,
                                     fits.n_points, fits.n_iter, fits.converged, fits.status))
    results += 0 if fits.labels is None else fits.labels.nbytes
    print(peak - before, results)
    """
)


def extra_memory(mode: str, n: int, m: int) -> tuple[float, float]:
    """Peak extra resident bytes per point of one fit_many call, with and
    without the result arrays (which grow with the number of circles only)."""
    done = subprocess.run([sys.executable, "-c", MEMORY_CHILD, mode, str(n), str(m)], capture_output=True,
                          text=True, check=True)
    extra, results = (int(v) for v in done.stdout.split())
    return extra / n, (extra - results) / n


def dask_run(k: int, partitions: list[int]) -> list[tuple[int, float]]:
    import dask.dataframe as dd
    import pandas as pd
    from dask.distributed import Client, LocalCluster

    from quirvel import circles

    xy, _, _ = make_batch(k, M, seed=SEED + 1)
    rng = np.random.default_rng(3)
    label = np.repeat(np.arange(k), M)
    mix = rng.permutation(k * M)
    df = pd.DataFrame({"label": label[mix], "x": xy.reshape(-1, 2)[mix, 0], "y": xy.reshape(-1, 2)[mix, 1]})
    out = []
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                      silence_logs=logging.ERROR) as cluster, Client(cluster), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for count in partitions:
            pts = dd.from_pandas(df, npartitions=count).persist()

            def go():
                fits = pts.shuffle(on="label").map_partitions(circles.fit_frame, meta=circles.frame_meta())
                return fits.compute()

            go()  # warm the workers
            out.append((count, median_time(go, 3)))
    return out


# ---------------------------------------------------------------------------

def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    repeats = 3 if args.quick else 7
    peer_repeats = 1 if args.quick else 3

    from quirvel import circles

    xy, center, radius = make_batch(K, M)
    flat = xy.reshape(-1, 2)
    offsets = np.arange(0, K * M + 1, M)
    dirty, dirty_center, dirty_radius = make_batch(K, M, OUTLIERS, seed=SEED + 2)
    rows: list[tuple[str, float, float, str]] = []   # (way, seconds, centre error, note)
    lines = []

    geo = lambda: circles.fit_many(flat, offsets, threads=1)  # noqa: E731
    geo3 = lambda: circles.fit_many(xy, threads=1)  # noqa: E731
    hyper = lambda: circles.fit_many(xy, method="hyper", threads=1)  # noqa: E731
    msac = lambda: circles.fit_many(dirty, robust="msac", threshold=THRESHOLD, max_trials=100, seed=1,  # noqa: E731
                                    threads=1)
    for label, fn, truth in [
        ("quirvel fit_many geometric, offsets, threads=1", geo, (center, radius)),
        ("quirvel fit_many geometric, (k, m, 2), threads=1", geo3, (center, radius)),
        ("quirvel fit_many hyper, threads=1", hyper, (center, radius)),
        ("quirvel fit_many robust=msac, 100 trials, 20 % outliers, threads=1", msac, (dirty_center, dirty_radius)),
    ]:
        rows.append((label, median_time(fn, repeats, cpu), center_error(fn().params, *truth), ""))

    def paired(label, ours, fn, data=xy, truth=(center, radius), scale=1.0, rounds=peer_repeats):
        """The peer's time over quirvel's, quirvel timed right before and after
        each peer run, so that a change in the machine's load hits both."""
        found = None

        def once():
            nonlocal found
            found = fn(data)

        ratios, times = [], []
        for _ in range(rounds):
            before = median_time(ours, repeats, cpu)
            seconds = median_time(once, 1, cpu) * scale
            after = median_time(ours, repeats, cpu)
            ratios.append(seconds / ((before + after) / 2))
            times.append(seconds)
        note = f"timed on {len(data):,}, scaled" if scale != 1 else ""
        rows.append((label, statistics.median(times), center_error(found, truth[0][: len(data)],
                                                                     truth[1][: len(data)]), note))
        return statistics.median(ratios)

    r_scipy = paired("SciPy least_squares lm loop (Kasa seed)", geo, scipy_lm_loop)
    r_lm = paired("NumPy vectorised LM over (k, m, 2)", geo, numpy_lm, rounds=repeats)
    r_sk = paired("skimage CircleModel.from_estimate loop", geo, skimage_loop)
    r_kasa = paired("NumPy vectorised Kasa over (k, m, 2)", hyper, numpy_kasa, rounds=2 * repeats + 1)
    r_ransac = paired("skimage ransac loop, 100 trials, 20 % outliers", msac, skimage_ransac_loop,
                      data=dirty[:RANSAC_SAMPLE], truth=(dirty_center, dirty_radius), scale=K / RANSAC_SAMPLE,
                      rounds=1)
    q_geo, q_geo3 = rows[0][1], rows[1][1]

    # Threads against the machine's own 2-process scaling, measured around
    # them; threads=1 and threads=None alternate, pair by pair.
    def speedup(data, rounds):
        pairs = [median_time(lambda: circles.fit_many(data, threads=1), 1)
                 / median_time(lambda: circles.fit_many(data, threads=None), 1) for _ in range(rounds)]
        return statistics.median(pairs)

    scaling_before = process_scaling()
    speedup_small = speedup(xy, 4 * repeats + 1)
    big = np.concatenate([xy] * 10)
    speedup_big = speedup(big, repeats)
    scaling_after = process_scaling()
    scaling = (scaling_before + scaling_after) / 2
    same = all(
        getattr(circles.fit_many(xy, threads=1), f).tobytes() == getattr(circles.fit_many(xy, threads=None), f).tobytes()
        for f in ("center", "radius", "stderr", "status")
    )

    memory_n = 2_000_000 if args.quick else 10_000_000
    mem_offsets = extra_memory("offsets", memory_n, M)
    mem_labels = extra_memory("labels", memory_n, M)

    dask_k = 2_000 if args.quick else K
    dask_parts = [2, 8, 32]
    dask_times = dask_run(dask_k, dask_parts)
    local = median_time(lambda: circles.fit_frame(
        __import__("pandas").DataFrame({"label": np.repeat(np.arange(dask_k), M),
                                        "x": xy[:dask_k].reshape(-1, 2)[:, 0],
                                        "y": xy[:dask_k].reshape(-1, 2)[:, 1]}), threads=1), repeats)
    per_partition = (dask_times[-1][1] - dask_times[0][1]) / (dask_parts[-1] - dask_parts[0])

    def ratio(r, target):
        return f"{r:,.0f}× (target ≥ {target}×: {'met' if r >= target else 'MISSED'})"

    thread_target = 0.85 * scaling
    lines += [
        "# quirvel.circles.fit_many: 10,000 circles × 50 points",
        "",
        f"{datetime.date.today()}, Python {platform.python_version()}, NumPy {np.__version__}, "
        f"{os.cpu_count()} CPUs, BLAS threads {os.environ['OPENBLAS_NUM_THREADS']}. "
        f"Medians of {repeats} runs (peer loops: {peer_repeats}). Generated by bench/circles_many.py.",
        "",
        "Single-threaded rows are CPU time of the calling thread (quirvel with threads=1, BLAS on one",
        "thread); the thread and Dask figures are wall time.",
        "",
        "| way | total | circles/s | median centre error / R | note |",
        "|:---|---:|---:|---:|:---|",
    ]
    for label, seconds, error, note in rows:
        lines.append(f"| {label} | {seconds * 1e3:,.1f} ms | {K / seconds:,.0f} | {error:.1e} | {note} |")
    lines += [
        "",
        "## Ratios (peer time / quirvel time, same run, quirvel threads=1)",
        "",
        "Each peer run is paired with quirvel runs right before and after it; the ratio is the median",
        "over the pairs, so that the load of a shared machine falls on both sides alike.",
        "",
        f"- geometric vs SciPy lm loop: {ratio(r_scipy, 100)}",
        f"- geometric vs vectorised NumPy LM: {ratio(r_lm, 40)}",
        f"- geometric vs skimage from_estimate loop: {ratio(r_sk, 40)}",
        f"- hyper vs vectorised NumPy Kasa: {ratio(r_kasa, 5)}",
        f"- msac, 100 trials vs skimage ransac loop: {ratio(r_ransac, 300)}",
        f"- (k, m, 2) input vs offsets: {q_geo3 / q_geo:.2f}× the time",
        "",
        "## Threads",
        "",
        f"- 2-process scaling of a pure-Python loop on this machine: {scaling_before:.2f}× before, "
        f"{scaling_after:.2f}× after; target for threads=None over threads=1: ≥ 0.85 × {scaling:.2f} = "
        f"{thread_target:.2f}×",
        f"- 10,000 circles, threads=None ({circles._many.usable_cpus()} CPUs) over threads=1, median of "
        f"alternating pairs: {speedup_small:.2f}× ({'met' if speedup_small >= thread_target else 'MISSED'})",
        f"- 100,000 circles: {speedup_big:.2f}× ({'met' if speedup_big >= thread_target else 'MISSED'})",
        f"- same bits for threads=1 and threads=None: {same}",
        "",
        f"## Extra memory of one call ({memory_n:,} points, float64, groups of {M}, threads=1)",
        "",
        "Peak resident size during the call over the size before it, per point; the result arrays grow",
        "with the number of circles only, and are shown apart.",
        "",
        f"- offsets: {mem_offsets[1]:.2f} B/point beyond the results ({mem_offsets[0]:.2f} with them); "
        f"target ≤ 1: {'met' if mem_offsets[1] <= 1 else 'MISSED'}",
        f"- labels (rows shuffled): {mem_labels[1]:.2f} B/point beyond the results ({mem_labels[0]:.2f} with "
        f"them); target ≤ 48: {'met' if mem_labels[0] <= 48 else 'MISSED'}",
        "",
        f"## Dask: {dask_k:,} circles × {M} points on a LocalCluster (2 worker processes, 1 thread each)",
        "",
        "`dd.from_pandas(df, npartitions=P).shuffle(on=\"label\").map_partitions(circles.fit_frame, "
        "meta=circles.frame_meta())`, rows in random order; medians of 3 after a warm-up.",
        "",
        "| partitions | total |",
        "|---:|---:|",
    ]
    for count, seconds in dask_times:
        lines.append(f"| {count} | {seconds * 1e3:,.0f} ms |")
    lines += [
        "",
        f"- cost per partition (slope from {dask_parts[0]} to {dask_parts[-1]}): {per_partition * 1e3:.1f} ms",
        f"- the same fit in this process (fit_frame, threads=1): {local * 1e3:.1f} ms",
        "",
    ]
    text = "\n".join(lines)
    print(text)
    RESULTS.mkdir(exist_ok=True)
    name = "circles_many-quick.md" if args.quick else "circles_many.md"
    (RESULTS / name).write_text(text)
    summary = {"ratios": {"scipy": r_scipy, "numpy_lm": r_lm, "skimage": r_sk, "kasa": r_kasa, "ransac": r_ransac},
               "threads": {"speedup": speedup_small, "speedup_big": speedup_big, "scaling": scaling},
               "memory": {"offsets": mem_offsets, "labels": mem_labels}, "dask_per_partition": per_partition}
    print(json.dumps(summary))


if __name__ == "__main__":
    main()
