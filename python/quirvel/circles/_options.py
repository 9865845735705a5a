"""The options every entry shares, checked once and handed to the core as
named records: a fit's (_core.FitOptions) and a consensus fit's
(_core.ConsensusOptions). The core's records hold its own structs, so an
entry reads one by a type test; the facade reads their fields by name.

Also here: the defaults each entry compares its arguments with by identity
(a call that leaves them alone skips their checks and reuses a record made
once), the names of what a fit ran, and the batches' option checks."""

from __future__ import annotations

import math
import os
from typing import Any, Final

import numpy as np

from . import _core
from ._checks import (
    ESTIMATORS,
    GEOMETRIC,
    LOSS_CODES,
    LOSSES,
    MAX_ITER,
    METHOD_CODES,
    METHODS,
    SMALLEST_TOL,
    TOL,
    as_float,
    check_choice,
    check_confidence,
    check_int,
    check_positive,
    is_real,
    shown,
)
from ._seed import resolve_seed
from ._status import Status

__all__ = [
    "BATCH_NAN_POLICIES", "DEFAULT_OPTIONS", "GEOMETRIC_PATHS", "INT_MAX", "LINEAR", "MAD", "METHOD_NAMES", "RAISE",
    "check_radius_range", "check_refine", "check_threads", "consensus_options", "fit_failure", "fit_options",
    "text_signature", "usable_cpus",
]

# The core reads counts as C ints: larger ones mean no bound.
INT_MAX = 2**31 - 1

# Defaults compared by identity (MAX_ITER and TOL are the core's objects).
LINEAR: Final = "linear"
MAD: Final = "mad"
RAISE: Final = "raise"

METHOD_NAMES: tuple[str, ...] = _core.METHODS

# What a geometric fit ran, by the core's path bits: 1 started from init,
# 2 Levenberg-Marquardt, 4 the Chernov-Lesort fallback, 8 the end came from
# the Kasa start (a redescending loss runs from Hyper and from Kasa).
GEOMETRIC_PATHS: tuple[str, ...] = tuple(
    ("init" if path & _core.PATH_SEED_USER else "kasa" if path & _core.PATH_SEED_KASA else "hyper")
    + ("+lm" if path & _core.PATH_LM else "")
    + ("+chernov-lesort" if path & _core.PATH_CHERNOV_LESORT else "")
    for path in range(16)
)

# A batch's nan_policy: "propagate" first, its default.
BATCH_NAN_POLICIES = ("propagate", "omit", "raise")


def _check_init(init: Any) -> tuple[float, float, float]:
    expected = "init must be 3 finite numbers (cx, cy, r) with r > 0"
    try:
        values = tuple(init)
    except TypeError:
        raise TypeError(f"{expected}, got {type(init).__name__}") from None
    if isinstance(init, str) or len(values) != 3 or not all(is_real(v) for v in values):
        raise ValueError(f"{expected}, got {shown(init)}")
    try:
        cx, cy, r = (float(v) for v in values)
    except OverflowError:
        raise ValueError(f"{expected}, got {shown(init)}") from None
    if not (math.isfinite(cx) and math.isfinite(cy) and 0.0 < r < math.inf):
        raise ValueError(f"{expected}, got {shown(init)}")
    return cx, cy, r


def fit_options(
    method: Any,
    loss: Any,
    f_scale: Any,
    radius: Any,
    init: Any,
    max_iter: Any,
    tol: Any,
    want_cov: bool = True,
) -> _core.FitOptions:
    """Checks the options of a fit and returns them as the core's record."""
    code = METHOD_CODES[check_choice("method", method, METHODS)]
    loss_code = LOSS_CODES[check_choice("loss", loss, LOSSES)]
    if isinstance(f_scale, str) and f_scale == "mad":
        scale = 0.0
    else:
        scale = check_positive("f_scale", f_scale, '"mad" or a positive finite number')
    known = 0.0
    if radius is not None:
        known = check_positive("radius", radius, "positive and finite")
        if code != GEOMETRIC:
            raise ValueError(f"radius= needs method='geometric', got {method!r}")
    start = None
    if init is not None:
        start = _check_init(init)
        if code != GEOMETRIC:
            raise ValueError(f"init= needs method='geometric', got {method!r}")
    iterations = min(check_int("max_iter", max_iter, 1), INT_MAX)
    tolerance = check_positive("tol", tol, f"a finite number >= {SMALLEST_TOL!r}", SMALLEST_TOL)
    return _core.FitOptions(
        method=code, loss=loss_code, f_scale=scale, radius=known, init=start, max_iter=iterations, tol=tolerance,
        want_cov=bool(want_cov),
    )


