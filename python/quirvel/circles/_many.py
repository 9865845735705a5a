"""Many circles in one call: fit_many, its groups read from offsets, labels or contours."""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any, Literal

import numpy as np

from . import _core
from ._checks import (
    CONFIDENCE,
    GEOMETRIC,
    MAX_ITER,
    MAX_TRIALS,
    TOL,
    as_points,
    check_choice,
    check_weights,
    contours_as_groups,
    is_contour_list,
    raise_nonfinite,
)
from ._fits import CircleFits, _rebuild  # noqa: F401  (_rebuild: pickles made before it moved)
from ._options import BATCH_NAN_POLICIES, check_threads, consensus_options, fit_options
from ._options import usable_cpus  # noqa: F401  (bench/circles_many.py reads it here)

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

__all__ = ["CircleFits", "fit_many"]

_I64 = np.dtype(np.int64)
_RAGGED_HINT = (
    "; for groups of different sizes pass a list of (m, 2) arrays (contours as cv2.findContours or "
    "skimage.measure.find_contours give them), or stack the groups into (n, 2) points with offsets="
)

def _integer_array(values: Any, name: str, hint: str = "") -> NDArray[np.int64]:
    """values as a 1-D int64 array, or a TypeError naming what they are."""
    array = values if type(values) is np.ndarray else np.asarray(values)
    if array.dtype.kind not in "iu":
        if array.size == 0 and array.dtype.kind == "f":
            array = array.astype(np.int64)
        else:
            raise TypeError(f"{name} must be integers, not {array.dtype.name}{hint}")
    if array.dtype.kind == "u" and array.size and array.max() > np.iinfo(np.int64).max:
        raise ValueError(f"{name} must fit in int64")
    array = np.ascontiguousarray(array, dtype=np.int64)
    # Buffers received over a network (Dask, Arrow IPC) may sit at any byte offset.
    return array if array.flags.aligned else array.copy()


def _check_offsets(offsets: Any, n: int) -> NDArray[np.int64]:
    array = _integer_array(offsets, "offsets")
    if array.ndim != 1 or array.size < 1:
        raise ValueError(f"offsets must be a 1-D array of k + 1 >= 1 integers, got shape {array.shape}")
    rule = f"offsets must start at 0, end at n = {n} and never decrease"
    if array[0] != 0:
        raise ValueError(f"{rule} (offsets[0] = {int(array[0])})")
    if array[-1] != n:
        raise ValueError(f"{rule} (offsets[{array.size - 1}] = {int(array[-1])})")
    falls = np.flatnonzero(array[1:] < array[:-1])
    if falls.size:
        i = int(falls[0]) + 1
        raise ValueError(f"{rule} (offsets[{i}] = {int(array[i])} < offsets[{i - 1}] = {int(array[i - 1])})")
    return array


def _check_labels(labels: Any, n: int) -> NDArray[np.int64]:
    hint = "; map others with pandas.factorize(...) or numpy.unique(..., return_inverse=True)"
    if isinstance(labels, (str, bytes)):
        raise TypeError(f"labels must be integers, not {type(labels).__name__}{hint}")
    array = _integer_array(labels, "labels", hint)
    if array.shape != (n,):
        raise ValueError(f"labels must have shape ({n},), got {array.shape}")
    return array


