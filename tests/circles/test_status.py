"""How a fit ended and the errors (quirvel.circles._status): an error keeps
its status through a pickle, and a Status pickled where it used to live
still loads."""

import pickle

import pytest

from quirvel.circles import CircleFitError, DegenerateError, Status

NO_CIRCLE = [status for status in Status if status > Status.MAX_ITER and status is not Status.NONFINITE]


@pytest.mark.parametrize("status", NO_CIRCLE, ids=lambda status: status.name)
def test_a_degenerate_error_pickles_with_its_message_and_status(status):
    error = DegenerateError(f"no circle: {status.name}", status)
    again = pickle.loads(pickle.dumps(error))
    assert type(again) is DegenerateError and isinstance(again, CircleFitError) and isinstance(again, ValueError)
    assert str(again) == str(error) and again.status is status


def test_a_status_pickled_under_its_former_module_still_loads():
    """Status lived in quirvel.circles._results before it got a module of its own."""
    made = pickle.dumps(Status.NO_CONSENSUS, 0).replace(b"quirvel.circles._status", b"quirvel.circles._results")
    assert b"quirvel.circles._results" in made
    assert pickle.loads(made) is Status.NO_CONSENSUS
