"""Reading points: text files in columns (CSV, separated by semicolons, tabs
or blanks, with or without a header) and NumPy .npy arrays, from a file or
standard input, with the command line's own plain grammar of numbers."""

from __future__ import annotations

import contextlib
import csv
import dataclasses
import enum
import importlib.resources
import io
import itertools
import math
import os
import re
import stat
import sys
from collections.abc import Callable, Iterator
from dataclasses import dataclass

from .common import InputError, shown, warn


SAMPLE = "sample_arc.csv"
STDIN_NAME = "<stdin>"
NPY_MAGIC = b"\x93NUMPY"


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