def resolve_groups(
    points: Any, offsets: Any, labels: Any, weights: Any, width: int = 2,
    read: Callable[..., NDArray[np.float64]] = as_points, entry: str = "fit_many",
) -> tuple[NDArray[np.float64], NDArray[np.int64] | None, NDArray[np.int64] | None, tuple[int, int] | None,
           NDArray[np.float64] | None]:
    """The rows and groups of a batch, checked: (points as (n, width)
    float64, the k + 1 offsets or None with labels, the (n,) labels or
    None, (k, m) for stacked points or None, the (n,) weights or None).
    Groups come as a list of contours, (k, m, width) points, offsets= or
    labels=; read(points, name=..., ragged_hint=...) converts (n, width) rows."""
    dims = f"(n, {width})"
    contours = None
    if type(points) is not np.ndarray and is_contour_list(points):
        if offsets is not None or labels is not None:
            raise ValueError(f"a list of contours is its own groups: give offsets= or labels= with {dims} points")
        points, contours = contours_as_groups(points, read, width)
        if isinstance(weights, (list, tuple)) and len(weights) == contours.size - 1 and \
                all(np.ndim(part) == 1 for part in weights):
            weights = np.concatenate([np.asarray(part) for part in weights]) if weights else np.empty(0)
    array = points if type(points) is np.ndarray else None
    if array is None and not isinstance(points, (str, bytes)):
        try:
            array = np.asarray(points)
        except ValueError:
            array = None
    shape3 = None
    if array is not None and array.ndim == 3 and contours is None:
        if offsets is not None or labels is not None:
            raise ValueError(
                f"points of shape (k, m, {width}) are their own groups: give offsets= or labels= "
                f"with {dims} points, got shape {array.shape}"
            )
        if array.shape[2] != width:
            raise ValueError(f"points must have shape {dims} or (k, m, {width}), got {array.shape}")
        shape3 = (int(array.shape[0]), int(array.shape[1]))
        xy = read(array.reshape(-1, width))
    else:
        xy = read(points if array is None else array, ragged_hint=_RAGGED_HINT.replace("(m, 2)", f"(m, {width})"))
    n = xy.shape[0]

    if offsets is not None and labels is not None:
        raise TypeError("give offsets or labels, not both")
    bounds = None
    label_array = None
    if contours is not None:
        bounds = contours
    elif shape3 is not None:
        k, m = shape3
        bounds = np.arange(0, (k + 1) * m, m, dtype=np.int64) if m else np.zeros(k + 1, np.int64)
    elif offsets is not None:
        bounds = _check_offsets(offsets, n)
    elif labels is not None:
        label_array = _check_labels(labels, n)
    else:
        raise ValueError(
            f"{entry} needs offsets=, labels= or points of shape (k, m, {width}), or a list of (m, {width}) contours"
        )

    if shape3 is not None and weights is not None:
        weight_array = np.asarray(weights)
        if weight_array.shape != shape3:
            raise ValueError(f"weights must have shape {shape3}, got {weight_array.shape}")
        w = check_weights(weight_array.reshape(-1), n)
    else:
        w = check_weights(weights, n)
    return xy, bounds, label_array, shape3, w


