// Every setting of the circles core, in one place, one struct per area.
// None is configurable from Python; each value shapes the returned numbers,
// so changing one changes results.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quirvel::circles {

// When data has no circle to give. "Spread" is the RMS distance of the
// points from their (weighted) centroid.
struct Degenerate {
    // Coincident: the spread is 0 or below this share of the largest coordinate magnitude.
    static constexpr double coincident_ratio = 1e-12;
    // Collinear: the smaller eigenvalue of the scatter is at most this share of the larger.
    static constexpr double collinear_ratio = 1e-24;
    // ...or the points' RMS distance from the principal axis is below this share of the
    // largest coordinate magnitude: a line stored far from the origin is off by its rounding.
    static constexpr double collinear_rounding = 1e-14;
    // The closed-form smaller eigenvalue is off by up to ~1e-16 of the larger; above this
    // share no exact pass is needed to rule collinearity out.
    static constexpr double collinear_prefilter = 1e-10;
    // No finite minimum: the fit runs to a radius above this multiple of the spread.
    static constexpr double no_finite_minimum_radius = 1e8;
};

// The algebraic fits (Chernov's moment form).
struct Algebraic {
    // Newton steps on the characteristic polynomial at most (4-6 are usual).
    static constexpr int newton_max_iter = 99;
    // Unweighted fits sum their moments in the first pass, about one point
    // (the middle row), and move them to the centroid after it (passes.hpp,
    // pilot_pass). A centroid at distance delta from that point costs the
    // moved moments up to (1 + delta^2 / var)^2 times the rounding of
    // centred ones (var the points' mean squared distance from their
    // centroid). Any point of a convex, evenly filled cloud has
    // delta^2 <= 3 var (the end of a segment); past this bound (a pilot
    // point far out, an outlier) the moments are summed again about the
    // centroid, in a second pass.
    static constexpr double pilot_distance_ratio = 16.0;
    // ...and only while the spread lies within 2^+-pilot_spread_exponent,
    // where the unscaled fourth powers of the first pass neither overflow
    // nor lose digits to underflow.
    static constexpr int pilot_spread_exponent = 180;
};

// Levenberg-Marquardt with Marquardt's diagonal damping.
struct Lm {
    // Damping factor of the first step.
    static constexpr double lambda_initial = 1e-3;
    // ...and under a robust loss, whose first steps from a seed pulled by outliers
    // overshoot (points past the loss's bend add no curvature).
    static constexpr double lambda_initial_robust = 1.0;
    // A rejected step multiplies the damping by this.
    static constexpr double lambda_up = 10.0;
    // An accepted step multiplies the damping by this.
    static constexpr double lambda_down = 0.1;
    // Damping never falls below this.
    static constexpr double lambda_min = 1e-12;
    // Above this damping no step can lower the cost: the run ends where it stands.
    static constexpr double lambda_max = 1e16;
    // Steps use the full Hessian (Newton) once the last one lowered the cost by less than
    // this share, Gauss-Newton's J'WJ before.
    static constexpr double newton_below = 1e-4;
    // A failed, lightly damped step below the tolerance ends a run unless the undamped
    // step is longer than this multiple of it (then that one is tried first).
    static constexpr double undamped_longer = 2.0;
    // Convergence is judged only on steps taken with at most this damping (a heavily
    // damped step is short because of the damping, not because the minimum is near).
    static constexpr double lambda_converge = 1.0;
    // Costs within this relative difference are level to rounding; a step between
    // them is taken when it lowers the gradient.
    static constexpr double cost_rounding = 1e-14;
    // ...or within this multiple of the pass's own estimate of sum omega |d| r, whose
    // product with 2 epsilon bounds the cost's rounding (8 epsilon: a margin of 4).
    static constexpr double rounding_multiple = 8 * 2.220446049250313e-16;
    // A zero diagonal entry is damped as this share of the largest one.
    static constexpr double diagonal_floor = 1e-12;
    // The fallback takes over when the radius leaves this multiple of the spread.
    static constexpr double fallback_radius = 1e4;
    // The geometric fit's max_iter is one budget of accepted steps for all its runs. LM from
    // the seed takes at most 1 / budget_share of it (rounded up): a run that needs more is
    // crawling along the escape valley towards a line as often as not, and the fallback, which
    // converges more slowly (linearly on short arcs), takes what LM left.
    static constexpr int budget_share = 6;
};

