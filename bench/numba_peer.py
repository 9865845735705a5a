"""A circle fitter as a careful engineer writes it with numba in an afternoon.

The strongest peer of quirvel.circles is not a library but this: compiled
loops (`njit(fastmath=False, cache=True)`, so IEEE arithmetic as ours), a
Kasa start, Levenberg-Marquardt with one fused pass per iteration (the pass
at a trial point sums its cost and the next normal equations, so an accepted
trial needs no second pass), two-pass centred moments for the algebraic fits,
MSAC with the usual stopping rule, and batches over CSR offsets, serial and
with `prange`. Every fit returns what quirvel's does: center, radius, rms and
standard errors (sigma^2 = sum d^2 / (n - 3), cov = sigma^2 (J'J)^-1).

Each result row is (cx, cy, r, rms, se_cx, se_cy, se_r). `warm()` compiles
and runs every function once, so that no timing includes the compiler.
"""

from __future__ import annotations

import math

import numpy as np
from numba import njit, prange

LM_MAX_ITER = 50
LM_TOL = 1e-10          # relative step at which LM stops
REFITS = 3              # MSAC: inliers selected again about the refitted circle, at most
CONFIDENCE = 0.999


@njit(fastmath=False, cache=True)
def _mean(xy):
    n = xy.shape[0]
    sx = 0.0
    sy = 0.0
    for i in range(n):
        sx += xy[i, 0]
        sy += xy[i, 1]
    return sx / n, sy / n


@njit(fastmath=False, cache=True)
def _moments(xy, mx, my):
    """Second pass: centred means Mxx, Myy, Mxy, Mxz, Myz, Mzz."""
    n = xy.shape[0]
    sxx = syy = sxy = sxz = syz = szz = 0.0
    for i in range(n):
        u = xy[i, 0] - mx
        v = xy[i, 1] - my
        z = u * u + v * v
        sxx += u * u
        syy += v * v
        sxy += u * v
        sxz += u * z
        syz += v * z
        szz += z * z
    return sxx / n, syy / n, sxy / n, sxz / n, syz / n, szz / n


@njit(fastmath=False, cache=True)
def _solve_moments(mxx, myy, mxy, mxz, myz, mzz, hyper):
    """Center (about the centroid) and radius of Kasa's or Hyper's fit."""
    mz = mxx + myy
    cov_xy = mxx * myy - mxy * mxy
    x = 0.0
    if hyper:
        var_z = mzz - mz * mz
        a2 = 4.0 * cov_xy - 3.0 * mz * mz - mzz
        a1 = var_z * mz + 4.0 * cov_xy * mz - mxz * mxz - myz * myz
        a0 = mxz * (mxz * myy - myz * mxy) + myz * (myz * mxx - mxz * mxy) - var_z * cov_xy
        a22 = a2 + a2
        y = a0
        for _ in range(99):
            dy = a1 + x * (a22 + 16.0 * x * x)
            xnew = x - y / dy
            if xnew == x or not math.isfinite(xnew):
                break
            ynew = a0 + xnew * (a1 + xnew * (a2 + 4.0 * xnew * xnew))
            if abs(ynew) >= abs(y):
                break
            x = xnew
            y = ynew
    det = x * x - x * mz + cov_xy
    a = (mxz * (myy - x) - myz * mxy) / det / 2.0
    b = (myz * (mxx - x) - mxz * mxy) / det / 2.0
    return a, b, math.sqrt(a * a + b * b + mz - 2.0 * x)


@njit(fastmath=False, cache=True)
def _normal(xy, mx, my, a, b, r):
    """One fused pass at (a, b, r) about (mx, my): cost, J'J (00 01 02 11 12 22), J'd."""
    n = xy.shape[0]
    cost = h0 = h1 = h2 = h3 = h4 = h5 = g0 = g1 = g2 = 0.0
    for i in range(n):
        u = xy[i, 0] - mx - a
        v = xy[i, 1] - my - b
        q = math.sqrt(u * u + v * v)
        c = u / q if q > 0.0 else 0.0
        s = v / q if q > 0.0 else 0.0
        d = q - r
        cost += d * d
        # J row: (-c, -s, -1)
        h0 += c * c
        h1 += c * s
        h2 += c
        h3 += s * s
        h4 += s
        h5 += 1.0
        g0 -= c * d
        g1 -= s * d
        g2 -= d
    return cost, np.array([h0, h1, h2, h3, h4, h5]), np.array([g0, g1, g2])


