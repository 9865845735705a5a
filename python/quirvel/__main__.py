"""The command line: fit a circle to the points of a file and show how well each method fits.

The work runs in four steps, each in its own section below: reading the
points, deciding whether they define a circle at all, fitting each method,
and writing the results. A method is one entry of `METHODS`.
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import dataclasses
import enum
import importlib.metadata
import importlib.resources
import io
import itertools
import json
import math
import os
import re
import secrets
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
# their centroid is taken as a fit that ran away, not as a circle: the core's
# quirvel.circles._core.NO_FINITE_MINIMUM_RADIUS, restated because the
# contract functions' rows run without NumPy, which quirvel.circles imports
# (a test holds the two equal).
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
    Without one, the radius is the mean distance of the points from the center.
    `fit` is the result of a quirvel.circles method, with its standard errors,
    status and arc."""

    center: tuple[float, float]
    radius: float | None = None
    fit: Any = None


@dataclass(frozen=True)
class Method:
    name: str
    summary: str
    fit: Callable[[list[float], list[float]], Fitted]
    circles: bool = False  # a method of quirvel.circles, which --robust, --by and --3d can run


def _center(pair: list[float]) -> Fitted:
    return Fitted((pair[0], pair[1]))


def _from_circles(result: Any) -> Fitted:
    return Fitted((float(result.center[0]), float(result.center[1])), result.radius, result)


def _circles_method(name: Any, summary: str) -> Method:
    # Any: quirvel.circles types its method names as literals.
    def fit(xs: list[float], ys: list[float]) -> Fitted:
        from quirvel import circles

        xy, exponent = safe_array(xs, ys)
        return _from_circles(ScaledFit.of(circles.fit(xy, name, on_degenerate="nan"), exponent))

    return Method(name, summary, fit, circles=True)


def xy_array(*columns: list[float]) -> Any:
    import numpy as np

    return np.column_stack(columns) if columns[0] else np.empty((0, len(columns)))


# quirvel.circles squares and multiplies coordinates, which overflow or
# underflow far from 1: beyond about 1e150 its fits report the points as not
# finite, below about 1e-180 as coincident. Points whose largest coordinate
# lies outside [2**-SAFE_EXPONENT, 2**SAFE_EXPONENT] are fitted scaled by a
# power of two, which is exact, and the results are scaled back.
SAFE_EXPONENT = 200


def safe_array(*columns: list[float]) -> tuple[Any, int]:
    """The points as an (n, k) array, and the power of two they were scaled by."""
    import numpy as np

    array = xy_array(*columns)
    finite = array[np.isfinite(array)]
    largest = float(np.abs(finite).max()) if finite.size else 0.0
    exponent = math.frexp(largest)[1]
    if largest == 0.0 or -SAFE_EXPONENT <= exponent <= SAFE_EXPONENT:
        return array, 0
    return np.ldexp(array, -exponent), exponent


class ScaledFit:
    """A result of quirvel.circles for points scaled by 2**-exponent, read in
    the points' own units. Lengths are scaled back; the rest passes through."""

    LENGTHS = frozenset({"center", "radius", "rms", "sigma", "stderr", "plane_rms", "center_stderr",
                         "radius_stderr"})

    def __init__(self, fit: Any, exponent: int) -> None:
        self._fit, self._exponent = fit, exponent

    @staticmethod
    def of(fit: Any, exponent: int) -> Any:
        return fit if exponent == 0 else ScaledFit(fit, exponent)

    def __getattr__(self, name: str) -> Any:
        value = getattr(self._fit, name)
        if name not in self.LENGTHS:
            return value
        import numpy as np

        if isinstance(value, np.ndarray):
            return np.ldexp(value, self._exponent)
        return math.ldexp(value, self._exponent)


# In the order of the table; a method keeps its place (and its colour in a plot)
# whichever others are chosen.
METHODS: dict[str, Method] = {
    m.name: m
    for m in (
        _circles_method("geometric", "orthogonal-distance least squares, with standard errors (quirvel.circles)"),
        _circles_method("hyper", "Hyper algebraic fit, without essential radius bias"),
        _circles_method("taubin", "Taubin's algebraic fit by Newton's method"),
        _circles_method("pratt", "Pratt's algebraic fit"),
        _circles_method("kasa", "Kasa's algebraic fit, which shrinks circles on short arcs"),
        Method("taubin_svd", "Taubin's algebraic fit by an SVD",
               lambda xs, ys: _center(quirvel.taubin_svd(xs, ys))),
        Method("fit_geometrical", "the mean of the points",
               lambda xs, ys: _center(quirvel.fit_geometrical(xs, ys))),
        Method("lbfgs", "fit_lsq by L-BFGS",
               lambda xs, ys: _center(quirvel.fit_lsq(xs, ys, "lbfgs"))),
        Method("nelder_mead", "fit_lsq by Nelder-Mead",
               lambda xs, ys: _center(quirvel.fit_lsq(xs, ys, "nelder_mead"))),
    )
}
ALIASES = {"centroid": "fit_geometrical", "lm": "geometric"}
ALL = "all"
# quirvel.circles._core.ESTIMATORS with the default first, restated for the
# same reason as RUNAWAY_RADIUS (a test holds them equal).
ESTIMATORS = ("msac", "ransac", "lmeds")

# Above the contract functions' rows in a table: they are kept for comparison, not as fits to use.
CONTRACT_RULE = ("the quirvel module's contract functions: centers only; the centroid and its L-BFGS are "
                 "biased on arcs")

# What a quirvel.circles status without a circle means, in the words of the
# checks the command line makes itself.
STATUS_REASONS = {
    "TOO_FEW_POINTS": "fewer than three points",
    "COINCIDENT": "all points coincide",
    "COLLINEAR": "all points lie on one line",
    "NO_FINITE_MINIMUM": "the points lie so nearly on one line that the best circle is infinitely large",
    "NONFINITE": "a coordinate is not finite",
    "NO_CONSENSUS": "no consensus: no circle that enough points agree with",
}


