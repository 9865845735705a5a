// Robust losses in SciPy's form: with z = w * d^2 / C^2 (w the point's
// weight, d its distance, C the scale f_scale) a point costs C^2 * rho(z),
// and rho'(z) is its reweighting factor, because d/dd of C^2 rho(w d^2/C^2)
// is 2 w rho'(z) d. Tukey's biweight is rho(z) = (1 - (1 - z)^3) / 3 below
// the cut-off C and 1/3 beyond it.
#pragma once

#include <cmath>

#include "core.hpp"
#include "lanes.hpp"
#include "settings.hpp"

namespace quirvel::circles {

template <class T>
struct LossTerms {
    T rho;
    T slope;       // rho'(z), the point's reweighting factor
    T curvature;   // max(rho'(z) + 2 z rho''(z), 0): the weight of the point's J'J in the Hessian
};
using LossValue = LossTerms<double>;

// Each loss for one point (T = double) or a group (T = Pair or Quad). The curvature term
// is SciPy's correction (Triggs et al.) for robust least squares: with it the
// steps keep Newton's pace instead of the linear pace of plain reweighting;
// clamping at 0 keeps the matrix from turning indefinite where the loss
// bends down.
template <Loss L, class T>
LossTerms<T> loss_terms(T z) noexcept {
    const T one = 1.0 + T{};
    if constexpr (L == Loss::linear) {
        return {z, one, one};
    } else if constexpr (L == Loss::huber) {
        const T root_z = root(z);
        const T beyond = z - one;   // > 0 past the corner
        return {choose_positive(beyond, 2.0 * root_z - 1.0, z), choose_positive(beyond, one / root_z, one),
                choose_positive(beyond, T{}, one)};
    } else if constexpr (L == Loss::soft_l1) {
        const T t = one + z;
        const T root_t = root(t);
        const T slope = one / root_t;
        // 2 (sqrt(1 + z) - 1), below z = 1 as 2 z / (sqrt(1 + z) + 1): the difference cancels
        // to 0 for z below epsilon (a scale far above the residuals), where the cost would
        // vanish and no step could lower it.
        const T rho = choose_positive(z - one, 2.0 * (root_t - 1.0), 2.0 * z / (root_t + 1.0));
        return {rho, slope, slope / t};
    } else if constexpr (L == Loss::cauchy) {
        const T slope = one / (one + z);
        return {each(z, [](double v) { return std::log1p(v); }), slope, larger(slope * (one - z) * slope, T{})};
    } else if constexpr (L == Loss::arctan) {
        const T slope = one / (one + z * z);
        return {each(z, [](double v) { return std::atan(v); }), slope, larger(slope - 4.0 * z * z * slope * slope, T{})};
    } else {
        const T t = one - z;   // > 0 inside the cut-off
        // (1 - (1 - z)^3) / 3 expanded, free of the cancellation at small z.
        const T inside = z * (one - z * (one - z / 3.0));
        return {choose_positive(t, inside, one / 3.0), choose_positive(t, t * t, T{}),
                choose_positive(t, larger(t * (one - 5.0 * z), T{}), T{})};
    }
}

// Whether a loss redescends: its influence rho'(z) d falls back towards
// zero far out, so that gross outliers stop counting at all, at the price
// of a cost with local minima (Huber's and soft_l1's stay convex in d).
constexpr bool redescending(Loss loss) noexcept {
    return loss == Loss::cauchy || loss == Loss::arctan || loss == Loss::tukey;
}

// Runs body<L>() for the loss chosen at run time.
template <class Body>
decltype(auto) with_loss(Loss loss, Body&& body) {
    switch (loss) {
        case Loss::linear: return body.template operator()<Loss::linear>();
        case Loss::huber: return body.template operator()<Loss::huber>();
        case Loss::soft_l1: return body.template operator()<Loss::soft_l1>();
        case Loss::cauchy: return body.template operator()<Loss::cauchy>();
        case Loss::arctan: return body.template operator()<Loss::arctan>();
        case Loss::tukey: break;
    }
    return body.template operator()<Loss::tukey>();
}

inline LossValue loss_value(Loss loss, double z) noexcept {
    return with_loss(loss, [z]<Loss L>() { return loss_terms<L>(z); });
}

// The tuning constant that turns a robust sigma into the loss's scale.
inline double loss_tuning(Loss loss) noexcept {
    switch (loss) {
        case Loss::linear: return 1.0;
        case Loss::huber: return Losses::huber_tuning;
        case Loss::soft_l1: return Losses::soft_l1_tuning;
        case Loss::cauchy: return Losses::cauchy_tuning;
        case Loss::arctan: return Losses::arctan_tuning;
        case Loss::tukey: return Losses::tukey_tuning;
    }
    return 1.0;
}

// The loss in force during one fit; scale is C in the fit's own units.
struct LossScale {
    Loss loss = Loss::linear;
    double c2 = 1.0;       // C^2
    double inv_c2 = 1.0;   // 1 / C^2

    bool robust() const noexcept { return loss != Loss::linear; }
    void set_scale(double scale) noexcept {
        c2 = scale * scale;
        inv_c2 = 1.0 / c2;
    }
};

}  // namespace quirvel::circles
