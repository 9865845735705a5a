// The algebra of four fits at once, one fit per lane: the root and the
// eigenvector of algebraic.hpp and the inverse of the normal matrix of
// lm.hpp, for a batch of small groups. At 50 points a fit spends about as
// much time in these short, dependent chains of divisions and square roots
// as in its passes; four independent chains in the lanes of one vector
// overlap where one fit alone waits on each result.
//
// Every lane runs the scalar code's operations in the scalar code's order
// (IEEE operations, correctly rounded lane by lane, no fused multiply-add),
// so each lane's result has the bits of the scalar function on that fit
// alone. Where the scalar code branches per fit (Newton's stop, the pivot
// row, an early return), every lane computes both ways and keeps its own:
// a lane that stopped keeps its values, a lane that the scalar code would
// have left early ignores what it computed after that point.
//
// The loops below are short and of fixed length: unrolled (the pragmas;
// GCC leaves loops of vector code rolled), the lanes stay in registers.
#pragma once

#include "algebraic.hpp"
#include "lanes.hpp"
#include "lm.hpp"
#include "settings.hpp"

namespace quirvel::circles {

// Lane masks: all ones where a comparison holds. Four lanes are a Quad
// (two SSE2 vectors) in the baseline build, a Wide (one AVX vector) in the
// AVX2 build (wide.cpp): the same operations on the same lanes either way.
using PairMask = long long __attribute__((vector_size(16)));
using WideMask = long long __attribute__((vector_size(32)));
struct QuadMask {
    PairMask lo{}, hi{};
};
inline QuadMask operator&(QuadMask a, QuadMask b) noexcept { return {a.lo & b.lo, a.hi & b.hi}; }
inline QuadMask operator|(QuadMask a, QuadMask b) noexcept { return {a.lo | b.lo, a.hi | b.hi}; }
inline QuadMask operator~(QuadMask a) noexcept { return {~a.lo, ~a.hi}; }
inline QuadMask lanes_greater(Quad a, Quad b) noexcept { return {a.lo > b.lo, a.hi > b.hi}; }
inline QuadMask lanes_less(Quad a, Quad b) noexcept { return {a.lo < b.lo, a.hi < b.hi}; }
inline QuadMask lanes_at_least(Quad a, Quad b) noexcept { return {a.lo >= b.lo, a.hi >= b.hi}; }
inline QuadMask lanes_equal(Quad a, Quad b) noexcept { return {a.lo == b.lo, a.hi == b.hi}; }
inline bool any_lane(QuadMask m) noexcept { return (m.lo[0] | m.lo[1] | m.hi[0] | m.hi[1]) != 0; }
inline bool lane_set(QuadMask m, int j) noexcept { return (j < 2 ? m.lo[j] : m.hi[j - 2]) != 0; }
// a where m is set, else b.
inline Quad select(QuadMask m, Quad a, Quad b) noexcept { return {m.lo ? a.lo : b.lo, m.hi ? a.hi : b.hi}; }
inline double lane(Quad q, int j) noexcept { return j < 2 ? q.lo[j] : q.hi[j - 2]; }

[[gnu::always_inline]] inline WideMask lanes_greater(Wide a, Wide b) noexcept { return a > b; }
[[gnu::always_inline]] inline WideMask lanes_less(Wide a, Wide b) noexcept { return a < b; }
[[gnu::always_inline]] inline WideMask lanes_at_least(Wide a, Wide b) noexcept { return a >= b; }
[[gnu::always_inline]] inline WideMask lanes_equal(Wide a, Wide b) noexcept { return a == b; }
[[gnu::always_inline]] inline bool any_lane(WideMask m) noexcept { return ((m[0] | m[1]) | (m[2] | m[3])) != 0; }
[[gnu::always_inline]] inline bool lane_set(WideMask m, int j) noexcept { return m[j] != 0; }
[[gnu::always_inline]] inline Wide select(WideMask m, Wide a, Wide b) noexcept { return m ? a : b; }
[[gnu::always_inline]] inline double lane(Wide q, int j) noexcept { return q[j]; }

// The same value in every lane, and four values, lane j the j-th.
template <class L>
[[gnu::always_inline]] inline L same(double v) noexcept {
    return four<L>(v, v, v, v);
}
template <class L>
[[gnu::always_inline]] inline L load(const double* v) noexcept {
    return four<L>(v[0], v[1], v[2], v[3]);
}
template <class L>
[[gnu::always_inline]] inline void store(L value, double* v) noexcept {
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) v[j] = lane(value, j);
}

