"""The command line: fit a circle to the points of a file and show how well each method fits.

The work runs in four steps, each in its own section below: reading the
points, deciding whether they define a circle at all, fitting each method,
and writing the results. A method is one entry of `METHODS`.
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import enum
import importlib.metadata
import importlib.resources
import io
import itertools
import json
import math
import os
import re
import stat
import sys
import tempfile
import textwrap
import warnings
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import quirvel

if TYPE_CHECKING:
    from matplotlib.figure import Figure

SAMPLE = "sample_arc.csv"
STDIN_NAME = "<stdin>"
NPY_MAGIC = b"\x93NUMPY"
PLOT_HINT = "pip install quirvel[plot]"
PLOT_FORMATS = ("png", "svg", "pdf")

EXIT_OK, EXIT_NO_CIRCLE, EXIT_BAD_INPUT = 0, 1, 2

# A fitted radius above this many times the RMS distance of the points from
# their centroid is taken as a fit that ran away, not as a circle.
RUNAWAY_RADIUS_EXPONENT = 8
RUNAWAY_RADIUS = 10.0**RUNAWAY_RADIUS_EXPONENT
RUNAWAY_TEXT = f"1e{RUNAWAY_RADIUS_EXPONENT}"
# Points whose scatter has a smaller eigenvalue at most this fraction of the
# larger lie on one line, up to rounding.
COLLINEAR = 1e-24


class InputError(Exception):
    """Bad input or usage, reported in one line: exit status 2."""


# ---- methods ---------------------------------------------------------------


@dataclass(frozen=True)
class Fitted:
    """What a method returns: a center and, if the method has its own, a radius.
    Without one, the radius is the mean distance of the points from the center."""

    center: tuple[float, float]
    radius: float | None = None


@dataclass(frozen=True)
class Method:
    name: str
    summary: str
    fit: Callable[[list[float], list[float]], Fitted]


def _center(pair: list[float]) -> Fitted:
    return Fitted((pair[0], pair[1]))


# In the order of the table; a method keeps its place (and its colour in a plot)
# whichever others are chosen.
METHODS: dict[str, Method] = {
    m.name: m
    for m in (
        Method("taubin_svd", "Taubin's algebraic fit",
               lambda xs, ys: _center(quirvel.taubin_svd(xs, ys))),
        Method("fit_geometrical", "the mean of the points",
               lambda xs, ys: _center(quirvel.fit_geometrical(xs, ys))),
        Method("lbfgs", "fit_lsq by L-BFGS",
               lambda xs, ys: _center(quirvel.fit_lsq(xs, ys, "lbfgs"))),
        Method("nelder_mead", "fit_lsq by Nelder-Mead",
               lambda xs, ys: _center(quirvel.fit_lsq(xs, ys, "nelder_mead"))),
    )
}
ALIASES = {"centroid": "fit_geometrical"}
ALL = "all"


def choose_methods(spec: str) -> list[Method]:
    """`all`, or names and aliases separated by commas, in the table's order."""
    chosen: set[str] = set()
    for word in spec.split(","):
        name = ALIASES.get(word.strip(), word.strip())
        if name == ALL:
            chosen.update(METHODS)
        elif name in METHODS:
            chosen.add(name)
        else:
            raise InputError(f"--method: unknown method {word.strip()!r}; choose from {method_choices()}")
    return [m for name, m in METHODS.items() if name in chosen]


def _with_alias(name: str) -> str:
    aliases = [alias for alias, canonical in ALIASES.items() if canonical == name]
    return name + "".join(f" (or {alias})" for alias in aliases)


def method_choices() -> str:
    return ", ".join([*map(_with_alias, METHODS), ALL])


def method_help() -> str:
    methods = [f"{_with_alias(m.name)}: {m.summary}" for m in METHODS.values()]
    return "; ".join([*methods, f"{ALL}: every one, in this order (default)"])


# ---- reading points --------------------------------------------------------


@dataclass(frozen=True)
class Columns:
    """The columns asked for: a 0-based index, a header name, or None for the default."""

    x: str | None = None
    y: str | None = None


@dataclass(frozen=True)
class Points:
    name: str  # the file's name as shown to the user
    xs: list[float]
    ys: list[float]


# Plain decimal numbers only: float() would also take `1_0`, non-ASCII digits
# and surrounding whitespace, which no data file means as a number.
NUMBER = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
NON_FINITE = re.compile(r"[+-]?(?:nan|inf|infinity)", re.IGNORECASE)
INDEX = re.compile(r"[0-9]+")


