"""What the modes report, and what they share in writing it: each mode's
outcome, the table's layout, numbers as text and as JSON, and the fields of a
quirvel.circles result."""

from __future__ import annotations

import json
import math
import sys
from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from .methods import asked

if TYPE_CHECKING:
    from .reading import Points



@dataclass(frozen=True)
class Outcome:
    """One method's result: a circle, or in `no_circle` the reason why there is none."""

    method: str
    center: tuple[float, float] | None = None
    radius: float | None = None
    rms: float | None = None  # of the geometric residuals, distance - radius
    no_circle: str | None = None
    fit: Any = None  # the quirvel.circles result, for a method of quirvel.circles


@dataclass(frozen=True)
class Outcome3D:
    method: str
    fit: Any = None  # a quirvel.circles.Circle3DFit
    no_circle: str | None = None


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


def no_circle_entry(reason: str, fit: Any) -> dict[str, Any]:
    return {"no_circle": reason} if fit is None else {"no_circle": reason, "status": fit.status.name}


def print_json(points: Points, reason: str | None, results: list[Any], plot: str | None,
               entry: Callable[[Any], dict[str, Any]]) -> None:
    # Keyed by the method asked for, whatever ran (a robust fit's entry says so in "method").
    document: dict[str, Any] = {"file": points.name, "points": len(points.xs), "columns": points.used,
                                "no_circle": reason, "methods": {asked(r.method): entry(r) for r in results}}
    if plot is not None:
        document["plot"] = plot
    print(json.dumps(document, indent=2, allow_nan=False))
