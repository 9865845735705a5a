// The line search of More and Thuente ("Line search algorithms with
// guaranteed sufficient decrease", ACM TOMS 20, 1994): from a point x0 along
// a descent direction d it looks for a step stp that meets the strong Wolfe
// conditions
//     f(stp) <= f(0) + c1 * stp * f'(0)   and   |f'(stp)| <= c2 * |f'(0)|,
// narrowing an interval of uncertainty with safeguarded cubic and quadratic
// interpolation.
//
// Legend (the paper's names). Each triple holds a step length, the function
// value there and the directional derivative (slope) there:
//     stx, fx, dgx    the best step so far (lowest value among the trials)
//     sty, fy, dgy    the other end of the interval of uncertainty
//     stp, f,  dg     the current trial step
// brackt tells whether the interval [stx, sty] is known to hold a minimiser;
// stmin and stmax bound the next trial step; stage 1 lasts until a trial
// meets the sufficient-decrease test with a slope no steeper than
// min(c1, c2) * f'(0). f0 and dginit are the value and slope at step 0, and
// dgtest = c1 * dginit is the slope of the sufficient-decrease line.
//
// The directional derivatives come from the problem's gradient, which need
// not be the derivative of its cost; the method runs on the two as given.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>

#include "../aux_funcs.hpp"
#include "point_ops.hpp"
#include "settings.hpp"

