// Robust consensus fits: circles through three sampled points are scored
// against all points (RANSAC counts inliers, MSAC sums a truncated
// quadratic, LMedS takes the median squared residual); the best one's
// inliers are refitted with fit(), re-selected and refitted again.
//
// Every sample is a pure function of (key, stream, trial) through the
// counter-based generator, and every sum runs in one fixed order, so a
// result depends on its inputs and key alone.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "consensus.hpp"
#include "core.hpp"
#include "lanes.hpp"
#include "neighbours.hpp"
#include "sampling.hpp"
#include "scaling.hpp"
#include "settings.hpp"

namespace quirvel::circles {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// The four flags (0 or 1 each) of a 4-bit mask, and how many are set.
struct FourFlags {
    std::uint8_t flag[4];
    std::uint8_t count;
};
constexpr auto four_flags = [] {
    std::array<FourFlags, 16> table{};
    for (unsigned mask = 0; mask < 16; ++mask) {
        for (unsigned j = 0; j < 4; ++j) {
            table[mask].flag[j] = static_cast<std::uint8_t>((mask >> j) & 1u);
            table[mask].count = static_cast<std::uint8_t>(table[mask].count + table[mask].flag[j]);
        }
    }
    return table;
}();

// Marks the candidates inside the band; returns their number.
std::ptrdiff_t select(const Candidates& cand, const Band& band, std::uint8_t* flags) {
    // Local copies: a store through a byte pointer may alias anything, and
    // the compiler would otherwise reload the band after every flag.
    const Band b = band;
    const double* x = cand.x;
    const double* y = cand.y;
    const std::ptrdiff_t n = cand.n;
    // Four points at a time in lanes, each tested as Band::inside does.
    const Quad cx = splat4(b.cx), cy = splat4(b.cy), lo2 = splat4(b.lo2), hi2 = splat4(b.hi2);
    std::ptrdiff_t count = 0;
    for (std::ptrdiff_t begin = 0; begin < n;) {
        const std::ptrdiff_t end = Watch::block_end(begin, n);
        std::ptrdiff_t i = begin;
        for (; i + 3 < end; i += 4) {
            const Quad dx = four<Quad>(x[i], x[i + 1], x[i + 2], x[i + 3]) - cx;
            const Quad dy = four<Quad>(y[i], y[i + 1], y[i + 2], y[i + 3]) - cy;
            const Quad s = dx * dx + dy * dy;
            const unsigned in = not_negative_bits((s - lo2) * (hi2 - s));
            std::memcpy(flags + i, four_flags[in].flag, 4);
            count += four_flags[in].count;
        }
        for (; i < end; ++i) {
            const bool in = b.inside(b.squared(x[i], y[i]));
            flags[i] = in ? 1 : 0;
            count += in ? 1 : 0;
        }
        cand.watch->count(end - begin);
        begin = end;
    }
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
    // Grown only: a smaller set leaves the buffer as it is, so that the
    // next larger one does not clear its tail again.
    const auto size = static_cast<std::size_t>(3 * (k + 1));
    if (buffer.size() < size) counted_resize(buffer, size, watch);
    double* xy = buffer.data();
    double* w = xy + 2 * (k + 1);
    std::ptrdiff_t at = 0;
    if (every == 1 && weights == nullptr && rows.index == nullptr && flags != nullptr) {
        // The common case, unweighted (no weights to copy: the caller gets none).
        counted_loop(m, watch, [&](std::ptrdiff_t i) {
            xy[2 * at] = points.xi(i);
            xy[2 * at + 1] = points.yi(i);
            at += flags[i];
        });
    } else if (every == 1) {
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

// One robust fit on points within the safe range of Scale, its stages in
// the order run() calls them: the candidates, a first threshold (given, or
// found from the local noise scale), least median of squares where it
// helps, the consensus trials with their local polish, the settling of a
// found threshold, and the refits of the inliers.
class RobustFit {
public:
    RobustFit(const Points& points, const double* weights, const RobustOptions& options, Workspace& work)
        : points_(points), weights_(weights), options_(options), work_(work) {}

    RobustResult run(std::uint8_t* inliers);

private:
    bool gather_candidates();
    RobustResult fit_small_set(std::uint8_t* inliers);
    bool next_circle(Circle& c);
    bool next_local_circle(Circle& c);
    bool next_sample(Circle& c);
    void least_median();
    void polish(Circle& c, Score& s);
    bool settle_threshold(Circle& c, double& t);
    void consensus();
    Status whole_status();
    RobustResult no_circle(std::int64_t n_trials);
    void keep_sample(RobustResult& out, std::ptrdiff_t count);
    std::ptrdiff_t refine(RobustResult& out, std::ptrdiff_t count);
    std::ptrdiff_t tighten(RobustResult& out, std::ptrdiff_t count);
    bool inside_band(const RobustResult& out) const;
    Points gathered(const std::uint8_t* flags, std::ptrdiff_t count, const double** w, std::ptrdiff_t every = 1) {
        return gather(points_, weights_, rows_, m_, flags, count, work_.robust_refit, work_.watch, w, every);
    }
    bool in_radius_range(const Circle& c) const { return c.r >= options_.radius_min && c.r <= options_.radius_max; }
    Circle centred(const FitResult& r) const { return {r.center[0] - mx_, r.center[1] - my_, r.radius}; }

    const Points& points_;
    const double* weights_;
    const RobustOptions& options_;
    Workspace& work_;

    // The candidates: every point with positive weight, centred.
    Rows rows_;
    std::ptrdiff_t m_ = 0;
    bool finite_ = true;
    double mx_ = 0.0;
    double my_ = 0.0;
    const double* cx_ = nullptr;
    const double* cy_ = nullptr;
    Candidates cand_;
    double extent_ = 0.0;
    // Without a threshold, one is found from the data.
    bool find_ = false;

    // The samples drawn so far.
    std::uint64_t max_trials_ = 0;
    std::uint64_t trial_ = 0;
    bool any_sample_ = false;
    // The status of an algebraic fit of every candidate, once asked for.
    bool probed_ = false;
    Status whole_ = Status::ok;
    Grid grid_;
    bool local_samples_ = false;

    // The best circle so far and the band about it.
    Circle best_;
    bool have_best_ = false;
    double threshold_ = 0.0;
    bool from_median_ = false;
    std::uint8_t* flags_ = nullptr;
    std::uint8_t* next_ = nullptr;
    std::ptrdiff_t enough_ = 0;
    FitOptions polish_options_;
};

// The candidates: every point with positive weight, in centred columns:
// circumcircles of points far from the origin keep their precision, and the
// scoring loops read contiguous memory. False when fewer than 3 or any of
// them is not finite.
bool RobustFit::gather_candidates() {
    // Their extent serves only to find a threshold.
    const Centred centred = centre_candidates(points_, weights_, false, work_.robust_rows, work_.robust_xy, work_.watch,
                                              !(options_.threshold > 0.0));
    rows_ = Rows{weights_ != nullptr ? work_.robust_rows.data() : nullptr};
    m_ = centred.cand.n;
    finite_ = centred.finite;
    if (!finite_ || m_ < 3) return false;
    cand_ = centred.cand;
    mx_ = centred.mx;
    my_ = centred.my;
    cx_ = cand_.x;
    cy_ = cand_.y;
    extent_ = centred.extent;
    return true;
}

// Too few points to tell an outlier from noise: the refit of them all, with
// no threshold.
RobustResult RobustFit::fit_small_set(std::uint8_t* inliers) {
    const double* w = nullptr;
    const Points all = gathered(nullptr, m_, &w);
    RobustResult out;
    out.fit = fit(all, w, options_.refine_options, work_, nullptr);
    if (!options_.refine) {
        // With no refit asked for, no covariance either, as for a sampled circle.
        const FitResult none;
        std::copy(none.stderr_, none.stderr_ + 3, out.fit.stderr_);
        std::copy(none.cov, none.cov + 9, out.fit.cov);
        std::copy(none.corr, none.corr + 3, out.fit.corr);
    }
    const bool usable = out.fit.status == Status::ok || out.fit.status == Status::max_iter;
    out.n_inliers = usable ? m_ : 0;
    if (inliers != nullptr && usable) {
        for (std::ptrdiff_t i = 0; i < m_; ++i) inliers[rows_(i)] = 1;
    }
    return out;
}

// The circle through three candidates drawn from all of them.
bool RobustFit::next_circle(Circle& c) {
    work_.watch.count(Interrupt::trial_points);
    std::uint64_t pick[3];
    draw_sample(options_.key, options_.stream, trial_++, static_cast<std::uint64_t>(m_), pick);
    if (!circumcircle(cand_, pick, c)) return false;
    if (!in_radius_range(c)) return false;
    any_sample_ = true;
    return true;
}

// The circle through three candidates drawn from one point's neighbourhood
// (Robust::local_sample_neighbours): on several circles, or one among many
// edges, a sample from one circle is then likely where three points drawn
// from all of them seldom are.
bool RobustFit::next_local_circle(Circle& c) {
    work_.watch.count(Interrupt::trial_points);
    const auto words = Philox4x64::generate({trial_++, 0, 0, 0}, {options_.key, options_.stream});
    const auto j = static_cast<std::ptrdiff_t>(Philox4x64::below(words[0], static_cast<std::uint64_t>(grid_.g)));
    const auto scale = static_cast<int>(Philox4x64::below(words[1], Robust::local_sample_scales));
    const int k = static_cast<int>(std::min<std::ptrdiff_t>(Robust::local_sample_neighbours << scale, grid_.g - 1));
    std::ptrdiff_t near[Robust::local_sample_neighbours << (Robust::local_sample_scales - 1)];
    double near2[Robust::local_sample_neighbours << (Robust::local_sample_scales - 1)];
    const int have = nearest(grid_, j, k, near, near2);
    if (have < 2) return false;
    std::uint64_t b = Philox4x64::below(words[2], static_cast<std::uint64_t>(have));
    std::uint64_t d = Philox4x64::below(words[3], static_cast<std::uint64_t>(have - 1));
    if (d >= b) ++d;
    const std::uint64_t every = static_cast<std::uint64_t>(grid_.every);
    const std::uint64_t local_pick[3] = {static_cast<std::uint64_t>(j) * every,
                                         static_cast<std::uint64_t>(near[b]) * every,
                                         static_cast<std::uint64_t>(near[d]) * every};
    if (!circumcircle(cand_, local_pick, c)) return false;
    if (!in_radius_range(c)) return false;
    any_sample_ = true;
    return true;
}

// Without a threshold, every other trial draws a local sample.
bool RobustFit::next_sample(Circle& c) {
    return local_samples_ && (trial_ & 1) != 0 ? next_local_circle(c) : next_circle(c);
}

// Least median of squares: needs no threshold. When it is to give the
// first threshold, that comes from the best circle's median.
void RobustFit::least_median() {
    const double stage = std::min(static_cast<double>(max_trials_),
                                  trials_needed(Robust::lmeds_inlier_share, options_.confidence));
    // On many points the medians come from an evenly spaced share of them.
    const std::ptrdiff_t every = spacing(m_, Robust::median_points);
    double best_median = infinity;
    Circle c;
    while (static_cast<double>(trial_) < stage) {
        if (!next_circle(c)) continue;
        const double median = median_squared(cand_, c, every, work_.robust_refit);
        if (median < best_median) {
            best_median = median;
            best_ = c;
            have_best_ = true;
        }
    }
    if (from_median_ && have_best_) {
        const std::ptrdiff_t k = (m_ + every - 1) / every;
        const double small = 1.0 + Robust::lmeds_small_sample / static_cast<double>(std::max<std::ptrdiff_t>(k - 3, 1));
        threshold_ = found_threshold_for(Robust::lmeds_consistency * small * std::sqrt(best_median), extent_, best_.r);
    }
}

// Local optimisation: an algebraic fit of a new best circle's inliers, kept
// when it scores better. A sample of three noisy points, all of them
// inliers, can still be far off (on a short arc most are), and a few
// outliers inside its wide band then hold its refits there; the refit of
// its inliers is as good as a fit of the true points nearly.
void RobustFit::polish(Circle& c, Score& s) {
    const std::ptrdiff_t count = select(cand_, Band(c, threshold_), flags_);
    if (count < enough_) return;
    const double* w = nullptr;
    const Points subset = gathered(flags_, count, &w, spacing(count, Robust::preview_points));
    const FitResult r = fit(subset, w, polish_options_, work_, nullptr);
    if (r.status != Status::ok) return;
    const Circle polished = centred(r);
    if (!in_radius_range(polished)) return;
    Score t;
    if (score(cand_, Band(polished, threshold_), options_.estimator, s, t) && better(options_.estimator, t, s)) {
        c = polished;
        s = t;
    }
}

// Settles a threshold found from the data about the circle c: the points
// within it are refitted and the threshold becomes threshold_per_sigma
// times their residual scale about the refit, until the set no longer
// changes or the threshold stands still (Robust::settle_rounds,
// settle_tolerance). Gaussian noise about a circle has a fixed point there;
// residuals spread evenly (no circle, or a circle across several) have
// none, the band growing by about sqrt(3) a round past Robust::settle_growth
// times where it started. False when no threshold settles; else c and t are
// the settled circle and threshold.
bool RobustFit::settle_threshold(Circle& c, double& t) {
    const double most = Robust::settle_growth * t;
    std::ptrdiff_t count = select(cand_, Band(c, t), flags_);
    for (int round = 0; round < Robust::settle_rounds; ++round) {
        if (count < enough_ || count <= 3) return false;
        const double* w = nullptr;
        const Points subset = gathered(flags_, count, &w, spacing(count, Robust::preview_points));
        const FitResult r = fit(subset, w, polish_options_, work_, nullptr);
        const Circle refitted = centred(r);
        if (r.status != Status::ok || !in_radius_range(refitted)) return false;
        double sum = 0.0;
        double core_sum = 0.0;
        std::ptrdiff_t core_count = 0;
        const double core2 = (Robust::settle_core * t) * (Robust::settle_core * t);
        const std::uint8_t* flags = flags_;
        counted_loop(m_, work_.watch, [&](std::ptrdiff_t i) {
            if (flags[i] == 0) return;
            const double dx = cx_[i] - refitted.cx;
            const double dy = cy_[i] - refitted.cy;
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
            // truncation: strays in the band's outer part weigh on the rms
            // and not on it.
            sigma = std::sqrt(core_sum / (static_cast<double>(core_count) * dof * Robust::settle_core_variance));
        }
        const double settled_t = found_threshold_for(sigma, extent_, refitted.r);
        // The floors (exact data, rounding about a large circle) may rise as they will.
        if (!(settled_t <= std::max(most, found_threshold_for(0.0, extent_, refitted.r)))) return false;
        const std::ptrdiff_t next_count = select(cand_, Band(refitted, settled_t), next_);
        const bool same = next_count == count && same_flags(flags_, next_, m_, work_.watch);
        const bool steady = std::abs(settled_t - t) <= Robust::settle_tolerance * settled_t;
        c = refitted;
        t = settled_t;
        std::swap(flags_, next_);
        count = next_count;
        if (same || steady) {
            if (count < enough_) return false;
            if (count < Robust::settle_peak_points) return true;
            const std::ptrdiff_t near = select(cand_, Band(c, 0.5 * t), next_);
            return static_cast<double>(near) >= Robust::settle_peak_share * static_cast<double>(count);
        }
    }
    return false;
}

// Consensus over the samples (consensus_trials), each new best polished.
void RobustFit::consensus() {
    const Estimator estimator = options_.estimator;
    consensus_trials(
        estimator, options_.confidence, m_, max_trials_, trial_, best_, have_best_,
        [&](Circle& c) { return next_sample(c); },
        [&](const Circle& c, const Score& beat, Score& out) {
            return score(cand_, Band(c, threshold_), estimator, beat, out);
        },
        [&](Circle& c, Score& s) { polish(c, s); },
        [&] {
            const Status whole = any_sample_ ? Status::ok : whole_status();
            return whole == Status::collinear || whole == Status::coincident;
        });
}

// The status of an algebraic fit of every candidate: whether they coincide
// or lie on one line as a whole. Fitted once, on the first question.
Status RobustFit::whole_status() {
    if (!probed_) {
        const double* w = nullptr;
        const Points all = gathered(nullptr, m_, &w);
        FitOptions probe;
        probe.method = Method::hyper;
        probe.want_cov = false;
        whole_ = fit(all, w, probe, work_, nullptr).status;
        probed_ = true;
    }
    return whole_;
}

// No sample gave a circle. Points that are collinear or coincide as a whole
// say so by their own status.
RobustResult RobustFit::no_circle(std::int64_t n_trials) {
    if (!any_sample_) {
        const Status whole = whole_status();
        if (whole == Status::collinear || whole == Status::coincident) return failure(whole, m_, n_trials);
    }
    return failure(Status::no_consensus, m_, n_trials);
}

// With no refit asked for: the best sample's circle as it is, with its
// residuals over the inliers.
void RobustFit::keep_sample(RobustResult& out, std::ptrdiff_t count) {
    double sw = 0.0;
    double swd2 = 0.0;
    const std::uint8_t* flags = flags_;
    counted_loop(m_, work_.watch, [&](std::ptrdiff_t i) {
        if (flags[i] == 0) return;
        const double w = weights_ != nullptr ? weights_[rows_(i)] : 1.0;
        const double dx = cx_[i] - best_.cx;
        const double dy = cy_[i] - best_.cy;
        const double d = std::sqrt(dx * dx + dy * dy) - best_.r;
        sw += w;
        swd2 += w * d * d;
    });
    out.fit.center[0] = best_.cx + mx_;
    out.fit.center[1] = best_.cy + my_;
    out.fit.radius = best_.r;
    out.fit.rms = std::sqrt(swd2 / sw);
    if (count > 3) out.fit.sigma = std::sqrt(swd2 / static_cast<double>(count - 3));
    out.fit.n_points = count;
    out.fit.converged = true;
    out.fit.status = Status::ok;
}

// Refits the inliers, re-selects them about the refitted circle and refits
// again while the set changes; the result is the last fit with the set it
// was computed on, whose size this returns. A geometric refit after the
// first starts from the previous round's circle, which differs from its
// minimum by a few points' pull only.
std::ptrdiff_t RobustFit::refine(RobustResult& out, std::ptrdiff_t count) {
    std::ptrdiff_t previous_count = count;
    FitOptions refit = options_.refine_options;
    std::uint8_t first_path = 0;
    if (count > Robust::preview_points) {
        // Many inliers: a refit of an even share of them places the band
        // for the first re-selection nearly as well as all would.
        const double* w = nullptr;
        const Points subset = gathered(flags_, count, &w, spacing(count, Robust::preview_points));
        FitOptions preview = refit;
        preview.want_cov = false;
        const FitResult r = fit(subset, w, preview, work_, nullptr);
        if (r.status == Status::ok || r.status == Status::max_iter) {
            const std::ptrdiff_t next_count = select(cand_, Band(centred(r), threshold_), next_);
            if (next_count >= enough_) {
                std::swap(flags_, next_);
                count = next_count;
                previous_count = count;
            }
        }
    }
    for (int round = 0; round < Robust::refine_rounds; ++round) {
        const double* w = nullptr;
        const Points subset = gathered(flags_, count, &w);
        FitResult r = fit(subset, w, refit, work_, nullptr);
        if (round == 0) first_path = r.path;
        r.path = static_cast<std::uint8_t>(first_path | (r.path & ~path_seed_user));
        const bool usable = r.status == Status::ok || r.status == Status::max_iter;
        if (!usable && round > 0) {
            // Keep the previous round's fit with the set it was computed on.
            std::swap(flags_, next_);
            return previous_count;
        }
        out.fit = r;
        if (!usable) break;
        const std::ptrdiff_t next_count = select(cand_, Band(centred(r), threshold_), next_);
        if (next_count < enough_ || settled(flags_, next_, m_, threshold_, r, mean_weight(w, subset.n))) break;
        if (round + 1 == Robust::refine_rounds) break;
        if (refit.method == Method::geometric && refit.radius == 0.0) {
            refit.has_init = true;
            refit.init[0] = r.center[0];
            refit.init[1] = r.center[1];
            refit.init[2] = r.radius;
        }
        std::swap(flags_, next_);
        previous_count = count;
        count = next_count;
    }
    return count;
}

// A threshold found from the data vouches for no more than it shows: the
// result's inliers are the points within it of the returned circle. The
// refits may stop with a few points still to flip at the band's edges
// (settled()); they are refitted here. Returns the size of the final set.
std::ptrdiff_t RobustFit::tighten(RobustResult& out, std::ptrdiff_t count) {
    for (int round = 0; round < Robust::refine_rounds; ++round) {
        if (!(out.fit.status == Status::ok || out.fit.status == Status::max_iter)) break;
        const std::ptrdiff_t next_count = select(cand_, Band(centred(out.fit), threshold_), next_);
        if (next_count < enough_ || (next_count == count && same_flags(flags_, next_, m_, work_.watch))) break;
        std::swap(flags_, next_);
        count = next_count;
        const double* w = nullptr;
        const Points subset = gathered(flags_, count, &w);
        const std::uint8_t path = out.fit.path;
        out.fit = fit(subset, w, options_.refine_options, work_, nullptr);
        out.fit.path = static_cast<std::uint8_t>(path | (out.fit.path & ~path_seed_user));
    }
    return count;
}

// Whether every inlier lies within the found threshold of the returned
// circle, and its rms within the threshold too.
bool RobustFit::inside_band(const RobustResult& out) const {
    const Band band(centred(out.fit), threshold_);
    bool inside = out.fit.rms <= threshold_;
    const std::uint8_t* flags = flags_;
    const double* cx = cx_;
    const double* cy = cy_;
    counted_loop(m_, work_.watch, [&](std::ptrdiff_t i) {
        inside = inside && (flags[i] == 0 || band.inside(band.squared(cx[i], cy[i])));
    });
    return inside;
}

RobustResult RobustFit::run(std::uint8_t* inliers) {
    if (inliers != nullptr) std::fill(inliers, inliers + points_.n, std::uint8_t{0});
    if (!gather_candidates()) return failure(finite_ ? Status::too_few_points : Status::nonfinite, m_, 0);
    find_ = !(options_.threshold > 0.0);
    if (find_ && m_ <= Robust::small_set) return fit_small_set(inliers);

    max_trials_ = static_cast<std::uint64_t>(std::max(options_.max_trials, 1));
    // Without a threshold, a first one from the local noise scale: it does
    // not depend on how the points are shared among circles, and is settled
    // about the consensus circle below.
    threshold_ = options_.threshold;
    if (find_) {
        const double sigma = local_sigma(cand_, work_, grid_);
        // Too few points for neighbourhoods to show a curve (a few strays
        // fall in every one of them): the least-median stage gives the first
        // threshold instead, as it does on one dominant circle.
        from_median_ = sigma < 0.0;
        if (from_median_ && m_ >= Robust::local_coarsest) return failure(Status::no_consensus, m_, 0);
        threshold_ = from_median_ ? 0.0 : found_threshold_for(sigma, extent_, extent_);
    }
    local_samples_ = find_ && !from_median_ && grid_.start != nullptr;
    if (options_.estimator == Estimator::lmeds || from_median_) least_median();

    counted_resize(work_.robust_flags, static_cast<std::size_t>(2 * m_), work_.watch);
    flags_ = work_.robust_flags.data();
    next_ = flags_ + m_;
    enough_ = std::min<std::ptrdiff_t>(Robust::min_consensus, m_);
    polish_options_.method = Method::hyper;
    polish_options_.want_cov = false;
    if (options_.estimator != Estimator::lmeds && threshold_ > 0.0) consensus();

    const auto n_trials = static_cast<std::int64_t>(trial_);
    if (have_best_ && find_ && !settle_threshold(best_, threshold_)) return failure(Status::no_consensus, m_, n_trials);
    if (!have_best_) return no_circle(n_trials);

    std::ptrdiff_t count = select(cand_, Band(best_, threshold_), flags_);
    RobustResult out;
    out.n_trials = n_trials;
    out.threshold = threshold_;
    if (count < enough_) {
        out.fit = failure(Status::no_consensus, m_, n_trials).fit;
        out.n_inliers = count;
        return out;
    }
    if (!options_.refine) {
        keep_sample(out, count);
    } else {
        count = refine(out, count);
    }
    if (find_ && options_.refine) count = tighten(out, count);
    if (find_ && (out.fit.status == Status::ok || out.fit.status == Status::max_iter) && !inside_band(out)) {
        out.fit = failure(Status::no_consensus, m_, n_trials).fit;
        out.n_inliers = count;
        return out;
    }
    out.n_inliers = count;
    if (inliers != nullptr) {
        for (std::ptrdiff_t i = 0; i < m_; ++i) inliers[rows_(i)] = flags_[i];
    }
    return out;
}

RobustResult fit_robust_in_range(const Points& points, const double* weights, const RobustOptions& options,
                                 Workspace& work, std::uint8_t* inliers) {
    return RobustFit(points, weights, options, work).run(inliers);
}

}  // namespace

RobustResult fit_robust(const Points& points, const double* weights, const RobustOptions& options,
                        Workspace& work, std::uint8_t* inliers) {
    // Non-finite coordinates are left out here and reported by the fit itself.
    double largest = 0.0;
    double heaviest = 0.0;
    // Comparisons, false for NaN, leave NaN out as fmax would, inline.
    // Unweighted, four lanes of them: the largest of a set is the same in
    // any order.
    std::ptrdiff_t from = 0;
    if (weights == nullptr) {
        Quad lanes = splat4(0.0);
        for (std::ptrdiff_t begin = 0; begin + 3 < points.n;) {
            const std::ptrdiff_t end = Watch::block_end(begin, points.n);
            std::ptrdiff_t i = begin;
            for (; i + 3 < end; i += 4) {
                const Quad ax = magnitude(four<Quad>(points.xi(i), points.xi(i + 1), points.xi(i + 2), points.xi(i + 3)));
                const Quad ay = magnitude(four<Quad>(points.yi(i), points.yi(i + 1), points.yi(i + 2), points.yi(i + 3)));
                lanes = larger(ax, lanes);
                lanes = larger(ay, lanes);
            }
            work.watch.count(i - begin);
            begin = i;
            from = i;
        }
        largest = circles::largest(lanes, 0.0);
    }
    counted_loop(points.n - from, work.watch, [&](std::ptrdiff_t j) {
        const std::ptrdiff_t i = from + j;
        if (weights != nullptr && !(weights[i] > 0.0)) return;
        if (weights != nullptr) heaviest = weights[i] > heaviest ? weights[i] : heaviest;
        const double ax = std::fabs(points.xi(i));
        const double ay = std::fabs(points.yi(i));
        largest = ax > largest ? ax : largest;
        largest = ay > largest ? ay : largest;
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
    const RobustOptions in_range = scaled_consensus_options(options, e);
    RobustResult out = fit_robust_in_range(scaled, weights, in_range, work, inliers);
    scale_back(out.fit, e);
    out.threshold = std::ldexp(out.threshold, e);
    return out;
}

}  // namespace quirvel::circles
