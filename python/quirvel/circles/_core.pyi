# The native core of quirvel.circles; the facade is its only caller.
from typing import Any

def first_nonfinite(points: Any, /) -> int: ...
def fit(points: Any, weights: Any, inliers: Any, options: tuple[Any, ...], /) -> tuple[Any, ...] | int: ...
def residuals(points: Any, cx: float, cy: float, r: float, out: Any, /) -> None: ...
def fit_robust(
    points: Any,
    weights: Any,
    inliers: Any,
    options: tuple[Any, ...],
    estimator: int,
    threshold: float,
    max_trials: int,
    confidence: float,
    key: int,
    refine: bool,
    radius_min: float,
    radius_max: float,
    /,
) -> tuple[Any, ...] | int: ...
def group_labels(labels: Any, order: Any, /) -> bytes: ...
def fit_many(
    points: Any,
    offsets: Any,
    order: Any,
    weights: Any,
    options: tuple[Any, ...],
    robust: tuple[Any, ...] | None,
    nan_policy: int,
    threads: int,
    outputs: tuple[Any, ...],
    /,
) -> None: ...
def fit_3d(
    points: Any, weights: Any, inliers: Any, options: tuple[Any, ...], refine_3d: bool,
    robust: tuple[Any, ...] | None, /,
) -> tuple[Any, ...] | int: ...
def fit_many_3d(
    points: Any,
    offsets: Any,
    order: Any,
    weights: Any,
    options: tuple[Any, ...],
    refine_3d: bool,
    robust: tuple[Any, ...] | None,
    nan_policy: int,
    threads: int,
    outputs: tuple[Any, ...],
    /,
) -> None: ...
