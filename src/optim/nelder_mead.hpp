// The downhill simplex method (Nelder and Mead, 1965) on a two-parameter
// problem, and the run loop that drives it.
//
// The simplex has a fixed number of vertices, often far more than the three
// that two parameters need; it lives in a std::array, so once a run has
// started nothing is allocated. The returned center depends on the last bit
// of every step, so each point formula, sum and comparison below keeps the
// order in which it is written; the build forbids fused multiply-adds.
//
// Legend: x_0 ... x_w are the vertices in ascending order of cost f_0 ... f_w
// (w = Count - 1, the worst; w - 1 the second worst); xbar is the centroid of
// all vertices but the worst; x_r, x_e, x_c are the reflected, expanded and
// contracted points.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "../aux_funcs.hpp"
#include "../errors.hpp"
#include "run_result.hpp"

namespace quirvel::optim {

struct SimplexVertex {
    Point point;
    double cost;
};

struct SimplexCoefficients {
    double alpha;  // reflection
    double gamma;  // expansion
    double rho;    // contraction, outside and inside
    double sigma;  // shrink
};

// The conditions under which every step of the method moves the way it is
// meant to (Lagarias, Reeds, Wright and Wright, 1998). Written so that a NaN
// coefficient fails them.
constexpr bool valid_coefficients(const SimplexCoefficients& c) noexcept {
    return c.alpha > 0.0 && c.gamma > 1.0 && c.gamma > c.alpha && c.rho > 0.0 && c.rho < 1.0 &&
           c.sigma > 0.0 && c.sigma < 1.0;
}

// Sorts by ascending cost, stably, with a strict less-than: each vertex in
// turn moves left while the one before it costs strictly more. A vertex that
// ties stays behind those already there (a fresh replacement goes after the
// old vertices of its cost), and a NaN cost compares false both ways, so it
// neither moves nor lets anything past it. With NaN present the result is
// not a sorted list but exactly this insertion sort's order, which later
// steps depend on; a library sort would be free to order it differently.
inline void sort_by_cost(std::span<SimplexVertex> vertices) noexcept {
    for (std::size_t i = 1; i < vertices.size(); ++i) {
        const SimplexVertex moving = vertices[i];
        std::size_t j = i;
        while (j > 0 && moving.cost < vertices[j - 1].cost) {
            vertices[j] = vertices[j - 1];
            --j;
        }
        vertices[j] = moving;
    }
}

// origin + (a - b) * coefficient per component: the difference first, then
// the product, then the sum. Every trial point of the method has this form.
inline Point moved(const Point& origin, const Point& a, const Point& b, double coefficient) noexcept {
    return {origin[0] + (a[0] - b[0]) * coefficient, origin[1] + (a[1] - b[1]) * coefficient};
}

template <std::size_t Count>
class NelderMead {
    static_assert(Count >= 3, "a simplex in two parameters needs at least three vertices");

public:
    using Created = std::variant<NelderMead, OptimError>;

    // Takes the start vertices in the order given. Their points are not
    // inspected: a NaN start is a valid, if hopeless, simplex.
    static Created create(std::span<const Point> start, const SimplexCoefficients& coefficients,
                          double sd_tolerance) {
        if (start.size() != Count) {
            return OptimError{"Nelder-Mead needs " + std::to_string(Count) + " start points, got " +
                              std::to_string(start.size())};
        }
        if (!valid_coefficients(coefficients)) {
            return OptimError{"Nelder-Mead coefficients out of range"};
        }
        if (!(sd_tolerance >= 0.0)) {
            return OptimError{"Nelder-Mead standard-deviation tolerance must be at least 0"};
        }
        NelderMead solver(coefficients, sd_tolerance);
        for (std::size_t i = 0; i < Count; ++i) solver.vertices_[i] = {start[i], 0.0};
        return solver;
    }

    // Evaluates every vertex in list order, then sorts.
    template <class Evaluate>
    void initialise(Evaluate&& evaluate) {
        for (SimplexVertex& vertex : vertices_) vertex.cost = evaluate(vertex.point);
        sort_by_cost(vertices_);
    }

    // True when the sample standard deviation of the vertex costs is below
    // the tolerance. Both sums run left to right from 0.0 and the variance
    // is formed as (1 / (Count - 1)) times the sum of squares, not the sum
    // divided by Count - 1; the two differ in the last bit, and a run that
    // ends one iteration earlier or later returns a different center. A NaN
    // deviation fails the comparison and so never stops the run.
    bool settled() const noexcept {
        double total = 0.0;
        for (const SimplexVertex& vertex : vertices_) total += vertex.cost;
        const double mean = total / static_cast<double>(Count);
        double squares = 0.0;
        for (const SimplexVertex& vertex : vertices_) {
            const double deviation = vertex.cost - mean;
            squares += deviation * deviation;
        }
        const double deviation = std::sqrt((1.0 / (static_cast<double>(Count) - 1.0)) * squares);
        return sd_tolerance_ > deviation;
    }

