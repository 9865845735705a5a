#include "aux_funcs.hpp"

#include <algorithm>

namespace quirvel {

Point get_circle_centroid(std::span<const double> xs, std::span<const double> ys) noexcept {
    // Two independent chains in one loop: each total still adds strictly left
    // to right, the loop only interleaves them.
    double sum_x = 0.0;
    double sum_y = 0.0;
    const std::size_t common = std::min(xs.size(), ys.size());
    for (std::size_t i = 0; i < common; ++i) {
        sum_x += xs[i];
        sum_y += ys[i];
    }
    for (std::size_t i = common; i < xs.size(); ++i) sum_x += xs[i];
    for (std::size_t i = common; i < ys.size(); ++i) sum_y += ys[i];
    return {sum_x / static_cast<double>(xs.size()), sum_y / static_cast<double>(ys.size())};
}

}  // namespace quirvel
