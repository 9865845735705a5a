// Circles in space. Three passes over the points and the passes of the
// in-plane fit:
//   1. the weighted centroid and 3x3 scatter (about the first point, so
//      that data far from the origin keeps its digits);
//   2. the points in the frame of the scatter's eigenvectors, (u, v) in the
//      plane and h along the normal, all about the centroid;
//   3. after fit() in (u, v): the true 3-D distances to the lifted circle.
// refine_3d then runs Levenberg-Marquardt over the whole circle on those
// distances and keeps the start if it does not end lower.
#include "fit3d.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "lanes.hpp"
#include "scaling.hpp"
#include "settings.hpp"

namespace quirvel::circles {

namespace {

using Vec3 = std::array<double, 3>;

double dot(const Vec3& a, const Vec3& b) noexcept { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec3 cross(const Vec3& a, const Vec3& b) noexcept {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

Vec3 normalized(const Vec3& a) noexcept {
    const double length = std::sqrt(dot(a, a));
    return {a[0] / length, a[1] / length, a[2] / length};
}

// a - (a . unit) unit, normalised: a made orthogonal to a unit vector.
Vec3 orthonormalized(const Vec3& a, const Vec3& unit) noexcept {
    const double along = dot(a, unit);
    return normalized({a[0] - along * unit[0], a[1] - along * unit[1], a[2] - along * unit[2]});
}

// The sign convention of normals and in-plane axes: the component largest
// in magnitude (the first of equal ones) is positive.
Vec3 oriented(const Vec3& a) noexcept {
    int largest = 0;
    for (int k = 1; k < 3; ++k) {
        if (std::fabs(a[k]) > std::fabs(a[largest])) largest = k;
    }
    if (a[largest] < 0.0) return {-a[0], -a[1], -a[2]};
    return a;
}

// f[0] axes[0] + f[1] axes[1] + f[2] axes[2]: frame coordinates to the
// frame's parent coordinates.
Vec3 from_frame(const Vec3 axes[3], const Vec3& f) noexcept {
    Vec3 out{};
    for (int k = 0; k < 3; ++k) out[k] = f[0] * axes[0][k] + f[1] * axes[1][k] + f[2] * axes[2][k];
    return out;
}

// x rotated by the rotation vector omega (Rodrigues' formula): any length
// of omega is a proper rotation, so the frame stays orthonormal.
Vec3 rotated(const Vec3& x, const Vec3& omega) noexcept {
    const double angle = std::sqrt(dot(omega, omega));
    if (angle == 0.0) return x;
    const Vec3 k = {omega[0] / angle, omega[1] / angle, omega[2] / angle};
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const Vec3 kx = cross(k, x);
    const double kdx = dot(k, x) * (1.0 - c);
    return {x[0] * c + kx[0] * s + k[0] * kdx, x[1] * c + kx[1] * s + k[1] * kdx,
            x[2] * c + kx[2] * s + k[2] * kdx};
}

double weight_of(const double* weights, std::ptrdiff_t i) noexcept { return weights ? weights[i] : 1.0; }

// A circle in the scatter's frame: center, orthonormal axes (u, v, normal)
// with u x v = normal, radius.
struct Circle3 {
    Vec3 center{};
    Vec3 axes[3] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
    double radius = 0.0;
};

// The points in the scatter's frame: 3 values (u, v, h) a point.
struct FramePoints {
    const double* uvh;
    const double* weights;
    std::ptrdiff_t n;
    Watch* watch;   // counts the passes over them: the fit's own

    Points3 points() const noexcept { return {uvh, uvh + 1, uvh + 2, n, 3}; }
};

// A point (x, y, z) of the scatter's frame in the circle's own frame: (u, v)
// in its plane about its center, h along its normal. T is double or Pair.
template <class T>
void in_circle_frame(const Circle3& circle, T x, T y, T z, T& u, T& v, T& h) {
    const Vec3& c = circle.center;
    const Vec3* axes = circle.axes;
    const T q[3] = {x - c[0], y - c[1], z - c[2]};
    u = q[0] * axes[0][0] + q[1] * axes[0][1] + q[2] * axes[0][2];
    v = q[0] * axes[1][0] + q[1] * axes[1][1] + q[2] * axes[1][2];
    h = q[0] * axes[2][0] + q[1] * axes[2][1] + q[2] * axes[2][2];
}

// Runs kernel.add(lanes, x, y, z, w) over points first..n-1, two at a time
// in Pair lanes and a last odd point as double into tail (lanes.hpp); w is
// 1 without weights. The work is counted on `watch` in blocks of an even
// number of points, which keeps the pairs and the sums as one loop has them.
template <class Kernel, class Lanes, class Tail>
[[gnu::always_inline]] inline void for_points3(const Points3& pts, std::ptrdiff_t first, const double* weights, const Kernel& kernel,
                 Lanes& lanes, Tail& tail, Watch& watch) {
    std::ptrdiff_t i = first;
    while (i + 1 < pts.n) {
        const std::ptrdiff_t begin = i;
        const std::ptrdiff_t end = Watch::block_end(begin, pts.n);
        for (; i + 1 < end; i += 2) {
            const Pair w = weights ? Pair{weights[i], weights[i + 1]} : splat(1.0);
            kernel.add(lanes, Pair{pts.xi(i), pts.xi(i + 1)}, Pair{pts.yi(i), pts.yi(i + 1)},
                       Pair{pts.zi(i), pts.zi(i + 1)}, w);
        }
        watch.count(i - begin);
    }
    if (i < pts.n) kernel.add(tail, pts.xi(i), pts.yi(i), pts.zi(i), weight_of(weights, i));
}

// Pass 1: weights, sums and sums of products about an anchor point, and
// the largest coordinate magnitude, over the points of positive weight.
template <class T>
struct ScatterSums {
    T count{}, total{}, big{}, all{}, heavy{};
    T sum[3] = {};
    T products[6] = {};  // xx xy xz yy yz zz
};

struct ScatterKernel {
    Vec3 anchor;

    template <class T>
    void add(ScatterSums<T>& a, T x, T y, T z, T w) const {
        const T wp = where_positive(w, w);
        const T d[3] = {x - anchor[0], y - anchor[1], z - anchor[2]};
        a.count += where_positive(w, 1.0 + T{});
        a.total += wp;
        for (int k = 0; k < 3; ++k) a.sum[k] += wp * d[k];
        a.products[0] += wp * d[0] * d[0];
        a.products[1] += wp * d[0] * d[1];
        a.products[2] += wp * d[0] * d[2];
        a.products[3] += wp * d[1] * d[1];
        a.products[4] += wp * d[1] * d[2];
        a.products[5] += wp * d[2] * d[2];
        const T size = larger(larger(magnitude(x), magnitude(y)), magnitude(z));
        a.big = larger(a.big, where_positive(w, size));
        a.all = larger(a.all, size);
        a.heavy = larger(a.heavy, w);
    }
};

struct DistanceSums {
    double squared = 0.0;  // sum w (h^2 + (rho - R)^2), the distances scaled by 2^-shift
    double height = 0.0;   // sum w h^2
    int shift = 0;

    // sqrt(sum w d^2 / total) in the points' units: the root taken before
    // the scale comes back, so that a finite rms never passes through an
    // overflowing square.
    double rms(double total) const noexcept { return std::ldexp(std::sqrt(squared / total), shift); }
};

// The shift of the distances to a circle of radius r: points near the
// center of a circle far larger than themselves (a known radius of 1e300
// about points of size 1) are about r away, and r^2 would overflow.
int distance_shift(double r) noexcept {
    return r > std::ldexp(1.0, Fit3d::far_radius_exponent) ? std::ilogb(r) - Fit3d::far_radius_exponent : 0;
}

template <class T>
struct DistanceLanes {
    T squared{}, height{};
};

struct DistanceKernel {
    const Circle3& circle;
    double scale;  // 2^-shift, exact; 1 for every circle of ordinary size

    template <class T>
    void add(DistanceLanes<T>& a, T x, T y, T z, T w) const {
        T u, v, h;
        in_circle_frame(circle, x, y, z, u, v, h);
        const T off = (root(u * u + v * v) - circle.radius) * scale;
        const T hs = h * scale;
        // A row of zero weight adds nothing, not 0 times its squares (which
        // may be infinite for a row far beyond the others).
        a.squared += where_positive(w, w * (hs * hs + off * off));
        a.height += where_positive(w, w * h * h);
    }
};

// The one definition of the 3-D distance that rms, plane_rms and the
// never-worse test of the refinement all use.
// Sums compared with each other must share their shift.
DistanceSums distance_sums(const FramePoints& pts, const Circle3& circle, int shift) {
    DistanceLanes<Pair> lanes;
    DistanceLanes<double> tail;
    for_points3(pts.points(), 0, pts.weights, DistanceKernel{circle, std::ldexp(1.0, -shift)}, lanes, tail,
                *pts.watch);
    return {combine(lanes.squared, tail.squared), combine(lanes.height, tail.height), shift};
}

// ---- refine_3d: Levenberg-Marquardt over the whole circle -----------------
//
// Parameters, all about the current circle and its frame (u, v, n):
//   0-2  the center's move along u, v, n;
//   3-4  the normal's tilt (alpha, beta): n moves by alpha u + beta v to
//        first order, by rotating the whole frame about -beta u + alpha v,
//        so no direction of the normal is singular;
//   5    the radius's change.
// Each point gives two residuals whose squares add to its squared 3-D
// distance: h (its height above the plane) and rho - R (rho its distance
// from the axis). Unlike the distance itself, both are smooth where a
// point lies on the circle.

constexpr int n_params = 6;

struct NormalEquations {
    double jtj[n_params][n_params] = {};  // J'WJ
    double jtr[n_params] = {};            // J'W r
    double cost = 0.0;                    // sum w (h^2 + (rho - R)^2)
};

// The sums behind J'WJ and J'Wr. Per point, with (a, b) = (u, v) / rho its
// radial direction in the plane, the rows are
//   height: ( 0,  0, -1,    u,     v,   0)
//   radial: (-a, -b,  0, -h a,  -h b,  -1)
// so J'WJ needs only these sums (w times each):
template <class T>
struct NormalLanes {
    T cost{}, total{};
    T aa{}, ab{}, bb{};      // a^2, a b, b^2
    T haa{}, hab{}, hbb{};   // h a^2, h a b, h b^2
    T a{}, b{}, u{}, v{};
    T tilt_uu{}, tilt_uv{}, tilt_vv{};  // u^2 + h^2 a^2, u v + h^2 a b, v^2 + h^2 b^2
    T ha{}, hb{};
    T gradient[n_params] = {};          // J'Wr
};

struct NormalKernel {
    const Circle3& circle;

    template <class T>
    void add(NormalLanes<T>& s, T x, T y, T z, T w) const {
        T u, v, h;
        in_circle_frame(circle, x, y, z, u, v, h);
        const T rho = root(u * u + v * v);
        const T off = rho - circle.radius;
        // A point on the axis has no radial direction; any unit vector is
        // as good as another, and zero keeps J'WJ from favouring one. The
        // division never sees 0: rho is raised to the smallest normal first.
        const T inverse = where_positive(rho, 1.0 / larger(rho, T{} + std::numeric_limits<double>::min()));
        const T a = u * inverse;
        const T b = v * inverse;
        const T wp = where_positive(w, w);
        const T wh = wp * h;
        s.cost += wp * (h * h + off * off);
        s.total += wp;
        s.aa += wp * a * a;
        s.ab += wp * a * b;
        s.bb += wp * b * b;
        s.haa += wh * a * a;
        s.hab += wh * a * b;
        s.hbb += wh * b * b;
        s.a += wp * a;
        s.b += wp * b;
        s.u += wp * u;
        s.v += wp * v;
        s.tilt_uu += wp * (u * u + h * h * a * a);
        s.tilt_uv += wp * (u * v + h * h * a * b);
        s.tilt_vv += wp * (v * v + h * h * b * b);
        s.ha += wh * a;
        s.hb += wh * b;
        s.gradient[0] -= wp * a * off;
        s.gradient[1] -= wp * b * off;
        s.gradient[2] -= wh;
        s.gradient[3] += wh * (u - a * off);
        s.gradient[4] += wh * (v - b * off);
        s.gradient[5] -= wp * off;
    }
};

void accumulate_normal_equations(const FramePoints& pts, const Circle3& circle, NormalEquations& out) {
    NormalLanes<Pair> lanes;
    NormalLanes<double> tail;
    for_points3(pts.points(), 0, pts.weights, NormalKernel{circle}, lanes, tail, *pts.watch);
    const auto sum = [&](Pair NormalLanes<Pair>::*lane, double NormalLanes<double>::*single) {
        return combine(lanes.*lane, tail.*single);
    };
    using L = NormalLanes<Pair>;
    using S = NormalLanes<double>;
    const double total = sum(&L::total, &S::total);
    const double haa = sum(&L::haa, &S::haa);
    const double hab = sum(&L::hab, &S::hab);
    const double hbb = sum(&L::hbb, &S::hbb);
    const double upper[n_params][n_params] = {
        {sum(&L::aa, &S::aa), sum(&L::ab, &S::ab), 0.0, haa, hab, sum(&L::a, &S::a)},
        {0.0, sum(&L::bb, &S::bb), 0.0, hab, hbb, sum(&L::b, &S::b)},
        {0.0, 0.0, total, -sum(&L::u, &S::u), -sum(&L::v, &S::v), 0.0},
        {0.0, 0.0, 0.0, sum(&L::tilt_uu, &S::tilt_uu), sum(&L::tilt_uv, &S::tilt_uv), sum(&L::ha, &S::ha)},
        {0.0, 0.0, 0.0, 0.0, sum(&L::tilt_vv, &S::tilt_vv), sum(&L::hb, &S::hb)},
        {0.0, 0.0, 0.0, 0.0, 0.0, total},
    };
    out = NormalEquations{};
    for (int a = 0; a < n_params; ++a) {
        for (int b = a; b < n_params; ++b) out.jtj[a][b] = out.jtj[b][a] = upper[a][b];
        out.jtr[a] = combine(lanes.gradient[a], tail.gradient[a]);
    }
    out.cost = sum(&L::cost, &S::cost);
}

// Cholesky factor of a symmetric positive definite matrix, in place (lower
// triangle). False when a pivot is not positive.
bool cholesky(double m[n_params][n_params]) noexcept {
    for (int j = 0; j < n_params; ++j) {
        double pivot = m[j][j];
        for (int k = 0; k < j; ++k) pivot -= m[j][k] * m[j][k];
        if (!(pivot > 0.0)) return false;
        m[j][j] = std::sqrt(pivot);
        for (int i = j + 1; i < n_params; ++i) {
            double s = m[i][j];
            for (int k = 0; k < j; ++k) s -= m[i][k] * m[j][k];
            m[i][j] = s / m[j][j];
        }
    }
    return true;
}

void cholesky_solve(const double l[n_params][n_params], double x[n_params]) noexcept {
    for (int i = 0; i < n_params; ++i) {
        for (int k = 0; k < i; ++k) x[i] -= l[i][k] * x[k];
        x[i] /= l[i][i];
    }
    for (int i = n_params - 1; i >= 0; --i) {
        for (int k = i + 1; k < n_params; ++k) x[i] -= l[k][i] * x[k];
        x[i] /= l[i][i];
    }
}

// The parameters differ in scale (lengths and angles), so the system is
// solved with J'WJ scaled to a unit diagonal; a zero column keeps scale 1.
void unit_diagonal_scale(const double jtj[n_params][n_params], double scale[n_params]) noexcept {
    for (int a = 0; a < n_params; ++a) scale[a] = jtj[a][a] > 0.0 ? std::sqrt(jtj[a][a]) : 1.0;
}

// The damped step: (J'WJ + lambda diag(J'WJ)) step = -J'Wr. False when
// the damped matrix is not positive definite.
bool damped_step(const NormalEquations& eq, double lambda, double step[n_params]) noexcept {
    double scale[n_params];
    unit_diagonal_scale(eq.jtj, scale);
    double m[n_params][n_params];
    for (int a = 0; a < n_params; ++a) {
        for (int b = 0; b < n_params; ++b) m[a][b] = eq.jtj[a][b] / (scale[a] * scale[b]);
        m[a][a] += lambda;
        step[a] = -eq.jtr[a] / scale[a];
    }
    if (!cholesky(m)) return false;
    cholesky_solve(m, step);
    for (int a = 0; a < n_params; ++a) step[a] /= scale[a];
    return true;
}

// (J'WJ)^-1, row-major; false when it is singular.
bool inverse(const NormalEquations& eq, double out[n_params][n_params]) noexcept {
    double scale[n_params];
    unit_diagonal_scale(eq.jtj, scale);
    double m[n_params][n_params];
    for (int a = 0; a < n_params; ++a) {
        for (int b = 0; b < n_params; ++b) m[a][b] = eq.jtj[a][b] / (scale[a] * scale[b]);
    }
    if (!cholesky(m)) return false;
    for (int b = 0; b < n_params; ++b) {
        double column[n_params] = {};
        column[b] = 1.0;
        cholesky_solve(m, column);
        for (int a = 0; a < n_params; ++a) out[a][b] = column[a] / (scale[a] * scale[b]);
    }
    return true;
}

Circle3 moved(const Circle3& c, const double step[n_params]) noexcept {
    Circle3 out;
    const Vec3 shift = from_frame(c.axes, {step[0], step[1], step[2]});
    for (int k = 0; k < 3; ++k) out.center[k] = c.center[k] + shift[k];
    const Vec3 omega = from_frame(c.axes, {-step[4], step[3], 0.0});
    for (int a = 0; a < 3; ++a) out.axes[a] = rotated(c.axes[a], omega);
    out.radius = c.radius + step[5];
    return out;
}

struct Refined {
    Circle3 circle;
    NormalEquations at_end;  // J'WJ and cost at circle
    int n_iter = 0;
    bool converged = false;
};

// A known radius: the radius's row and column of J'WJ become those of the
// identity and its gradient 0, so that every step leaves it as it is and
// the inverse's other entries are those of the five free parameters.
void hold_radius(NormalEquations& eq) noexcept {
    for (int a = 0; a < n_params; ++a) eq.jtj[a][n_params - 1] = eq.jtj[n_params - 1][a] = 0.0;
    eq.jtj[n_params - 1][n_params - 1] = 1.0;
    eq.jtr[n_params - 1] = 0.0;
}

Refined refine(const FramePoints& pts, const Circle3& start, bool known_radius) {
    auto accumulate = [&](const Circle3& circle, NormalEquations& out) {
        accumulate_normal_equations(pts, circle, out);
        if (known_radius) hold_radius(out);
    };
    Refined best;
    best.circle = start;
    accumulate(start, best.at_end);
    double lambda = Lm::lambda_initial;
    while (best.n_iter < Fit3d::lm_max_iter) {
        // Converged when the undamped Gauss-Newton step promises to lower
        // the cost by at most lm_tol of it: g' (J'WJ)^-1 g with g = J'Wr.
        // Steps that small change the cost at its rounding, so testing them
        // by evaluation would only collect rejections.
        double newton[n_params];
        if (damped_step(best.at_end, 0.0, newton)) {
            double promised = 0.0;
            for (int a = 0; a < n_params; ++a) promised -= best.at_end.jtr[a] * newton[a];
            if (!(promised > Fit3d::lm_tol * best.at_end.cost)) {
                best.converged = true;
                break;
            }
        }
        double step[n_params];
        if (!damped_step(best.at_end, lambda, step)) {
            lambda *= Lm::lambda_up;
            if (lambda > Lm::lambda_max) break;
            continue;
        }
        const Circle3 trial = moved(best.circle, step);
        NormalEquations at_trial;
        accumulate(trial, at_trial);
        if (!(trial.radius > 0.0 && at_trial.cost < best.at_end.cost)) {
            lambda *= Lm::lambda_up;
            if (lambda > Lm::lambda_max) {
                // No step lowers the cost any more: a minimum to rounding.
                best.converged = true;
                break;
            }
            continue;
        }
        best.circle = trial;
        best.at_end = at_trial;
        ++best.n_iter;
        lambda = std::fmax(lambda * Lm::lambda_down, Lm::lambda_min);
    }
    return best;
}

// sqrt of a variance that rounding may have pushed just below 0; NaN stays NaN.
double sqrt_rounded(double variance) noexcept { return variance < 0.0 ? 0.0 : std::sqrt(variance); }

// A result without a circle: NaN values (as built), the status on both
// the 3-D and the in-plane result, and no inliers.
Fit3dResult& degenerate(Fit3dResult& result, Status status, std::uint8_t* inliers, std::ptrdiff_t n) noexcept {
    result.status = status;
    result.in_plane.status = status;
    result.in_plane.n_points = result.n_points;
    if (inliers) std::fill(inliers, inliers + n, std::uint8_t{0});
    return result;
}

// fit_3d of the points scaled by 2^-e (e may be 0), its results scaled back by 2^e.
Fit3dResult fit_3d_rescaled(const Points3& points, const double* weights, const Fit3dOptions& options,
                            Workspace3d& work, std::uint8_t* inliers, int e) {
    counted_resize(work.scaled, static_cast<std::size_t>(3 * points.n), work.plane.watch);
    double* xyz = work.scaled.data();
    for (std::ptrdiff_t i = 0; i < points.n; ++i) {
        // Rows of zero weight count for nothing: (0, 0, 0) keeps their squares finite.
        const bool counts = weight_of(weights, i) > 0.0;
        xyz[3 * i] = counts ? std::ldexp(points.xi(i), -e) : 0.0;
        xyz[3 * i + 1] = counts ? std::ldexp(points.yi(i), -e) : 0.0;
        xyz[3 * i + 2] = counts ? std::ldexp(points.zi(i), -e) : 0.0;
    }
    work.plane.watch.count(points.n);
    Fit3dOptions in_range = options;
    in_range.in_plane = scaled_options(options.in_plane, e);
    Fit3dResult result = fit_3d({xyz, xyz + 1, xyz + 2, points.n, 3}, weights, in_range, work, inliers);
    const bool had_circle = std::isfinite(result.radius);
    for (int k = 0; k < 3; ++k) {
        result.center[k] = std::ldexp(result.center[k], e);
        result.origin[k] = std::ldexp(result.origin[k], e);
        result.center_stderr[k] = std::ldexp(result.center_stderr[k], e);
    }
    result.radius = std::ldexp(result.radius, e);
    result.rms = std::ldexp(result.rms, e);
    result.plane_rms = std::ldexp(result.plane_rms, e);
    result.radius_stderr = std::ldexp(result.radius_stderr, e);
    scale_back(result.in_plane, e);
    // As fit() does: a circle is reported with finite values and finite
    // standard errors where they are defined (NaN below 4 points), its
    // in-plane fit's too.
    bool finite = std::isfinite(result.center[0]) && std::isfinite(result.center[1]) &&
                  std::isfinite(result.center[2]) && std::isfinite(result.radius) && std::isfinite(result.rms) &&
                  std::isfinite(result.plane_rms) && !std::isinf(result.radius_stderr) &&
                  (result.in_plane.status == Status::ok || result.in_plane.status == Status::max_iter);
    for (const double se : result.center_stderr) finite = finite && !std::isinf(se);
    finite = finite && std::isfinite(result.in_plane.rms);
    for (const double se : result.in_plane.stderr_) finite = finite && !std::isinf(se);
    if (had_circle && !finite) {
        // Beyond the double range: no finite circle to report.
        Fit3dResult none;
        none.n_points = result.n_points;
        return degenerate(none, Status::no_finite_minimum, inliers, points.n);
    }
    return result;
}

// fit_3d with the weights scaled by 2^-e (e even), the in-plane fit's
// sigma brought back; every other value is the same at any weights' level.
Fit3dResult fit_3d_reweighted(const Points3& points, const double* weights, const Fit3dOptions& options,
                              Workspace3d& work, std::uint8_t* inliers, int e) {
    const double* scaled = scaled_weights(weights, points.n, e, work.weights);
    Fit3dOptions in_range = options;
    in_range.in_plane = weight_scaled_options(options.in_plane, e);
    Fit3dResult result = fit_3d(points, scaled, in_range, work, inliers);
    weight_scale_back(result.in_plane, e);
    return result;
}

}  // namespace

void symmetric_eigen_3x3(const double a_in[9], double values[3], double vectors[9]) noexcept {
    double a[3][3];
    double v[3][3] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
    double norm_sq = 0.0;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            a[i][j] = a_in[3 * i + j];
            norm_sq += a[i][j] * a[i][j];
        }
    }
    const double negligible = Fit3d::jacobi_negligible * std::sqrt(norm_sq);
    constexpr int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (int sweep = 0; sweep < Fit3d::jacobi_max_sweeps; ++sweep) {
        bool rotated_any = false;
        for (const auto& pair : pairs) {
            const int p = pair[0];
            const int q = pair[1];
            if (!(std::fabs(a[p][q]) > negligible)) continue;
            rotated_any = true;
            // The rotation that zeroes a[p][q], by its smaller angle
            // (|t| <= 1), which keeps the rest of the matrix as it was
            // (Golub and Van Loan, Algorithm 8.5.1). Where theta^2 would
            // overflow, t = 1 / (2 theta) to rounding.
            const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
            const double size = std::fabs(theta);
            const double t = std::copysign(1.0, theta) /
                             (size < Fit3d::jacobi_theta_large ? size + std::sqrt(theta * theta + 1.0) : 2.0 * size);
            const double c = 1.0 / std::sqrt(t * t + 1.0);
            const double s = t * c;
            for (int k = 0; k < 3; ++k) {
                const double akp = a[k][p];
                const double akq = a[k][q];
                a[k][p] = c * akp - s * akq;
                a[k][q] = s * akp + c * akq;
            }
            for (int k = 0; k < 3; ++k) {
                const double apk = a[p][k];
                const double aqk = a[q][k];
                a[p][k] = c * apk - s * aqk;
                a[q][k] = s * apk + c * aqk;
            }
            a[p][q] = 0.0;
            a[q][p] = 0.0;
            for (int k = 0; k < 3; ++k) {
                const double vkp = v[k][p];
                const double vkq = v[k][q];
                v[k][p] = c * vkp - s * vkq;
                v[k][q] = s * vkp + c * vkq;
            }
        }
        if (!rotated_any) break;
    }
    int order[3] = {0, 1, 2};
    std::sort(order, order + 3, [&](int i, int j) { return a[i][i] < a[j][j]; });
    for (int k = 0; k < 3; ++k) {
        values[k] = a[order[k]][order[k]];
        for (int m = 0; m < 3; ++m) vectors[3 * k + m] = v[m][order[k]];
    }
}

std::ptrdiff_t first_nonfinite(const Points3& points) noexcept {
    for (std::ptrdiff_t i = 0; i < points.n; ++i) {
        // x - x is 0 for finite x and NaN for NaN or infinity: one test for each.
        if (!(points.xi(i) - points.xi(i) == 0.0 && points.yi(i) - points.yi(i) == 0.0 &&
              points.zi(i) - points.zi(i) == 0.0)) {
            return i;
        }
    }
    return -1;
}

namespace {

// The points' best plane: its frame (u along the largest spread, v, and the
// normal) about the weighted centroid, which is anchor + mean.
struct Plane {
    Vec3 anchor;
    Vec3 mean;
    Vec3 origin;
    Vec3 frame[3];
    double total = 0.0;
    std::int64_t count = 0;
};

// The plane from the first pass's sums; false when the points coincide.
bool plane_of(const ScatterSums<Pair>& lanes, const ScatterSums<double>& tail, double largest, Plane& plane) {
    plane.total = combine(lanes.total, tail.total);
    const Vec3 sum = {combine(lanes.sum[0], tail.sum[0]), combine(lanes.sum[1], tail.sum[1]),
                      combine(lanes.sum[2], tail.sum[2])};
    plane.mean = {sum[0] / plane.total, sum[1] / plane.total, sum[2] / plane.total};
    double scatter[9];
    constexpr int product_of[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            const int k = product_of[a][b];
            scatter[3 * a + b] = combine(lanes.products[k], tail.products[k]) - sum[a] * plane.mean[b];
        }
    }
    const double spread = std::sqrt(std::max(0.0, scatter[0] + scatter[4] + scatter[8]) / plane.total);
    if (!(spread > Degenerate::coincident_ratio * largest)) return false;
    for (int k = 0; k < 3; ++k) plane.origin[k] = plane.anchor[k] + plane.mean[k];