@dataclass(frozen=True)
class RobustOptions:
    estimator: str
    threshold: float | None
    seed: int  # drawn from the operating system's entropy when none is given, and printed


def robust_method(base: Method, estimator: Any, threshold: float | None, seed: int) -> Method:
    """`base`, a quirvel.circles method, as the refit of a robust consensus fit."""
    def fit(xs: list[float], ys: list[float]) -> Fitted:
        from quirvel import circles

        xy, exponent = safe_array(xs, ys)
        band = None if threshold is None else math.ldexp(threshold, -exponent)
        refine: Any = base.name  # quirvel.circles types its method names as literals
        result = circles.fit_robust(xy, estimator=estimator, threshold=band, seed=seed, refine=refine,
                                    on_degenerate="nan")
        return _from_circles(ScaledFit.of(result, exponent))

    return Method(f"{estimator}+{base.name}", f"{estimator} consensus, refitted by {base.name}", fit, True)


def asked(name: str) -> str:
    """The method asked for: "geometric" of the robust "msac+geometric"."""
    return name.rsplit("+", 1)[-1]


def is_contract(name: str) -> bool:
    """Whether the method is one of the quirvel module's contract functions."""
    method = METHODS.get(asked(name))
    return method is not None and not method.circles


def place(name: str) -> int:
    """A method's place in the table, which also picks its colour in a plot."""
    return list(METHODS).index(asked(name))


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
    return "; ".join([*methods, f"{ALL}: every one, in this order (the default; with --robust or --3d, "
                      "those of quirvel.circles)"])


# ---- reading points --------------------------------------------------------


@dataclass(frozen=True)
class Columns:
    """The columns asked for: a 0-based index, a header name, or None for the default.
    z is read only in 3-D; `by` names the column of group labels. `sep` is the
    field separator asked for (None: found from the file, " ": runs of blanks);
    `omit_nan` leaves out the rows with a missing coordinate."""

    x: str | None = None
    y: str | None = None
    z: str | None = None
    by: str | None = None
    three_d: bool = False
    sep: str | None = None
    omit_nan: bool = False


@dataclass(frozen=True)
class Points:
    name: str  # the file's name as shown to the user
    xs: list[float]
    ys: list[float]
    zs: list[float] | None = None  # in 3-D
    labels: list[str] | None = None  # with --by; NaN and infinity are then read too
    # The columns read ("x", "y", and "z" or "by"): the header's name, or the
    # index from 0 in a file without a header.
    used: dict[str, str | int] = dataclasses.field(default_factory=dict)

    def column(self, role: str, fallback: str) -> str:
        """The column read for `role` as text, or `fallback` when it is not known."""
        used = self.used.get(role)
        return fallback if used is None else str(used)


# Plain decimal numbers only: float() would also take `1_0`, non-ASCII digits
# and surrounding whitespace, which no data file means as a number.
NUMBER = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
NON_FINITE = re.compile(r"[+-]?(?:nan|inf|infinity)", re.IGNORECASE)
NOT_A_NUMBER = re.compile(r"[+-]?nan", re.IGNORECASE)
# What pandas, R and spreadsheets write for a missing value; read as NaN, as is NaN itself.
MISSING = frozenset({"", "NA", "N/A", "n/a", "#N/A", "NULL", "null", "None", "<NA>"})
INDEX = re.compile(r"[0-9]+")
# A header that names an axis, alone or with a unit: x, X, x_mm, X [mm], x (px).
AXIS_UNIT = r"(?:_\w+|\s+\w+|\s*\[[^\]]*\]|\s*\([^)]*\))?"
# --sep's words for separators that are awkward to type; " " stands for runs of blanks.
SEPARATOR_WORDS = {"tab": "\t", "\\t": "\t", "space": " ", "whitespace": " ", "comma": ",", "semicolon": ";"}


def shown(name: str) -> str:
    """A file name as text that any terminal encoding can carry: bytes that are
    not UTF-8 are written as escapes instead of lone surrogates."""
    return os.fsencode(name).decode("utf-8", "backslashreplace")


def separator(asked: str) -> str:
    """--sep's value as the one character that separates fields (" ": runs of blanks)."""
    sep = SEPARATOR_WORDS.get(asked.lower(), asked)
    if len(sep) != 1 or sep in "\"#\r\n.+-_" or sep.isalnum():
        raise InputError(f"--sep {asked!r}: expected one character such as ',' or ';', or the word tab "
                         "or whitespace")
    return " " if sep.isspace() and sep != "\t" else sep


def read_points(name: str, data: bytes, columns: Columns) -> Points:
    read = read_npy if data.startswith(NPY_MAGIC) else read_text
    numbers, labels, used = read(name, data, columns)
    numbers, labels = leave_out(name, numbers, labels, columns.omit_nan)
    return Points(name, numbers[0], numbers[1], numbers[2] if columns.three_d else None, labels, used)


def leave_out(name: str, numbers: list[list[float]], labels: list[str] | None, omit_nan: bool
              ) -> tuple[list[list[float]], list[str] | None]:
    """Leaves out the rows without a label, and with `omit_nan` those with a
    NaN coordinate, each kind counted in a line on standard error."""
    unlabelled = set() if labels is None else {i for i, text in enumerate(labels) if not text}
    missing = set()
    if omit_nan:
        missing = {i for column in numbers for i, v in enumerate(column) if v != v} - unlabelled
    if not unlabelled and not missing:
        return numbers, labels
    gone = unlabelled | missing
    keep = [i for i in range(len(numbers[0])) if i not in gone]
    for rows, what in ((len(unlabelled), "without a label"), (len(missing), "with a missing coordinate")):
        if rows:
            warn(f"{name}: {rows} row{'s' * (rows != 1)} {what} left out")
    if not keep:
        raise InputError(f"{name}: no points left")
    kept_labels = None if labels is None else [labels[i] for i in keep]
    return [[column[i] for i in keep] for column in numbers], kept_labels


