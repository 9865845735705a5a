// Points a few at a time. The hot passes of the 2-D fits keep every
// accumulator as four lanes (points 4j, 4j+1, 4j+2, 4j+3), fit_3d's as two;
// after the loop the lanes are added in a fixed order ((0 + 1) + (2 + 3),
// or 0 + 1) and then the last points, which did not fill a group, in point
// order. The order of every sum depends on the point count alone, so results
// stay the same for any thread count, and for any instruction set the build
// runs them on: four lanes are two SSE2 registers (Quad) in the baseline
// build and one AVX register (Wide) in the AVX2 build of the least-squares
// passes (wide.hpp), with the same sums in the same order either way. Square
// roots and divisions are the vector instructions', correctly rounded in
// every variant. No fused multiply-add is formed (-ffp-contract=off), in
// lanes or not.
#pragma once

#include <cmath>
#include <cstddef>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core.hpp"
#include "interrupt.hpp"

namespace quirvel::circles {

using Pair = double __attribute__((vector_size(16)));

// Four lanes as two Pairs: the same order of every sum as one 32-byte
// vector, and code that stays in registers on the SSE2 baseline too (where
// a 32-byte vector type is emulated through memory).
struct Quad {
    Pair lo{}, hi{};
};
inline Pair splat(double value) noexcept;
#define QUIRVEL_QUAD_OPERATOR(op)                                                                          \
    inline Quad operator op(Quad a, Quad b) noexcept { return {a.lo op b.lo, a.hi op b.hi}; }              \
    inline Quad operator op(double a, Quad b) noexcept { return {splat(a) op b.lo, splat(a) op b.hi}; }    \
    inline Quad operator op(Quad a, double b) noexcept { return {a.lo op splat(b), a.hi op splat(b)}; }    \
    inline Quad& operator op##=(Quad & a, Quad b) noexcept {                                               \
        a.lo op## = b.lo;                                                                                  \
        a.hi op## = b.hi;                                                                                  \
        return a;                                                                                          \
    }
QUIRVEL_QUAD_OPERATOR(+)
QUIRVEL_QUAD_OPERATOR(-)
QUIRVEL_QUAD_OPERATOR(*)
QUIRVEL_QUAD_OPERATOR(/)
#undef QUIRVEL_QUAD_OPERATOR
inline Quad operator-(Quad a) noexcept { return {-a.lo, -a.hi}; }

inline Pair splat(double value) noexcept { return Pair{value, value}; }

inline Quad splat4(double value) noexcept { return Quad{splat(value), splat(value)}; }

inline double lanes_sum(Pair value) noexcept { return value[0] + value[1]; }
inline double lanes_sum(Quad value) noexcept { return (value.lo[0] + value.lo[1]) + (value.hi[0] + value.hi[1]); }

inline double root(double value) noexcept { return std::sqrt(value); }
inline Pair root(Pair value) noexcept {
#if defined(__SSE2__)
    return _mm_sqrt_pd(value);
#else
    return Pair{std::sqrt(value[0]), std::sqrt(value[1])};
#endif
}
inline Quad root(Quad value) noexcept { return {root(value.lo), root(value.hi)}; }

// value where test > 0, else 0.
inline double where_positive(double test, double value) noexcept { return test > 0.0 ? value : 0.0; }
inline Pair where_positive(Pair test, Pair value) noexcept { return test > 0.0 ? value : splat(0.0); }
inline Quad where_positive(Quad test, Quad value) noexcept {
    return {where_positive(test.lo, value.lo), where_positive(test.hi, value.hi)};
}

// a where test > 0, else b.
inline double choose_positive(double test, double a, double b) noexcept { return test > 0.0 ? a : b; }
inline Pair choose_positive(Pair test, Pair a, Pair b) noexcept { return test > 0.0 ? a : b; }
inline Quad choose_positive(Quad test, Quad a, Quad b) noexcept {
    return {choose_positive(test.lo, a.lo, b.lo), choose_positive(test.hi, a.hi, b.hi)};
}

// f applied to each lane.
template <class F>
double each(double value, F f) noexcept {
    return f(value);
}
template <class F>
Pair each(Pair value, F f) noexcept {
    return Pair{f(value[0]), f(value[1])};
}
template <class F>
Quad each(Quad value, F f) noexcept {
    return {each(value.lo, f), each(value.hi, f)};
}

// b where b < a, else a: std::min(a, b), lane by lane.
inline Pair smaller(Pair a, Pair b) noexcept { return b < a ? b : a; }
inline Quad smaller(Quad a, Quad b) noexcept { return {smaller(a.lo, b.lo), smaller(a.hi, b.hi)}; }