    double values[3];
    double vectors[9];
    symmetric_eigen_3x3(scatter, values, vectors);
    // The frame: normal = the smallest eigenvector, u = the largest made
    // exactly orthogonal to it, v = normal x u.
    const Vec3 normal = oriented(normalized({vectors[0], vectors[1], vectors[2]}));
    const Vec3 axis_u = oriented(orthonormalized({vectors[6], vectors[7], vectors[8]}, normal));
    plane.frame[0] = axis_u;
    plane.frame[1] = cross(normal, axis_u);
    plane.frame[2] = normal;
    return true;
}

// The weighted second moments of the points in the plane's frame.
struct Spread {
    double along_u = 0.0;
    double along_v = 0.0;
    double off_axis = 0.0;  // from the principal axis: v^2 + h^2
};

// Pass 2: the points in the plane's frame into uvh, (n, 3), and their spread,
// for the collinearity test on distances from the principal axis (the
// smaller eigenvalues as computed by any eigensolver carry rounding of the
// largest one).
Spread to_frame(const Points3& points, const double* weights, const Plane& plane, double* uvh, Watch& watch) {
    Spread s;
    const Vec3& a = plane.anchor;
    const Vec3& mean = plane.mean;
    const Vec3* frame = plane.frame;
    counted_loop(points.n, watch, [&](std::ptrdiff_t i) {
        const Vec3 d = {points.xi(i) - a[0] - mean[0], points.yi(i) - a[1] - mean[1], points.zi(i) - a[2] - mean[2]};
        const double u = dot(d, frame[0]);
        const double v = dot(d, frame[1]);
        const double h = dot(d, frame[2]);
        uvh[3 * i] = u;
        uvh[3 * i + 1] = v;
        uvh[3 * i + 2] = h;
        const double w = weight_of(weights, i);
        if (!(w > 0.0)) return;
        s.along_u += w * u * u;
        s.along_v += w * v * v;
        s.off_axis += w * (v * v + h * h);
    });
    return s;
}

// The circle in space refined from the in-plane one, in the plane's frame.
struct InSpace {
    Circle3 start;
    Circle3 circle;
    DistanceSums at_start;
    DistanceSums sums;
    bool refined = false;
    Refined lm;
    double inv[n_params][n_params] = {};
};

// Refines the in-plane circle in space (when asked), kept only when it is
// never worse than the start by the same sums that rms reports. An end
// whose J'WJ is singular to working precision (an arc so flat that its
// points all but share one direction from the center) is not one the
// points determine, and has no standard errors: the start stays, with its
// errors from the in-plane fit, which takes them in the arc's own frame.
void refine_in_space(const FramePoints& pts, const FitResult& flat, const Fit3dOptions& options, std::int64_t count,
                     Fit3dResult& result, InSpace& s) {
    s.start.center = {flat.center[0], flat.center[1], 0.0};
    s.start.radius = flat.radius;
    const int shift = distance_shift(s.start.radius);
    s.at_start = distance_sums(pts, s.start, shift);
    s.circle = s.start;
    s.sums = s.at_start;
    if (!options.refine_3d) return;
    const bool known_radius = options.in_plane.radius > 0.0;
    s.lm = refine(pts, s.start, known_radius);
    const DistanceSums at_end = distance_sums(pts, s.lm.circle, shift);
    // Its cost, unscaled, must be finite too: its standard errors come from it.
    const bool determined = count <= 3 || inverse(s.lm.at_end, s.inv);
    if (at_end.squared <= s.at_start.squared && determined && std::isfinite(s.lm.at_end.cost)) {
        s.circle = s.lm.circle;
        s.sums = at_end;
        s.refined = true;
    }
    result.n_iter_3d = s.lm.n_iter;
    if (!s.lm.converged) result.status = Status::max_iter;
}

// Lift: the circle from the plane's frame to the caller's coordinates.
// Returns the circle's axes in the caller's coordinates.
void lift(const Plane& plane, const InSpace& s, Fit3dResult& result, Vec3 axes[3]) {
    for (int a = 0; a < 3; ++a) axes[a] = from_frame(plane.frame, s.circle.axes[a]);
    const Vec3 out_normal = oriented(normalized(axes[2]));
    const Vec3 out_u = oriented(orthonormalized(axes[0], out_normal));
    const Vec3 out_v = cross(out_normal, out_u);
    const Vec3 lifted = from_frame(plane.frame, s.circle.center);
    for (int k = 0; k < 3; ++k) {
        result.center[k] = plane.origin[k] + lifted[k];
        result.normal[k] = out_normal[k];
        result.basis[k] = out_u[k];
        result.basis[3 + k] = out_v[k];
    }
    result.radius = s.circle.radius;
    result.rms = s.sums.rms(plane.total);
    result.plane_rms = std::sqrt(s.sums.height / plane.total);
    // The in-plane fit in the plane coordinates p . u, p . v of its frame
    // (not about the centroid), so points @ basis.T reproduce them.
    result.in_plane.center[0] += dot(plane.origin, plane.frame[0]);
    result.in_plane.center[1] += dot(plane.origin, plane.frame[1]);
}

// First-order standard errors from the refinement's own J'WJ at its end:
// each point has two residuals, so 2 n - 6 degrees of freedom (2 n - 5 with
// a known radius, whose standard error is 0).
void refined_stderr(const InSpace& s, const Vec3 axes[3], bool known_radius, std::int64_t count,
                    Fit3dResult& result) {
    const int free = known_radius ? n_params - 1 : n_params;
    const double variance = s.lm.at_end.cost / static_cast<double>(2 * count - free);
    for (int m = 0; m < 3; ++m) {
        double c = 0.0;
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) c += s.inv[a][b] * axes[a][m] * axes[b][m];
        }
        result.center_stderr[m] = sqrt_rounded(variance * c);
    }
    result.normal_stderr = sqrt_rounded(variance * (s.inv[3][3] + s.inv[4][4]));
    result.radius_stderr = known_radius ? 0.0 : sqrt_rounded(variance * s.inv[5][5]);
}

