# The native core of quirvel.circles; the facade is its only caller.
import sys
from typing import Any, Final, final

@final
class FitRecord:
    """One fit as the core returns it; its fields are named."""

    def __new__(cls, *values: tuple[Any, ...], **fields: Any) -> FitRecord: ...
    @classmethod
    def fields(cls) -> tuple[str, ...]: ...
    @property
    def cx(self) -> float: ...
    @property
    def cy(self) -> float: ...
    @property
    def r(self) -> float: ...
    @property
    def rms(self) -> float: ...
    @property
    def sigma(self) -> float: ...
    @property
    def se_cx(self) -> float: ...
    @property
    def se_cy(self) -> float: ...
    @property
    def se_r(self) -> float: ...
    @property
    def cov(self) -> tuple[float, ...] | None: ...
    @property
    def n_points(self) -> int: ...
    @property
    def n_iter(self) -> int: ...
    @property
    def converged(self) -> bool: ...
    @property
    def status(self) -> int: ...
    @property
    def path(self) -> int: ...
    @property
    def arc_start(self) -> float: ...
    @property
    def arc_end(self) -> float: ...
    @property
    def arc_fraction(self) -> float: ...
    @property
    def n_trials(self) -> int: ...
    @property
    def n_inliers(self) -> int: ...
    @property
    def threshold(self) -> float: ...

@final
class FitOptions:
    """A fit's options as the core reads them; made by the facade's checks."""

    def __new__(
        cls, *, method: int, loss: int, f_scale: float, radius: float, init: tuple[float, float, float] | None,
        max_iter: int, tol: float, want_cov: bool,
    ) -> FitOptions: ...
    @property
    def method(self) -> int: ...
    @property
    def loss(self) -> int: ...
    @property
    def f_scale(self) -> float: ...
    @property
    def radius(self) -> float: ...
    @property
    def init(self) -> tuple[float, float, float] | None: ...
    @property
    def max_iter(self) -> int: ...
    @property
    def tol(self) -> float: ...
    @property
    def want_cov(self) -> bool: ...

@final
class ConsensusOptions:
    """A consensus fit's options as the core reads them; made by the facade's checks."""

    def __new__(
        cls, *, estimator: int, threshold: float, max_trials: int, confidence: float, key: int
    ) -> ConsensusOptions: ...
    @property
    def estimator(self) -> int: ...
    @property
    def threshold(self) -> float: ...
    @property
    def max_trials(self) -> int: ...
    @property
    def confidence(self) -> float: ...
    @property
    def key(self) -> int: ...

@final
class Fit3dRecord(tuple[Any, ...]):
    """One circle fit in space as the core returns it; its fields are named."""

    n_sequence_fields: Final[int]
    n_fields: Final[int]
    n_unnamed_fields: Final[int]
    __match_args__: Final[tuple[str, ...]]
    def __new__(cls, sequence: tuple[Any, ...], dict: dict[str, Any] = ...) -> Fit3dRecord: ...
    if sys.version_info >= (3, 13):
        def __replace__(self, **changes: Any) -> Fit3dRecord: ...
    @property
    def center(self) -> tuple[float, float, float]: ...
    @property
    def normal(self) -> tuple[float, float, float]: ...
    @property
    def radius(self) -> float: ...
    @property
    def rms(self) -> float: ...
    @property
    def plane_rms(self) -> float: ...
    @property
    def basis(self) -> tuple[float, ...]: ...
    @property
    def center_stderr(self) -> tuple[float, float, float]: ...
    @property
    def radius_stderr(self) -> float: ...
    @property
    def normal_stderr(self) -> float: ...
    @property
    def n_points(self) -> int: ...
    @property
    def n_iter(self) -> int: ...
    @property
    def status(self) -> int: ...
    @property
    def in_plane(self) -> FitRecord: ...
    @property
    def n_trials(self) -> int: ...
    @property
    def threshold(self) -> float: ...

# The rules of settings.hpp: names in the order of the core's enum values,
# the defaults, and the limits.
METHODS: Final[tuple[str, ...]]
LOSSES: Final[tuple[str, ...]]
ESTIMATORS: Final[tuple[str, ...]]
STATUSES: Final[tuple[str, ...]]
MAX_ITER: Final[int]
TOL: Final[float]
SMALLEST_TOL: Final[float]
MAX_TRIALS: Final[int]
FIND_MAX_TRIALS: Final[int]
FIND_MIN_POINTS: Final[int]
CONFIDENCE: Final[float]
NO_FINITE_MINIMUM_RADIUS: Final[float]
COINCIDENT_RATIO: Final[float]
PATH_SEED_USER: Final[int]
PATH_LM: Final[int]
PATH_CHERNOV_LESORT: Final[int]
PATH_SEED_KASA: Final[int]

def _pass_build(name: str | None = None, /) -> str: ...
def first_nonfinite(points: Any, /) -> int: ...
def fit(points: Any, weights: Any, inliers: Any, options: FitOptions, omit: bool, /) -> FitRecord | int: ...
def residuals(points: Any, cx: float, cy: float, r: float, out: Any, /) -> None: ...
def fit_robust(
    points: Any,
    weights: Any,
    inliers: Any,
    options: FitOptions,
    consensus: ConsensusOptions,
    refine: bool,
    radius_min: float,
    radius_max: float,
    omit: bool,
    /,
) -> FitRecord | int: ...
def find(
    points: Any,
    weights: Any,
    assignment: Any,
    options: FitOptions,
    threshold: float,
    min_points: int,
    max_circles: int,
    radius_min: float,
    radius_max: float,
    min_arc: float,
    max_trials: int,
    key: int,
    refine: bool,
    /,
) -> tuple[int, tuple[FitRecord, ...]] | int: ...
def group_labels(labels: Any, order: Any, /) -> bytes: ...
def fit_many(
    points: Any,
    offsets: Any,
    order: Any,
    weights: Any,
    options: FitOptions,
    consensus: ConsensusOptions | None,
    nan_policy: int,
    threads: int,
    outputs: dict[str, Any],
    /,
) -> None: ...
def fit_3d(
    points: Any, weights: Any, inliers: Any, options: FitOptions, refine_3d: bool,
    consensus: ConsensusOptions | None, omit: bool, /,
) -> Fit3dRecord | int: ...
def fit_many_3d(
    points: Any,
    offsets: Any,
    order: Any,
    weights: Any,
    options: FitOptions,
    refine_3d: bool,
    consensus: ConsensusOptions | None,
    nan_policy: int,
    threads: int,
    outputs: dict[str, Any],
    /,
) -> None: ...
def install_fit(facade: Any, result_type: type, ndarray: type, paths: tuple[str, ...], doc: str, /) -> Any: ...
def install_fit_3d(facade: Any, result_type: type, ndarray: type, paths: tuple[str, ...], doc: str, /) -> Any: ...
def install_fit_robust(
    facade: Any, result_type: type, ndarray: type, names: tuple[str, ...], doc: str, zeros: Any, bool_dtype: Any, /
) -> Any: ...