def shown(name: str) -> str:
    """A file name as text that any terminal encoding can carry: bytes that are
    not UTF-8 are written as escapes instead of lone surrogates."""
    return os.fsencode(name).decode("utf-8", "backslashreplace")


def read_points(name: str, data: bytes, columns: Columns) -> Points:
    if data.startswith(NPY_MAGIC):
        xs, ys = read_npy(name, data, columns)
    else:
        xs, ys = read_text(name, data, columns)
    return Points(name, xs, ys)


# The line ends that bytes.splitlines() knows; str.splitlines() knows more.
LINE_END = re.compile("\r\n|\r|\n")


def text_lines(name: str, data: bytes) -> list[str]:
    try:
        lines = LINE_END.split(data.decode("utf-8-sig"))
    except UnicodeDecodeError:
        for number, raw in enumerate(data.splitlines(), start=1):
            try:
                raw.decode("utf-8-sig" if number == 1 else "utf-8")
            except UnicodeDecodeError:
                raise InputError(f"{name}:{number}: not UTF-8 text") from None
        raise
    if lines[-1] == "":
        lines.pop()
    return lines


def text_rows(name: str, data: bytes) -> Iterator[tuple[int, list[str]]]:
    """(line number, fields) of each line that holds data. A file whose first
    such line has a comma is read as CSV (quoted fields allowed), any other by
    whitespace. `#` starts a comment, except on a CSV line with quotes."""
    # Blank lines stay in, as "", so that the CSV reader's line count is the file's.
    lines = [line if '"' in line else line.split("#", 1)[0] for line in text_lines(name, data)]
    lines = ["" if line.isspace() else line for line in lines]
    first = next((line for line in lines if line), "")
    if "," not in first:
        for number, line in enumerate(lines, start=1):
            if line:
                yield number, line.split()
        return
    reader = csv.reader(lines, strict=True)
    try:
        for fields in reader:
            if fields:
                yield reader.line_num, fields  # with the spaces around them: see read_text
    except csv.Error as e:
        raise InputError(f"{name}:{reader.line_num}: {e}") from None


def is_number_like(field: str) -> bool:
    return bool(NUMBER.fullmatch(field) or NON_FINITE.fullmatch(field))


def read_text(name: str, data: bytes, columns: Columns) -> tuple[list[float], list[float]]:
    """The first data line is a header when none of its fields is a number."""
    rows = text_rows(name, data)
    first = next(rows, None)
    if first is None:
        raise InputError(f"{name}: no points")
    width = len(first[1])
    stripped = [f.strip() for f in first[1]]
    header = None if any(map(is_number_like, stripped)) else stripped
    xi, yi = pick_columns(name, header, width, columns)
    body = rows if header is not None else itertools.chain([first], rows)
    # Only the two columns' texts are kept: strings are no work for the cyclic
    # garbage collector, a million kept rows of fields would be.
    x_texts: list[str] = []
    y_texts: list[str] = []
    for _, fields in body:
        if len(fields) != width:
            break
        x_texts.append(fields[xi])
        y_texts.append(fields[yi])
    else:
        if not x_texts:
            raise InputError(f"{name}: no points")
        with contextlib.suppress(ValueError):
            return plain_numbers(x_texts), plain_numbers(y_texts)
    # Something is wrong: read again, field by field, to name the first fault.
    rows = text_rows(name, data)
    return checked_columns(name, itertools.islice(rows, 1, None) if header is not None else rows, width, xi, yi)


def plain_numbers(texts: list[str]) -> list[float]:
    """The numbers, or ValueError if any text is not a plain finite decimal.

    float() takes what `NUMBER` matches with spaces around it, and besides
    only `_` separators, non-ASCII digits and the words for NaN and infinity,
    all refused here."""
    joined = "".join(texts)
    if not joined.isascii() or "_" in joined:
        raise ValueError("not plain decimals")
    values = list(map(float, texts))
    if not all(map(math.isfinite, values)):
        raise ValueError("not finite")
    return values


def checked_columns(name: str, rows: Iterator[tuple[int, list[str]]], width: int, xi: int, yi: int
                    ) -> tuple[list[float], list[float]]:
    """The two columns, field by field: the first fault is named with its line."""
    xs: list[float] = []
    ys: list[float] = []
    for number, fields in rows:
        if len(fields) != width:
            raise InputError(f"{name}:{number}: expected {width} columns, found {len(fields)}")
        xs.append(to_number(fields[xi].strip(), f"{name}:{number}"))
        ys.append(to_number(fields[yi].strip(), f"{name}:{number}"))
    return xs, ys


