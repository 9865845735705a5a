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

#include "core.hpp"
#include "sampling.hpp"
#include "scaling.hpp"
#include "settings.hpp"

namespace quirvel::circles {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// A circle in the candidates' centred coordinates.
struct Circle {
    double cx = 0.0;
    double cy = 0.0;
    double r = 0.0;
};

// The points that take part (positive weight), centred on their centroid,
// as two contiguous columns.
struct Candidates {
    const double* x = nullptr;
    const double* y = nullptr;
    std::ptrdiff_t n = 0;
    Watch* watch = nullptr;   // counts the passes over them: the fit's own
};


// The circle through three candidates, false when they are (nearly)
// collinear or coincide.
bool circumcircle(const Candidates& cand, const std::uint64_t pick[3], Circle& out) {
    const double x0 = cand.x[pick[0]];
    const double y0 = cand.y[pick[0]];
    const double bx = cand.x[pick[1]] - x0;
    const double by = cand.y[pick[1]] - y0;
    const double cx = cand.x[pick[2]] - x0;
    const double cy = cand.y[pick[2]] - y0;
    const double bb = bx * bx + by * by;
    const double cc = cx * cx + cy * cy;
    const double cross = bx * cy - by * cx;
    // Written so that NaN (from overflowing squares) also counts as
    // degenerate; squares that underflowed to 0 leave the sine unknown.
    if (!(bb > 0.0 && cc > 0.0 && std::abs(cross) > Robust::sample_min_sine * std::sqrt(bb) * std::sqrt(cc))) {
        return false;
    }
    const double d = 2.0 * cross;
    const double ux = (cy * bb - by * cc) / d;
    const double uy = (bx * cc - cx * bb) / d;
    out.cx = x0 + ux;
    out.cy = y0 + uy;
    out.r = std::sqrt(ux * ux + uy * uy);
    return out.r > 0.0 && std::isfinite(out.r) && std::isfinite(out.cx) && std::isfinite(out.cy);
}

// The inlier band |distance| <= t written on squared distances s from the
// center, R - t <= sqrt(s) <= R + t, so that no point needs a square root.
// A point's cost is min(e^2, t^2) with e = (s - R^2) / 2R, the distance to
// first order: e = d + d^2 / 2R for the orthogonal distance d, so inside the
// band it is off by O(t / R) relatively, and beyond the band's outer edge it
// is truncated to t^2 as d is.
struct Band {
    double cx, cy, r2, lo2, hi2, t2, inv2r;

    Band(const Circle& c, double t)
        : cx(c.cx),
          cy(c.cy),
          r2(c.r * c.r),
          // Below R <= t the band reaches the center and has no inner edge.
          lo2(c.r > t ? (c.r - t) * (c.r - t) : -1.0),
          hi2((c.r + t) * (c.r + t)),
          t2(t * t),
          inv2r(0.5 / c.r) {}

