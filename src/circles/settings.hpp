// Every setting of the circles core, one struct an area, each constant with
// its meaning.
#pragma once

namespace quirvel::circles {

// When data has no circle to give. "Spread" is the RMS distance of the
// points from their (weighted) centroid.
struct Degenerate {
    // Coincident: the spread is 0 or below this share of the largest coordinate magnitude.
    static constexpr double coincident_ratio = 1e-12;
    // Collinear: the smaller eigenvalue of the scatter is at most this share of the larger.
    static constexpr double collinear_ratio = 1e-24;
};

// Circles in space (fit_3d). Degenerate data follows the rules of the
// plane: collinear in space when both smaller eigenvalues of the 3x3
// scatter, computed as the squared distances from the principal axis, are
// at most Degenerate::collinear_ratio of the largest.
struct Fit3d {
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
    // Converged when the Gauss-Newton step promises to lower the cost by at
    // most this share of it.
    static constexpr double lm_tol = 1e-12;
};

}  // namespace quirvel::circles
