from collections.abc import Iterator
from typing import Literal, Protocol, SupportsFloat, SupportsIndex, type_check_only

__all__ = ["taubin_svd", "fit_geometrical", "fit_lsq"]

# What a coordinate argument accepts: any object that supports item access by
# index and iterates over real numbers (float, int, bool, objects with
# __float__ or __index__). Lists, tuples, ranges and NumPy arrays fit; str,
# sets and generators do not.
@type_check_only
class _Coordinates(Protocol):
    def __getitem__(self, index: int, /) -> object: ...
    def __iter__(self) -> Iterator[SupportsFloat | SupportsIndex]: ...

def taubin_svd(xs: _Coordinates, ys: _Coordinates) -> list[float]:
    """Taubin's algebraic circle fit (one SVD); returns [center x, center y].

    xs and ys must have the same length. An internal failure raises
    PanicException, a BaseException subclass."""

def fit_geometrical(xs: _Coordinates, ys: _Coordinates) -> list[float]:
    """Finds the probable center by taking the average of the points.

    Returns [mean of xs, mean of ys]; an empty sequence gives NaN."""

def fit_lsq(
    xs: _Coordinates,
    ys: _Coordinates,
    method: Literal["lbfgs", "nelder_mead"] | None = "lbfgs",
) -> list[float]:
    """Fits the circle center by least squares; returns [center x, center y].

    method is "lbfgs" (the default; None means the same) or "nelder_mead".
    An internal failure, such as NaN in the points for "nelder_mead", raises
    PanicException, a BaseException subclass."""
