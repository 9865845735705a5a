// Two points at a time. The hot passes keep every accumulator as a pair of
// lanes (even and odd points) that the compiler maps onto one SSE2
// register; after the loop the lanes are added (lane 0 + lane 1) and then
// a last odd point, in that order. The order of every sum depends on the
// point count alone, so results stay the same for any thread count.
// No fused multiply-add is formed (-ffp-contract=off), in lanes or not.
#pragma once

#include <cmath>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core.hpp"
#include "interrupt.hpp"

namespace quirvel::circles {

using Pair = double __attribute__((vector_size(16)));

inline Pair splat(double value) noexcept { return Pair{value, value}; }

inline double lanes_sum(Pair value) noexcept { return value[0] + value[1]; }

inline double root(double value) noexcept { return std::sqrt(value); }
inline Pair root(Pair value) noexcept {
#if defined(__SSE2__)
    return _mm_sqrt_pd(value);
#else
    return Pair{std::sqrt(value[0]), std::sqrt(value[1])};
#endif
}

// value where test > 0, else 0.
inline double where_positive(double test, double value) noexcept { return test > 0.0 ? value : 0.0; }
inline Pair where_positive(Pair test, Pair value) noexcept { return test > 0.0 ? value : splat(0.0); }

// a where test > 0, else b.
inline double choose_positive(double test, double a, double b) noexcept { return test > 0.0 ? a : b; }
inline Pair choose_positive(Pair test, Pair a, Pair b) noexcept { return test > 0.0 ? a : b; }

// f applied to each lane.
template <class F>
double each(double value, F f) noexcept {
    return f(value);
}
template <class F>
Pair each(Pair value, F f) noexcept {
    return Pair{f(value[0]), f(value[1])};
}

inline double larger(double a, double b) noexcept { return a > b ? a : b; }
inline Pair larger(Pair a, Pair b) noexcept { return a > b ? a : b; }

inline double magnitude(double a) noexcept { return std::fabs(a); }
inline Pair magnitude(Pair a) noexcept { return a < 0.0 ? -a : a; }

// Runs kernel.add(lanes, x, y, w) over the points, two at a time in Pair
// lanes and a last odd point as double into tail; w is 1 when unweighted.
// The work is counted on `watch` a block at a time; blocks hold an even
// number of points, so the pairs and the order of every sum are those of
// one loop over all of them. Always inlined, as the single loop was: out of
// line the accumulators would live in memory.
template <bool Weighted, class Kernel, class Lanes, class Tail>
[[gnu::always_inline]] inline void for_points(const Points& pts, const double* weights, const Kernel& kernel, Lanes& lanes, Tail& tail,
                Watch& watch) {
    static_assert(Interrupt::check_points % 2 == 0);
    const std::ptrdiff_t n = pts.n;
    std::ptrdiff_t i = 0;
    while (i + 1 < n) {
        const std::ptrdiff_t begin = i;
        const std::ptrdiff_t end = Watch::block_end(begin, n);
        for (; i + 1 < end; i += 2) {
            const Pair x = {pts.xi(i), pts.xi(i + 1)};
            const Pair y = {pts.yi(i), pts.yi(i + 1)};
            Pair w = splat(1.0);
            if constexpr (Weighted) w = Pair{weights[i], weights[i + 1]};
            kernel.add(lanes, x, y, w);
        }
        watch.count(i - begin);
    }
    if (i < n) kernel.add(tail, pts.xi(i), pts.yi(i), Weighted ? weights[i] : 1.0);
}

// lane 0 + lane 1, then the odd point.
inline double combine(Pair lanes, double tail) noexcept { return lanes_sum(lanes) + tail; }

}  // namespace quirvel::circles
