// Every circle in a point set.
//
// The search runs in rounds over the points no circle has taken yet (the
// free points). A round draws samples of three nearby free points (a point
// and two of its k nearest, k from 8 to 128: a small circle's short piece or
// a large one's long piece, either likely from one circle where three
// points drawn from the whole set seldom are), and ranks each sample's
// circle by its significance: how unlikely clutter alone would put as many
// points in its band, at the density counted in two side bands just inside
// and outside it (a Poisson tail, see surprise()). The best few are
// polished (band, refit, noise scale of the band's points, new band) and
// the most significant polished circle that passes the caller's bounds
// takes its band's free points. Rounds go on until some in a row keep
// nothing.
//
// Sequential extraction is greedy: a circle through arcs of two others (a
// bridge) or a second copy of one circle may be kept before the true ones
// are. A global step follows: every point goes to the circle in whose band
// it lies closest (relative to the band), every circle is refitted on its
// own points, and a circle is dropped when its own points no longer make
// it significant against the unclaimed points about it (a bridge loses its
// arcs to the true circles), or when most of its points lie in the band of
// a circle with more (one circle found twice). Then every circle gets its
// final fit on its points.
#include "find.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "consensus.hpp"
#include "neighbours.hpp"
#include "philox.hpp"
#include "sampling.hpp"
#include "scaling.hpp"

namespace quirvel::circles {

namespace {

// ln n! for an integer n >= 0: the sum of logs below 16, Stirling's series
// beyond (its error there below 1e-10).
double log_factorial(double n) {
    if (n < 16.0) {
        double sum = 0.0;
        for (double i = 2.0; i <= n; i += 1.0) sum += std::log(i);
        return sum;
    }
    return n * std::log(n) - n + 0.5 * std::log(2.0 * std::numbers::pi * n) + 1.0 / (12.0 * n) -
           1.0 / (360.0 * n * n * n);
}

// -ln P(X >= k) for X ~ Poisson(lambda), lambda > 0; 0 when k <= lambda.
// The tail's terms after the first fall by lambda / j each; the sum stops
// once they no longer count, or after a bound that only a k within a few
// standard deviations of lambda reaches (its surprise is small then, and
// the sum cut short only raises it a little).
double surprise(double k, double lambda) {
    if (!(k > lambda)) return 0.0;
    double term = 1.0;
    double sum = 1.0;
    int steps = 0;
    for (double j = k + 1.0; term > 1e-17 * sum && steps < 4096; j += 1.0, ++steps) {
        term *= lambda / j;
        sum += term;
    }
    return lambda - k * std::log(lambda) + log_factorial(k) - std::log(sum);
}

// The share of the circle (cx, cy, r) inside the box, at Find::box_angles
// evenly spaced angles.
double inside_share(const Box& box, double cx, double cy, double r) {
    static const auto turn = [] {
        std::array<std::array<double, 2>, Find::box_angles> out{};
        for (int i = 0; i < Find::box_angles; ++i) {
            const double a = 2.0 * std::numbers::pi * (i + 0.5) / Find::box_angles;
            out[i] = {std::cos(a), std::sin(a)};
        }
        return out;
    }();
    int inside = 0;
    for (const auto& [c, s] : turn) {
        const double x = cx + r * c;
        const double y = cy + r * s;
        inside += x >= box.x0 && x <= box.x1 && y >= box.y0 && y <= box.y1 ? 1 : 0;
    }
    return static_cast<double>(inside) / Find::box_angles;
}

// A circle with its band half-width t, and the squared radii of the side
// bands' outer edges (Find::side_reach thresholds from the circle). The
// density of clutter is counted where points can be: the band's and the
// side bands' areas count only their share inside the points' bounding
// box (a band that runs out of the data has no clutter counted there).
struct Ring {
    Circle c;
    double t = 0.0;
    Band band;
    double side_lo2 = -1.0;
    double side_hi2 = 0.0;
    double band_per_side = 0.0;   // the band's area over the side bands', inside the box
    double band_area = 0.0;       // inside the box

    Ring(const Circle& circle, double threshold, const Box& box)
        : c(circle), t(threshold), band(circle, threshold) {
        const double r = circle.r;
        const double reach = Find::side_reach * threshold;
        const double inner = std::max(r - threshold, 0.0);
        const double innermost = std::max(r - reach, 0.0);
        side_lo2 = r > reach ? innermost * innermost : -1.0;
        side_hi2 = (r + reach) * (r + reach);
        const double outer = r + threshold;
        band_area = std::numbers::pi * (outer * outer - inner * inner) * inside_share(box, c.cx, c.cy, r);
        const double mid_in = 0.5 * (inner + innermost);
        const double mid_out = 0.5 * (outer + r + reach);
        const double side_area = std::numbers::pi * (side_hi2 - outer * outer) * inside_share(box, c.cx, c.cy, mid_out) +
                                 std::numbers::pi * (inner * inner - innermost * innermost) *
                                     inside_share(box, c.cx, c.cy, mid_in);
        band_per_side = side_area > 0.0 ? band_area / side_area : std::numeric_limits<double>::infinity();
    }

