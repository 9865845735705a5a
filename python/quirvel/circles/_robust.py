"""One circle among gross outliers: consensus of sampled circles, then a refit."""

from __future__ import annotations

import math
from typing import Final, Literal

import numpy as np
from numpy.typing import ArrayLike

from . import _core
from ._checks import (
    CONFIDENCE,
    ESTIMATOR_CODES,
    ESTIMATORS,
    GEOMETRIC,
    MAX_TRIALS,
    NAN_POLICIES,
    ON_DEGENERATE,
    as_points,
    check_choice,
    check_confidence,
    check_int,
    check_positive,
    check_weights,
    inlier_mask,
)
from ._options import (
    DEFAULT_OPTIONS,
    GEOMETRIC_PATHS,
    INT_MAX,
    METHOD_NAMES,
    RAISE,
    check_radius_range,
    check_refine,
    text_signature,
)
from ._results import CircleFit, nonfinite_record
from ._runner import run
from ._status import Status
from ._seed import SeedLike, resolve_seed

__all__ = ["fit_robust"]

# The defaults are compared by identity: a call that leaves them alone skips their checks.
_MSAC: Final = "msac"
_MSAC_CODE: Final = ESTIMATOR_CODES[_MSAC]
_GEOMETRIC: Final = "geometric"


