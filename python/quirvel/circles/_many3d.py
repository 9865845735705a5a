"""Many circles in space in one call: fit_many_3d and its struct-of-arrays result Circle3DFits."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Literal

import numpy as np

from . import _core
from ._checks import CONFIDENCE, GEOMETRIC, MAX_ITER, MAX_TRIALS, TOL, TUKEY, as_points3, check_choice, raise_nonfinite
from ._fits import STATUS_NAMES
from ._many import resolve_groups
from ._options import BATCH_NAN_POLICIES, GEOMETRIC_PATHS, check_threads, consensus_options, fit_options
from ._results import unit_circle
from ._status import Status
from ._seed import SeedLike

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

__all__ = ["Circle3DFits", "fit_many_3d"]


def fit_many_3d(
    points: ArrayLike,
    offsets: ArrayLike | None = None,
    *,
    labels: ArrayLike | None = None,
    method: Literal["kasa", "pratt", "taubin", "hyper", "geometric", "lm"] = "geometric",
    weights: ArrayLike | None = None,
    loss: Literal["linear", "huber", "soft_l1", "cauchy", "arctan", "tukey"] = "linear",
    f_scale: float | Literal["mad"] = "mad",
    radius: float | None = None,
    refine_3d: bool = False,
    robust: Literal["ransac", "msac", "lmeds"] | None = None,
    threshold: float | None = None,
    max_trials: int = MAX_TRIALS,
    confidence: float = CONFIDENCE,
    seed: SeedLike = None,
    nan_policy: Literal["propagate", "omit", "raise"] = "propagate",
    threads: int | None = None,
) -> Circle3DFits:
    """Fit one circle in space to each group of points, on every core.

    Groups come as for :func:`fit_many`, in three dimensions: a list of k
    (m, 3) arrays of any lengths, ``offsets`` (k + 1,) CSR style, ``labels``
    (n,) in any order (results in ascending label order), or points of shape
    (k, m, 3).

    Parameters
    ----------
    points : array_like or list of array_like
        As for :func:`fit_many`, with three columns.
    offsets, labels
        As for :func:`fit_many`.
    method, weights, loss, f_scale, radius, refine_3d, robust, threshold, max_trials, confidence, seed
        As for :func:`fit_3d`; with ``robust=`` group i samples from (seed, i).
    nan_policy, threads
        As for :func:`fit_many`.

    Returns
    -------
    Circle3DFits
        One entry per group; each group's values are those of :func:`fit_3d`
        on its rows. A group never raises: degenerate points, NaN and no
        consensus give NaN values and the group's ``status``.

    Raises
    ------
    TypeError, ValueError
        For malformed arguments.

    Examples
    --------
    >>> import numpy as np
    >>> from quirvel import circles
    >>> t = np.linspace(0, 6, 30)
    >>> ring = np.column_stack((np.cos(t), np.sin(t), np.zeros(30)))
    >>> fits = circles.fit_many_3d(np.stack((ring, 2 * ring)))
    >>> print(fits.radius.round(6))
    [1. 2.]
    """
    pts, bounds, label_array, shape3, w = resolve_groups(
        points, offsets, labels, weights, 3, as_points3, "fit_many_3d"
    )
    n = pts.shape[0]
    # The in-plane covariance gives the center's standard errors.
    options = fit_options(method, loss, f_scale, radius, None, MAX_ITER, TOL, True)
    if type(refine_3d) is not bool:
        if not isinstance(refine_3d, np.bool_):
            raise TypeError(f"refine_3d must be True or False, not {type(refine_3d).__name__}")
        refine_3d = bool(refine_3d)
    if refine_3d and options.loss != 0:
        raise ValueError(f"refine_3d=True needs loss='linear'; got {loss!r}")
    consensus = consensus_options(robust, threshold, max_trials, confidence, seed)
    policy = check_choice("nan_policy", nan_policy, BATCH_NAN_POLICIES)
    if policy == "raise":
        bad = ~np.isfinite(pts).all(axis=1)
        if bad.any():
            raise_nonfinite(int(np.argmax(bad)))
    count = check_threads(threads)

    order = None
    group_labels = None
    if label_array is not None:
        order = np.empty(n, np.int64)
        bounds = np.frombuffer(_core.group_labels(label_array, order), np.int64)
        group_labels = label_array[order[bounds[:-1]]]
    assert bounds is not None
    k = bounds.size - 1

    fields: dict[str, Any] = {
        "center": np.empty((k, 3)), "normal": np.empty((k, 3)), "basis": np.empty((k, 2, 3)),
        "radius": np.empty(k), "rms": np.empty(k), "plane_rms": np.empty(k),
        "center_stderr": np.empty((k, 3)), "radius_stderr": np.empty(k), "normal_stderr": np.empty(k),
        "n_points": np.empty(k, np.int64), "n_iter": np.empty(k, np.int32), "status": np.empty(k, np.uint8),
    }
    path = np.empty(k, np.uint8)
    n_trials = np.empty(k, np.int64) if consensus is not None else None
    band = np.empty(k) if consensus is not None else None
    inliers: NDArray[np.bool_] | None = np.zeros(n, np.bool_) if consensus is not None or options.loss == TUKEY else None
    outputs = {**fields, "path": path, "n_trials": n_trials, "threshold": band, "inliers": inliers}
    _core.fit_many_3d(pts, bounds, order, w, options, refine_3d, consensus, 1 if policy == "omit" else 0, count,
                      outputs)
    del order

    if inliers is not None and shape3 is not None:
        inliers = inliers.reshape(shape3)
    name = "geometric" if method == "lm" else str(method)
    prefix = "" if consensus is None else f"{robust}+"
    suffix = "+lm3d" if refine_3d else ""
    return Circle3DFits._make(
        **fields, labels=group_labels, seed=None if consensus is None else consensus.key, inliers=inliers,
        n_trials=n_trials, threshold=band, method=prefix + name + suffix,
        path=(prefix, suffix, path if options.method == GEOMETRIC else None),
    )


class Circle3DFits:
    """The circles in space of a batch, as a struct of read-only arrays, one entry per group.

    The fields mean what :class:`Circle3DFit`'s do, one entry per group;
    ``len(fits)`` is the number of groups.

    Attributes
    ----------
    center, normal : ndarray, shape (k, 3)
    basis : ndarray, shape (k, 2, 3)
    radius, rms, plane_rms, radius_stderr, normal_stderr : ndarray, shape (k,)
    center_stderr : ndarray, shape (k, 3)
    n_points, n_iter, status : ndarray, shape (k,)
    ok : ndarray of bool, shape (k,)
        The groups with status OK.
    labels, inliers, n_trials, threshold, seed, method
        As for :class:`CircleFits`.

    Methods
    -------
    points(n=100)
        (k, n, 3) points on every circle.
    method_of(i)
        What ran for group i.
    to_dict()
        One list per column.
    """

    __slots__ = ("center", "normal", "basis", "radius", "rms", "plane_rms", "center_stderr", "radius_stderr",
                 "normal_stderr", "n_points", "n_iter", "status", "labels", "seed", "inliers", "n_trials",
                 "threshold", "method", "_path")

    center: NDArray[np.float64]
    """Centers, (k, 3); NaN for a group with no circle."""
    normal: NDArray[np.float64]
    """Unit normals, (k, 3)."""
    basis: NDArray[np.float64]
    """In-plane axes, (k, 2, 3)."""
    radius: NDArray[np.float64]
    """Radii, (k,)."""
    rms: NDArray[np.float64]
    """RMS true 3-D distance of each group's points, (k,)."""
    plane_rms: NDArray[np.float64]
    """RMS height of each group's points above its circle's plane, (k,)."""
    center_stderr: NDArray[np.float64]
    """First-order standard errors of the centers, (k, 3)."""
    radius_stderr: NDArray[np.float64]
    """First-order standard errors of the radii, (k,)."""
    normal_stderr: NDArray[np.float64]
    """First-order standard errors of the normals' directions, radians, (k,)."""
    n_points: NDArray[np.int64]
    """Points that entered each group's fit, (k,)."""
    n_iter: NDArray[np.int32]
    """Iterations of each group's 3-D refinement, (k,)."""
    status: NDArray[np.uint8]
    """Each group's Status value, (k,)."""
    labels: NDArray[np.int64] | None
    """The label of each group, ascending, when the batch was given labels; else None."""
    seed: int | None
    """The sampler's key of a robust batch (group i samples with (seed, i)); else None."""
    inliers: NDArray[np.bool_] | None
    """Per input row ((n,), or (k, m) for (k, m, 3) points): whether its group's
    fit kept it; for robust batches and loss="tukey", else None."""
    n_trials: NDArray[np.int64] | None
    """Samples drawn per group, (k,), for robust batches; else None."""
    threshold: NDArray[np.float64] | None
    """The inlier band of each group, (k,), for robust batches; else None."""
    method: str
    """The method asked for, e.g. "geometric" or "msac+geometric+lm3d"."""
    _path: tuple[Any, ...]

    def __init__(self) -> None:
        raise TypeError("Circle3DFits is made by quirvel.circles.fit_many_3d, not directly")

    @classmethod
    def _make(cls, **fields: Any) -> Circle3DFits:
        self = object.__new__(cls)
        for name, value in fields.items():
            if isinstance(value, np.ndarray):
                value.flags.writeable = False
            object.__setattr__(self, "_path" if name == "path" else name, value)
        return self

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError(f"Circle3DFits is read-only; cannot set {name!r}")

    def __reduce__(self) -> tuple[Any, ...]:
        fields = {name.lstrip("_"): getattr(self, name) for name in self.__slots__}
        return (_rebuild, (fields,))

    def __len__(self) -> int:
        return int(self.radius.shape[0])

    def method_of(self, i: int) -> str:
        """What ran for group i, e.g. "msac+hyper+lm+lm3d"."""
        prefix, suffix, path = self._path
        status = int(self.status[i])
        if path is None or status > Status.MAX_ITER:
            return self.method
        return f"{prefix}{GEOMETRIC_PATHS[path[i]]}{suffix}"

    @property
    def ok(self) -> NDArray[np.bool_]:
        """(k,) bool: the groups whose status is OK."""
        return np.equal(self.status, Status.OK)

    def points(self, n: int = 100) -> NDArray[np.float64]:
        """n points evenly spaced on each group's circle, shape (k, n, 3), as
        Circle3DFit.points; NaN rows for a group with no circle."""
        cos, sin = unit_circle(n)
        ring = cos[:, None] * self.basis[:, None, 0, :] + sin[:, None] * self.basis[:, None, 1, :]
        with np.errstate(over="ignore"):
            return self.center[:, None, :] + self.radius[:, None, None] * ring

    def to_dict(self) -> dict[str, NDArray[Any]]:
        """Column name -> (k,) array: cx, cy, cz, nx, ny, nz, r, rms,
        plane_rms, se_cx, se_cy, se_cz, se_r, se_normal, n_points, n_iter,
        status, status_name (the Status names, as str objects), and label
        when the batch had labels."""
        columns: dict[str, NDArray[Any]] = {}
        if self.labels is not None:
            columns["label"] = self.labels
        columns.update(
            cx=self.center[:, 0], cy=self.center[:, 1], cz=self.center[:, 2],
            nx=self.normal[:, 0], ny=self.normal[:, 1], nz=self.normal[:, 2], r=self.radius, rms=self.rms,
            plane_rms=self.plane_rms, se_cx=self.center_stderr[:, 0], se_cy=self.center_stderr[:, 1],
            se_cz=self.center_stderr[:, 2], se_r=self.radius_stderr, se_normal=self.normal_stderr,
            n_points=self.n_points, n_iter=self.n_iter, status=self.status,
            status_name=np.array(STATUS_NAMES, dtype=object)[self.status],
        )
        return columns

    def __repr__(self) -> str:
        k = len(self)
        ok = int(np.count_nonzero(self.ok))
        return f"Circle3DFits({k} circles, {ok} ok, method={self.method!r})"


def _rebuild(fields: dict[str, Any]) -> Circle3DFits:
    return Circle3DFits._make(**fields)