// Not NaN and not infinite.
template <class L>
[[gnu::always_inline]] inline auto lanes_finite(L a) noexcept {
    return lanes_equal(a - a, same<L>(0.0));
}

// larger_number of lm.hpp, lane by lane.
template <class L>
[[gnu::always_inline]] inline L larger_number(L a, L b) noexcept {
    return select(lanes_greater(a, b), a, select(~lanes_equal(b, b), a, b));
}

template <class L>
struct MomentLanes {
    L mxx, myy, mxy, mxz, myz, mzz, cu, cv;
    L mz() const noexcept { return mxx + myy; }
};

template <class L>
using MaskOf = decltype(lanes_equal(L{}, L{}));

template <class L>
struct SolutionLanes {
    L A, B, C, D, eta, r2_shift;
    MaskOf<L> refined;
};

// refine_eigenvector, lane by lane. Rows are exchanged by moving them
// (columns col and up, all that the elimination and the substitution read
// after that step), the arithmetic on them is the scalar code's.
template <class L>
[[gnu::always_inline]] inline void refine_eigenvector(Method method, const MomentLanes<L>& m, SolutionLanes<L>& sol) noexcept {
    const L mz = m.mz(), eta = sol.eta;
    L nzz = same<L>(0.0), nzd = same<L>(0.0), nxx = same<L>(1.0);
    switch (method) {
        case Method::kasa: nxx = same<L>(0.0); nzz = same<L>(1.0); break;
        case Method::pratt: nzd = same<L>(-2.0); break;
        case Method::taubin: nzz = 4.0 * mz; break;
        case Method::hyper:
        case Method::geometric: nzz = 8.0 * mz; nzd = same<L>(2.0); break;
    }
    const L zero = same<L>(0.0);
    L k[4][5] = {
        {m.mzz - eta * nzz, m.mxz, m.myz, mz - eta * nzd, zero},
        {m.mxz, m.mxx - eta * nxx, m.mxy, zero, zero},
        {m.myz, m.mxy, m.myy - eta * nxx, zero, zero},
        {mz - eta * nzd, zero, zero, same<L>(1.0), zero},
    };
    const L t[4] = {sol.A, sol.B, sol.C, sol.D};
    k[0][4] = nzz * t[0] + nzd * t[3];
    k[1][4] = nxx * t[1];
    k[2][4] = nxx * t[2];
    k[3][4] = nzd * t[0];
    MaskOf<L> keep{};   // lanes that keep the closed form
    #pragma GCC unroll 5
    for (int col = 0; col < 4; ++col) {
        L best = magnitude(k[col][col]);
        L pivot = same<L>(col);
        #pragma GCC unroll 5
        for (int r = col + 1; r < 4; ++r) {
            const L size = magnitude(k[r][col]);
            const MaskOf<L> take = lanes_greater(size, best);
            best = select(take, size, best);
            pivot = select(take, same<L>(r), pivot);
        }
        keep = keep | ~lanes_greater(best, zero);
        #pragma GCC unroll 5
        for (int r = col + 1; r < 4; ++r) {
            const MaskOf<L> swap = lanes_equal(pivot, same<L>(r));
            if (!any_lane(swap)) continue;
            #pragma GCC unroll 5
            for (int j = col; j < 5; ++j) {
                const L top = k[col][j];
                k[col][j] = select(swap, k[r][j], top);
                k[r][j] = select(swap, top, k[r][j]);
            }
        }
        #pragma GCC unroll 5
        for (int r = col + 1; r < 4; ++r) {
            const L f = k[r][col] / k[col][col];
            #pragma GCC unroll 5
            for (int j = col; j < 5; ++j) k[r][j] -= f * k[col][j];
        }
    }
    L y[4];
    #pragma GCC unroll 5
    for (int i = 3; i >= 0; --i) {
        L v = k[i][4];
        #pragma GCC unroll 5
        for (int j = i + 1; j < 4; ++j) v -= k[i][j] * y[j];
        y[i] = v / k[i][i];
    }
    #pragma GCC unroll 5
    for (const L& v : y) keep = keep | ~lanes_finite(v);
    const L dot = y[0] * t[0] + y[1] * t[1] + y[2] * t[2] + y[3] * t[3];
    const L scale = select(lanes_less(dot, zero), same<L>(-1.0), same<L>(1.0));
    sol.A = select(keep, sol.A, scale * y[0]);
    sol.B = select(keep, sol.B, scale * y[1]);
    sol.C = select(keep, sol.C, scale * y[2]);
    sol.D = select(keep, sol.D, scale * y[3]);
    sol.refined = ~keep;
}

