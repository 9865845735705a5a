#!/usr/bin/env python3
"""Which fit suits which data: center error of quirvel's methods.

Run from a checkout with `tools/accuracy` (installs quirvel, NumPy and
Matplotlib into bench/.venv first), or with `python bench/accuracy.py` where
they are installed. Writes bench/results/accuracy.md and accuracy.png.

Points lie on a full circle, a half circle and a 30 degree arc, with Gaussian
noise added to each coordinate at a few levels (relative to the radius). Each
setting runs many seeded trials with a fresh circle (random center, random
position of the arc, random angles of the points); the center error is the
distance of the fitted center from the true one, relative to the radius.
Further tables show the fits on circles far from the origin (the default
fit_lsq starts at the origin), Nelder-Mead on full circles of growing radius,
and how Nelder-Mead's start simplex grows with the scale of the data and the
number of points.

    --trials N   trials per setting (default 200)
"""

from __future__ import annotations

import argparse
import datetime
import math
from pathlib import Path

import numpy as np

import quirvel

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "results"

SEED = 8_2024
ARCS = [("full circle", 360.0), ("half circle", 180.0), ("30° arc", 30.0)]
NOISES = [0.001, 0.01, 0.05]
POINTS = 50
RADIUS = 10.0
# The true center lies anywhere in this square around the origin, so the
# default fit_lsq (which starts at the origin) does not get it for free.
CENTER_SPAN = 20.0

METHODS = {
    "taubin_svd": quirvel.taubin_svd,
    "fit_geometrical": quirvel.fit_geometrical,
    "fit_lsq (lbfgs)": quirvel.fit_lsq,
    "fit_lsq nelder_mead": lambda xs, ys: quirvel.fit_lsq(xs, ys, "nelder_mead"),
}

# Far from the origin: 1% noise, the center at this many radii from (0, 0) in
# a random direction.
FAR_DISTANCES = [3.0, 10.0, 30.0, 100.0, 1000.0]
FAR_NOISE = 0.01

# Nelder-Mead on full circles, 1% noise, center anywhere in [-2r, 2r]²: the
# share of runaway fits grows with the radius. Trials per row: this many
# times --trials, since the shares are small.
RUNAWAY_RADII = [1.0, 10.0, 14.0, 20.0, 100.0, 1000.0]
RUNAWAY_TRIAL_FACTOR = 5

# Nelder-Mead scale study: half circle, 1% noise.
SCALE_RADII = [0.1, 10.0, 1000.0]
SCALE_POINTS = [20, 200, 2000]
SCALE_TRIALS = 50


def sample(rng, arc_degrees, noise, n, radius, distance=None):
    """Points on an arc; the center anywhere in the square of CENTER_SPAN (scaled
    with the radius), or at `distance` radii from the origin."""
    if distance is None:
        center = rng.uniform(-CENTER_SPAN, CENTER_SPAN, 2) * (radius / RADIUS)
    else:
        direction = rng.uniform(0.0, 2.0 * math.pi)
        center = distance * radius * np.array([math.cos(direction), math.sin(direction)])
    start = rng.uniform(0.0, 2.0 * math.pi)
    t = start + rng.uniform(0.0, math.radians(arc_degrees), n)
    xs = center[0] + radius * np.cos(t) + rng.normal(0.0, noise * radius, n)
    ys = center[1] + radius * np.sin(t) + rng.normal(0.0, noise * radius, n)
    return center, xs, ys


def center_error(fn, xs, ys, center, radius):
    """Relative center error, or inf when the fit fails or is not finite."""
    try:
        cx, cy = fn(xs, ys)
    except (Exception, BaseException) as exc:  # PanicException derives from BaseException
        if isinstance(exc, (KeyboardInterrupt, SystemExit)):
            raise
        return math.inf
    err = math.hypot(cx - center[0], cy - center[1]) / radius
    return err if math.isfinite(err) else math.inf


def study(trials):
    errors = {}
    for ai, (arc_name, degrees) in enumerate(ARCS):
        for ni, noise in enumerate(NOISES):
            rng = np.random.default_rng([SEED, ai, ni])
            per_method = {m: [] for m in METHODS}
            for _ in range(trials):
                center, xs, ys = sample(rng, degrees, noise, POINTS, RADIUS)
                for name, fn in METHODS.items():
                    per_method[name].append(center_error(fn, xs, ys, center, RADIUS))
            for name, errs in per_method.items():
                errors[(arc_name, noise, name)] = np.array(errs)
            print(f"{arc_name:12} noise {noise:5.1%}: " + "  ".join(
                f"{name} {np.median(errs):.3g}" for name, errs in per_method.items()), flush=True)
    return errors


