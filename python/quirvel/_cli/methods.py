"""The methods the command line fits with, in the order of its table: those of
quirvel.circles and the quirvel module's contract functions, their aliases,
and the robust consensus that refits with one of the former."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import quirvel

from .common import InputError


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

        return _from_circles(circles.fit(xy_array(xs, ys), name, on_degenerate="nan"))

    return Method(name, summary, fit, circles=True)


def xy_array(*columns: list[float]) -> Any:
    import numpy as np

    return np.column_stack(columns) if columns[0] else np.empty((0, len(columns)))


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

        refine: Any = base.name  # quirvel.circles types its method names as literals
        result = circles.fit_robust(xy_array(xs, ys), estimator=estimator, threshold=threshold, seed=seed,
                                    refine=refine, on_degenerate="nan")
        return _from_circles(result)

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


def circles_methods() -> list[str]:
    """The names of quirvel.circles' methods, which every mode but the plain one fits with."""
    return [m.name for m in METHODS.values() if m.circles]


def _with_alias(name: str) -> str:
    aliases = [alias for alias, canonical in ALIASES.items() if canonical == name]
    return name + "".join(f" (or {alias})" for alias in aliases)


def method_choices() -> str:
    return ", ".join([*map(_with_alias, METHODS), ALL])


def method_help() -> str:
    methods = [f"{_with_alias(m.name)}: {m.summary}" for m in METHODS.values()]
    return "; ".join([*methods, f"{ALL}: every one, in this order (the default; with --robust or --3d, "
                      "those of quirvel.circles)"])
