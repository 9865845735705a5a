"""What a fit returns: CircleFit and the arc it covers (Status and the errors live in _status)."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np

from . import _core
from ._checks import check_int
from ._residuals import residuals
from ._status import STATUSES, Status

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

__all__ = ["Arc", "CircleFit"]


class Arc(NamedTuple):
    """The angular extent of the points about the fitted center.

    Attributes
    ----------
    start : float
        The angle of the first point going counter-clockwise, radians, in
        [-π, π].
    end : float
        ``start`` plus the angle the points cover (may exceed π).
    fraction : float
        The share of the full turn the points cover, in [0, 1): the turn
        less its largest empty gap.

    Examples
    --------
    >>> import numpy as np
    >>> from quirvel import circles
    >>> t = np.linspace(0.5, 2.0, 10)
    >>> circles.fit(np.column_stack((np.cos(t), np.sin(t)))).arc
    Arc(start=0.5, end=2, fraction=0.2387)
    """

    start: float
    """Angle of the first point going counter-clockwise, in radians, in [-pi, pi]."""
    end: float
    """start plus the angle the points cover, in radians (may exceed pi)."""
    fraction: float
    """Share of the full turn the points cover, in [0, 1): the turn less its largest empty gap."""

    def __repr__(self) -> str:
        # Four digits, as a result's one-line repr; the fields keep every bit.
        return f"Arc(start={self.start:.4g}, end={self.end:.4g}, fraction={self.fraction:.4g})"


_FitRecord = _core.FitRecord
_NAN = math.nan


def fit_record(**fields: Any) -> Any:
    """A FitRecord (the core's result type) of the fields given, by name; the
    others NaN, None, 0 or False (status OK)."""
    return _FitRecord(**fields)


def nonfinite_record(n: int) -> Any:
    """The record of a fit whose points held NaN or infinity, with ``nan_policy="propagate"``."""
    return fit_record(cov=(_NAN,) * 9, n_points=n, status=int(Status.NONFINITE))


def frozen(values: Any, shape: tuple[int, ...] | None = None) -> NDArray[np.float64]:
    array = np.array(values, dtype=np.float64)
    if shape is not None:
        array = array.reshape(shape)
    array.flags.writeable = False
    return array


def unit_circle(n: Any) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """cos t and sin t at the n angles t = 2 pi i / n, i = 0 .. n - 1; n an int >= 1."""
    count = check_int("n", n, 1)
    angle = np.arange(count) * (2.0 * np.pi / count)
    return np.cos(angle), np.sin(angle)


def circle_points(center: NDArray[np.float64], radius: Any, n: Any) -> NDArray[np.float64]:
    """n points evenly spaced on circles: center (..., 2) and radius (...)
    give (..., n, 2); NaN in a center or radius makes that circle's rows NaN,
    and a point beyond the double range is infinity."""
    cos, sin = unit_circle(n)
    r = np.asarray(radius, dtype=np.float64)[..., None]
    with np.errstate(over="ignore"):
        return np.stack((center[..., 0:1] + r * cos, center[..., 1:2] + r * sin), axis=-1)


class CircleFit:
    """The result of one circle fit in the plane.

    Read-only: its fields are properties, its arrays are not writeable and
    are made on first access. Two results compare equal only when they are
    the same object: compare ``params`` or ``to_dict()`` for values.

    Attributes
    ----------
    center : ndarray, shape (2,)
        (cx, cy); NaN when there is no circle.
    radius : float
        The radius; NaN when there is no circle.
    params : ndarray, shape (3,)
        (cx, cy, r) as one array.
    rms : float
        √(Σw·d²/Σw), d the orthogonal distance of each point used.
    sigma : float
        √(Σw·d²/(n − 3)) (n − 2 with a known radius): the noise estimate
        behind ``cov``.
    cov : ndarray, shape (3, 3)
        The covariance of (cx, cy, r), σ²(JᵀWJ)⁻¹ at the fitted circle.
    stderr : ndarray, shape (3,)
        The root of ``cov``'s diagonal: standard errors of cx, cy and r.
    n_points, n_iter : int
        The points used; the accepted steps of the fit.
    converged : bool
        False when the fit reached ``max_iter``.
    status : Status
        How the fit ended; ``OK`` and ``MAX_ITER`` carry a circle.
    method : str
        What ran, such as ``"hyper+lm"`` or ``"msac+hyper+lm"``.
    arc : Arc or None
        The angles the points cover about the center.
    inliers : ndarray of bool, shape (n,), or None
        The points a robust fit or ``loss="tukey"`` kept.
    n_trials : int
        Samples a robust fit drew (0 otherwise).
    seed : int or None
        The key that replays a robust fit.
    threshold : float
        The inlier threshold a robust fit used, given or found; NaN otherwise.

    Methods
    -------
    residuals(points)
        Signed distances of any points from the circle.
    points(n=100)
        n points evenly spaced on the circle, shape (n, 2).
    to_dict()
        The fields as plain Python values.
    """

    # _core: the core's FitRecord (its threshold that of a robust fit);
    # _method: what ran; _extra: None or (inliers, n_trials, seed). The other
    # slots are caches, filled on first access.
    __slots__ = ("_core", "_method", "_extra", "_center", "_stderr", "_cov", "_params", "_arc")

    _core: Any
    _method: str
    _extra: tuple[Any, ...] | None
    _center: NDArray[np.float64]
    _stderr: NDArray[np.float64]
    _cov: NDArray[np.float64] | None
    _params: NDArray[np.float64]
    _arc: Arc | None

    def __init__(self) -> None:
        raise TypeError("CircleFit is made by quirvel.circles' fits, not directly")

    @classmethod
    def _from_core(
        cls,
        core: Any,
        method: str,
        *,
        inliers: NDArray[np.bool_] | None = None,
        n_trials: int | None = None,
        seed: int | None = None,
    ) -> CircleFit:
        """Wraps a FitRecord (see binding.hpp's make_fit_result, or
        fit_record). ``inliers`` must be read-only already."""
        if inliers is None and n_trials is None and seed is None:
            return make_fit(core, method, None)
        return make_fit(core, method, (inliers, n_trials, seed))

    @property
    def center(self) -> NDArray[np.float64]:
        """Center (cx, cy), shape (2,); NaN when no circle was found."""
        try:
            return self._center
        except AttributeError:
            core = self._core
            self._center = frozen((core.cx, core.cy))
            return self._center

    @property
    def radius(self) -> float:
        """Radius; NaN when no circle was found."""
        return self._core.r  # type: ignore[no-any-return]

    @property
    def rms(self) -> float:
        """sqrt(sum(w d^2) / sum(w)) over the points used, d the orthogonal distance."""
        return self._core.rms  # type: ignore[no-any-return]

    @property
    def sigma(self) -> float:
        """The noise estimate behind ``cov``: sqrt(sum(w d^2) / (n_points - p)),
        p = 3 (2 when the radius was given); NaN when n_points <= p."""
        return self._core.sigma  # type: ignore[no-any-return]

    @property
    def stderr(self) -> NDArray[np.float64]:
        """Standard errors of (cx, cy, r), shape (3,): the root of ``cov``'s diagonal."""
        try:
            return self._stderr
        except AttributeError:
            core = self._core
            self._stderr = frozen((core.se_cx, core.se_cy, core.se_r))
            return self._stderr

    @property
    def cov(self) -> NDArray[np.float64] | None:
        """Covariance of (cx, cy, r), shape (3, 3): sigma^2 (J^T W J)^-1 at the
        fitted circle; None for a batch that was run without it."""
        try:
            return self._cov
        except AttributeError:
            cov = self._core.cov
            self._cov = None if cov is None else frozen(cov, (3, 3))
            return self._cov

    @property
    def params(self) -> NDArray[np.float64]:
        """(cx, cy, r) as one array, shape (3,)."""
        try:
            return self._params
        except AttributeError:
            core = self._core
            self._params = frozen((core.cx, core.cy, core.r))
            return self._params

    @property
    def n_points(self) -> int:
        """Points (with positive weight) that entered the fit."""
        return self._core.n_points  # type: ignore[no-any-return]

    @property
    def n_iter(self) -> int:
        """Iterations of the iterative stage (0 for an algebraic fit)."""
        return self._core.n_iter  # type: ignore[no-any-return]

    @property
    def converged(self) -> bool:
        """True when the fit met its tolerance (status OK)."""
        return self._core.converged  # type: ignore[no-any-return]

    @property
    def status(self) -> Status:
        """How the fit ended."""
        status: Status = STATUSES[self._core.status]
        return status

    @property
    def method(self) -> str:
        """What ran: ``"hyper+lm"``, ``"hyper+lm+chernov-lesort"``, ``"init+lm"``,
        ``"kasa+lm"`` (a redescending loss whose run from the Kasa fit won), ``"kasa"``, ..."""
        return self._method

    @property
    def arc(self) -> Arc | None:
        """The angular extent of the points about the center (points of zero
        weight left out, and a robust fit's outliers); None when there is no
        center or the result comes from a batch. Found by the fit itself, from
        the points it fitted."""
        try:
            return self._arc
        except AttributeError:
            pass
        core = self._core
        arc = None if math.isnan(core.arc_fraction) else Arc(core.arc_start, core.arc_end, core.arc_fraction)
        self._arc = arc
        return arc

    @property
    def inliers(self) -> NDArray[np.bool_] | None:
        """Which points count as inliers, shape (n,): for robust fits and for
        ``loss="tukey"`` (zero final weight means outlier); otherwise None."""
        extra = self._extra
        return None if extra is None else extra[0]

    @property
    def n_trials(self) -> int | None:
        """Samples drawn by a robust fit; None for other fits."""
        extra = self._extra
        return None if extra is None else extra[1]

    @property
    def seed(self) -> int | None:
        """The sampler's key of a robust fit (pass it as ``seed`` to replay);
        None for other fits."""
        extra = self._extra
        return None if extra is None else extra[2]

    def points(self, n: int = 100) -> NDArray[np.float64]:
        """n points evenly spaced on the fitted circle, shape (n, 2), the
        first at angle 0 (cx + r, cy), counter-clockwise; NaN when there is
        no circle. An overlay is one line: ``plt.fill(*fit.points().T, fill=False)``
        or ``cv2.polylines(image, [fit.points().round().astype(np.int32)], True, color)``."""
        return circle_points(self.center, self.radius, n)

    @property
    def threshold(self) -> float:
        """The inlier threshold a robust fit used, given or found from the
        data; NaN for other fits, for a robust fit of at most 5 points without
        a threshold (fitted whole) and when none was found."""
        return self._core.threshold  # type: ignore[no-any-return]

    def residuals(self, points: ArrayLike) -> NDArray[np.float64]:
        """Signed orthogonal distances of ``points`` from this circle (positive outside)."""
        return residuals(points, self.center, self.radius)

    def to_dict(self) -> dict[str, Any]:
        """The values as plain Python objects, ready for json, pandas or Arrow:
        cx, cy, r, rms, sigma, se_cx, se_cy, se_r, cov (nested lists or None),
        n_points, n_iter, converged, status (a Status, an int), status_name (its
        name, a str), method, arc (a dict or None), n_trials, seed and threshold."""
        core = self._core
        cov = core.cov
        arc = self.arc
        return {
            "cx": core.cx,
            "cy": core.cy,
            "r": core.r,
            "rms": core.rms,
            "sigma": core.sigma,
            "se_cx": core.se_cx,
            "se_cy": core.se_cy,
            "se_r": core.se_r,
            "cov": None if cov is None else [list(cov[0:3]), list(cov[3:6]), list(cov[6:9])],
            "n_points": core.n_points,
            "n_iter": core.n_iter,
            "converged": core.converged,
            "status": self.status,
            "status_name": self.status.name,
            "method": self._method,
            "arc": None if arc is None else arc._asdict(),
            "n_trials": self.n_trials,
            "seed": self.seed,
            "threshold": self.threshold,
        }

    def __repr__(self) -> str:
        core = self._core
        return (
            f"CircleFit(center=({core.cx:.6g}, {core.cy:.6g}), radius={core.r:.6g}, "
            f"rms={core.rms:.3g}, n_points={core.n_points}, status={self.status.name}, "
            f"method={self._method!r})"
        )

    def __reduce__(self) -> tuple[Any, ...]:
        extra = self._extra or (None,) * 3
        keys = ("inliers", "n_trials", "seed")
        return (_rebuild, (self._core, self._method, dict(zip(keys, extra))))


_new = object.__new__


def make_fit(core: Any, method: str, extra: tuple[Any, ...] | None) -> CircleFit:
    """CircleFit._from_core without its keywords, for the fits' own hot path;
    extra is None or (inliers, n_trials, seed)."""
    self: CircleFit = _new(CircleFit)
    self._core = core
    self._method = method
    self._extra = extra
    return self


def _rebuild(core: Any, method: str, extra: dict[str, Any]) -> CircleFit:
    return CircleFit._from_core(core, method, **extra)
