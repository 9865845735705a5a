"""The command line's --find: every circle in the points, one row each."""

from __future__ import annotations

import argparse
import json
import math
import sys
from typing import Any

from .common import exit_status
from .methods import Method, RobustOptions
from .plot import draw
from .reading import Points

__all__ = ["add_arguments", "run"]

# Clutter is drawn grey; each circle's points in the colour of its circle.
CLUTTER_COLOR = "0.7"


def add_arguments(p: argparse.ArgumentParser) -> None:
    every = p.add_argument_group("every circle", "several circles in one point set, each with its own points")
    every.add_argument("--find", action="store_true", help="find every circle in the points: one row per "
                       "circle (center, radius ± stderr, points, arc); --plot colours each circle's points, "
                       "--json carries each point's circle (-1 for none); --threshold and --seed apply")


def run(args: argparse.Namespace, points: Points, methods: list[Method], robust: RobustOptions | None) -> int:
    """Finds every circle in the points with args.threshold and args.seed,
    prints a table or --json, and draws --plot. Returns the exit status."""
    import numpy as np

    from quirvel import circles

    xy = np.column_stack((np.asarray(points.xs, np.float64), np.asarray(points.ys, np.float64)))
    found = circles.find(xy, threshold=args.threshold, seed=args.seed)
    plot = None if args.plot is None else draw(args.plot, lambda: figure(xy, found))
    if args.json:
        print_json(points, found, plot)
    else:
        print_table(points, found)
    return exit_status(len(found) > 0, args.plot, plot)


def rows(found: Any) -> list[dict[str, Any]]:
    out = []
    for i, one in enumerate(found):
        arc = one.arc
        out.append({
            "circle": i, "cx": float(one.center[0]), "cy": float(one.center[1]), "r": float(one.radius),
            "se_cx": finite(one.stderr[0]), "se_cy": finite(one.stderr[1]), "se_r": finite(one.stderr[2]),
            "rms": float(one.rms), "points": int(one.n_points), "threshold": float(one.threshold),
            "arc_degrees": None if arc is None else 360.0 * arc.fraction, "method": one.method,
        })
    return out


def finite(value: float) -> float | None:
    return float(value) if math.isfinite(value) else None


def print_table(points: Any, found: Any) -> None:
    n = len(points.xs)
    taken = int(sum(found.n_points)) if len(found) else 0
    print(f"{points.name}: {n} points, {len(found)} circles, {n - taken} points on none (seed {found.seed})")
    if not len(found):
        return
    header = ("circle", "cx", "cy", "radius", "± stderr", "points", "arc")
    table = [header]
    for row in rows(found):
        se = "" if row["se_r"] is None else f"± {row['se_r']:.3g}"
        arc = "" if row["arc_degrees"] is None else f"{row['arc_degrees']:.0f}°"
        table.append((str(row["circle"]), f"{row['cx']:.6g}", f"{row['cy']:.6g}", f"{row['r']:.6g}", se,
                      str(row["points"]), arc))
    widths = [max(len(line[j]) for line in table) for j in range(len(header))]
    for line in table:
        print("  ".join(cell.rjust(width) for cell, width in zip(line, widths)).rstrip())


def print_json(points: Any, found: Any, plot: str | None) -> None:
    document: dict[str, Any] = {
        "file": points.name, "points": len(points.xs), "columns": points.used, "seed": found.seed,
        "circles": rows(found), "assignment": found.assignment.tolist(),
    }
    if plot is not None:
        document["plot"] = plot
    json.dump(document, sys.stdout, indent=2, allow_nan=False)
    print()


def figure(xy: Any, found: Any) -> Any:
    """Each circle's points in its colour, over its circle; clutter grey."""
    from matplotlib.figure import Figure
    from matplotlib.patches import Circle

    fig = Figure(figsize=(7, 7), layout="constrained")
    axes = fig.add_subplot()
    clutter = found.assignment < 0
    axes.plot(xy[clutter, 0], xy[clutter, 1], ".", color=CLUTTER_COLOR, markersize=3, label="on no circle")
    for i, one in enumerate(found):
        color = f"C{i % 10}"
        mine = found.assignment == i
        axes.plot(xy[mine, 0], xy[mine, 1], ".", color=color, markersize=4)
        axes.add_patch(Circle(tuple(one.center), one.radius, fill=False, color=color, linewidth=1.0))
    axes.set_aspect("equal")
    axes.set_title(f"{len(found)} circles found")
    return fig