def fit_many(
    points: ArrayLike,
    offsets: ArrayLike | None = None,
    *,
    labels: ArrayLike | None = None,
    method: Literal["kasa", "pratt", "taubin", "hyper", "geometric", "lm"] = "geometric",
    weights: ArrayLike | None = None,
    loss: Literal["linear", "huber", "soft_l1", "cauchy", "arctan", "tukey"] = "linear",
    f_scale: float | str = "mad",
    radius: float | None = None,
    robust: Literal["ransac", "msac", "lmeds"] | None = None,
    threshold: float | None = None,
    max_trials: int = MAX_TRIALS,
    confidence: float = CONFIDENCE,
    seed: int | np.random.Generator | None = None,
    max_iter: int = MAX_ITER,
    tol: float = TOL,
    nan_policy: Literal["propagate", "omit", "raise"] = "propagate",
    return_cov: bool = False,
    threads: int | None = None,
) -> CircleFits:
    """Fit one circle to each group of points, on every core.

    Groups come one of four ways: a list of k arrays of any lengths (each
    (m, 2) or OpenCV's (m, 1, 2), as ``cv2.findContours`` or
    ``skimage.measure.find_contours`` give them); ``offsets``, CSR style;
    ``labels``, rows in any order; or ``points`` of shape (k, m, 2).

    Parameters
    ----------
    points : array_like or list of array_like
        (n, 2) rows with ``offsets`` or ``labels``; (k, m, 2) for k groups of
        m points; or a list (or tuple) of k arrays of any lengths.
    offsets : array_like, shape (k + 1,), optional
        Integers: group i is ``points[offsets[i]:offsets[i+1]]`` (as
        ``scipy.sparse``'s indptr or an Arrow ListArray's ``.offsets``).
    labels : array_like, shape (n,), optional
        Integers, rows in any order; results come in ascending label order,
        with the labels in ``.labels``.
    method, weights, loss, f_scale, radius, max_iter, tol
        As for :func:`fit`; ``weights`` (n,) over the rows, (k, m) for stacked
        points, or a list of k (m,) arrays beside a list of contours.
    robust : {None, "ransac", "msac", "lmeds"}, optional
        A robust fit per group, refined by ``method``; group i samples from
        (seed, i).
    threshold, max_trials, confidence, seed
        As for :func:`fit_robust`, with ``robust=``; without a threshold each
        group finds its own.
    nan_policy : {"propagate", "omit", "raise"}, optional
        ``"propagate"`` (the default) gives a group with NaN or infinity the
        status ``NONFINITE``; ``"omit"`` drops such rows; ``"raise"`` raises
        ``ValueError``.
    return_cov : bool, optional
        Add the (k, 3, 3) covariances.
    threads : int, optional
        None uses every CPU this process may run on; pass 1 where something
        else (Dask's threaded scheduler, a thread pool) already runs several
        calls at once. Results are the same to the last bit for any count.

    Returns
    -------
    CircleFits
        One entry per group. A group never raises: too few, coincident or
        collinear points, NaN and no consensus give NaN parameters and the
        group's ``status``.

    Raises
    ------
    TypeError, ValueError
        For malformed arguments: offsets that do not run from 0 to n without
        falling, labels that are not n integers, ``threads`` < 1.

    Examples
    --------
    >>> import numpy as np
    >>> from quirvel import circles
    >>> t = np.linspace(0, 6, 30)
    >>> ring = np.column_stack((np.cos(t), np.sin(t)))
    >>> fits = circles.fit_many([ring + 1, 3 * ring + 10, ring[:2]])
    >>> print(fits.params.round(6))
    [[ 1.  1.  1.]
     [10. 10.  3.]
     [nan nan nan]]
    >>> print([circles.Status(s).name for s in fits.status])
    ['OK', 'OK', 'TOO_FEW_POINTS']
    """
    xy, bounds, label_array, shape3, w = resolve_groups(points, offsets, labels, weights)
    n = xy.shape[0]
    options = fit_options(method, loss, f_scale, radius, None, max_iter, tol, bool(return_cov))
    consensus = consensus_options(robust, threshold, max_trials, confidence, seed)
    policy = check_choice("nan_policy", nan_policy, BATCH_NAN_POLICIES)
    if policy == "raise":
        row = _core.first_nonfinite(xy)
        if row >= 0:
            raise_nonfinite(row)
    count = check_threads(threads)

    order = None
    group_labels = None
    if label_array is not None:
        order = np.empty(n, np.int64)
        bounds = np.frombuffer(_core.group_labels(label_array, order), np.int64)
        group_labels = label_array[order[bounds[:-1]]]
    assert bounds is not None
    k = bounds.size - 1

    center = np.empty((k, 2))
    radius_out = np.empty(k)
    rms = np.empty(k)
    sigma = np.empty(k)
    stderr = np.empty((k, 3))
    cov = np.empty((k, 3, 3)) if return_cov else None
    n_points = np.empty(k, np.int64)
    n_iter = np.empty(k, np.int32)
    converged = np.empty(k, np.bool_)
    status = np.empty(k, np.uint8)
    path = np.empty(k, np.uint8)
    n_trials = np.empty(k, np.int64) if consensus is not None else None
    threshold_out = np.full(k, np.nan)
    want_inliers = consensus is not None or loss == "tukey"
    inliers: NDArray[np.bool_] | None = np.zeros(n, np.bool_) if want_inliers else None
    outputs = {
        "center": center, "radius": radius_out, "rms": rms, "sigma": sigma, "stderr": stderr, "cov": cov,
        "n_points": n_points, "n_iter": n_iter, "converged": converged, "status": status, "path": path,
        "n_trials": n_trials, "inliers": inliers, "threshold": threshold_out if consensus is not None else None,
    }
    _core.fit_many(xy, bounds, order, w, options, consensus, 1 if policy == "omit" else 0, count, outputs)
    del order

    if inliers is not None and shape3 is not None:
        inliers = inliers.reshape(shape3)
    name = "geometric" if method == "lm" else method
    prefix = "" if consensus is None else f"{robust}+"
    return CircleFits._make(
        center=center, radius=radius_out, rms=rms, sigma=sigma, stderr=stderr, cov=cov,
        n_points=n_points, n_iter=n_iter, converged=converged, status=status,
        labels=group_labels, seed=None if consensus is None else consensus.key,
        inliers=inliers, n_trials=n_trials, threshold=threshold_out, method=prefix + name,
        path=(prefix, path if options.method == GEOMETRIC else None),
        rows=(bounds if labels is None else None,
              label_array if labels is not None and inliers is not None else None, shape3),
    )
