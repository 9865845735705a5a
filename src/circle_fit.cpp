#include "circle_fit.hpp"

#include <algorithm>
#include <utility>
#include <variant>

namespace quirvel {

namespace {

constexpr std::string_view kLengthWarning = "The number of x and y points must be the same.";
static_assert(kLengthWarning.size() == 46);

}  // namespace

Circle::Circle(std::vector<double> xs, std::vector<double> ys)
    : xs_(std::move(xs)), ys_(std::move(ys)), distances_(std::min(xs_.size(), ys_.size())) {}

double Circle::mean_distance_to_center(std::span<const double> center) const {
    const std::size_t n = distances_.size();
    if (n == 0) return 0.0;  // the center is not inspected at all
    // The first distance runs the index checks on the center; after it the
    // center is known to have two elements and the loop can read them.
    // Both sums run left to right from 0.0; their last bits depend on it.
    double total = 0.0;
    distances_[0] = get_distance(Point{xs_[0], ys_[0]}, center);
    total += distances_[0];
    const Point c{center[0], center[1]};
    for (std::size_t i = 1; i < n; ++i) {
        const double d = get_distance(Point{xs_[i], ys_[i]}, c);
        distances_[i] = d;
        total += d;
    }
    const double mean = total / static_cast<double>(n);
    double spread = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double deviation = distances_[i] - mean;
        spread += deviation * deviation;
    }
    return spread;
}

double Circle::cost(std::span<const double> p) const {
    if (p.size() < 1) fail_index(p.size(), 0);
    if (p.size() < 2) fail_index(p.size(), 1);
    return mean_distance_to_center(p.first(2));
}

Point Circle::gradient(std::span<const double> p) const {
    double gx = 0.0;
    if (!xs_.empty()) {
        if (p.size() < 1) fail_index(p.size(), 0);
        const double cx = p[0];
        for (const double x : xs_) gx = gx - (x - cx);
    }
    double gy = 0.0;
    if (!ys_.empty()) {
        if (p.size() < 2) fail_index(p.size(), 1);
        const double cy = p[1];
        for (const double y : ys_) gy = gy - (y - cy);
    }
    return {gx, gy};
}

Point fit_geometrical(std::span<const double> xs, std::span<const double> ys) noexcept {
    return get_circle_centroid(xs, ys);
}

Point fit_lsq(std::vector<double> xs, std::vector<double> ys, std::string_view method,
              optim::StopRequest stop) {
    if (xs.size() != ys.size()) write_stderr(kLengthWarning);
    // The converted vectors are not needed after this point, so the problem
    // takes them over instead of copying.
    Circle circle(std::move(xs), std::move(ys));

    // Byte-exact, case-sensitive: string_view equality compares lengths too.
    optim::RunOutcome outcome;
    if (method == "nelder_mead") {
        outcome = fit_nelder_mead(std::move(circle), stop);
    } else if (method == "lbfgs") {
        outcome = fit_lbfgs(std::move(circle), stop);
    } else {
        fail("not yet implemented");
    }

    if (const auto* error = std::get_if<OptimError>(&outcome)) fail_unwrapped(error->debug());
    if (const auto* error = std::get_if<LSQError>(&outcome)) fail_unwrapped(error->debug());
    const auto& result = std::get<optim::RunResult>(outcome);
    if (result.reason == optim::StopReason::StopRequested) throw Interrupted();
    if (!result.best_point) fail("Found params");
    return *result.best_point;
}

}  // namespace quirvel
