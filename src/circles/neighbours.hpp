// Neighbourhoods of points: a grid for nearest-neighbour queries and the
// noise scale found from small neighbourhoods, which holds whatever the
// number of circles among the points (one scale per piece of curve, pooled
// by the median). The robust fit finds its threshold from it, and the
// search for every circle in a point set its local scales.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "consensus.hpp"
#include "core.hpp"

namespace quirvel::circles {

// The residual variance of k points (u, v, relative to one of them) about
// the better of their least-squares line and their algebraic circle: a
// piece of a curve shows its noise about the one or the other, whatever
// else lies elsewhere in the data.
struct Local {
    double variance = 0.0;  // in the units of the points, squared
    double ratio = 0.0;     // to the variance along the main axis
};
Local local_variance(const double* u, const double* v, int k);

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
bool build_grid(const Candidates& cand, std::ptrdiff_t every, std::vector<std::ptrdiff_t>& storage, Grid& grid);

// The k nearest grid points to grid point j (not j itself) into near[],
// nearest first (ties: the first found); returns how many there are. The
// search goes ring by ring about j's cell until no closer point can be left.
int nearest(const Grid& grid, std::ptrdiff_t j, int k, std::ptrdiff_t* near, double* near2);

// The local scale among every `every`-th candidate: the median residual
// variance of the neighbourhoods that are pieces of curves (see
// Robust::local_curve_ratio), or -1 when too few of them are; 0 when all
// the candidates coincide. `grid` is left built over those candidates.
double local_sigma_at(const Candidates& cand, std::ptrdiff_t every, Workspace& work, Grid& grid);

// A first noise scale of the candidates, whatever the number of circles
// among them (local_sigma_at), from the finest spacing at which enough
// neighbourhoods are pieces of curves: where the noise exceeds the points'
// spacing, neighbourhoods are blobs and a sparser share shows the curve.
// -1 when no spacing does: the points show no curve to trust. `grid` is
// left built over the share that gave the scale.
double local_sigma(const Candidates& cand, Workspace& work, Grid& grid);

}  // namespace quirvel::circles
