"""Figures of the fits, drawn with Matplotlib's Agg canvas only (no display,
no pyplot state): one circle and its residuals, circles in space, and one
circle per group."""

from __future__ import annotations

import os
import textwrap
import warnings
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from .common import InputError, shown, warn
from .methods import place

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from .reading import Points
    from .report import Batch, Outcome, Outcome3D


PLOT_HINT = "pip install quirvel[plot]"
PLOT_FORMATS = ("png", "svg", "pdf")


# A dash pattern and center marker for each method's place in the table: thin
# lines whose dashes differ, so that circles which coincide show each colour
# in turn instead of the last drawn hiding the others.
LINES = [
    ("-", "+"), ((0, (6, 3)), "x"), ((0, (1, 2)), "1"), ((0, (8, 3, 1, 3)), "2"), ((0, (3, 3)), "3"),
    ((0, (10, 4)), "4"), ((0, (4, 2, 1, 2, 1, 2)), "|"), ((0, (2, 4)), "_"), ((0, (12, 3, 3, 3)), "*"),
]
LINE_WIDTH = 1.3
# Characters of a reason kept in the legend, which must not outgrow the figure.
LEGEND_REASON = 60
# The points are drawn over every circle.
POINTS_ZORDER = 30


def plot_format(path: str) -> str:
    suffix = os.path.splitext(path)[1].lower().lstrip(".")
    if suffix not in PLOT_FORMATS:
        raise InputError(f"--plot {shown(path)}: name a file ending in "
                         + ", ".join("." + f for f in PLOT_FORMATS))
    return suffix


def make_figure(points: Points, reason: str | None, results: list[Outcome]) -> Figure:
    """The points over the fitted circles, each center marked; below, the
    residuals of the first circle against the angle about its center, where an
    ellipse, a dent or a second circle shows as a pattern rather than noise."""
    from matplotlib.patches import Circle

    fitted = [r for r in results if r.center is not None and r.radius is not None] if reason is None else []
    figure, axes = empty_figure(points, residuals=bool(fitted))
    axes.plot(points.xs, points.ys, ".", color="0.1", markersize=4, zorder=POINTS_ZORDER,
              label=f"points ({len(points.xs)})")
    if reason is not None:
        axes.plot([], [], " ", label=f"no circle: {reason}")
    for r in results if reason is None else []:
        if r.center is None or r.radius is None:
            shortened = textwrap.shorten(r.no_circle or "", LEGEND_REASON, placeholder=" ...")
            axes.plot([], [], " ", label=f"{r.method}: no circle ({shortened})")
            continue
        at = place(r.method)
        color = f"C{at}"
        style, marker = LINES[at % len(LINES)]
        cx, cy = r.center
        axes.add_patch(Circle((cx, cy), r.radius, fill=False, edgecolor=color, linestyle=style,
                              linewidth=LINE_WIDTH, zorder=2 + at,
                              label=f"{r.method}: center ({cx:.4g}, {cy:.4g}), r = {r.radius:.4g}"))
        axes.plot([cx], [cy], marker, color=color, markersize=10, markeredgewidth=1.2, zorder=2 + at)
    mark_outliers(axes, points.xs, points.ys, [(r.method, r.fit) for r in results if reason is None])
    axes.set_aspect("equal", adjustable="datalim")
    if fitted:
        draw_residuals(figure.axes[1], points, fitted[0])
    # Below the panels, so that it never hides a point or a center.
    figure.legend(*axes.get_legend_handles_labels(), loc="outside lower center", fontsize="small",
                  frameon=False)
    return figure


def draw_residuals(axes: Any, points: Points, r: Outcome) -> None:
    """Distance from the circle against the angle about its center, in degrees,
    the angles starting after the widest gap so that an arc is drawn unbroken."""
    import numpy as np

    assert r.center is not None and r.radius is not None
    cx, cy = r.center
    dx, dy = np.asarray(points.xs) - cx, np.asarray(points.ys) - cy
    angle = np.arctan2(dy, dx)
    if angle.size > 1:
        ordered = np.sort(angle)
        gaps = np.diff(np.append(ordered, ordered[0] + 2 * np.pi))
        start = ordered[(int(np.argmax(gaps)) + 1) % ordered.size]
        angle = start + np.mod(angle - start, 2 * np.pi)
    residual = np.hypot(dx, dy) - r.radius
    color = f"C{place(r.method)}"
    axes.axhline(0.0, color=color, linewidth=LINE_WIDTH)
    axes.plot(np.degrees(angle), residual, ".", color="0.1", markersize=4)
    if r.fit is not None and r.fit.seed is not None:
        out = ~r.fit.inliers
        axes.plot(np.degrees(angle[out]), residual[out], "o", markerfacecolor="none", color="red", markersize=7)
    axes.set_xlabel("angle about the center (degrees)")
    axes.set_ylabel("distance - radius")
    axes.set_title(f"residuals of {r.method}", fontsize="medium")


