// The numerical core of quirvel.circles: the calls that the binding makes.
// Free of Python.h. No call writes anywhere but into its arguments; data
// never makes a call fail (degenerate data gives a status and NaN values),
// only a failed allocation does (std::bad_alloc), or a stop that the
// workspace's watch was asked for (Stopped, interrupt.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "interrupt.hpp"

namespace quirvel::circles {

// n points read in place: point i is (x[i * stride], y[i * stride]). A C-order
// (n, 2) float64 array is {base, base + 1, n, 2}; an F-order one is
// {base, base + n, n, 1}.
struct Points {
    const double* x = nullptr;
    const double* y = nullptr;
    std::ptrdiff_t n = 0;
    std::ptrdiff_t stride = 1;

    double xi(std::ptrdiff_t i) const noexcept { return x[i * stride]; }
    double yi(std::ptrdiff_t i) const noexcept { return y[i * stride]; }
};

// The outcome of one fit; the values are those of the Python Status enum.
enum class Status : std::uint8_t {
    ok = 0,
    max_iter = 1,
    too_few_points = 2,
    coincident = 3,
    collinear = 4,
    no_finite_minimum = 5,
    nonfinite = 6,
    no_consensus = 7,
};

enum class Method : std::uint8_t { kasa, pratt, taubin, hyper, geometric };

enum class Loss : std::uint8_t { linear, huber, soft_l1, cauchy, arctan, tukey };

// What a geometric fit actually ran, as bit flags (the method string
// "hyper+lm+chernov-lesort" is made from them).
enum PathFlag : std::uint8_t {
    path_seed_user = 1,        // started from the caller's init, not from Hyper
    path_lm = 2,               // Levenberg-Marquardt in (a, b, R)
    path_chernov_lesort = 4,   // the fallback ran
    path_seed_kasa = 8,        // the end came from the second start, the Kasa fit (redescending losses)
};

struct FitOptions {
    Method method = Method::geometric;
    Loss loss = Loss::linear;
    // > 0: the loss scale, as SciPy's f_scale; 0: "mad" (robust scale of the
    // seed's residuals times the loss's tuning constant).
    double f_scale = 0.0;
    // > 0: the radius is known and only the center is fitted (geometric only).
    double radius = 0.0;
    // A start (cx, cy, r) in place of the Hyper seed (geometric only).
    bool has_init = false;
    double init[3] = {0.0, 0.0, 0.0};
    int max_iter = 300;   // accepted steps over all of a fit's runs
    double tol = 1e-10;
    // Fill FitResult::cov (a batch may skip it; stderr is always filled).
    bool want_cov = true;
    // Fill FitResult::arc: the arc of the points of positive weight about
    // the fitted center (a batch, which does not report it, skips it).
    bool want_arc = false;
};

// The angular extent of points about a center: start and end angle in
// radians (counter-clockwise from start to end) and the covered share of the
// full turn (the largest empty gap between neighbouring angles left out).
struct Arc {
    double start = 0.0;
    double end = 0.0;
    double fraction = 0.0;
};

struct FitResult {
    double center[2] = {nan(), nan()};
    double radius = nan();
    double rms = nan();
    double sigma = nan();
    double stderr_[3] = {nan(), nan(), nan()};
    double cov[9] = {nan(), nan(), nan(), nan(), nan(), nan(), nan(), nan(), nan()};  // row-major, (cx, cy, r)
    // The correlations of (cx, cy), (cx, r) and (cy, r): the covariance's
    // shape without its scale, so that a covariance beyond the double range
    // in a rescaled fit's units can still be brought back (scaling.hpp).
    double corr[3] = {nan(), nan(), nan()};
    std::int64_t n_points = 0;   // points with positive weight that entered the fit
    std::int32_t n_iter = 0;
    bool converged = false;
    Status status = Status::ok;
    std::uint8_t path = 0;       // PathFlag bits
    // FitOptions::want_arc: whether `arc` was filled (a fit that ends
    // with a circle, its center finite).
    bool has_arc = false;
    Arc arc{};