// 1 where test >= 0, else 0 (NaN too).
inline Pair one_where_not_negative(Pair test) noexcept { return test >= 0.0 ? splat(1.0) : splat(0.0); }
inline Quad one_where_not_negative(Quad test) noexcept {
    return {one_where_not_negative(test.lo), one_where_not_negative(test.hi)};
}

// Bit j set where lane j of test is >= 0 (not for NaN).
inline unsigned not_negative_bits(Quad test) noexcept {
    const auto lo = test.lo >= 0.0;
    const auto hi = test.hi >= 0.0;
#if defined(__SSE2__)
    return static_cast<unsigned>(_mm_movemask_pd(reinterpret_cast<__m128d>(lo)) |
                                 (_mm_movemask_pd(reinterpret_cast<__m128d>(hi)) << 2));
#else
    return static_cast<unsigned>((lo[0] & 1) | (lo[1] & 1) << 1 | (hi[0] & 1) << 2 | (hi[1] & 1) << 3);
#endif
}

inline double larger(double a, double b) noexcept { return a > b ? a : b; }
inline Pair larger(Pair a, Pair b) noexcept { return a > b ? a : b; }
inline Quad larger(Quad a, Quad b) noexcept { return {larger(a.lo, b.lo), larger(a.hi, b.hi)}; }
// The largest lane and the tail's value, in a fixed order.
inline double largest(Quad a, double tail) noexcept {
    return larger(larger(larger(a.lo[0], a.lo[1]), larger(a.hi[0], a.hi[1])), tail);
}

inline double magnitude(double a) noexcept { return std::fabs(a); }
inline Pair magnitude(Pair a) noexcept { return a < 0.0 ? -a : a; }
inline Quad magnitude(Quad a) noexcept { return {magnitude(a.lo), magnitude(a.hi)}; }

// 1 with the sign of a (copysign(1, a)): -1 for -0 too.
inline double sign_one(double a) noexcept { return std::copysign(1.0, a); }
inline Pair sign_one(Pair a) noexcept {
    using Bits = long long __attribute__((vector_size(16)));
    const Bits sign = reinterpret_cast<Bits>(splat(-0.0));
    return reinterpret_cast<Pair>((reinterpret_cast<Bits>(a) & sign) | reinterpret_cast<Bits>(splat(1.0)));
}
inline Quad sign_one(Quad a) noexcept { return {sign_one(a.lo), sign_one(a.hi)}; }

// ---- Four lanes in one 32-byte vector ------------------------------------------
//
// The same four lanes as Quad, for the passes built for AVX2 (wide.cpp):
// every operation lane by lane and correctly rounded, the lanes combined
// in the same order, so a pass gives the same bits in either form. These
// helpers carry no target of their own (they are inlined into the AVX2
// functions, where the vector is one register); square roots go through
// the SSE2 instruction on each half, which the AVX2 build encodes as VEX.
using Wide = double __attribute__((vector_size(32)));

inline Pair low_half(Wide v) noexcept { return __builtin_shufflevector(v, v, 0, 1); }
inline Pair high_half(Wide v) noexcept { return __builtin_shufflevector(v, v, 2, 3); }
inline Wide join(Pair lo, Pair hi) noexcept { return __builtin_shufflevector(lo, hi, 0, 1, 2, 3); }

[[gnu::always_inline]] inline Wide root(Wide v) noexcept { return join(root(low_half(v)), root(high_half(v))); }
[[gnu::always_inline]] inline Wide where_positive(Wide test, Wide value) noexcept {
    return test > 0.0 ? value : Wide{};
}
[[gnu::always_inline]] inline Wide choose_positive(Wide test, Wide a, Wide b) noexcept { return test > 0.0 ? a : b; }
[[gnu::always_inline]] inline Wide larger(Wide a, Wide b) noexcept { return a > b ? a : b; }
[[gnu::always_inline]] inline Wide smaller(Wide a, Wide b) noexcept { return b < a ? b : a; }
[[gnu::always_inline]] inline Wide one_where_not_negative(Wide test) noexcept {
    return test >= 0.0 ? Wide{1.0, 1.0, 1.0, 1.0} : Wide{};
}
[[gnu::always_inline]] inline Wide magnitude(Wide a) noexcept { return a < 0.0 ? -a : a; }
[[gnu::always_inline]] inline Wide sign_one(Wide a) noexcept {
    using Bits = long long __attribute__((vector_size(32)));
    const Bits sign = reinterpret_cast<Bits>(Wide{-0.0, -0.0, -0.0, -0.0});
    const Bits one = reinterpret_cast<Bits>(Wide{1.0, 1.0, 1.0, 1.0});
    return reinterpret_cast<Wide>((reinterpret_cast<Bits>(a) & sign) | one);
}
[[gnu::always_inline]] inline double lanes_sum(Wide v) noexcept { return (v[0] + v[1]) + (v[2] + v[3]); }
[[gnu::always_inline]] inline double largest(Wide a, double tail) noexcept {
    return larger(larger(larger(a[0], a[1]), larger(a[2], a[3])), tail);
}
[[gnu::always_inline]] inline double combine(Wide lanes, double tail) noexcept { return lanes_sum(lanes) + tail; }

