// Arithmetic on two-element points for the L-BFGS optimiser. Each result
// component is rounded exactly as written; the build forbids fused
// multiply-adds, so a + t * b rounds the product before the sum.
#pragma once

#include "../aux_funcs.hpp"

namespace quirvel::optim {

// a . b over both components, first product first. Two rounded products and
// one rounded sum; the build forbids fusing them.
inline double dot(const Point& a, const Point& b) noexcept { return a[0] * b[0] + a[1] * b[1]; }

// a - b per component.
inline Point difference(const Point& a, const Point& b) noexcept { return {a[0] - b[0], a[1] - b[1]}; }

// a + t * b per component: the product rounds, then the sum.
inline Point add_scaled(const Point& a, double t, const Point& b) noexcept {
    return {a[0] + t * b[0], a[1] + t * b[1]};
}

}  // namespace quirvel::optim
