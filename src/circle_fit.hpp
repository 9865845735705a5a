// The three fits and the least-squares problem they share. Free of Python.h.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "aux_funcs.hpp"
#include "optim/run_result.hpp"

namespace quirvel {

// The least-squares problem: the points, and the spread of their distances
// from a candidate center. Never modified after construction except for the
// scratch buffer, which the one run that owns the problem reuses per cost.
class Circle {
public:
    Circle(std::vector<double> xs, std::vector<double> ys);

    // S = sum of squared deviations of the point distances from their mean,
    // over the first min(len xs, len ys) points. Not divided by n.
    double mean_distance_to_center(std::span<const double> center) const;

    // S at (p[0], p[1]); elements after index 1 are ignored.
    double cost(std::span<const double> p) const;

    // Gradient of half the sum of squared coordinate offsets from p: the
    // centroid function's gradient, deliberately not the cost's. Each
    // component runs over its own full coordinate vector.
    Point gradient(std::span<const double> p) const;

    std::span<const double> xs() const noexcept { return xs_; }
    std::span<const double> ys() const noexcept { return ys_; }

private:
    std::vector<double> xs_;
    std::vector<double> ys_;
    mutable std::vector<double> distances_;
};

Point fit_geometrical(std::span<const double> xs, std::span<const double> ys) noexcept;

Point taubin_svd(std::span<const double> xs, std::span<const double> ys);

// Warns on fd 2 when the lengths differ, then runs the method named by the
// exact bytes of `method`. A run that `stop` ends early throws Interrupted.
Point fit_lsq(std::vector<double> xs, std::vector<double> ys, std::string_view method,
              optim::StopRequest stop = nullptr);

// The two least-squares methods; each takes over the problem.
optim::RunOutcome fit_lbfgs(Circle circle, optim::StopRequest stop = nullptr);
optim::RunOutcome fit_nelder_mead(Circle circle, optim::StopRequest stop = nullptr);

}  // namespace quirvel