# The line ends that bytes.splitlines() knows; str.splitlines() knows more.
LINE_END = re.compile("\r\n|\r|\n")


def text_lines(name: str, data: bytes) -> list[str]:
    """The file's lines with comments cut, and blank ones as "" so that the CSV
    reader's line count is the file's. `#` starts a comment, except on a line
    with quotes."""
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
    lines = [line if '"' in line else line.split("#", 1)[0] for line in lines]
    return ["" if line.isspace() else line for line in lines]


def sniff(lines: list[str]) -> str:
    """The separator that the first line with data shows: `;` before `,` (a `;`
    file may have decimal commas), tab when every line has one, else runs of
    blanks. Separators inside quotes do not count."""
    first = re.sub(r'"[^"]*"', "", next((line for line in lines if line), ""))
    for sep in ";,":
        if sep in first:
            return sep
    if "\t" in first and all("\t" in line for line in lines if line):
        return "\t"
    return " "


def text_rows(name: str, lines: list[str], sep: str) -> Iterator[tuple[int, list[str]]]:
    """(line number, fields) of each line that holds data: fields split at runs of
    blanks (`sep` " ") or read as CSV with the delimiter `sep` (quoted fields allowed)."""
    if sep == " ":
        for number, line in enumerate(lines, start=1):
            if line:
                yield number, line.split()
        return
    reader = csv.reader(lines, delimiter=sep, strict=True)
    try:
        for fields in reader:
            if fields:
                yield reader.line_num, fields  # with the spaces around them: see read_text
    except csv.Error as e:
        raise InputError(f"{name}:{reader.line_num}: {e}") from None


def is_number_like(field: str) -> bool:
    return bool(NUMBER.fullmatch(field) or NON_FINITE.fullmatch(field))


def read_text(name: str, data: bytes, columns: Columns
              ) -> tuple[list[list[float]], list[str] | None, dict[str, str | int]]:
    """The first data line is a header when none of its fields is a number.
    Returns the x, y (and z) columns' numbers, the labels' texts and the columns used."""
    lines = text_lines(name, data)
    sep = columns.sep or sniff(lines)
    # With `;` between fields, a comma is a decimal point.
    point: Callable[[str], str] = (lambda text: text.replace(",", ".")) if sep == ";" else str
    rows = text_rows(name, lines, sep)
    first = next(rows, None)
    if first is None:
        raise InputError(f"{name}: no points")
    width = len(first[1])
    stripped = [f.strip() for f in first[1]]
    header = None if any(is_number_like(point(f)) for f in stripped) else stripped
    indices, label_index, used = pick_columns(name, header, width, columns)
    body = rows if header is not None else itertools.chain([first], rows)
    nan, inf = columns.by is not None or columns.omit_nan, columns.by is not None
    # Only the chosen columns' texts are kept: strings are no work for the cyclic
    # garbage collector, a million kept rows of fields would be.
    texts: list[list[str]] = [[] for _ in indices]
    labels: list[str] | None = None if label_index is None else []
    for _, fields in body:
        if len(fields) != width:
            break
        for kept, index in zip(texts, indices):
            kept.append(fields[index])
        if labels is not None:
            labels.append(fields[label_index].strip())  # type: ignore[index]
    else:
        if not texts[0]:
            raise InputError(f"{name}: no points")
        with contextlib.suppress(ValueError):
            if sep == ";":
                texts = [list(map(point, column)) for column in texts]
            return [plain_numbers(column, nan, inf) for column in texts], labels, used
    # Something is wrong, or a value is missing: read again, field by field, to
    # name the first fault.
    rows = text_rows(name, lines, sep)
    numbers = checked_columns(name, itertools.islice(rows, 1, None) if header is not None else rows, width,
                              indices, point, nan, inf)
    return numbers, labels, used


def plain_numbers(texts: list[str], nan: bool = False, inf: bool = False) -> list[float]:
    """The numbers, or ValueError if any text is not a plain decimal (NaN read
    only if `nan`, infinity only if `inf`) or is a missing value.

    float() takes what `NUMBER` matches with spaces around it, and besides
    only `_` separators, non-ASCII digits and the words for NaN and infinity,
    all refused here unless asked for."""
    joined = "".join(texts)
    if not joined.isascii() or "_" in joined:
        raise ValueError("not plain decimals")
    values = list(map(float, texts))
    if not all(map(math.isfinite, values)):
        for v in values:
            if (not nan and math.isnan(v)) or (not inf and math.isinf(v)):
                raise ValueError("not finite")
    return values


def checked_columns(name: str, rows: Iterator[tuple[int, list[str]]], width: int, indices: list[int],
                    point: Callable[[str], str], nan: bool, inf: bool) -> list[list[float]]:
    """The chosen columns, field by field: the first fault is named with its line."""
    numbers: list[list[float]] = [[] for _ in indices]
    for number, fields in rows:
        if len(fields) != width:
            raise InputError(f"{name}:{number}: expected {width} columns, found {len(fields)}")
        for column, index in zip(numbers, indices):
            column.append(to_number(point(fields[index].strip()), f"{name}:{number}", nan, inf))
    return numbers


def to_number(field: str, where: str, nan: bool = False, inf: bool = False) -> float:
    """The field's number; a missing value is NaN if `nan`, infinity is read if `inf`."""
    if NUMBER.fullmatch(field):
        value = float(field)
        if math.isfinite(value) or inf:
            return value
    elif field in MISSING or NOT_A_NUMBER.fullmatch(field):
        if nan:
            return math.nan
        raise InputError(f"{where}: missing value {field!r}; --omit-nan leaves out the rows that have one")
    elif not NON_FINITE.fullmatch(field):
        raise InputError(f"{where}: not a number: {field!r}")
    elif inf:
        return float(field)
    raise InputError(f"{where}: not a finite number: {field!r}")


