// Every setting of our two optimisers, in one place. None is configurable
// from Python; each value shapes the returned numbers, so changing one
// changes results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace quirvel::optim {

struct LbfgsSettings {
    // Correction pairs (s, y) kept in the history.
    static constexpr std::size_t history_size = 7;
    // Stop when the Euclidean norm of the gradient is below this: 2^-26.
    static constexpr double gradient_tolerance = 1.4901161193847656e-8;
    // Stop when |previous cost - cost| is below this: 2^-52.
    static constexpr double cost_tolerance = 2.220446049250313e-16;
    // Iterations of the outer loop at most.
    static constexpr std::uint64_t max_iterations = 100;
    // No target cost: minus infinity is never reached.
    static constexpr double target_cost = -std::numeric_limits<double>::infinity();
};

struct MoreThuenteSettings {
    // Sufficient-decrease coefficient c1.
    static constexpr double c1 = 1e-4;
    // Curvature coefficient c2.
    static constexpr double c2 = 0.9;
    // First trial step of every line search.
    static constexpr double initial_step = 1.0;
    // Smallest step stpmin: 2^-26.
    static constexpr double step_min = 1.4901161193847656e-8;
    // Largest step stpmax: unbounded.
    static constexpr double step_max = std::numeric_limits<double>::infinity();
    // An unbracketed trial may reach stp + extrapolation * (stp - stx).
    static constexpr double extrapolation = 4.0;
    // Relative interval tolerance xtol.
    static constexpr double xtol = 1e-10;
    // Bisect when the interval has not shrunk below this share of its width two steps ago...
    static constexpr double bisection_width_ratio = 0.66;
    // ...by moving the trial step to this point of the interval.
    static constexpr double bisection_point = 0.5;
    // Once bracketed, an interpolated step of the step-selection routine's
    // cases 1 and 3 stays within this share of the interval from the best step.
    static constexpr double interpolation_limit = 0.66;
    // Steps within this distance of stpmin or stpmax count as at the bound: 2^-52.
    static constexpr double bound_tolerance = 2.220446049250313e-16;
    // Our own bound on the trial steps of one line search, a backstop so that
    // no input can keep a search going; non-finite values already end it.
    // Finite problems can need more than a hundred trials when the interval
    // closes in at the rounding level, so the bound sits well above that.
    static constexpr std::size_t max_trials = 1000;
};

struct NelderMeadSettings {
    // Vertices of the start simplex, spaced evenly on a circle.
    static constexpr std::size_t vertices = 20;
    // Start radius = this factor times the cost at the centroid.
    static constexpr double radius_factor = 5.0;
    // Vertex k lies at angle (k * full_turn) / vertices.
    static constexpr double full_turn = 6.283185307179586;
    // Reflection coefficient.
    static constexpr double alpha = 1.0;
    // Expansion coefficient.
    static constexpr double gamma = 2.0;
    // Contraction coefficient, inside and outside.
    static constexpr double rho = 0.5;
    // Shrink coefficient.
    static constexpr double sigma = 0.5;
    // Stop when the sample standard deviation of the vertex costs is below this.
    static constexpr double sd_tolerance = 1e-15;
    // Iterations at most.
    static constexpr std::uint64_t max_iterations = 1000;
    // No target cost: minus infinity is never reached.
    static constexpr double target_cost = -std::numeric_limits<double>::infinity();
    // Warn above this many x coordinates.
    static constexpr std::size_t warning_threshold = 10000;
};

}  // namespace quirvel::optim