// solve_algebraic, lane by lane: Newton's method runs until every lane
// has stopped, a stopped lane keeping its root.
template <class L>
[[gnu::always_inline]] inline SolutionLanes<L> solve_algebraic(Method method, const MomentLanes<L>& m) noexcept {
    const L mz = m.mz();
    const Quartic<L> q = quartic(method, m, mz, [](double v) { return same<L>(v); });
    const L a0 = q.a0, a1 = q.a1, a2 = q.a2, a3 = q.a3, a4 = q.a4;
    SolutionLanes<L> out;
    L x = same<L>(0.0);
    if (method != Method::kasa) {
        L y = a0;
        MaskOf<L> active = lanes_equal(x, x);
        #pragma GCC unroll 5
        for (int iter = 0; iter < Algebraic::newton_max_iter; ++iter) {
            const L dy = a1 + x * (2.0 * a2 + x * (3.0 * a3 + 4.0 * a4 * x));
            const L xnew = x - y / dy;
            const L ynew = a0 + xnew * (a1 + xnew * (a2 + xnew * (a3 + a4 * xnew)));
            active = active & ~lanes_equal(xnew, x) & lanes_finite(xnew) &
                     ~lanes_at_least(magnitude(ynew), magnitude(y));
            x = select(active, xnew, x);
            y = select(active, ynew, y);
            if (!any_lane(active)) break;
        }
    }
    eigenvector_at(x, m, mz, q, out);
    refine_eigenvector(method, m, out);
    return out;
}

template <class L>
struct CircleLanes {
    L a, b, r;
};

// algebraic_circle, lane by lane.
template <class L>
[[gnu::always_inline]] inline CircleLanes<L> algebraic_circle(const SolutionLanes<L>& sol, const MomentLanes<L>& m) noexcept {
    const L half = 0.5 / sol.A;
    const L a = -sol.B * half, b = -sol.C * half;
    CircleLanes<L> c;
    c.a = a + m.cu;
    c.b = b + m.cv;
    L r2 = a * a + b * b + select(sol.refined, -sol.D / sol.A, sol.r2_shift);
    r2 = select(lanes_greater(r2, same<L>(0.0)), r2, a * a + b * b + m.mz());
    c.r = root(r2);
    return c;
}

