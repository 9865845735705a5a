# The native core of quirvel.circles; the facade is its only caller.
from typing import Any

def first_nonfinite(points: Any, /) -> int: ...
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