// Adds `value` to lane j (0 to 3) alone.
inline void add_to_lane(Quad& lanes, int j, double value) noexcept {
    if (j < 2) {
        lanes.lo[j] += value;
    } else {
        lanes.hi[j - 2] += value;
    }
}
[[gnu::always_inline]] inline void add_to_lane(Wide& lanes, int j, double value) noexcept { lanes[j] += value; }

// Points 4j .. 4j + 3 of a coordinate as lanes.
template <class L>
[[gnu::always_inline]] inline L four(double a, double b, double c, double d) noexcept {
    if constexpr (std::is_same_v<L, Wide>) {
        return Wide{a, b, c, d};
    } else {
        return Quad{Pair{a, b}, Pair{c, d}};
    }
}

// Runs kernel.add(lanes, x, y, w) over the points, four at a time in L
// lanes (Quad, or Wide in the AVX2 passes) and the last (n mod 4) points
// one by one as double into tail; w is 1 when unweighted. The work is counted on `watch` a block at a time (the
// last points after them);
// blocks hold a multiple of four points, so the groups and the order of
// every sum are those of one loop over all of them. Always inlined, as the
// single loop was: out of line the accumulators would live in memory.
template <bool Weighted, class L = Quad, class Kernel, class Lanes, class Tail>
[[gnu::always_inline]] inline void for_points(const Points& pts, const double* weights, const Kernel& kernel, Lanes& lanes, Tail& tail,
                Watch& watch) {
    static_assert(Interrupt::check_points % 4 == 0);
    const std::ptrdiff_t n = pts.n;
    std::ptrdiff_t i = 0;
    if constexpr (std::is_same_v<L, Wide>) {
        if (pts.stride == 2 && pts.y == pts.x + 1) {
            // Rows of a C-order (n, 2) array: four points are two 32-byte
            // loads, split into x and y by shuffles (the values unchanged).
            while (i + 3 < n) {
                const std::ptrdiff_t begin = i;
                const std::ptrdiff_t end = Watch::block_end(begin, n);
                for (; i + 3 < end; i += 4) {
                    Wide a, b;
                    __builtin_memcpy(&a, pts.x + 2 * i, sizeof a);
                    __builtin_memcpy(&b, pts.x + 2 * i + 4, sizeof b);
                    const L x = __builtin_shufflevector(a, b, 0, 2, 4, 6);
                    const L y = __builtin_shufflevector(a, b, 1, 3, 5, 7);
                    L w = four<L>(1.0, 1.0, 1.0, 1.0);
                    if constexpr (Weighted) w = four<L>(weights[i], weights[i + 1], weights[i + 2], weights[i + 3]);
                    kernel.add(lanes, x, y, w);
                }
                watch.count(i - begin);
            }
        }
    }
    while (i + 3 < n) {
        const std::ptrdiff_t begin = i;
        const std::ptrdiff_t end = Watch::block_end(begin, n);
        for (; i + 3 < end; i += 4) {
            const L x = four<L>(pts.xi(i), pts.xi(i + 1), pts.xi(i + 2), pts.xi(i + 3));
            const L y = four<L>(pts.yi(i), pts.yi(i + 1), pts.yi(i + 2), pts.yi(i + 3));
            L w = four<L>(1.0, 1.0, 1.0, 1.0);
            if constexpr (Weighted) w = four<L>(weights[i], weights[i + 1], weights[i + 2], weights[i + 3]);
            kernel.add(lanes, x, y, w);
        }
        watch.count(i - begin);
    }
    // The last points count too: a group of three would otherwise run
    // passes that no interrupt check ever sees.
    const std::ptrdiff_t rest = i;
    for (; i < n; ++i) kernel.add(tail, pts.xi(i), pts.yi(i), Weighted ? weights[i] : 1.0);
    watch.count(n - rest);
}

// The lanes in their fixed order, then the points past the last group.
inline double combine(Pair lanes, double tail) noexcept { return lanes_sum(lanes) + tail; }
inline double combine(Quad lanes, double tail) noexcept { return lanes_sum(lanes) + tail; }

}  // namespace quirvel::circles
