"""The centroid fit: one left-to-right total from +0.0 per vector, each over its own length."""
import math

import pytest

import quirvel


def same(a: float, b: float) -> bool:
    """Bit-for-bit equality for numbers (-0.0 distinct from 0.0); any NaN matches any NaN."""
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


NAN = float("nan")
INF = float("inf")


@pytest.mark.parametrize(
    "xs, ys, expected",
    [
        ([0, 2], [0, 4], (1.0, 2.0)),
        ([1, 2, 3], [5], (2.0, 5.0)),
        ([], [], (NAN, NAN)),
        ([], [1], (NAN, 1.0)),
        # The running total ends one unit in the last place below 1.0.
        ([0.1] * 10, [0.0], (0.09999999999999999, 0.0)),
        # 1e16 + 1.0 rounds back to 1e16: the order of addition shows.
        ([1e16, 1.0, -1e16], [0.0], (0.0, 0.0)),
        ([1.0, 1e16, -1e16], [0.0], (0.0, 0.0)),
        ([1e16, -1e16, 1.0], [0.0], (1.0 / 3.0, 0.0)),
        # The total starts at +0.0, so a lone -0.0 gives +0.0.
        ([-0.0], [-0.0, -0.0], (0.0, 0.0)),
        ([1e308, 1e308], [0.0], (INF, 0.0)),
        ([1.0, 2.0], [1.0, NAN, 3.0], (1.5, NAN)),
        ([INF, -INF], [INF], (NAN, INF)),
    ],
)
def test_centroid_bit_for_bit(xs, ys, expected):
    got = quirvel.fit_geometrical(xs, ys)
    assert len(got) == 2
    assert same(got[0], expected[0]) and same(got[1], expected[1]), got


def test_long_vectors_sum_strictly_in_order():
    xs = [0.1 * (i % 7) - 0.3 for i in range(1001)]
    ys = [1e-3 * i for i in range(517)]
    total_x = 0.0
    for x in xs:
        total_x += x
    total_y = 0.0
    for y in ys:
        total_y += y
    assert quirvel.fit_geometrical(xs, ys) == [total_x / len(xs), total_y / len(ys)]
