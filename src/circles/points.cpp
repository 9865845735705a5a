// Passes over the points that every fit shares.
#include <cmath>

#include "core.hpp"

namespace quirvel::circles {

std::ptrdiff_t first_nonfinite(const Points& points) noexcept {
    for (std::ptrdiff_t i = 0; i < points.n; ++i) {
        // x - x is 0 for finite x and NaN for NaN or infinity: one test for both.
        if (!(points.xi(i) - points.xi(i) == 0.0 && points.yi(i) - points.yi(i) == 0.0)) return i;
    }
    return -1;
}

}  // namespace quirvel::circles
