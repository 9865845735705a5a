"""The result of one circle fit in space: Circle3DFit."""

from __future__ import annotations

import math
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _core
from ._checks import as_points3
from ._results import CircleFit, frozen, make_fit, unit_circle
from ._status import STATUSES, Status

__all__ = ["Circle3DFit", "fit3d_record"]

_Fit3dRecord = _core.Fit3dRecord


def fit3d_record(**fields: Any) -> Any:
    """A Fit3dRecord (the core's result type) of the fields given, by name."""
    return _Fit3dRecord(tuple(fields[name] for name in _Fit3dRecord.__match_args__))


class Circle3DFit:
    """The result of one circle fit in space.

    The circle is the set of points ``center + radius * (cos t * basis[0] +
    sin t * basis[1])``. Read-only, arrays made on first access; two results
    compare equal only when they are the same object (compare ``to_dict()``
    for values).

    Attributes
    ----------
    center : ndarray, shape (3,)
        The circle's center.
    normal : ndarray, shape (3,)
        The unit normal of its plane, the one whose component largest in
        magnitude is positive.
    radius : float
        Its radius.
    basis : ndarray, shape (2, 3)
        The in-plane axes, ``basis[0] × basis[1] = normal``.
    rms, plane_rms : float
        The RMS of the true 3-D distances, and of the heights above the plane.
    center_stderr : ndarray, shape (3,)
        First-order standard errors of the center.
    radius_stderr : float
        Of the radius (0 for a known radius).
    normal_stderr : float
        The root-mean-square angle between fitted and true normal, radians.
    in_plane : CircleFit
        The fit in the plane's coordinates ``points @ basis.T``.
    status : Status
        How the fit ended.
    n_points, n_iter, method
        As for :class:`CircleFit`.
    inliers, n_trials, seed, threshold
        For a robust fit.

    Methods
    -------
    residuals(points)
        The 3-D distances of any points from the circle.
    points(n=100)
        n points evenly spaced on the circle, shape (n, 3).
    to_dict()
        The fields as plain Python values.
    """

    # _core: the core's Fit3dRecord; _method: what ran; _plane: (the
    # in-plane fit's method, inliers), from which and the record's in-plane
    # FitRecord in_plane is made on first access; _cache: arrays
    # made so far.
    __slots__ = ("_core", "_method", "_plane", "_in_plane", "_cache", "_robust")

    _core: Any
    _method: str
    _plane: tuple[Any, ...]
    _in_plane: CircleFit
    _cache: dict[str, NDArray[np.float64]]
    # (n_trials, seed, threshold) of a consensus fit, else None.
    _robust: tuple[int, int, float] | None

    def __init__(self) -> None:
        raise TypeError("Circle3DFit is made by quirvel.circles.fit_3d, not directly")

    @classmethod
    def _from_core(
        cls,
        core: Any,
        method: str,
        plane_method: str,
        *,
        inliers: NDArray[np.bool_] | None = None,
        robust: tuple[int, int, float] | None = None,
    ) -> Circle3DFit:
        """Wraps a Fit3dRecord (see binding_3d.cpp)."""
        self = object.__new__(cls)
        self._core = core
        self._method = method
        self._plane = (plane_method, inliers)
        self._cache = {}
        self._robust = robust
        return self

    def _array(self, key: str, shape: tuple[int, ...] | None = None) -> NDArray[np.float64]:
        try:
            return self._cache[key]
        except KeyError:
            array = self._cache[key] = frozen(getattr(self._core, key), shape)
            return array

    @property
    def center(self) -> NDArray[np.float64]:
        """Center (x, y, z), shape (3,); NaN when no circle was found."""
        return self._array("center")

    @property
    def normal(self) -> NDArray[np.float64]:
        """Unit normal of the circle's plane, shape (3,). Its sign: the
        component largest in magnitude (the first of equal ones) is positive."""
        return self._array("normal")

    @property
    def radius(self) -> float:
        """Radius; NaN when no circle was found."""
        return self._core.radius  # type: ignore[no-any-return]

    @property
    def rms(self) -> float:
        """sqrt(sum(w d^2) / sum(w)) with d the true 3-D distance of a point
        from the circle, d^2 = h^2 + (rho - radius)^2 (h its height above the
        plane, rho its distance from the axis); the user's weights only."""
        return self._core.rms  # type: ignore[no-any-return]

    @property
    def plane_rms(self) -> float:
        """sqrt(sum(w h^2) / sum(w)): how far the points are from the circle's plane."""
        return self._core.plane_rms  # type: ignore[no-any-return]

    @property
    def basis(self) -> NDArray[np.float64]:
        """Orthonormal in-plane axes, shape (2, 3), with basis[0] x basis[1] =
        normal. ``points @ basis.T`` are the coordinates of ``in_plane``."""
        return self._array("basis", (2, 3))

    @property
    def in_plane(self) -> CircleFit:
        """The 2-D fit in the plane, in the coordinates ``points @ basis.T``,
        with its covariance, stderr and arc. With ``refine_3d=True`` it is the
        refinement's start, fitted in the plane of the points' scatter."""
        try:
            return self._in_plane
        except AttributeError:
            pass
        method, inliers = self._plane
        flat = self._core.in_plane
        self._in_plane = make_fit(flat, method, None if inliers is None else (inliers, None, None))
        return self._in_plane

    @property
    def inliers(self) -> NDArray[np.bool_] | None:
        """Which points count as inliers, shape (n,): for robust fits (within
        ``threshold`` of the circle that the fit ended with) and for
        ``loss="tukey"`` (zero final weight in the plane means outlier);
        otherwise None."""
        return self._plane[1]  # type: ignore[no-any-return]

    @property
    def n_trials(self) -> int | None:
        """Samples drawn by a robust fit; None for other fits."""
        return None if self._robust is None else self._robust[0]

    @property
    def seed(self) -> int | None:
        """The sampler's key of a robust fit (pass it as ``seed`` to replay);
        None for other fits."""
        return None if self._robust is None else self._robust[1]

    @property
    def threshold(self) -> float | None:
        """The inlier band of a robust fit, given or found from the data
        (NaN when no sample gave a circle); None for other fits."""
        return None if self._robust is None else self._robust[2]

    @property
    def center_stderr(self) -> NDArray[np.float64]:
        """First-order standard errors of the center's x, y and z, shape (3,);
        NaN with 3 points or fewer."""
        return self._array("center_stderr")

    @property
    def radius_stderr(self) -> float:
        """First-order standard error of the radius."""
        return self._core.radius_stderr  # type: ignore[no-any-return]

    @property
    def normal_stderr(self) -> float:
        """First-order standard error of the normal's direction: the
        root-mean-square angle between the fitted and the true normal, radians."""
        return self._core.normal_stderr  # type: ignore[no-any-return]

    @property
    def n_points(self) -> int:
        """Points (with positive weight) that entered the fit."""
        return self._core.n_points  # type: ignore[no-any-return]

    @property
    def n_iter(self) -> int:
        """Iterations of the 3-D refinement (0 without ``refine_3d``); the
        in-plane fit's are ``in_plane.n_iter``."""
        return self._core.n_iter  # type: ignore[no-any-return]

    @property
    def status(self) -> Status:
        """How the fit ended: the in-plane fit's status, the degenerate case,
        or MAX_ITER when the 3-D refinement hit its limit."""
        status: Status = STATUSES[self._core.status]
        return status

    @property
    def method(self) -> str:
        """What ran: the in-plane fit's method (``"hyper+lm"``, ``"kasa"``, ...),
        with ``"+lm3d"`` after a 3-D refinement."""
        return self._method

    def points(self, n: int = 100) -> NDArray[np.float64]:
        """n points evenly spaced on the fitted circle, shape (n, 3):
        ``center + radius * (cos t * basis[0] + sin t * basis[1])`` at
        t = 2 pi i / n; NaN when there is no circle, infinity for a point
        beyond the double range."""
        cos, sin = unit_circle(n)
        basis = self.basis
        with np.errstate(over="ignore"):
            return self.center + self.radius * (np.outer(cos, basis[0]) + np.outer(sin, basis[1]))

    def residuals(self, points: ArrayLike) -> NDArray[np.float64]:
        """True 3-D distances of ``points`` (n, 3) from this circle, shape (n,)."""
        pts = as_points3(points)
        center = self.center
        normal = self.normal
        with np.errstate(over="ignore", invalid="ignore"):
            q = pts - center
            largest = float(np.max(np.abs(q), initial=0.0))
            # NaN fails both comparisons and takes the careful way too.
            if largest == 0.0 or 2.0**-200 <= largest <= 2.0**200:
                h = q @ normal
                rho = np.sqrt(np.maximum(np.einsum("ij,ij->i", q, q) - h * h, 0.0))
                return np.hypot(h, rho - self.radius)  # type: ignore[no-any-return]
            return _distances_scaled(pts, q, center, normal, self.radius)

    def to_dict(self) -> dict[str, Any]:
        """The values as plain Python objects, ready for json, pandas or Arrow:
        center, normal (lists of 3), radius, rms, plane_rms, basis (2 lists of
        3), center_stderr, radius_stderr, normal_stderr, n_points, n_iter,
        status (a Status, an int), status_name (its name, a str), method,
        in_plane (its own to_dict()), and
        n_trials, seed and threshold (None but for robust fits)."""
        core = self._core
        basis = core.basis
        return {
            "center": list(core.center),
            "normal": list(core.normal),
            "radius": core.radius,
            "rms": core.rms,
            "plane_rms": core.plane_rms,
            "basis": [list(basis[0:3]), list(basis[3:6])],
            "center_stderr": list(core.center_stderr),
            "radius_stderr": core.radius_stderr,
            "normal_stderr": core.normal_stderr,
            "n_points": core.n_points,
            "n_iter": core.n_iter,
            "status": self.status,
            "status_name": self.status.name,
            "method": self._method,
            "in_plane": self.in_plane.to_dict(),
            "n_trials": self.n_trials,
            "seed": self.seed,
            "threshold": self.threshold,
        }

    def __repr__(self) -> str:
        c, n = self._core.center, self._core.normal
        return (
            f"Circle3DFit(center=({c[0]:.6g}, {c[1]:.6g}, {c[2]:.6g}), normal=({n[0]:.4g}, {n[1]:.4g}, {n[2]:.4g}), "
            f"radius={self._core.radius:.6g}, rms={self._core.rms:.3g}, n_points={self._core.n_points}, "
            f"status={self.status.name}, method={self._method!r})"
        )

    def __reduce__(self) -> tuple[Any, ...]:
        method, inliers = self._plane
        return (_rebuild, (self._core, self._method, method, inliers, self._robust))


