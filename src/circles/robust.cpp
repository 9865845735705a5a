// Robust consensus fits: circles through three sampled points are scored
// against all points (RANSAC counts inliers, MSAC sums a truncated
// quadratic, LMedS takes the median squared residual); the best one's
// inliers are refitted with fit(), re-selected and refitted again.
//
// Every sample is a pure function of (key, stream, trial) through the
// counter-based generator, and every sum runs in one fixed order, so a
// result depends on its inputs and key alone.
#include <algorithm>
#include <cmath>
#include <limits>

#include "consensus.hpp"
#include "core.hpp"
#include "neighbours.hpp"
#include "sampling.hpp"
#include "scaling.hpp"
#include "settings.hpp"

namespace quirvel::circles {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// Marks the candidates inside the band; returns their number.
std::ptrdiff_t select(const Candidates& cand, const Band& band, std::uint8_t* flags) {
    // Local copies: a store through a byte pointer may alias anything, and
    // the compiler would otherwise reload the band after every flag.
    const Band b = band;
    const double* x = cand.x;
    const double* y = cand.y;
    const std::ptrdiff_t n = cand.n;
    std::ptrdiff_t count = 0;
    counted_loop(n, *cand.watch, [&](std::ptrdiff_t i) {
        const bool in = b.inside(b.squared(x[i], y[i]));
        flags[i] = in ? 1 : 0;
        count += in ? 1 : 0;
    });
    return count;
}

// The row of the points that candidate i came from: the same index when
// every point takes part, else looked up.
struct Rows {
    const std::ptrdiff_t* index = nullptr;
    std::ptrdiff_t operator()(std::ptrdiff_t i) const noexcept { return index != nullptr ? index[i] : i; }
};

// Copies the flagged candidates among the first m (all of them when flags
// is null), or every `every`-th of them, in their original coordinates and
// with their weights, into `buffer` as an (k, 2) array followed by k weights.
// `every` is at least 1 (see spacing()).
Points gather(const Points& points, const double* weights, Rows rows, std::ptrdiff_t m, const std::uint8_t* flags,
              std::ptrdiff_t flagged, std::vector<double>& buffer, Watch& watch, const double** gathered_weights,
              std::ptrdiff_t every = 1) {
    const std::ptrdiff_t k = (flagged + every - 1) / every;
    // One spare slot: the copy below writes every candidate and moves on
    // only past the flagged ones, so that it never branches on a flag.
    counted_resize(buffer, static_cast<std::size_t>(3 * (k + 1)), watch);
    double* xy = buffer.data();
    double* w = xy + 2 * (k + 1);
    std::ptrdiff_t at = 0;
    if (every == 1) {
        counted_loop(m, watch, [&](std::ptrdiff_t i) {
            const std::ptrdiff_t row = rows(i);
            xy[2 * at] = points.xi(row);
            xy[2 * at + 1] = points.yi(row);
            w[at] = weights != nullptr ? weights[row] : 1.0;
            at += flags != nullptr ? flags[i] : 1;
        });
    } else {
        std::ptrdiff_t skip = 0;
        counted_loop(m, watch, [&](std::ptrdiff_t i) {
            if (flags[i] == 0) return;
            if (skip-- > 0) return;
            skip = every - 1;
            const std::ptrdiff_t row = rows(i);
            xy[2 * at] = points.xi(row);
            xy[2 * at + 1] = points.yi(row);
            w[at] = weights != nullptr ? weights[row] : 1.0;
            ++at;
        });
    }
    *gathered_weights = weights != nullptr ? w : nullptr;
    return Points{xy, xy + 1, k, 2};
}

// True when re-selecting about the fitted circle r would change too few
// points to matter. Moving one point by up to t moves a least-squares fit
// by about (t / sigma) sqrt(h) of its standard errors, h the point's
// leverage, 3 / n on average; k points flipping at the band's two edges,
// all round the circle, pull in all directions and move it about sqrt(k)
// times that. Re-selection goes on while that exceeds Robust::refine_settle.
// With weights, sigma is the noise of a point of weight 1: a point of the
// mean weight w has sigma / sqrt(w), a length whatever the weights' level.
bool settled(const std::uint8_t* flags, const std::uint8_t* next, std::ptrdiff_t m, double t, const FitResult& r,
             double mean_weight) {
    std::ptrdiff_t changed = 0;
    for (std::ptrdiff_t i = 0; i < m; ++i) changed += flags[i] != next[i] ? 1 : 0;
    if (changed == 0) return true;
    const double leverage = 3.0 / static_cast<double>(r.n_points);
    // False while sigma is 0 or NaN.
    return std::sqrt(static_cast<double>(changed) * leverage) * t <=
           Robust::refine_settle * (r.sigma / std::sqrt(mean_weight));
}

// Whether two sets of m flags are the same, the work counted a block at a time.
bool same_flags(const std::uint8_t* a, const std::uint8_t* b, std::ptrdiff_t m, Watch& watch) {
    for (std::ptrdiff_t begin = 0; begin < m;) {
        const std::ptrdiff_t end = Watch::block_end(begin, m);
        if (!std::equal(a + begin, a + end, b + begin)) return false;
        watch.count(end - begin);
        begin = end;
    }
    return true;
}

// The mean of n weights, 1 without weights.
double mean_weight(const double* w, std::ptrdiff_t n) {
    if (w == nullptr) return 1.0;
    double sum = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) sum += w[i];
    return sum / static_cast<double>(n);
}