def mark_outliers(axes: Any, xs: list[float], ys: list[float], fits: list[tuple[str, Any]]) -> None:
    """Rings the points that the first robust fit left out."""
    for method, fit in fits:
        if fit is not None and fit.seed is not None:
            import numpy as np

            out = np.flatnonzero(~fit.inliers)
            axes.plot(np.asarray(xs)[out], np.asarray(ys)[out], "o", markerfacecolor="none", color="red",
                      markersize=7, zorder=20, label=f"outliers of {method} ({out.size})")
            return


def empty_figure(points: Points, three_d: bool = False, residuals: bool = False) -> tuple[Figure, Any]:
    """A figure with the axes for the points; with `residuals`, a shorter panel below them."""
    # Only the Agg canvas: no display, and no global pyplot state.
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(6.4, 8.8 if residuals else 6.4), dpi=100, layout="constrained")
    FigureCanvasAgg(figure)
    if residuals:
        grid = figure.add_gridspec(2, 1, height_ratios=(3, 1))
        axes = figure.add_subplot(grid[0])
        figure.add_subplot(grid[1])
    else:
        axes = figure.add_subplot(projection="3d" if three_d else None)
    axes.set_xlabel("x")
    axes.set_ylabel("y")
    axes.set_title(points.name)
    return figure, axes


def make_figure_3d(points: Points, reason: str | None, results: list[Outcome3D]) -> Figure:
    import numpy as np

    figure, axes = empty_figure(points, three_d=True)
    axes.set_zlabel("z")
    axes.plot(points.xs, points.ys, points.zs, ".", color="0.3", label=f"points ({len(points.xs)})")
    if reason is not None:
        axes.plot([], [], " ", label=f"no circle: {reason}")
    turn = np.linspace(0.0, 2.0 * np.pi, 361)
    for r in results if reason is None else []:
        if r.no_circle is not None:
            shortened = textwrap.shorten(r.no_circle, LEGEND_REASON, placeholder=" ...")
            axes.plot([], [], " ", label=f"{r.method}: no circle ({shortened})")
            continue
        at = place(r.method)
        style, marker = LINES[at % len(LINES)]
        fit = r.fit
        u, v = fit.basis
        ring = fit.center + fit.radius * (np.cos(turn)[:, None] * u + np.sin(turn)[:, None] * v)
        c = fit.center
        axes.plot(*ring.T, linestyle=style, linewidth=LINE_WIDTH, color=f"C{at}",
                  label=f"{r.method}: center ({c[0]:.4g}, {c[1]:.4g}, {c[2]:.4g}), r = {fit.radius:.4g}")
        axes.plot(*([v] for v in c), marker, color=f"C{at}", markersize=12)
    axes.legend(loc="upper center", bbox_to_anchor=(0.5, -0.02), fontsize="small", frameon=False)
    return figure


def make_group_figure(points: Points, batch: Batch) -> Figure:
    """Every group's points and circle; the groups without one are counted in the legend."""
    from matplotlib.collections import PatchCollection
    from matplotlib.patches import Circle

    figure, axes = empty_figure(points)
    axes.plot(points.xs, points.ys, ".", color="0.3", markersize=3, label=f"points ({len(points.xs)})")
    ok = [i for i in range(len(batch.labels)) if batch.has_circle[i]]
    circles = [Circle((batch.center[i][0], batch.center[i][1]), batch.radius[i]) for i in ok]
    axes.add_collection(PatchCollection(circles, facecolor="none", edgecolor="C0", linewidth=1.5,
                                        label=f"circles ({len(ok)})"))
    missing = len(batch.labels) - len(ok)
    if missing:
        axes.plot([], [], " ", label=f"no circle: {missing} group{'s' * (missing != 1)}")
    if batch.outliers is not None:
        import numpy as np

        out = np.flatnonzero(batch.outliers)
        axes.plot(np.asarray(points.xs)[out], np.asarray(points.ys)[out], "o", markerfacecolor="none",
                  color="red", markersize=6, zorder=20, label=f"outliers ({out.size})")
    axes.set_aspect("equal", adjustable="datalim")
    axes.autoscale_view()
    axes.legend(loc="upper center", bbox_to_anchor=(0.5, -0.1), fontsize="small", frameon=False)
    return figure


def draw(path: str, make: Callable[[], Figure]) -> str | None:
    """Writes the figure; on failure says why and returns None."""
    try:
        with warnings.catch_warnings():
            # Matplotlib warns about extreme ranges before it fails on them; the
            # failure is reported, the warnings would only repeat it.
            warnings.simplefilter("ignore")
            make().savefig(path, format=plot_format(path))
    except OSError as e:
        warn(f"{shown(path)}: cannot write: {e.strerror or e}")
    except (ValueError, OverflowError) as e:
        # Coordinates near the largest float leave Matplotlib no finite axis range.
        warn(f"{shown(path)}: cannot draw these points: {e}")
    else:
        return shown(path)
    return None
