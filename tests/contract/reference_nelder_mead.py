"""A plain-Python Nelder-Mead circle fit, written to be compared bit for bit
with the native one.

Python floats are IEEE doubles and math.cos, math.sin and math.sqrt come from
the same C library as the native code, so following the same order of
operations gives the same bits. Two traps: the built-in sum() of floats is
compensated from Python 3.12 on, so every total here is an explicit loop, and
x / 0 raises instead of giving NaN, so the empty cases are spelled out.
"""

import math

VERTICES = 20
RADIUS_FACTOR = 5.0
FULL_TURN = 6.283185307179586
ALPHA, GAMMA, RHO, SIGMA = 1.0, 2.0, 0.5, 0.5
SD_TOLERANCE = 1e-15
MAX_ITERATIONS = 1000
WARNING_THRESHOLD = 10000

NAN = float("nan")


class UnreachableBranch(Exception):
    """No case of the step applied: a compared cost was NaN."""


def mean(values):
    if not values:
        return NAN
    total = 0.0
    for v in values:
        total += v
    return total / len(values)


def spread(xs, ys, cx, cy):
    """Sum of squared deviations of the point distances from their mean."""
    n = min(len(xs), len(ys))
    if n == 0:
        return 0.0
    distances = []
    for i in range(n):
        dx = xs[i] - cx
        dy = ys[i] - cy
        distances.append(math.sqrt(dx * dx + dy * dy))
    m = mean(distances)
    total = 0.0
    for d in distances:
        e = d - m
        total += e * e
    return total


def insertion_sort(simplex):
    """Each entry in turn moves left while its left neighbour costs strictly more."""
    for i in range(1, len(simplex)):
        j = i
        while j > 0 and simplex[j - 1][1] > simplex[j][1]:
            simplex[j - 1], simplex[j] = simplex[j], simplex[j - 1]
            j -= 1


def point_at(origin, a, b, coefficient):
    return (origin[0] + (a[0] - b[0]) * coefficient, origin[1] + (a[1] - b[1]) * coefficient)


def fit(xs, ys):
    """Returns (center, iterations, cost evaluations, warned); raises UnreachableBranch."""
    xs = [float(v) for v in xs]
    ys = [float(v) for v in ys]
    warned = len(xs) > WARNING_THRESHOLD
    evaluations = 0

    def cost(p):
        nonlocal evaluations
        evaluations += 1
        return spread(xs, ys, p[0], p[1])

    cx, cy = mean(xs), mean(ys)
    r = spread(xs, ys, cx, cy) * RADIUS_FACTOR
    simplex = []
    for k in range(VERTICES):
        theta = (k * FULL_TURN) / 20.0
        p = (cx + r * math.cos(theta), cy + r * math.sin(theta))
        simplex.append([p, None])
    for vertex in simplex:
        vertex[1] = cost(vertex[0])
    insertion_sort(simplex)

    best, best_cost = None, math.inf

    def consider(p, f):
        nonlocal best, best_cost
        if f < best_cost or (math.isinf(f) and math.isinf(best_cost) and (f > 0) == (best_cost > 0)):
            best, best_cost = p, f

    consider(*simplex[0])
    iterations = 0
    while True:
        fs = [f for _, f in simplex]
        m = 0.0
        for f in fs:
            m += f
        m = m / 20
        squares = 0.0
        for f in fs:
            squares += (f - m) * (f - m)
        if 1e-15 > math.sqrt((1.0 / (20 - 1.0)) * squares):
            break
        if iterations >= MAX_ITERATIONS:
            break

        x = [p for p, _ in simplex]
        f0, f18, f19 = fs[0], fs[18], fs[19]
        sx, sy = x[0]
        for i in range(1, 19):
            sx += x[i][0]
            sy += x[i][1]
        c = (sx * (1.0 / 19.0), sy * (1.0 / 19.0))

        xr = point_at(c, c, x[19], ALPHA)
        fr = cost(xr)
        shrink = False
        if fr < f18 and fr >= f0:
            simplex[19] = [xr, fr]
        elif fr < f0:
            xe = point_at(c, xr, c, GAMMA)
            fe = cost(xe)
            simplex[19] = [xe, fe] if fe < fr else [xr, fr]
        elif fr >= f18:
            if fr < f19:
                xc = point_at(c, xr, c, RHO)
                fc = cost(xc)
                if fc <= fr:
                    simplex[19] = [xc, fc]
                else:
                    shrink = True
            else:
                xc = point_at(c, x[19], c, RHO)
                fc = cost(xc)
                if fc < f19:
                    simplex[19] = [xc, fc]
                else:
                    shrink = True
        else:
            raise UnreachableBranch
        if shrink:
            for i in range(1, 20):
                p = point_at(x[0], x[i], x[0], SIGMA)
                simplex[i] = [p, cost(p)]
        insertion_sort(simplex)
        consider(*simplex[0])
        iterations += 1

    return (list(best) if best is not None else None), iterations, evaluations, warned
