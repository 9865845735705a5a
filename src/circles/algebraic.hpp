// The algebraic fits in Chernov's moment form (Chernov 2010, "Circular and
// Linear Regression", ch. 5 and 7; Al-Sharadqah and Chernov 2009).
//
// A circle is A z + B u + C v + D = 0 with z = u^2 + v^2. In centred
// coordinates the moment matrix is
//     M = [[Mzz, Mxz, Myz, Mz], [Mxz, Mxx, Mxy, 0], [Myz, Mxy, Myy, 0], [Mz, 0, 0, 1]]
// and each fit minimises t'Mt subject to t'Nt = 1 for its own N:
//     Kasa    A = 1                          (a linear least-squares problem)
//     Pratt   B^2 + C^2 - 4AD                N = [[0,0,0,-2],[0,1,0,0],[0,0,1,0],[-2,0,0,0]]
//     Taubin  mean |grad P|^2                N = diag(4Mz, 1, 1, 0)
//     Hyper   2 N_Taubin - N_Pratt           N = [[8Mz,0,0,2],[0,1,0,0],[0,0,1,0],[2,0,0,0]]
// The answer is the generalised eigenvector of the smallest non-negative
// root eta of det(M - eta N). Eliminating D (its row gives
// D = -(Mz - eta n_zd) A, n_zd being N's corner) leaves
//     det = S(eta) Q(eta) - T(eta),
//     Q = eta^2 - Mz eta + Cov_xy,  T = T0 - eta (Mxz^2 + Myz^2),
//     S = Var_z - 4 Mz eta - 4 eta^2 (Pratt and Hyper alike), Var_z - 4 Mz eta (Taubin),
// so Pratt and Hyper share eta and the center and differ in the radius:
//     R^2 = a^2 + b^2 + Mz - n_zd eta   (n_zd = -2 Pratt, 0 Taubin and Kasa, 2 Hyper).
// Newton's method from eta = 0 descends to the smallest root: the
// polynomial is monotone between 0 and it.
#pragma once

#include <cmath>
#include <utility>

#include "core.hpp"
#include "passes.hpp"
#include "settings.hpp"

namespace quirvel::circles {

// The solution vector, scaled so that A is the 2x2 determinant Q(eta): it
// stays finite (A -> 0) when the points approach a line.
struct AlgebraicSolution {
    double A = 0.0, B = 0.0, C = 0.0, D = 0.0;
    double eta = 0.0;
    double r2_shift = 0.0;   // Mz - n_zd eta: R^2 = a^2 + b^2 + this
    bool refined = false;    // (A, B, C, D) came from inverse iteration
};

// One step of inverse iteration, (M - eta N) t' = N t. Near a line A is
// a small difference of products (A = Q(eta)), which costs the closed form
// digits in proportion to R / spread; the step restores them, since the
// solve amplifies the wanted direction by 1 / |eta error|.
inline void refine_eigenvector(Method method, const Moments& m, AlgebraicSolution& sol) noexcept {
    const double mz = m.mz(), eta = sol.eta;
    double nzz = 0.0, nzd = 0.0, nxx = 1.0;
    switch (method) {
        case Method::kasa: nxx = 0.0; nzz = 1.0; break;
        case Method::pratt: nzd = -2.0; break;
        case Method::taubin: nzz = 4.0 * mz; break;
        case Method::hyper:
        case Method::geometric: nzz = 8.0 * mz; nzd = 2.0; break;
    }
    double k[4][5] = {
        {m.mzz - eta * nzz, m.mxz, m.myz, mz - eta * nzd, 0.0},
        {m.mxz, m.mxx - eta * nxx, m.mxy, 0.0, 0.0},
        {m.myz, m.mxy, m.myy - eta * nxx, 0.0, 0.0},
        {mz - eta * nzd, 0.0, 0.0, 1.0, 0.0},
    };
    const double t[4] = {sol.A, sol.B, sol.C, sol.D};
    k[0][4] = nzz * t[0] + nzd * t[3];
    k[1][4] = nxx * t[1];
    k[2][4] = nxx * t[2];
    k[3][4] = nzd * t[0];
    // Gaussian elimination with partial pivoting on [K | N t], the rows
    // exchanged by their order in `row`, not by moving them.
    double* row[4] = {k[0], k[1], k[2], k[3]};
    for (int col = 0; col < 4; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 4; ++r) {
            if (std::fabs(row[r][col]) > std::fabs(row[pivot][col])) pivot = r;
        }
        if (!(std::fabs(row[pivot][col]) > 0.0)) return;   // keep the closed form
        std::swap(row[col], row[pivot]);
        const double* top = row[col];
        for (int r = col + 1; r < 4; ++r) {
            double* below = row[r];
            const double f = below[col] / top[col];
            for (int j = col; j < 5; ++j) below[j] -= f * top[j];
        }
    }
    double y[4];
    for (int i = 3; i >= 0; --i) {
        double v = row[i][4];
        for (int j = i + 1; j < 4; ++j) v -= row[i][j] * y[j];
        y[i] = v / row[i][i];
    }
    for (double v : y) {
        if (!std::isfinite(v)) return;
    }
    // Same direction as before (the sign of t' is arbitrary).
    const double dot = y[0] * t[0] + y[1] * t[1] + y[2] * t[2] + y[3] * t[3];
    const double scale = dot < 0.0 ? -1.0 : 1.0;
    sol.A = scale * y[0];
    sol.B = scale * y[1];
    sol.C = scale * y[2];
    sol.D = scale * y[3];
    sol.refined = true;
}