    // 1 in the band, 2 in a side band, 0 elsewhere.
    int where(double s) const noexcept {
        if (band.inside(s)) return 1;
        return s >= side_lo2 && s <= side_hi2 ? 2 : 0;
    }
};

// The band's points by their angle about the center, in Find::sectors
// equal sectors. A circle's points spread along it; a dense clump (a small
// circle inside a wide band, a blob of clutter) crowds a sector or two. The
// effective count caps each sector at Find::sector_cap times the median of
// the occupied ones, so that a clump counts as little more than its share
// of the turn.
struct Sectors {
    std::array<std::ptrdiff_t, Find::sectors> count{};

    static int of(double dx, double dy) noexcept {
        const double turn = (std::atan2(dy, dx) + std::numbers::pi) / (2.0 * std::numbers::pi);
        return std::min(Find::sectors - 1, static_cast<int>(turn * Find::sectors));
    }

    std::ptrdiff_t effective() const {
        std::array<std::ptrdiff_t, Find::sectors> sorted = count;
        std::sort(sorted.begin(), sorted.end());
        int empty = 0;
        while (empty < Find::sectors && sorted[empty] == 0) ++empty;
        if (empty == Find::sectors) return 0;
        const std::ptrdiff_t median = sorted[empty + (Find::sectors - empty) / 2];
        const double cap = Find::sector_cap * static_cast<double>(median);
        double sum = 0.0;
        for (const std::ptrdiff_t c : count) sum += std::min(static_cast<double>(c), cap);
        return static_cast<std::ptrdiff_t>(sum);
    }
};

struct Tally {
    std::ptrdiff_t band = 0;   // effective when the sectors were counted
    std::ptrdiff_t side = 0;
};

// The clutter expected in a band whose side bands hold `side` points:
// Find::side_prior points are added to the count, so that an empty
// neighbourhood still has a density, and a circle and band chosen to be
// the most significant (which favours gaps beside them) are not believed
// on a few points.
double clutter_in_band(std::ptrdiff_t side, const Ring& ring) {
    return (static_cast<double>(side) + Find::side_prior) * ring.band_per_side;
}

// The significance of `band` points in a band whose side bands hold `side`.
double significance(const Tally& tally, const Ring& ring) {
    const double lambda = clutter_in_band(tally.side, ring);
    if (!(lambda < std::numeric_limits<double>::infinity())) return 0.0;
    return surprise(static_cast<double>(tally.band), lambda);
}

// A circle the search keeps, and the state of the global step.
struct Kept {
    Circle c;
    double t = 0.0;
    bool alive = true;
    std::ptrdiff_t owned = 0;
};

// One ranked sample of a round.
struct Ranked {
    Circle c;
    double t = 0.0;
    double score = -1.0;
};

class Search {
public:
    Search(const Points& points, const double* weights, const FindOptions& options, Workspace& work)
        : points_(points), weights_(weights), options_(options), work_(work), watch_(work.watch) {
        min_points_ = options.min_points > 0 ? options.min_points : Find::min_points;
        given_ = options.threshold > 0.0;
        hyper_.method = Method::hyper;
        hyper_.want_cov = false;
    }

    FindResult run(std::int64_t* assignment) {
        FindResult result;
        std::fill(assignment, assignment + points_.n, std::int64_t{-1});
        if (!candidates()) return result;
        free_.assign(static_cast<std::size_t>(m_), 1);
        owner_.assign(static_cast<std::size_t>(m_), -1);
        if (build_grid(cand_, 1, grid_storage_, grid_)) extract();
        result.n_trials = static_cast<std::int64_t>(trial_);
        settle();
        finish(result, assignment);
        return result;
    }

private:
    // The candidates: the points of positive weight, centred on their centroid.
    bool candidates() {
        const Centred centred = centre_candidates(points_, weights_, true, rows_, xy_, watch_);
        m_ = centred.cand.n;
        if (m_ < std::max<std::ptrdiff_t>(3, min_points_)) return false;
        cand_ = centred.cand;
        mx_ = centred.mx;
        my_ = centred.my;
        extent_ = centred.extent;
        box_ = centred.box;
        const double area = (box_.x1 - box_.x0) * (box_.y1 - box_.y0);
        density_ = area > 0.0 ? static_cast<double>(m_) / area : 0.0;
        return true;
    }

    bool in_range(const Circle& c) const { return c.r >= options_.radius_min && c.r <= options_.radius_max; }

