"""The option records the facade hands the core: what the checks accepted
reads back by name, and an entry takes nothing else."""
import math

import numpy as np
import pytest

from quirvel.circles import _core
from quirvel.circles._options import DEFAULT_OPTIONS, consensus_options, fit_options


@pytest.mark.parametrize("args, fields", [
    (("geometric", "linear", "mad", None, None, 300, 1e-10),
     dict(method=4, loss=0, f_scale=0.0, radius=0.0, init=None, max_iter=300, tol=1e-10, want_cov=True)),
    (("lm", "tukey", 0.25, 2.5, (1, -2, 3.5), 2**40, 1e-16, False),
     dict(method=4, loss=5, f_scale=0.25, radius=2.5, init=(1.0, -2.0, 3.5), max_iter=2**31 - 1, tol=1e-16,
          want_cov=False)),
    (("kasa", "huber", 3, None, None, 1, 0.5),
     dict(method=0, loss=1, f_scale=3.0, radius=0.0, init=None, max_iter=1, tol=0.5, want_cov=True)),
])
def test_fit_options_read_back_by_name(args, fields):
    options = fit_options(*args)
    assert type(options) is _core.FitOptions
    assert {name: getattr(options, name) for name in fields} == fields


@pytest.mark.parametrize("args, fields", [
    (("lmeds", None, 10, 0.5, 2**64 - 1),
     dict(estimator=2, threshold=0.0, max_trials=10, confidence=0.5, key=2**64 - 1)),
    (("ransac", 0.5, 2**40, 0.999, 7), dict(estimator=0, threshold=0.5, max_trials=2**31 - 1, confidence=0.999, key=7)),
])
def test_consensus_options_read_back_by_name(args, fields):
    options = consensus_options(*args)
    assert type(options) is _core.ConsensusOptions
    assert {name: getattr(options, name) for name in fields} == fields
    with pytest.raises(AttributeError):
        options.threshold = 1.0  # type: ignore[misc]


def test_the_search_reads_its_options_by_name():
    fields = dict(threshold=0.5, min_points=0, max_circles=2**63 - 1, radius_min=1.0, radius_max=math.inf,
                  min_arc=0.25, max_trials=7, key=2**64 - 1, refine=False)
    options = _core.FindOptions(**fields)
    assert {name: getattr(options, name) for name in fields} == fields


def _many_outputs(k):
    return dict(
        center=np.empty((k, 2)), radius=np.empty(k), rms=np.empty(k), sigma=np.empty(k), stderr=np.empty((k, 3)),
        cov=None, n_points=np.empty(k, np.int64), n_iter=np.empty(k, np.int32), converged=np.empty(k, np.bool_),
        status=np.empty(k, np.uint8), path=None, n_trials=None, inliers=None, threshold=None,
    )


@pytest.mark.parametrize("change, message", [
    (lambda outputs: outputs.pop("rms"), "batch outputs have no rms"),
    (lambda outputs: outputs.update(radii=np.empty(1)), "batch outputs hold a name the core does not fill"),
])
def test_batch_outputs_cross_by_name(change, message):
    xy = np.array([[1.0, 0.0], [0.0, 1.0], [-1.0, 0.0], [0.0, -1.0]])
    offsets = np.array([0, 4], np.int64)
    options = fit_options("hyper", "linear", "mad", None, None, 300, 1e-10, False)
    outputs = _many_outputs(1)
    _core.fit_many(xy, offsets, None, None, options, None, 0, 1, outputs)
    assert outputs["radius"][0] == pytest.approx(1.0)
    change(outputs)
    with pytest.raises(RuntimeError, match=f"^quirvel.circles internal error: {message}$"):
        _core.fit_many(xy, offsets, None, None, options, None, 0, 1, outputs)


@pytest.mark.parametrize("call, message", [
    (lambda xy: _core.fit(xy, None, None, (4, 0, 0.0, 0.0, None, 300, 1e-10, True), False),
     "fit options must arrive as a FitOptions"),
    (lambda xy: _core.fit_3d(np.column_stack((xy, xy[:, 0])), None, np.zeros(4, np.uint8), DEFAULT_OPTIONS["hyper"],
                             False, (1, 0.0, 10, 0.9, 1), False),
     "consensus options must arrive as a ConsensusOptions"),
    (lambda xy: _core.FitOptions(method=4, loss=0, f_scale=0, radius=0.0, init=None, max_iter=300, tol=1e-10,
                                 want_cov=True), r"FitOptions.f_scale is not what the facade builds"),
    (lambda xy: _core.ConsensusOptions(estimator=3, threshold=0.0, max_trials=10, confidence=0.9, key=1),
     r"ConsensusOptions.estimator is not what the facade builds"),
    (lambda xy: _core.find(xy, None, np.zeros(4, np.int64), DEFAULT_OPTIONS["hyper"], DEFAULT_OPTIONS["hyper"],
                           False),
     "the search's options must arrive as a FindOptions"),
])
def test_entries_take_only_the_records_the_facade_builds(call, message):
    xy = np.array([[1.0, 0.0], [0.0, 1.0], [-1.0, 0.0], [0.0, -1.0]])
    with pytest.raises(RuntimeError, match=f"^quirvel.circles internal error: {message}$"):
        call(xy)