def to_number(field: str, where: str) -> float:
    if NUMBER.fullmatch(field):
        value = float(field)
        if math.isfinite(value):
            return value
    elif not NON_FINITE.fullmatch(field):
        raise InputError(f"{where}: not a number: {field!r}")
    raise InputError(f"{where}: not a finite number: {field!r}")


def pick_columns(name: str, header: list[str] | None, width: int, columns: Columns) -> tuple[int, int]:
    """--x and --y by index or header name; else columns headed x and y; else the first two."""
    def pick(axis: str, asked: str | None, default: int) -> int:
        if asked is None:
            lowered = [h.lower() for h in header] if header is not None else []
            index = lowered.index(axis) if axis in lowered else default
        elif INDEX.fullmatch(asked):
            index = int(asked)
        elif header is None:
            raise InputError(f"--{axis} {asked}: {name} has no header; give a column number (from 0)")
        elif asked in header:
            index = header.index(asked)
        else:
            raise InputError(f"--{axis} {asked}: no such column in {name}; its header is {', '.join(header)}")
        if index >= width:
            raise InputError(f"--{axis}: {name} has {width} column{'s' * (width != 1)}, "
                             f"so column {index} (counted from 0) is not there")
        return index

    xi, yi = pick("x", columns.x, 0), pick("y", columns.y, 1)
    if xi == yi:
        raise InputError(f"x and y are both column {xi} of {name}; choose them with --x and --y")
    return xi, yi


def read_npy(name: str, data: bytes, columns: Columns) -> tuple[list[float], list[float]]:
    try:
        import numpy as np
    except ImportError:
        raise InputError(f"{name}: reading a .npy file needs NumPy (pip install numpy)") from None
    try:
        array = np.load(io.BytesIO(data), allow_pickle=False)
    except Exception as e:  # NumPy's own errors for a damaged file vary by version
        raise InputError(f"{name}: not a readable .npy array: {e}") from None
    if array.ndim != 2 or array.shape[1] < 2:
        raise InputError(f"{name}: expected an array of shape (n, 2) or wider, found {array.shape}")
    if array.dtype.kind not in "biuf":
        raise InputError(f"{name}: expected real numbers, found dtype {array.dtype}")
    if array.shape[0] == 0:
        raise InputError(f"{name}: no points")
    xi, yi = pick_columns(name, None, array.shape[1], columns)
    picked = array[:, [xi, yi]].astype(np.float64)
    bad = np.flatnonzero(~np.isfinite(picked).all(axis=1))
    if bad.size:
        row = int(bad[0])
        raise InputError(f"{name}: row {row} (counted from 0): not a finite number: "
                         f"{picked[row].tolist()}")
    xs, ys = picked.T.tolist()
    return xs, ys


class Stdin(enum.Enum):
    """What standard input holds, looked at once before any file is opened."""

    DATA = "a pipe or a regular file"  # `cat pts.csv | quirvel`, `quirvel < pts.csv`
    NOTHING = "a terminal, /dev/null or another device"
    CLOSED = "closed"

    @staticmethod
    def probe() -> Stdin:
        if sys.stdin is None:
            return Stdin.CLOSED
        try:
            mode = os.fstat(sys.stdin.fileno()).st_mode
        except (OSError, ValueError):
            return Stdin.CLOSED
        return Stdin.DATA if stat.S_ISFIFO(mode) or stat.S_ISREG(mode) else Stdin.NOTHING


def load(file: str | None, stdin: Stdin) -> tuple[str, bytes]:
    if file is None and stdin != Stdin.DATA:
        return SAMPLE, importlib.resources.files("quirvel").joinpath(SAMPLE).read_bytes()
    if file is None or file == "-":
        if stdin == Stdin.CLOSED:
            raise InputError(f"{STDIN_NAME}: cannot read: standard input is closed")
        try:
            return STDIN_NAME, sys.stdin.buffer.read()
        except OSError as e:
            raise InputError(f"{STDIN_NAME}: cannot read: {e.strerror or e}") from None
    try:
        with open(file, "rb") as f:
            return shown(file), f.read()
    except OSError as e:
        raise InputError(f"{shown(file)}: cannot read: {e.strerror or e}") from None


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


@dataclass(frozen=True)
class Outcome:
    """One method's result: a circle, or in `no_circle` the reason why there is none."""

    method: str
    center: tuple[float, float] | None = None
    radius: float | None = None
    rms: float | None = None  # of the geometric residuals, distance - radius
    no_circle: str | None = None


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
    return measure(method.name, fitted, scaled)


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


