#include "neighbours.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "settings.hpp"

namespace quirvel::circles {

namespace {
constexpr double infinity = std::numeric_limits<double>::infinity();
}  // namespace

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

}  // namespace quirvel::circles