    // Band and side points among every `every`-th candidate whose take byte
    // is set (all of them when take is null).
    // With `spread`, the band's count is the effective one (Sectors).
    Tally tally(const Ring& ring, const std::uint8_t* take, std::ptrdiff_t every, bool spread = false) const {
        Tally out;
        Sectors sectors;
        const double* x = cand_.x;
        const double* y = cand_.y;
        for (std::ptrdiff_t begin = 0; begin < m_;) {
            const std::ptrdiff_t end = Watch::block_end(begin, m_);
            std::ptrdiff_t i = begin + (every - begin % every) % every;
            for (; i < end; i += every) {
                if (take != nullptr && take[i] == 0) continue;
                const int at = ring.where(ring.band.squared(x[i], y[i]));
                out.band += at == 1 ? 1 : 0;
                out.side += at == 2 ? 1 : 0;
                if (spread && at == 1) ++sectors.count[Sectors::of(x[i] - ring.c.cx, y[i] - ring.c.cy)];
            }
            watch_.count((end - begin) / every + 1);
            begin = end;
        }
        if (spread) out.band = sectors.effective();
        return out;
    }

    // The candidates with a set take byte inside the band, gathered in
    // centred coordinates with their weights; their indices into picked_.
    Points gather(const Ring& ring, const std::uint8_t* take, const double** w) {
        picked_.clear();
        counted_loop(m_, watch_, [&](std::ptrdiff_t i) {
            if (take[i] != 0 && ring.band.inside(ring.band.squared(cand_.x[i], cand_.y[i]))) picked_.push_back(i);
        });
        return gather_picked(w);
    }

    Points gather_picked(const double** w) {
        const auto k = static_cast<std::ptrdiff_t>(picked_.size());
        counted_resize(buffer_, static_cast<std::size_t>(3 * k), watch_);
        double* xy = buffer_.data();
        double* weights = xy + 2 * k;
        for (std::ptrdiff_t j = 0; j < k; ++j) {
            const std::ptrdiff_t i = picked_[j];
            xy[2 * j] = cand_.x[i];
            xy[2 * j + 1] = cand_.y[i];
            weights[j] = weights_ != nullptr ? weights_[rows_[i]] : 1.0;
        }
        watch_.count(k);
        *w = weights_ != nullptr ? weights : nullptr;
        return Points{xy, xy + 1, k, 2};
    }

    // The band half-width that makes c most significant among the points
    // whose take byte is set: of the half-widths from Find::narrowest_band
    // to Find::widest_band times the radius, a factor Find::band_step
    // apart, the one whose band's count is least likely against its side
    // bands (the narrowest of equals). Noise about a circle peaks there at a
    // few sigma; clutter spread evenly never favours a wider band, and a
    // neighbouring circle's points in the side bands keep the band off it.
    double best_band(const Circle& c, const std::uint8_t* take) {
        const double widest = Find::widest_band * c.r;
        const double reach = Find::side_reach * widest;
        const double lo2 = c.r > reach ? (c.r - reach) * (c.r - reach) : -1.0;
        const double hi2 = (c.r + reach) * (c.r + reach);
        near_.clear();
        counted_loop(m_, watch_, [&](std::ptrdiff_t i) {
            if (take[i] == 0) return;
            const double dx = cand_.x[i] - c.cx;
            const double dy = cand_.y[i] - c.cy;
            const double s = dx * dx + dy * dy;
            if (s >= lo2 && s <= hi2) near_.push_back({std::abs(std::sqrt(s) - c.r), Sectors::of(dx, dy)});
        });
        std::sort(near_.begin(), near_.end(), [](const Near& a, const Near& b) {
            return a.d < b.d || (a.d == b.d && a.sector < b.sector);
        });
        watch_.count(static_cast<std::int64_t>(near_.size()));
        const double floor = found_threshold_for(0.0, extent_, c.r);
        const std::size_t size = near_.size();
        std::size_t in = 0;
        std::size_t out = 0;
        Sectors sectors;
        double best_t = widest;
        double best = -1.0;
        for (int step = 0; step <= Find::band_steps; ++step) {
            const double t = std::max(floor, widest * std::pow(Find::band_step, step - Find::band_steps));
            for (; in < size && near_[in].d <= t; ++in) ++sectors.count[near_[in].sector];
            while (out < size && near_[out].d <= Find::side_reach * t) ++out;
            const Tally counts{sectors.effective(), static_cast<std::ptrdiff_t>(out - in)};
            const Ring ring(c, t, box_);
            // Against the scene's mean density as well: among circles with
            // no clutter about them, a band wide enough to take in a
            // neighbour's points would otherwise always win.
            const double lambda = std::max(clutter_in_band(counts.side, ring), density_ * ring.band_area);
            const double score = surprise(static_cast<double>(counts.band), lambda);
            if (score > best) {
                best = score;
                best_t = t;
            }
        }
        return best_t;
    }

