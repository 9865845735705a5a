// Fits at extreme scales (settings.hpp, Scale): the points are copied
// scaled by an exact power of two into the range where no square over- or
// underflows, and the results are scaled back.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core.hpp"
#include "interrupt.hpp"
#include "settings.hpp"

namespace quirvel::circles {

// 2^e exactly: ldexp(1.0, e), without its library call in the normal range
// (a fit of a few points pays the call's time a few times over).
inline double power_of_two(int e) noexcept {
    if (e >= -1022 && e <= 1023) return std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52);
    return std::ldexp(1.0, e);
}

// The exponent frexp gives x (x = m 2^e with 0.5 <= |m| < 1), read from
// the bits of a normal x.
inline int binary_exponent(double x) noexcept {
    const int biased = static_cast<int>(std::bit_cast<std::uint64_t>(x) >> 52 & 0x7ff);
    if (biased != 0 && biased != 0x7ff) return biased - 1022;
    int e = 0;
    std::frexp(x, &e);
    return e;
}

// e such that points scaled by 2^-e have their largest magnitude in
// [0.5, 1), when `largest` lies outside the safe range; 0 when it lies
// inside, is 0 (coincident at the origin) or is not finite (the fit then
// reports the non-finite data itself).
inline int rescale_exponent(double largest) noexcept {
    if (!(largest > 0.0) || !std::isfinite(largest)) return 0;
    if (largest >= std::ldexp(1.0, Scale::min_exponent) && largest <= std::ldexp(1.0, Scale::max_exponent)) return 0;
    int e = 0;
    std::frexp(largest, &e);
    return e;
}

// True when points of zero weight lie so far beyond the counted ones (of
// largest magnitude `counted`) that their squares could overflow.
inline bool dropped_far(double all, double counted) noexcept {
    // counted times an exact power of two: rounded as ldexp rounds it.
    return all > counted * power_of_two(Scale::dropped_exponent);
}

// A positive length given by the caller, scaled by 2^-e: it stays positive
// and finite, so "none given" (0) and "given" cannot swap by under- or
// overflow.
inline double scaled_length(double value, int e) noexcept {
    if (!(value > 0.0)) return value;
    const double out = std::ldexp(value, -e);
    if (out == 0.0) return std::numeric_limits<double>::denorm_min();
    if (std::isinf(out)) return std::numeric_limits<double>::max();
    return out;
}

// A coordinate scaled by 2^-e (may flush to 0 or overflow to infinity as
// far beyond the points' own range as it is).
inline double scaled_coordinate(double value, int e) noexcept { return std::ldexp(value, -e); }

// The options of fit() in the scaled units.
inline FitOptions scaled_options(const FitOptions& options, int e) noexcept {
    FitOptions out = options;
    out.f_scale = scaled_length(options.f_scale, e);
    out.radius = scaled_length(options.radius, e);
    if (options.has_init) {
        out.init[0] = scaled_coordinate(options.init[0], e);
        out.init[1] = scaled_coordinate(options.init[1], e);
        out.init[2] = scaled_length(options.init[2], e);
    }
    return out;
}

// The options of a consensus search (a robust fit, or the search for every
// circle) in the scaled units: its band, its radius bounds and its refits.
template <class Options>
Options scaled_consensus_options(const Options& options, int e) noexcept {
    Options out = options;
    out.threshold = scaled_length(options.threshold, e);
    out.radius_min = std::ldexp(options.radius_min, -e);
    out.radius_max = std::ldexp(options.radius_max, -e);
    out.refine_options = scaled_options(options.refine_options, e);
    return out;
}

// The rows of `points` scaled by 2^-e into `buffer`, as a C-order (n, 2)
// array; rows of zero weight, which count for nothing, become (0, 0).
inline Points scaled_points(const Points& points, const double* weights, int e, std::vector<double>& buffer,
                            Watch& watch) {
    counted_resize(buffer, static_cast<std::size_t>(2 * points.n), watch);
    double* xy = buffer.data();
    counted_loop(points.n, watch, [&](std::ptrdiff_t i) {
        const bool counts = weights == nullptr || weights[i] > 0.0;
        xy[2 * i] = counts ? std::ldexp(points.xi(i), -e) : 0.0;
        xy[2 * i + 1] = counts ? std::ldexp(points.yi(i), -e) : 0.0;
    });
    return Points{xy, xy + 1, points.n, 2};
}