def far_study(trials):
    """Errors per (arc, distance, method), and the share of default fit_lsq
    results nearer to the origin than to the true center."""
    errors, at_origin = {}, {}
    for ai, (arc_name, degrees) in enumerate(ARCS):
        for di, distance in enumerate(FAR_DISTANCES):
            rng = np.random.default_rng([SEED, 200 + ai, di])
            per_method = {m: [] for m in METHODS}
            near_origin = 0
            for _ in range(trials):
                center, xs, ys = sample(rng, degrees, FAR_NOISE, POINTS, RADIUS, distance)
                for name, fn in METHODS.items():
                    per_method[name].append(center_error(fn, xs, ys, center, RADIUS))
                cx, cy = quirvel.fit_lsq(xs, ys)
                near_origin += math.hypot(cx, cy) < math.hypot(cx - center[0], cy - center[1])
            for name, errs in per_method.items():
                errors[(arc_name, distance, name)] = np.array(errs)
            at_origin[(arc_name, distance)] = near_origin / trials
            print(f"{arc_name:12} {distance:6g} radii out: " + "  ".join(
                f"{name} {np.median(errs):.3g}" for name, errs in per_method.items()), flush=True)
    return errors, at_origin


def runaway_study(trials):
    """(radius, median error, 90th percentile, share off by more than the radius)
    of Nelder-Mead on full circles."""
    rows = []
    nelder_mead = METHODS["fit_lsq nelder_mead"]
    for ri, radius in enumerate(RUNAWAY_RADII):
        rng = np.random.default_rng([SEED, 300 + ri])
        errs = []
        for _ in range(trials):
            center, xs, ys = sample(rng, 360.0, 0.01, POINTS, radius)
            errs.append(center_error(nelder_mead, xs, ys, center, radius))
        errs = np.array(errs)
        rows.append((radius, float(np.median(errs)), float(np.percentile(errs, 90)), float(np.mean(errs > 1.0))))
        print(f"nelder_mead full circle radius {radius:g}: off by > radius {rows[-1][3]:.1%}", flush=True)
    return rows


def scale_study(trials):
    rows = []
    nelder_mead = METHODS["fit_lsq nelder_mead"]
    for ri, radius in enumerate(SCALE_RADII):
        for pi, n in enumerate(SCALE_POINTS):
            rng = np.random.default_rng([SEED, 100 + ri, pi])
            errs = []
            starts = []
            for _ in range(trials):
                center, xs, ys = sample(rng, 180.0, 0.01, n, radius)
                errs.append(center_error(nelder_mead, xs, ys, center, radius))
                # The start simplex's radius: 5 times the cost at the centroid.
                d = np.hypot(xs - xs.mean(), ys - ys.mean())
                starts.append(5.0 * float(np.sum((d - d.mean()) ** 2)) / radius)
            errs = np.array(errs)
            rows.append((radius, n, float(np.median(starts)), float(np.median(errs)),
                         float(np.percentile(errs, 90)), float(np.mean(errs > 1.0))))
            print(f"nelder_mead radius {radius:g} points {n}: start/radius {rows[-1][2]:.3g} "
                  f"error {rows[-1][3]:.3g}", flush=True)
    return rows


def fmt(x):
    if not math.isfinite(x):
        return "fails"
    return f"{x:.2g}" if x < 0.01 else f"{x:.3f}" if x < 1 else f"{x:.3g}"


def error_cell(e):
    fails = int(np.sum(~np.isfinite(e)))
    cell = f"{fmt(float(np.median(e)))} / {fmt(float(np.percentile(e, 90)))}"
    return cell + (f" ({fails} failed)" if fails else "")


