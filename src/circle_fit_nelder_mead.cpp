#include <array>
#include <cmath>
#include <string_view>
#include <utility>
#include <variant>

#include "circle_fit.hpp"
#include "optim/nelder_mead.hpp"
#include "optim/settings.hpp"

namespace quirvel {

namespace {

using Settings = optim::NelderMeadSettings;
using Solver = optim::NelderMead<Settings::vertices>;

constexpr std::string_view kTooManyPointsWarning =
    "The number of points is too high. Might lead to performance issues";

constexpr optim::SimplexCoefficients kCoefficients{
    Settings::alpha, Settings::gamma, Settings::rho, Settings::sigma};
static_assert(optim::valid_coefficients(kCoefficients));

// The vertices lie evenly on a circle around the centroid whose radius grows
// with the cost there: a set of points already on a circle about its centroid
// gives radius 0, and every vertex is the centroid itself.
std::array<Point, Settings::vertices> start_simplex(const Circle& circle) {
    const Point centroid = get_circle_centroid(circle.xs(), circle.ys());
    const double radius = circle.mean_distance_to_center(centroid) * Settings::radius_factor;
    std::array<Point, Settings::vertices> points{};
    for (std::size_t k = 0; k < Settings::vertices; ++k) {
        // The product first, then the division: (k * turn) / n and
        // k * (turn / n) differ in the last bit for some k.
        const double theta =
            (static_cast<double>(k) * Settings::full_turn) / static_cast<double>(Settings::vertices);
        points[k] = {centroid[0] + radius * std::cos(theta), centroid[1] + radius * std::sin(theta)};
    }
    return points;
}

}  // namespace

optim::RunOutcome fit_nelder_mead(Circle circle, optim::StopRequest stop) {
    // Only the x count is looked at; unequal lengths have been warned about already.
    if (circle.xs().size() > Settings::warning_threshold) write_stderr(kTooManyPointsWarning);

    const auto start = start_simplex(circle);
    Solver::Created created = Solver::create(start, kCoefficients, Settings::sd_tolerance);
    if (auto* error = std::get_if<OptimError>(&created)) return LSQError{std::move(*error)};
    return optim::run_nelder_mead(circle, std::get<Solver>(created), Settings::max_iterations,
                                  Settings::target_cost, stop);
}

}  // namespace quirvel
