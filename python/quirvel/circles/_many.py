"""Many circles in one call: fit_many and its struct-of-arrays result CircleFits."""

from __future__ import annotations

import math
import operator
import os
from collections.abc import Callable, Iterator, Sequence
from typing import TYPE_CHECKING, Any, Literal, SupportsIndex, overload

import numpy as np

from . import _core
from ._checks import (
    CONFIDENCE,
    ESTIMATORS,
    MAX_TRIALS,
    as_float,
    check_confidence,
    as_points,
    contours_as_groups,
    is_contour_list,
    check_choice,
    check_int,
    check_positive,
    check_weights,
    GEOMETRIC,
    fit_option_args,
    raise_nonfinite,
)
from ._fit import _GEOMETRIC_PATHS, _MAX_ITER, _TOL
from ._results import CircleFit, circle_points, fit_record
from ._status import Status
from ._seed import resolve_seed

if TYPE_CHECKING:
    import pandas as _pandas  # type: ignore[import-untyped, import-not-found, unused-ignore]
    from numpy.typing import ArrayLike, NDArray

__all__ = ["CircleFits", "fit_many"]

_NAN_POLICIES = ("propagate", "omit", "raise")
_I64 = np.dtype(np.int64)
_RAGGED_HINT = (
    "; for groups of different sizes pass a list of (m, 2) arrays (contours as cv2.findContours or "
    "skimage.measure.find_contours give them), or stack the groups into (n, 2) points with offsets="
)

# Columns of to_dict() and to_pandas(), with their dtypes.
COLUMNS: dict[str, np.dtype[Any]] = {
    "cx": np.dtype(np.float64),
    "cy": np.dtype(np.float64),
    "r": np.dtype(np.float64),
    "rms": np.dtype(np.float64),
    "sigma": np.dtype(np.float64),
    "se_cx": np.dtype(np.float64),
    "se_cy": np.dtype(np.float64),
    "se_r": np.dtype(np.float64),
    "n_points": np.dtype(np.int64),
    "n_iter": np.dtype(np.int32),
    "converged": np.dtype(np.bool_),
    "status": np.dtype(np.uint8),
}
# The names of the statuses, indexed by their values (0, 1, ... without gaps).
STATUS_NAMES: tuple[str, ...] = tuple(status.name for status in Status)
# The covariance columns that return_cov=True adds: the upper triangle of cov, row by row.
COV_COLUMNS: dict[str, tuple[int, int]] = {
    "cov_cx_cx": (0, 0), "cov_cx_cy": (0, 1), "cov_cx_r": (0, 2),
    "cov_cy_cy": (1, 1), "cov_cy_r": (1, 2), "cov_r_r": (2, 2),
}


def usable_cpus() -> int:
    """The CPUs this process may run on (its affinity set, not the machine's count)."""
    count = getattr(os, "process_cpu_count", None)
    if count is not None:
        return int(count() or 1)
    try:
        return len(os.sched_getaffinity(0)) or 1
    except AttributeError:
        return os.cpu_count() or 1


