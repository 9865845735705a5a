// The L-BFGS correction history and the two-loop recursion that turns it and
// a gradient into a search direction (Nocedal, 1980; Nocedal and Wright,
// "Numerical Optimization", algorithm 7.4).
//
// Legend: s_k = x_{k+1} - x_k and y_k = g_{k+1} - g_k are the change of the
// point and of the gradient over one iteration; rho_k = 1 / (y_k . s_k).
#pragma once

#include <array>
#include <cassert>
#include <cstddef>

#include "../aux_funcs.hpp"
#include "point_ops.hpp"

namespace quirvel::optim {

struct CorrectionPair {
    Point s;  // change of the point over one iteration
    Point y;  // change of the gradient over the same iteration
};

// A first-in first-out list of at most Capacity pairs, oldest first, in
// fixed storage: a run allocates nothing for it.
template <std::size_t Capacity>
class LbfgsHistory {
    static_assert(Capacity > 0);

public:
    std::size_t size() const noexcept { return count_; }

    void drop_oldest() noexcept {
        assert(count_ > 0);
        first_ = (first_ + 1) % Capacity;
        --count_;
    }

    void append(const Point& s, const Point& y) noexcept {
        assert(count_ < Capacity);
        pairs_[(first_ + count_) % Capacity] = {s, y};
        ++count_;
    }

    // The search direction d = -H g, where H is the inverse-Hessian
    // approximation built from the pairs on the scaled identity gamma * I.
    // Every pair is used whatever the sign of y . s: there is no curvature
    // safeguard, so a pair with y . s <= 0 can turn d uphill, which the line
    // search then reports as a failure.
    Point direction(const Point& g) const noexcept {
        std::array<double, Capacity> rho{};
        std::array<double, Capacity> alpha{};

        Point q = g;
        for (std::size_t k = count_; k-- > 0;) {  // newest pair first
            const CorrectionPair& pair = at(k);
            rho[k] = 1.0 / dot(pair.y, pair.s);
            alpha[k] = rho[k] * dot(pair.s, q);
            q = {q[0] - alpha[k] * pair.y[0], q[1] - alpha[k] * pair.y[1]};
        }

        // Scaling from the newest pair; the plain gradient while there is none.
        double gamma = 1.0;
        if (count_ > 0) {
            const CorrectionPair& newest = at(count_ - 1);
            gamma = dot(newest.s, newest.y) / dot(newest.y, newest.y);
        }
        Point r = {gamma * q[0], gamma * q[1]};

        for (std::size_t k = 0; k < count_; ++k) {  // oldest pair first
            const CorrectionPair& pair = at(k);
            const double beta = rho[k] * dot(pair.y, r);
            r = add_scaled(r, alpha[k] - beta, pair.s);
        }
        return {-r[0], -r[1]};
    }

private:
    // The k-th pair counted from the oldest.
    const CorrectionPair& at(std::size_t k) const noexcept { return pairs_[(first_ + k) % Capacity]; }

    std::array<CorrectionPair, Capacity> pairs_{};
    std::size_t first_ = 0;
    std::size_t count_ = 0;
};

}  // namespace quirvel::optim