// Robust losses solved by iterative reweighting.
struct Losses {
    // 1.4826 * MAD estimates a Gaussian sigma.
    static constexpr double mad_to_sigma = 1.4826;
    // Tuning constants for 95 % Gaussian efficiency, times that sigma, with f_scale="mad".
    static constexpr double huber_tuning = 1.345;
    static constexpr double soft_l1_tuning = 1.0;
    static constexpr double cauchy_tuning = 2.385;
    static constexpr double arctan_tuning = 1.0;
    static constexpr double tukey_tuning = 4.685;
    // With f_scale="mad" the scale is estimated at the seed, then again where each of this
    // many LM runs ends (each run repeated from there), then frozen.
    static constexpr int mad_updates = 3;
    // The scale in the fit's units (about the points' spread) is kept at or above
    // 2^scale_min_exponent. Far below the spread every residual the data resolves lies far
    // beyond the scale, where each loss's weights fall off as a power of the scale common to
    // all points, so the fitted circle no longer depends on it; a smaller scale would only
    // underflow the weights (arctan's fall as scale^4) and the cost to 0.
    static constexpr int scale_min_exponent = -200;
    // Above 2^scale_max_exponent every residual of a circle within the fit's bounds (below
    // 2^28 spreads) has z < 2^-72, where every loss's weight rounds to 1: the fit is the
    // least-squares one, and runs as such (the loss's cost would overflow past 2^512).
    static constexpr int scale_max_exponent = 64;
};

