"""The command line: fit a circle to the points of a file and show how well each method fits."""

from __future__ import annotations

import argparse
import contextlib
import importlib.resources
import io
import json
import math
import os
import sys
import tempfile
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any

import quirvel

METHODS = ("taubin", "centroid", "lbfgs", "nelder_mead")
SAMPLE = "sample_arc.csv"
NPY_MAGIC = b"\x93NUMPY"
PLOT_HINT = "pip install quirvel[plot]"

EXIT_OK, EXIT_FIT_FAILED, EXIT_BAD_INPUT = 0, 1, 2

Fit = Callable[[list[float], list[float]], list[float]]
FITS: dict[str, Fit] = {
    "taubin": lambda xs, ys: quirvel.taubin_svd(xs, ys),
    "centroid": lambda xs, ys: quirvel.fit_geometrical(xs, ys),
    "lbfgs": lambda xs, ys: quirvel.fit_lsq(xs, ys, "lbfgs"),
    "nelder_mead": lambda xs, ys: quirvel.fit_lsq(xs, ys, "nelder_mead"),
}


class InputError(Exception):
    """A problem with the points to read: reported in one line, exit status 2."""


@dataclass
class Result:
    method: str
    center: list[float] | None = None
    radius: float = math.nan
    rms: float = math.nan
    error: str | None = None


# ---- reading points --------------------------------------------------------


def read_points(name: str, data: bytes) -> tuple[list[float], list[float]]:
    if data.startswith(NPY_MAGIC):
        return read_npy(name, data)
    return read_text(name, data)


def read_text(name: str, data: bytes) -> tuple[list[float], list[float]]:
    """Two columns, comma- or whitespace-separated; `#` starts a comment; the
    first data line may be a header if none of its fields is a number."""
    xs: list[float] = []
    ys: list[float] = []
    header_allowed = True
    for number, raw in enumerate(data.splitlines(), start=1):
        try:
            line = raw.decode("utf-8-sig" if number == 1 else "utf-8")
        except UnicodeDecodeError:
            raise InputError(f"{name}:{number}: not UTF-8 text") from None
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        fields = [f.strip() for f in line.split(",")] if "," in line else line.split()
        if len(fields) != 2:
            raise InputError(f"{name}:{number}: expected 2 columns, found {len(fields)}")
        values = [_to_float(f) for f in fields]
        if header_allowed and values == [None, None]:
            header_allowed = False
            continue
        header_allowed = False
        for field, value in zip(fields, values):
            if value is None:
                raise InputError(f"{name}:{number}: not a number: {field!r}")
        x, y = values
        assert x is not None and y is not None
        xs.append(x)
        ys.append(y)
    if not xs:
        raise InputError(f"{name}: no points")
    return xs, ys


def _to_float(field: str) -> float | None:
    try:
        return float(field)
    except ValueError:
        return None


def read_npy(name: str, data: bytes) -> tuple[list[float], list[float]]:
    try:
        import numpy as np
    except ImportError:
        raise InputError(f"{name}: reading a .npy file needs NumPy (pip install numpy)") from None
    try:
        array = np.load(io.BytesIO(data), allow_pickle=False)
    except Exception as e:  # NumPy's own errors for a damaged file vary by version
        raise InputError(f"{name}: not a readable .npy array: {e}") from None
    if array.ndim != 2 or array.shape[1] != 2:
        raise InputError(f"{name}: expected an array of shape (n, 2), found {array.shape}")
    if array.dtype.kind not in "biuf":
        raise InputError(f"{name}: expected real numbers, found dtype {array.dtype}")
    if array.shape[0] == 0:
        raise InputError(f"{name}: no points")
    columns = array.astype(np.float64).T.tolist()
    return columns[0], columns[1]


def load(file: str | None) -> tuple[str, bytes]:
    if file is None:
        return SAMPLE, importlib.resources.files("quirvel").joinpath(SAMPLE).read_bytes()
    if file == "-":
        return "<stdin>", sys.stdin.buffer.read()
    try:
        with open(file, "rb") as f:
            return file, f.read()
    except OSError as e:
        raise InputError(f"{file}: cannot read: {e.strerror or e}") from None


# ---- fitting ---------------------------------------------------------------


@contextlib.contextmanager
def native_stderr() -> Iterator[io.StringIO]:
    """Collects what the native module writes to file descriptor 2 during a fit.

    An internal failure writes a multi-line report there; the command line
    gives the failure one line of its own instead. Warnings are passed on by
    the caller."""
    captured = io.StringIO()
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


def fit(method: str, xs: list[float], ys: list[float]) -> Result:
    with native_stderr() as report:
        try:
            center = FITS[method](xs, ys)
            failure = None
        except BaseException as e:
            if type(e).__name__ != "PanicException":
                raise
            failure = str(e)
    if failure is None:
        warning = report.getvalue().strip()
        if warning:
            print(f"quirvel: {method}: {warning}", file=sys.stderr)
        return measure(method, center, xs, ys)
    if os.environ.get("QUIRVEL_BACKTRACE"):
        sys.stderr.write(report.getvalue())
    return Result(method, error=" ".join(failure.split()) or "internal failure")


def measure(method: str, center: list[float], xs: list[float], ys: list[float]) -> Result:
    """Radius: mean distance of the points from the center; rms: root mean
    square of the geometric residuals (distance minus radius)."""
    cx, cy = center
    distances = [math.hypot(x - cx, y - cy) for x, y in zip(xs, ys)]
    radius = math.fsum(distances) / len(distances)
    rms = math.sqrt(math.fsum((d - radius) ** 2 for d in distances) / len(distances))
    return Result(method, center=[cx, cy], radius=radius, rms=rms)