namespace quirvel::optim {

// The interval of uncertainty: the best step and the other end.
struct Bracket {
    double stx, fx, dgx;
    double sty, fy, dgy;
    bool brackt;
};

// What one call of the step-selection routine did, by the paper's case numbers.
enum class StepCase {
    InvalidInput,  // the trial lay outside the interval, or was no descent from stx; nothing changed
    Case1,         // higher value than at stx: the minimiser is bracketed
    Case2,         // lower value, slopes of opposite sign: the minimiser is bracketed
    Case3,         // lower value, same slope sign, slope magnitude decreases
    Case4,         // lower value, same slope sign, slope magnitude does not decrease
    NonFinite,     // an interpolation produced a value that is not finite
};

namespace detail {

inline bool all_finite(double a, double b) noexcept { return std::isfinite(a) && std::isfinite(b); }

inline double max_abs(double a, double b, double c) noexcept {
    return std::max(std::max(std::fabs(a), std::fabs(b)), std::fabs(c));
}

}  // namespace detail

// The step-selection routine: given the trial (stp, fp, dp), updates the
// interval in `b` and puts the next trial step, within [stpmin, stpmax], into
// stp. In the cubic formulas theta, s and gamma are the published
// overflow-avoiding form of the cubic's minimiser; stpc is the cubic step and
// stpq the quadratic (secant) step. Each line keeps the published order of
// operations, which the last bits of the next trial depend on.
inline StepCase select_step(Bracket& b, double& stp, double fp, double dp, double stpmin,
                            double stpmax) noexcept {
    using S = MoreThuenteSettings;
    if ((b.brackt && (stp <= std::min(b.stx, b.sty) || stp >= std::max(b.stx, b.sty))) ||
        b.dgx * (stp - b.stx) >= 0.0 || stpmax < stpmin) {
        return StepCase::InvalidInput;
    }
    // dgx is non-zero here (else the test above holds), so this is the sign
    // of dp relative to the slope at stx.
    const double sgnd = dp * (b.dgx / std::fabs(b.dgx));

    StepCase step_case;
    bool bound;  // whether the bracketed safeguard below applies to this case
    double stpf;
    if (fp > b.fx) {
        // Case 1: the cubic step if it is closer to stx than the quadratic
        // step, else their midpoint. The minimiser lies between stx and stp.
        step_case = StepCase::Case1;
        bound = true;
        const double theta = 3.0 * (b.fx - fp) / (stp - b.stx) + b.dgx + dp;
        const double s = detail::max_abs(theta, b.dgx, dp);
        double gamma = s * std::sqrt((theta / s) * (theta / s) - (b.dgx / s) * (dp / s));
        if (stp < b.stx) gamma = -gamma;
        const double p = (gamma - b.dgx) + theta;
        const double q = ((gamma - b.dgx) + gamma) + dp;
        const double r = p / q;
        const double stpc = b.stx + r * (stp - b.stx);
        const double stpq = b.stx + ((b.dgx / ((b.fx - fp) / (stp - b.stx) + b.dgx)) / 2.0) * (stp - b.stx);
        if (!detail::all_finite(stpc, stpq)) return StepCase::NonFinite;
        if (std::fabs(stpc - b.stx) < std::fabs(stpq - b.stx)) {
            stpf = stpc;
        } else {
            stpf = stpc + (stpq - stpc) / 2.0;
        }
        b.brackt = true;
    } else if (sgnd < 0.0) {
        // Case 2: the step farther from stp of the cubic and the secant
        // step. The minimiser lies between stx and stp.
        step_case = StepCase::Case2;
        bound = false;
        const double theta = 3.0 * (b.fx - fp) / (stp - b.stx) + b.dgx + dp;
        const double s = detail::max_abs(theta, b.dgx, dp);
        double gamma = s * std::sqrt((theta / s) * (theta / s) - (b.dgx / s) * (dp / s));
        if (stp > b.stx) gamma = -gamma;
        const double p = (gamma - dp) + theta;
        const double q = ((gamma - dp) + gamma) + b.dgx;
        const double r = p / q;
        const double stpc = stp + r * (b.stx - stp);
        const double stpq = stp + (dp / (dp - b.dgx)) * (b.stx - stp);
        if (!detail::all_finite(stpc, stpq)) return StepCase::NonFinite;
        stpf = std::fabs(stpc - stp) > std::fabs(stpq - stp) ? stpc : stpq;
        b.brackt = true;
    } else if (std::fabs(dp) < std::fabs(b.dgx)) {
        // Case 3: the cubic step is used only if the cubic tends to infinity
        // in the direction of the step, or if its minimum lies beyond stp;
        // otherwise the step goes to the bound on that side. Bracketed, the
        // step closer to stp of it and the secant step; else the farther.
        step_case = StepCase::Case3;
        bound = true;
        const double theta = 3.0 * (b.fx - fp) / (stp - b.stx) + b.dgx + dp;
        const double s = detail::max_abs(theta, b.dgx, dp);
        // The radicand can only be negative through rounding or when the
        // cubic has no minimiser; gamma = 0 then sends the step to a bound.
        double gamma = s * std::sqrt(std::max(0.0, (theta / s) * (theta / s) - (b.dgx / s) * (dp / s)));
        if (stp > b.stx) gamma = -gamma;
        const double p = (gamma - dp) + theta;
        const double q = (gamma + (b.dgx - dp)) + gamma;
        const double r = p / q;
        double stpc;
        if (r < 0.0 && gamma != 0.0) {
            stpc = stp + r * (b.stx - stp);
        } else if (stp > b.stx) {
            stpc = stpmax;
        } else {
            stpc = stpmin;
        }
        const double stpq = stp + (dp / (dp - b.dgx)) * (b.stx - stp);
        if (!detail::all_finite(stpc, stpq)) return StepCase::NonFinite;
        if (b.brackt) {
            stpf = std::fabs(stp - stpc) < std::fabs(stp - stpq) ? stpc : stpq;
        } else {
            stpf = std::fabs(stp - stpc) > std::fabs(stp - stpq) ? stpc : stpq;
        }
    } else {
        // Case 4: bracketed, the cubic step from the (stp, sty) ends; else
        // the bound on the side of the step.
        step_case = StepCase::Case4;
        bound = false;
        if (b.brackt) {
            const double theta = 3.0 * (fp - b.fy) / (b.sty - stp) + b.dgy + dp;
            const double s = detail::max_abs(theta, b.dgy, dp);
            double gamma = s * std::sqrt((theta / s) * (theta / s) - (b.dgy / s) * (dp / s));
            if (stp > b.sty) gamma = -gamma;
            const double p = (gamma - dp) + theta;
            const double q = ((gamma - dp) + gamma) + b.dgy;
            const double r = p / q;
            const double stpc = stp + r * (b.sty - stp);
            if (!std::isfinite(stpc)) return StepCase::NonFinite;
            stpf = stpc;
        } else if (stp > b.stx) {
            stpf = stpmax;
        } else {
            stpf = stpmin;
        }
    }

    // The new interval. A higher value makes the trial the far end; a lower
    // one makes it the best step, and where the slope changed sign the old
    // best step becomes the far end.
    if (fp > b.fx) {
        b.sty = stp;
        b.fy = fp;
        b.dgy = dp;
    } else {
        if (sgnd < 0.0) {
            b.sty = b.stx;
            b.fy = b.fx;
            b.dgy = b.dgx;
        }
        b.stx = stp;
        b.fx = fp;
        b.dgx = dp;
    }

    // The next step, within the bounds; once bracketed, cases 1 and 3 may
    // not go farther from stx than the set share of the interval.
    stpf = std::max(stpmin, std::min(stpmax, stpf));
    stp = stpf;
    if (b.brackt && bound) {
        const double limit = b.stx + S::interpolation_limit * (b.sty - b.stx);
        stp = b.sty > b.stx ? std::min(limit, stp) : std::max(limit, stp);
    }
    return step_case;
}

// The point, value and gradient at the accepted step.
struct AcceptedStep {
    Point x;
    double f;
    Point g;
};

// Searches from x0, whose value f0 and gradient g0 the caller already has,
// along d. Each trial evaluates the cost and then the gradient through
// `eval`. Returns the accepted trial, or nothing when the search fails: d is
// not a descent direction, a trial's value or slope is not finite, an
// interpolation is not finite, or the trials run out.
template <class Evaluator>
std::optional<AcceptedStep> more_thuente_search(Evaluator& eval, const Point& x0, double f0,
                                                const Point& g0, const Point& d) {
    using S = MoreThuenteSettings;
    const double dginit = dot(g0, d);
    if (dginit >= 0.0) return std::nullopt;
    const double dgtest = S::c1 * dginit;

    Bracket b{0.0, f0, dginit, 0.0, f0, dginit, false};
    double stp = S::initial_step;
    bool stage1 = true;
    bool invalid_input = false;  // the last step selection refused its input
    double width = S::step_max - S::step_min;
    double width1 = 2.0 * width;

    for (std::size_t trial = 0; trial < S::max_trials; ++trial) {
        double stmin;
        double stmax;
        if (b.brackt) {
            stmin = std::min(b.stx, b.sty);
            stmax = std::max(b.stx, b.sty);
        } else {
            stmin = b.stx;
            stmax = stp + S::extrapolation * (stp - b.stx);
        }
        stp = std::min(std::max(stp, S::step_min), S::step_max);
        // No further progress is possible: fall back to the best step, which
        // the tests below then accept.
        if ((b.brackt && (stp <= stmin || stp >= stmax)) ||
            (b.brackt && stmax - stmin <= S::xtol * stmax) || invalid_input) {
            stp = b.stx;
        }

        const Point x = add_scaled(x0, stp, d);
        const double f = eval.cost(x);
        const Point g = eval.gradient(x);
        const double dg = dot(g, d);
        // Our own guard: with NaN the comparisons below are all false and the
        // search would never settle; an infinite value breaks the interpolation.
        if (!std::isfinite(f) || !std::isfinite(dg)) return std::nullopt;
        const double ftest1 = f0 + stp * dgtest;

        const bool converged =
            (b.brackt && (stp <= stmin || stp >= stmax)) || invalid_input ||
            (std::fabs(stp - S::step_max) < S::bound_tolerance && f <= ftest1 && dg <= dgtest) ||
            (std::fabs(stp - S::step_min) < S::bound_tolerance && (f > ftest1 || dg >= dgtest)) ||
            (b.brackt && stmax - stmin <= S::xtol * stmax) ||
            (f <= ftest1 && std::fabs(dg) <= S::c2 * (-dginit));
        if (converged) return AcceptedStep{x, f, g};

        if (stage1 && f <= ftest1 && dg >= std::min(S::c1, S::c2) * dginit) stage1 = false;

        StepCase step_case;
        if (stage1 && f <= b.fx && f > ftest1) {
            // The modified function psi(stp) = f(stp) - stp * dgtest, whose
            // minimiser the sufficient-decrease line cannot cut off. The
            // round trip through it may change the last bits of fx and fy.
            Bracket m{b.stx, b.fx - b.stx * dgtest, b.dgx - dgtest,
                      b.sty, b.fy - b.sty * dgtest, b.dgy - dgtest, b.brackt};
            step_case = select_step(m, stp, f - stp * dgtest, dg - dgtest, stmin, stmax);
            b = {m.stx, m.fx + m.stx * dgtest, m.dgx + dgtest,
                 m.sty, m.fy + m.sty * dgtest, m.dgy + dgtest, m.brackt};
        } else {
            step_case = select_step(b, stp, f, dg, stmin, stmax);
        }
        if (step_case == StepCase::NonFinite) return std::nullopt;
        invalid_input = step_case == StepCase::InvalidInput;

        // Bisect when two steps have not shrunk the interval enough.
        if (b.brackt) {
            if (std::fabs(b.sty - b.stx) >= S::bisection_width_ratio * width1) {
                stp = b.stx + S::bisection_point * (b.sty - b.stx);
            }
            width1 = width;
            width = std::fabs(b.sty - b.stx);
        }
    }
    return std::nullopt;
}

}  // namespace quirvel::optim