    // One step: reflection, expansion, contraction or shrink, then the sort.
    // Fails only when no case applies, which takes a NaN among f_r, f_0 and
    // f_{w-1}: without NaN the three tests below cover every f_r.
    template <class Evaluate>
    std::optional<OptimError> iterate(Evaluate&& evaluate) {
        constexpr std::size_t worst = Count - 1;
        constexpr std::size_t second_worst = Count - 2;

        // Starts from x_0 itself rather than from 0.0 (they differ for -0.0)
        // and multiplies by the reciprocal instead of dividing: both decide
        // the last bit of every trial point.
        Point centroid = vertices_[0].point;
        for (std::size_t i = 1; i < worst; ++i) {
            centroid[0] += vertices_[i].point[0];
            centroid[1] += vertices_[i].point[1];
        }
        constexpr double reciprocal = 1.0 / static_cast<double>(Count - 1);
        centroid[0] *= reciprocal;
        centroid[1] *= reciprocal;

        const double f_best = vertices_[0].cost;
        const double f_second_worst = vertices_[second_worst].cost;
        const double f_worst = vertices_[worst].cost;
        SimplexVertex& worst_vertex = vertices_[worst];

        const Point reflected = moved(centroid, centroid, worst_vertex.point, coefficients_.alpha);
        const double f_reflected = evaluate(reflected);

        if (f_reflected < f_second_worst && f_reflected >= f_best) {
            worst_vertex = {reflected, f_reflected};
        } else if (f_reflected < f_best) {
            const Point expanded = moved(centroid, reflected, centroid, coefficients_.gamma);
            const double f_expanded = evaluate(expanded);
            worst_vertex = f_expanded < f_reflected ? SimplexVertex{expanded, f_expanded}
                                                    : SimplexVertex{reflected, f_reflected};
        } else if (f_reflected >= f_second_worst) {
            bool shrink = false;
            if (f_reflected < f_worst) {
                const Point outside = moved(centroid, reflected, centroid, coefficients_.rho);
                const double f_outside = evaluate(outside);
                if (f_outside <= f_reflected) {
                    worst_vertex = {outside, f_outside};
                } else {
                    shrink = true;
                }
            } else {
                const Point inside = moved(centroid, worst_vertex.point, centroid, coefficients_.rho);
                const double f_inside = evaluate(inside);
                if (f_inside < f_worst) {
                    worst_vertex = {inside, f_inside};
                } else {
                    shrink = true;
                }
            }
            if (shrink) {
                const Point anchor = vertices_[0].point;
                for (std::size_t i = 1; i < Count; ++i) {
                    vertices_[i].point = moved(anchor, vertices_[i].point, anchor, coefficients_.sigma);
                    vertices_[i].cost = evaluate(vertices_[i].point);
                }
            }
        } else {
            return OptimError{
                "Nelder-Mead step reached a branch that should be unreachable: the reflected cost "
                "fits no case, so a compared cost is NaN"};
        }

        sort_by_cost(vertices_);
        return std::nullopt;
    }

    const SimplexVertex& best_vertex() const noexcept { return vertices_[0]; }
    std::span<const SimplexVertex, Count> vertices() const noexcept { return vertices_; }

private:
    NelderMead(const SimplexCoefficients& coefficients, double sd_tolerance) noexcept
        : coefficients_(coefficients), sd_tolerance_(sd_tolerance) {}

    SimplexCoefficients coefficients_;
    double sd_tolerance_;
    std::array<SimplexVertex, Count> vertices_{};
};

// The best point seen so far is replaced when the current cost is strictly
// lower, or when both are infinite with the same sign (so a run whose costs
// are all +inf still ends with a point). Equal costs keep the earlier point.
inline void keep_if_best(RunResult& result, const SimplexVertex& current) noexcept {
    const bool lower = current.cost < result.best_cost;
    const bool same_infinity = std::isinf(current.cost) && std::isinf(result.best_cost) &&
                               std::signbit(current.cost) == std::signbit(result.best_cost);
    if (lower || same_infinity) {
        result.best_point = current.point;
        result.best_cost = current.cost;
    }
}

// Runs the solver on the problem until the costs settle, the iteration limit
// is reached, the best cost reaches the target or the caller asks it to stop.
// Problem offers `double cost(std::span<const double>) const`.
template <class Problem, std::size_t Count>
RunOutcome run_nelder_mead(const Problem& problem, NelderMead<Count>& solver,
                           std::uint64_t max_iterations, double target_cost,
                           StopRequest stop = nullptr) {
    RunResult result;
    auto evaluate = [&](const Point& point) {
        ++result.cost_evaluations;
        return problem.cost(point);
    };

    solver.initialise(evaluate);
    SimplexVertex current = solver.best_vertex();
    keep_if_best(result, current);

    for (;;) {
        if (solver.settled()) {
            result.reason = StopReason::SimplexSettled;
            break;
        }
        if (result.iterations >= max_iterations) {
            result.reason = StopReason::MaxIterations;
            break;
        }
        if (result.best_cost <= target_cost) {
            result.reason = StopReason::TargetCost;
            break;
        }
        if (stop_requested(stop)) {
            result.reason = StopReason::StopRequested;
            break;
        }
        if (auto error = solver.iterate(evaluate)) return std::move(*error);
        current = solver.best_vertex();
        keep_if_best(result, current);
        ++result.iterations;
    }
    return result;
}

}  // namespace quirvel::optim