    double squared(double x, double y) const noexcept {
        const double dx = x - cx;
        const double dy = y - cy;
        return dx * dx + dy * dy;
    }
    // lo2 <= s <= hi2 as one comparison (lo2 < hi2, so both factors are
    // never negative together), which compiles without a branch to
    // mispredict on points that are inliers at random. NaN is outside.
    bool inside(double s) const noexcept { return (s - lo2) * (hi2 - s) >= 0.0; }
};

// Scores one circle. `beat` is the best score so far: the pass stops early,
// returning false, once this circle can no longer beat it, which changes no
// result (scores are compared strictly). Four lanes of sums, each over every
// fourth point and added up in one fixed order, let the compiler use vector
// registers without reordering any sum.
template <bool msac>
bool score_lanes(const Candidates& cand, const Band& band, const Score& beat, Score& out) {
    constexpr int lanes = 4;
    static_assert(Robust::bailout_block % lanes == 0);
    const Band b = band;
    const double* x = cand.x;
    const double* y = cand.y;
    double cost[lanes] = {0.0, 0.0, 0.0, 0.0};
    double count[lanes] = {0.0, 0.0, 0.0, 0.0};  // exact up to 2^53 points
    auto add = [&](std::ptrdiff_t i, int lane) {
        const double s = b.squared(x[i], y[i]);
        const double e = (s - b.r2) * b.inv2r;
        const double c = std::min(e * e, b.t2);
        const double in = b.inside(s) ? 1.0 : 0.0;
        count[lane] += in;
        cost[lane] += msac ? c : in * c;
    };
    for (std::ptrdiff_t start = 0; start < cand.n; start += Robust::bailout_block) {
        const std::ptrdiff_t stop = std::min(cand.n, start + Robust::bailout_block);
        std::ptrdiff_t i = start;
        for (; i + lanes <= stop; i += lanes) {
            for (int lane = 0; lane < lanes; ++lane) add(i + lane, lane);
        }
        for (; i < stop; ++i) add(i, static_cast<int>(i % lanes));
        cand.watch->count(stop - start);
        if (msac) {
            if ((cost[0] + cost[1]) + (cost[2] + cost[3]) > beat.cost) return false;
        } else {
            const double inside = (count[0] + count[1]) + (count[2] + count[3]);
            if (inside + static_cast<double>(cand.n - stop) < static_cast<double>(beat.count)) return false;
        }
    }
    out.count = static_cast<std::ptrdiff_t>((count[0] + count[1]) + (count[2] + count[3]));
    out.cost = (cost[0] + cost[1]) + (cost[2] + cost[3]);
    return true;
}

bool score(const Candidates& cand, const Band& band, Estimator estimator, const Score& beat, Score& out) {
    return estimator == Estimator::msac ? score_lanes<true>(cand, band, beat, out)
                                        : score_lanes<false>(cand, band, beat, out);
}

// The median squared orthogonal distance from a circle of every `every`-th
// candidate (the upper median: the order statistic k / 2 of k, from 0).
double median_squared(const Candidates& cand, const Circle& c, std::ptrdiff_t every, std::vector<double>& scratch) {
    scratch.clear();
    for (std::ptrdiff_t i = 0; i < cand.n; i += every) {
        const double dx = cand.x[i] - c.cx;
        const double dy = cand.y[i] - c.cy;
        const double d = std::sqrt(dx * dx + dy * dy) - c.r;
        scratch.push_back(d * d);
    }
    const auto middle = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() / 2);
    std::nth_element(scratch.begin(), middle, scratch.end());
    cand.watch->count(static_cast<std::int64_t>(scratch.size()));
    return *middle;
}

// The threshold found from a scale estimate sigma of the residuals about a
// circle of radius r, for points of the given extent.
double found_threshold_for(double sigma, double extent, double r) {
    const double resolution = Robust::threshold_radius_eps * std::numeric_limits<double>::epsilon() * r;
    return std::max({Robust::threshold_per_sigma * sigma, Robust::threshold_floor * extent, resolution});
}

// Every how many of `count` items to take so that at most `most` are taken;
// at least 1, also for no items.
std::ptrdiff_t spacing(std::ptrdiff_t count, std::ptrdiff_t most) {
    return std::max<std::ptrdiff_t>(1, (count + most - 1) / most);
}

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

// ---- The noise found from the data ----------------------------------------

