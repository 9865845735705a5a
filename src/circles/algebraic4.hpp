// The algebra of four fits at once, one fit per lane: the root and the
// eigenvector of algebraic.hpp and the inverse of the normal matrix of
// lm.hpp, for a batch of small groups. At 50 points a fit spends more time
// in these short, dependent chains of divisions and square roots than in
// its passes; four independent chains in the lanes of one vector overlap
// where one fit alone waits on each result.
//
// Every lane runs the scalar code's operations in the scalar code's order
// (IEEE operations, correctly rounded lane by lane, no fused multiply-add),
// so each lane's result has the bits of the scalar function on that fit
// alone. Where the scalar code branches per fit (Newton's stop, the pivot
// row, an early return), every lane computes both ways and keeps its own:
// a lane that stopped keeps its values, a lane that the scalar code would
// have left early ignores what it computed after that point.
#pragma once
//
// The loops below are short and of fixed length: unrolled, the lanes stay
// in registers (the pragmas; GCC leaves loops of vector code rolled).

#include "algebraic.hpp"
#include "lanes.hpp"
#include "lm.hpp"
#include "settings.hpp"

namespace quirvel::circles {

// Lane masks: all ones where a comparison holds.
using PairMask = long long __attribute__((vector_size(16)));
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
// Not NaN and not infinite.
inline QuadMask lanes_finite(Quad a) noexcept { return lanes_equal(a - a, splat4(0.0)); }
inline bool any_lane(QuadMask m) noexcept { return (m.lo[0] | m.lo[1] | m.hi[0] | m.hi[1]) != 0; }
inline bool lane_set(QuadMask m, int j) noexcept { return (j < 2 ? m.lo[j] : m.hi[j - 2]) != 0; }
// a where m is set, else b.
inline Quad select(QuadMask m, Quad a, Quad b) noexcept { return {m.lo ? a.lo : b.lo, m.hi ? a.hi : b.hi}; }

inline double lane(Quad q, int j) noexcept { return j < 2 ? q.lo[j] : q.hi[j - 2]; }

// larger_number of lm.hpp, lane by lane.
inline Quad larger_number(Quad a, Quad b) noexcept {
    return select(lanes_greater(a, b), a, select(~lanes_equal(b, b), a, b));
}

// Moments (passes.hpp), one fit per lane.
struct Moments4 {
    Quad mxx, myy, mxy, mxz, myz, mzz, cu, cv;
    Quad mz() const noexcept { return mxx + myy; }
};

struct Solution4 {
    Quad A, B, C, D, eta, r2_shift;
    QuadMask refined;
};

// refine_eigenvector, lane by lane. Rows are exchanged by moving them
// (columns col and up, all that the elimination and the substitution read
// after that step), the arithmetic on them is the scalar code's.
inline void refine_eigenvector(Method method, const Moments4& m, Solution4& sol) noexcept {
    const Quad mz = m.mz(), eta = sol.eta;
    Quad nzz = splat4(0.0), nzd = splat4(0.0), nxx = splat4(1.0);
    switch (method) {
        case Method::kasa: nxx = splat4(0.0); nzz = splat4(1.0); break;
        case Method::pratt: nzd = splat4(-2.0); break;
        case Method::taubin: nzz = 4.0 * mz; break;
        case Method::hyper:
        case Method::geometric: nzz = 8.0 * mz; nzd = splat4(2.0); break;
    }
    const Quad zero = splat4(0.0);
    Quad k[4][5] = {
        {m.mzz - eta * nzz, m.mxz, m.myz, mz - eta * nzd, zero},
        {m.mxz, m.mxx - eta * nxx, m.mxy, zero, zero},
        {m.myz, m.mxy, m.myy - eta * nxx, zero, zero},
        {mz - eta * nzd, zero, zero, splat4(1.0), zero},
    };
    const Quad t[4] = {sol.A, sol.B, sol.C, sol.D};
    k[0][4] = nzz * t[0] + nzd * t[3];
    k[1][4] = nxx * t[1];
    k[2][4] = nxx * t[2];
    k[3][4] = nzd * t[0];
    QuadMask keep{};   // lanes that keep the closed form
    #pragma GCC unroll 5
    for (int col = 0; col < 4; ++col) {
        Quad best = magnitude(k[col][col]);
        Quad pivot = splat4(col);
        #pragma GCC unroll 5
        for (int r = col + 1; r < 4; ++r) {
            const Quad size = magnitude(k[r][col]);
            const QuadMask take = lanes_greater(size, best);
            best = select(take, size, best);
            pivot = select(take, splat4(r), pivot);
        }
        keep = keep | ~lanes_greater(best, zero);
        #pragma GCC unroll 5
        for (int r = col + 1; r < 4; ++r) {
            const QuadMask swap = lanes_equal(pivot, splat4(r));
            if (!any_lane(swap)) continue;
            #pragma GCC unroll 5
            for (int j = col; j < 5; ++j) {
                const Quad top = k[col][j];
                k[col][j] = select(swap, k[r][j], top);
                k[r][j] = select(swap, top, k[r][j]);
            }
        }
        #pragma GCC unroll 5
        for (int r = col + 1; r < 4; ++r) {
            const Quad f = k[r][col] / k[col][col];
            #pragma GCC unroll 5
            for (int j = col; j < 5; ++j) k[r][j] -= f * k[col][j];
        }
    }
    Quad y[4];
    #pragma GCC unroll 5
    for (int i = 3; i >= 0; --i) {
        Quad v = k[i][4];
        #pragma GCC unroll 5
        for (int j = i + 1; j < 4; ++j) v -= k[i][j] * y[j];
        y[i] = v / k[i][i];
    }
    #pragma GCC unroll 5
    for (const Quad& v : y) keep = keep | ~lanes_finite(v);
    const Quad dot = y[0] * t[0] + y[1] * t[1] + y[2] * t[2] + y[3] * t[3];
    const Quad scale = select(lanes_less(dot, zero), splat4(-1.0), splat4(1.0));
    sol.A = select(keep, sol.A, scale * y[0]);
    sol.B = select(keep, sol.B, scale * y[1]);
    sol.C = select(keep, sol.C, scale * y[2]);
    sol.D = select(keep, sol.D, scale * y[3]);
    sol.refined = ~keep;
}

// solve_algebraic, lane by lane: Newton's method runs until every lane
// has stopped, a stopped lane keeping its root.
inline Solution4 solve_algebraic(Method method, const Moments4& m) noexcept {
    const Quad mz = m.mz();
    const Quad cov_xy = m.mxx * m.myy - m.mxy * m.mxy;
    const Quad var_z = m.mzz - mz * mz;
    const Quad a0 = m.mxz * (m.mxz * m.myy - m.myz * m.mxy) + m.myz * (m.myz * m.mxx - m.mxz * m.mxy) - var_z * cov_xy;
    const Quad a1 = var_z * mz + 4.0 * cov_xy * mz - m.mxz * m.mxz - m.myz * m.myz;
    Quad a2 = splat4(0.0), a3 = splat4(0.0), a4 = splat4(0.0);
    double n_zd = 0.0;
    switch (method) {
        case Method::pratt:
        case Method::hyper:
        case Method::geometric:
            a2 = 4.0 * cov_xy - 3.0 * mz * mz - m.mzz;
            a4 = splat4(4.0);
            n_zd = method == Method::pratt ? -2.0 : 2.0;
            break;
        case Method::taubin:
            a2 = -3.0 * mz * mz - m.mzz;
            a3 = 4.0 * mz;
            break;
        case Method::kasa:
            break;
    }
    Solution4 out;
    Quad x = splat4(0.0);
    if (method != Method::kasa) {
        Quad y = a0;
        QuadMask active = lanes_equal(x, x);
        #pragma GCC unroll 5
        for (int iter = 0; iter < Algebraic::newton_max_iter; ++iter) {
            const Quad dy = a1 + x * (2.0 * a2 + x * (3.0 * a3 + 4.0 * a4 * x));
            const Quad xnew = x - y / dy;
            const Quad ynew = a0 + xnew * (a1 + xnew * (a2 + xnew * (a3 + a4 * xnew)));
            active = active & ~lanes_equal(xnew, x) & lanes_finite(xnew) &
                     ~lanes_at_least(magnitude(ynew), magnitude(y));
            x = select(active, xnew, x);
            y = select(active, ynew, y);
            if (!any_lane(active)) break;
        }
    }
    out.eta = x;
    out.A = x * x - x * mz + cov_xy;
    out.B = m.myz * m.mxy - m.mxz * (m.myy - x);
    out.C = m.mxz * m.mxy - m.myz * (m.mxx - x);
    out.r2_shift = mz - n_zd * x;
    out.D = -out.r2_shift * out.A;
    refine_eigenvector(method, m, out);
    return out;
}

struct Circle4 {
    Quad a, b, r;
};

// algebraic_circle, lane by lane.
inline Circle4 algebraic_circle(const Solution4& sol, const Moments4& m) noexcept {
    const Quad half = 0.5 / sol.A;
    const Quad a = -sol.B * half, b = -sol.C * half;
    Circle4 c;
    c.a = a + m.cu;
    c.b = b + m.cv;
    Quad r2 = a * a + b * b + select(sol.refined, -sol.D / sol.A, sol.r2_shift);
    r2 = select(lanes_greater(r2, splat4(0.0)), r2, a * a + b * b + m.mz());
    c.r = root(r2);
    return c;
}

// invert_normal<3>, lane by lane: h holds each lane's J'WJ in the layout of
// Normal::h, inverse each lane's inverse row-major; the mask has the lanes
// where the scalar function returns true.
inline QuadMask invert_normal(const Quad (&h)[6], Quad (&inverse)[9]) noexcept {
    Quad m[3][3];
    m[0][0] = h[0];
    m[0][1] = m[1][0] = h[1];
    m[1][1] = h[3];
    m[0][2] = m[2][0] = h[2];
    m[1][2] = m[2][1] = h[4];
    m[2][2] = h[5];
    const Quad zero = splat4(0.0);
    Quad biggest = zero;
    #pragma GCC unroll 5
    for (int i = 0; i < 3; ++i) biggest = larger_number(biggest, m[i][i]);
    Quad damping[3];
    #pragma GCC unroll 5
    for (int i = 0; i < 3; ++i) damping[i] = 0.0 * larger_number(m[i][i], Lm::diagonal_floor * biggest);
    #pragma GCC unroll 5
    for (int i = 0; i < 3; ++i) m[i][i] += damping[i];
    QuadMask ok = lanes_equal(zero, zero);
    #pragma GCC unroll 5
    for (int j = 0; j < 3; ++j) {
        Quad diag = m[j][j];
        #pragma GCC unroll 5
        for (int k = 0; k < j; ++k) diag -= m[j][k] * m[j][k];
        ok = ok & lanes_greater(diag, zero) & lanes_finite(diag);
        const Quad r = root(diag);
        m[j][j] = r;
        #pragma GCC unroll 5
        for (int i = j + 1; i < 3; ++i) {
            Quad value = m[i][j];
            #pragma GCC unroll 5
            for (int k = 0; k < j; ++k) value -= m[i][k] * m[j][k];
            m[i][j] = value / r;
        }
    }
    #pragma GCC unroll 5
    for (int col = 0; col < 3; ++col) {
        Quad y[3], x[3];
        #pragma GCC unroll 5
        for (int i = 0; i < 3; ++i) {
            Quad value = splat4(i == col ? 1.0 : 0.0);
            #pragma GCC unroll 5
            for (int k = 0; k < i; ++k) value -= m[i][k] * y[k];
            y[i] = value / m[i][i];
        }
        #pragma GCC unroll 5
        for (int i = 2; i >= 0; --i) {
            Quad value = y[i];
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

}  // namespace quirvel::circles