# The options of fit(points, method) for each method name, made once: also
# the refit of a consensus fit and of find.
DEFAULT_OPTIONS: dict[str, _core.FitOptions] = {
    name: fit_options(name, LINEAR, MAD, None, None, MAX_ITER, TOL) for name in METHODS
}


def consensus_options(
    robust: Any, threshold: Any, max_trials: Any, confidence: Any, seed: Any
) -> _core.ConsensusOptions | None:
    """Checks the options of a consensus fit asked for by robust= (a batch's,
    a fit in space's): None without one (and then no threshold)."""
    if robust is None:
        if threshold is not None:
            raise ValueError("threshold= needs robust='ransac', 'msac' or 'lmeds'")
        return None
    estimator = ESTIMATORS.index(check_choice("robust", robust, ESTIMATORS))
    band = 0.0 if threshold is None else check_positive("threshold", threshold, "None or > 0")
    trials = min(check_int("max_trials", max_trials, 1), INT_MAX)
    share = check_confidence(confidence)
    return _core.ConsensusOptions(
        estimator=estimator, threshold=band, max_trials=trials, confidence=share, key=resolve_seed(seed)
    )


def fit_failure(status: int, options: _core.FitOptions) -> str | None:
    """The message for a status without a circle that a fit's options brought
    about, or None."""
    if status == Status.NO_CONSENSUS:
        return (
            f"no consensus: under loss={LOSSES[options.loss]!r} too few points keep the weight to "
            "determine a circle and its noise (is f_scale far below the points' noise?)"
        )
    if status == Status.NO_FINITE_MINIMUM and options.radius > 0.0:
        return (
            f"no circle of radius={options.radius!r} is determined by these points: at that size it runs through "
            "them as a line, or their distances from it overflow"
        )
    return None


def check_radius_range(radius_range: Any) -> tuple[float, float]:
    """radius_range as (min, max) with 0 <= min <= max (max may be infinity)."""
    expected = "radius_range must be None or (min, max) with 0 <= min <= max"
    try:
        values = tuple(radius_range)
    except TypeError:
        raise TypeError(f"{expected}, not {type(radius_range).__name__}") from None
    if isinstance(radius_range, str) or len(values) != 2:
        raise ValueError(f"{expected}, got {shown(radius_range)}")
    for value in values:
        if isinstance(value, (bool, np.bool_, str)) or not isinstance(value, (int, float, np.integer, np.floating)):
            raise TypeError(f"{expected}, got {shown(radius_range)}")
    low, high = (as_float(value, "radius_range", "None or (min, max) with 0 <= min <= max") for value in values)
    # NaN fails every comparison and lands here too; max may be infinity.
    if not (0.0 <= low <= high and low < math.inf):
        raise ValueError(f"{expected}, got {shown(radius_range)}")
    return low, high


def check_refine(refine: Any) -> str:
    """refine, a method name (None is the caller's to handle)."""
    if isinstance(refine, str) and refine in METHODS:
        return refine
    names = ", ".join(repr(method) for method in METHODS)
    error = ValueError if isinstance(refine, str) else TypeError
    raise error(f"refine must be one of {names} or None; got {refine!r}")


def usable_cpus() -> int:
    """The CPUs this process may run on (its affinity set, not the machine's count)."""
    count = getattr(os, "process_cpu_count", None)
    if count is not None:
        return int(count() or 1)
    try:
        return len(os.sched_getaffinity(0)) or 1
    except AttributeError:
        return os.cpu_count() or 1


def check_threads(threads: Any) -> int:
    """A batch's threads: every usable CPU for None."""
    if threads is None:
        return usable_cpus()
    expected = "threads must be None or an int >= 1"
    if isinstance(threads, (bool, np.bool_)) or not isinstance(threads, (int, np.integer)):
        raise TypeError(f"{expected}, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"{expected}, got {threads}")
    return min(int(threads), 1 << 16)


def text_signature(function: Any) -> str:
    """function's signature without annotations, as a builtin's docstring starts."""
    import inspect

    signature = inspect.signature(function)
    bare = [p.replace(annotation=inspect.Parameter.empty) for p in signature.parameters.values()]
    return f"{function.__name__}{signature.replace(parameters=bare, return_annotation=inspect.Signature.empty)}"
