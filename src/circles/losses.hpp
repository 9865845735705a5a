// Robust losses in SciPy's form: with z = w * d^2 / C^2 (w the point's
// weight, d its distance, C the scale f_scale) a point costs C^2 * rho(z),
// and rho'(z) is its reweighting factor, because d/dd of C^2 rho(w d^2/C^2)
// is 2 w rho'(z) d. Tukey's biweight is rho(z) = (1 - (1 - z)^3) / 3 below
// the cut-off C and 1/3 beyond it.
#pragma once

#include <cmath>

#include "core.hpp"
#include "settings.hpp"

namespace quirvel::circles {

struct LossValue {
    double rho;
    double slope;       // rho'(z), the point's reweighting factor
    double curvature;   // max(rho'(z) + 2 z rho''(z), 0): the weight of the point's J'J in the Hessian
};

// The curvature term is SciPy's correction (Triggs et al.) for robust
// least squares: with it the steps keep Newton's pace instead of the
// linear pace of plain reweighting; clamping at 0 keeps the matrix from
// turning indefinite where the loss bends down.
inline LossValue loss_value(Loss loss, double z) noexcept {
    switch (loss) {
        case Loss::linear: return {z, 1.0, 1.0};
        case Loss::huber: {
            if (z <= 1.0) return {z, 1.0, 1.0};
            const double root = std::sqrt(z);
            return {2.0 * root - 1.0, 1.0 / root, 0.0};
        }
        case Loss::soft_l1: {
            const double t = 1.0 + z;
            const double root = std::sqrt(t);
            const double slope = 1.0 / root;
            return {2.0 * (root - 1.0), slope, slope / t};
        }
        case Loss::cauchy: {
            const double slope = 1.0 / (1.0 + z);
            return {std::log1p(z), slope, std::fmax(slope * (1.0 - z) * slope, 0.0)};
        }
        case Loss::arctan: {
            const double slope = 1.0 / (1.0 + z * z);
            return {std::atan(z), slope, std::fmax(slope - 4.0 * z * z * slope * slope, 0.0)};
        }
        case Loss::tukey: {
            if (z >= 1.0) return {1.0 / 3.0, 0.0, 0.0};
            const double t = 1.0 - z;
            return {(1.0 - t * t * t) / 3.0, t * t, std::fmax(t * (1.0 - 5.0 * z), 0.0)};
        }
    }
    return {z, 1.0, 1.0};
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