// First-order standard errors of the start: the plane and the in-plane
// circle are independent to first order. The plane h = h0 + t_u u + t_v v
// fitted by least squares about the centroid has var h0 = s^2 / sum w,
// var t_u = s^2 / sum w u^2, var t_v = s^2 / sum w v^2 (u and v are
// uncorrelated: eigenvectors), with s^2 = sum w h^2 / (n - 3). The normal
// tilts by (t_u, t_v); the center's height moves by h0 + t_u c_u + t_v c_v.
void plane_stderr(const Plane& plane, const InSpace& s, const Spread& spread, const FitResult& flat,
                  Fit3dResult& result) {
    const Vec3* frame = plane.frame;
    const double total = plane.total;
    const double height_var = s.at_start.height / static_cast<double>(plane.count - 3);
    const double tilt_u = height_var / spread.along_u;
    const double tilt_v = height_var / spread.along_v;
    result.normal_stderr = std::sqrt(tilt_u + tilt_v);
    const double cu = s.start.center[0];
    const double cv = s.start.center[1];
    const double center_height_var = height_var / total + cu * cu * tilt_u + cv * cv * tilt_v;
    // The same sum of variances with each term a standard deviation scaled
    // by the largest, for a circle so large (a known radius of 1e300 about
    // points of size 1) that its variances overflow: its in-plane standard
    // errors and their correlation are finite where its covariance is not.
    auto far_stderr = [&](int m) {
        const double a = flat.stderr_[0] * frame[0][m];
        const double b = flat.stderr_[1] * frame[1][m];
        const double f = std::fabs(frame[2][m]);
        const double h0 = std::sqrt(height_var / total) * f;
        const double hu = std::fabs(cu) * std::sqrt(tilt_u) * f;
        const double hv = std::fabs(cv) * std::sqrt(tilt_v) * f;
        const double big = std::max({std::fabs(a), std::fabs(b), h0, hu, hv});
        if (!(big > 0.0 && big < std::numeric_limits<double>::infinity())) return big;
        const double x = a / big;
        const double y = b / big;
        return big * sqrt_rounded(x * x + 2.0 * flat.corr[0] * x * y + y * y + (h0 / big) * (h0 / big) +
                                  (hu / big) * (hu / big) + (hv / big) * (hv / big));
    };
    for (int m = 0; m < 3; ++m) {
        const double in_plane_var = flat.cov[0] * frame[0][m] * frame[0][m] +
                                    2.0 * flat.cov[1] * frame[0][m] * frame[1][m] +
                                    flat.cov[4] * frame[1][m] * frame[1][m];
        result.center_stderr[m] = sqrt_rounded(in_plane_var + center_height_var * frame[2][m] * frame[2][m]);
        if (!std::isfinite(result.center_stderr[m])) result.center_stderr[m] = far_stderr(m);
    }
    result.radius_stderr = flat.stderr_[2];
}

}  // namespace

