// Limited-memory BFGS with a More-Thuente line search, on a two-parameter
// problem that offers
//     double cost(std::span<const double> p) const;
//     Point gradient(std::span<const double> p) const;
//
// Outline of a run:
//   evaluate cost and gradient at the start; it is the first best point
//   before every iteration: stop on a small gradient, a small cost change,
//     the iteration limit or the caller's request, in that order
//   iteration: direction from the history (two-loop recursion), line search
//     along it, then on success move to the accepted point, evaluate its
//     gradient once more and record the correction pair
//   after every iteration: the best-point rule
//   a failed line search ends the run where it stands
//
// The result is the earliest iterate with the lowest cost (never a trial
// point of a line search), which need not be the last one: the gradient the
// search follows need not be the derivative of the cost.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include "../aux_funcs.hpp"
#include "lbfgs_history.hpp"
#include "more_thuente.hpp"
#include "point_ops.hpp"
#include "run_result.hpp"
#include "settings.hpp"

namespace quirvel::optim {

// No target cost: the run has no test for one.
static_assert(LbfgsSettings::target_cost == -std::numeric_limits<double>::infinity());

// The problem's cost and gradient, counted into the run's result.
template <class Problem>
class CountingEvaluator {
public:
    CountingEvaluator(const Problem& problem, RunResult& counts) noexcept
        : problem_(problem), counts_(counts) {}

    double cost(const Point& p) {
        ++counts_.cost_evaluations;
        return problem_.cost(std::span<const double>(p));
    }

    Point gradient(const Point& p) {
        ++counts_.gradient_evaluations;
        return problem_.gradient(std::span<const double>(p));
    }

private:
    const Problem& problem_;
    RunResult& counts_;
};

// Whether a point of cost f replaces the best point of cost best: strictly
// lower, or both infinite with the same sign (the later one then wins). A
// NaN cost never does, and ties keep the earlier point.
inline bool becomes_best(double f, double best) noexcept {
    if (f < best) return true;
    return std::isinf(f) && std::isinf(best) && std::signbit(f) == std::signbit(best);
}

template <class Problem>
RunResult minimise_lbfgs(const Problem& problem, const Point& start, StopRequest stop = nullptr) {
    using S = LbfgsSettings;
    RunResult result;
    CountingEvaluator<Problem> eval(problem, result);
    const auto consider_best = [&result](const Point& x, double f) {
        if (becomes_best(f, result.best_cost)) {
            result.best_point = x;
            result.best_cost = f;
        }
    };

    Point x = start;
    double f = eval.cost(x);
    Point g = eval.gradient(x);
    // Plus infinity, so the cost-change test cannot stop the run before its
    // first iteration.
    double previous_cost = std::numeric_limits<double>::infinity();
    LbfgsHistory<S::history_size> history;
    consider_best(x, f);

    for (;;) {
        if (std::sqrt(dot(g, g)) < S::gradient_tolerance) {
            result.reason = StopReason::GradientNorm;
            break;
        }
        if (std::fabs(previous_cost - f) < S::cost_tolerance) {
            result.reason = StopReason::CostChange;
            break;
        }
        if (result.iterations >= S::max_iterations) {
            result.reason = StopReason::MaxIterations;
            break;
        }
        if (stop_requested(stop)) {
            result.reason = StopReason::StopRequested;
            break;
        }

        const Point d = history.direction(g);
        const auto step = more_thuente_search(eval, x, f, g, d);
        if (step) {
            // The line search has this gradient already; the run asks for it
            // once more, as its evaluation count records.
            const Point g_new = eval.gradient(step->x);
            if (result.iterations >= S::history_size) history.drop_oldest();
            history.append(difference(step->x, x), difference(g_new, g));
            previous_cost = f;
            x = step->x;
            f = step->f;
            g = g_new;
        }
        ++result.iterations;
        consider_best(x, f);
        if (!step) {
            result.reason = StopReason::LineSearchFailed;
            break;
        }
    }
    return result;
}

}  // namespace quirvel::optim