    // Band, refit, best band, Find::polish_rounds times, over the points
    // whose take byte is set. False when the band holds too few points or
    // the refit fails or leaves the radius range.
    bool polish(Circle& c, double& t, const std::uint8_t* take) {
        for (int round = 0; round < Find::polish_rounds; ++round) {
            const double* w = nullptr;
            const Points subset = gather(Ring(c, t, box_), take, &w);
            if (subset.n < 3) return false;
            const FitResult r = fit(subset, w, hyper_, work_, nullptr);
            if (r.status != Status::ok) return false;
            const Circle refitted{r.center[0], r.center[1], r.radius};
            if (!in_range(refitted)) return false;
            c = refitted;
            if (!given_) t = best_band(c, take);
        }
        return true;
    }

    // Whether the points whose take byte is set and that lie in c's band
    // cover at least min_arc of the turn.
    bool covers(const Ring& ring, const std::uint8_t* take) {
        if (!(options_.min_arc > 0.0)) return true;
        counted_resize(keep_, static_cast<std::size_t>(m_), watch_);
        counted_loop(m_, watch_, [&](std::ptrdiff_t i) {
            keep_[i] = take[i] != 0 && ring.band.inside(ring.band.squared(cand_.x[i], cand_.y[i])) ? 1 : 0;
        });
        const Points all{cand_.x, cand_.y, m_, 1};
        const Arc arc = arc_coverage(all, nullptr, keep_.data(), ring.c.cx, ring.c.cy, work_);
        return arc.fraction >= options_.min_arc;
    }

    // The first band half-width of a sample's circle: given, or from the
    // noise of the seed's neighbourhood about its own line or circle.
    bool first_threshold(std::ptrdiff_t seed, const std::ptrdiff_t* near, int have, const Circle& c, double& t) {
        if (given_) {
            t = options_.threshold;
            return true;
        }
        const int k = std::min(have, Robust::local_neighbours);
        if (k < 4) return false;
        double u[Robust::local_neighbours + 1] = {0.0};
        double v[Robust::local_neighbours + 1] = {0.0};
        for (int i = 0; i < k; ++i) {
            u[i + 1] = cand_.x[near[i]] - cand_.x[seed];
            v[i + 1] = cand_.y[near[i]] - cand_.y[seed];
        }
        const Local local = local_variance(u, v, k + 1);
        t = std::min(found_threshold_for(std::sqrt(local.variance), extent_, c.r), Find::widest_band * c.r);
        return true;
    }

    // One sample's circle and first threshold; false when the sample gives none.
    bool sample(Circle& c, double& t) {
        watch_.count(Interrupt::trial_points);
        const auto words = Philox4x64::generate({trial_++, 0, 0, 0}, {options_.key, 0});
        const auto f = static_cast<std::uint64_t>(free_list_.size());
        const std::ptrdiff_t seed = free_list_[Philox4x64::below(words[0], f)];
        const auto scale = static_cast<int>(Philox4x64::below(words[1], Find::sample_scales));
        constexpr int most = Find::sample_neighbours << (Find::sample_scales - 1);
        const int k = static_cast<int>(std::min<std::ptrdiff_t>(Find::sample_neighbours << scale, m_ - 1));
        std::ptrdiff_t near[most];
        double near2[most];
        const int have = nearest(grid_, seed, k, near, near2);
        std::ptrdiff_t free_near[most];
        int nf = 0;
        for (int i = 0; i < have; ++i) {
            if (free_[near[i]] != 0) free_near[nf++] = near[i];
        }
        if (nf < 2) return false;
        const std::uint64_t b = Philox4x64::below(words[2], static_cast<std::uint64_t>(nf));
        std::uint64_t d = Philox4x64::below(words[3], static_cast<std::uint64_t>(nf - 1));
        if (d >= b) ++d;
        const std::uint64_t pick[3] = {static_cast<std::uint64_t>(seed), static_cast<std::uint64_t>(free_near[b]),
                                       static_cast<std::uint64_t>(free_near[d])};
        if (!circumcircle(cand_, pick, c) || !in_range(c)) return false;
        return first_threshold(seed, near, have, c, t);
    }