def headed(axis: str, header: list[str]) -> list[int]:
    """The columns whose header names `axis`: exactly, in any case, else with a unit."""
    exact = [i for i, h in enumerate(header) if h.lower() == axis]
    if exact:
        return exact
    pattern = re.compile(re.escape(axis) + AXIS_UNIT, re.IGNORECASE)
    return [i for i, h in enumerate(header) if pattern.fullmatch(h)]


def pick_columns(name: str, header: list[str] | None, width: int, columns: Columns
                 ) -> tuple[list[int], int | None, dict[str, str | int]]:
    """The indices of x, y (and z), of the labels, and the columns used by role.

    --x, --y, --z and --by pick a column by index or header name. Without
    them, a column is chosen only where the choice is plain: the column
    headed x (y, z), with or without a unit; or, in a file without a header,
    the columns no option took when they are exactly as many as the axes
    left. Anything else is refused with the columns found, so that no id or
    index column is ever fitted as a coordinate."""

    def asked_for(option: str, asked: str) -> int:
        if INDEX.fullmatch(asked):
            index = int(asked)
        elif header is None:
            raise InputError(f"--{option} {asked}: {name} has no header; give a column number (from 0)")
        elif asked in header:
            index = header.index(asked)
        else:
            raise InputError(f"--{option} {asked}: no such column in {name}; its header is {', '.join(header)}")
        if index >= width:
            raise InputError(f"--{option}: {name} has {width} column{'s' * (width != 1)}, "
                             f"so column {index} (counted from 0) is not there")
        return index

    axes = ["x", "y", "z"] if columns.three_d else ["x", "y"]
    asked = {"x": columns.x, "y": columns.y, "z": columns.z, "by": columns.by}
    chosen = {option: asked_for(option, text) for option, text in asked.items() if text is not None
              and (option != "z" or columns.three_d)}
    missing = [axis for axis in axes if axis not in chosen]
    if header is not None:
        found = {axis: headed(axis, header) for axis in missing}
        for axis, indices in found.items():
            if len(indices) > 1:
                raise InputError(f"{name}: columns {', '.join(header[i] for i in indices)} could all be {axis}; "
                                 f"choose one with --{axis}")
        unnamed = [axis for axis in missing if not found[axis]]
        if unnamed:
            raise InputError(f"{name}: no column headed {' or '.join(unnamed)}; its columns are "
                             f"{', '.join(header)}; choose {'them' if len(unnamed) > 1 else 'one'} with "
                             + " and ".join(f"--{axis}" for axis in unnamed))
        chosen.update((axis, indices[0]) for axis, indices in found.items())
    elif missing:
        free = [i for i in range(width) if i not in chosen.values()]
        if len(free) < len(missing):
            raise InputError(f"{name} has {width} column{'s' * (width != 1)}, too few for "
                             f"{', '.join(axes)}{' and the labels' * (columns.by is not None)}")
        if len(free) > len(missing):
            which = "which are" if len(missing) > 1 else "which is"
            raise InputError(f"{name} has no header and {width} columns: {which} {' and '.join(missing)} is not "
                             "plain; choose with "
                             + " and ".join(f"--{axis}" for axis in missing) + " (numbers from 0)")
        chosen.update(zip(missing, free))
    named = [*axes, "by"] if columns.by is not None else axes
    for a, b in itertools.combinations(named, 2):
        if chosen[a] == chosen[b]:
            what = {"by": "the labels"}.get(b, b)
            raise InputError(f"{a} and {what} are both column {chosen[a]} of {name}; "
                             f"choose them with {' and '.join('--' + c for c in (a, b))}")
    used = {role: chosen[role] if header is None else header[chosen[role]] for role in named}
    return [chosen[axis] for axis in axes], chosen.get("by"), used


def read_npy(name: str, data: bytes, columns: Columns
             ) -> tuple[list[list[float]], list[str] | None, dict[str, str | int]]:
    try:
        import numpy as np
    except ImportError:
        raise InputError(f"{name}: reading a .npy file needs NumPy (pip install numpy)") from None
    try:
        array = np.load(io.BytesIO(data), allow_pickle=False)
    except Exception as e:  # NumPy's own errors for a damaged file vary by version
        raise InputError(f"{name}: not a readable .npy array: {e}") from None
    if array.ndim == 3 and array.shape[1] == 1:
        array = array[:, 0, :]  # a contour as OpenCV gives it, (n, 1, 2)
    if array.ndim != 2 or array.shape[1] < 2:
        raise InputError(f"{name}: expected an array of shape (n, 2), (n, 1, 2) or wider, found {array.shape}")
    if array.dtype.kind not in "biuf":
        raise InputError(f"{name}: expected real numbers, found dtype {array.dtype}")
    if array.shape[0] == 0:
        raise InputError(f"{name}: no points")
    indices, label_index, used = pick_columns(name, None, array.shape[1], columns)
    picked = array[:, indices].astype(np.float64)
    allowed = np.isfinite(picked) | (np.isnan(picked) if columns.omit_nan else False)
    bad = np.flatnonzero(~allowed.all(axis=1))
    if bad.size and columns.by is None:
        row = int(bad[0])
        raise InputError(f"{name}: row {row} (counted from 0): not a finite number: "
                         f"{picked[row].tolist()}")
    labels = None if label_index is None else [
        str(int(v)) if v.is_integer() else repr(v) for v in array[:, label_index].astype(np.float64).tolist()]
    return picked.T.tolist(), labels, used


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
    fit: Any = None  # the quirvel.circles result, for a method of quirvel.circles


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


