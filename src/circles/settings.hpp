// Every setting of the circles core, one struct an area, each constant with
// its meaning.
#pragma once

namespace quirvel::circles::settings {

// Circles in space (fit_3d).
struct Fit3d {
    // The points coincide when their spread (RMS distance from the centroid)
    // is at most this share of their largest coordinate magnitude: the
    // same rule as in the plane.
    static constexpr double coincident_ratio = 1e-12;
    // The points lie on a line when the sum of their squared distances from
    // the principal axis is at most this share of the sum of squares along
    // it (both smaller eigenvalues of the scatter next to the largest).
    static constexpr double collinear_ratio = 1e-24;
    // Jacobi sweeps for the 3x3 scatter; a sweep squares the off-diagonal
    // error, so 6 reach rounding from any start and the rest never run.
    static constexpr int jacobi_max_sweeps = 32;
    // An off-diagonal entry at most this share of the matrix's Frobenius
    // norm is left alone: below the rounding of the diagonal itself.
    static constexpr double jacobi_negligible = 1e-18;
    // refine_3d: Levenberg-Marquardt damping mu in (J'WJ + mu diag(J'WJ)).
    static constexpr double lm_mu_start = 1e-3;   // first damping
    static constexpr double lm_mu_up = 10.0;      // factor after a rejected step
    static constexpr double lm_mu_down = 0.1;     // factor after an accepted step
    static constexpr double lm_mu_max = 1e16;     // give up: no step lowers the cost
    static constexpr int lm_max_iter = 100;       // accepted steps at most
    // Stop when the cost falls by less than this share and the step moves
    // every parameter by less than this share of the points' spread.
    static constexpr double lm_tol = 1e-12;
};

}  // namespace quirvel::circles::settings
