"""CircleFits: the circles of a batch as a struct of read-only arrays, and the
columns it gives to dicts and data frames."""

from __future__ import annotations

import operator
from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, Any, SupportsIndex, overload

import numpy as np

from ._options import GEOMETRIC_PATHS
from ._results import CircleFit, circle_points, fit_record
from ._status import Status

if TYPE_CHECKING:
    import pandas as _pandas  # type: ignore[import-untyped, import-not-found, unused-ignore]
    from numpy.typing import NDArray

__all__ = ["COLUMNS", "COV_COLUMNS", "STATUS_NAMES", "CircleFits"]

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


class CircleFits:
    """The circles of a batch, as a struct of read-only arrays, one entry per group.

    ``len(fits)`` is the number of groups; ``fits[i]`` is group i as a
    :class:`CircleFit`, and ``for f in fits`` goes through them; a slice, a
    bool mask or an index array (``fits[2:5]``, ``fits[fits.ok]``,
    ``fits[[0, 3]]``) gives those groups as a CircleFits.

    Attributes
    ----------
    params : ndarray, shape (k, 3)
        cx, cy, r per group.
    center, radius, rms, sigma, stderr, n_points, n_iter, converged
        Arrays of the fields of :class:`CircleFit`, one entry per group.
    cov : ndarray, shape (k, 3, 3), or None
        With ``return_cov=True``.
    status : ndarray of uint8, shape (k,)
        :class:`Status` values; ``ok`` marks status OK.
    ok : ndarray of bool, shape (k,)
        The groups with status OK.
    labels : ndarray or None
        The labels, ascending, for a batch given by labels.
    method : str
        The method asked for; ``fits[i].method`` says what ran.
    inliers : ndarray of bool, shape (n,), or None
        Per input row: did its group's robust fit keep it?
    n_trials, threshold, seed
        The robust fits' trials and thresholds per group, and the key.

    Methods
    -------
    points(n=100)
        (k, n, 2) points on every circle (NaN rows for groups with none).
    to_pandas()
        One row per group (imports pandas).
    to_dict()
        One list per column, for Arrow or Polars.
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

    def _position(self, index: int, what: str = "group") -> int:
        """index as a position in [0, k), counted from the end when negative."""
        k = len(self)
        position = index + k if index < 0 else index
        if not 0 <= position < k:
            raise IndexError(f"{what} index {index} out of range for {k} {what}s")
        return position

    def _one(self, index: int) -> CircleFit:
        index = self._position(index)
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
            method = prefix + GEOMETRIC_PATHS[path[index]]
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
