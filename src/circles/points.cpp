// Passes over the points that every fit shares.
#include <algorithm>
#include <cmath>

#include "core.hpp"
#include "lanes.hpp"

namespace quirvel::circles {

namespace {

// Points per block of the vectorised test; a block with a bad point is
// searched again one point at a time.
constexpr std::ptrdiff_t kFiniteBlock = 256;

bool finite_point(const Points& points, std::ptrdiff_t i) noexcept {
    // x - x is 0 for finite x and NaN for NaN or infinity: one test for both.
    return points.xi(i) - points.xi(i) == 0.0 && points.yi(i) - points.yi(i) == 0.0;
}

}  // namespace

std::ptrdiff_t first_nonfinite(const Points& points) noexcept {
    const std::ptrdiff_t n = points.n;
    for (std::ptrdiff_t start = 0; start < n; start += kFiniteBlock) {
        const std::ptrdiff_t end = std::min(n, start + kFiniteBlock);
        // The sum of every x - x and y - y is 0 exactly when the whole block
        // is finite: no early exit inside, so the loop runs in the Pair lanes.
        Pair sum = splat(0.0);
        std::ptrdiff_t i = start;
        for (; i + 1 < end; i += 2) {
            const Pair x = {points.xi(i), points.xi(i + 1)};
            const Pair y = {points.yi(i), points.yi(i + 1)};
            sum += (x - x) + (y - y);
        }
        bool finite = lanes_sum(sum) == 0.0;
        if (i < end) finite = finite && finite_point(points, i);
        if (finite) continue;
        for (i = start; i < end; ++i) {
            if (!finite_point(points, i)) return i;
        }
    }
    return -1;
}

}  // namespace quirvel::circles
