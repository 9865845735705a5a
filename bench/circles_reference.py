"""Reference circle fits in plain NumPy and SciPy, written from the textbook
definitions rather than from quirvel's formulas: the algebraic fits as
generalised eigenproblems of the full 4x4 moment matrix (Kasa as linear
least squares), the geometric fit as a tightly converged SciPy
least_squares. The accuracy study and the tests compare quirvel with them."""
import numpy as np
import scipy.linalg
from scipy.optimize import least_squares


def _design(points, weights):
    p = np.asarray(points, dtype=float)
    w = np.ones(len(p)) if weights is None else np.asarray(weights, dtype=float)
    keep = w > 0
    p, w = p[keep], w[keep]
    centre = (w[:, None] * p).sum(0) / w.sum()
    u, v = (p - centre).T
    z = u * u + v * v
    return centre, w, np.stack([z, u, v, np.ones_like(u)], 1)


def algebraic(points, method, weights=None):
    """(cx, cy, r) of kasa, pratt, taubin or hyper."""
    centre, w, Z = _design(points, weights)
    if method == "kasa":
        # z + B u + C v + D = 0 by weighted linear least squares.
        sw = np.sqrt(w)
        B, C, D = np.linalg.lstsq(Z[:, 1:] * sw[:, None], -Z[:, 0] * sw, rcond=None)[0]
        A = 1.0
    else:
        M = (Z * w[:, None]).T @ Z / w.sum()
        mz = M[0, 3]
        pratt = np.array([[0, 0, 0, -2], [0, 1, 0, 0], [0, 0, 1, 0], [-2, 0, 0, 0]], float)
        taubin = np.diag([4 * mz, 1.0, 1.0, 0.0])
        N = {"pratt": pratt, "taubin": taubin, "hyper": 2 * taubin - pratt}[method]
        # The eigenvector of the smallest non-negative eigenvalue eta of M t = eta N t.
        eta, vecs = scipy.linalg.eig(M, N)
        eta = eta.real
        ok = np.isfinite(eta) & (eta >= -1e-12 * abs(eta[np.isfinite(eta)]).max())
        k = np.flatnonzero(ok)[np.argmin(eta[ok])]
        A, B, C, D = vecs[:, k].real
    a, b = -B / (2 * A), -C / (2 * A)
    r = np.sqrt(B * B + C * C - 4 * A * D) / (2 * abs(A))
    return np.array([a + centre[0], b + centre[1], r])


def geometric(points, start, weights=None, radius=None):
    """The geometric fit from `start` by SciPy's MINPACK LM, converged to the
    last digits; returns (params, cost) with cost = sum of w d^2."""
    p = np.asarray(points, dtype=float)
    sw = np.ones(len(p)) if weights is None else np.sqrt(np.asarray(weights, dtype=float))

    def fun(q):
        r = radius if radius is not None else q[2]
        return sw * (np.hypot(p[:, 0] - q[0], p[:, 1] - q[1]) - r)

    def jac(q):
        dx, dy = p[:, 0] - q[0], p[:, 1] - q[1]
        r = np.hypot(dx, dy)
        cols = [-dx / r, -dy / r] + ([] if radius is not None else [-np.ones_like(r)])
        return sw[:, None] * np.stack(cols, 1)

    x0 = np.asarray(start, dtype=float)[: 2 if radius is not None else 3]
    fit = least_squares(fun, x0, jac=jac, method="lm", xtol=1e-15, ftol=1e-15, gtol=1e-15, max_nfev=10000)
    x = _polish(p, sw * sw, fit.x, radius)
    params = x if radius is None else np.array([*x, radius])
    return params, float(np.sum(fun(x) ** 2))


def _polish(p, w, x, radius):
    """Newton steps with the exact Hessian of sum w d^2 from MINPACK's end: in the flat
    valley of a short arc its stopping tests leave the gradient far above rounding. A step
    is kept only while it shrinks the gradient."""

    def grad_hess(q):
        dx, dy = p[:, 0] - q[0], p[:, 1] - q[1]
        r = np.hypot(dx, dy)
        d = r - (radius if radius is not None else q[2])
        c, s = dx / r, dy / r
        J = np.stack([-c, -s, -np.ones_like(r)], 1)[:, : len(q)]
        H = J.T @ (w[:, None] * J)
        k = w * d / r   # d'' in the center is t t'/r, t = (-s, c)
        H[:2, :2] += np.array([[np.sum(k * s * s), -np.sum(k * c * s)], [-np.sum(k * c * s), np.sum(k * c * c)]])
        return J.T @ (w * d), H

    g, H = grad_hess(x)
    for _ in range(20):
        try:
            step = np.linalg.solve(H, -g)
        except np.linalg.LinAlgError:
            break
        g_new, H_new = grad_hess(x + step)
        if not np.linalg.norm(g_new) < np.linalg.norm(g):
            break
        x, g, H = x + step, g_new, H_new
    return x


def geometric_cost(points, params, weights=None):
    p = np.asarray(points, dtype=float)
    d = np.hypot(p[:, 0] - params[0], p[:, 1] - params[1]) - params[2]
    w = np.ones(len(p)) if weights is None else np.asarray(weights, dtype=float)
    return float(np.sum(w * d * d))


def covariance(points, params, weights=None, n_params=3):
    """sigma^2 (J'WJ)^-1 at params with sigma^2 = sum w d^2 / (n_eff - p)."""
    p = np.asarray(points, dtype=float)
    w = np.ones(len(p)) if weights is None else np.asarray(weights, dtype=float)
    dx, dy = p[:, 0] - params[0], p[:, 1] - params[1]
    r = np.hypot(dx, dy)
    J = np.stack([-dx / r, -dy / r, -np.ones_like(r)], 1)[:, :n_params]
    d = r - params[2]
    s2 = np.sum(w * d * d) / (np.count_nonzero(w > 0) - n_params)
    return s2 * np.linalg.inv(J.T @ (w[:, None] * J))