// Robust consensus fits (fit_robust): samples, scoring and the refit.
struct Robust {
    // A 3-point sample is degenerate when the sine of its angle at the first
    // point, |b x c| / (|b| |c|), is at most this: the points are collinear
    // or coincide to within rounding and their circumcircle means nothing.
    static constexpr double sample_min_sine = 1e-9;
    // When this many samples in a row, from the first on, have given no
    // circle, the points as a whole are checked once for coinciding or lying
    // on one line, which then ends the trials with that status: samples of
    // such points give no circle, or one in many thousands through the
    // rounding of nearly coincident points. Points in general position give
    // a circle at the first sample nearly always. Far above the default
    // max_trials, so that the trials of a call with fewer never stop here;
    // drawing this many costs a few milliseconds.
    static constexpr std::uint64_t hopeless_trials = 100000;
    // Inlier share assumed by the least-median trials: least median of
    // squares breaks down at one half.
    static constexpr double lmeds_inlier_share = 0.5;
    // A first threshold from the least-median circle (on points too few for
    // local scales): Rousseeuw's consistency factor 1 / Phi^-1(3/4) for
    // Gaussian noise ...
    static constexpr double lmeds_consistency = 1.4826;
    // ... and his small-sample correction 1 + lmeds_small_sample / (n - 3).
    static constexpr double lmeds_small_sample = 5.0;
    // The least-median stage takes each median over at most this many
    // points, evenly spaced among the candidates.
    static constexpr long median_points = 4096;
    // The threshold found from the data is this many times the scale estimate:
    // Gaussian noise keeps 99.7 % of its points within 3 sigma.
    static constexpr double threshold_per_sigma = 3.0;
    // The threshold found from the data is at least this times the points'
    // extent (spread plus the centroid's distance from the origin), so that
    // exact data keeps its rounding-level residuals inside the band.
    static constexpr double threshold_floor = 1e-9;
    // ... and at least this many times the double epsilon times the found
    // circle's radius R: distances from a circle are known to a few rounding
    // errors of R only, and the band, tested on squared distances near R^2,
    // is empty when it is narrower than that, even of the three points that
    // drew the circle (nearly collinear points give circles 1e8 times their
    // extent).
    static constexpr double threshold_radius_eps = 16.0;
    // A consensus needs this many points within the threshold (or all the
    // points, when fewer are given): a sample's own three always are, so at
    // least one more point must agree with its circle.
    static constexpr long min_consensus = 4;
    // Refits on the inliers, each followed by a re-selection, at most.
    static constexpr int refine_rounds = 3;
    // With more inliers than this, the first re-selection is about a refit
    // of an evenly spaced share of this many of them.
    static constexpr long preview_points = 4096;
    // Re-selection ends early when the points it would add or drop would
    // typically move the circle by at most this many of its standard errors
    // (see settled() in robust.cpp): on many points the last few flips at
    // the band's edges are not worth another refit.
    static constexpr double refine_settle = 0.25;
    // The consensus pass checks whether a sample can still win every this
    // many points, and gives up on it as soon as it cannot.
    static constexpr long bailout_block = 256;
    // Without a threshold, the noise is first measured locally: each point
    // and its nearest neighbours get a circle (or a line) of their own, and
    // the median of their residual scales, over points evenly spaced among
    // the data, is a first sigma that holds whatever the number of circles.
    // Neighbours per point (a local circle then keeps 4 degrees of freedom).
    static constexpr int local_neighbours = 6;
    // Neighbours are looked for among at most this many points, evenly
    // spaced among the candidates, in a grid of about this many per cell ...
    static constexpr long local_grid_points = 16384;
    static constexpr double local_points_per_cell = 2.0;
    // ... and the local scales are taken at at most this many of them.
    static constexpr long local_scales = 64;
    // A neighbourhood is a piece of a curve when its residual variance is at
    // most this share of its variance along its main axis (points spread
    // evenly over an area: about 0.23 at the median, 0.15 at the quartile) ...
    static constexpr double local_curve_ratio = 0.08;
    // ... and a spacing is trusted when at least this share of the
    // neighbourhoods are, their median variance then the first sigma.
    static constexpr double local_curve_share = 0.25;
    // Noise wider than the points' spacing blurs every neighbourhood into a
    // blob: the search then takes every this-many-th point, and so on while
    // at least local_coarsest points are left. Fewer points than that, with
    // no curve shown, take their first threshold from least median of
    // squares; more show no curve at all, and have no consensus.
    static constexpr long local_coarsen = 4;
    static constexpr long local_coarsest = 32;
    // Without a threshold every other trial samples a point and two of its
    // k nearest (among the grid's points), k = local_sample_neighbours
    // times 1, 2, ... 2^(local_sample_scales - 1), drawn at random.
    static constexpr int local_sample_neighbours = 8;
    static constexpr int local_sample_scales = 3;
    // A local circle is used only while its radius is at most this many
    // times the neighbourhood's extent; flatter pieces are lines.
    static constexpr double local_max_radius = 1e3;
    // The consensus drawn with that first threshold is then settled: the
    // points within the threshold are refitted, the threshold becomes
    // threshold_per_sigma times their residual scale, and so on until it
    // stands still (settle_tolerance), at most this many rounds. A circle with
    // Gaussian noise has a fixed point near 3 sigma, reached from below or
    // above; points with no circle (residuals spread evenly) have none.
    static constexpr int settle_rounds = 24;
    // Settled: the inlier set no longer changes, or the threshold moved by
    // at most this share in the last round (on many points a few flips at
    // the band's edges go on for ever).
    static constexpr double settle_tolerance = 0.02;
    // From this many inliers on, their residual scale comes from the band's
    // core, the points within settle_core of the threshold (2 sigma at the
    // fixed point), divided by the variance of a standard Gaussian within
    // +-2: a few stray points in the band's outer part, near a short arc's
    // ends, would pull the rms up and the threshold with it. Below, the
    // rms of all of them: on a few points the core's scale often falls
    // short, and dropping good points costs more.
    static constexpr long settle_core_points = 30;
    static constexpr double settle_core = 2.0 / 3.0;
    static constexpr double settle_core_variance = 0.77374;
    // The local scale is the noise's to within a factor of about 2 (the
    // spacing is chosen so that neighbourhoods are pieces of curves): a
    // threshold that grows past this multiple of the first one is following
    // residuals spread evenly about a circle that is not there.
    static constexpr double settle_growth = 4.0;
    // The settled inliers must crowd towards the circle as noise about it
    // does: at least this share of them within half the threshold (Gaussian
    // noise: 0.87; residuals spread evenly, no circle: 0.5), checked once
    // there are at least settle_peak_points of them.
    static constexpr double settle_peak_share = 0.65;
    static constexpr long settle_peak_points = 20;
    // Without a threshold and with at most this many points, nothing tells an
    // outlier from noise: the result is the refit of all of them.
    static constexpr long small_set = 5;
};

