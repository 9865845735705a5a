"""Circles in space: --3d fits one circle to 3-D points by each method of
quirvel.circles."""

from __future__ import annotations

import argparse
import math
from typing import Any

from .common import RUNAWAY_RADIUS, RUNAWAY_TEXT, exit_status
from .methods import STATUS_REASONS, Method, RobustOptions, xy_array
from .plot import draw, make_figure_3d
from .reading import Points
from .report import (Outcome3D, arc_fields, as_text, count, no_circle_entry, number, print_json, print_rows,
                     symbols)


# The point set's own faults: every method meets them alike.
POINT_SET_FAULTS = ("TOO_FEW_POINTS", "COINCIDENT", "COLLINEAR")


def fit_3d(methods: list[Method], points: Points) -> tuple[str | None, list[Outcome3D]]:
    import numpy as np

    from quirvel import circles

    assert points.zs is not None
    xyz = xy_array(points.xs, points.ys, points.zs)
    # The spread is measured on the points scaled by a power of two, where nothing overflows.
    unit = math.frexp(float(np.abs(xyz).max(initial=0.0)))[1]
    scaled = np.ldexp(xyz, -unit)
    spread = math.sqrt(float(np.mean(np.sum((scaled - scaled.mean(axis=0)) ** 2, axis=1))))
    spread = math.ldexp(spread, unit)
    results = []
    for m in methods:
        try:
            method: Any = m.name  # quirvel.circles types its method names as literals
            fit = circles.fit_3d(xyz, method, on_degenerate="nan")
        except (ValueError, ArithmeticError) as e:
            results.append(Outcome3D(m.name, no_circle=f"the fit failed: {e}"))
            continue
        status = fit.status.name
        if status in STATUS_REASONS:
            results.append(Outcome3D(m.name, fit, STATUS_REASONS[status]))
        elif not (np.isfinite(fit.center).all() and math.isfinite(fit.radius)):
            results.append(Outcome3D(m.name, fit, "its center or radius is not finite"))
        elif fit.radius > RUNAWAY_RADIUS * spread:
            results.append(Outcome3D(m.name, fit, f"its radius {fit.radius:.4g} is more than {RUNAWAY_TEXT} "
                                                  f"times the points' RMS spread ({spread:.4g})"))
        else:
            results.append(Outcome3D(m.name, fit))
    faults = {r.fit.status.name for r in results if r.fit is not None}
    reason = None
    if len(faults) == 1 and faults <= set(POINT_SET_FAULTS) and all(r.fit is not None for r in results):
        reason = STATUS_REASONS[faults.pop()]
    return reason, results


def print_3d(points: Points, reason: str | None, results: list[Outcome3D], plot: str | None) -> None:
    print(count(points))
    if reason is not None:
        print(f"no circle: {reason}")
    else:
        plus_minus, degree = symbols()
        header = ["method", "center x", "center y", "center z", "normal x", "normal y", "normal z", "radius",
                  f"{plus_minus} stderr", "rms", "plane rms", "arc"]
        rows, words = [], {}
        for i, r in enumerate(results):
            if r.no_circle is not None:
                words[i] = f"no circle: {r.no_circle}"
                rows.append([r.method])
                continue
            fit = r.fit
            arc = fit.in_plane.arc
            se = as_text(fit.radius_stderr, 4)
            rows.append([r.method, *map(as_text, fit.center.tolist()),
                         *(as_text(v, 6) for v in fit.normal.tolist()), as_text(fit.radius),
                         se and f"{plus_minus} {se}", as_text(fit.rms), as_text(fit.plane_rms),
                         "" if arc is None else f"{360 * arc.fraction:.1f}{degree}"])
        print_rows(header, rows, words)
    if plot is not None:
        print(f"plot: {plot}")


def method_entry_3d(r: Outcome3D) -> dict[str, Any]:
    if r.no_circle is not None:
        return no_circle_entry(r.no_circle, r.fit)
    fit = r.fit
    return {
        "center": fit.center.tolist(), "normal": fit.normal.tolist(), "radius": fit.radius, "rms": fit.rms,
        "plane_rms": fit.plane_rms, "center_stderr": [number(v) for v in fit.center_stderr.tolist()],
        "radius_stderr": number(fit.radius_stderr), "normal_stderr": number(fit.normal_stderr),
        "status": fit.status.name, "method": fit.method, "n_points": fit.n_points,
        "n_iter": fit.in_plane.n_iter, "converged": fit.in_plane.converged, "arc": arc_fields(fit.in_plane.arc),
    }


def add_arguments(p: argparse.ArgumentParser) -> None:
    space = p.add_argument_group("circles in space")
    space.add_argument("--3d", dest="three_d", action="store_true", help="fit a circle to 3-D points (x, y "
                       "and the column given by --z or headed z) with quirvel.circles' methods")


def run(args: argparse.Namespace, points: Points, methods: list[Method], robust: RobustOptions | None) -> int:
    """--3d takes no robust options: the parser's checks refuse them."""
    reason, results = fit_3d(methods, points)
    plot = None if args.plot is None else draw(args.plot, lambda: make_figure_3d(points, reason, results))
    if args.json:
        print_json(points, reason, results, plot, method_entry_3d)
    else:
        print_3d(points, reason, results, plot)
    return exit_status(any(r.no_circle is None for r in results), args.plot, plot)