# ---- output ----------------------------------------------------------------


def warn(message: str) -> None:
    """One line on standard error, if there is one: with it closed, print()
    would write to standard output instead."""
    if sys.stderr is not None:
        with contextlib.suppress(OSError, ValueError):
            print(f"quirvel: {message}", file=sys.stderr, flush=True)


def count(points: Points) -> str:
    n = len(points.xs)
    return f"{points.name}: {n} point{'s' * (n != 1)}"


def print_table(points: Points, reason: str | None, results: list[Outcome], plot: str | None) -> None:
    print(count(points))
    if reason is not None:
        print(f"no circle: {reason}")
    else:
        header = ["method", "center x", "center y", "radius", "rms"]
        rows = [[r.method] + ([f"{v:.10g}" for v in (*r.center, r.radius, r.rms)]
                              if r.center is not None and r.radius is not None and r.rms is not None else [])
                for r in results]
        widths = [max(len(row[i]) for row in [header, *rows] if len(row) > i) for i in range(len(header))]
        print("  ".join([header[0].ljust(widths[0])] + [h.rjust(w) for h, w in zip(header[1:], widths[1:])]))
        for r, row in zip(results, rows):
            if r.no_circle is not None:
                print(f"{r.method.ljust(widths[0])}  no circle: {r.no_circle}")
            else:
                print("  ".join([row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:], widths[1:])]))
    if plot is not None:
        print(f"plot: {plot}")


def print_json(points: Points, reason: str | None, results: list[Outcome], plot: str | None) -> None:
    methods: dict[str, dict[str, Any]] = {}
    for r in results:
        if r.no_circle is not None:
            methods[r.method] = {"no_circle": r.no_circle}
        else:
            methods[r.method] = {"center": list(r.center or ()), "radius": r.radius, "rms": r.rms}
    document: dict[str, Any] = {"file": points.name, "points": len(points.xs), "no_circle": reason,
                                "methods": methods}
    if plot is not None:
        document["plot"] = plot
    print(json.dumps(document, indent=2, allow_nan=False))


# A line style, width and center marker for each method in turn: fits that
# coincide stay visible, the wide solid line under the narrower dashed ones.
LINES = [("-", 3.0, "+"), ("--", 2.2, "x"), ("-.", 1.6, "1"), (":", 1.6, "2")]
# Characters of a reason kept in the legend, which must not outgrow the figure.
LEGEND_REASON = 60


def plot_format(path: str) -> str:
    suffix = os.path.splitext(path)[1].lower().lstrip(".")
    if suffix not in PLOT_FORMATS:
        raise InputError(f"--plot {shown(path)}: name a file ending in "
                         + ", ".join("." + f for f in PLOT_FORMATS))
    return suffix


def make_figure(points: Points, reason: str | None, results: list[Outcome]) -> Figure:
    # Only the Agg canvas: no display, and no global pyplot state.
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.patches import Circle

    figure = Figure(figsize=(6.4, 6.4), dpi=100, layout="constrained")
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    axes.plot(points.xs, points.ys, ".", color="0.3", label=f"points ({len(points.xs)})")
    if reason is not None:
        axes.plot([], [], " ", label=f"no circle: {reason}")
    for r in results if reason is None else []:
        if r.center is None or r.radius is None:
            shortened = textwrap.shorten(r.no_circle or "", LEGEND_REASON, placeholder=" ...")
            axes.plot([], [], " ", label=f"{r.method}: no circle ({shortened})")
            continue
        place = list(METHODS).index(r.method)
        color = f"C{place}"
        style, width, marker = LINES[place % len(LINES)]
        cx, cy = r.center
        axes.add_patch(Circle((cx, cy), r.radius, fill=False, edgecolor=color, linestyle=style,
                              linewidth=width, zorder=2 + place,
                              label=f"{r.method}: center ({cx:.4g}, {cy:.4g}), r = {r.radius:.4g}"))
        axes.plot([cx], [cy], marker, color=color, markersize=12, markeredgewidth=1.5, zorder=2 + place)
    axes.set_aspect("equal", adjustable="datalim")
    axes.set_xlabel("x")
    axes.set_ylabel("y")
    axes.set_title(points.name)
    # Below the axes, so that it never hides a point or a center.
    axes.legend(loc="upper center", bbox_to_anchor=(0.5, -0.1), fontsize="small", frameon=False)
    return figure


