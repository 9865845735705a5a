"""Every circle in a point set: local samples, significance against the
clutter about each circle, and a global assignment of points to circles."""

from __future__ import annotations

import math
from typing import Any, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _core
from ._checks import (
    GEOMETRIC,
    NAN_POLICIES,
    as_float,
    as_points,
    check_choice,
    check_int,
    check_positive,
    check_weights,
    raise_nonfinite,
    shown,
)
from ._many import CircleFits
from ._options import DEFAULT_OPTIONS, GEOMETRIC_PATHS, METHOD_NAMES, check_radius_range, check_refine
from ._results import CircleFit
from ._seed import SeedLike, resolve_seed

__all__ = ["FoundCircles", "find"]

_MAX_TRIALS: int = _core.FIND_MAX_TRIALS
_MIN_POINTS: int = _core.FIND_MIN_POINTS
# The core reads counts as C longs: larger bounds mean no bound.
_LONG_MAX = 2**63 - 1


class FoundCircles(CircleFits):
    """The circles :func:`find` found in one point set, most points first.

    A :class:`CircleFits` of k circles (k may be 0) with, besides, the
    assignment of every point. Selecting several (``found[:2]``,
    ``found[found.ok]``) gives a plain CircleFits of those circles.

    Attributes
    ----------
    assignment : ndarray of int64, shape (n,)
        The circle each input row belongs to, -1 for none.
    inliers : ndarray of bool, shape (k, n)
        Row i marks the points of circle i.
    params : ndarray, shape (k, 3)
        cx, cy, r per circle.
    seed : int
        The key that replays the search.

    Methods
    -------
    __getitem__(i)
        Circle i as a :class:`CircleFit`, with ``inliers`` over all n rows,
        ``stderr`` and ``arc``.
    """

    __slots__ = ("assignment", "_records")

    assignment: NDArray[np.int64]
    """(n,): the index of the circle each input row belongs to, -1 for none."""
    _records: tuple[Any, ...]

    def _one(self, index: int) -> CircleFit:
        index = self._position(index, "circle")
        inliers = self.inliers[index]  # type: ignore[index]
        return CircleFit._from_core(
            self._records[index], _method_of(self.method, self._path, index), inliers=inliers,
            n_trials=int(self.n_trials[index]), seed=self.seed,  # type: ignore[index]
        )

    def to_dict(self) -> dict[str, NDArray[Any]]:
        """As CircleFits.to_dict, with the arc each circle's points cover
        (arc_fraction) after threshold."""
        columns = super().to_dict()
        columns["arc_fraction"] = np.array([record.arc_fraction for record in self._records], np.float64)
        return columns

    def __reduce__(self) -> tuple[Any, ...]:
        names = (*CircleFits.__slots__, *FoundCircles.__slots__)
        fields = {name.lstrip("_"): getattr(self, name) for name in names}
        return (_rebuild_found, (fields,))

    def __repr__(self) -> str:
        return f"FoundCircles({len(self)} circles, method={self.method!r})"


def _rebuild_found(fields: dict[str, Any]) -> FoundCircles:
    return _make_found(fields)


def _make_found(fields: dict[str, Any]) -> FoundCircles:
    records = fields.pop("records")
    assignment = fields.pop("assignment")
    self: FoundCircles = FoundCircles._make(**fields)  # type: ignore[assignment]
    assignment.flags.writeable = False
    object.__setattr__(self, "assignment", assignment)
    object.__setattr__(self, "_records", records)
    return self


def _method_of(method: str, path: tuple[Any, ...], index: int) -> str:
    prefix, paths = path
    return method if paths is None else prefix + GEOMETRIC_PATHS[paths[index]]


def _optional_int(name: str, value: Any, minimum: int, default: int) -> int:
    return default if value is None else min(check_int(name, value, minimum), _LONG_MAX)


