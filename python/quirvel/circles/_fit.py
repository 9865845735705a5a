"""One circle: fit and residuals."""

from __future__ import annotations

from typing import Literal

import numpy as np
from numpy.typing import ArrayLike

from . import _core
from ._checks import (
    GEOMETRIC,
    MAX_ITER,
    NAN_POLICIES,
    ON_DEGENERATE,
    TOL,
    TUKEY,
    as_points,
    check_choice,
    check_weights,
    inlier_mask,
)
from ._options import (
    DEFAULT_OPTIONS,
    GEOMETRIC_PATHS,
    LINEAR,
    MAD,
    METHOD_NAMES,
    RAISE,
    fit_failure,
    fit_options,
    text_signature,
)
from ._residuals import residuals
from ._results import CircleFit, make_fit, nonfinite_record
from ._runner import run

__all__ = ["fit", "residuals"]


def fit(
    points: ArrayLike,
    method: Literal["kasa", "pratt", "taubin", "hyper", "geometric", "lm"] = "geometric",
    *,
    weights: ArrayLike | None = None,
    loss: Literal["linear", "huber", "soft_l1", "cauchy", "arctan", "tukey"] = LINEAR,
    f_scale: float | Literal["mad"] = MAD,
    radius: float | None = None,
    init: tuple[float, float, float] | ArrayLike | None = None,
    max_iter: int = MAX_ITER,
    tol: float = TOL,
    nan_policy: Literal["raise", "omit", "propagate"] = RAISE,
    on_degenerate: Literal["raise", "nan"] = RAISE,
) -> CircleFit:
    """Fit one circle to points in the plane.

    Parameters
    ----------
    points : array_like, shape (n, 2)
        Real numbers, an OpenCV contour of shape (n, 1, 2), or a list of
        (x, y) pairs. float64 input is read in place, in any memory order.
        For separate x and y arrays pass ``np.column_stack((x, y))``.
    method : {"geometric", "lm", "hyper", "taubin", "pratt", "kasa"}, optional
        ``"geometric"`` (the default; ``"lm"`` is the same) minimises the sum
        of squared orthogonal distances: a Hyper seed, Levenberg-Marquardt in
        (cx, cy, r), and a Chernov-Lesort fallback when LM runs away; the
        result is never worse than its seed. ``"hyper"``, ``"taubin"``,
        ``"pratt"`` and ``"kasa"`` are algebraic fits (no iterations):
        ``"hyper"`` has no essential radius bias, ``"kasa"`` shrinks circles
        on short arcs.
    weights : array_like, shape (n,), optional
        Inverse variances, finite and >= 0; a zero drops a point. Weights are
        relative: all of them times one factor give the same fit.
    loss : {"linear", "huber", "soft_l1", "cauchy", "arctan", "tukey"}, optional
        ``"linear"`` is least squares; the others are SciPy's robust losses
        and Tukey's biweight (points beyond ``f_scale`` get weight 0 and show
        in ``inliers``). They resist a few outliers near the circle; for gross
        outliers use :func:`fit_robust`.
    f_scale : float or "mad", optional
        The loss scale, in the units of the points, as in SciPy; ``"mad"``
        (the default) estimates it from the residuals (1.4826 MAD times the
        loss's tuning constant).
    radius : float, optional
        A known radius: only the center is fitted (geometric only), and the
        result's radius is the one given.
    init : array_like, shape (3,), optional
        A start (cx, cy, r) in place of the Hyper seed (geometric only).
    max_iter : int, optional
        The limit on accepted steps, shared by every run of the fit
        (``n_iter`` never exceeds it); reaching it gives status ``MAX_ITER``
        and ``converged=False``.
    tol : float, optional
        The relative tolerance on cost and step, at least 1e-16.
    nan_policy : {"raise", "omit", "propagate"}, optional
        What NaN or infinity in ``points`` does: raise ``ValueError``, drop
        those rows, or return a NaN result with status ``NONFINITE``.
    on_degenerate : {"raise", "nan"}, optional
        When the points determine no circle (fewer than 3 with positive
        weight, coincident, collinear or nearly collinear points, or fewer
        than 3 that a robust loss leaves the weight to determine one): raise
        :class:`DegenerateError`, or return a NaN result with that status.

    Returns
    -------
    CircleFit
        The circle with its standard errors, residual, status and the arc
        its points cover.

    Raises
    ------
    TypeError, ValueError
        For a bad argument, naming it.
    DegenerateError
        For points that determine no circle, with ``on_degenerate="raise"``.

    See Also
    --------
    fit_robust : for points with gross outliers.
    fit_many : for many circles in one call.

    Examples
    --------
    >>> import numpy as np
    >>> from quirvel import circles
    >>> t = np.linspace(0, 2, 20)
    >>> r = circles.fit(np.column_stack((3 + 2 * np.cos(t), -1 + 2 * np.sin(t))))
    >>> print(r.center.round(6), round(r.radius, 6), r.status.name)
    [ 3. -1.] 2.0 OK
    """
    pts = as_points(points)
    if (
        loss is LINEAR
        and f_scale is MAD
        and radius is None
        and init is None
        and max_iter is MAX_ITER
        and tol is TOL
        and type(method) is str
        and method in DEFAULT_OPTIONS
    ):
        options = DEFAULT_OPTIONS[method]
    else:
        options = fit_options(method, loss, f_scale, radius, init, max_iter, tol)
    if nan_policy is not RAISE:
        check_choice("nan_policy", nan_policy, NAN_POLICIES)
    if on_degenerate is not RAISE:
        check_choice("on_degenerate", on_degenerate, ON_DEGENERATE)
    n = len(pts)
    w = None if weights is None else check_weights(weights, n)
    tukey = options.loss == TUKEY
    flags = np.zeros(n, np.uint8) if tukey else None

    ran = run(lambda p, w, f, omit: _core.fit(p, w, f, options, omit), pts, w, flags, nan_policy)
    if ran is None:
        return make_fit(nonfinite_record(n), _requested(options), None)
    core = ran.core
    if ran.degenerate(on_degenerate, lambda: fit_failure(core.status, options)):
        name = _requested(options)
    elif options.method == GEOMETRIC:
        name = GEOMETRIC_PATHS[core.path]
    else:
        name = METHOD_NAMES[options.method]

    inliers = None if ran.flags is None else inlier_mask(ran.flags)
    return make_fit(core, name, None if inliers is None else (inliers, None, None))


def _requested(options: _core.FitOptions) -> str:
    return METHOD_NAMES[options.method]


# quirvel.circles.fit: a native entry that fits the common call, fit(points)
# or fit(points, method) on a float64 (n, 2) ndarray, without running any
# Python, and hands every other call to the fit above.
native_fit = _core.install_fit(
    fit, CircleFit, np.ndarray, GEOMETRIC_PATHS, f"{text_signature(fit)}\n--\n\n{fit.__doc__}"
)
