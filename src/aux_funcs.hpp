// Point distance and centroid, shared by the fits.
#pragma once

#include <array>
#include <cmath>
#include <span>

#include "errors.hpp"

namespace quirvel {

using Point = std::array<double, 2>;

// Euclidean distance of (a[0], a[1]) and (b[0], b[1]). The index checks run in
// the order a[0], b[0], a[1], b[1]; callers in this library always pass two
// elements, so inlined calls lose the checks to constant folding.
inline double get_distance(std::span<const double> a, std::span<const double> b) {
    if (a.size() < 1) fail_index(a.size(), 0);
    if (b.size() < 1) fail_index(b.size(), 0);
    if (a.size() < 2) fail_index(a.size(), 1);
    if (b.size() < 2) fail_index(b.size(), 1);
    const double dx = a[0] - b[0];
    const double dy = a[1] - b[1];
    // Each square, the sum and the root round once; the build forbids
    // contracting dx * dx + dy * dy into a fused multiply-add.
    return std::sqrt(dx * dx + dy * dy);
}

// Mean of xs and mean of ys, each over its own full length. Each total starts
// at +0.0 and adds in index order, so a lone -0.0 gives +0.0 and an empty
// vector gives 0.0 / 0.0 = NaN.
Point get_circle_centroid(std::span<const double> xs, std::span<const double> ys) noexcept;

}  // namespace quirvel