def _check_min_arc(min_arc: Any) -> float:
    expected = "None or a share of the turn in [0, 1]"
    if isinstance(min_arc, (bool, np.bool_, str)) or not isinstance(min_arc, (int, float, np.integer, np.floating)):
        raise TypeError(f"min_arc must be {expected}, not {type(min_arc).__name__}")
    share = as_float(min_arc, "min_arc", expected)
    if not 0.0 <= share <= 1.0:
        raise ValueError(f"min_arc must be {expected}, got {shown(min_arc)}")
    return share


def find(
    points: ArrayLike,
    *,
    threshold: float | None = None,
    min_points: int | None = None,
    max_circles: int | None = None,
    radius_range: tuple[float, float] | None = None,
    min_arc: float | None = None,
    max_trials: int | None = None,
    seed: SeedLike = None,
    refine: Literal["kasa", "pratt", "taubin", "hyper", "geometric", "lm"] | None = "geometric",
    weights: ArrayLike | None = None,
    nan_policy: Literal["raise", "omit", "propagate"] = "raise",
) -> FoundCircles:
    """Find every circle in a point set.

    Edges of coins or holes, stems in a slice of a scan, rings among clutter:
    each circle is returned with its own points, refitted on them; each point
    belongs to at most one circle, and no circle (k = 0) is a valid answer.

    The search runs in rounds over the points no circle has taken yet. A
    round draws samples of three nearby points (a point and two among its 8
    to 128 nearest) and ranks their circles by significance: the chance that
    clutter alone would put as many points in the circle's band, at the
    density counted in two side bands just inside and outside it, a Poisson
    tail (the band's points counted by 16 sectors of the turn, none above
    twice the median occupied one, so that a dense clump makes no circle).
    The best few are polished and the most significant is kept when that
    chance is below exp(-20) (about 2e-9) and it meets the bounds below; the
    search ends when three rounds in a row keep nothing. A global step then
    gives every point to the circle in whose band it lies closest, refits
    each circle, and drops circles whose own points no longer make them
    significant (a circle through arcs of two others) and circles most of
    whose points lie in the band of a circle with more (one circle found
    twice). Each circle's points finally get a ``refine`` fit.

    Parameters
    ----------
    points : array_like, shape (n, 2)
        As for :func:`fit`.
    threshold : float, optional
        The largest orthogonal distance of a circle's point, one number for
        all circles. None (the default) gives each circle its own, 3 times
        the noise of its points: circles of radius 5 and 50 in one scene may
        carry noise 10 times apart.
    min_points : int, optional
        The fewest points a circle keeps (default 6), on top of the
        significance test, never in its place.
    max_circles : int, optional
        At most this many circles (default: no limit).
    radius_range : (float, float), optional
        Circles with a radius outside (min, max) are not kept.
    min_arc : float, optional
        The share of the turn, in [0, 1], that a circle's points must cover
        (0.25 for a quarter), so that short, nearly straight runs are not
        taken for huge circles. Default: no bound.
    max_trials : int, optional
        Samples drawn at most over the whole search (default 100000).
    seed : None, int or numpy.random.Generator, optional
        As for :func:`fit_robust`; ``seed=found.seed`` replays a search bit
        for bit.
    refine : str or None, optional
        The fit of each circle's points, a method of :func:`fit` (default
        ``"geometric"``), or None to keep the polished algebraic circle (its
        ``stderr`` and ``cov`` are then NaN).
    weights : array_like, shape (n,), optional
        Inverse variances, finite and >= 0. A zero drops a point; the others
        count once in the search and with their weight in the refits.
    nan_policy : {"raise", "omit", "propagate"}, optional
        For NaN or infinity in ``points``: raise ``ValueError``, drop those
        rows (they belong to no circle), or return no circles with every row
        -1.

    Returns
    -------
    FoundCircles
        ``params`` (k, 3), one row per circle, most points first;
        ``assignment`` (n,) int64, the circle of each point (-1 for none);
        ``found[i]`` a :class:`CircleFit` with ``inliers`` over all n rows,
        ``stderr`` and ``arc``.

    Raises
    ------
    TypeError, ValueError
        For a bad argument, naming it.

    Examples
    --------
    >>> import numpy as np
    >>> from quirvel import circles
    >>> t = np.linspace(0, 6.2, 60)
    >>> ring = np.column_stack((np.cos(t), np.sin(t)))
    >>> found = circles.find(np.vstack((5 * ring + [1, 1], 3 * ring + [12, 1], 2 * ring + [1, 10])), seed=3)
    >>> print(len(found), np.bincount(found.assignment))
    3 [60 60 60]
    >>> print(found.params[np.argsort(found.params[:, 2])].round(6))
    [[ 1. 10.  2.]
     [12.  1.  3.]
     [ 1.  1.  5.]]
    """
    pts = as_points(points)
    band = 0.0 if threshold is None else check_positive("threshold", threshold, "None or a positive finite number")
    fewest = _optional_int("min_points", min_points, 3, 0)
    most = _optional_int("max_circles", max_circles, 1, _LONG_MAX)
    trials = _optional_int("max_trials", max_trials, 1, _MAX_TRIALS)
    low, high = (0.0, math.inf) if radius_range is None else check_radius_range(radius_range)
    arc = 0.0 if min_arc is None else _check_min_arc(min_arc)
    refit = "geometric" if refine is None else check_refine(refine)
    options = DEFAULT_OPTIONS[refit]
    check_choice("nan_policy", nan_policy, NAN_POLICIES)
    n = pts.shape[0]
    w = None if weights is None else check_weights(weights, n)
    key = resolve_seed(seed)

    search = _core.FindOptions(
        threshold=band, min_points=fewest, max_circles=most, radius_min=low, radius_max=high, min_arc=arc,
        max_trials=trials, key=key, refine=refine is not None,
    )
    assignment = np.full(n, -1, np.int64)
    # Under "omit" the core searches the finite rows alone and leaves the others in no circle.
    core = _core.find(pts, w, assignment, options, search, nan_policy == "omit")
    if isinstance(core, int):
        if nan_policy == "raise":
            raise_nonfinite(core)
        return _found(n, assignment, 0, (), key, refine, options, np.full(n, -1, np.int64))
    return _found(n, assignment, core.n_trials, core.circles, key, refine, options, assignment)