def _distances_scaled(
    pts: NDArray[np.float64], q: NDArray[np.float64], center: NDArray[np.float64],
    normal: NDArray[np.float64], radius: float,
) -> NDArray[np.float64]:
    """The 3-D distances of pts (q = pts - center) from the circle, each row
    scaled on its own, for rows far from order one whose squares would over-
    or underflow. Called under np.errstate(over="ignore", invalid="ignore").

    Each row's differences are scaled by a power of two (exact) to below 1,
    and its distance scaled back, which may reach 2**1024 (so ldexp, not a
    float scale): a distance beyond the float range is infinity. A row's
    scale is its own, so that another row's NaN or size never spoils it. A
    row with infinity is infinitely far from the circle (with NaN too, as
    hypot and the distances in the plane have it); one with NaN only, NaN."""
    size = np.max(np.abs(q), axis=1)
    halved = np.isinf(size) & np.isfinite(pts).all(axis=1) & bool(np.isfinite(center).all())
    if halved.any():
        # The differences overflowed: in halves (exact) they do not.
        q[halved] = pts[halved] * 0.5 - center * 0.5
        size[halved] = np.max(np.abs(q[halved]), axis=1)
    # The radius sets the scale too: a point near the center of a large
    # circle is about a radius away. frexp gives exponent 0 for infinity and
    # NaN: those rows stay as they are.
    shift = np.frexp(np.fmax(size, np.where(halved, radius * 0.5, radius)))[1]
    q = np.ldexp(q, -shift[:, None])
    shift += halved
    h = q @ normal
    rho = np.sqrt(np.maximum(np.einsum("ij,ij->i", q, q) - h * h, 0.0))
    out = np.ldexp(np.hypot(h, rho - np.ldexp(radius, -shift)), shift)
    if math.isfinite(radius) and np.isfinite(center).all():
        out[np.isinf(pts).any(axis=1)] = math.inf
    return out  # type: ignore[no-any-return]


def _rebuild(
    core: tuple[Any, ...], method: str, plane_method: str, inliers: NDArray[np.bool_] | None,
    robust: tuple[int, int, float] | None = None,
) -> Circle3DFit:
    return Circle3DFit._from_core(core, method, plane_method, inliers=inliers, robust=robust)