    // Rounds of sampling, ranking and polishing; each keeps at most one circle.
    void extract() {
        const std::ptrdiff_t every = spacing(m_, Find::score_points);
        const auto max_trials = static_cast<std::uint64_t>(std::max<std::int64_t>(options_.max_trials, 1));
        int failures = 0;
        std::uint8_t* free = free_.data();
        while (failures < Find::failed_rounds && static_cast<std::ptrdiff_t>(kept_.size()) < options_.max_circles &&
               trial_ < max_trials) {
            free_list_.clear();
            counted_loop(m_, watch_, [&](std::ptrdiff_t i) {
                if (free[i] != 0) free_list_.push_back(i);
            });
            if (static_cast<std::ptrdiff_t>(free_list_.size()) < std::max<std::ptrdiff_t>(3, min_points_)) return;

            Ranked best[Find::round_polished];
            for (int i = 0; i < Find::round_trials && trial_ < max_trials; ++i) {
                Ranked r;
                if (!sample(r.c, r.t)) continue;
                const Ring ring(r.c, r.t, box_);
                r.score = significance(tally(ring, free, every, true), ring);
                // Insert in order; ties keep the earlier sample first.
                int at = Find::round_polished;
                while (at > 0 && r.score > best[at - 1].score) --at;
                if (at == Find::round_polished) continue;
                for (int j = Find::round_polished - 1; j > at; --j) best[j] = best[j - 1];
                best[at] = r;
            }

            Ranked chosen;
            for (Ranked& r : best) {
                if (r.score < 0.0) break;
                if (!polish(r.c, r.t, free)) continue;
                const Ring ring(r.c, r.t, box_);
                const Tally counts = tally(ring, free, 1, true);
                const double score = significance(counts, ring);
                if (counts.band < min_points_ || score < Find::significance || !(score > chosen.score)) continue;
                if (!covers(ring, free)) continue;
                chosen = r;
                chosen.score = score;
            }
            if (chosen.score < 0.0) {
                ++failures;
                continue;
            }
            failures = 0;
            const Ring ring(chosen.c, chosen.t, box_);
            const auto index = static_cast<std::ptrdiff_t>(kept_.size());
            counted_loop(m_, watch_, [&](std::ptrdiff_t i) {
                if (free[i] != 0 && ring.band.inside(ring.band.squared(cand_.x[i], cand_.y[i]))) {
                    free[i] = 0;
                    owner_[i] = index;
                }
            });
            kept_.push_back(Kept{chosen.c, chosen.t, true, 0});
        }
    }

    // Every point to the living circle in whose band it lies closest,
    // relative to the band's half-width; -1 when in none.
    void assign() {
        counted_resize(closest_, static_cast<std::size_t>(m_), watch_);
        std::fill(closest_.begin(), closest_.end(), std::numeric_limits<double>::infinity());
        std::fill(owner_.begin(), owner_.end(), -1);
        for (std::size_t k = 0; k < kept_.size(); ++k) {
            Kept& circle = kept_[k];
            circle.owned = 0;
            if (!circle.alive) continue;
            const Band band(circle.c, circle.t);
            counted_loop(m_, watch_, [&](std::ptrdiff_t i) {
                const double s = band.squared(cand_.x[i], cand_.y[i]);
                if (!band.inside(s)) return;
                const double q = std::abs(std::sqrt(s) - circle.c.r) / circle.t;
                if (q < closest_[i]) {
                    closest_[i] = q;
                    owner_[i] = static_cast<std::ptrdiff_t>(k);
                }
            });
        }
        for (std::ptrdiff_t i = 0; i < m_; ++i) {
            if (owner_[i] >= 0) ++kept_[owner_[i]].owned;
        }
    }

    // The take bytes of circle k's own points and of the unclaimed ones.
    void mark(std::ptrdiff_t k) {
        counted_resize(take_, static_cast<std::size_t>(m_), watch_);
        counted_loop(m_, watch_, [&](std::ptrdiff_t i) { take_[i] = owner_[i] == k || owner_[i] < 0 ? 1 : 0; });
    }

