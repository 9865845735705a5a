"""Argument checks shared by every call of quirvel.circles.

Every argument is checked once, at the top of the call, with a message that
names it, says what was expected and shows what was given; the native core
then gets plain float64 buffers and trusts them.
"""

from __future__ import annotations

import math
import numbers
import operator
from collections.abc import Callable, Sequence
from typing import Any, NoReturn

import numpy as np
from numpy.typing import NDArray

from . import _core
from ._status import DegenerateError, Status

# The names, defaults and limits are the core's (settings.hpp), exported by
# the binding; each name's place in its tuple is the core's enum value.
GEOMETRIC: int = _core.METHODS.index("geometric")
# "lm" is another name for "geometric".
METHODS: tuple[str, ...] = (*_core.METHODS, "lm")
METHOD_CODES = {name: code for code, name in enumerate(_core.METHODS)} | {"lm": GEOMETRIC}
LOSSES: tuple[str, ...] = _core.LOSSES
LOSS_CODES = {name: code for code, name in enumerate(LOSSES)}
TUKEY: int = LOSSES.index("tukey")
ESTIMATORS: tuple[str, ...] = _core.ESTIMATORS
ESTIMATOR_CODES = {name: code for code, name in enumerate(ESTIMATORS)}
MAX_ITER: int = _core.MAX_ITER
TOL: float = _core.TOL
MAX_TRIALS: int = _core.MAX_TRIALS
CONFIDENCE: float = _core.CONFIDENCE
NAN_POLICIES = ("raise", "omit", "propagate")
ON_DEGENERATE = ("raise", "nan")

# The radius, as a multiple of the points' spread, beyond which a fit has no
# finite minimum.
NO_FINITE_MINIMUM_SPREAD: float = _core.NO_FINITE_MINIMUM_RADIUS
# The spread, as a share of the largest coordinate, below which points coincide.
COINCIDENT_SPREAD: float = _core.COINCIDENT_RATIO
# The smallest tol accepted (see settings.hpp for why).
SMALLEST_TOL: float = _core.SMALLEST_TOL

_F64 = np.dtype(np.float64)
# Names for the dtypes that are not real numbers, as a user would say them.
_KIND_NAMES = {"U": "str", "S": "bytes", "b": "bool", "c": "complex"}


def not_real(name: str, what: str) -> NoReturn:
    raise TypeError(f"{name} must be an array of real numbers, not {what}")


def _dtype_name(dtype: np.dtype[Any]) -> str:
    return _KIND_NAMES.get(dtype.kind, dtype.name) if dtype.kind in "USb" else dtype.name


def is_real(value: object) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))


def shown(value: Any) -> str:
    """repr(value) for a message: cut short, and never failing on an int too
    long for Python to print (which raises ValueError)."""
    try:
        text = repr(value)
    except ValueError:
        return f"an int of {value.bit_length()} bits"
    return text if len(text) <= 80 else text[:77] + "..."


def as_float(value: Any, name: str, expected: str) -> float:
    """float(value) of a real number; an int or a fraction beyond the float
    range (float() raises OverflowError) is a ValueError naming the argument."""
    try:
        return float(value)
    except OverflowError:
        raise ValueError(f"{name} must be {expected}, got {type(value).__name__} beyond the float range") from None


def as_float64(array: NDArray[Any], name: str) -> NDArray[np.float64]:
    """Converts an array of another dtype to float64, or says why it cannot."""
    kind = array.dtype.kind
    if kind in "fiu":
        # A float wider than float64 and beyond its range becomes infinity,
        # which the rules for NaN and infinity then meet, without a warning.
        with np.errstate(over="ignore"):
            return array.astype(np.float64)
    if kind == "O":
        # Each element must be a real number itself: float() would also
        # take strings such as "1.5".
        for value in array.flat:
            if not is_real(value):
                not_real(name, type(value).__name__)
        try:
            with np.errstate(over="ignore"):
                return array.astype(np.float64)
        except OverflowError:
            pass
        # An int or a fraction beyond the float range: say which.
        for index, value in enumerate(array.flat):
            try:
                float(value)
            except OverflowError:
                at = ", ".join(str(int(i)) for i in np.unravel_index(index, array.shape))
                raise ValueError(
                    f"{name} must be an array of real numbers within the float range; "
                    f"{name}[{at}] is {type(value).__name__} beyond it"
                ) from None
        raise ValueError(f"{name} must be an array of real numbers within the float range")
    not_real(name, _dtype_name(array.dtype))