@njit(fastmath=False, cache=True)
def _solve3(h, lam, g):
    """(H + lam diag H) x = -g by Cramer's rule, H symmetric from its upper triangle."""
    a00 = h[0] * (1.0 + lam)
    a11 = h[3] * (1.0 + lam)
    a22 = h[5] * (1.0 + lam)
    a01 = h[1]
    a02 = h[2]
    a12 = h[4]
    c00 = a11 * a22 - a12 * a12
    c01 = a02 * a12 - a01 * a22
    c02 = a01 * a12 - a02 * a11
    det = a00 * c00 + a01 * c01 + a02 * c02
    c11 = a00 * a22 - a02 * a02
    c12 = a01 * a02 - a00 * a12
    c22 = a00 * a11 - a01 * a01
    b0, b1, b2 = -g[0], -g[1], -g[2]
    return ((c00 * b0 + c01 * b1 + c02 * b2) / det, (c01 * b0 + c11 * b1 + c12 * b2) / det,
            (c02 * b0 + c12 * b1 + c22 * b2) / det)


@njit(fastmath=False, cache=True)
def _statistics(out, cost, h, n, mx, my, a, b, r):
    """Fills a result row from the pass at the fitted circle."""
    out[0] = mx + a
    out[1] = my + b
    out[2] = r
    out[3] = math.sqrt(cost / n)
    if n <= 3:
        out[4] = out[5] = out[6] = math.nan
        return
    s2 = cost / (n - 3)
    c00 = h[3] * h[5] - h[4] * h[4]
    c11 = h[0] * h[5] - h[2] * h[2]
    c22 = h[0] * h[3] - h[1] * h[1]
    det = h[0] * c00 + h[1] * (h[2] * h[4] - h[1] * h[5]) + h[2] * (h[1] * h[4] - h[2] * h[3])
    out[4] = math.sqrt(s2 * c00 / det)
    out[5] = math.sqrt(s2 * c11 / det)
    out[6] = math.sqrt(s2 * c22 / det)


@njit(fastmath=False, cache=True)
def _algebraic_into(xy, hyper, out):
    mx, my = _mean(xy)                                         # pass 1
    mxx, myy, mxy, mxz, myz, mzz = _moments(xy, mx, my)        # pass 2
    a, b, r = _solve_moments(mxx, myy, mxy, mxz, myz, mzz, hyper)
    cost, h, _ = _normal(xy, mx, my, a, b, r)                  # pass 3: statistics
    _statistics(out, cost, h, xy.shape[0], mx, my, a, b, r)


@njit(fastmath=False, cache=True)
def _geometric_into(xy, out):
    mx, my = _mean(xy)
    mxx, myy, mxy, mxz, myz, mzz = _moments(xy, mx, my)
    a, b, r = _solve_moments(mxx, myy, mxy, mxz, myz, mzz, False)   # Kasa's start
    cost, h, g = _normal(xy, mx, my, a, b, r)
    lam = 1e-3
    for _ in range(LM_MAX_ITER):
        da, db, dr = _solve3(h, lam, g)
        ta, tb, tr = a + da, b + db, r + dr
        tcost, th, tg = _normal(xy, mx, my, ta, tb, tr)   # the trial's cost and next equations
        step = math.sqrt(da * da + db * db + dr * dr)
        size = math.sqrt(ta * ta + tb * tb + tr * tr)
        if tcost <= cost:
            a, b, r, cost, h, g = ta, tb, tr, tcost, th, tg
            lam = max(lam * 0.1, 1e-12)
            if step <= LM_TOL * (size + LM_TOL):
                break
        else:
            if step <= LM_TOL * (size + LM_TOL):
                break
            lam *= 10.0
    _statistics(out, cost, h, xy.shape[0], mx, my, a, b, r)


@njit(fastmath=False, cache=True)
def kasa(xy):
    out = np.empty(7)
    _algebraic_into(xy, False, out)
    return out


@njit(fastmath=False, cache=True)
def hyper(xy):
    out = np.empty(7)
    _algebraic_into(xy, True, out)
    return out


@njit(fastmath=False, cache=True)
def geometric(xy):
    out = np.empty(7)
    _geometric_into(xy, out)
    return out


# ---- MSAC ---------------------------------------------------------------------

@njit(fastmath=False, cache=True)
def _circle_through(x1, y1, x2, y2, x3, y3):
    """Center and radius of the circle through three points (NaN radius when collinear)."""
    bx, by = x2 - x1, y2 - y1
    cx, cy = x3 - x1, y3 - y1
    d = 2.0 * (bx * cy - by * cx)
    if d == 0.0:
        return 0.0, 0.0, math.nan
    b2 = bx * bx + by * by
    c2 = cx * cx + cy * cy
    ux = (cy * b2 - by * c2) / d
    uy = (bx * c2 - cx * b2) / d
    return x1 + ux, y1 + uy, math.sqrt(ux * ux + uy * uy)