// The characteristic polynomial of a method's eigenproblem, negated, with
// Chernov's coefficient names:
//     y(x) = A0 + A1 x + A2 x^2 + A3 x^3 + A4 x^4,
// beside cov_xy, which the eigenvector reads, and N's z-d entry n_zd.
// T is double, or the lanes of four fits at once (algebraic4.hpp), whose
// `number` makes a T of a constant: one formula, the same operations in
// the same order, so each lane has the bits of its fit alone.
template <class T>
struct Quartic {
    T cov_xy, a0, a1, a2, a3, a4;
    double n_zd;
};

template <class T, class M, class Number>
inline Quartic<T> quartic(Method method, const M& m, T mz, Number number) noexcept {
    Quartic<T> q;
    q.cov_xy = m.mxx * m.myy - m.mxy * m.mxy;
    const T var_z = m.mzz - mz * mz;
    q.a0 = m.mxz * (m.mxz * m.myy - m.myz * m.mxy) + m.myz * (m.myz * m.mxx - m.mxz * m.mxy) - var_z * q.cov_xy;
    q.a1 = var_z * mz + 4.0 * q.cov_xy * mz - m.mxz * m.mxz - m.myz * m.myz;
    q.a2 = number(0.0);
    q.a3 = number(0.0);
    q.a4 = number(0.0);
    q.n_zd = 0.0;
    switch (method) {
        case Method::pratt:
        case Method::hyper:
        case Method::geometric:
            q.a2 = 4.0 * q.cov_xy - 3.0 * mz * mz - m.mzz;
            q.a4 = number(4.0);
            q.n_zd = method == Method::pratt ? -2.0 : 2.0;
            break;
        case Method::taubin:
            q.a2 = -3.0 * mz * mz - m.mzz;
            q.a3 = 4.0 * mz;
            break;
        case Method::kasa:
            break;
    }
    return q;
}

// The eigenvector for the root x (eta), from the u and v rows of
// (M - eta N) t = 0, into out (an AlgebraicSolution, or four in lanes).
template <class T, class M, class Solution>
inline void eigenvector_at(T x, const M& m, T mz, const Quartic<T>& q, Solution& out) noexcept {
    out.eta = x;
    out.A = x * x - x * mz + q.cov_xy;
    out.B = m.myz * m.mxy - m.mxz * (m.myy - x);
    out.C = m.mxz * m.mxy - m.myz * (m.mxx - x);
    out.r2_shift = mz - q.n_zd * x;
    out.D = -out.r2_shift * out.A;
}

inline AlgebraicSolution solve_algebraic(Method method, const Moments& m) noexcept {
    const double mz = m.mz();
    const Quartic<double> q = quartic(method, m, mz, [](double v) { return v; });
    const double a0 = q.a0, a1 = q.a1, a2 = q.a2, a3 = q.a3, a4 = q.a4;
    AlgebraicSolution out;
    double x = 0.0;
    if (method != Method::kasa) {
        double y = a0;
        for (int iter = 0; iter < Algebraic::newton_max_iter; ++iter) {
            const double dy = a1 + x * (2.0 * a2 + x * (3.0 * a3 + 4.0 * a4 * x));
            const double xnew = x - y / dy;
            if (xnew == x || !std::isfinite(xnew)) break;
            const double ynew = a0 + xnew * (a1 + xnew * (a2 + xnew * (a3 + a4 * xnew)));
            if (std::fabs(ynew) >= std::fabs(y)) break;
            x = xnew;
            y = ynew;
        }
    }
    eigenvector_at(x, m, mz, q, out);
    refine_eigenvector(method, m, out);
    return out;
}

// A circle in the frame's scaled units, about the frame's reference point.
struct ScaledCircle {
    double a = 0.0, b = 0.0, r = 0.0;
};

// The circle of a solution; not finite when A = 0 (a line).
inline ScaledCircle algebraic_circle(const AlgebraicSolution& sol, const Moments& m) noexcept {
    const double half = 0.5 / sol.A;
    const double a = -sol.B * half, b = -sol.C * half;
    ScaledCircle c;
    c.a = a + m.cu;
    c.b = b + m.cv;
    // The radius of the circle the vector describes: R^2 = a^2 + b^2 - D/A.
    double r2 = a * a + b * b + (sol.refined ? -sol.D / sol.A : sol.r2_shift);
    // Hyper subtracts 2 eta; should noise ever push R^2 below zero, the
    // center's own radius (Taubin's form) stands in.
    if (!(r2 > 0.0)) r2 = a * a + b * b + m.mz();
    c.r = std::sqrt(r2);
    return c;
}

}  // namespace quirvel::circles
