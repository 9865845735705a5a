// Every setting of the circles core, one struct per area, each a named
// constant with its meaning. None is configurable from Python; each value
// shapes the returned numbers, so changing one changes results.
#pragma once

namespace quirvel::circles {

struct Robust {
    // A 3-point sample is degenerate when the sine of its angle at the first
    // point, |b x c| / (|b| |c|), is at most this: the points are collinear
    // or coincide to within rounding and their circumcircle means nothing.
    static constexpr double sample_min_sine = 1e-9;
    // Inlier share assumed by the least-median stage that finds the
    // threshold: least median of squares breaks down at one half.
    static constexpr double lmeds_inlier_share = 0.5;
    // Rousseeuw's consistency factor 1 / Phi^-1(3/4) for Gaussian noise ...
    static constexpr double lmeds_consistency = 1.4826;
    // ... and his small-sample correction 1 + lmeds_small_sample / (n - 3).
    static constexpr double lmeds_small_sample = 5.0;
    // The threshold found from the data is this many times the scale estimate.
    static constexpr double threshold_per_sigma = 2.5;
    // The threshold found from the data is at least this times the points'
    // extent (spread plus the centroid's distance from the origin), so that
    // exact data keeps its rounding-level residuals inside the band.
    static constexpr double threshold_floor = 1e-9;
    // A consensus needs this many points within the threshold (or all the
    // points, when fewer are given): a sample's own three always are, so at
    // least one more point must agree with its circle.
    static constexpr long min_consensus = 4;
    // Refits on the inliers, each followed by a re-selection, at most.
    static constexpr int refine_rounds = 3;
    // The consensus pass checks whether a sample can still win every this
    // many points, and gives up on it as soon as it cannot.
    static constexpr long bailout_block = 256;
};

}  // namespace quirvel::circles