    // The global step: assignment, refits, and circles dropped that no
    // longer pay for themselves or that repeat another, until none is.
    void settle() {
        const auto count = static_cast<std::ptrdiff_t>(kept_.size());
        // Each circle polished again on its own points and the unclaimed
        // ones: a circle taken early kept the band of its first fit, which
        // clutter inside it or a neighbour's points may have pulled off.
        // The polished circle replaces it only when more significant.
        if (!given_) {
            assign();
            for (std::ptrdiff_t k = 0; k < count; ++k) {
                Kept& circle = kept_[k];
                mark(k);
                Circle c = circle.c;
                double t = circle.t;
                const Ring before(circle.c, circle.t, box_);
                const double was = significance(tally(before, take_.data(), 1, true), before);
                if (polish(c, t, take_.data()) &&
                    significance(tally(Ring(c, t, box_), take_.data(), 1, true), Ring(c, t, box_)) > was) {
                    circle.c = c;
                    circle.t = t;
                }
            }
        }
        for (int round = 0; round < Find::assign_rounds; ++round) {
            assign();
            bool dropped = false;
            // Refit every circle on its own points.
            for (std::ptrdiff_t k = 0; k < count; ++k) {
                Kept& circle = kept_[k];
                if (!circle.alive) continue;
                picked_.clear();
                for (std::ptrdiff_t i = 0; i < m_; ++i) {
                    if (owner_[i] == k) picked_.push_back(i);
                }
                watch_.count(m_);
                const double* w = nullptr;
                const Points subset = gather_picked(&w);
                const FitResult r = subset.n >= 3 ? fit(subset, w, hyper_, work_, nullptr) : FitResult{};
                const Circle refitted{r.center[0], r.center[1], r.radius};
                if (r.status != Status::ok || !in_range(refitted)) {
                    circle.alive = false;
                    dropped = true;
                    continue;
                }
                circle.c = refitted;
                settle_in(k);   // a plain fit on a band is pulled by the clutter in it
            }
            // One circle found twice: most of the smaller one's points lie
            // in the band of one with more points.
            std::vector<std::ptrdiff_t> order;
            for (std::ptrdiff_t k = 0; k < count; ++k) {
                if (kept_[k].alive) order.push_back(k);
            }
            std::stable_sort(order.begin(), order.end(),
                             [&](std::ptrdiff_t a, std::ptrdiff_t b) { return kept_[a].owned > kept_[b].owned; });
            for (std::size_t a = 0; a < order.size(); ++a) {
                Kept& small = kept_[order[a]];
                for (std::size_t b = 0; b < a && small.alive; ++b) {
                    const Kept& large = kept_[order[b]];
                    if (!large.alive) continue;
                    const Band band(large.c, large.t);
                    std::ptrdiff_t shared = 0;
                    counted_loop(m_, watch_, [&](std::ptrdiff_t i) {
                        if (owner_[i] == order[a] && band.inside(band.squared(cand_.x[i], cand_.y[i]))) ++shared;
                    });
                    if (static_cast<double>(shared) >= Find::duplicate_share * static_cast<double>(small.owned)) {
                        small.alive = false;
                        dropped = true;
                    }
                }
            }
            dropped = merge(order) || dropped;
            // Circles that their own points, against the unclaimed ones
            // about them, no longer make significant.
            for (std::ptrdiff_t k = 0; k < count; ++k) {
                Kept& circle = kept_[k];
                if (!circle.alive) continue;
                mark(k);
                const Ring ring(circle.c, circle.t, box_);
                const Tally counts = tally(ring, take_.data(), 1, true);
                const bool keep = circle.owned >= min_points_ && significance(counts, ring) >= Find::significance &&
                                  covers(ring, take_.data());
                if (!keep) {
                    circle.alive = false;
                    dropped = true;
                }
            }
            // Once the rest holds, pieces of outlines whose circle is kept:
            // tested only then, so that a bridge or a circle found twice,
            // with more points, does not take a true circle with it.
            if (!dropped) {
                for (std::ptrdiff_t k = 0; k < count; ++k) {
                    if (kept_[k].alive && buried(k)) {
                        kept_[k].alive = false;
                        dropped = true;
                    }
                }
            }
            if (!dropped) break;
        }
        assign();
        for (std::ptrdiff_t k = 0; k < count; ++k) {
            if (kept_[k].alive) settle_in(k);
        }
        assign();
    }

    // Circle k refitted from where it is, weighted by Tukey's biweight of
    // the distance over Find::tukey_reach band half-widths, on its own
    // points and the unclaimed ones, Find::tukey_rounds times or until it
    // moves by less than Find::tukey_settled band half-widths; after each
    // refit of the global step on its own points, and once more at its end. Least squares over a band
    // is pulled by the clutter inside it, most by that at its edges, and a
    // short arc can sit a little off its points with them still in its
    // band; the weights calm the former, the wider reach lets the points
    // just outside the band draw the circle back.
    void settle_in(std::ptrdiff_t k) {
        Kept& circle = kept_[k];
        for (int round = 0; round < Find::tukey_rounds; ++round) {
            const double reach = Find::tukey_reach * circle.t;
            picked_.clear();
            biweight_.clear();
            counted_loop(m_, watch_, [&](std::ptrdiff_t i) {
                if (owner_[i] != k && owner_[i] >= 0) return;
                const double d = std::hypot(cand_.x[i] - circle.c.cx, cand_.y[i] - circle.c.cy) - circle.c.r;
                if (!(std::abs(d) < reach)) return;
                const double u = d / reach;
                picked_.push_back(i);
                biweight_.push_back((1.0 - u * u) * (1.0 - u * u));
            });
            const double* w = nullptr;
            const Points subset = gather_picked(&w);
            if (subset.n < 3) return;
            double* weights = buffer_.data() + 2 * subset.n;
            for (std::ptrdiff_t j = 0; j < subset.n; ++j) weights[j] *= biweight_[j];
            const FitResult r = fit(subset, weights, hyper_, work_, nullptr);
            const Circle refitted{r.center[0], r.center[1], r.radius};
            if (r.status != Status::ok || !in_range(refitted)) return;
            const double moved =
                std::hypot(refitted.cx - circle.c.cx, refitted.cy - circle.c.cy) + std::abs(refitted.r - circle.c.r);
            circle.c = refitted;
            if (moved <= Find::tukey_settled * circle.t) return;
        }
    }

