// Consensus fits in space. A sample is three points; its circle is their
// circumcircle in the plane they span, so a sample sets the plane too and
// an outlier off the plane never tilts it. Circles are scored on the true
// 3-D distance d, d^2 = h^2 + (rho - R)^2 (h the height above the circle's
// plane, rho the distance from its axis): RANSAC counts the points with
// d <= t, MSAC sums min(d^2, t^2), least median of squares takes the
// median d^2. A new best sample is polished by an algebraic fit_3d of its
// inliers; the best circle's inliers are refitted by fit_3d with the
// caller's options, re-selected and refitted again.
//
// Every sample is a pure function of (key, stream, trial) through the
// counter-based generator and every sum runs in one order, so a result
// depends on its inputs and key alone.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "fit3d.hpp"
#include "sampling.hpp"
#include "scaling.hpp"
#include "settings.hpp"

namespace quirvel::circles {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

using Vec3 = std::array<double, 3>;

double dot(const Vec3& a, const Vec3& b) noexcept { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec3 cross(const Vec3& a, const Vec3& b) noexcept {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// A circle in the candidates' centred coordinates: center, unit normal, radius.
struct Ring {
    Vec3 center{};
    Vec3 normal{};
    double r = 0.0;
};

// The candidates: the points of positive weight about their centroid, as
// three contiguous columns.
struct Candidates {
    const double* x = nullptr;
    const double* y = nullptr;
    const double* z = nullptr;
    std::ptrdiff_t n = 0;
    Watch* watch = nullptr;

    Vec3 at(std::uint64_t i) const noexcept { return {x[i], y[i], z[i]}; }

    // The squared 3-D distance of candidate i from a ring.
    double squared(const Ring& c, std::ptrdiff_t i) const noexcept {
        const Vec3 q = {x[i] - c.center[0], y[i] - c.center[1], z[i] - c.center[2]};
        const double h = dot(q, c.normal);
        const double off = std::sqrt(std::max(dot(q, q) - h * h, 0.0)) - c.r;
        return h * h + off * off;
    }
};


// The circle through three candidates in the plane they span; false when
// they are (nearly) collinear or coincide. With u = b - a, v = c - a and
// w = u x v the center is a + (|u|^2 v x w + |v|^2 w x u) / (2 |w|^2).
bool circumcircle(const Candidates& cand, const std::uint64_t pick[3], Ring& out) {
    const Vec3 a = cand.at(pick[0]);
    const Vec3 b = cand.at(pick[1]);
    const Vec3 c = cand.at(pick[2]);
    const Vec3 u = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const Vec3 v = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const Vec3 w = cross(u, v);
    const double uu = dot(u, u);
    const double vv = dot(v, v);
    const double ww = dot(w, w);
    // |w| = |u| |v| sin(angle at a); NaN from overflowing squares fails too.
    if (!(uu > 0.0 && vv > 0.0 && std::sqrt(ww) > Robust::sample_min_sine * std::sqrt(uu) * std::sqrt(vv))) {
        return false;
    }
    const Vec3 vw = cross(v, w);
    const Vec3 wu = cross(w, u);
    const double scale = 0.5 / ww;
    const Vec3 d = {(uu * vw[0] + vv * wu[0]) * scale, (uu * vw[1] + vv * wu[1]) * scale,
                    (uu * vw[2] + vv * wu[2]) * scale};
    const double length = std::sqrt(ww);
    out.center = {a[0] + d[0], a[1] + d[1], a[2] + d[2]};
    out.normal = {w[0] / length, w[1] / length, w[2] / length};
    out.r = std::sqrt(dot(d, d));
    return out.r > 0.0 && std::isfinite(out.r) && std::isfinite(out.center[0]) && std::isfinite(out.center[1]) &&
           std::isfinite(out.center[2]);
}

// Scores one ring; stops early, returning false, once it can no longer
// beat `beat` (scores are compared strictly, so this changes no result).
bool score(const Candidates& cand, const Ring& ring, double t, Estimator estimator, const Score& beat,
           Score& out) {
    const bool msac = estimator == Estimator::msac;
    const double t2 = t * t;
    double cost = 0.0;
    std::ptrdiff_t count = 0;
    for (std::ptrdiff_t start = 0; start < cand.n; start += Robust::bailout_block) {
        const std::ptrdiff_t stop = std::min<std::ptrdiff_t>(cand.n, start + Robust::bailout_block);
        for (std::ptrdiff_t i = start; i < stop; ++i) {
            const double d2 = cand.squared(ring, i);
            const bool in = d2 <= t2;
            count += in ? 1 : 0;
            cost += msac ? std::min(d2, t2) : (in ? d2 : 0.0);
        }
        cand.watch->count(stop - start);
        if (msac ? cost > beat.cost : count + (cand.n - stop) < beat.count) return false;
    }
    out.count = count;
    out.cost = cost;
    return true;
}

// Marks the candidates within t of a ring; returns their number.
std::ptrdiff_t select(const Candidates& cand, const Ring& ring, double t, std::uint8_t* flags) {
    const double t2 = t * t;
    std::ptrdiff_t count = 0;
    counted_loop(cand.n, *cand.watch, [&](std::ptrdiff_t i) {
        const bool in = cand.squared(ring, i) <= t2;
        flags[i] = in ? 1 : 0;
        count += in ? 1 : 0;
    });
    return count;
}

// The median squared distance from a ring of every `every`-th candidate
// (the upper median).
double median_squared(const Candidates& cand, const Ring& ring, std::ptrdiff_t every, std::vector<double>& scratch) {
    scratch.clear();
    for (std::ptrdiff_t i = 0; i < cand.n; i += every) scratch.push_back(cand.squared(ring, i));
    const auto middle = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() / 2);
    std::nth_element(scratch.begin(), middle, scratch.end());
    cand.watch->count(static_cast<std::int64_t>(scratch.size()));
    return *middle;
}

std::ptrdiff_t spacing(std::ptrdiff_t count, std::ptrdiff_t most) {
    return std::max<std::ptrdiff_t>(1, (count + most - 1) / most);
}

// The threshold from the data, when none is given: least median of squares
// (Rousseeuw), as fit_robust finds its own. The ring with the smallest
// median squared distance over enough samples to hold a clean one at an
// inlier share of one half gives the scale sigma = 1.4826 (1 + 5 / (k - 3))
// sqrt(median), k the points the medians were taken over; the threshold is
// Robust::threshold_per_sigma sigma, and at least Robust::threshold_floor
// of the points' extent so that exact data keeps its rounding inside.
// Breaks down when fewer than half of the points lie on one circle. Returns
// the threshold (0 when no sample gave a ring) and the best ring in `best`.
struct FoundThreshold {
    double threshold = 0.0;
    Ring best;
    bool have_best = false;
};

template <class NextRing>
FoundThreshold threshold_from_data(const Candidates& cand, double extent, double stage, std::uint64_t& trial,
                                   NextRing&& next_ring, std::vector<double>& scratch) {
    FoundThreshold out;
    const std::ptrdiff_t every = spacing(cand.n, Robust::median_points);
    const std::ptrdiff_t k = (cand.n + every - 1) / every;
    double best_median = infinity;
    Ring c;
    while (static_cast<double>(trial) < stage) {
        if (!next_ring(c)) continue;
        const double median = median_squared(cand, c, every, scratch);
        if (median < best_median) {
            best_median = median;
            out.best = c;
            out.have_best = true;
        }
    }
    if (!out.have_best) return out;
    const double small = 1.0 + Robust::lmeds_small_sample / static_cast<double>(std::max<std::ptrdiff_t>(k - 3, 1));
    const double sigma = Robust::lmeds_consistency * small * std::sqrt(best_median);
    out.threshold = std::max(Robust::threshold_per_sigma * sigma, Robust::threshold_floor * extent);
    return out;
}

Robust3dResult failure(Status status, std::int64_t n_points, std::int64_t n_trials) {
    Robust3dResult out;
    out.fit.status = status;
    out.fit.in_plane.status = status;
    out.fit.n_points = n_points;
    out.fit.in_plane.n_points = n_points;
    out.n_trials = n_trials;
    return out;
}

bool has_circle(const Fit3dResult& r) noexcept { return r.status == Status::ok || r.status == Status::max_iter; }

// The candidates: every point of positive weight, about their centroid
// (rings of points far from the origin keep their precision), and, far from
// the safe range, scaled by 2^-e (exact) so that the samples' and the
// scores' squares neither over- nor underflow. Candidates, rings and the
// threshold are in those units; fit_3d refits the points as given. Their
// rows are left in work.robust_rows; fewer than 3 leave the rest unset.
struct Centred {
    Candidates cand;
    int e = 0;
    double down = 1.0;
    Vec3 mean{};
    double extent = 0.0;
};

Centred centre(const Points3& points, const double* weights, Workspace3d& work) {
    Watch& watch = work.plane.watch;
    std::vector<std::ptrdiff_t>& rows = work.robust_rows;
    rows.clear();
    double largest = 0.0;
    counted_loop(points.n, watch, [&](std::ptrdiff_t i) {
        if (weights != nullptr && !(weights[i] > 0.0)) return;
        rows.push_back(i);
        largest = std::fmax(largest, std::fmax(std::fabs(points.xi(i)), std::fmax(std::fabs(points.yi(i)),
                                                                                    std::fabs(points.zi(i)))));
    });
    Centred out;
    const std::ptrdiff_t m = static_cast<std::ptrdiff_t>(rows.size());
    out.cand.n = m;
    if (m < 3) return out;
    out.e = rescale_exponent(largest);
    out.down = std::ldexp(1.0, -out.e);
    const double down = out.down;
    Vec3& mean = out.mean;
    for (const std::ptrdiff_t row : rows) {
        mean[0] += points.xi(row) * down;
        mean[1] += points.yi(row) * down;
        mean[2] += points.zi(row) * down;
    }
    watch.count(m);
    for (double& c : mean) c /= static_cast<double>(m);
    counted_resize(work.robust_xyz, static_cast<std::size_t>(3 * m), watch);
    double* cx = work.robust_xyz.data();
    double* cy = cx + m;
    double* cz = cy + m;
    double spread2 = 0.0;
    counted_loop(m, watch, [&](std::ptrdiff_t i) {
        const std::ptrdiff_t row = rows[static_cast<std::size_t>(i)];
        cx[i] = points.xi(row) * down - mean[0];
        cy[i] = points.yi(row) * down - mean[1];
        cz[i] = points.zi(row) * down - mean[2];
        spread2 += cx[i] * cx[i] + cy[i] * cy[i] + cz[i] * cz[i];
    });
    out.cand = Candidates{cx, cy, cz, m, &watch};
    out.extent = std::sqrt(spread2 / static_cast<double>(m)) + std::sqrt(dot(mean, mean));
    return out;
}

// The candidates flagged in `flags` (rows[i] the input row of candidate i)
// as a Points3 for fit_3d, in their original coordinates; their weights go
// to `subset_weights` (nullptr for an unweighted fit).
Points3 flagged_rows(const Points3& points, const double* weights, const std::vector<std::ptrdiff_t>& rows,
                     const std::uint8_t* flags, std::ptrdiff_t m, std::ptrdiff_t count, Workspace3d& work,
                     const double*& subset_weights) {
    Watch& watch = work.plane.watch;
    counted_resize(work.robust_subset, static_cast<std::size_t>(4 * count), watch);
    double* xyz = work.robust_subset.data();
    double* w = xyz + 3 * count;
    std::ptrdiff_t at = 0;
    counted_loop(m, watch, [&](std::ptrdiff_t i) {
        if (flags[i] == 0) return;
        const std::ptrdiff_t row = rows[static_cast<std::size_t>(i)];
        xyz[3 * at] = points.xi(row);
        xyz[3 * at + 1] = points.yi(row);
        xyz[3 * at + 2] = points.zi(row);
        w[at] = weights != nullptr ? weights[row] : 1.0;
        ++at;
    });
    subset_weights = weights != nullptr ? w : nullptr;
    return Points3{xyz, xyz + 1, xyz + 2, count, 3};
}

// A fit of original coordinates as a ring of the centred, scaled candidates.
Ring centred_ring(const Fit3dResult& r, double down, const Vec3& mean) {
    return Ring{{r.center[0] * down - mean[0], r.center[1] * down - mean[1], r.center[2] * down - mean[2]},
                {r.normal[0], r.normal[1], r.normal[2]}, r.radius * down};
}

}  // namespace

Robust3dResult fit_3d_robust(const Points3& points, const double* weights, const Robust3dOptions& options,
                             Workspace3d& work, std::uint8_t* inliers) {
    Watch& watch = work.plane.watch;
    const std::ptrdiff_t n = points.n;
    std::fill(inliers, inliers + n, std::uint8_t{0});

    const Centred centred = centre(points, weights, work);
    const std::vector<std::ptrdiff_t>& rows = work.robust_rows;
    const std::ptrdiff_t m = centred.cand.n;
    if (m < 3) return failure(Status::too_few_points, m, 0);
    const Candidates& cand = centred.cand;
    const int e = centred.e;
    const double down = centred.down;
    const Vec3& mean = centred.mean;

    const auto max_trials = static_cast<std::uint64_t>(std::max(options.max_trials, 1));
    std::uint64_t trial = 0;
    std::uint64_t pick[3];
    bool any_sample = false;
    auto next_ring = [&](Ring& c) {
        watch.count(Interrupt::trial_points);
        draw_sample(options.key, options.stream, trial++, static_cast<std::uint64_t>(m), pick);
        if (!circumcircle(cand, pick, c)) return false;
        any_sample = true;
        return true;
    };

    const double* subset_weights = nullptr;
    auto gather = [&](const std::uint8_t* flags, std::ptrdiff_t count) {
        return flagged_rows(points, weights, rows, flags, m, count, work, subset_weights);
    };
    auto ring_of = [&](const Fit3dResult& r) { return centred_ring(r, down, mean); };

    Ring best;
    bool have_best = false;
    double threshold = scaled_length(options.threshold, e);
    if (options.estimator == Estimator::lmeds || !(threshold > 0.0)) {
        const double stage = std::min(static_cast<double>(max_trials),
                                      trials_needed(Robust::lmeds_inlier_share, options.confidence));
        const FoundThreshold found = threshold_from_data(cand, centred.extent, stage, trial, next_ring, work.robust_median);
        best = found.best;
        have_best = found.have_best;
        if (!(threshold > 0.0)) threshold = found.threshold;
    }

    counted_resize(work.robust_flags, static_cast<std::size_t>(2 * m), watch);
    std::uint8_t* flags = work.robust_flags.data();
    std::uint8_t* next = flags + m;
    const std::ptrdiff_t enough = std::min<std::ptrdiff_t>(Robust::min_consensus, m);

    // Local optimisation: a ring through three noisy points, even three
    // inliers, can be far off in tilt and center (on a short arc most are);
    // the algebraic fit_3d of its inliers, plane included, is nearly as good
    // as a fit of the true points. Kept when it scores better.
    Fit3dOptions polish_options;
    polish_options.in_plane.method = Method::hyper;
    polish_options.in_plane.want_cov = false;
    polish_options.want_arc = false;
    auto polish = [&](Ring& c, Score& s) {
        const std::ptrdiff_t count = select(cand, c, threshold, flags);
        if (count < enough) return;
        const Points3 subset = gather(flags, count);
        const Fit3dResult r = fit_3d(subset, subset_weights, polish_options, work, nullptr);
        if (!has_circle(r)) return;
        const Ring polished = ring_of(r);
        Score t;
        if (score(cand, polished, threshold, options.estimator, s, t) && better(options.estimator, t, s)) {
            c = polished;
            s = t;
        }
    };

    // No sample spanned a plane: whether the points coincide or lie on one
    // line as a whole, by the status of an algebraic fit_3d of them all,
    // fitted once, on the first question.
    bool probed = false;
    Status whole = Status::ok;
    auto degenerate = [&] {
        if (any_sample) return false;
        if (!probed) {
            std::fill(flags, flags + m, std::uint8_t{1});
            const Points3 all = gather(flags, m);
            whole = fit_3d(all, subset_weights, polish_options, work, nullptr).status;
            probed = true;
        }
        return whole == Status::collinear || whole == Status::coincident;
    };

    if (options.estimator != Estimator::lmeds && threshold > 0.0) {
        const Estimator estimator = options.estimator;
        consensus_trials(
            estimator, options.confidence, m, max_trials, trial, best, have_best, next_ring,
            [&](const Ring& c, const Score& beat, Score& out) { return score(cand, c, threshold, estimator, beat, out); },
            polish, degenerate);
    }

    const auto n_trials = static_cast<std::int64_t>(trial);
    if (!have_best) {
        // Points that coincide or lie on one line as a whole say so by their own status.
        if (degenerate()) return failure(whole, m, n_trials);
        return failure(Status::no_consensus, m, n_trials);
    }

    std::ptrdiff_t count = select(cand, best, threshold, flags);
    Robust3dResult out;
    out.n_trials = n_trials;
    out.threshold = std::ldexp(threshold, e);
    if (count < enough) {
        out = failure(Status::no_consensus, m, n_trials);
        out.n_inliers = count;
        out.threshold = std::ldexp(threshold, e);
        return out;
    }
    // Refit on the inliers, re-select about the refitted circle and refit
    // again while the set changes; the result is the last fit with the set
    // it was computed on.
    std::ptrdiff_t previous_count = count;
    for (int round = 0; round < Robust::refine_rounds; ++round) {
        const Points3 subset = gather(flags, count);
        const Fit3dResult r = fit_3d(subset, subset_weights, options.fit, work, nullptr);
        if (!has_circle(r) && round > 0) {
            std::swap(flags, next);
            count = previous_count;
            break;
        }
        out.fit = r;
        if (!has_circle(r)) break;
        const std::ptrdiff_t next_count = select(cand, ring_of(r), threshold, next);
        if (next_count < enough || std::equal(flags, flags + m, next)) break;
        if (round + 1 == Robust::refine_rounds) break;
        std::swap(flags, next);
        previous_count = count;
        count = next_count;
    }
    out.n_inliers = count;
    for (std::ptrdiff_t i = 0; i < m; ++i) inliers[rows[static_cast<std::size_t>(i)]] = flags[i];
    return out;
}

}  // namespace quirvel::circles