def draw(path: str, points: Points, reason: str | None, results: list[Outcome]) -> None:
    with warnings.catch_warnings():
        # Matplotlib warns about extreme ranges before it fails on them; the
        # failure is reported, the warnings would only repeat it.
        warnings.simplefilter("ignore")
        make_figure(points, reason, results).savefig(path, format=plot_format(path))


# ---- main ------------------------------------------------------------------


def version() -> str:
    try:
        return importlib.metadata.version("quirvel")
    except importlib.metadata.PackageNotFoundError:
        return "unknown (not installed)"


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="quirvel",
        description="Fit a circle to 2-D points and show each method's center, radius and RMS residual.",
        epilog="radius: mean distance of the points from the center; rms: root mean square of "
        "(distance - radius). A method gives no circle when its center or radius is not finite or "
        f"its radius is above {RUNAWAY_TEXT} times the RMS distance of the points from their "
        "centroid; fewer than three points, coincident points and points on one line define none. "
        "Exit status: 0 at least one method gave a circle, 1 none did, 2 bad input or usage "
        "(or a plot that could not be written).",
    )
    p.add_argument(
        "file", nargs="?", metavar="FILE",
        help="points in columns, comma-separated (CSV, quoted fields allowed) or whitespace-separated, "
        "with an optional header line and '#' comments; '-' reads standard input; a NumPy .npy "
        "array of shape (n, k) is read too (needs NumPy). Without FILE: standard input when it is "
        "a pipe or a file, else a noisy arc that ships with quirvel.",
    )
    p.add_argument("--x", metavar="COL", help="the x column: a number (from 0) or a header name "
                   "(default: the column headed x, else the first)")
    p.add_argument("--y", metavar="COL", help="the y column, likewise (default: the column headed y, "
                   "else the second)")
    p.add_argument("--method", default=ALL, metavar="NAME[,NAME...]", help=method_help())
    p.add_argument("--json", action="store_true", help="print one JSON object instead of a table")
    p.add_argument(
        "--plot", metavar="OUT",
        help="draw the points and the fitted circles into OUT.png, OUT.svg or OUT.pdf "
        f"(needs Matplotlib: {PLOT_HINT})",
    )
    p.add_argument("--version", action="version", version=f"quirvel {version()}")
    return p


def hold_standard_descriptors() -> None:
    """Opens /dev/null on a closed descriptor 0, 1 or 2. Otherwise the next file
    opened would get its number, and the native module, which reports on
    descriptor 2 whatever it holds, could write into it."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            os.open(os.devnull, os.O_RDWR)  # the lowest free number: fd


def main(argv: Sequence[str] | None = None) -> int:
    stdin = Stdin.probe()
    hold_standard_descriptors()
    for stream in (sys.stdout, sys.stderr):
        # A file name or a message that the terminal's encoding cannot show is
        # escaped, not a UnicodeEncodeError.
        if isinstance(stream, io.TextIOWrapper):
            stream.reconfigure(errors="backslashreplace")
    try:
        return run(parser().parse_args(argv), stdin)
    except InputError as e:
        warn(str(e))
        return EXIT_BAD_INPUT
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader of standard output has gone: nothing more to say to it.
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_BAD_INPUT


def run(args: argparse.Namespace, stdin: Stdin) -> int:
    methods = choose_methods(args.method)
    if args.plot is not None:
        plot_format(args.plot)
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise InputError(f"--plot needs Matplotlib; install it with: {PLOT_HINT}") from None
    name, data = load(args.file, stdin)
    points = read_points(name, data, Columns(args.x, args.y))

    scaled = Scaled.of(points)
    reason = no_circle_reason(points, scaled)
    if reason is None:
        results = [fit(m, points, scaled) for m in methods]
    else:
        results = [Outcome(m.name, no_circle=reason) for m in methods]
    status = EXIT_OK if any(r.no_circle is None for r in results) else EXIT_NO_CIRCLE

    plot = args.plot
    if plot is not None:
        try:
            draw(plot, points, reason, results)
        except OSError as e:
            warn(f"{shown(plot)}: cannot write: {e.strerror or e}")
            plot, status = None, EXIT_BAD_INPUT
        except (ValueError, OverflowError) as e:
            # Coordinates near the largest float leave Matplotlib no finite axis range.
            warn(f"{shown(plot)}: cannot draw these points: {e}")
            plot, status = None, EXIT_BAD_INPUT
        else:
            plot = shown(plot)
    if args.json:
        print_json(points, reason, results, plot)
    else:
        print_table(points, reason, results, plot)
    if sys.stdout is not None:
        sys.stdout.flush()  # a closed pipe is reported here, not at exit
    return status


if __name__ == "__main__":
    sys.exit(main())