def _as_rows(points: Any, width: int, name: str, ragged_hint: str) -> NDArray[np.float64]:
    array = points
    if type(array) is not np.ndarray:
        if isinstance(points, (str, bytes)):
            not_real(name, type(points).__name__)
        try:
            array = np.asarray(points)
        except ValueError:
            raise ValueError(f"{name} must have shape (n, {width}), got a ragged sequence{ragged_hint}") from None
    if array.dtype is not _F64:
        array = as_float64(array, name)
    shape = array.shape
    if len(shape) != 2 or shape[1] != width:
        if width == 2 and len(shape) == 3 and shape[1] == 1 and shape[2] == 2:
            array = array[:, 0, :]
        else:
            raise ValueError(f"{name} must have shape (n, {width}), got {shape}")
    if not array.flags.aligned:
        array = array.copy()
    return array  # type: ignore[no-any-return]


def as_points(points: Any, name: str = "points", ragged_hint: str = "") -> NDArray[np.float64]:
    """points as an (n, 2) float64 array; (n, 1, 2) contours become (n, 2).

    An aligned float64 array in native byte order is returned as a view (no
    copy) whatever its memory order; anything else is converted once.
    ragged_hint ends the message for a ragged sequence."""
    return _as_rows(points, 2, name, ragged_hint)


def as_points3(points: Any, name: str = "points", ragged_hint: str = "") -> NDArray[np.float64]:
    """points as an (n, 3) float64 array, read in place when it is one already."""
    return _as_rows(points, 3, name, ragged_hint)


def is_contour_list(points: Any) -> bool:
    """Whether points is a list or tuple of point arrays, one per group (as
    cv2.findContours and skimage.measure.find_contours give them), rather
    than one list of (x, y) pairs: its first item is itself 2-D or more."""
    if not isinstance(points, (list, tuple)) or not points:
        return False
    first = points[0]
    if isinstance(first, np.ndarray):
        return first.ndim >= 2
    if isinstance(first, (str, bytes)):
        return False
    try:
        return bool(np.ndim(first) >= 2)
    except ValueError:
        # A ragged item is a group of points of which some are not pairs.
        return True


def contours_as_groups(
    contours: Sequence[Any], convert: Callable[..., NDArray[np.float64]] | None = None, width: int = 2
) -> tuple[NDArray[np.float64], NDArray[np.int64]]:
    """A list of contours (each (m, 2) or OpenCV's (m, 1, 2), of any dtype of
    real numbers and any length m) as one (n, 2) float64 array of their rows
    in order, and the k + 1 CSR offsets of the groups in it. convert(item,
    name) reads one group of another width (as_points by default)."""
    read = as_points if convert is None else convert
    parts = [read(contour, f"points[{i}]") for i, contour in enumerate(contours)]
    sizes = np.fromiter((part.shape[0] for part in parts), np.int64, len(parts))
    offsets = np.zeros(len(parts) + 1, np.int64)
    np.cumsum(sizes, out=offsets[1:])
    if not parts:
        return np.empty((0, width)), offsets
    return np.concatenate(parts), offsets


def check_weights(weights: Any, n: int, name: str = "weights") -> NDArray[np.float64] | None:
    """weights as a contiguous (n,) float64 array of finite values >= 0, or None."""
    if weights is None:
        return None
    if isinstance(weights, (str, bytes)):
        not_real(name, type(weights).__name__)
    try:
        array = np.asarray(weights)
    except ValueError:
        raise ValueError(f"{name} must have shape ({n},), got a ragged sequence") from None
    if array.dtype is not _F64:
        array = as_float64(array, name)
    if array.shape != (n,):
        raise ValueError(f"{name} must have shape ({n},), got {array.shape}")
    array = np.ascontiguousarray(array)
    if not array.flags.aligned:
        array = array.copy()
    # min and max carry a NaN through, and NaN fails both comparisons: two
    # reductions cover NaN, infinity and values below 0.
    if n and not (array.min() >= 0.0 and array.max() < math.inf):
        row = int(np.argmin((array >= 0.0) & (array < math.inf)))
        raise ValueError(f"{name} must be finite and >= 0 ({name}[{row}] = {float(array[row])!r})")
    return array