// The residual variance of k points (u, v, relative to one of them) about
// the better of their least-squares line and their algebraic circle: a
// piece of a curve shows its noise about the one or the other, whatever
// else lies elsewhere in the data.
struct Local {
    double variance = 0.0;  // in the units of the points, squared
    double ratio = 0.0;     // to the variance along the main axis
};
Local local_variance(const double* u, const double* v, int k) {
    double s = 0.0;
    for (int i = 0; i < k; ++i) s = std::fmax(s, std::fmax(std::fabs(u[i]), std::fabs(v[i])));
    // Coincident neighbours: no noise, and no curve either.
    if (!(s > 0.0)) return {0.0, 1.0};
    // Centred and scaled to about 1, so that the sums keep their precision.
    double mu = 0.0;
    double mv = 0.0;
    for (int i = 0; i < k; ++i) {
        mu += u[i] / s;
        mv += v[i] / s;
    }
    mu /= k;
    mv /= k;
    double a[Robust::local_neighbours + 1];
    double b[Robust::local_neighbours + 1];
    double z[Robust::local_neighbours + 1];
    double suu = 0.0;
    double suv = 0.0;
    double svv = 0.0;
    double mz = 0.0;
    for (int i = 0; i < k; ++i) {
        a[i] = u[i] / s - mu;
        b[i] = v[i] / s - mv;
        z[i] = a[i] * a[i] + b[i] * b[i];
        suu += a[i] * a[i];
        suv += a[i] * b[i];
        svv += b[i] * b[i];
        mz += z[i];
    }
    mz /= k;
    // The line: the smaller eigenvalue of the scatter is its sum of squares.
    const double half = 0.5 * (suu + svv);
    // Scaled to about 1: plain square roots neither overflow nor underflow here.
    const double gap = std::sqrt(0.25 * (suu - svv) * (suu - svv) + suv * suv);
    const double smaller = std::fmax(0.0, half - gap);
    double best = smaller / (k - 2);
    // The circle x^2 + y^2 + D x + E y + F = 0 by least squares on the
    // centred points (Kasa), F = -mean(z), with its orthogonal residuals.
    const double det = suu * svv - suv * suv;
    if (det > Robust::sample_min_sine * half * half) {
        double suz = 0.0;
        double svz = 0.0;
        for (int i = 0; i < k; ++i) {
            suz += a[i] * (z[i] - mz);
            svz += b[i] * (z[i] - mz);
        }
        const double ca = 0.5 * (svv * suz - suv * svz) / det;
        const double cb = 0.5 * (suu * svz - suv * suz) / det;
        const double r = std::sqrt(ca * ca + cb * cb + mz);
        if (r <= Robust::local_max_radius) {
            double ss = 0.0;
            for (int i = 0; i < k; ++i) {
                const double d = std::sqrt((a[i] - ca) * (a[i] - ca) + (b[i] - cb) * (b[i] - cb)) - r;
                ss += d * d;
            }
            best = std::fmin(best, ss / (k - 3));
        }
    }
    const double along = (half + gap) / (k - 1);
    return {best * s * s, best / along};
}

// A grid over every `every`-th candidate (point j of the grid is candidate
// j * every): start[c] .. start[c + 1] index order[] for cell c.
struct Grid {
    const Candidates* cand = nullptr;
    std::ptrdiff_t every = 1;
    std::ptrdiff_t g = 0;
    double x0 = 0.0;
    double y0 = 0.0;
    double side = 0.0;
    std::ptrdiff_t nx = 0;
    std::ptrdiff_t ny = 0;
    const std::ptrdiff_t* start = nullptr;
    const std::ptrdiff_t* order = nullptr;

    double x(std::ptrdiff_t j) const noexcept { return cand->x[j * every]; }
    double y(std::ptrdiff_t j) const noexcept { return cand->y[j * every]; }
    std::ptrdiff_t cell_x(double v) const noexcept {
        return std::min(nx - 1, static_cast<std::ptrdiff_t>((v - x0) / side));
    }
    std::ptrdiff_t cell_y(double v) const noexcept {
        return std::min(ny - 1, static_cast<std::ptrdiff_t>((v - y0) / side));
    }
};

