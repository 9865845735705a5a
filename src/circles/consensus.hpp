// The pieces every consensus fit in the plane is made of: the candidate
// points, the circle through three of them, the inlier band about a circle
// and its score. Shared by the robust fit and the search for every circle
// in a point set, so that both sample and score alike.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core.hpp"
#include "lanes.hpp"
#include "sampling.hpp"
#include "settings.hpp"
#include "wide.hpp"

namespace quirvel::circles {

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

// The candidates' bounding box, in their centred coordinates.
struct Box {
    double x0 = 0.0;
    double y0 = 0.0;
    double x1 = 0.0;
    double y1 = 0.0;
};

// The candidates of a consensus search and where they came from.
struct Centred {
    Candidates cand;
    double mx = 0.0;       // their centroid, subtracted from every candidate
    double my = 0.0;
    double extent = 0.0;   // their rms distance from the centroid plus its distance from the origin
    Box box;
    bool finite = true;    // false when a candidate is NaN or infinite (the rest is then unset)
};

// The points of positive weight (all of them without weights) centred on
// their centroid into two contiguous columns of `xy`: circles through
// points far from the origin keep their precision, and the passes over
// them read contiguous memory. Their rows go to `rows` with weights, or
// always with `all_rows`; candidate i is then row rows[i], else row i.
// Fewer than 3 candidates are counted but not centred. Without `spread`
// their extent and box are left at 0: the centring alone carries no sum
// from point to point, so the compiler may take several points at once.
inline Centred centre_candidates(const Points& points, const double* weights, bool all_rows,
                                 std::vector<std::ptrdiff_t>& rows, std::vector<double>& xy, Watch& watch,
                                 bool spread = true) {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    rows.clear();
    const bool listed = all_rows || weights != nullptr;
    Centred out;
    double sx = 0.0;
    double sy = 0.0;
    bool finite = true;
    std::ptrdiff_t m = 0;
    counted_loop(points.n, watch, [&](std::ptrdiff_t i) {
        if (weights != nullptr && !(weights[i] > 0.0)) return;
        if (listed) rows.push_back(i);
        const double x = points.xi(i);
        const double y = points.yi(i);
        // x - x is 0 for finite x and NaN for NaN or infinity.
        finite = finite && x - x == 0.0 && y - y == 0.0;
        sx += x;
        sy += y;
        ++m;
    });
    out.cand.n = m;
    out.cand.watch = &watch;
    out.finite = finite;
    if (!finite || m < 3) return out;
    out.mx = sx / static_cast<double>(m);
    out.my = sy / static_cast<double>(m);
    counted_resize(xy, static_cast<std::size_t>(2 * m), watch);
    double* cx = xy.data();
    double* cy = cx + m;
    const std::ptrdiff_t* row = listed ? rows.data() : nullptr;
    if (!spread) {
        const double mx = out.mx;
        const double my = out.my;
        counted_loop(m, watch, [&](std::ptrdiff_t i) {
            const std::ptrdiff_t r = row != nullptr ? row[i] : i;
            cx[i] = points.xi(r) - mx;
            cy[i] = points.yi(r) - my;
        });
        out.cand.x = cx;
        out.cand.y = cy;
        return out;
    }
    double spread2 = 0.0;
    Box box{infinity, infinity, -infinity, -infinity};
    // The candidates are finite here, so the bounds need no NaN rule: plain
    // comparisons, which stay inline where fmin and fmax are library calls.
    counted_loop(m, watch, [&](std::ptrdiff_t i) {
        const std::ptrdiff_t r = row != nullptr ? row[i] : i;
        const double x = points.xi(r) - out.mx;
        const double y = points.yi(r) - out.my;
        cx[i] = x;
        cy[i] = y;
        spread2 += x * x + y * y;
        box.x0 = x < box.x0 ? x : box.x0;
        box.y0 = y < box.y0 ? y : box.y0;
        box.x1 = x > box.x1 ? x : box.x1;
        box.y1 = y > box.y1 ? y : box.y1;
    });
    out.cand.x = cx;
    out.cand.y = cy;
    out.extent = std::sqrt(spread2 / static_cast<double>(m)) + std::hypot(out.mx, out.my);
    out.box = box;
    return out;
}

// The circle through three candidates, false when they are (nearly)
// collinear or coincide.
inline bool circumcircle(const Candidates& cand, const std::uint64_t pick[3], Circle& out) {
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
// result (scores are compared strictly). Every sum runs in four lanes, each
// over every fourth point (the last points, past the last group of four,
// into the lane of their index mod 4), added up in one fixed order: L is
// two SSE2 registers (Quad) in the baseline build and one AVX register in
// the AVX2 build (score_wide), with the same bits either way. Inside a
// lane a point adds min(e^2, t^2) (std::min's rule: e^2 unless t^2 is
// smaller) and 1 to the count where it is inside the band.
template <bool msac, class L>
[[gnu::always_inline]] inline bool score_lanes(const Candidates& cand, const Band& band, const Score& beat,
                                               Score& out) {
    static_assert(Robust::bailout_block % 4 == 0);
    const Band b = band;
    const double* x = cand.x;
    const double* y = cand.y;
    const L cx = four<L>(b.cx, b.cx, b.cx, b.cx);
    const L cy = four<L>(b.cy, b.cy, b.cy, b.cy);
    const L r2 = four<L>(b.r2, b.r2, b.r2, b.r2);
    const L inv2r = four<L>(b.inv2r, b.inv2r, b.inv2r, b.inv2r);
    const L t2 = four<L>(b.t2, b.t2, b.t2, b.t2);
    const L lo2 = four<L>(b.lo2, b.lo2, b.lo2, b.lo2);
    const L hi2 = four<L>(b.hi2, b.hi2, b.hi2, b.hi2);
    L cost = four<L>(0.0, 0.0, 0.0, 0.0);
    L count = four<L>(0.0, 0.0, 0.0, 0.0);  // exact up to 2^53 points
    for (std::ptrdiff_t start = 0; start < cand.n; start += Robust::bailout_block) {
        const std::ptrdiff_t stop = std::min(cand.n, start + Robust::bailout_block);
        std::ptrdiff_t i = start;
        for (; i + 4 <= stop; i += 4) {
            const L dx = four<L>(x[i], x[i + 1], x[i + 2], x[i + 3]) - cx;
            const L dy = four<L>(y[i], y[i + 1], y[i + 2], y[i + 3]) - cy;
            const L s = dx * dx + dy * dy;
            const L e = (s - r2) * inv2r;
            const L c = smaller(e * e, t2);
            const L in = one_where_not_negative((s - lo2) * (hi2 - s));
            count += in;
            cost += msac ? c : in * c;
        }
        for (; i < stop; ++i) {
            const double s = b.squared(x[i], y[i]);
            const double e = (s - b.r2) * b.inv2r;
            const double c = std::min(e * e, b.t2);
            const double in = b.inside(s) ? 1.0 : 0.0;
            add_to_lane(count, static_cast<int>(i % 4), in);
            add_to_lane(cost, static_cast<int>(i % 4), msac ? c : in * c);
        }
        cand.watch->count(stop - start);
        if (msac) {
            if (lanes_sum(cost) > beat.cost) return false;
        } else {
            if (lanes_sum(count) + static_cast<double>(cand.n - stop) < static_cast<double>(beat.count)) return false;
        }
    }
    out.count = static_cast<std::ptrdiff_t>(lanes_sum(count));
    out.cost = lanes_sum(cost);
    return true;
}

// The AVX2 build of score(), in wide.cpp; callable only when wide_passes().
bool score_wide(const Candidates& cand, const Band& band, Estimator estimator, const Score& beat, Score& out);

inline bool score(const Candidates& cand, const Band& band, Estimator estimator, const Score& beat, Score& out) {
    if (wide_passes()) return score_wide(cand, band, estimator, beat, out);
    return estimator == Estimator::msac ? score_lanes<true, Quad>(cand, band, beat, out)
                                        : score_lanes<false, Quad>(cand, band, beat, out);
}

// The median squared orthogonal distance from a circle of every `every`-th
// candidate (the upper median: the order statistic k / 2 of k, from 0).
inline double median_squared(const Candidates& cand, const Circle& c, std::ptrdiff_t every, std::vector<double>& scratch) {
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
inline double found_threshold_for(double sigma, double extent, double r) {
    const double resolution = Robust::threshold_radius_eps * std::numeric_limits<double>::epsilon() * r;
    return std::max({Robust::threshold_per_sigma * sigma, Robust::threshold_floor * extent, resolution});
}

// Every how many of `count` items to take so that at most `most` are taken;
// at least 1, also for no items.
inline std::ptrdiff_t spacing(std::ptrdiff_t count, std::ptrdiff_t most) {
    return std::max<std::ptrdiff_t>(1, (count + most - 1) / most);
}

}  // namespace quirvel::circles