@njit(fastmath=False, cache=True)
def msac(xy, threshold, max_trials, adaptive, seed):
    """MSAC: max_trials samples at most (all of them unless adaptive), scored by
    sum min(d^2, t^2); the best circle's inliers get a geometric fit, selected
    again about it up to REFITS times. Returns (row, trials drawn)."""
    np.random.seed(seed)
    n = xy.shape[0]
    t2 = threshold * threshold
    best = np.inf
    bx = by = br = 0.0
    needed = max_trials
    trials = 0
    while trials < needed:
        trials += 1
        i = np.random.randint(n)
        j = np.random.randint(n)
        k = np.random.randint(n)
        if i == j or j == k or i == k:
            continue
        cx, cy, r = _circle_through(xy[i, 0], xy[i, 1], xy[j, 0], xy[j, 1], xy[k, 0], xy[k, 1])
        if not math.isfinite(r):
            continue
        score = 0.0
        inl = 0
        for p in range(n):
            u = xy[p, 0] - cx
            v = xy[p, 1] - cy
            d = math.sqrt(u * u + v * v) - r
            d2 = d * d
            if d2 < t2:
                score += d2
                inl += 1
            else:
                score += t2
        if score < best:
            best = score
            bx, by, br = cx, cy, r
            if adaptive:
                w = inl / n
                p_clean = w * w * w
                if p_clean >= 1.0:
                    needed = trials
                elif p_clean > 0.0:
                    needed = min(max_trials, int(math.ceil(math.log(1.0 - CONFIDENCE) / math.log(1.0 - p_clean))))
    out = np.full(7, np.nan)
    mask = np.zeros(n, np.bool_)
    for _ in range(REFITS):
        changed = False
        count = 0
        for p in range(n):
            u = xy[p, 0] - bx
            v = xy[p, 1] - by
            d = math.sqrt(u * u + v * v) - br
            inside = d * d < t2
            if inside != mask[p]:
                changed = True
            mask[p] = inside
            count += inside
        if not changed or count < 3:
            break
        sub = np.empty((count, 2))
        q = 0
        for p in range(n):
            if mask[p]:
                sub[q, 0] = xy[p, 0]
                sub[q, 1] = xy[p, 1]
                q += 1
        _geometric_into(sub, out)
        bx, by, br = out[0], out[1], out[2]
    return out, trials


# ---- Batches over CSR offsets -------------------------------------------------

def _many(xy, offsets, method):
    """method 0 Kasa, 1 Hyper, 2 geometric; one row per group. prange is range
    where the function is compiled without parallel=True."""
    k = offsets.shape[0] - 1
    out = np.empty((k, 7))
    for g in prange(k):
        sub = xy[offsets[g]:offsets[g + 1]]
        if method == 2:
            _geometric_into(sub, out[g])
        else:
            _algebraic_into(sub, method == 1, out[g])
    return out


many_serial = njit(fastmath=False, cache=True)(_many)
many_parallel = njit(fastmath=False, cache=True, parallel=True)(_many)


METHODS = {"kasa": 0, "hyper": 1, "geometric": 2}


def warm():
    """Compiles (or loads from the cache) and runs every entry once."""
    rng = np.random.default_rng(1)
    t = rng.uniform(0, 2 * np.pi, 60)
    xy = np.ascontiguousarray(np.column_stack([np.cos(t), np.sin(t)]) + 0.01 * rng.standard_normal((60, 2)))
    kasa(xy)
    hyper(xy)
    geometric(xy)
    msac(xy, 0.03, 10, True, 1)
    offsets = np.array([0, 30, 60], dtype=np.int64)
    for m in METHODS.values():
        many_serial(xy, offsets, m)
        many_parallel(xy, offsets, m)


def check_against(circles, tol=1e-8):
    """The peer agrees with quirvel to tol (relative to the radius) on
    well-conditioned data: center, radius, rms and standard errors. Returns
    the largest relative difference seen, raising past tol."""
    rng = np.random.default_rng(7)
    worst = 0.0
    for n in (10, 100, 1000):
        for span in (0.5 * np.pi, np.pi, 2 * np.pi):
            t = rng.uniform(0, span, n)
            xy = np.column_stack([3 + 10 * np.cos(t), -1 + 10 * np.sin(t)])
            xy = np.ascontiguousarray(xy + 0.1 * rng.standard_normal(xy.shape))
            for name, peer in (("kasa", kasa), ("hyper", hyper), ("geometric", geometric)):
                ours = circles.fit(xy, name)
                row = peer(xy)
                mine = np.array([*ours.center, ours.radius, ours.rms])
                diff = np.max(np.abs(row[:4] - mine)) / ours.radius
                diff = max(diff, float(np.max(np.abs(row[4:] - ours.stderr) / ours.stderr)))
                worst = max(worst, diff)
                if not diff <= tol:
                    raise AssertionError(f"numba {name} differs from quirvel by {diff:.3g} at n={n}, span={span:.2f}")
    return worst
