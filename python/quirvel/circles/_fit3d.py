"""One circle in space: fit_3d (its result, Circle3DFit, is in _result3d)."""

from __future__ import annotations

import math
from typing import Any, Literal

import numpy as np
from numpy.typing import ArrayLike

from . import _core
from ._checks import (
    CONFIDENCE,
    GEOMETRIC,
    MAX_ITER,
    MAX_TRIALS,
    NAN_POLICIES,
    ON_DEGENERATE,
    TOL,
    TUKEY,
    as_points3,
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
    consensus_options,
    fit_failure,
    fit_options,
    text_signature,
)
from ._runner import run
from ._seed import SeedLike
from ._results import nonfinite_record
from ._status import Status
from ._result3d import Circle3DFit, fit3d_record
from ._result3d import _rebuild  # noqa: F401  (pickles made before the split name it here)

__all__ = ["Circle3DFit", "fit_3d"]

_Fit3dRecord = _core.Fit3dRecord

def _nonfinite_result(n: int) -> Any:
    nan = math.nan
    status = int(Status.NONFINITE)
    return fit3d_record(
        center=(nan,) * 3, normal=(nan,) * 3, radius=nan, rms=nan, plane_rms=nan, basis=(nan,) * 6,
        center_stderr=(nan,) * 3, radius_stderr=nan, normal_stderr=nan, n_points=n, n_iter=0, status=status,
        in_plane=nonfinite_record(n), n_trials=0, threshold=nan,
    )


def fit_3d(
    points: ArrayLike,
    method: Literal["kasa", "pratt", "taubin", "hyper", "geometric", "lm"] = "geometric",
    *,
    weights: ArrayLike | None = None,
    loss: Literal["linear", "huber", "soft_l1", "cauchy", "arctan", "tukey"] = LINEAR,
    f_scale: float | Literal["mad"] = MAD,
    radius: float | None = None,
    refine_3d: bool = False,
    robust: Literal["ransac", "msac", "lmeds"] | None = None,
    threshold: float | None = None,
    max_trials: int = MAX_TRIALS,
    confidence: float = CONFIDENCE,
    seed: SeedLike = None,
    nan_policy: Literal["raise", "omit", "propagate"] = RAISE,
    on_degenerate: Literal["raise", "nan"] = RAISE,
) -> Circle3DFit:
    """Fit one circle to points in space.

    The plane is the weighted least-squares plane of the points (the smallest
    eigenvector of their scatter); the circle is then fitted in that plane by
    :func:`fit` and lifted back. Everything is computed about the points'
    centroid, so data far from the origin keeps its digits.

    Parameters
    ----------
    points : array_like, shape (n, 3)
        Real numbers, or a list of (x, y, z) triples; float64 input is read in
        place, in any memory order.
    method, weights, loss, f_scale
        As for :func:`fit`; they shape the in-plane fit (the plane itself is
        always the weighted least-squares plane).
    radius : float, optional
        A known radius; only the plane and the center are fitted (needs
        ``method="geometric"``; ``radius_stderr`` is then 0).
    refine_3d : bool, optional
        After the in-plane fit, run Levenberg-Marquardt over center, normal
        and radius together on the true 3-D distances (needs
        ``loss="linear"``). Never worse than its start.
    robust : {None, "msac", "ransac", "lmeds"}, optional
        A consensus fit among gross outliers, as :func:`fit_robust` in the
        plane: each sample of three points sets its own plane and circle,
        scored by the true 3-D distance; the best one's inliers are fitted as
        above and re-selected.
    threshold, max_trials, confidence, seed
        As for :func:`fit_robust`, with ``robust=``. Without a threshold it is
        found by least median of squares (2.5 times its robust scale), which
        needs half of the points on the circle.
    nan_policy, on_degenerate
        As for :func:`fit`. Fewer than 3 points (with positive weight),
        coincident points and points on one line in space are degenerate.

    Returns
    -------
    Circle3DFit
        The circle's center, normal, radius, in-plane basis and fit, with
        standard errors.

    Raises
    ------
    TypeError, ValueError
        For a bad argument, naming it.
    DegenerateError
        For degenerate points, with ``on_degenerate="raise"``.

    Examples
    --------
    >>> import numpy as np
    >>> from quirvel import circles
    >>> t = np.linspace(0, 3, 30)
    >>> c = circles.fit_3d(np.column_stack((1 + 2 * np.cos(t), 2 * np.sin(t), np.full(30, 7.0))))
    >>> print(c.center.round(6), c.normal.round(6), round(c.radius, 6))
    [1. 0. 7.] [0. 0. 1.] 2.0
    """
    pts = as_points3(points)
    if loss is LINEAR and f_scale is MAD and radius is None and type(method) is str and method in DEFAULT_OPTIONS:
        options = DEFAULT_OPTIONS[method]
    else:
        options = fit_options(method, loss, f_scale, radius, None, MAX_ITER, TOL)
    consensus = consensus_options(robust, threshold, max_trials, confidence, seed)
    if type(refine_3d) is not bool:
        if not isinstance(refine_3d, np.bool_):
            raise TypeError(f"refine_3d must be True or False, not {type(refine_3d).__name__}")
        refine_3d = bool(refine_3d)
    if refine_3d and options.loss != 0:
        raise ValueError(f"refine_3d=True needs loss='linear'; got {loss!r}")
    if nan_policy is not RAISE:
        check_choice("nan_policy", nan_policy, NAN_POLICIES)
    if on_degenerate is not RAISE:
        check_choice("on_degenerate", on_degenerate, ON_DEGENERATE)
    n = pts.shape[0]
    w = None if weights is None else check_weights(weights, n)
    tukey = options.loss == TUKEY
    flags = np.zeros(n, np.uint8) if tukey or consensus is not None else None

    ran = run(
        lambda p, w, f, omit: _core.fit_3d(p, w, f, options, refine_3d, consensus, omit), pts, w, flags, nan_policy
    )
    if ran is None:
        name = METHOD_NAMES[options.method]
        if consensus is None:
            return Circle3DFit._from_core(_nonfinite_result(n), name, name)
        none = inlier_mask(np.zeros(n, np.uint8))
        return Circle3DFit._from_core(_nonfinite_result(n), f"{robust}+{name}", name, inliers=none,
                                      robust=(0, consensus.key, math.nan))
    core = ran.core
    found = None
    if consensus is not None:
        n_trials, band = core.n_trials, core.threshold
        found = (n_trials, consensus.key, band)

    status = core.status
    if ran.degenerate(on_degenerate, lambda: fit_failure(status, options)):
        name = METHOD_NAMES[options.method]
    elif options.method == GEOMETRIC:
        name = GEOMETRIC_PATHS[core.in_plane.path]
    else:
        name = METHOD_NAMES[options.method]

    inliers = None if ran.flags is None else inlier_mask(ran.flags)
    method_3d = name + "+lm3d" if refine_3d and status <= Status.MAX_ITER else name
    if found is not None:
        method_3d = f"{robust}+{method_3d}"
    return Circle3DFit._from_core(core, method_3d, name, inliers=inliers, robust=found)


# quirvel.circles.fit_3d: a native entry that fits the common call,
# fit_3d(points) or fit_3d(points, method) on a float64 (n, 3) ndarray,
# without running any Python, and hands every other call to the fit_3d above.
native_fit_3d = _core.install_fit_3d(
    fit_3d, Circle3DFit, np.ndarray, GEOMETRIC_PATHS, f"{text_signature(fit_3d)}\n--\n\n{fit_3d.__doc__}"
)
