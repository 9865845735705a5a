"""One circle in the plane, fitted by each method asked for: whether the
points define a circle at all, each method's fit measured on the points, and
its table or JSON."""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import io
import math
import os
import sys
import tempfile
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

from .common import RUNAWAY_RADIUS, RUNAWAY_TEXT, exit_status, warn
from .methods import (ALIASES, ALL, CONTRACT_RULE, STATUS_REASONS, Fitted, Method, RobustOptions, asked,
                      is_contract, robust_method)
from .plot import draw, make_figure
from .reading import Points
from .report import Outcome, as_text, circles_fields, count, no_circle_entry, print_json, print_rows, symbols


# Points whose scatter has a smaller eigenvalue at most this fraction of the
# larger lie on one line, up to rounding.
COLLINEAR = 1e-24


# ---- whether the points define a circle ------------------------------------


@dataclass(frozen=True)
class Scaled:
    """The points multiplied by 2**-exponent, so that every coordinate lies in
    (-1, 1). Powers of two scale exactly, and sums of squares can no longer
    overflow however large the coordinates are (up to 1.8e308)."""

    exponent: int
    xs: list[float]
    ys: list[float]
    mean_x: float
    mean_y: float
    spread: float  # RMS distance of the points from their centroid

    @staticmethod
    def of(points: Points) -> Scaled:
        largest = max(map(abs, [*points.xs, *points.ys]))
        exponent = math.frexp(largest)[1]
        xs = [math.ldexp(v, -exponent) for v in points.xs]
        ys = [math.ldexp(v, -exponent) for v in points.ys]
        n = len(xs)
        mean_x, mean_y = math.fsum(xs) / n, math.fsum(ys) / n
        spread = math.sqrt(math.fsum((x - mean_x) ** 2 + (y - mean_y) ** 2 for x, y in zip(xs, ys)) / n)
        return Scaled(exponent, xs, ys, mean_x, mean_y, spread)

    def down(self, value: float) -> float:
        return math.ldexp(value, -self.exponent)

    def up(self, value: float) -> float:
        return math.ldexp(value, self.exponent)


def no_circle_reason(points: Points, scaled: Scaled) -> str | None:
    """Why the points define no circle for any method, or None when they may define one."""
    if len(points.xs) < 3:
        return "fewer than three points"
    if all(x == points.xs[0] for x in points.xs) and all(y == points.ys[0] for y in points.ys):
        return "all points coincide"
    # The scatter matrix [[a, b], [b, c]] of the centered points; its principal
    # axis has the angle theta. The smaller eigenvalue is summed from the
    # distances to that axis: a + c - larger would cancel to noise.
    us = [x - scaled.mean_x for x in scaled.xs]
    vs = [y - scaled.mean_y for y in scaled.ys]
    a = math.fsum(u * u for u in us)
    b = math.fsum(u * v for u, v in zip(us, vs))
    c = math.fsum(v * v for v in vs)
    theta = 0.5 * math.atan2(2.0 * b, a - c)
    cos, sin = math.cos(theta), math.sin(theta)
    larger = math.fsum((cos * u + sin * v) ** 2 for u, v in zip(us, vs))
    smaller = math.fsum((cos * v - sin * u) ** 2 for u, v in zip(us, vs))
    if smaller <= COLLINEAR * larger:
        return "all points lie on one line"
    return None


# ---- fitting ---------------------------------------------------------------


@contextlib.contextmanager
def native_stderr() -> Iterator[io.StringIO]:
    """Collects what the native module writes to file descriptor 2 during a fit.

    An internal failure writes a multi-line report there; the command line
    gives the failure one line of its own instead. Warnings are passed on by
    the caller."""
    captured = io.StringIO()
    if sys.stderr is not None:
        with contextlib.suppress(OSError, ValueError):
            sys.stderr.flush()
    saved = os.dup(2)
    try:
        with tempfile.TemporaryFile() as sink:
            os.dup2(sink.fileno(), 2)
            try:
                yield captured
            finally:
                os.dup2(saved, 2)
                sink.seek(0)
                captured.write(sink.read().decode("utf-8", "replace"))
    finally:
        os.close(saved)


def fit(method: Method, points: Points, scaled: Scaled) -> Outcome:
    with native_stderr() as report:
        try:
            fitted = method.fit(points.xs, points.ys)
            failure = None
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as e:  # the native module's internal failures derive from BaseException
            fitted, failure = None, " ".join(str(e).split()) or type(e).__name__
    if fitted is None:
        if os.environ.get("QUIRVEL_BACKTRACE") and sys.stderr is not None:
            sys.stderr.write(report.getvalue())
        return Outcome(method.name, no_circle=f"the fit failed: {failure}")
    warning = report.getvalue().strip()
    if warning:
        warn(f"{method.name}: {warning}")
    if fitted.fit is not None and fitted.fit.status.name in STATUS_REASONS:
        return Outcome(method.name, no_circle=STATUS_REASONS[fitted.fit.status.name], fit=fitted.fit)
    outcome = measure(method.name, fitted, scaled)
    if fitted.fit is None or outcome.no_circle is not None:
        return outcome
    # The fit's own RMS: over the inliers only, for a robust fit.
    rms = fitted.fit.rms if math.isfinite(fitted.fit.rms) else outcome.rms
    return dataclasses.replace(outcome, rms=rms, fit=fitted.fit)