    // Whether circle k, with at least Find::rim_share of its points near
    // the outline of a circle with more points (within Find::rim_reach of
    // that circle's band), is no longer significant without them: a piece
    // of an outline that is not quite a circle (a coin's rim beside the
    // band of the circle fitted to it), often with marks inside it. A
    // circle that crosses, touches or nests in another keeps most of its
    // points away from the other's outline, and its significance.
    bool buried(std::ptrdiff_t k) {
        const Kept& small = kept_[k];
        for (std::size_t a = 0; a < kept_.size(); ++a) {
            const Kept& large = kept_[a];
            const auto index = static_cast<std::ptrdiff_t>(a);
            if (index == k || !large.alive || large.owned < small.owned || (large.owned == small.owned && index > k))
                continue;
            const double reach = Find::rim_reach * large.t;
            const double apart = std::hypot(small.c.cx - large.c.cx, small.c.cy - large.c.cy);
            // Circles whose bands cannot meet the outline's.
            const bool apart_outside = !(apart <= large.c.r + small.c.r + reach + small.t);
            const bool deep_inside = !(apart + small.c.r + small.t >= large.c.r - reach);
            if (apart_outside || deep_inside) continue;
            const double lo = std::max(large.c.r - reach, 0.0);
            const double lo2 = lo * lo;
            const double hi2 = (large.c.r + reach) * (large.c.r + reach);
            std::ptrdiff_t near = 0;
            counted_resize(take_, static_cast<std::size_t>(m_), watch_);
            counted_loop(m_, watch_, [&](std::ptrdiff_t i) {
                const double dx = cand_.x[i] - large.c.cx;
                const double dy = cand_.y[i] - large.c.cy;
                const double s = dx * dx + dy * dy;
                const bool rim = s >= lo2 && s <= hi2;
                near += owner_[i] == k && rim ? 1 : 0;
                take_[i] = (owner_[i] == k || owner_[i] < 0) && !rim ? 1 : 0;
            });
            if (static_cast<double>(near) < Find::rim_share * static_cast<double>(small.owned)) continue;
            const Ring ring(small.c, small.t, box_);
            if (significance(tally(ring, take_.data(), 1, true), ring) < Find::significance) return true;
        }
        return false;
    }

    // One circle found as two (two arcs of a circle that is not quite
    // one, or a second circle through the points the first left at its
    // band's edge): a circle near another, by center and radius, whose
    // points and the other's lie together within Find::merge_growth times
    // the wider of their bands of one refitted circle, at least
    // Find::merge_share of them, becomes that circle; the other goes.
    // `order` lists the living circles, most points first.
    bool merge(const std::vector<std::ptrdiff_t>& order) {
        bool merged = false;
        for (std::size_t a = 0; a < order.size(); ++a) {
            Kept& large = kept_[order[a]];
            for (std::size_t b = a + 1; b < order.size() && large.alive; ++b) {
                Kept& small = kept_[order[b]];
                if (!small.alive) continue;
                const double apart = std::hypot(large.c.cx - small.c.cx, large.c.cy - small.c.cy) +
                                     std::abs(large.c.r - small.c.r);
                if (!(apart <= Find::merge_reach * std::max(large.c.r, small.c.r))) continue;
                picked_.clear();
                for (std::ptrdiff_t i = 0; i < m_; ++i) {
                    if (owner_[i] == order[a] || owner_[i] == order[b]) picked_.push_back(i);
                }
                watch_.count(m_);
                const double* w = nullptr;
                const Points both = gather_picked(&w);
                if (both.n < 3) continue;
                const FitResult r = fit(both, w, hyper_, work_, nullptr);
                const Circle u{r.center[0], r.center[1], r.radius};
                if (r.status != Status::ok || !in_range(u)) continue;
                const double t = Find::merge_growth * std::max(large.t, small.t);
                const Band band(u, t);
                std::ptrdiff_t inside = 0;
                for (std::ptrdiff_t j = 0; j < both.n; ++j) inside += band.inside(band.squared(both.xi(j), both.yi(j)));
                if (static_cast<double>(inside) < Find::merge_share * static_cast<double>(both.n)) continue;
                large.c = u;
                if (!given_) {
                    counted_resize(take_, static_cast<std::size_t>(m_), watch_);
                    counted_loop(m_, watch_, [&](std::ptrdiff_t i) {
                        take_[i] = owner_[i] == order[a] || owner_[i] == order[b] || owner_[i] < 0 ? 1 : 0;
                    });
                    large.t = std::min({best_band(u, take_.data()), t, Find::widest_band * u.r});
                }
                small.alive = false;
                merged = true;
            }
        }
        return merged;
    }

