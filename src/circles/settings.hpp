// Every setting of the circles core, one struct per area, each a named
// constant with its meaning. None is configurable from Python; each value
// shapes the returned numbers, so changing one changes results.
#pragma once

#include <cstdint>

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
    // Refits on the inliers, each followed by a re-selection, at most.
    static constexpr int refine_rounds = 3;
    // The consensus pass checks whether a sample can still win every this
    // many points, and gives up on it as soon as it cannot.
    static constexpr long bailout_block = 256;
};

struct Batch {
    // The calling thread takes the interpreter lock back this often (in
    // milliseconds) to see whether a signal (Ctrl-C) asks the batch to stop.
    static constexpr int poll_interval_ms = 50;
    // The clock is read once this many points have been fitted since the
    // last reading, not after every small group.
    static constexpr std::int64_t clock_every_points = 4096;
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

}  // namespace quirvel::circles