RobustResult failure(Status status, std::int64_t n_points, std::int64_t n_trials) {
    RobustResult out;
    out.fit.status = status;
    out.fit.n_points = n_points;
    out.n_trials = n_trials;
    return out;
}

// fit_robust on points within the safe range of Scale.
RobustResult fit_robust_in_range(const Points& points, const double* weights, const RobustOptions& options,
                                 Workspace& work, std::uint8_t* inliers) {
    const std::ptrdiff_t n = points.n;
    if (inliers != nullptr) std::fill(inliers, inliers + n, std::uint8_t{0});

    // The candidates: every point with positive weight.
    std::vector<std::ptrdiff_t>& index = work.robust_rows;
    index.clear();
    double mx = 0.0;
    double my = 0.0;
    bool finite = true;
    std::ptrdiff_t m = 0;
    counted_loop(n, work.watch, [&](std::ptrdiff_t i) {
        if (weights != nullptr) {
            if (!(weights[i] > 0.0)) return;
            index.push_back(i);
        }
        const double x = points.xi(i);
        const double y = points.yi(i);
        // x - x is 0 for finite x and NaN for NaN or infinity.
        finite = finite && x - x == 0.0 && y - y == 0.0;
        mx += x;
        my += y;
        ++m;
    });
    const Rows rows{weights != nullptr ? index.data() : nullptr};
    if (!finite) return failure(Status::nonfinite, m, 0);
    if (m < 3) return failure(Status::too_few_points, m, 0);

    // Centred columns: circumcircles of points far from the origin keep
    // their precision, and the scoring loops read contiguous memory.
    mx /= static_cast<double>(m);
    my /= static_cast<double>(m);
    counted_resize(work.robust_xy, static_cast<std::size_t>(2 * m), work.watch);
    double* cx = work.robust_xy.data();
    double* cy = cx + m;
    double spread2 = 0.0;
    counted_loop(m, work.watch, [&](std::ptrdiff_t i) {
        cx[i] = points.xi(rows(i)) - mx;
        cy[i] = points.yi(rows(i)) - my;
        spread2 += cx[i] * cx[i] + cy[i] * cy[i];
    });
    const Candidates cand{cx, cy, m, &work.watch};
    const double extent = std::sqrt(spread2 / static_cast<double>(m)) + std::hypot(mx, my);
    const bool find = !(options.threshold > 0.0);
    if (find && m <= Robust::small_set) {
        // Too few points to tell an outlier from noise: the refit of them all,
        // with no threshold.
        const double* w = nullptr;
        const Points all = gather(points, weights, rows, m, nullptr, m, work.robust_refit, work.watch, &w);
        RobustResult out;
        out.fit = fit(all, w, options.refine_options, work, nullptr);
        if (!options.refine) {
            // With no refit asked for, no covariance either, as for a sampled circle.
            const FitResult none;
            std::copy(none.stderr_, none.stderr_ + 3, out.fit.stderr_);
            std::copy(none.cov, none.cov + 9, out.fit.cov);
            std::copy(none.corr, none.corr + 3, out.fit.corr);
        }
        const bool usable = out.fit.status == Status::ok || out.fit.status == Status::max_iter;
        out.n_inliers = usable ? m : 0;
        if (inliers != nullptr && usable) {
            for (std::ptrdiff_t i = 0; i < m; ++i) inliers[rows(i)] = 1;
        }
        return out;
    }

    const auto max_trials = static_cast<std::uint64_t>(std::max(options.max_trials, 1));
    std::uint64_t trial = 0;
    std::uint64_t pick[3];
    bool any_sample = false;
    auto next_circle = [&](Circle& c) {
        work.watch.count(Interrupt::trial_points);
        draw_sample(options.key, options.stream, trial++, static_cast<std::uint64_t>(m), pick);
        if (!circumcircle(cand, pick, c)) return false;
        if (!(c.r >= options.radius_min && c.r <= options.radius_max)) return false;
        any_sample = true;
        return true;
    };

    // Without a threshold, every other trial draws its three points from one
    // point's neighbourhood (Robust::local_sample_neighbours): on several
    // circles, or one among many edges, a sample from one circle is then
    // likely where three points drawn from all of them seldom are.
    auto next_local_circle = [&](const Grid& near_grid, Circle& c) {
        work.watch.count(Interrupt::trial_points);
        const auto words = Philox4x64::generate({trial++, 0, 0, 0}, {options.key, options.stream});
        const auto j = static_cast<std::ptrdiff_t>(Philox4x64::below(words[0], static_cast<std::uint64_t>(near_grid.g)));
        const auto scale = static_cast<int>(Philox4x64::below(words[1], Robust::local_sample_scales));
        const int k = static_cast<int>(
            std::min<std::ptrdiff_t>(Robust::local_sample_neighbours << scale, near_grid.g - 1));
        std::ptrdiff_t near[Robust::local_sample_neighbours << (Robust::local_sample_scales - 1)];
        double near2[Robust::local_sample_neighbours << (Robust::local_sample_scales - 1)];
        const int have = nearest(near_grid, j, k, near, near2);
        if (have < 2) return false;
        std::uint64_t b = Philox4x64::below(words[2], static_cast<std::uint64_t>(have));
        std::uint64_t d = Philox4x64::below(words[3], static_cast<std::uint64_t>(have - 1));
        if (d >= b) ++d;
        const std::uint64_t every = static_cast<std::uint64_t>(near_grid.every);
        const std::uint64_t local_pick[3] = {static_cast<std::uint64_t>(j) * every,
                                             static_cast<std::uint64_t>(near[b]) * every,
                                             static_cast<std::uint64_t>(near[d]) * every};
        if (!circumcircle(cand, local_pick, c)) return false;
        if (!(c.r >= options.radius_min && c.r <= options.radius_max)) return false;
        any_sample = true;
        return true;
    };

    Circle best;
    bool have_best = false;
    // Without a threshold, a first one from the local noise scale: it does
    // not depend on how the points are shared among circles, and is settled
    // about the consensus circle below.
    double threshold = options.threshold;
    // Too few points for neighbourhoods to show a curve (a few strays fall
    // in every one of them): the least-median stage gives the first
    // threshold instead, as it does on one dominant circle.
    bool from_median = false;
    Grid grid;
    if (find) {
        const double sigma = local_sigma(cand, work, grid);
        from_median = sigma < 0.0;
        if (from_median && m >= Robust::local_coarsest) return failure(Status::no_consensus, m, 0);
        threshold = from_median ? 0.0 : found_threshold_for(sigma, extent, extent);
    }
    const bool local_samples = find && !from_median && grid.start != nullptr;
    auto next_sample = [&](Circle& c) {
        return local_samples && (trial & 1) != 0 ? next_local_circle(grid, c) : next_circle(c);
    };

    // Least median of squares: needs no threshold.
    if (options.estimator == Estimator::lmeds || from_median) {
        const double stage = std::min(static_cast<double>(max_trials),
                                      trials_needed(Robust::lmeds_inlier_share, options.confidence));
        // On many points the medians come from an evenly spaced share of them.
        const std::ptrdiff_t every = spacing(m, Robust::median_points);
        double best_median = infinity;
        Circle c;
        while (static_cast<double>(trial) < stage) {
            if (!next_circle(c)) continue;
            const double median = median_squared(cand, c, every, work.robust_refit);
            if (median < best_median) {
                best_median = median;
                best = c;
                have_best = true;
            }
        }
        if (from_median && have_best) {
            const std::ptrdiff_t k = (m + every - 1) / every;
            const double small = 1.0 + Robust::lmeds_small_sample / static_cast<double>(std::max<std::ptrdiff_t>(k - 3, 1));
            threshold = found_threshold_for(Robust::lmeds_consistency * small * std::sqrt(best_median), extent, best.r);
        }
    }

    counted_resize(work.robust_flags, static_cast<std::size_t>(2 * m), work.watch);
    std::uint8_t* flags = work.robust_flags.data();
    std::uint8_t* next = flags + m;
    const std::ptrdiff_t enough = std::min<std::ptrdiff_t>(Robust::min_consensus, m);

    // Local optimisation: an algebraic fit of a new best circle's inliers,
    // kept when it scores better. A sample of three noisy points, all of
    // them inliers, can still be far off (on a short arc most are), and
    // a few outliers inside its wide band then hold its refits there; the
    // refit of its inliers is as good as a fit of the true points nearly.
    FitOptions polish_options;
    polish_options.method = Method::hyper;
    polish_options.want_cov = false;
    auto polish = [&](Circle& c, Score& s) {
        const std::ptrdiff_t count = select(cand, Band(c, threshold), flags);
        if (count < enough) return;
        const double* w = nullptr;
        const std::ptrdiff_t every = spacing(count, Robust::preview_points);
        const Points subset = gather(points, weights, rows, m, flags, count, work.robust_refit, work.watch, &w, every);
        const FitResult r = fit(subset, w, polish_options, work, nullptr);
        if (r.status != Status::ok) return;
        const Circle polished{r.center[0] - mx, r.center[1] - my, r.radius};
        if (!(polished.r >= options.radius_min && polished.r <= options.radius_max)) return;
        Score t;
        if (score(cand, Band(polished, threshold), options.estimator, s, t) && better(options.estimator, t, s)) {
            c = polished;
            s = t;
        }
    };

    // Settles a threshold found from the data about the circle c: the points
    // within it are refitted and the threshold becomes threshold_per_sigma
    // times their residual scale about the refit, until the set no longer
    // changes or the threshold stands still (Robust::settle_rounds,
    // settle_tolerance). Gaussian noise about a circle has a
    // fixed point there; residuals spread evenly (no circle, or a circle
    // across several) have none, the band growing by about sqrt(3) a round
    // past Robust::settle_growth times where it started. False
    // when no threshold settles; else c and t are the settled circle and
    // threshold.
    auto settle_threshold = [&](Circle& c, double& t) {
        const double most = Robust::settle_growth * t;
        std::ptrdiff_t count = select(cand, Band(c, t), flags);
        for (int round = 0; round < Robust::settle_rounds; ++round) {
            if (count < enough || count <= 3) return false;
            const double* w = nullptr;
            const std::ptrdiff_t every = spacing(count, Robust::preview_points);
            const Points subset =
                gather(points, weights, rows, m, flags, count, work.robust_refit, work.watch, &w, every);
            const FitResult r = fit(subset, w, polish_options, work, nullptr);
            const Circle refitted{r.center[0] - mx, r.center[1] - my, r.radius};
            if (r.status != Status::ok || !(refitted.r >= options.radius_min && refitted.r <= options.radius_max)) {
                return false;
            }
            double sum = 0.0;
            double core_sum = 0.0;
            std::ptrdiff_t core_count = 0;
            const double core2 = (Robust::settle_core * t) * (Robust::settle_core * t);
            counted_loop(m, work.watch, [&](std::ptrdiff_t i) {
                if (flags[i] == 0) return;
                const double dx = cx[i] - refitted.cx;
                const double dy = cy[i] - refitted.cy;
                const double d = std::sqrt(dx * dx + dy * dy) - refitted.r;
                sum += d * d;
                const bool core = d * d <= core2;
                core_sum += core ? d * d : 0.0;
                core_count += core ? 1 : 0;
            });
            const double dof = static_cast<double>(count - 3) / static_cast<double>(count);
            double sigma = std::sqrt(sum / static_cast<double>(count - 3));
            if (count >= Robust::settle_core_points && core_count > 0) {
                // The scale of the band's core, made consistent for the
                // truncation: strays in the band's outer part weigh on
                // the rms and not on it.
                sigma = std::sqrt(core_sum / (static_cast<double>(core_count) * dof * Robust::settle_core_variance));
            }
            const double settled_t = found_threshold_for(sigma, extent, refitted.r);
            // The floors (exact data, rounding about a large circle) may rise as they will.
            if (!(settled_t <= std::max(most, found_threshold_for(0.0, extent, refitted.r)))) return false;
            const std::ptrdiff_t next_count = select(cand, Band(refitted, settled_t), next);
            const bool same = next_count == count && same_flags(flags, next, m, work.watch);
            const bool steady = std::abs(settled_t - t) <= Robust::settle_tolerance * settled_t;
            c = refitted;
            t = settled_t;
            std::swap(flags, next);
            count = next_count;
            if (same || steady) {
                if (count < enough) return false;
                if (count < Robust::settle_peak_points) return true;
                const std::ptrdiff_t near = select(cand, Band(c, 0.5 * t), next);
                return static_cast<double>(near) >= Robust::settle_peak_share * static_cast<double>(count);
            }
        }
        return false;
    };

    // Consensus by inlier count or truncated quadratic, from the first
    // stage's circle if there was one. A sample that beats every sample
    // before it is polished; the best circle, polished or not, wins. Trials
    // stop once the best circle's inlier share says enough have been
    // drawn, or at max_trials.
    if (options.estimator != Estimator::lmeds && threshold > 0.0) {
        Score best_score;
        best_score.count = -1;
        // The best raw sample's score: samples compete among themselves for
        // a polish, and the polished circles with the best one.
        Score best_sample = best_score;
        if (have_best) {
            score(cand, Band(best, threshold), options.estimator, best_score, best_score);
            polish(best, best_score);
        }
        double needed = have_best ? trials_needed(static_cast<double>(best_score.count) / static_cast<double>(m),
                                                  options.confidence)
                                  : infinity;
        std::uint64_t main_trials = 0;
        Circle c;
        Score s;
        while (trial < max_trials && static_cast<double>(main_trials) < needed) {
            ++main_trials;
            if (!next_sample(c)) continue;
            if (!score(cand, Band(c, threshold), options.estimator, best_sample, s)) continue;
            if (!better(options.estimator, s, best_sample)) continue;
            best_sample = s;
            polish(c, s);
            if (!have_best || better(options.estimator, s, best_score)) {
                best = c;
                best_score = s;
                have_best = true;
                needed = trials_needed(static_cast<double>(best_score.count) / static_cast<double>(m),
                                       options.confidence);
            }
        }
    }

    const auto n_trials = static_cast<std::int64_t>(trial);
    if (have_best && find && !settle_threshold(best, threshold)) return failure(Status::no_consensus, m, n_trials);
    if (!have_best) {
        // No sample gave a circle. Points that are collinear or coincide as a
        // whole say so by their own status.
        if (!any_sample) {
            const double* w = nullptr;
            const Points all = gather(points, weights, rows, m, nullptr, m, work.robust_refit, work.watch, &w);
            FitOptions probe;
            probe.method = Method::hyper;
            probe.want_cov = false;
            const FitResult r = fit(all, w, probe, work, nullptr);
            if (r.status == Status::collinear || r.status == Status::coincident) {
                return failure(r.status, m, n_trials);
            }
        }
        return failure(Status::no_consensus, m, n_trials);
    }

    std::ptrdiff_t count = select(cand, Band(best, threshold), flags);
    if (count < enough) {
        RobustResult out = failure(Status::no_consensus, m, n_trials);
        out.n_inliers = count;
        out.threshold = threshold;
        return out;
    }

    RobustResult out;
    out.n_trials = n_trials;
    out.threshold = threshold;
    if (!options.refine) {
        // The best sample's circle as it is, with its residuals over the inliers.
        double sw = 0.0;
        double swd2 = 0.0;
        counted_loop(m, work.watch, [&](std::ptrdiff_t i) {
            if (flags[i] == 0) return;
            const double w = weights != nullptr ? weights[rows(i)] : 1.0;
            const double dx = cx[i] - best.cx;
            const double dy = cy[i] - best.cy;
            const double d = std::sqrt(dx * dx + dy * dy) - best.r;
            sw += w;
            swd2 += w * d * d;
        });
        out.fit.center[0] = best.cx + mx;
        out.fit.center[1] = best.cy + my;
        out.fit.radius = best.r;
        out.fit.rms = std::sqrt(swd2 / sw);
        if (count > 3) out.fit.sigma = std::sqrt(swd2 / static_cast<double>(count - 3));
        out.fit.n_points = count;
        out.fit.converged = true;
        out.fit.status = Status::ok;
    } else {
        // Refit on the inliers, re-select them about the refitted circle and
        // refit again while the set changes; the result is the last fit with
        // the set it was computed on.
        // A geometric refit after the first starts from the previous round's
        // circle, which differs from its minimum by a few points' pull only.
        std::ptrdiff_t previous_count = count;
        FitOptions refit = options.refine_options;
        std::uint8_t first_path = 0;
        if (count > Robust::preview_points) {
            // Many inliers: a refit of an even share of them places the band
            // for the first re-selection nearly as well as all would.
            const double* w = nullptr;
            const std::ptrdiff_t every = spacing(count, Robust::preview_points);
            const Points subset =
                gather(points, weights, rows, m, flags, count, work.robust_refit, work.watch, &w, every);
            FitOptions preview = refit;
            preview.want_cov = false;
            const FitResult r = fit(subset, w, preview, work, nullptr);
            if (r.status == Status::ok || r.status == Status::max_iter) {
                const Circle previewed{r.center[0] - mx, r.center[1] - my, r.radius};
                const std::ptrdiff_t next_count = select(cand, Band(previewed, threshold), next);
                if (next_count >= enough) {
                    std::swap(flags, next);
                    count = next_count;
                    previous_count = count;
                }
            }
        }
        for (int round = 0; round < Robust::refine_rounds; ++round) {
            const double* w = nullptr;
            const Points subset = gather(points, weights, rows, m, flags, count, work.robust_refit, work.watch, &w);
            FitResult r = fit(subset, w, refit, work, nullptr);
            if (round == 0) first_path = r.path;
            r.path = static_cast<std::uint8_t>(first_path | (r.path & ~path_seed_user));
            const bool usable = r.status == Status::ok || r.status == Status::max_iter;
            if (!usable && round > 0) {
                // Keep the previous round's fit with the set it was computed on.
                std::swap(flags, next);
                count = previous_count;
                break;
            }
            out.fit = r;
            if (!usable) break;
            const Circle refitted{r.center[0] - mx, r.center[1] - my, r.radius};
            const std::ptrdiff_t next_count = select(cand, Band(refitted, threshold), next);
            if (next_count < enough || settled(flags, next, m, threshold, r, mean_weight(w, subset.n))) break;
            if (round + 1 == Robust::refine_rounds) break;
            if (refit.method == Method::geometric && refit.radius == 0.0) {
                refit.has_init = true;
                refit.init[0] = r.center[0];
                refit.init[1] = r.center[1];
                refit.init[2] = r.radius;
            }
            std::swap(flags, next);
            previous_count = count;
            count = next_count;
        }
    }
    if (find && options.refine) {
        // A threshold found from the data vouches for no more than it shows:
        // the result's inliers are the points within it of the returned
        // circle. The refits above may stop with a few points still to flip
        // at the band's edges (settled()); they are refitted here.
        for (int round = 0; round < Robust::refine_rounds; ++round) {
            if (!(out.fit.status == Status::ok || out.fit.status == Status::max_iter)) break;
            const Circle fitted{out.fit.center[0] - mx, out.fit.center[1] - my, out.fit.radius};
            const std::ptrdiff_t next_count = select(cand, Band(fitted, threshold), next);
            if (next_count < enough || (next_count == count && same_flags(flags, next, m, work.watch))) break;
            std::swap(flags, next);
            count = next_count;
            const double* w = nullptr;
            const Points subset = gather(points, weights, rows, m, flags, count, work.robust_refit, work.watch, &w);
            const std::uint8_t path = out.fit.path;
            out.fit = fit(subset, w, options.refine_options, work, nullptr);
            out.fit.path = static_cast<std::uint8_t>(path | (out.fit.path & ~path_seed_user));
        }
    }
    if (find) {
        const Circle fitted{out.fit.center[0] - mx, out.fit.center[1] - my, out.fit.radius};
        const Band band(fitted, threshold);
        bool inside = out.fit.rms <= threshold;
        counted_loop(m, work.watch, [&](std::ptrdiff_t i) {
            inside = inside && (flags[i] == 0 || band.inside(band.squared(cx[i], cy[i])));
        });
        if (!inside && (out.fit.status == Status::ok || out.fit.status == Status::max_iter)) {
            RobustResult failed = failure(Status::no_consensus, m, n_trials);
            failed.n_inliers = count;
            failed.threshold = threshold;
            return failed;
        }
    }
    out.n_inliers = count;
    if (inliers != nullptr) {
        for (std::ptrdiff_t i = 0; i < m; ++i) inliers[rows(i)] = flags[i];
    }
    return out;
}

}  // namespace