    // Each living circle's final fit on its own points, most points first,
    // and the assignment over the input rows.
    void finish(FindResult& result, std::int64_t* assignment) {
        std::vector<std::ptrdiff_t> order;
        for (std::size_t k = 0; k < kept_.size(); ++k) {
            if (kept_[k].alive && kept_[k].owned >= 3) order.push_back(static_cast<std::ptrdiff_t>(k));
        }
        std::stable_sort(order.begin(), order.end(),
                         [&](std::ptrdiff_t a, std::ptrdiff_t b) { return kept_[a].owned > kept_[b].owned; });
        const Points all{cand_.x, cand_.y, m_, 1};
        for (const std::ptrdiff_t k : order) {
            const Kept& circle = kept_[k];
            picked_.clear();
            counted_resize(keep_, static_cast<std::size_t>(m_), watch_);
            counted_loop(m_, watch_, [&](std::ptrdiff_t i) {
                keep_[i] = owner_[i] == k ? 1 : 0;
                if (owner_[i] == k) picked_.push_back(i);
            });
            const double* w = nullptr;
            const Points subset = gather_picked(&w);
            FoundCircle found;
            if (options_.refine) {
                found.fit = fit(subset, w, options_.refine_options, work_, nullptr);
                if (!(found.fit.status == Status::ok || found.fit.status == Status::max_iter)) continue;
            } else {
                found.fit = unrefined(subset, w, circle.c);
            }
            found.arc = arc_coverage(all, nullptr, keep_.data(), found.fit.center[0], found.fit.center[1], work_);
            found.fit.center[0] += mx_;
            found.fit.center[1] += my_;
            found.threshold = circle.t;
            found.n_inliers = subset.n;
            const auto index = static_cast<std::int64_t>(result.circles.size());
            for (const std::ptrdiff_t i : picked_) assignment[rows_[i]] = index;
            result.circles.push_back(found);
        }
    }

    // The polished circle as it is, with its residuals over its points.
    // The weights are taken relative to the largest, so that their sums
    // neither overflow nor underflow; sigma, the noise of a point of weight
    // 1, then scales back by its root.
    static FitResult unrefined(const Points& subset, const double* w, const Circle& c) {
        double heaviest = 0.0;
        for (std::ptrdiff_t j = 0; w != nullptr && j < subset.n; ++j) heaviest = std::fmax(heaviest, w[j]);
        double sw = 0.0;
        double swd2 = 0.0;
        for (std::ptrdiff_t j = 0; j < subset.n; ++j) {
            const double weight = w != nullptr ? w[j] / heaviest : 1.0;
            const double dx = subset.xi(j) - c.cx;
            const double dy = subset.yi(j) - c.cy;
            const double d = std::sqrt(dx * dx + dy * dy) - c.r;
            sw += weight;
            swd2 += weight * d * d;
        }
        FitResult out;
        out.center[0] = c.cx;
        out.center[1] = c.cy;
        out.radius = c.r;
        out.rms = std::sqrt(swd2 / sw);
        if (subset.n > 3) {
            out.sigma = std::sqrt(swd2 / static_cast<double>(subset.n - 3));
            if (w != nullptr) out.sigma *= std::sqrt(heaviest);
        }
        out.n_points = subset.n;
        out.converged = true;
        out.status = Status::ok;
        return out;
    }

    const Points& points_;
    const double* weights_;
    const FindOptions& options_;
    Workspace& work_;
    Watch& watch_;
    std::ptrdiff_t min_points_ = 0;
    bool given_ = false;
    FitOptions hyper_;

    std::vector<std::ptrdiff_t> rows_;
    std::vector<double> xy_;
    std::ptrdiff_t m_ = 0;
    double mx_ = 0.0;
    double my_ = 0.0;
    double extent_ = 0.0;
    Box box_;
    double density_ = 0.0;   // candidates per unit area of their bounding box
    Candidates cand_;
    Grid grid_;
    std::vector<std::ptrdiff_t> grid_storage_;
    std::vector<std::uint8_t> free_;
    std::vector<std::ptrdiff_t> free_list_;
    std::vector<std::ptrdiff_t> owner_;
    std::vector<double> closest_;
    std::vector<double> biweight_;
    std::vector<std::uint8_t> take_;
    std::vector<std::uint8_t> keep_;
    std::vector<std::ptrdiff_t> picked_;
    std::vector<double> buffer_;
    // A point near a circle: its distance from it and its sector.
    struct Near {
        double d;
        int sector;
    };
    std::vector<Near> near_;
    std::vector<Kept> kept_;
    std::uint64_t trial_ = 0;
};

}  // namespace

FindResult find_circles(const Points& points, const double* weights, const FindOptions& options, Workspace& work,
                        std::int64_t* assignment) {
    double largest = 0.0;
    counted_loop(points.n, work.watch, [&](std::ptrdiff_t i) {
        if (weights != nullptr && !(weights[i] > 0.0)) return;
        largest = std::fmax(largest, std::fmax(std::fabs(points.xi(i)), std::fabs(points.yi(i))));
    });
    const int e = rescale_exponent(largest);
    if (e == 0) return Search(points, weights, options, work).run(assignment);
    // Far from the safe range the circumcircles' and the bands' squares
    // would over- or underflow: the same search on the points scaled by 2^-e.
    const Points scaled = scaled_points(points, weights, e, work.robust_scaled, work.watch);
    const FindOptions in_range = scaled_consensus_options(options, e);
    FindResult result = Search(scaled, weights, in_range, work).run(assignment);
    for (FoundCircle& found : result.circles) {
        scale_back(found.fit, e);
        found.threshold = std::ldexp(found.threshold, e);
    }
    return result;
}

}  // namespace quirvel::circles