// e, even, such that weights scaled by 2^-e have their largest in
// [0.25, 1), when `largest` lies outside the safe range; 0 when it lies
// inside or is 0. Even, so that the square roots of the weights scale by
// the exact power of two 2^(-e/2) as well.
inline int weight_rescale_exponent(double largest) noexcept {
    if (!(largest > 0.0) || !std::isfinite(largest)) return 0;
    if (largest >= std::ldexp(1.0, -Scale::weight_exponent) && largest <= std::ldexp(1.0, Scale::weight_exponent)) {
        return 0;
    }
    int e = 0;
    std::frexp(largest, &e);
    return e + (e & 1);
}

// The weights scaled by 2^-e into `buffer`. A positive weight stays
// positive however far below the largest it lies, so that the points that
// take part stay the same.
inline const double* scaled_weights(const double* weights, std::ptrdiff_t n, int e, std::vector<double>& buffer) {
    buffer.resize(static_cast<std::size_t>(n));
    double* out = buffer.data();
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const double w = weights[i];
        out[i] = w > 0.0 ? std::fmax(std::ldexp(w, -e), std::numeric_limits<double>::denorm_min()) : 0.0;
    }
    return out;
}

// The options of fit() for weights scaled by 2^-e: a robust loss compares
// w d^2 with f_scale^2, so f_scale scales by 2^(-e/2).
inline FitOptions weight_scaled_options(const FitOptions& options, int e) noexcept {
    FitOptions out = options;
    out.f_scale = scaled_length(options.f_scale, e / 2);
    return out;
}

// A result of the scaled weights brought back: of its values only sigma,
// the root of sum w d^2 / (n - p), depends on the weights' level (cov does
// not: sigma^2 times the inverse of J'WJ).
inline void weight_scale_back(FitResult& result, int e) noexcept { result.sigma = std::ldexp(result.sigma, e / 2); }

// Whether a result's circle has values to report: a finite center, a
// finite radius > 0, a finite rms, and no standard error beyond the double
// range (NaN where it is not defined). sigma and cov are not asked: they
// may be beyond the range with the circle still true (sigma goes with the
// weights' level, cov with the square of the scale).
inline bool reportable(const FitResult& r) noexcept {
    bool ok = std::isfinite(r.center[0]) && std::isfinite(r.center[1]) && std::isfinite(r.radius) && r.radius > 0.0 &&
              std::isfinite(r.rms);
    for (const double se : r.stderr_) ok = ok && !std::isinf(se);
    return ok;
}

// A result of the scaled points brought back by 2^e. A circle that is
// beyond the double range there has no finite value to report: it becomes
// Status::no_finite_minimum with NaN values.
inline void scale_back(FitResult& result, int e) noexcept {
    const bool had_circle = std::isfinite(result.radius);
    result.center[0] = std::ldexp(result.center[0], e);
    result.center[1] = std::ldexp(result.center[1], e);
    result.radius = std::ldexp(result.radius, e);
    result.rms = std::ldexp(result.rms, e);
    result.sigma = std::ldexp(result.sigma, e);
    for (double& s : result.stderr_) s = std::ldexp(s, e);
    // A covariance beyond the range stays infinite: its standard errors,
    // scaled on their own, are still finite.
    for (double& c : result.cov) c = std::ldexp(c, 2 * e);
    // A covariance beyond the range in the scaled units (a given radius far
    // larger than the points) may be in range here: from its correlation
    // and the standard errors, each scaled back on its own.
    constexpr int pair_of[3][3] = {{-1, 0, 1}, {0, -1, 2}, {1, 2, -1}};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double& c = result.cov[i * 3 + j];
            if (std::isfinite(c) || std::isnan(c)) continue;
            const double shape = i == j ? 1.0 : result.corr[pair_of[i][j]];
            if (std::isnan(shape)) continue;
            c = shape * result.stderr_[i] * result.stderr_[j];
        }
    }
    if (had_circle && !reportable(result)) {
        FitResult none;
        none.status = Status::no_finite_minimum;
        none.n_points = result.n_points;
        none.n_iter = result.n_iter;
        none.path = result.path;
        result = none;
    }
}

}  // namespace quirvel::circles