def _check_threads(threads: Any) -> int:
    if threads is None:
        return usable_cpus()
    expected = "threads must be None or an int >= 1"
    if isinstance(threads, (bool, np.bool_)) or not isinstance(threads, (int, np.integer)):
        raise TypeError(f"{expected}, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"{expected}, got {threads}")
    return min(int(threads), 1 << 16)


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


def robust_options(robust: Any, threshold: Any, max_trials: Any, confidence: Any, seed: Any) -> tuple[Any, ...] | None:
    """Checks the options of a consensus fit: None without one, else the
    tuple (estimator, threshold or 0, max_trials, confidence, key) that the
    native core reads."""
    if robust is None:
        if threshold is not None:
            raise ValueError("threshold= needs robust='ransac', 'msac' or 'lmeds'")
        return None
    estimator = ESTIMATORS.index(check_choice("robust", robust, ESTIMATORS))
    band = 0.0 if threshold is None else check_positive("threshold", threshold, "None or > 0")
    trials = min(check_int("max_trials", max_trials, 1), 2**31 - 1)
    share = check_confidence(confidence)
    return (estimator, band, trials, share, resolve_seed(seed))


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
    max_iter: int = _MAX_ITER,
    tol: float = _TOL,
    nan_policy: Literal["propagate", "omit", "raise"] = "propagate",
    return_cov: bool = False,
    threads: int | None = None,
) -> CircleFits:
    """Fits one circle to each group of points, on every core.

    Groups come one of four ways:

    - a list (or tuple) of k arrays of any lengths, each (m, 2) or OpenCV's
      (m, 1, 2), of any real dtype: the contours of ``cv2.findContours`` or
      ``skimage.measure.find_contours`` as they come (``weights`` then (n,)
      over their rows in order, or a list of k (m,) arrays);
    - ``offsets`` (k + 1,) integers, CSR style (as ``scipy.sparse`` indptr or an
      Arrow ListArray's ``.offsets``): group i is ``points[offsets[i]:offsets[i+1]]``;
    - ``labels`` (n,) integers, rows in any order: results come in ascending
      label order, with the labels in ``.labels``;
    - ``points`` of shape (k, m, 2): k groups of m points (``weights`` then (k, m)).

    The options mean what they mean for :func:`fit` (``method``, ``weights``,
    ``loss``, ``f_scale``, ``radius``, ``max_iter``, ``tol``) and for
    :func:`fit_robust` (``threshold``, ``max_trials``, ``confidence``,
    ``seed``); ``robust="ransac"|"msac"|"lmeds"`` runs a robust fit per group,
    refined by ``method``, with group i sampling from (seed, i).

    A group never raises: too few, coincident or collinear points, NaN or
    infinity (``nan_policy="propagate"``, the default) and no consensus give
    NaN parameters and the group's ``status``. ``nan_policy="omit"`` drops
    rows with NaN or infinity; ``"raise"`` raises ValueError for them.

    ``return_cov=True`` adds the (k, 3, 3) covariances. ``threads=None`` uses
    every CPU this process may run on; pass ``threads=1`` where something else
    (Dask's threaded scheduler, a thread pool) already runs several calls at
    once. The results are the same to the last bit for any thread count.
    Ctrl-C stops a long batch within about 0.1 s.
    """
    xy, bounds, label_array, shape3, w = resolve_groups(points, offsets, labels, weights)
    n = xy.shape[0]
    options = fit_option_args(method, loss, f_scale, radius, None, max_iter, tol, bool(return_cov))
    robust_args = robust_options(robust, threshold, max_trials, confidence, seed)
    policy = check_choice("nan_policy", nan_policy, _NAN_POLICIES)
    if policy == "raise":
        row = _core.first_nonfinite(xy)
        if row >= 0:
            raise_nonfinite(row)
    count = _check_threads(threads)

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
    n_trials = np.empty(k, np.int64) if robust_args is not None else None
    threshold_out = np.full(k, np.nan)
    want_inliers = robust_args is not None or loss == "tukey"
    inliers: NDArray[np.bool_] | None = np.zeros(n, np.bool_) if want_inliers else None
    outputs = (center, radius_out, rms, sigma, stderr, cov, n_points, n_iter, converged, status, path,
               n_trials, inliers, threshold_out if robust_args is not None else None)
    _core.fit_many(xy, bounds, order, w, options, robust_args, 1 if policy == "omit" else 0, count, outputs)
    del order

    if inliers is not None and shape3 is not None:
        inliers = inliers.reshape(shape3)
    name = "geometric" if method == "lm" else method
    prefix = "" if robust_args is None else f"{robust}+"
    return CircleFits._make(
        center=center, radius=radius_out, rms=rms, sigma=sigma, stderr=stderr, cov=cov,
        n_points=n_points, n_iter=n_iter, converged=converged, status=status,
        labels=group_labels, seed=None if robust_args is None else robust_args[4],
        inliers=inliers, n_trials=n_trials, threshold=threshold_out, method=prefix + name,
        path=(prefix, path if options[0] == GEOMETRIC else None),
        rows=(bounds if labels is None else None,
              label_array if labels is not None and inliers is not None else None, shape3),
    )


