// Every circle in a point set: the search behind quirvel.circles.find.
// Free of Python.h, single-threaded, and a pure function of its inputs and
// key (every sample from the counter-based generator, every sum in order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core.hpp"
#include "settings.hpp"

namespace quirvel::circles {

struct FindOptions {
    // > 0: one inlier band half-width for every circle; 0: each circle's own,
    // found from the noise of its points.
    double threshold = 0.0;
    // A circle needs this many points (0: Find::min_points) ...
    std::ptrdiff_t min_points = 0;
    // ... a radius in [radius_min, radius_max] and points covering at least
    // this share of the turn.
    double radius_min = 0.0;
    double radius_max = std::numeric_limits<double>::infinity();
    double min_arc = 0.0;
    // At most this many circles, and samples over the whole search.
    std::ptrdiff_t max_circles = std::numeric_limits<std::ptrdiff_t>::max();
    std::int64_t max_trials = Find::max_trials;
    // The sampler's key (stream 0).
    std::uint64_t key = 0;
    // The fit of each circle's points; refine == false keeps the polished
    // algebraic circle, with no standard errors.
    bool refine = true;
    FitOptions refine_options{};
};

struct FoundCircle {
    FitResult fit;
    Arc arc;
    double threshold = FitResult::nan();
    std::int64_t n_inliers = 0;
};

struct FindResult {
    std::vector<FoundCircle> circles;   // most points first
    std::int64_t n_trials = 0;
};

// assignment: n entries, always filled: the index in result.circles of the
// circle each point belongs to, -1 for none (and for points of zero weight).
// Points must be finite (the caller checks, first_nonfinite).
FindResult find_circles(const Points& points, const double* weights, const FindOptions& options, Workspace& work,
                        std::int64_t* assignment);

}  // namespace quirvel::circles