def fit_robust(
    points: ArrayLike,
    *,
    estimator: Literal["ransac", "msac", "lmeds"] = _MSAC,
    threshold: float | None = None,
    max_trials: int = MAX_TRIALS,
    confidence: float = CONFIDENCE,
    seed: SeedLike = None,
    refine: Literal["kasa", "pratt", "taubin", "hyper", "geometric", "lm"] | None = _GEOMETRIC,
    radius_range: tuple[float, float] | None = None,
    weights: ArrayLike | None = None,
    nan_policy: Literal["raise", "omit", "propagate"] = RAISE,
    on_degenerate: Literal["raise", "nan"] = RAISE,
) -> CircleFit:
    """Fit one circle to points with gross outliers (up to about half of them).

    Circles through three randomly sampled points are scored against all
    points; the best one's inliers (points within ``threshold`` of it) get a
    ``refine`` fit, are selected again about the refitted circle and refitted,
    up to three times.

    Parameters
    ----------
    points : array_like, shape (n, 2)
        As for :func:`fit`.
    estimator : {"msac", "ransac", "lmeds"}, optional
        How a sampled circle is scored. ``"msac"`` (the default) sums
        min(d², threshold²) over all points; ``"ransac"`` counts the points
        within the threshold (ties go to the smaller sum of their d²);
        ``"lmeds"`` takes the median of d² and needs no threshold (it breaks
        down beyond 50 % outliers).
    threshold : float, optional
        The largest orthogonal distance of an inlier, in the units of the
        points; about 3σ when the noise σ is known. None (the default) finds
        one from the data, whatever the number of circles in it: a first
        noise scale from small neighbourhoods (each point and its 6 nearest
        neighbours about their own line or circle, pooled by the median over
        the neighbourhoods that are pieces of curves), settled about the
        consensus circle as 3 times the residual scale of the points within
        it. Data that shows no curve, or a threshold that grows without
        settling, gives ``NO_CONSENSUS``; with at most 5 points the result is
        the refit of them all and ``threshold`` is NaN.
    max_trials : int, optional
        Samples drawn at most, both stages together. Fewer are drawn once the
        best circle's inlier share w makes a clean sample likely with
        probability ``confidence``: log(1 - confidence) / log(1 - w³) trials
        (``"lmeds"`` assumes w = 0.5). Points that coincide or lie on one line
        as a whole end the trials after 100,000 samples without a circle.
    confidence : float, optional
        In (0, 1); see ``max_trials``.
    seed : None, int or numpy.random.Generator, optional
        None draws a fresh key from the operating system; an int in
        [0, 2**64) is the key; a Generator gives one (advancing it by one
        draw). Every sample is a pure function of the key and the trial
        number, so ``seed=result.seed`` replays a fit bit for bit.
    refine : str or None, optional
        The fit of the inliers: a method of :func:`fit` (``"geometric"``, the
        default), or None to keep the best sampled circle as it is (its
        ``cov`` and ``stderr`` are then NaN).
    radius_range : (float, float), optional
        Sampled circles with a radius outside (min, max) are rejected.
    weights : array_like, shape (n,), optional
        Inverse variances, finite and >= 0. A zero drops a point; the others
        are each scored once and weigh the refit.
    nan_policy : {"raise", "omit", "propagate"}, optional
        As for :func:`fit`; rows dropped by ``"omit"`` are False in
        ``inliers``.
    on_degenerate : {"raise", "nan"}, optional
        As for :func:`fit`; no consensus is status ``NO_CONSENSUS``.

    Returns
    -------
    CircleFit
        The refitted circle, with ``inliers`` (the points it used),
        ``n_trials``, ``seed`` and ``threshold``; its ``method`` reads
        ``"<estimator>+<refit>"``, e.g. ``"msac+hyper+lm"``.

    Raises
    ------
    TypeError, ValueError
        For a bad argument, naming it.
    DegenerateError
        For no circle, with ``on_degenerate="raise"``.

    Examples
    --------
    >>> import numpy as np
    >>> from quirvel import circles
    >>> t = np.linspace(0, 6, 40)
    >>> xy = np.vstack((np.column_stack((5 * np.cos(t), 5 * np.sin(t))), [[0.5, 0.5], [9, -9], [3, 1]]))
    >>> r = circles.fit_robust(xy, threshold=0.1, seed=1)
    >>> print(round(r.radius, 6), int(r.inliers.sum()), r.status.name)
    5.0 40 OK
    """
    pts = as_points(points)
    code = ESTIMATOR_CODES[check_choice("estimator", estimator, ESTIMATORS)] if estimator is not _MSAC else _MSAC_CODE
    band = 0.0 if threshold is None else check_positive("threshold", threshold, "None or a positive finite number")
    trials = max_trials if type(max_trials) is int and max_trials >= 1 else check_int("max_trials", max_trials, 1)
    trials = min(trials, INT_MAX)
    conf = confidence if type(confidence) is float and 0.0 < confidence < 1.0 else check_confidence(confidence)
    if refine is None or refine is _GEOMETRIC:
        options = DEFAULT_OPTIONS[_GEOMETRIC]
    else:
        options = DEFAULT_OPTIONS[check_refine(refine)]
    low, high = (0.0, math.inf) if radius_range is None else check_radius_range(radius_range)
    if nan_policy is not RAISE:
        check_choice("nan_policy", nan_policy, NAN_POLICIES)
    if on_degenerate is not RAISE:
        check_choice("on_degenerate", on_degenerate, ON_DEGENERATE)
    n = pts.shape[0]
    w = None if weights is None else check_weights(weights, n)
    key = resolve_seed(seed)
    name = ESTIMATORS[code]

    flags = np.zeros(n, np.uint8)
    consensus = _core.ConsensusOptions(estimator=code, threshold=band, max_trials=trials, confidence=conf, key=key)
    refit = refine is not None
    ran = run(
        lambda p, w, f, omit: _core.fit_robust(p, w, f, options, consensus, refit, low, high, omit),
        pts, w, flags, nan_policy,
    )
    if ran is None:
        inliers = inlier_mask(flags)
        return CircleFit._from_core(nonfinite_record(n), name, inliers=inliers, n_trials=0, seed=key)

    fit, n_trials = ran.core, ran.core.n_trials
    status = fit.status

    def detail() -> str | None:
        if status != Status.NO_CONSENSUS:
            return None
        sizes = "" if radius_range is None else f" with a radius in [{low:g}, {high:g}]"
        # A given threshold is NaN here only when no sample gave a circle.
        if threshold is None and math.isnan(fit.threshold):
            # Found thresholds: none when the points show no curve (no
            # trial drawn), or when none settled about the best circle.
            found = (
                "the points show no curve to take a noise level from"
                if n_trials == 0
                else f"no sampled circle{sizes} holds its points at a noise level that settles"
            )
            return f"no consensus after {n_trials} trials: {found} (pass threshold= when it is known)"
        if math.isnan(fit.threshold):
            return f"no consensus after {n_trials} trials: no sample gave a circle{sizes}"
        return (
            f"no consensus after {n_trials} trials: no point lies within {fit.threshold:g} of any "
            f"circle{sizes} but the three that drew it"
        )

    ran.degenerate(on_degenerate, detail)
    if status <= Status.MAX_ITER and refit:
        name += "+" + (GEOMETRIC_PATHS[fit.path] if options.method == GEOMETRIC else METHOD_NAMES[options.method])

    assert ran.flags is not None  # a consensus always marks its inliers
    inliers = inlier_mask(ran.flags)
    return CircleFit._from_core(fit, name, inliers=inliers, n_trials=n_trials, seed=key)


# quirvel.circles.fit_robust: a native entry that fits the common call,
# fit_robust(points, threshold=t) on a float64 (n, 2) ndarray with t a
# positive float, without running any Python, and hands every other call to
# the fit_robust above.
native_fit_robust = _core.install_fit_robust(
    fit_robust, CircleFit, np.ndarray, tuple(f"{_MSAC}+{path}" for path in GEOMETRIC_PATHS),
    f"{text_signature(fit_robust)}\n--\n\n{fit_robust.__doc__}", np.zeros, np.bool_,
)