// Builds the grid of about Robust::local_points_per_cell points a cell into
// `storage`; false when the points coincide, and the grid is then left
// without cells (start null), whatever an earlier build left.
bool build_grid(const Candidates& cand, std::ptrdiff_t every, std::vector<std::ptrdiff_t>& storage, Grid& grid) {
    grid.start = nullptr;
    grid.order = nullptr;
    grid.cand = &cand;
    grid.every = every;
    grid.g = (cand.n + every - 1) / every;
    const std::ptrdiff_t g = grid.g;
    double x0 = infinity, x1 = -infinity, y0 = infinity, y1 = -infinity;
    counted_loop(g, *cand.watch, [&](std::ptrdiff_t j) {
        x0 = std::fmin(x0, grid.x(j));
        x1 = std::fmax(x1, grid.x(j));
        y0 = std::fmin(y0, grid.y(j));
        y1 = std::fmax(y1, grid.y(j));
    });
    const double w = x1 - x0;
    const double h = y1 - y0;
    const double per_cell = Robust::local_points_per_cell / static_cast<double>(g);
    // About per_cell points a cell, and no more cells along a side than points.
    grid.side = std::fmax(std::sqrt(w * h * per_cell), std::fmax(w, h) * per_cell);
    if (!(grid.side > 0.0)) return false;
    grid.x0 = x0;
    grid.y0 = y0;
    grid.nx = static_cast<std::ptrdiff_t>(w / grid.side) + 1;
    grid.ny = static_cast<std::ptrdiff_t>(h / grid.side) + 1;
    const std::ptrdiff_t cells = grid.nx * grid.ny;
    storage.clear();
    counted_resize(storage, static_cast<std::size_t>(cells + 1 + g), *cand.watch);
    std::ptrdiff_t* start = storage.data();
    std::ptrdiff_t* order = start + cells + 1;
    auto cell = [&](std::ptrdiff_t j) { return grid.cell_y(grid.y(j)) * grid.nx + grid.cell_x(grid.x(j)); };
    // Counting sort by cell: start[c + 1] counts cell c, then start[c] is
    // the next free slot of cell c during the fill, shifted back after it.
    counted_loop(g, *cand.watch, [&](std::ptrdiff_t j) { ++start[cell(j) + 1]; });
    for (std::ptrdiff_t c = 0; c < cells; ++c) start[c + 1] += start[c];
    counted_loop(g, *cand.watch, [&](std::ptrdiff_t j) { order[start[cell(j)]++] = j; });
    for (std::ptrdiff_t c = cells; c > 0; --c) start[c] = start[c - 1];
    start[0] = 0;
    grid.start = start;
    grid.order = order;
    return true;
}

// The k nearest grid points to grid point j (not j itself) into near[],
// nearest first (ties: the first found); returns how many there are. The
// search goes ring by ring about j's cell until no closer point can be left.
int nearest(const Grid& grid, std::ptrdiff_t j, int k, std::ptrdiff_t* near, double* near2) {
    const double x = grid.x(j);
    const double y = grid.y(j);
    const std::ptrdiff_t ci = grid.cell_x(x);
    const std::ptrdiff_t cj = grid.cell_y(y);
    int have = 0;
    std::int64_t visited = 0;
    auto visit = [&](std::ptrdiff_t c) {
        ++visited;
        for (std::ptrdiff_t at = grid.start[c]; at < grid.start[c + 1]; ++at) {
            const std::ptrdiff_t q = grid.order[at];
            if (q == j) continue;
            const double dx = grid.x(q) - x;
            const double dy = grid.y(q) - y;
            const double d2 = dx * dx + dy * dy;
            ++visited;
            if (have == k && !(d2 < near2[k - 1])) continue;
            int pos = have < k ? have++ : k - 1;
            while (pos > 0 && d2 < near2[pos - 1]) {
                near2[pos] = near2[pos - 1];
                near[pos] = near[pos - 1];
                --pos;
            }
            near2[pos] = d2;
            near[pos] = q;
        }
    };
    for (std::ptrdiff_t ring = 0;; ++ring) {
        // The ring's cells within the grid only: a far point of a long,
        // flat grid searches many rings, each of a few cells.
        const std::ptrdiff_t top = std::min(ring, grid.ny - 1 - cj);
        const std::ptrdiff_t left = std::max(-ring, -ci);
        const std::ptrdiff_t right = std::min(ring, grid.nx - 1 - ci);
        for (std::ptrdiff_t dj = std::max(-ring, -cj); dj <= top; ++dj) {
            const std::ptrdiff_t row = (cj + dj) * grid.nx + ci;
            if (dj == -ring || dj == ring) {
                for (std::ptrdiff_t di = left; di <= right; ++di) visit(row + di);
            } else {
                if (-ring >= left) visit(row - ring);
                if (ring <= right) visit(row + ring);
            }
        }
        // Every point beyond this ring lies at least ring * side away.
        const double reach = static_cast<double>(ring) * grid.side;
        if (have == k && near2[k - 1] <= reach * reach) break;
        if (ring >= grid.nx && ring >= grid.ny) break;
    }
    grid.cand->watch->count(visited);
    return have;
}