// The search for every circle in a point set (find.cpp). It runs in rounds:
// each draws samples of three nearby free points, ranks their circles by how
// unlikely clutter alone would fill their band, polishes the best few and
// keeps the most significant of them, whose points it then takes; a global
// assignment of points to circles follows, which drops circles that no
// longer pay for themselves and circles that describe another's points.
struct Find {
    // Samples drawn per round, and how many of the best are then polished.
    static constexpr int round_trials = 256;
    static constexpr int round_polished = 4;
    // The search ends after this many rounds in a row keep no circle.
    static constexpr int failed_rounds = 3;
    // Samples over the whole search when the caller sets no limit.
    static constexpr long max_trials = 100000;
    // A sample is a free point and two free points among its k nearest,
    // k = sample_neighbours times 1, 2, ... 2^(sample_scales - 1), drawn at
    // random: short pieces of small circles and long pieces of large ones.
    static constexpr int sample_neighbours = 8;
    static constexpr int sample_scales = 5;
    // Samples are ranked on at most this many points, evenly spaced.
    static constexpr long score_points = 8192;
    // Polish: band, refit, and the band that makes the refitted circle most
    // significant; this many rounds. The bands tried are widest_band times
    // the radius on either side and narrower by factors of band_step,
    // band_steps times (down to 1/4096 of the radius): a wider band is no
    // circle's noise.
    static constexpr int polish_rounds = 4;
    static constexpr double widest_band = 0.25;
    static constexpr double band_step = 1.4142135623730951;
    static constexpr int band_steps = 20;
    // The clutter density about a circle is counted in two side bands,
    // between 1 and side_reach thresholds inside and outside the band.
    static constexpr double side_reach = 3.0;
    // A band's points are counted in this many sectors of the turn, each
    // at most sector_cap times the median of the occupied ones (Sectors in
    // find.cpp): a clump counts as little more than its share of the turn.
    static constexpr int sectors = 16;
    static constexpr double sector_cap = 2.0;
    // Points added to the side bands' count (see clutter_in_band()).
    static constexpr double side_prior = 3.0;
    // The share of a band inside the points' bounding box is taken at this
    // many angles.
    static constexpr int box_angles = 64;
    // A circle is kept when clutter alone at that density would put as many
    // points in its band with probability at most exp(-significance)
    // (Poisson); 20 is about 2e-9, small beside the number of circles tried.
    static constexpr double significance = 20.0;
    // Fewest points of a circle when the caller sets no minimum.
    static constexpr long min_points = 6;
    // Two circles describe the same points when at least this share of the
    // smaller one's points lie in the other's band: the smaller one goes.
    static constexpr double duplicate_share = 0.5;
    // Two circles are one (see merge() in find.cpp) when their centers and
    // radii differ by at most merge_reach times the larger radius in all,
    // and at least merge_share of their points lie within merge_growth
    // times the wider of their bands of the circle refitted to them all:
    // circles nested a tenth of their radius apart stay two. The reach is
    // wide: two arcs of an outline far from round (a coin's rim in its
    // edges) give circles whose centers lie well apart, and the share
    // alone tells one circle from two.
    static constexpr double merge_reach = 0.75;
    static constexpr double merge_share = 0.9;
    static constexpr double merge_growth = 2.0;
    // A circle must stay significant without its points within this many
    // band half-widths of the outline of a circle with more points
    // (buried() in find.cpp): a piece of a rim is not a circle of its own.
    // Tested only when at least rim_share of its points lie there.
    static constexpr double rim_reach = 3.0;
    static constexpr double rim_share = 0.25;
    // The global step's refits (settle_in() in find.cpp): Tukey's biweight
    // vanishing at tukey_reach band half-widths, at most this many rounds.
    static constexpr double tukey_reach = 3.0;
    static constexpr int tukey_rounds = 5;
    // The refits stop sooner once a circle moves by at most this many band
    // half-widths (center and radius together).
    static constexpr double tukey_settled = 0.01;
    // Rounds of the global assignment at most (each ends with a refit of
    // every circle on its points).
    static constexpr int assign_rounds = 4;
};