def check_int(name: str, value: Any, minimum: int) -> int:
    """value as an int >= minimum (bools are not ints here)."""
    if type(value) is not int:
        if isinstance(value, (bool, np.bool_)):
            raise TypeError(f"{name} must be an int >= {minimum}, not bool")
        try:
            value = operator.index(value)
        except TypeError:
            raise TypeError(f"{name} must be an int >= {minimum}, not {type(value).__name__}") from None
    if value < minimum:
        raise ValueError(f"{name} must be an int >= {minimum}, got {shown(value)}")
    return value  # type: ignore[no-any-return]


def check_choice(name: str, value: Any, choices: Sequence[str]) -> str:
    """value if it is one of the names in choices."""
    if isinstance(value, str) and value in choices:
        return value
    names = ", ".join(repr(choice) for choice in choices)
    error = ValueError if isinstance(value, str) else TypeError
    raise error(f"{name} must be one of {names}; got {shown(value)}")


def check_positive(
    name: str, value: Any, expected: str = "a positive finite number", smallest: float = 0.0
) -> float:
    """value as a float that is > 0 and finite, and at least smallest."""
    if type(value) is not float:
        if isinstance(value, str):
            raise ValueError(f"{name} must be {expected}, got {value!r}")
        if not is_real(value):
            raise TypeError(f"{name} must be {expected}, got {type(value).__name__}")
        value = as_float(value, name, expected)
    if not (0.0 < value < math.inf and value >= smallest):
        raise ValueError(f"{name} must be {expected}, got {value!r}")
    return value  # type: ignore[no-any-return]


def inlier_mask(flags: NDArray[np.uint8]) -> NDArray[np.bool_]:
    """The core's inlier bytes, one per row given, as a read-only mask."""
    mask = flags.view(np.bool_)
    mask.flags.writeable = False
    return mask


def raise_nonfinite(row: int, name: str = "points") -> NoReturn:
    """The error of nan_policy="raise"."""
    raise ValueError(f'{name} has NaN or infinity at row {row}; pass nan_policy="omit" to drop such rows')


def _rows(count: int) -> str:
    return f"{count} row" if count == 1 else f"{count} rows"


def raise_degenerate(
    status: int, n: int, *, omitted: int = 0, weighted: bool = False, detail: str | None = None
) -> NoReturn:
    """Raises the DegenerateError for status: n is the number of points the
    fit was given (after omitting `omitted` rows with NaN), weighted says
    whether weights were given; detail replaces the message."""
    state = Status(status)
    if detail is not None:
        message = detail
    elif state is Status.TOO_FEW_POINTS:
        if weighted and n >= 3:
            message = "fewer than 3 points have positive weight"
        else:
            message = f"need at least 3 points, got {n}"
        if omitted:
            message += f" ({_rows(omitted)} with NaN omitted)"
    elif state is Status.COINCIDENT:
        message = f"all {n} points coincide"
        if weighted:
            # Weights far apart put nearly all of their total on a few points.
            message += (
                f" as weighted: their spread with the weights is below {COINCIDENT_SPREAD:.0e} "
                "of their largest coordinate"
            )
    elif state is Status.COLLINEAR:
        message = "points are collinear: no circle fits them; fit a line instead"
    elif state is Status.NO_FINITE_MINIMUM:
        message = (
            "no finite circle fits these points best: the fit runs to a radius above "
            f"{NO_FINITE_MINIMUM_SPREAD:.0e} × their spread (nearly collinear)"
        )
    elif state is Status.NO_CONSENSUS:
        message = "no consensus: fewer than 3 points lie within the threshold of any circle sampled"
    else:
        raise RuntimeError(f"quirvel.circles internal error: status {state.name} is not degenerate")
    raise DegenerateError(message, state)


def check_confidence(confidence: Any) -> float:
    """A consensus fit's confidence, a float in (0, 1), or the error that names it."""
    if type(confidence) is not float:
        if isinstance(confidence, (bool, np.bool_, str)) or not isinstance(
            confidence, (int, float, np.integer, np.floating)
        ):
            raise TypeError(f"confidence must be a number in (0, 1), not {type(confidence).__name__}")
        confidence = as_float(confidence, "confidence", "in (0, 1)")
    if not 0.0 < confidence < 1.0:
        raise ValueError(f"confidence must be in (0, 1), got {confidence!r}")
    return confidence  # type: ignore[no-any-return]