def report(errors, far, runaway_rows, scale_rows, trials, runaway_trials, scale_trials, command):
    lines = [
        "# Which fit for which data: center error",
        "",
        f"Made by `{command}` on {datetime.date.today().isoformat()}.",
        "",
        f"{trials} trials per setting, {POINTS} points each, on a circle of radius {RADIUS:g} whose center",
        f"lies anywhere in [-{CENTER_SPAN:g}, {CENTER_SPAN:g}]²; the arc starts at a random angle and the points",
        "at random angles within it; each coordinate gets Gaussian noise with the standard deviation shown",
        "(relative to the radius). Error = distance of the fitted center from the true one / radius:",
        "median, and 90th percentile after the slash. \"fails\" marks a fit that raised or was not finite.",
        "",
        "| data | noise | " + " | ".join(METHODS) + " |",
        "|:---|---:|" + "---:|" * len(METHODS),
    ]
    for arc_name, _ in ARCS:
        for noise in NOISES:
            cells = [error_cell(errors[(arc_name, noise, name)]) for name in METHODS]
            lines.append(f"| {arc_name} | {noise:.1%} | " + " | ".join(cells) + " |")
    lines += [
        "",
        "Share of fits whose center is off by more than the radius (failed fits included):",
        "",
        "| data | noise | " + " | ".join(METHODS) + " |",
        "|:---|---:|" + "---:|" * len(METHODS),
    ]
    for arc_name, _ in ARCS:
        for noise in NOISES:
            shares = [float(np.mean(errors[(arc_name, noise, name)] > 1.0)) for name in METHODS]
            lines.append(f"| {arc_name} | {noise:.1%} | " + " | ".join(f"{v:.0%}" for v in shares) + " |")
    far_errors, at_origin = far
    lines += [
        "",
        "## Far from the origin",
        "",
        f"{trials} trials per row, {POINTS} points, {FAR_NOISE:.0%} noise, radius {RADIUS:g}; the center lies at the",
        "distance shown from (0, 0), in a random direction. Error / radius, median / 90th percentile; the",
        "last column is the share of default `fit_lsq` results that lie nearer to (0, 0), its start",
        "point, than to the true center.",
        "",
        "| data | center from origin | " + " | ".join(METHODS) + " | fit_lsq nearer (0, 0) |",
        "|:---|---:|" + "---:|" * (len(METHODS) + 1),
    ]
    for arc_name, _ in ARCS:
        for distance in FAR_DISTANCES:
            cells = [error_cell(far_errors[(arc_name, distance, name)]) for name in METHODS]
            lines.append(f"| {arc_name} | {distance:,g} radii | " + " | ".join(cells)
                         + f" | {at_origin[(arc_name, distance)]:.0%} |")
    lines += [
        "",
        "## Nelder-Mead on full circles of growing radius",
        "",
        f"Full circles, {POINTS} points, 1% noise, center anywhere in [-2r, 2r]², {runaway_trials} trials per row.",
        "",
        "| circle radius | error median | error 90% | off by > radius |",
        "|---:|---:|---:|---:|",
    ]
    for radius, med, p90, far_share in runaway_rows:
        lines.append(f"| {radius:g} | {fmt(med)} | {fmt(p90)} | {far_share:.1%} |")
    lines += [
        "",
        "## Nelder-Mead's start simplex and the scale of the data",
        "",
        f"Half circle, 1% noise, {scale_trials} trials per row. The start simplex has 20 vertices on a",
        "circle around the centroid whose radius is 5 times the cost at the centroid (the sum of squared",
        "deviations of the distances from their mean): it grows with the square of the data's size and",
        "with the number of points. Start radius is shown relative to the circle's radius (median).",
        "",
        "| circle radius | points | start radius / circle radius | error median | error 90% | off by > radius |",
        "|---:|---:|---:|---:|---:|---:|",
    ]
    for radius, n, start, med, p90, far in scale_rows:
        lines.append(f"| {radius:g} | {n:,} | {start:.3g} | {fmt(med)} | {fmt(p90)} | {far:.0%} |")
    lines.append("")
    return "\n".join(lines)


# Nelder-Mead's worst fits land millions of radii away; the plot stops here.
PLOT_CEILING = 10.0
# Centroid and default fit_lsq often coincide: different lines keep both visible.
STYLES = ["-o", "-s", "--^", "-D"]


def plot_row(axes, errors, xs, xlabel, title):
    for ax, (arc_name, _) in zip(axes, ARCS):
        for i, name in enumerate(METHODS):
            med = [min(np.median(errors[(arc_name, x, name)]), PLOT_CEILING) for x in xs]
            p90 = [min(np.percentile(errors[(arc_name, x, name)], 90), PLOT_CEILING) for x in xs]
            ax.plot(xs, med, STYLES[i], color=f"C{i}", label=name, markersize=5)
            ax.fill_between(xs, med, p90, color=f"C{i}", alpha=0.12, linewidth=0)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_ylim(top=PLOT_CEILING * 1.5)
        ax.set_title(title.format(arc=arc_name))
        ax.set_xlabel(xlabel)
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("center error / radius")


def plot(errors, far_errors, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(2, len(ARCS), figsize=(13, 8.8), sharey=True, constrained_layout=True)
    plot_row(axes[0], errors, NOISES, "noise / radius", "{arc}, center near the origin")
    plot_row(axes[1], far_errors, FAR_DISTANCES, "distance of the center from (0, 0) / radius",
             f"{{arc}}, {FAR_NOISE:.0%} noise")
    axes[0][-1].legend(fontsize=8)
    fig.suptitle(f"quirvel: center error of {POINTS}-point fits, median (lines) and up to the 90th "
                 f"percentile (bands); both cut at {PLOT_CEILING:g}; lower is better")
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trials", type=int, default=200, help="trials per setting (default 200)")
    args = parser.parse_args()
    errors = study(args.trials)
    far = far_study(args.trials)
    runaway_trials = RUNAWAY_TRIAL_FACTOR * args.trials
    runaway_rows = runaway_study(runaway_trials)
    scale_trials = min(SCALE_TRIALS, args.trials)
    scale_rows = scale_study(scale_trials)
    command = "tools/accuracy" + (f" --trials {args.trials}" if args.trials != 200 else "")
    text = report(errors, far, runaway_rows, scale_rows, args.trials, runaway_trials, scale_trials, command)
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "accuracy.md").write_text(text)
    plot(errors, far[0], RESULTS / "accuracy.png")
    print()
    print(text)


if __name__ == "__main__":
    main()