RobustResult fit_robust(const Points& points, const double* weights, const RobustOptions& options,
                        Workspace& work, std::uint8_t* inliers) {
    // Non-finite coordinates are left out here and reported by the fit itself.
    double largest = 0.0;
    double heaviest = 0.0;
    counted_loop(points.n, work.watch, [&](std::ptrdiff_t i) {
        if (weights != nullptr && !(weights[i] > 0.0)) return;
        if (weights != nullptr) heaviest = std::fmax(heaviest, weights[i]);
        largest = std::fmax(largest, std::fmax(std::fabs(points.xi(i)), std::fabs(points.yi(i))));
    });
    // Weights far from 1 would over- or underflow in the refits' sums: the
    // same fit with the weights scaled by a power of four.
    const int we = weight_rescale_exponent(heaviest);
    if (we != 0) {
        const double* scaled = scaled_weights(weights, points.n, we, work.robust_weights);
        RobustOptions in_range = options;
        in_range.refine_options = weight_scaled_options(options.refine_options, we);
        RobustResult out = fit_robust(points, scaled, in_range, work, inliers);
        weight_scale_back(out.fit, we);
        return out;
    }
    const int e = rescale_exponent(largest);
    if (e == 0) return fit_robust_in_range(points, weights, options, work, inliers);
    // Far from the safe range the circumcircles' and the scores' squares
    // would over- or underflow: the same fit of the points scaled by 2^-e.
    const Points scaled = scaled_points(points, weights, e, work.robust_scaled, work.watch);
    RobustOptions in_range = options;
    in_range.threshold = scaled_length(options.threshold, e);
    in_range.radius_min = std::ldexp(options.radius_min, -e);
    in_range.radius_max = std::ldexp(options.radius_max, -e);
    in_range.refine_options = scaled_options(options.refine_options, e);
    RobustResult out = fit_robust_in_range(scaled, weights, in_range, work, inliers);
    scale_back(out.fit, e);
    out.threshold = std::ldexp(out.threshold, e);
    return out;
}

}  // namespace quirvel::circles