// invert_normal<3>, lane by lane: h holds each lane's J'WJ in the layout of
// Normal::h, inverse each lane's inverse row-major; the mask has the lanes
// where the scalar function returns true.
template <class L>
[[gnu::always_inline]] inline MaskOf<L> invert_normal(const L (&h)[6], L (&inverse)[9]) noexcept {
    L m[3][3];
    m[0][0] = h[0];
    m[0][1] = m[1][0] = h[1];
    m[1][1] = h[3];
    m[0][2] = m[2][0] = h[2];
    m[1][2] = m[2][1] = h[4];
    m[2][2] = h[5];
    const L zero = same<L>(0.0);
    L biggest = zero;
    #pragma GCC unroll 5
    for (int i = 0; i < 3; ++i) biggest = larger_number(biggest, m[i][i]);
    L damping[3];
    #pragma GCC unroll 5
    for (int i = 0; i < 3; ++i) damping[i] = 0.0 * larger_number(m[i][i], Lm::diagonal_floor * biggest);
    #pragma GCC unroll 5
    for (int i = 0; i < 3; ++i) m[i][i] += damping[i];
    MaskOf<L> ok = lanes_equal(zero, zero);
    #pragma GCC unroll 5
    for (int j = 0; j < 3; ++j) {
        L diag = m[j][j];
        #pragma GCC unroll 5
        for (int k = 0; k < j; ++k) diag -= m[j][k] * m[j][k];
        ok = ok & lanes_greater(diag, zero) & lanes_finite(diag);
        const L r = root(diag);
        m[j][j] = r;
        #pragma GCC unroll 5
        for (int i = j + 1; i < 3; ++i) {
            L value = m[i][j];
            #pragma GCC unroll 5
            for (int k = 0; k < j; ++k) value -= m[i][k] * m[j][k];
            m[i][j] = value / r;
        }
    }
    #pragma GCC unroll 5
    for (int col = 0; col < 3; ++col) {
        L y[3], x[3];
        #pragma GCC unroll 5
        for (int i = 0; i < 3; ++i) {
            L value = same<L>(i == col ? 1.0 : 0.0);
            #pragma GCC unroll 5
            for (int k = 0; k < i; ++k) value -= m[i][k] * y[k];
            y[i] = value / m[i][i];
        }
        #pragma GCC unroll 5
        for (int i = 2; i >= 0; --i) {
            L value = y[i];
            #pragma GCC unroll 5
            for (int k = i + 1; k < 3; ++k) value -= m[k][i] * x[k];
            x[i] = value / m[i][i];
        }
        #pragma GCC unroll 5
        for (int i = 0; i < 3; ++i) {
            ok = ok & lanes_finite(x[i]);
            inverse[i * 3 + col] = x[i];
        }
    }
    return ok;
}

// The lanes' algebra of fit_four on four fits' values, held [value][lane]:
// from the moments (mxx, myy, mxy, mxz, myz, mzz, cu, cv) the circles
// (a, b, r) of the method and its solutions' (A, B, C, D).
template <class L>
[[gnu::always_inline]] inline void circles_of_four(Method method, const double (&m)[8][4], double (&c)[7][4]) noexcept {
    const MomentLanes<L> lanes{load<L>(m[0]), load<L>(m[1]), load<L>(m[2]), load<L>(m[3]),
                               load<L>(m[4]), load<L>(m[5]), load<L>(m[6]), load<L>(m[7])};
    const SolutionLanes<L> sol = solve_algebraic(method, lanes);
    const CircleLanes<L> circle = algebraic_circle(sol, lanes);
    store(circle.a, c[0]);
    store(circle.b, c[1]);
    store(circle.r, c[2]);
    store(sol.A, c[3]);
    store(sol.B, c[4]);
    store(sol.C, c[5]);
    store(sol.D, c[6]);
}

// The inverses of four J'WJ (Normal::h's layout), row-major; bit j is set
// where invert_normal<3> succeeds on lane j's.
template <class L>
[[gnu::always_inline]] inline unsigned invert_four(const double (&h)[6][4], double (&inverse)[9][4]) noexcept {
    L lanes[6];
#pragma GCC unroll 6
    for (int i = 0; i < 6; ++i) lanes[i] = load<L>(h[i]);
    L out[9];
    const auto ok = invert_normal(lanes, out);
    unsigned bits = 0;
#pragma GCC unroll 9
    for (int i = 0; i < 9; ++i) store(out[i], inverse[i]);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) bits |= lane_set(ok, j) ? 1u << j : 0u;
    return bits;
}

}  // namespace quirvel::circles