def _found(
    n: int, assignment: NDArray[np.int64], n_trials: int, records: tuple[Any, ...], key: int,
    refine: str | None, options: _core.FitOptions, rows: NDArray[np.int64],
) -> FoundCircles:
    k = len(records)
    geometric = refine is not None and options.method == GEOMETRIC
    if refine is None:
        method, paths = "find", None
    elif geometric:
        method, paths = "find+geometric", np.array([record.path for record in records], np.uint8)
    else:
        method, paths = "find+" + METHOD_NAMES[options.method], None
    want_cov = options.want_cov

    def column(name: str, dtype: Any) -> NDArray[Any]:
        return np.array([getattr(record, name) for record in records], dtype)

    center = np.array([(record.cx, record.cy) for record in records], np.float64).reshape(k, 2)
    stderr = np.array([(record.se_cx, record.se_cy, record.se_r) for record in records], np.float64).reshape(k, 3)
    cov = np.array([record.cov for record in records], np.float64).reshape(k, 3, 3) if want_cov else None
    inliers = np.equal(rows[None, :], np.arange(k, dtype=np.int64)[:, None])
    return _make_found(dict(
        center=center, radius=column("r", np.float64), rms=column("rms", np.float64),
        sigma=column("sigma", np.float64), stderr=stderr, cov=cov, n_points=column("n_points", np.int64),
        n_iter=column("n_iter", np.int32), converged=column("converged", np.bool_),
        status=column("status", np.uint8), labels=None, seed=key, inliers=inliers,
        n_trials=np.full(k, n_trials, np.int64), threshold=column("threshold", np.float64),
        method=method, path=("find+", paths), rows=(None, None, (k, n)),
        records=tuple(records), assignment=assignment,
    ))