class CircleFits:
    """The circles of a batch, as a struct of read-only arrays (one entry per group).

    ``len(fits)`` is the number of groups; ``fits[i]`` is group i as a
    :class:`CircleFit` and ``for f in fits`` goes through them; ``fits[2:5]``,
    ``fits[fits.ok]`` and ``fits[[0, 3]]`` are those groups as a CircleFits;
    ``fits.points(n)`` gives points on every circle; ``fits.ok`` marks the groups with status OK;
    ``fits.params`` is (k, 3): cx, cy, r. ``to_pandas()`` and ``to_dict()``
    give one row per group.
    """

    __slots__ = ("center", "radius", "rms", "sigma", "stderr", "cov", "n_points", "n_iter", "converged",
                 "status", "labels", "seed", "inliers", "n_trials", "threshold", "method", "_rows", "_path")

    center: NDArray[np.float64]
    """Centers, (k, 2); NaN for a group with no circle."""
    radius: NDArray[np.float64]
    """Radii, (k,)."""
    rms: NDArray[np.float64]
    """RMS orthogonal distance of each group's points, (k,)."""
    sigma: NDArray[np.float64]
    """Noise estimate of each group, (k,): see CircleFit.sigma."""
    stderr: NDArray[np.float64]
    """Standard errors of (cx, cy, r), (k, 3)."""
    cov: NDArray[np.float64] | None
    """Covariances of (cx, cy, r), (k, 3, 3), or None without return_cov=True."""
    n_points: NDArray[np.int64]
    """Points that entered each group's fit, (k,)."""
    n_iter: NDArray[np.int32]
    """Iterations of each group's fit, (k,)."""
    converged: NDArray[np.bool_]
    """Whether each group's fit converged, (k,)."""
    status: NDArray[np.uint8]
    """Each group's Status value, (k,)."""
    labels: NDArray[np.int64] | None
    """The label of each group, ascending, when the batch was given labels; else None."""
    seed: int | None
    """The sampler's key of a robust batch (group i samples with (seed, i)); else None."""
    inliers: NDArray[np.bool_] | None
    """Per input row ((n,), or (k, m) for (k, m, 2) points): whether its group's
    fit kept it; for robust batches and loss="tukey", else None."""
    n_trials: NDArray[np.int64] | None
    """Samples drawn per group, (k,), for robust batches; else None."""
    threshold: NDArray[np.float64]
    """The inlier threshold each group's robust fit used, given or found, (k,);
    NaN for groups with none (a batch that is not robust, a group of at most
    5 points fitted whole, or no threshold found)."""
    _rows: tuple[Any, ...]
    _path: tuple[Any, ...]
    method: str
    """The method asked for, e.g. "geometric" or "msac+geometric"; ``fits[i].method``
    says what ran for group i (e.g. "hyper+lm")."""

    def __init__(self) -> None:
        raise TypeError("CircleFits is made by quirvel.circles.fit_many, not directly")

    @classmethod
    def _make(cls, **fields: Any) -> CircleFits:
        self = object.__new__(cls)
        for name, value in fields.items():
            if isinstance(value, np.ndarray):
                value.flags.writeable = False
            object.__setattr__(self, f"_{name}" if name in ("rows", "path") else name, value)
        return self

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError(f"CircleFits is read-only; cannot set {name!r}")

    def __reduce__(self) -> tuple[Any, ...]:
        fields = {name.lstrip("_"): getattr(self, name) for name in self.__slots__}
        return (_rebuild, (fields,))

    def __len__(self) -> int:
        return int(self.radius.shape[0])

    def __iter__(self) -> Iterator[CircleFit]:
        """Each group's CircleFit, in order."""
        for index in range(len(self)):
            yield self._one(index)

    # An ndarray also has __index__ (for its 0-d form), so the two overlap to
    # mypy; at run time any array or list selects groups.
    @overload
    def __getitem__(  # type: ignore[overload-overlap]
        self, i: slice | NDArray[np.bool_] | NDArray[np.integer[Any]] | Sequence[int]
    ) -> CircleFits: ...
    @overload
    def __getitem__(self, i: SupportsIndex) -> CircleFit: ...

    def __getitem__(self, i: Any) -> CircleFit | CircleFits:
        """``fits[i]``: group i as a CircleFit. ``fits[2:5]``, ``fits[fits.ok]``
        (a (k,) bool mask) and ``fits[[0, 3]]`` (integer indices): those
        groups as a CircleFits, in the order selected."""
        if isinstance(i, (slice, list)) or (isinstance(i, np.ndarray) and i.ndim):
            return self._subset(i)
        try:
            index = operator.index(i)
        except TypeError:
            raise TypeError(
                f"CircleFits indices must be an int, a slice, a bool mask or integer indices, not {type(i).__name__}"
            ) from None
        return self._one(index)

    def _subset(self, key: Any) -> CircleFits:
        k = len(self)
        if isinstance(key, slice):
            chosen = np.arange(k)[key]
        else:
            array = np.asarray(key)
            if array.dtype.kind == "b":
                if array.shape != (k,):
                    raise IndexError(f"a bool mask of CircleFits must have shape ({k},), got {array.shape}")
                chosen = np.flatnonzero(array)
            elif array.dtype.kind in "iu" or array.size == 0:
                if array.ndim != 1:
                    raise IndexError(f"CircleFits integer indices must be 1-D, got shape {array.shape}")
                chosen = array.astype(np.int64)
                bad = (chosen < -k) | (chosen >= k)
                if bad.any():
                    raise IndexError(f"group index {int(chosen[bad][0])} out of range for {k} groups")
                chosen = np.where(chosen < 0, chosen + k, chosen)
            else:
                raise TypeError(f"CircleFits indices must be bools or integers, not {array.dtype.name}")
        bounds, label_rows, shape3 = self._rows
        inliers = self.inliers
        rows: tuple[Any, ...]
        if shape3 is not None:
            rows = (None, None, (chosen.size, shape3[1]))
            if inliers is not None:
                inliers = inliers[chosen]
        elif bounds is not None:
            starts, ends = bounds[chosen], bounds[chosen + 1]
            sizes = ends - starts
            new_bounds = np.zeros(chosen.size + 1, np.int64)
            np.cumsum(sizes, out=new_bounds[1:])
            rows = (new_bounds, None, None)
            if inliers is not None:
                # Row j of the new batch is row starts[g] + (j - new_bounds[g]) of the old.
                group = np.repeat(np.arange(chosen.size), sizes)
                inliers = inliers[starts[group] + np.arange(int(new_bounds[-1])) - new_bounds[group]]
        else:
            rows = (None, None, None)
            if inliers is not None and label_rows is not None:
                # Rows of the chosen labels, each group's in input order as before.
                keep = np.isin(label_rows, self.labels[chosen])  # type: ignore[index]
                inliers = inliers[keep]
                rows = (None, label_rows[keep], None)
        prefix, path = self._path
        return CircleFits._make(
            center=self.center[chosen], radius=self.radius[chosen], rms=self.rms[chosen],
            sigma=self.sigma[chosen], stderr=self.stderr[chosen],
            cov=None if self.cov is None else self.cov[chosen],
            n_points=self.n_points[chosen], n_iter=self.n_iter[chosen], converged=self.converged[chosen],
            status=self.status[chosen], labels=None if self.labels is None else self.labels[chosen],
            seed=self.seed, inliers=inliers, n_trials=None if self.n_trials is None else self.n_trials[chosen],
            threshold=self.threshold[chosen],
            method=self.method, path=(prefix, None if path is None else path[chosen]), rows=rows,
        )

    def _one(self, index: int) -> CircleFit:
        k = len(self)
        i = index
        if index < 0:
            index += k
        if not 0 <= index < k:
            raise IndexError(f"group index {i} out of range for {k} groups")
        cov = None if self.cov is None else tuple(self.cov[index].ravel().tolist())
        se_cx, se_cy, se_r = self.stderr[index].tolist()
        core = fit_record(
            cx=float(self.center[index, 0]), cy=float(self.center[index, 1]), r=float(self.radius[index]),
            rms=float(self.rms[index]), sigma=float(self.sigma[index]), se_cx=se_cx, se_cy=se_cy, se_r=se_r,
            cov=cov, n_points=int(self.n_points[index]), n_iter=int(self.n_iter[index]),
            converged=bool(self.converged[index]), status=int(self.status[index]),
            path=0 if self._path[1] is None else int(self._path[1][index]),
            threshold=float(self.threshold[index]),
        )
        inliers = None
        if self.inliers is not None:
            bounds, labels, shape3 = self._rows
            if shape3 is not None:
                inliers = self.inliers[index]
            elif bounds is not None:
                inliers = self.inliers[bounds[index] : bounds[index + 1]]
            else:
                inliers = self.inliers[labels == self.labels[index]]  # type: ignore[index]
                inliers.flags.writeable = False
        n_trials = None if self.n_trials is None else int(self.n_trials[index])
        prefix, path = self._path
        method = self.method
        if path is not None and core.status <= Status.MAX_ITER:
            method = prefix + _GEOMETRIC_PATHS[path[index]]
        return CircleFit._from_core(core, method, inliers=inliers, n_trials=n_trials, seed=self.seed)

    def points(self, n: int = 100) -> NDArray[np.float64]:
        """n points evenly spaced on each group's circle, shape (k, n, 2),
        as CircleFit.points; NaN rows for a group with no circle."""
        return circle_points(self.center, self.radius, n)

    @property
    def ok(self) -> NDArray[np.bool_]:
        """(k,) bool: the groups whose status is OK."""
        return np.equal(self.status, Status.OK)

    @property
    def params(self) -> NDArray[np.float64]:
        """(k, 3): cx, cy, r of every group."""
        return np.column_stack((self.center, self.radius))

    def to_dict(self) -> dict[str, NDArray[Any]]:
        """Column name -> (k,) array: cx, cy, r, rms, sigma, se_cx, se_cy, se_r,
        n_points, n_iter, converged, status, status_name (the Status names, as
        str objects), the covariances cov_cx_cx, cov_cx_cy, cov_cx_r,
        cov_cy_cy, cov_cy_r, cov_r_r when run with return_cov=True, n_trials
        and threshold (given or found) when run with robust=, and label first
        when the batch had labels; ready for ``pyarrow.table`` or
        ``polars.DataFrame``."""
        columns: dict[str, NDArray[Any]] = {}
        if self.labels is not None:
            columns["label"] = self.labels
        columns.update(
            cx=self.center[:, 0], cy=self.center[:, 1], r=self.radius, rms=self.rms, sigma=self.sigma,
            se_cx=self.stderr[:, 0], se_cy=self.stderr[:, 1], se_r=self.stderr[:, 2],
            n_points=self.n_points, n_iter=self.n_iter, converged=self.converged, status=self.status,
            status_name=np.array(STATUS_NAMES, dtype=object)[self.status],
        )
        if self.cov is not None:
            columns.update((name, self.cov[:, i, j]) for name, (i, j) in COV_COLUMNS.items())
        if self.n_trials is not None:
            columns.update(n_trials=self.n_trials, threshold=self.threshold)
        return columns

    def to_pandas(self) -> _pandas.DataFrame:
        """One row per group as a pandas DataFrame (columns as ``to_dict()``,
        status_name a categorical of every Status name), indexed by ``label``
        when the batch had labels. Imports pandas."""
        import pandas as pd

        columns: dict[str, Any] = self.to_dict()
        labels = columns.pop("label", None)
        index = None if labels is None else pd.Index(labels, name="label")
        columns = {name: np.array(values) for name, values in columns.items()}
        columns["status_name"] = pd.Categorical.from_codes(self.status, categories=STATUS_NAMES)
        return pd.DataFrame(columns, index=index)

    def __repr__(self) -> str:
        k = len(self)
        ok = int(np.count_nonzero(self.ok))
        return f"CircleFits({k} circles, {ok} ok, method={self.method!r})"


def _rebuild(fields: dict[str, Any]) -> CircleFits:
    return CircleFits._make(**fields)
