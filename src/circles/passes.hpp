// The passes over the points. Each is one loop that reads every point once
// and sums into a fixed set of accumulators, always in point order, so a
// result depends on the inputs alone (never on a thread count).
//
// Coordinates: every fit works in centred, scaled coordinates
//   u = (x - mx) * k,  v = (y - my) * k
// where (mx, my) is the (rounded) weighted centroid and k = 1/s with s a
// power of two near the spread. Multiplying by a power of two is exact, so
// the scaling adds no rounding to x - mx; it only brings every parameter
// and every normal-equation entry to order one.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

#include "arc.hpp"
#include "core.hpp"
#include "interrupt.hpp"
#include "lanes.hpp"
#include "losses.hpp"
#include "settings.hpp"

namespace quirvel::circles {

struct Frame {
    Points points;
    const double* weights = nullptr;   // null: every weight is 1
    double mx = 0.0;
    double my = 0.0;
    double k = 1.0;   // 1 / s
    double s = 1.0;   // a power of two near the spread
    Watch* watch = nullptr;   // counts the passes' work: the fit's own
};

// ---- First pass: how many points count, their weight and centroid ----------

struct Totals {
    std::int64_t count = 0;   // points with positive weight
    double wsum = 0.0;
    double mx = 0.0;          // weighted centroid
    double my = 0.0;
    double max_abs = 0.0;     // largest coordinate magnitude among the counted points
    double max_all = 0.0;     // ...and among all points, those of zero weight too
    double max_weight = 0.0;  // the largest weight (1 without weights)
    // An estimate of the spread good to rounding far above the coincident
    // level; it only picks the power of two that scales the coordinates.
    double rough_spread = 0.0;
};

template <class T>
struct TotalsSums {
    T count{}, sw{}, sx{}, sy{}, sq{}, big{}, all{}, heavy{};
};

struct TotalsKernel {
    double x0, y0;
    template <class T>
    [[gnu::always_inline]] void add(TotalsSums<T>& a, T x, T y, T w) const {
        const T dx = x - x0, dy = y - y0;
        const T wp = where_positive(w, w);   // a zero weight leaves the point out
        // Without weights every coordinate reaches sx and sy, so a fit of
        // non-finite data never ends with a circle (the binding looks for
        // the bad row only then).
        a.count += where_positive(w, 1.0 + T{});
        a.sw += wp;
        a.sx += wp * dx;
        a.sy += wp * dy;
        a.sq += wp * (dx * dx + dy * dy);
        const T size = larger(magnitude(x), magnitude(y));
        a.big = larger(a.big, where_positive(w, size));
        a.all = larger(a.all, size);
        a.heavy = larger(a.heavy, w);
    }
};

template <bool Weighted>
Totals totals_pass(const Points& pts, const double* w, Watch& watch) {
    Totals t;
    // Sums are taken relative to the first counted point, so that data far
    // from the origin keeps its digits: x - x0 is exact for nearby x.
    std::ptrdiff_t first = 0;
    if constexpr (Weighted) {
        while (first < pts.n && !(w[first] > 0.0)) ++first;
    }
    if (first >= pts.n) return t;
    const TotalsKernel kernel{pts.xi(first), pts.yi(first)};
    TotalsSums<Quad> lanes;
    TotalsSums<double> tail;
    for_points<Weighted>(pts, w, kernel, lanes, tail, watch);
    const double sw = combine(lanes.sw, tail.sw);
    t.count = static_cast<std::int64_t>(combine(lanes.count, tail.count));
    t.wsum = sw;
    t.max_abs = largest(lanes.big, tail.big);
    t.max_all = largest(lanes.all, tail.all);
    t.max_weight = largest(lanes.heavy, tail.heavy);
    const double ex = combine(lanes.sx, tail.sx) / sw, ey = combine(lanes.sy, tail.sy) / sw;
    const double e2 = combine(lanes.sq, tail.sq) / sw;
    t.mx = kernel.x0 + ex;
    t.my = kernel.y0 + ey;
    const double variance = e2 - (ex * ex + ey * ey);
    t.rough_spread = std::sqrt(variance > 0.0 ? variance : e2);
    return t;
}

// ---- Second pass: the centred moments ----------------------------------------

// Weighted means about the centroid in scaled units; z = u^2 + v^2.
struct Moments {
    double mxx = 0.0, myy = 0.0, mxy = 0.0;
    double mxz = 0.0, myz = 0.0, mzz = 0.0;
    // The centroid's offset from the frame's reference point (mx, my), in
    // scaled units: the rounded centroid is not the exact one.
    double cu = 0.0, cv = 0.0;
    double mz() const noexcept { return mxx + myy; }
};

// Raw means about the reference point, then moved to the exact centroid by
// closed formulas (no approximation; the offsets are at the rounding level).
inline Moments central_moments(double mu, double mv, double rxx, double ryy, double rxy, double rxz, double ryz,
                               double rzz) noexcept {
    Moments m;
    m.cu = mu;
    m.cv = mv;
    m.mxx = rxx - mu * mu;
    m.myy = ryy - mv * mv;
    m.mxy = rxy - mu * mv;
    const double m2 = mu * mu + mv * mv;
    const double mz = m.mxx + m.myy;
    m.mxz = rxz - 2.0 * mu * rxx - 2.0 * mv * rxy + m2 * mu - mu * mz;
    m.myz = ryz - 2.0 * mv * ryy - 2.0 * mu * rxy + m2 * mv - mv * mz;
    m.mzz = rzz - 4.0 * (mu * rxz + mv * ryz) + 4.0 * (mu * mu * rxx + 2.0 * mu * mv * rxy + mv * mv * ryy) +
            2.0 * m2 * (rxx + ryy) - 3.0 * m2 * m2;
    return m;
}

// ---- Unweighted fits: the totals and the moments in one pass ---------------

// Without weights every point counts and weighs 1, so the first pass can
// sum the moments as well: about one of the points, (x0, y0), unscaled (the
// power of two that scales them is known only after the pass, and
// multiplying by it is exact). pilot_moments moves them to the centroid;
// the cancellation of that move is bounded in settings.hpp (Algebraic).
template <class T>
struct PilotSums {
    T su{}, sv{}, suu{}, svv{}, suv{}, suz{}, svz{}, szz{}, big{};
};

struct PilotKernel {
    double x0, y0;
    template <class T>
    [[gnu::always_inline]] void add(PilotSums<T>& a, T x, T y, T) const {
        const T u = x - x0, v = y - y0;
        const T z = u * u + v * v;
        a.su += u;
        a.sv += v;
        a.suu += u * u;
        a.svv += v * v;
        a.suv += u * v;
        a.suz += u * z;
        a.svz += v * z;
        a.szz += z * z;
        a.big = larger(a.big, larger(magnitude(x), magnitude(y)));
    }
};

// Raw means about (x0, y0), unscaled.
struct PilotMeans {
    double x0 = 0.0, y0 = 0.0;
    double eu = 0.0, ev = 0.0, euu = 0.0, evv = 0.0, euv = 0.0, euz = 0.0, evz = 0.0, ezz = 0.0;
};

// The totals of an unweighted fit, and the raw means that pilot_moments
// turns into its moments. One read of the points.
template <class L = Quad>
[[gnu::always_inline]] inline Totals pilot_pass(const Points& pts, PilotMeans& means, Watch& watch) {
    Totals t;
    if (pts.n <= 0) return t;
    // The middle row: in a contour, ordered along the curve, it lies near
    // the middle of the arc, where the first row would be one of its ends.
    const std::ptrdiff_t pilot = pts.n / 2;
    const PilotKernel kernel{pts.xi(pilot), pts.yi(pilot)};
    PilotSums<L> lanes;
    PilotSums<double> tail;
    for_points<false, L>(pts, nullptr, kernel, lanes, tail, watch);
    const double n = static_cast<double>(pts.n);
    const double inv = 1.0 / n;
    means.x0 = kernel.x0;
    means.y0 = kernel.y0;
    means.eu = combine(lanes.su, tail.su) / n;
    means.ev = combine(lanes.sv, tail.sv) / n;
    means.euu = combine(lanes.suu, tail.suu) * inv;
    means.evv = combine(lanes.svv, tail.svv) * inv;
    means.euv = combine(lanes.suv, tail.suv) * inv;
    means.euz = combine(lanes.suz, tail.suz) * inv;
    means.evz = combine(lanes.svz, tail.svz) * inv;
    means.ezz = combine(lanes.szz, tail.szz) * inv;
    t.count = pts.n;
    t.wsum = n;
    t.max_abs = largest(lanes.big, tail.big);
    t.max_all = t.max_abs;
    t.max_weight = 1.0;
    t.mx = kernel.x0 + means.eu;
    t.my = kernel.y0 + means.ev;
    const double e2 = means.euu + means.evv;
    const double variance = e2 - (means.eu * means.eu + means.ev * means.ev);
    t.rough_spread = std::sqrt(variance > 0.0 ? variance : e2);
    return t;
}

// The moments of the frame f from the pilot pass's means, or false when
// the centroid lies too far from the pilot point for the move to keep its
// digits, or the spread too far from 1 for the unscaled sums (a second,
// centred pass then sums them).
inline bool pilot_moments(const Frame& f, const Totals& t, const PilotMeans& pm, Moments& out) noexcept {
    const double spread = t.rough_spread;
    const double bound = std::ldexp(1.0, Algebraic::pilot_spread_exponent);
    if (!(spread >= 1.0 / bound && spread <= bound)) return false;
    const double delta2 = pm.eu * pm.eu + pm.ev * pm.ev;
    if (!(delta2 <= Algebraic::pilot_distance_ratio * spread * spread)) return false;
    const double k = f.k, k2 = k * k, k3 = k2 * k, k4 = k2 * k2;
    out = central_moments(pm.eu * k, pm.ev * k, pm.euu * k2, pm.evv * k2, pm.euv * k2, pm.euz * k3, pm.evz * k3,
                          pm.ezz * k4);
    // The centroid's offset from the frame's reference point (the rounded
    // centroid), as the centred pass reports it.
    out.cu = ((pm.x0 - f.mx) + pm.eu) * k;
    out.cv = ((pm.y0 - f.my) + pm.ev) * k;
    return std::isfinite(out.mzz) && std::isfinite(out.mxz) && std::isfinite(out.myz);
}

template <class T>
struct MomentSums {
    T su{}, sv{}, suu{}, svv{}, suv{}, suz{}, svz{}, szz{};
};

struct MomentsKernel {
    double mx, my, k;
    template <class T>
    [[gnu::always_inline]] void add(MomentSums<T>& a, T x, T y, T w) const {
        const T u = (x - mx) * k;
        const T v = (y - my) * k;
        const T z = u * u + v * v;
        const T wu = w * u, wv = w * v;
        a.su += wu;
        a.sv += wv;
        a.suu += wu * u;
        a.svv += wv * v;
        a.suv += wu * v;
        a.suz += wu * z;
        a.svz += wv * z;
        a.szz += w * z * z;
    }
};

// omega: null (the frame's weights) or per-point weights replacing them.
template <bool Weighted, class L = Quad>
[[gnu::always_inline]] inline Moments moments_pass(const Frame& f, const double* omega, double wsum) {
    const double* w = omega != nullptr ? omega : f.weights;
    const MomentsKernel kernel{f.mx, f.my, f.k};
    MomentSums<L> lanes;
    MomentSums<double> tail;
    for_points<Weighted, L>(f.points, w, kernel, lanes, tail, *f.watch);
    const double inv = 1.0 / wsum;
    return central_moments(combine(lanes.su, tail.su) * inv, combine(lanes.sv, tail.sv) * inv,
                           combine(lanes.suu, tail.suu) * inv, combine(lanes.svv, tail.svv) * inv,
                           combine(lanes.suv, tail.suv) * inv, combine(lanes.suz, tail.suz) * inv,
                           combine(lanes.svz, tail.svz) * inv, combine(lanes.szz, tail.szz) * inv);
}

// The points' squared distances from a line through (cu, cv) with unit
// normal (nx, ny), as a weighted mean in scaled units: the exact form of
// the scatter's smaller eigenvalue.
template <bool Weighted>
double axis_distance_pass(const Frame& f, double cu, double cv, double nx, double ny, double wsum) {
    const Points& pts = f.points;
    double sum = 0.0;
    counted_loop(pts.n, *f.watch, [&](std::ptrdiff_t i) {
        const double u = (pts.xi(i) - f.mx) * f.k - cu;
        const double v = (pts.yi(i) - f.my) * f.k - cv;
        const double h = u * nx + v * ny;
        double wh = h;
        if constexpr (Weighted) wh = f.weights[i] * h;
        sum += wh * h;
    });
    return sum / wsum;
}

// ---- The least-squares passes ---------------------------------------------------

// Normal equations of one evaluation: cost, J^T W J (upper triangle, row by
// row: 00 01 02 11 12 22) and g = J^T W d, and the statistics of the final
// weights (the user's times the loss's reweighting).
struct Normal {
    double cost = 0.0;
    double h[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    double g[3] = {0.0, 0.0, 0.0};
    // What the cost's Hessian adds to J'WJ (same layout as h): the
    // second-order part, sum of omega d d''(p), and under a robust loss the
    // curvature of the loss itself; zero where not computed.
    double curv[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    // For a redescending loss, the loss's part of curv alone, sum of
    // w (rho' + 2 z rho'' - rho') J'J (clamped as LossTerms::curvature says):
    // J'WJ plus this is SciPy's Gauss-Newton matrix for a robust loss
    // (Triggs' correction), in which a point past the loss's bend no longer
    // holds the circle back. Zero for the other losses, whose plain
    // reweighting converges in fewer steps.
    double bend[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    double wd2 = 0.0;          // sum of omega * d^2
    // sum of omega |d| r: d = r - R carries an error of about epsilon r, so
    // the cost carries about 2 epsilon times this (large when R >> |d|).
    double rounding = 0.0;
    double wsum = 0.0;         // sum of omega
    std::int64_t count = 0;    // points with omega > 0 (robust losses only)
};

template <class T>
struct CircleSums {
    T hcc{}, hcs{}, hc{}, hss{}, hs{}, h1{}, gc{}, gs{}, g1{}, wd2{}, kss{}, kcs{}, kcc{}, noise{};
    // Robust losses only: the cost, the loss's own bend (curvature - slope)
    // times w J'J, and the points that keep a positive weight.
    T cost{}, ecc{}, ecs{}, ec{}, ess{}, es{}, e1{}, count{};
};

// Residual d = |p - c| - R with parameters (a, b, R) in scaled units; its
// gradient is (-cos, -sin, -1) for the direction from c to the point, and
// its second derivative in the center is t t' / r for the tangent t = (-sin, cos).
// Under a robust loss omega = w rho'(z) with z = w d^2 / C^2. Full: also
// what a step needs besides J'WJ (the gradient, the Hessian's other terms,
// the rounding estimate); a pass for the statistics alone skips them, its
// g left zero. WithArc: each point's pseudo-angle about the center also
// goes into `arc`.
template <Loss L, bool Full, bool WithArc = false>
struct CircleKernel {
    double mx, my, k, a, b, radius, c2, inv_c2;
    ArcBatch* arc = nullptr;
    template <class T>
    [[gnu::always_inline]] void add(CircleSums<T>& s, T x, T y, T w) const {
        const T u = (x - mx) * k - a;
        const T v = (y - my) * k - b;
        if constexpr (WithArc) arc->add(pseudo_angle_or_nan(u, v, w));
        const T r = root(u * u + v * v);
        // A point on the center has no direction; it then adds nothing to the gradient.
        const T inv = where_positive(r, 1.0 / r);
        const T c = u * inv, sn = v * inv, d = r - radius;
        T om = w;
        if constexpr (L != Loss::linear) {
            const LossTerms<T> lv = loss_terms<L>(w * d * d * inv_c2);
            s.cost += c2 * lv.rho;
            if constexpr (Full) {
                const T bend = w * (lv.curvature - lv.slope);
                const T bc = bend * c, bs = bend * sn;
                s.ecc += bc * c;
                s.ecs += bc * sn;
                s.ec += bc;
                s.ess += bs * sn;
                s.es += bs;
                s.e1 += bend;
            }
            om = w * lv.slope;
            s.count += where_positive(om, 1.0 + T{});
        }
        const T oc = om * c, os = om * sn, od = om * d;
        s.hcc += oc * c;
        s.hcs += oc * sn;
        s.hc += oc;
        s.hss += os * sn;
        s.hs += os;
        s.h1 += om;
        s.wd2 += od * d;
        if constexpr (Full) {
            s.gc += oc * d;
            s.gs += os * d;
            s.g1 += od;
            s.noise += magnitude(od) * r;
            const T odr = od * inv;
            s.kss += odr * sn * sn;
            s.kcs += odr * c * sn;
            s.kcc += odr * c * c;
        }
    }
};

template <bool Weighted, Loss L, bool Full, bool WithArc = false, class Lane = Quad>
[[gnu::always_inline]] inline Normal circle_pass_loss(const Frame& f, const double* p, const LossScale& ls,
                                                      ArcScan* arc = nullptr) {
    std::optional<ArcBatch> batch;
    if constexpr (WithArc) batch.emplace(arc->sink());
    const CircleKernel<L, Full, WithArc> kernel{f.mx, f.my, f.k, p[0], p[1], p[2], ls.c2, ls.inv_c2,
                                                batch.has_value() ? &*batch : nullptr};
    CircleSums<Lane> lanes;
    CircleSums<double> tail;
    for_points<Weighted, Lane>(f.points, f.weights, kernel, lanes, tail, *f.watch);
    if constexpr (WithArc) batch->flush();
    Normal out;
    out.h[0] = combine(lanes.hcc, tail.hcc);
    out.h[1] = combine(lanes.hcs, tail.hcs);
    out.h[2] = combine(lanes.hc, tail.hc);
    out.h[3] = combine(lanes.hss, tail.hss);
    out.h[4] = combine(lanes.hs, tail.hs);
    out.h[5] = combine(lanes.h1, tail.h1);
    out.g[0] = -combine(lanes.gc, tail.gc);
    out.g[1] = -combine(lanes.gs, tail.gs);
    out.g[2] = -combine(lanes.g1, tail.g1);
    const double bend[6] = {combine(lanes.ecc, tail.ecc), combine(lanes.ecs, tail.ecs), combine(lanes.ec, tail.ec),
                            combine(lanes.ess, tail.ess), combine(lanes.es, tail.es), combine(lanes.e1, tail.e1)};
    out.curv[0] = combine(lanes.kss, tail.kss) + bend[0];
    out.curv[1] = bend[1] - combine(lanes.kcs, tail.kcs);
    out.curv[2] = bend[2];
    out.curv[3] = combine(lanes.kcc, tail.kcc) + bend[3];
    out.curv[4] = bend[4];
    out.curv[5] = bend[5];
    if constexpr (redescending(L)) {
        for (int j = 0; j < 6; ++j) out.bend[j] = bend[j];
    }
    out.wd2 = combine(lanes.wd2, tail.wd2);
    out.rounding = combine(lanes.noise, tail.noise);
    out.wsum = out.h[5];
    if constexpr (L == Loss::linear) {
        out.cost = out.wd2;
    } else {
        out.cost = combine(lanes.cost, tail.cost);
        out.count = static_cast<std::int64_t>(combine(lanes.count, tail.count));
    }
    return out;
}

template <bool Weighted, bool Robust, bool Full = true, bool WithArc = false>
Normal circle_pass(const Frame& f, const double* p, const LossScale& ls, ArcScan* arc = nullptr) {
    if constexpr (!Robust) {
        return circle_pass_loss<Weighted, Loss::linear, Full, WithArc>(f, p, ls, arc);
    } else {
        return with_loss(ls.loss,
                         [&]<Loss L>() { return circle_pass_loss<Weighted, L, Full, WithArc>(f, p, ls, arc); });
    }
}

// ---- The arc of the points about a fitted circle ------------------------------

// The pseudo-angles about the center (a, b) of the frame, as the statistics
// pass makes them when it fills an ArcScan itself.
struct ArcKernel {
    double mx, my, k, a, b;
    ArcBatch* arc;
    template <class T>
    struct Sums {};
    template <class T>
    [[gnu::always_inline]] void add(Sums<T>&, T x, T y, T w) const {
        arc->add(pseudo_angle_or_nan((x - mx) * k - a, (y - my) * k - b, w));
    }
    // Rows [begin, end) one by one, the values add() gave them.
    void rows(const Frame& f, std::ptrdiff_t begin, std::ptrdiff_t end, double* q) const {
        for (std::ptrdiff_t i = begin; i < end; ++i) {
            const double w = f.weights != nullptr ? f.weights[i] : 1.0;
            q[i - begin] = pseudo_angle_or_nan((f.points.xi(i) - mx) * k - a, (f.points.yi(i) - my) * k - b, w);
        }
    }
};

// The pseudo-angles about the center p into `arc`: the pass of a fit whose
// last pass at the circle was one of its descent's.
template <bool Weighted>
void arc_pass(const Frame& f, const double* p, ArcScan& arc) {
    ArcBatch batch(arc.sink());
    const ArcKernel kernel{f.mx, f.my, f.k, p[0], p[1], &batch};
    ArcKernel::Sums<Quad> lanes;
    ArcKernel::Sums<double> tail;
    for_points<Weighted>(f.points, f.weights, kernel, lanes, tail, *f.watch);
    batch.flush();
}

// Chernov and Lesort's parameters (A, D, theta): the circle (or line)
// A z + B u + C v + D = 0 with B = E cos(theta), C = E sin(theta),
// E = sqrt(1 + 4 A D), so that B^2 + C^2 - 4 A D = 1. With
// P = A z + B u + C v + D and Q = sqrt(1 + 4 A P), the distance is
// d = 2 P / (1 + Q), exact for circles and P itself on a line (A = 0), and
// dd/dP = 1/Q, dd/dA (P held) = -d^2/Q.
struct ClParams {
    double A, D, theta;
};

// False when the parameters describe no real curve (1 + 4 A D <= 0).
template <bool Weighted, bool Robust>
bool chernov_lesort_pass(const Frame& f, const double* p, const LossScale& ls, Normal& out) {
    const double A = p[0], D = p[1], theta = p[2];
    const double e2 = 1.0 + 4.0 * A * D;
    if (!(e2 > 0.0)) return false;
    const double E = std::sqrt(e2);
    const double ct = std::cos(theta), st = std::sin(theta);
    const double B = E * ct, C = E * st;
    const double da_proj = 2.0 * D / E, dd_proj = 2.0 * A / E;
    const Points& pts = f.points;
    double cost = 0.0, h[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, g[3] = {0.0, 0.0, 0.0}, wd2 = 0.0, wsum = 0.0;
    std::int64_t count = 0;
    counted_loop(pts.n, *f.watch, [&](std::ptrdiff_t i) {
        const double u = (pts.xi(i) - f.mx) * f.k;
        const double v = (pts.yi(i) - f.my) * f.k;
        const double z = u * u + v * v;
        const double P = A * z + B * u + C * v + D;
        // 1 + 4 A P = 4 A^2 |p - c|^2 >= 0 in exact arithmetic; rounding may dip below.
        const double q = std::sqrt(std::fmax(1.0 + 4.0 * A * P, 0.0));
        const double d = 2.0 * P / (1.0 + q);
        const double iq = q > 0.0 ? 1.0 / q : 0.0;
        const double proj = u * ct + v * st;
        const double j0 = (z + da_proj * proj - d * d) * iq;
        const double j1 = (1.0 + dd_proj * proj) * iq;
        const double j2 = E * (v * ct - u * st) * iq;
        double om = 1.0;
        if constexpr (Weighted) om = f.weights[i];
        if constexpr (Robust) {
            const LossValue lv = loss_value(ls.loss, om * d * d * ls.inv_c2);
            cost += ls.c2 * lv.rho;
            om *= lv.slope;
            count += om > 0.0 ? 1 : 0;
        }
        const double o0 = om * j0, o1 = om * j1, o2 = om * j2;
        h[0] += o0 * j0;
        h[1] += o0 * j1;
        h[2] += o0 * j2;
        h[3] += o1 * j1;
        h[4] += o1 * j2;
        h[5] += o2 * j2;
        g[0] += o0 * d;
        g[1] += o1 * d;
        g[2] += o2 * d;
        wd2 += om * d * d;
        wsum += om;
    });
    out.cost = Robust ? cost : wd2;
    for (int j = 0; j < 6; ++j) out.h[j] = h[j];
    for (int j = 0; j < 3; ++j) out.g[j] = g[j];
    out.wd2 = wd2;
    out.wsum = wsum;
    out.count = count;
    return std::isfinite(out.cost);
}

}  // namespace quirvel::circles