// Ctrl-C in long calls (interrupt.hpp). None of these shapes a result.
struct Interrupt {
    // The cores ask whether to stop once this many points have been
    // processed since they last asked: at most a few milliseconds of the
    // costliest pass (a Cauchy loss over the points, about 15 ns a point,
    // 1 ms), and nothing a short call can notice (one subtraction per pass).
    static constexpr std::int64_t check_points = std::int64_t{1} << 16;
    // Drawing a robust sample and testing its circle costs about as much as
    // scoring this many points; a trial counts as that much work, so that
    // trials whose sample is rejected still lead to a check.
    static constexpr std::int64_t trial_points = 64;
    // Asked, the calling thread reads the clock and takes the interpreter
    // lock back (to run the signal handlers) only when this many
    // milliseconds have passed since it last did: a busy Python thread
    // beside the call then waits for the lock this seldom.
    static constexpr int poll_interval_ms = 50;
    // fit's native entry keeps the interpreter lock through a fit of at most
    // this many points: releasing and taking it back costs about as much as a
    // fit of a few points, and no other thread can make use of the few
    // microseconds such a fit takes. Asked, such a fit runs the signal
    // handlers itself.
    static constexpr std::ptrdiff_t keep_lock_points = 256;
};

// Batches of circles (fit_many): the split over threads and the label sort.
struct Batch {
    // A group's fixed cost, in points, when the work is balanced by points.
    static constexpr std::int64_t group_cost_points = 16;
    // Another thread is started only for at least this much work, in points
    // (starting one costs 20-50 us, the time of a few thousand points).
    static constexpr std::int64_t min_points_per_thread = 8192;
    // The groups are cut into this many contiguous ranges per thread, handed
    // out in turn, so that a busy core or a costly range does not hold up the rest.
    static constexpr int ranges_per_thread = 8;
    // Labels are counted by value (one counter per value between the least
    // and the largest label) when there are at most this many values per row
    // plus dense_label_floor; else they are sorted by radix.
    static constexpr std::int64_t dense_labels_per_row = 2;
    static constexpr std::int64_t dense_label_floor = 65536;
    // Bits per radix pass: 2^16 counters.
    static constexpr int radix_bits = 16;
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
    // Above this |theta| of a rotation, theta^2 + 1 is theta^2 and may overflow.
    static constexpr double jacobi_theta_large = 1e150;
    // refine_3d: Levenberg-Marquardt over six parameters, damped as Lm
    // says; at most this many accepted steps.
    static constexpr int lm_max_iter = 100;
    // Converged when the Gauss-Newton step promises to lower the cost by at
    // most this share of it.
    static constexpr double lm_tol = 1e-15;
    // The 3-D distances to a circle of radius above 2^far_radius_exponent
    // are summed scaled by 2^-(e - far_radius_exponent), e the radius's
    // exponent: unscaled, their squares (near R^2) would overflow.
    static constexpr int far_radius_exponent = 400;
};

