// Circles in space: the plane of the points by the smallest eigenvector of
// their scatter, the 2-D fit of fit() in that plane, lifted back, and an
// optional Levenberg-Marquardt over the whole 3-D circle.
// Free of Python.h, as the rest of the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core.hpp"

namespace quirvel::circles {

// n points read in place: point i is (x[i * stride], y[i * stride],
// z[i * stride]). A C-order (n, 3) float64 array is {base, base + 1,
// base + 2, n, 3}; an F-order one is {base, base + n, base + 2 n, n, 1}.
struct Points3 {
    const double* x = nullptr;
    const double* y = nullptr;
    const double* z = nullptr;
    std::ptrdiff_t n = 0;
    std::ptrdiff_t stride = 1;

    double xi(std::ptrdiff_t i) const noexcept { return x[i * stride]; }
    double yi(std::ptrdiff_t i) const noexcept { return y[i * stride]; }
    double zi(std::ptrdiff_t i) const noexcept { return z[i * stride]; }
};

struct Fit3dOptions {
    // The in-plane fit: any method, loss and scale of fit().
    FitOptions in_plane{};
    // A final Levenberg-Marquardt over center, normal and radius on the
    // true 3-D distance (least squares, the caller's weights only).
    bool refine_3d = false;
    // Fill Fit3dResult::in_plane_arc (a batch, which does not report it, skips it).
    bool want_arc = true;
};

struct Fit3dResult {
    double center[3] = {FitResult::nan(), FitResult::nan(), FitResult::nan()};
    // Unit normal of the circle's plane; its component largest in magnitude
    // (the first of equal ones) is positive.
    double normal[3] = {FitResult::nan(), FitResult::nan(), FitResult::nan()};
    double radius = FitResult::nan();
    // sqrt(sum w d^2 / sum w) with d^2 = h^2 + (rho - R)^2: h the height
    // above the circle's plane, rho the distance from its axis.
    double rms = FitResult::nan();
    // sqrt(sum w h^2 / sum w): how far the points are from being planar.
    double plane_rms = FitResult::nan();
    // Row-major (2, 3): the orthonormal in-plane axes u, v with u x v = normal.
    double basis[6] = {FitResult::nan(), FitResult::nan(), FitResult::nan(),
                       FitResult::nan(), FitResult::nan(), FitResult::nan()};
    // The point the in-plane coordinates are measured from (the weighted
    // centroid): p = origin + u * basis[0] + v * basis[1] + h * normal.
    double origin[3] = {FitResult::nan(), FitResult::nan(), FitResult::nan()};
    // First-order standard errors: of each center coordinate, of the
    // radius, and of the normal's direction (the root-mean-square angle
    // between the fitted and the true normal, radians).
    double center_stderr[3] = {FitResult::nan(), FitResult::nan(), FitResult::nan()};
    double radius_stderr = FitResult::nan();
    double normal_stderr = FitResult::nan();
    // The 2-D fit in (u, v) coordinates about origin. With refine_3d it is
    // the start of the refinement, not its result.
    FitResult in_plane{};
    // The arc of the points about the in-plane fit's center, in its plane;
    // meaningful when status carries a circle (OK or MAX_ITER).
    Arc in_plane_arc{};
    std::int64_t n_points = 0;   // points with positive weight
    std::int32_t n_iter_3d = 0;  // iterations of the 3-D refinement
    Status status = Status::ok;
};

// Scratch space that one thread reuses from fit to fit.
struct Workspace3d {
    Workspace plane;             // for the in-plane fit; its watch counts the whole call's work
    std::vector<double> uvh;     // the points in the fitted frame, 3 values a point
    std::vector<double> scaled;  // the points scaled into the safe range, when they lie outside it
    std::vector<double> weights; // the weights scaled by a power of four, when their level lies far from 1
    // fit_3d_robust's own, kept apart from the above because it calls
    // fit_3d while its candidates and inlier sets are still in use.
    std::vector<double> robust_xyz;          // the candidates about their centroid, three columns
    std::vector<double> robust_subset;       // inliers gathered for a refit: x y z rows, then weights
    std::vector<double> robust_median;       // squared distances for the least-median stage
    std::vector<std::ptrdiff_t> robust_rows; // the input row of each candidate
    std::vector<std::uint8_t> robust_flags;  // two inlier sets over the candidates
};

// A consensus fit in space: circles through three sampled points, scored
// by their true 3-D distances; the best one's inliers refitted by fit_3d
// (plane and circle from the inliers only), re-selected and refitted.
// A threshold of 0 is found from the data (threshold_from_data in
// robust3d.cpp).
struct Robust3dOptions : ConsensusOptions {
    Fit3dOptions fit{};          // the refit on the inliers
};

struct Robust3dResult {
    Fit3dResult fit;
    std::int64_t n_trials = 0;
    std::int64_t n_inliers = 0;
    double threshold = FitResult::nan();
};

// weights: null or n finite values >= 0 (checked by the caller); zero drops a point.
// Every coordinate must be finite (the caller checks with first_nonfinite).
// inliers: null or n bytes, as for fit().
Fit3dResult fit_3d(const Points3& points, const double* weights, const Fit3dOptions& options,
                   Workspace3d& work, std::uint8_t* inliers);

// Every coordinate must be finite (the caller checks with first_nonfinite).
// inliers: n bytes, always filled (1 = inlier).
Robust3dResult fit_3d_robust(const Points3& points, const double* weights, const Robust3dOptions& options,
                             Workspace3d& work, std::uint8_t* inliers);

// Index of the first point with a NaN or infinite coordinate, or -1.
std::ptrdiff_t first_nonfinite(const Points3& points) noexcept;

// A symmetric 3x3 eigenproblem by cyclic Jacobi rotations. a is row-major
// and only read. values come out in ascending order; vectors[k] (row k of
// a row-major 3x3) is the unit eigenvector of values[k].
void symmetric_eigen_3x3(const double a[9], double values[3], double vectors[9]) noexcept;

}  // namespace quirvel::circles
