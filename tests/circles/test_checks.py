"""The argument checks every entry shares (quirvel.circles._checks): points
and weights of any real dtype and layout read as float64 the core can take,
in place when they are float64 already."""

import os
import warnings
from fractions import Fraction

import numpy as np
import pytest

from quirvel import circles
from quirvel.circles._checks import as_points, as_points3, check_weights
from test_fit import noisy, on_circle

POINTS = on_circle(300, 10)


def unaligned(array):
    """A copy of array whose data sits one byte off a float64's alignment."""
    raw = np.frombuffer(bytearray(array.nbytes + 1), np.uint8)[1:]
    out = raw.view(array.dtype).reshape(array.shape)
    out[...] = array
    assert not out.flags.aligned
    return out


@pytest.mark.skipif(np.finfo(np.longdouble).max == np.finfo(float).max, reason="longdouble is double here")
def test_a_wider_float_beyond_the_range_is_infinity_without_a_warning():
    wide = POINTS.astype(np.longdouble)
    wide[2, 1] = np.longdouble("1e4000")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match="^points has NaN or infinity at row 2;"):
            circles.fit(wide)
        with pytest.raises(ValueError, match=r"^weights must be finite and >= 0 \(weights\[2\] = inf\)$"):
            circles.fit(POINTS, weights=np.abs(wide[:, 1]))


def test_every_real_layout_gives_the_same_fit_and_float64_is_read_in_place():
    points = noisy(330, 16, 0.03, 11)
    reference = circles.fit(points).params
    wide = np.zeros((16, 5))
    wide[:, 1:5:2] = points
    layouts = [
        np.asfortranarray(points),
        wide[:, 1:5:2],
        points[::-1][::-1],
        np.ascontiguousarray(points[::-1])[::-1],
        points.reshape(16, 1, 2),
        points.astype(">f8"),
        points.tolist(),
        [tuple(p) for p in points],
        np.array(points.tolist(), dtype=object),
        np.array([[Fraction(v) for v in p] for p in points], dtype=object),
    ]
    for layout in layouts:
        assert np.array_equal(circles.fit(layout).params, reference), layout
    ints = (points * 1000).round()
    for dtype in [np.int32, np.int64, np.float32]:
        typed = ints.astype(dtype)
        assert np.array_equal(circles.fit(typed).params, circles.fit(typed.astype(np.float64)).params)


@pytest.mark.skipif(bool(os.environ.get("QUIRVEL_SANITIZED")), reason="measures memory")
def test_float64_points_in_any_order_are_not_copied():
    tracemalloc = pytest.importorskip("tracemalloc")
    n = 200_000
    points = np.asfortranarray(on_circle(300, n))
    for layout in [points, np.ascontiguousarray(points)[::-1]]:
        tracemalloc.start()
        try:
            circles.fit(layout, "hyper")
            circles.fit(layout)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert peak < n * 16 / 10




@pytest.mark.parametrize("read, width", [(as_points, 2), (as_points3, 3)])
def test_points_off_their_alignment_are_copied_to_aligned_float64(read, width):
    points = np.arange(6.0 * width).reshape(6, width) ** 1.5
    read_in = read(unaligned(points))
    assert read_in.flags.aligned and read_in.dtype == np.float64 and np.array_equal(read_in, points)


@pytest.mark.parametrize("make", [
    pytest.param(lambda w: np.repeat(w, 2)[::2], id="strided"),
    pytest.param(lambda w: w.astype(">f8"), id="big-endian"),
    pytest.param(unaligned, id="unaligned"),
    pytest.param(lambda w: w.tolist(), id="list"),
    pytest.param(lambda w: w.astype(np.int32), id="int32"),
])
def test_weights_become_the_contiguous_aligned_float64_the_core_reads(make):
    weights = np.arange(1.0, 11.0)
    read_in = check_weights(make(weights), 10)
    assert read_in.flags.c_contiguous and read_in.flags.aligned and read_in.dtype == np.float64
    assert np.array_equal(read_in, weights)
    fitted = circles.fit(POINTS, weights=make(weights))
    assert np.array_equal(fitted.params, circles.fit(POINTS, weights=weights).params)