def symbols() -> tuple[str, str]:
    """Plus-minus and degree signs, or ASCII words where standard output cannot carry them."""
    try:
        "\u00b1\u00b0".encode(getattr(sys.stdout, "encoding", None) or "ascii")
    except (UnicodeEncodeError, LookupError):
        return "+-", " deg"
    return "\u00b1", "\u00b0"


def print_rows(header: list[str], rows: list[list[str]], words: dict[int, str],
               rules: dict[int, str] | None = None) -> None:
    """A table: the first column to the left, the others to the right under
    their headers. Row i in `words` gives, after its first cell, that text
    in place of its values; row i in `rules` is preceded by a rule line with that text."""
    widths = [max(len(row[i]) for row in [header, *rows] if len(row) > i) for i in range(len(header))]
    for i, row in enumerate([header, *rows], start=-1):
        if rules and i in rules:
            print(f"-- {rules[i]} --")
        if i in words:
            print(f"{row[0].ljust(widths[0])}  {words[i]}")
        else:
            cells = [row[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(row[1:], widths[1:])]
            print("  ".join(cells).rstrip())


def as_text(value: float | None, digits: int = 10) -> str:
    return "" if value is None or math.isnan(value) else f"{value:.{digits}g}"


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


def number(value: float) -> float | None:
    """JSON has no NaN: a value a fit could not give is null."""
    return None if math.isnan(value) else value


def circles_fields(fit: Any) -> dict[str, Any]:
    """What a quirvel.circles result adds to a method's entry in --json."""
    arc = fit.arc
    fields: dict[str, Any] = {
        "stderr": [number(v) for v in fit.stderr.tolist()],
        "sigma": number(fit.sigma),
        "status": fit.status.name,
        "method": fit.method,
        "n_points": fit.n_points,
        "n_iter": fit.n_iter,
        "converged": fit.converged,
        "arc": arc_fields(arc),
    }
    if fit.seed is not None:
        import numpy as np

        fields.update(inliers=int(np.count_nonzero(fit.inliers)), outliers=np.flatnonzero(~fit.inliers).tolist(),
                      n_trials=fit.n_trials, seed=fit.seed)
    return fields


def arc_fields(arc: Any) -> dict[str, float] | None:
    return None if arc is None else {"start": arc.start, "end": arc.end, "fraction": arc.fraction}


def method_entry(r: Outcome) -> dict[str, Any]:
    if r.no_circle is not None:
        return no_circle_entry(r.no_circle, r.fit)
    entry = {"center": list(r.center or ()), "radius": r.radius, "rms": r.rms}
    if r.fit is not None:
        entry.update(circles_fields(r.fit))
    return entry


def no_circle_entry(reason: str, fit: Any) -> dict[str, Any]:
    return {"no_circle": reason} if fit is None else {"no_circle": reason, "status": fit.status.name}


def print_json(points: Points, reason: str | None, results: list[Any], plot: str | None,
               entry: Callable[[Any], dict[str, Any]] = method_entry) -> None:
    # Keyed by the method asked for, whatever ran (a robust fit's entry says so in "method").
    document: dict[str, Any] = {"file": points.name, "points": len(points.xs), "columns": points.used,
                                "no_circle": reason, "methods": {asked(r.method): entry(r) for r in results}}
    if plot is not None:
        document["plot"] = plot
    print(json.dumps(document, indent=2, allow_nan=False))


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


# ---- many circles: --by ----------------------------------------------------

# A batch is fitted in pieces of about this many points when standard error is
# a terminal, so that a progress bar can show how far it has come.
PROGRESS_POINTS = 200_000
PROGRESS_WIDTH = 30


@dataclass(frozen=True)
class Batch:
    """One circle per label, in the order the labels first appear in the file."""

    labels: list[str]
    rows: Any  # (k,) rows of each label in the file
    center: Any  # (k, 2)
    radius: Any
    stderr: Any  # (k, 3): of cx, cy, r
    rms: Any
    sigma: Any
    n_points: Any
    n_iter: Any
    converged: Any
    status: list[str]  # the names of quirvel.circles.Status
    outliers: Any  # per input row, for a robust batch: left out of a group that has a circle; else None
    seed: int | None
    method: str

    @property
    def has_circle(self) -> list[bool]:
        return [s in ("OK", "MAX_ITER") for s in self.status]


class Progress:
    """A bar on standard error, drawn only when it is a terminal."""

    def __init__(self, total: int) -> None:
        stream = sys.stderr
        try:
            self.stream = stream if stream is not None and stream.isatty() else None
        except (OSError, ValueError):
            self.stream = None
        self.total = total

    def show(self, done: int) -> None:
        if self.stream is None:
            return
        filled = PROGRESS_WIDTH * done // max(self.total, 1)
        end = "\n" if done >= self.total else ""
        with contextlib.suppress(OSError, ValueError):
            self.stream.write(f"\rquirvel: [{'#' * filled}{'.' * (PROGRESS_WIDTH - filled)}] "
                              f"{done}/{self.total} circles{end}")
            self.stream.flush()


def fit_batch(points: Points, method: str, robust: RobustOptions | None) -> Batch:
    import numpy as np

    from quirvel import circles

    assert points.labels is not None
    first_seen: dict[str, int] = {}
    codes = np.fromiter((first_seen.setdefault(t, len(first_seen)) for t in points.labels), np.int64,
                        len(points.labels))
    order = np.argsort(codes, kind="stable")
    xy, exponent = safe_array(points.xs, points.ys)
    xy = xy[order]
    rows = np.bincount(codes, minlength=len(first_seen))
    offsets = np.concatenate(([0], np.cumsum(rows)))
    options: dict[str, Any] = {"method": method, "nan_policy": "propagate"}
    if robust is not None:
        threshold = None if robust.threshold is None else math.ldexp(robust.threshold, -exponent)
        options.update(robust=robust.estimator, threshold=threshold, seed=robust.seed)
    # Pieces of whole groups; a robust batch samples group i with (seed, i),
    # so it runs in one piece to give the bits it gives anywhere else.
    k = len(rows)
    progress = Progress(k)
    if progress.stream is None or robust is not None:
        cuts = [0, k]
    else:
        cuts = sorted({0, k, *np.searchsorted(offsets, np.arange(0, xy.shape[0], PROGRESS_POINTS)).tolist()})
        cuts = [c for c in cuts if c <= k]
    pieces = []
    progress.show(0)
    for start, stop in itertools.pairwise(cuts):
        part = offsets[start:stop + 1]
        pieces.append(circles.fit_many(xy[part[0]:part[-1]], part - part[0], **options))
        progress.show(stop)

    def joined(field: str) -> Any:
        values = np.concatenate([getattr(piece, field) for piece in pieces])
        return np.ldexp(values, exponent) if field in ScaledFit.LENGTHS else values

    names = [status.name for status in circles.Status]
    status = joined("status")
    outliers = None
    if robust is not None:
        outliers = np.empty(xy.shape[0], np.bool_)
        assert pieces[0].inliers is not None
        outliers[order] = ~pieces[0].inliers
        outliers &= status[codes] <= circles.Status.MAX_ITER
    return Batch(
        labels=list(first_seen), rows=rows, center=joined("center"), radius=joined("radius"),
        stderr=joined("stderr"), rms=joined("rms"), sigma=joined("sigma"), n_points=joined("n_points"),
        n_iter=joined("n_iter"), converged=joined("converged"), status=[names[s] for s in status],
        outliers=outliers, seed=pieces[0].seed, method=pieces[0].method,
    )


BATCH_COLUMNS = ["label", "rows", "cx", "cy", "r", "se_cx", "se_cy", "se_r", "rms", "sigma", "n_points",
                 "n_iter", "converged", "status"]


def batch_records(batch: Batch) -> Iterator[dict[str, Any]]:
    """One dict a circle, with BATCH_COLUMNS's keys; NaN stays NaN."""
    columns = zip(batch.labels, batch.rows.tolist(), batch.center.tolist(), batch.radius.tolist(),
                  batch.stderr.tolist(), batch.rms.tolist(), batch.sigma.tolist(), batch.n_points.tolist(),
                  batch.n_iter.tolist(), batch.converged.tolist(), batch.status)
    for label, rows, (cx, cy), r, se, rms, sigma, n_points, n_iter, converged, status in columns:
        yield dict(zip(BATCH_COLUMNS, (label, rows, cx, cy, r, *se, rms, sigma, n_points, n_iter, converged,
                                       status)))


def batch_document(points: Points, column: str, batch: Batch, plot: str | None) -> dict[str, Any]:
    circles = [{key: number(v) if isinstance(v, float) else v for key, v in record.items()}
               for record in batch_records(batch)]
    document: dict[str, Any] = {"file": points.name, "points": len(points.xs), "by": column,
                                "columns": points.used, "method": batch.method, "circles": circles}
    if batch.seed is not None:
        document["seed"] = batch.seed
    if plot is not None:
        document["plot"] = plot
    return document


def print_batch(points: Points, column: str, batch: Batch, plot: str | None) -> None:
    k = len(batch.labels)
    print(f"{count(points)} in {k} group{'s' * (k != 1)} by {column}; method {batch.method}")
    plus_minus, _ = symbols()
    header = ["label", "rows", "center x", "center y", "radius", f"{plus_minus} stderr", "rms", "status"]
    header += ["inliers"] * (batch.seed is not None)
    rows = []
    for record in batch_records(batch):
        se = as_text(record["se_r"], 4)
        row = [record["label"], str(record["rows"]), *(as_text(record[key]) for key in ("cx", "cy", "r")),
               se and f"{plus_minus} {se}", as_text(record["rms"]), record["status"]]
        if batch.seed is not None:
            row.append(str(record["n_points"]) if record["status"] in ("OK", "MAX_ITER") else "")
        rows.append(row)
    print_rows(header, rows, {})
    if batch.seed is not None:
        print(f"seed: {batch.seed}")
    if plot is not None:
        print(f"plot: {plot}")


def write_batch(path: str, as_json: bool, document: dict[str, Any]) -> None:
    try:
        with open(path, "w", encoding="utf-8", newline="") as f:
            if as_json:
                json.dump(document, f, indent=2, allow_nan=False)
                f.write("\n")
            else:
                writer = csv.DictWriter(f, BATCH_COLUMNS, lineterminator="\n")
                writer.writeheader()
                writer.writerows({k: "" if v is None else v for k, v in c.items()} for c in document["circles"])
    except OSError as e:
        raise InputError(f"--out {shown(path)}: cannot write: {e.strerror or e}") from None


def run_batch(args: argparse.Namespace, points: Points, method: Method, robust: RobustOptions | None) -> int:
    batch = fit_batch(points, method.name, robust)
    plot = None if args.plot is None else draw(args.plot, lambda: make_group_figure(points, batch))
    by = points.column("by", args.by)
    document = batch_document(points, by, batch, plot)
    if args.out is not None:
        write_batch(args.out, args.json or args.out.lower().endswith(".json"), document)
        ok = sum(batch.has_circle)
        print(f"{count(points)} in {len(batch.labels)} groups by {by}; {ok} with a circle")
        print(f"out: {shown(args.out)}")
    elif args.json:
        print(json.dumps(document, indent=2, allow_nan=False))
    else:
        print_batch(points, by, batch, plot)
    if args.plot is not None and plot is None:
        return EXIT_BAD_INPUT
    return EXIT_OK if any(batch.has_circle) else EXIT_NO_CIRCLE


# ---- circles in space: --3d ------------------------------------------------


@dataclass(frozen=True)
class Outcome3D:
    method: str
    fit: Any = None  # a quirvel.circles.Circle3DFit
    no_circle: str | None = None


# The point set's own faults: every method meets them alike.
POINT_SET_FAULTS = ("TOO_FEW_POINTS", "COINCIDENT", "COLLINEAR")


def fit_3d(methods: list[Method], points: Points) -> tuple[str | None, list[Outcome3D]]:
    import numpy as np

    from quirvel import circles

    assert points.zs is not None
    xyz, exponent = safe_array(points.xs, points.ys, points.zs)
    # The spread is measured on the points scaled by a power of two, where nothing overflows.
    unit = math.frexp(float(np.abs(xyz).max(initial=0.0)))[1]
    scaled = np.ldexp(xyz, -unit)
    spread = math.sqrt(float(np.mean(np.sum((scaled - scaled.mean(axis=0)) ** 2, axis=1))))
    spread = math.ldexp(spread, unit + exponent)
    results = []
    for m in methods:
        try:
            method: Any = m.name  # quirvel.circles types its method names as literals
            fit = ScaledFit.of(circles.fit_3d(xyz, method, on_degenerate="nan"), exponent)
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


def run_3d(args: argparse.Namespace, points: Points, methods: list[Method]) -> int:
    reason, results = fit_3d(methods, points)
    status = EXIT_OK if any(r.no_circle is None for r in results) else EXIT_NO_CIRCLE
    plot = None
    if args.plot is not None:
        plot = draw(args.plot, lambda: make_figure_3d(points, reason, results))
        status = status if plot is not None else EXIT_BAD_INPUT
    if args.json:
        print_json(points, reason, results, plot, method_entry_3d)
    else:
        print_3d(points, reason, results, plot)
    return status


# ---- main ------------------------------------------------------------------


def version() -> str:
    try:
        return importlib.metadata.version("quirvel")
    except importlib.metadata.PackageNotFoundError:
        return "unknown (not installed)"


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="quirvel",
        description="Fit a circle to 2-D points (or 3-D points, or one circle per label) and show each "
        "method's center, radius with its standard error, RMS residual and the arc the points cover. "
        "Columns: x and y are the columns headed x and y, in any case and with or without a unit (x, X, "
        "x_mm, X [mm], x (px)), or in a file without a header its only two columns (three with --3d); "
        "any other file needs --x and --y, and the columns used are shown (in --json under \"columns\"). "
        "Separators: ',', ';' (with decimal commas), tab or blanks, found from the first line; --sep "
        "chooses one. Missing values: an empty field, NA, N/A, NaN, nan or null is NaN; a row with one "
        "stops the fit naming its line, or with --by gives its group the status NONFINITE, unless "
        "--omit-nan leaves such rows out; with --by a row without a label is left out and counted.",
        epilog="radius: the method's own; for taubin_svd, fit_geometrical, lbfgs and nelder_mead, which "
        "give a center only, the mean distance of the points from it. stderr: the standard error of the "
        "radius (the methods of quirvel.circles). rms: root mean square of (distance - radius), over "
        "the inliers of a robust fit. arc: the angle the points cover about the center. A method gives "
        "no circle when its center or radius is not finite or "
        f"its radius is above {RUNAWAY_TEXT} times the RMS distance of the points from their "
        "centroid; fewer than three points, coincident points and points on one line define none. "
        "Exit status: 0 at least one method gave a circle, 1 none did, 2 bad input or usage "
        "(or a plot that could not be written).",
    )
    p.add_argument(
        "file", nargs="?", metavar="FILE",
        help="points in columns, separated by commas or semicolons (CSV, quoted fields allowed), tabs or "
        "blanks, with an optional header line and '#' comments; '-' reads standard input; a NumPy .npy "
        "array of shape (n, k) or (n, 1, 2) is read too (needs NumPy). Without FILE: standard input when "
        "it is a pipe or a file, else a noisy arc that ships with quirvel.",
    )
    p.add_argument("--x", metavar="COL", help="the x column: a number (from 0) or a header name "
                   "(default: the column headed x, or in a file without a header the first of exactly two)")
    p.add_argument("--y", metavar="COL", help="the y column, likewise (default: the column headed y, "
                   "or the second of exactly two)")
    p.add_argument("--z", metavar="COL", help="with --3d, the z column (default: the column headed z, or "
                   "the third of exactly three)")
    p.add_argument("--sep", metavar="SEP", help="the field separator: ',', ';', tab, whitespace or another "
                   "character (default: found from the first line); with ';' a comma in a number is its "
                   "decimal point")
    p.add_argument("--omit-nan", action="store_true", help="leave out the rows with a missing coordinate "
                   "(empty, NA, N/A, NaN, null) and count them on standard error")
    p.add_argument("--method", metavar="NAME[,NAME...]", help=method_help())
    p.add_argument("--json", action="store_true", help="print one JSON object instead of a table")
    robust = p.add_argument_group(
        "robust fits", "a consensus of circles through three sampled points, refitted on its inliers "
        "by each --method (default geometric); for points with gross outliers")
    robust.add_argument("--robust", action="store_true", help="fit robustly, and print the inlier count "
                        "and the seed (which --seed takes to replay the run)")
    robust.add_argument("--find", action="store_true", help="find every circle in the points: one row per "
                        "circle (center, radius ± stderr, points, arc); --plot colours each circle's points, "
                        "--json carries each point's circle (-1 for none); --threshold and --seed apply")
    robust.add_argument("--estimator", choices=ESTIMATORS, help="how a sampled circle is scored (default msac)")
    robust.add_argument("--threshold", type=float, metavar="DIST", help="the largest distance of an inlier "
                        "from the circle (default: found from the data; about 3 times the noise is good)")
    robust.add_argument("--seed", type=int, metavar="N", help="the sampler's key, from 0 to 2**64 - 1 "
                        "(default: drawn from the operating system)")
    many = p.add_argument_group("many circles", "one circle per label, by one method of quirvel.circles "
                                "(default geometric); a group that gives no circle is listed with its status")
    many.add_argument("--by", metavar="COLUMN", help="the column of labels (a header name or a number from 0); "
                      "NaN and infinity in a group give it the status NONFINITE")
    many.add_argument("--out", metavar="FILE", help="write one row per circle to FILE as CSV (JSON with --json "
                      "or a name ending in .json) and print a summary")
    space = p.add_argument_group("circles in space")
    space.add_argument("--3d", dest="three_d", action="store_true", help="fit a circle to 3-D points (x, y "
                       "and the column given by --z or headed z) with quirvel.circles' methods")
    p.add_argument(
        "--plot", metavar="OUT",
        help="draw the points and the fitted circles into OUT.png, OUT.svg or OUT.pdf, outliers of a "
        f"robust fit ringed (needs Matplotlib: {PLOT_HINT})",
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


SEED_LIMIT = 2**64


def check_options(args: argparse.Namespace) -> RobustOptions | None:
    """The options that only make sense together; the robust options checked."""
    if args.z is not None and not args.three_d:
        raise InputError("--z needs --3d")
    if args.three_d and (args.robust or args.by is not None):
        raise InputError(f"--3d does not combine with {'--robust' if args.robust else '--by'}")
    if args.out is not None and args.by is None:
        raise InputError("--out needs --by")
    given = [f"--{name}" for name in ("estimator", "threshold", "seed") if getattr(args, name) is not None]
    if args.find and (args.robust or args.by is not None or args.three_d or args.estimator is not None):
        raise InputError("--find does not combine with --robust, --estimator, --by or --3d")
    if not args.robust and not args.find:
        if given:
            raise InputError(f"{given[0]} needs --robust")
        return None
    if args.threshold is not None and not (math.isfinite(args.threshold) and args.threshold > 0):
        raise InputError(f"--threshold: expected a positive finite distance, got {args.threshold:g}")
    if args.seed is not None and not 0 <= args.seed < SEED_LIMIT:
        raise InputError(f"--seed: expected an integer from 0 to 2**64 - 1, got {args.seed}")
    seed = secrets.randbits(64) if args.seed is None else args.seed
    return RobustOptions(args.estimator or ESTIMATORS[0], args.threshold, seed)


def mode_methods(args: argparse.Namespace, robust: RobustOptions | None) -> list[Method]:
    """--method read for the mode: every method by default; geometric alone with
    --robust and --by; only quirvel.circles' methods with --robust, --by or --3d."""
    modes = [name for name, on in (("--robust", robust), ("--by", args.by), ("--3d", args.three_d)) if on]
    mode = modes[0] if modes else None
    if mode is None:
        return choose_methods(ALL if args.method is None else args.method)
    default = ALL if args.three_d else "geometric"
    methods = choose_methods(default if args.method is None else args.method)
    own = [m.name for m in METHODS.values() if m.circles]
    if args.method in (None, ALL):
        methods = [m for m in methods if m.circles]
    for m in methods:
        if not m.circles:
            raise InputError(f"{mode} fits with the methods of quirvel.circles: {', '.join(own)}; "
                             f"{m.name} is not one")
    if args.by is not None and len(methods) > 1:
        raise InputError(f"--by fits with one method; choose one of {', '.join(own)}")
    return methods


def run(args: argparse.Namespace, stdin: Stdin) -> int:
    robust = check_options(args)
    methods = mode_methods(args, robust)
    if args.plot is not None:
        plot_format(args.plot)
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise InputError(f"--plot needs Matplotlib; install it with: {PLOT_HINT}") from None
    sep = None if args.sep is None else separator(args.sep)
    name, data = load(args.file, stdin)
    points = read_points(name, data, Columns(args.x, args.y, args.z, args.by, args.three_d, sep, args.omit_nan))
    announce_columns(points)

    if args.find:
        from ._cli.find import run_find

        status = run_find(args, points, draw)
    elif args.by is not None:
        status = run_batch(args, points, methods[0], robust)
    elif args.three_d:
        status = run_3d(args, points, methods)
    else:
        if robust is not None:
            methods = [robust_method(m, robust.estimator, robust.threshold, robust.seed) for m in methods]
        status = run_2d(args, points, methods)
    if sys.stdout is not None:
        sys.stdout.flush()  # a closed pipe is reported here, not at exit
    return status


def announce_columns(points: Points) -> None:
    """Says on standard error which columns were read, when a person is watching it."""
    try:
        watched = sys.stderr is not None and sys.stderr.isatty()
    except (OSError, ValueError):
        watched = False
    if watched and points.used:
        warn(f"{points.name}: columns " + ", ".join(
            f"{role} = {column!r}" if isinstance(column, str) else f"{role} = {column} (from 0)"
            for role, column in points.used.items()))


def run_2d(args: argparse.Namespace, points: Points, methods: list[Method]) -> int:
    scaled = Scaled.of(points)
    reason = no_circle_reason(points, scaled)
    if reason is None:
        results = [fit(m, points, scaled) for m in methods]
    else:
        results = [Outcome(m.name, no_circle=reason) for m in methods]
    status = EXIT_OK if any(r.no_circle is None for r in results) else EXIT_NO_CIRCLE
    plot = None
    if args.plot is not None:
        # The contract's fits, biased on arcs, are drawn only when asked for by name.
        named = {ALIASES.get(w.strip(), w.strip()) for w in (args.method or ALL).split(",")}
        drawn = [r for r in results if not is_contract(r.method) or asked(r.method) in named]
        plot = draw(args.plot, lambda: make_figure(points, reason, drawn))
        status = status if plot is not None else EXIT_BAD_INPUT
    (print_json if args.json else print_table)(points, reason, results, plot)
    return status


if __name__ == "__main__":
    sys.exit(main())