def measure(method: str, fitted: Fitted, scaled: Scaled) -> Outcome:
    """Radius (when the method gives none): the mean distance of the points from
    the center; rms: root mean square of the residuals, distance - radius.
    Computed on the scaled points, where nothing overflows."""
    cx, cy = fitted.center
    if not (math.isfinite(cx) and math.isfinite(cy)):
        return Outcome(method, no_circle=f"its center is not finite ({cx:g}, {cy:g})")
    sx, sy = scaled.down(cx), scaled.down(cy)
    distances = [math.hypot(x - sx, y - sy) for x, y in zip(scaled.xs, scaled.ys)]
    if fitted.radius is not None:
        r = scaled.down(fitted.radius)
    else:
        try:
            r = math.fsum(distances) / len(distances)
        except OverflowError:  # a far center: the sum passes the largest float
            r = math.inf
    if not math.isfinite(r) or not math.isfinite(scaled.up(r)):
        return Outcome(method, no_circle="its radius is not finite")
    if r > RUNAWAY_RADIUS * scaled.spread:
        return Outcome(method, no_circle=f"its radius {scaled.up(r):.4g} is more than {RUNAWAY_TEXT} times "
                                         f"the points' RMS spread ({scaled.up(scaled.spread):.4g})")
    rms = math.sqrt(math.fsum((d - r) * (d - r) for d in distances) / len(distances))
    return Outcome(method, center=(cx, cy), radius=scaled.up(r), rms=scaled.up(rms))


def print_table(points: Points, reason: str | None, results: list[Outcome], plot: str | None) -> None:
    print(count(points))
    if reason is not None:
        print(f"no circle: {reason}")
    else:
        plus_minus, degree = symbols()
        robust = any(r.fit is not None and r.fit.inliers is not None for r in results)
        header = ["method", "center x", "center y", "radius", f"{plus_minus} stderr", "rms", "arc"]
        header += ["inliers"] * robust
        rows, words = [], {}
        for i, r in enumerate(results):
            if r.no_circle is not None or r.center is None:
                words[i] = f"no circle: {r.no_circle}"
                rows.append([r.method])
                continue
            fit, arc = r.fit, r.fit.arc if r.fit is not None else None
            se = "" if fit is None or math.isnan(fit.stderr[2]) else f"{plus_minus} {fit.stderr[2]:.4g}"
            row = [r.method, *(as_text(v) for v in (*r.center, r.radius)), se, as_text(r.rms),
                   "" if arc is None else f"{360 * arc.fraction:.1f}{degree}"]
            if robust:
                row.append("" if fit is None or fit.inliers is None
                           else f"{int(fit.inliers.sum())}/{len(points.xs)}")
            rows.append(row)
        contract = next((i for i, r in enumerate(results) if is_contract(r.method)), None)
        print_rows(header, rows, words, None if contract is None else {contract: CONTRACT_RULE})
        seeds = {r.fit.seed for r in results if r.fit is not None and r.fit.seed is not None}
        for seed in sorted(seeds):
            print(f"seed: {seed}")
    if plot is not None:
        print(f"plot: {plot}")


def method_entry(r: Outcome) -> dict[str, Any]:
    if r.no_circle is not None:
        return no_circle_entry(r.no_circle, r.fit)
    entry = {"center": list(r.center or ()), "radius": r.radius, "rms": r.rms}
    if r.fit is not None:
        entry.update(circles_fields(r.fit))
    return entry


def run(args: argparse.Namespace, points: Points, methods: list[Method], robust: RobustOptions | None) -> int:
    if robust is not None:
        methods = [robust_method(m, robust.estimator, robust.threshold, robust.seed) for m in methods]
    scaled = Scaled.of(points)
    reason = no_circle_reason(points, scaled)
    if reason is None:
        results = [fit(m, points, scaled) for m in methods]
    else:
        results = [Outcome(m.name, no_circle=reason) for m in methods]
    plot = None
    if args.plot is not None:
        # The contract's fits, biased on arcs, are drawn only when asked for by name.
        named = {ALIASES.get(w.strip(), w.strip()) for w in (args.method or ALL).split(",")}
        drawn = [r for r in results if not is_contract(r.method) or asked(r.method) in named]
        plot = draw(args.plot, lambda: make_figure(points, reason, drawn))
    if args.json:
        print_json(points, reason, results, plot, method_entry)
    else:
        print_table(points, reason, results, plot)
    return exit_status(any(r.no_circle is None for r in results), args.plot, plot)