    static constexpr double nan() noexcept { return std::numeric_limits<double>::quiet_NaN(); }
};

// Scratch space that one thread reuses from fit to fit, so that a batch
// allocates nothing per group once it has warmed up.
struct Workspace {
    std::vector<double> a;
    std::vector<double> b;
    std::vector<double> c;
    std::vector<std::uint8_t> flags;
    // fit_robust's own scratch, kept apart from the above because it calls
    // fit() while its candidates and inlier sets are still in use.
    std::vector<double> robust_xy;
    std::vector<double> robust_refit;
    std::vector<std::ptrdiff_t> robust_rows;
    std::vector<std::uint8_t> robust_flags;
    // The neighbour grid and local scales of a threshold found from the data.
    std::vector<std::ptrdiff_t> robust_grid;
    std::vector<double> robust_local;
    // The points scaled into the safe range when they lie far outside it
    // (fit's and fit_robust's own, as fit_robust calls fit).
    std::vector<double> scaled;
    std::vector<double> robust_scaled;
    // The weights scaled by a power of four when their level lies far from 1
    // (fit's and fit_robust's own).
    std::vector<double> weights;
    std::vector<double> robust_weights;
    // Counts the work of this thread's calls and asks its hook whether to stop.
    Watch watch;
};

// weights: null or n finite values >= 0 (checked by the caller); zero drops a point.
// inliers: null or n bytes; filled for Loss::tukey (1 where the final weight is positive).
FitResult fit(const Points& points, const double* weights, const FitOptions& options,
              Workspace& work, std::uint8_t* inliers);

// Whether fit_four runs fits with these options: the linear loss, without
// the arc, a given radius or a start.
bool fits_four_at_once(const FitOptions& options) noexcept;

// Four unweighted fits at once (fits_four_at_once(options)), for a batch of
// small groups: out[j] has the bits of fit(points[j], nullptr, options,
// work, nullptr), but for corr, which a batch does not report. The passes
// and the descents run fit by fit, the algebra between them (the algebraic
// solution, the covariance's factor) in the lanes of one vector.
void fit_four(const Points (&points)[4], const FitOptions& options, Workspace& work, FitResult (&out)[4]);

// Index of the first point with a NaN or infinite coordinate, or -1.
std::ptrdiff_t first_nonfinite(const Points& points) noexcept;

// Signed orthogonal distances |p - c| - r into out[0..n), counted on `watch`.
void residuals(const Points& points, double cx, double cy, double r, double* out, Watch& watch);

// The arc of the points about (cx, cy). Points of zero weight, points whose
// keep byte is 0 (keep may be null) and a point at the center itself are
// left out; all zeros when none is left. Linear time and no atan2 per
// point: one pass over the points, and a second when many points are
// spread so evenly that coarse buckets cannot settle which gap is the
// largest. fit() finds its own arc (want_arc) in a pass it runs anyway.
Arc arc_coverage(const Points& points, const double* weights, const std::uint8_t* keep, double cx, double cy,
                 Workspace& work);

// ---- Robust consensus fits ------------------------------------------------

enum class Estimator : std::uint8_t { ransac, msac, lmeds };

// What every consensus fit is asked, in the plane and in space.
struct ConsensusOptions {
    Estimator estimator = Estimator::msac;
    // > 0: the inlier band half-width; 0: found from the data.
    double threshold = 0.0;
    int max_trials = Api::max_trials;
    double confidence = Api::confidence;
    // The sampler is keyed by (key, stream, trial): a single fit uses
    // stream 0, a batch the group index.
    std::uint64_t key = 0;
    std::uint64_t stream = 0;
};

struct RobustOptions : ConsensusOptions {
    // The refit on the inliers; refine == false keeps the best sample's circle.
    bool refine = true;
    FitOptions refine_options{};
    double radius_min = 0.0;
    double radius_max = std::numeric_limits<double>::infinity();
};

struct RobustResult {
    FitResult fit;
    std::int64_t n_trials = 0;
    std::int64_t n_inliers = 0;
    double threshold = FitResult::nan();
};

// inliers: n bytes, always filled (1 = inlier).
RobustResult fit_robust(const Points& points, const double* weights, const RobustOptions& options,
                        Workspace& work, std::uint8_t* inliers);

}  // namespace quirvel::circles
