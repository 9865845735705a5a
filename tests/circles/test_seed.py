"""The sampler's key (quirvel.circles._seed): one rule for every entry that
draws samples, an int taken as it is, a Generator's one draw, or a fresh key."""

import numpy as np
import pytest

from quirvel import circles
from test_robust import bits, noisy_circle


def test_a_generator_seed_is_one_draw():
    xy, _ = noisy_circle(100, 0.2, seed=4)
    rng = np.random.default_rng(123)
    r = circles.fit_robust(xy, seed=rng)
    twin = np.random.default_rng(123)
    assert r.seed == int(twin.integers(0, 2**63))
    assert rng.integers(0, 2**63) == twin.integers(0, 2**63)  # advanced by exactly one draw
    assert bits(circles.fit_robust(xy, seed=np.uint64(r.seed))) == bits(r)


XY = noisy_circle(30, 0.1)[0]
XYZ = np.column_stack((XY, np.zeros(len(XY))))

# Every entry that draws samples, called with seed=.
ENTRIES = {
    "fit_robust": lambda seed: circles.fit_robust(XY, seed=seed),
    "fit_3d": lambda seed: circles.fit_3d(XYZ, robust="msac", seed=seed),
    "fit_many": lambda seed: circles.fit_many(XY, [0, len(XY)], robust="msac", seed=seed),
    "fit_many_3d": lambda seed: circles.fit_many_3d(XYZ, [0, len(XYZ)], robust="msac", seed=seed),
    "find": lambda seed: circles.find(XY, seed=seed),
}


@pytest.mark.parametrize("entry", ENTRIES.values(), ids=ENTRIES.keys())
@pytest.mark.parametrize(
    "seed, error, message",
    [
        (1.5, TypeError, "seed must be None, an int >= 0 or a numpy.random.Generator, not float"),
        (True, TypeError, "seed must be None, an int >= 0 or a numpy.random.Generator, not bool"),
        (-1, ValueError, r"seed must be an int >= 0 and < 2\*\*64, got -1"),
        (2**64, ValueError, r"seed must be an int >= 0 and < 2\*\*64"),
        (np.random.RandomState(0), TypeError, "not RandomState"),
    ],
)
def test_bad_seeds(entry, seed, error, message):
    with pytest.raises(error, match=message):
        entry(seed)


@pytest.mark.parametrize("entry", ENTRIES.values(), ids=ENTRIES.keys())
def test_every_entry_keeps_the_key_it_sampled_with(entry):
    assert entry(2**64 - 1).seed == 2**64 - 1
    assert entry(np.random.default_rng(123)).seed == int(np.random.default_rng(123).integers(0, 2**63))
