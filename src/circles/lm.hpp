// Levenberg-Marquardt over P = 2 or 3 parameters with Marquardt's damping,
// (J'WJ + bend + lambda diag(J'WJ)) step = -J'Wd, and, once the steps gain little,
// the rest of the Hessian added to J'WJ (Newton's steps, damped the same
// way). One evaluation of the problem is one fused pass over the points that returns the cost and the normal
// equations at the trial point together, so an accepted trial needs no
// second pass. Under a robust loss the weights of the normal equations are
// the loss's reweighting at that point (iteratively reweighted least squares
// inside LM); the cost compared is the robust cost itself, so every accepted
// step lowers the objective and the run cannot cycle.
#pragma once

#include <cmath>
#include <limits>

#include "passes.hpp"
#include "settings.hpp"

namespace quirvel::circles {

enum class LmStop : std::uint8_t {
    converged,   // relative cost decrease and relative step both below tol, or no step can lower the cost
    max_iter,    // max_iter accepted steps taken
    stuck,       // the damping grew past its bound without a step being taken
    aborted,     // the caller's check after a step said stop (a runaway)
};

struct LmRun {
    LmStop stop = LmStop::converged;
    int iterations = 0;   // accepted steps
};

// What the caller's check after each accepted step decides.
enum class LmAfter : std::uint8_t {
    go,        // carry on
    abort,     // stop here (the point is kept as the run's end)
};

// std::fmax(a, b) inline (at -O2 without fast-math std::fmax is a library
// call, which a small fit pays a few dozen times): the other operand when
// one is NaN, else b unless a is larger, as x86-64's maxsd and glibc's fmax.
inline double larger_number(double a, double b) noexcept { return a > b ? a : (b != b ? a : b); }

// The P x P symmetric matrix held as the upper triangle h (layout of
// Normal::h) plus damping, as its Cholesky factor in the lower triangle of
// m; false when it is not positive definite.
// curv: null, or the rest of the Hessian (layout of h) added to J'WJ: the
// damped Newton step in place of Gauss-Newton. The damping always scales
// with J'WJ's diagonal, which is positive.
template <int P>
bool factor_damped(const double* h, const double* curv, double lambda, double (&m)[3][3]) noexcept {
    static_assert(P == 2 || P == 3);
    // Full matrix from the triangle: index map for P = 3 (00 01 02 11 12 22)
    // and for P = 2 the leading block (00 01 11).
    m[0][0] = h[0];
    m[0][1] = m[1][0] = h[1];
    m[1][1] = h[3];
    if constexpr (P == 3) {
        m[0][2] = m[2][0] = h[2];
        m[1][2] = m[2][1] = h[4];
        m[2][2] = h[5];
    }
    double biggest = 0.0;
    for (int i = 0; i < P; ++i) biggest = larger_number(biggest, m[i][i]);
    double damping[3];
    for (int i = 0; i < P; ++i) damping[i] = lambda * larger_number(m[i][i], Lm::diagonal_floor * biggest);
    if (curv != nullptr) {
        m[0][0] += curv[0];
        m[0][1] += curv[1];
        m[1][0] += curv[1];
        m[1][1] += curv[3];
        if constexpr (P == 3) {
            m[0][2] += curv[2];
            m[2][0] += curv[2];
            m[1][2] += curv[4];
            m[2][1] += curv[4];
            m[2][2] += curv[5];
        }
    }
    for (int i = 0; i < P; ++i) m[i][i] += damping[i];
    // Cholesky, in place in the lower triangle.
    for (int j = 0; j < P; ++j) {
        double diag = m[j][j];
        for (int k = 0; k < j; ++k) diag -= m[j][k] * m[j][k];
        if (!(diag > 0.0) || !std::isfinite(diag)) return false;
        const double root = std::sqrt(diag);
        m[j][j] = root;
        for (int i = j + 1; i < P; ++i) {
            double value = m[i][j];
            for (int k = 0; k < j; ++k) value -= m[i][k] * m[j][k];
            m[i][j] = value / root;
        }
    }
    return true;
}

// x from the factor of factor_damped and the right-hand side rhs; false
// when x is not finite.
template <int P>
bool substitute(const double (&m)[3][3], const double* rhs, double* x) noexcept {
    double y[3];
    for (int i = 0; i < P; ++i) {
        double value = rhs[i];
        for (int k = 0; k < i; ++k) value -= m[i][k] * y[k];
        y[i] = value / m[i][i];
    }
    for (int i = P - 1; i >= 0; --i) {
        double value = y[i];
        for (int k = i + 1; k < P; ++k) value -= m[k][i] * x[k];
        x[i] = value / m[i][i];
    }
    for (int i = 0; i < P; ++i) {
        if (!std::isfinite(x[i])) return false;
    }
    return true;
}

// Solves that damped system for rhs; false when it is not positive definite.
template <int P>
bool solve_damped(const double* h, const double* curv, double lambda, const double* rhs, double* x) noexcept {
    double m[3][3];
    return factor_damped<P>(h, curv, lambda, m) && substitute<P>(m, rhs, x);
}

// The inverse of the undamped P x P normal matrix (row-major P x P), or false.
template <int P>
bool invert_normal(const double* h, double* inverse) noexcept {
    // One factor for every column: the same arithmetic as P calls of solve_damped.
    double m[3][3];
    if (!factor_damped<P>(h, nullptr, 0.0, m)) return false;
    for (int col = 0; col < P; ++col) {
        double e[3] = {0.0, 0.0, 0.0};
        e[col] = 1.0;
        double x[3];
        if (!substitute<P>(m, e, x)) return false;
        for (int row = 0; row < P; ++row) inverse[row * P + col] = x[row];
    }
    return true;
}

// Whether a's cost is lower than b's by more than b's rounding: between
// two ends of different runs, a difference below it is no evidence.
inline bool lower_beyond_rounding(const Normal& a, const Normal& b) noexcept {
    const double level = larger_number(Lm::cost_rounding * b.cost, Lm::rounding_multiple * b.rounding);
    return a.cost < b.cost - level;
}

// Whether the trial improves on the current point: a lower cost, or, once
// the cost no longer resolves the difference (the last steps to a minimum
// change it by less than its own rounding), a cost level to rounding with a
// smaller gradient. Comparing costs alone would stop about sqrt(epsilon)
// short of the minimum in the parameters.
template <int P>
bool better(const Normal& trial, const Normal& now) noexcept {
    if (trial.cost < now.cost) return true;
    const double level = larger_number(Lm::cost_rounding * now.cost, Lm::rounding_multiple * now.rounding);
    if (!(trial.cost <= now.cost + level)) return false;
    double gt = 0.0, gn = 0.0;
    for (int j = 0; j < P; ++j) {
        gt += trial.g[j] * trial.g[j];
        gn += now.g[j] * now.g[j];
    }
    return gt < gn;
}

// p: the start on entry, the end on return; at: the evaluation at p on
// entry and at the end on return. eval(trial, out) -> bool (false: no real
// value there). after(iteration, p, at) -> LmAfter.
template <int P, class Eval, class After>
LmRun levenberg_marquardt(double* p, Normal& at, int max_iter, double tol, bool newton, double lambda_start,
                          Eval&& eval, After&& after) {
    LmRun run;
    double lambda = lambda_start;
    double last_gain = std::numeric_limits<double>::infinity();   // relative decrease of the last step
    Normal trial_at;
    while (true) {
        if (at.cost == 0.0) return run;   // nothing left to lower
        if (run.iterations >= max_iter) {
            run.stop = LmStop::max_iter;
            return run;
        }
        double rhs[3], step[3] = {0.0, 0.0, 0.0}, trial[3];
        for (int j = 0; j < P; ++j) rhs[j] = -at.g[j];
        // Gauss-Newton steps while they gain much; Newton's once they gain
        // little (a flat valley, where Gauss-Newton slows to a crawl). Far
        // from a minimum the full Hessian may be indefinite, and J'WJ steers
        // into the basin the seed lies in. Under a redescending loss
        // Gauss-Newton's matrix carries the loss's bend (zero otherwise):
        // with the plain reweighting J'WJ alone, the points a seed pulled by
        // outliers leaves past the bend still stiffen the matrix, the steps
        // come out short, and the run settles in the first local minimum
        // instead of reaching the circle the inliers lie on.
        const double* curv = newton && last_gain < Lm::newton_below ? at.curv : at.bend;
        bool accepted = false, tried_undamped = false;
        double damping = lambda, step_norm = 0.0, p_norm = 0.0;
        for (int j = 0; j < P; ++j) p_norm += p[j] * p[j];
        p_norm = std::sqrt(p_norm);
        while (!accepted) {
            if (lambda > Lm::lambda_max) {
                run.stop = LmStop::stuck;
                return run;
            }
            if (!solve_damped<P>(at.h, curv, damping, rhs, step)) {
                if (damping == 0.0) return run;
                lambda *= Lm::lambda_up;
                damping = lambda;
                continue;
            }
            step_norm = 0.0;
            for (int j = 0; j < P; ++j) {
                trial[j] = p[j] + step[j];
                step_norm += step[j] * step[j];
            }
            step_norm = std::sqrt(step_norm);
            if (eval(static_cast<const double*>(trial), trial_at) && better<P>(trial_at, at)) {
                accepted = true;
            } else if (damping == 0.0) {
                return run;   // the undamped step fails too: a minimum to working precision
            } else if (lambda <= Lm::lambda_converge && step_norm <= tol * (p_norm + tol)) {
                // A lightly damped step below the tolerance that cannot lower
                // the cost. In an ill-conditioned valley even light damping
                // shortens the step along it, so the undamped step has the
                // last word: tried when the damping shortened the step materially.
                if (tried_undamped) return run;
                tried_undamped = true;
                double full[3];
                if (!solve_damped<P>(at.h, curv, 0.0, rhs, full)) return run;
                double full_norm = 0.0;
                for (int j = 0; j < P; ++j) full_norm += full[j] * full[j];
                if (!(std::sqrt(full_norm) > Lm::undamped_longer * step_norm)) return run;
                damping = 0.0;
            } else {
                lambda *= Lm::lambda_up;
                damping = lambda;
            }
        }
        const bool undamped = damping <= Lm::lambda_converge;
        const double decrease = at.cost - trial_at.cost;
        const double old_cost = at.cost;
        last_gain = decrease / old_cost;
        for (int j = 0; j < P; ++j) p[j] = trial[j];
        at = trial_at;
        ++run.iterations;
        lambda = larger_number(lambda * Lm::lambda_down, Lm::lambda_min);
        const LmAfter next = after(run.iterations, static_cast<const double*>(p), at);
        if (next == LmAfter::abort) {
            run.stop = LmStop::aborted;
            return run;
        }
        if (undamped && decrease <= tol * old_cost && step_norm <= tol * (p_norm + tol)) {
            return run;
        }
    }
}

}  // namespace quirvel::circles