// The local scale among every `every`-th candidate: the median residual
// variance of the neighbourhoods that are pieces of curves (see
// Robust::local_curve_ratio), or -1 when too few of them are; 0 when all
// the candidates coincide. `grid` is left built over those candidates.
double local_sigma_at(const Candidates& cand, std::ptrdiff_t every, Workspace& work, Grid& grid) {
    const std::ptrdiff_t g = (cand.n + every - 1) / every;
    const int k = static_cast<int>(std::min<std::ptrdiff_t>(Robust::local_neighbours, g - 1));
    if (k < 4) return -1.0;
    // Coincident points: all of them (left to the sampling, which says so),
    // or a sparser share of them, which shows nothing.
    if (!build_grid(cand, every, work.robust_grid, grid)) return every == 1 ? 0.0 : -1.0;

    const std::ptrdiff_t step = spacing(g, Robust::local_scales);
    std::vector<double>& scales = work.robust_local;
    scales.clear();
    std::ptrdiff_t evaluated = 0;
    for (std::ptrdiff_t j = 0; j < g; j += step) {
        std::ptrdiff_t near[Robust::local_neighbours];
        double near2[Robust::local_neighbours];
        const int have = nearest(grid, j, k, near, near2);
        cand.watch->count(Interrupt::trial_points);
        double u[Robust::local_neighbours + 1] = {0.0};
        double v[Robust::local_neighbours + 1] = {0.0};
        for (int i = 0; i < have; ++i) {
            u[i + 1] = grid.x(near[i]) - grid.x(j);
            v[i + 1] = grid.y(near[i]) - grid.y(j);
        }
        const Local local = local_variance(u, v, have + 1);
        ++evaluated;
        if (local.ratio <= Robust::local_curve_ratio) scales.push_back(local.variance);
    }
    if (static_cast<double>(scales.size()) < Robust::local_curve_share * static_cast<double>(evaluated)) return -1.0;
    const auto middle = scales.begin() + static_cast<std::ptrdiff_t>(scales.size() / 2);
    std::nth_element(scales.begin(), middle, scales.end());
    return std::sqrt(*middle);
}

// A first noise scale of the candidates, whatever the number of circles
// among them (local_sigma_at), from the finest spacing at which enough
// neighbourhoods are pieces of curves: where the noise exceeds the points'
// spacing, neighbourhoods are blobs and a sparser share shows the curve.
// -1 when no spacing does: the points show no curve to trust. `grid` is
// left built over the share that gave the scale.
double local_sigma(const Candidates& cand, Workspace& work, Grid& grid) {
    for (std::ptrdiff_t every = spacing(cand.n, Robust::local_grid_points);; every *= Robust::local_coarsen) {
        const std::ptrdiff_t g = (cand.n + every - 1) / every;
        if (every > 1 && g < Robust::local_coarsest) return -1.0;
        const double sigma = local_sigma_at(cand, every, work, grid);
        if (sigma >= 0.0 || g < Robust::local_coarsen * Robust::local_coarsest) return sigma;
    }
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