// The arc the points cover (arc_coverage): the largest gap between their
// angles, found by pigeonholes over a pseudo-angle whose slope against the
// true angle lies in [1/2, 1] per radian.
struct ArcCoverage {
    // Buckets per point over the whole turn. Above 4 / pi a gap inside one
    // bucket is always smaller than the largest gap (see arc_coverage); the
    // margin covers rounding.
    static constexpr double fine_buckets_per_point = 4.0 / 3.0;
    static_assert(fine_buckets_per_point > 4.0 / 3.14159265358979);
    // Up to this many buckets (16 bytes each, 1 MB) they are made at once ...
    static constexpr double single_level_buckets = 65536;
    // ... and up to this many on the stack (4 KB: a fit of up to 191 points
    // allocates none).
    static constexpr std::size_t stack_buckets = 256;
    // Beyond, points per coarse bucket: few enough buckets to stay in cache
    // whatever the points' order, enough that on dense data the largest gap
    // between them is already larger than any bucket's span, so that none
    // needs splitting.
    static constexpr std::size_t points_per_coarse_bucket = 8;
    // Points whose pseudo-angles are computed together, before any goes into its bucket.
    static constexpr std::ptrdiff_t block_points = 256;
};

// Extreme scales. Every pass squares coordinate differences, and fit_3d's
// eigensolver squares the scatter again, so coordinates are safe while
// their largest magnitude M stays well inside the double range to the
// fourth power. Outside 2^min_exponent <= M <= 2^max_exponent the points
// are copied scaled by the power of two that brings M into [0.5, 1), fitted
// there, and the results scaled back: exact, so a fit's answer relative to
// its scale is the same at every scale.
struct Scale {
    // Above 2^200, a sum of n fourth powers could overflow.
    static constexpr int max_exponent = 200;
    // Below 2^-200, the squares of a spread just above the coincident level
    // (1e-12 of M) would lose digits to underflow.
    static constexpr int min_exponent = -200;
    // Points of zero weight count for nothing, but their squares are still
    // formed (and 0 times an infinite square is NaN): beyond this power of
    // two times the counted points' largest magnitude they are zeroed in the copy.
    static constexpr int dropped_exponent = 200;
    // Weights are relative: a fit with every weight times 4^j is the same
    // fit. The sums multiply weights into the squares above (fit_3d's
    // eigensolver squares those sums again), so weights whose largest lies
    // outside 2^-weight_exponent ... 2^weight_exponent are copied scaled by
    // the power of four that brings it into [0.25, 1).
    static constexpr int weight_exponent = 60;
};

// What a caller of quirvel.circles may leave out, and the names it may use.
// The binding exports these (quirvel.circles._core), and the facade and the
// command line read them from there, never restating them. Names are listed
// in the order of the core's enum values (core.hpp).
struct Api {
    static constexpr const char* method_names[] = {"kasa", "pratt", "taubin", "hyper", "geometric"};
    static constexpr const char* loss_names[] = {"linear", "huber", "soft_l1", "cauchy", "arctan", "tukey"};
    static constexpr const char* estimator_names[] = {"ransac", "msac", "lmeds"};
    static constexpr const char* status_names[] = {"OK",        "MAX_ITER",          "TOO_FEW_POINTS", "COINCIDENT",
                                                   "COLLINEAR", "NO_FINITE_MINIMUM", "NONFINITE",      "NO_CONSENSUS"};
    // Accepted steps of a fit at most, and its relative tolerance on cost and step.
    static constexpr int max_iter = 300;
    static constexpr double tol = 1e-10;
    // The smallest tol accepted. A relative change below the unit roundoff,
    // 2^-53 = 1.1e-16, is lost to rounding: a smaller tolerance cannot be met,
    // and the fit would run its whole budget to report a convergence it never
    // reached. 1e-16 is the round figure at that level.
    static constexpr double smallest_tol = 1e-16;
    // A consensus fit's samples at most, and the probability it asks for of
    // having drawn one all-inlier sample.
    static constexpr int max_trials = 1000;
    static constexpr double confidence = 0.999;
};

}  // namespace quirvel::circles