# ---- output ----------------------------------------------------------------


def print_table(name: str, count: int, results: list[Result], plot: str | None) -> None:
    print(f"{name}: {count} points")
    header = ["method", "center x", "center y", "radius", "rms"]
    fitted = [[r.method] + [f"{v:.10g}" for v in (*r.center, r.radius, r.rms)]
              for r in results if r.center is not None]
    widths = [max(len(row[i]) for row in [header, *fitted]) for i in range(len(header))]
    widths[0] = max([widths[0]] + [len(r.method) for r in results])
    print("  ".join([header[0].ljust(widths[0])] + [h.rjust(w) for h, w in zip(header[1:], widths[1:])]))
    rows = iter(fitted)
    for r in results:
        if r.center is None:
            print(f"{r.method.ljust(widths[0])}  failed: {r.error}")
        else:
            row = next(rows)
            print("  ".join([row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:], widths[1:])]))
    if plot is not None:
        print(f"plot: {plot}")


def _json_number(value: float) -> float | None:
    # JSON has no NaN or infinity; such a value is written as null.
    return value if math.isfinite(value) else None


def print_json(name: str, count: int, results: list[Result], plot: str | None) -> None:
    methods: dict[str, dict[str, Any]] = {}
    for r in results:
        if r.center is None:
            methods[r.method] = {"error": r.error}
        else:
            methods[r.method] = {
                "center": [_json_number(v) for v in r.center],
                "radius": _json_number(r.radius),
                "rms": _json_number(r.rms),
            }
    document: dict[str, Any] = {"file": name, "points": count, "methods": methods}
    if plot is not None:
        document["plot"] = plot
    print(json.dumps(document, indent=2, allow_nan=False))


def draw(path: str, name: str, xs: list[float], ys: list[float], results: list[Result]) -> None:
    # Only the Agg canvas: no display, and no global pyplot state.
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.patches import Circle

    figure = Figure(figsize=(6.4, 6.4), dpi=100, layout="constrained")
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    axes.plot(xs, ys, ".", color="0.3", label=f"points ({len(xs)})")
    for r in results:
        if r.center is None or not all(map(math.isfinite, (*r.center, r.radius))):
            continue
        cx, cy = r.center
        color = f"C{METHODS.index(r.method)}"  # a method keeps its colour whatever else is drawn
        axes.add_patch(Circle((cx, cy), r.radius, fill=False, edgecolor=color, linewidth=1.2,
                              label=f"{r.method}: center ({cx:.4g}, {cy:.4g}), r = {r.radius:.4g}"))
        axes.plot([cx], [cy], "+", color=color, markersize=12, markeredgewidth=1.5)
    axes.set_aspect("equal", adjustable="datalim")
    axes.set_xlabel("x")
    axes.set_ylabel("y")
    axes.set_title(name)
    # Below the axes, so that it never hides a point or a center.
    axes.legend(loc="upper center", bbox_to_anchor=(0.5, -0.1), fontsize="small", frameon=False)
    figure.savefig(path, format="png")


# ---- main ------------------------------------------------------------------


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="quirvel",
        description="Fit a circle to 2-D points and show each method's center, radius and RMS residual.",
        epilog="radius: mean distance of the points from the center; rms: root mean square of "
        "(distance - radius). Exit status: 0 done, 1 a fit failed or the plot could not be "
        "written, 2 bad input or usage.",
    )
    p.add_argument(
        "file", nargs="?", metavar="FILE",
        help="points as two columns, comma- or whitespace-separated, with an optional header "
        "line and '#' comments; '-' reads standard input; a NumPy .npy array of shape (n, 2) "
        "is read too (needs NumPy). Default: a noisy arc that ships with quirvel.",
    )
    p.add_argument(
        "--method", choices=(*METHODS, "all"), default="all",
        help="taubin: Taubin's algebraic fit; centroid: mean of the points; lbfgs, nelder_mead: "
        "least squares by L-BFGS or Nelder-Mead; all: every one, in this order (default)",
    )
    p.add_argument("--json", action="store_true", help="print one JSON object instead of a table")
    p.add_argument(
        "--plot", metavar="OUT.png",
        help=f"draw the points and the fitted circles into a PNG file (needs Matplotlib: {PLOT_HINT})",
    )
    return p


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    if args.plot is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            print(f"quirvel: --plot needs Matplotlib; install it with: {PLOT_HINT}", file=sys.stderr)
            return EXIT_BAD_INPUT
    try:
        name, data = load(args.file)
        xs, ys = read_points(name, data)
    except InputError as e:
        print(f"quirvel: {e}", file=sys.stderr)
        return EXIT_BAD_INPUT

    methods = METHODS if args.method == "all" else (args.method,)
    results = [fit(m, xs, ys) for m in methods]

    status = EXIT_FIT_FAILED if any(r.error is not None for r in results) else EXIT_OK
    plot = args.plot
    if plot is not None:
        try:
            draw(plot, name, xs, ys, results)
        except OSError as e:
            print(f"quirvel: {plot}: cannot write: {e.strerror or e}", file=sys.stderr)
            plot, status = None, EXIT_FIT_FAILED
    if args.json:
        print_json(name, len(xs), results, plot)
    else:
        print_table(name, len(xs), results, plot)
    return status


if __name__ == "__main__":
    sys.exit(main())