// The stages: the plane (pass 1: centroid and scatter), the points in its
// frame (pass 2), the circle in the plane, its refinement in space, the lift
// back to the caller's coordinates and the standard errors.
Fit3dResult fit_3d(const Points3& points, const double* weights, const Fit3dOptions& options,
                   Workspace3d& work, std::uint8_t* inliers) {
    Fit3dResult result;
    const std::ptrdiff_t n = points.n;

    // Pass 1: centroid and scatter about the first point that counts, so
    // that data far from the origin keeps its digits.
    std::ptrdiff_t first = 0;
    while (first < n && !(weight_of(weights, first) > 0.0)) ++first;
    Plane plane;
    plane.anchor = first < n ? Vec3{points.xi(first), points.yi(first), points.zi(first)} : Vec3{};
    ScatterSums<Pair> lanes;
    ScatterSums<double> tail;
    for_points3(points, first, weights, ScatterKernel{plane.anchor}, lanes, tail, work.plane.watch);
    plane.count = static_cast<std::int64_t>(combine(lanes.count, tail.count));
    result.n_points = plane.count;
    if (plane.count < 3) return degenerate(result, Status::too_few_points, inliers, n);
    // Weights far from 1 would over- or underflow in the scatter and its squares.
    const int we = weight_rescale_exponent(larger(larger(lanes.heavy[0], lanes.heavy[1]), tail.heavy));
    if (we != 0) return fit_3d_reweighted(points, weights, options, work, inliers, we);
    const double largest = larger(larger(lanes.big[0], lanes.big[1]), tail.big);
    // Far from the safe range the scatter's squares (and the eigensolver's
    // squares of those) would over- or underflow.
    const int e = rescale_exponent(largest);
    if (e != 0 || dropped_far(larger(larger(lanes.all[0], lanes.all[1]), tail.all), largest)) {
        return fit_3d_rescaled(points, weights, options, work, inliers, e);
    }
    if (!plane_of(lanes, tail, largest, plane)) return degenerate(result, Status::coincident, inliers, n);

    counted_resize(work.uvh, static_cast<std::size_t>(3 * n), work.plane.watch);
    double* uvh = work.uvh.data();
    const Spread spread = to_frame(points, weights, plane, uvh, work.plane.watch);
    if (!(spread.off_axis > Degenerate::collinear_ratio * spread.along_u)) {
        return degenerate(result, Status::collinear, inliers, n);
    }

    const Points in_plane{uvh, uvh + 1, n, 3};
    result.in_plane = fit(in_plane, weights, options.in_plane, work.plane, inliers);
    const FitResult& flat = result.in_plane;
    result.status = flat.status;
    if (flat.status != Status::ok && flat.status != Status::max_iter) return result;
    if (options.want_arc) {
        result.in_plane_arc = arc_coverage(in_plane, weights, nullptr, flat.center[0], flat.center[1], work.plane);
    }

    InSpace s;
    refine_in_space(FramePoints{uvh, weights, n, &work.plane.watch}, flat, options, plane.count, result, s);
    Vec3 axes[3];
    lift(plane, s, result, axes);
    if (plane.count <= 3) return result;
    if (s.refined) {
        refined_stderr(s, axes, options.in_plane.radius > 0.0, plane.count, result);
    } else {
        plane_stderr(plane, s, spread, flat, result);
    }
    return result;
}

}  // namespace quirvel::circles
