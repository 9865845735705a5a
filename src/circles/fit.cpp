// One circle fit: the degenerate rules, the algebraic family, the geometric
// fit with its fallback, robust losses, and the result's statistics.
#include <algorithm>
#include <bit>
#include <cmath>
#include <new>
#include <optional>
#include <type_traits>

#include "algebraic.hpp"
#include "algebraic4.hpp"
#include "core.hpp"
#include "lm.hpp"
#include "losses.hpp"
#include "passes.hpp"
#include "scaling.hpp"
#include "settings.hpp"
#include "wide.hpp"

namespace quirvel::circles {

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
// The (a, b, R) runs add the second-order term of the Hessian (sum of
// omega d d'') to J'WJ: on short noisy arcs the minimum lies in a flat,
// curved valley where Gauss-Newton converges only linearly (twice the
// passes, and some runs out of max_iter); with the term the steps are
// Newton's and converge quadratically. The damping keeps them safe far out.
constexpr bool kNewton = true;

// ---- Dispatch of the templated passes on the run-time choices ----------------

Normal eval_circle(const Frame& f, const double* p, const LossScale& ls) {
    if (!ls.robust() && wide_passes()) return circle_pass_wide(f, p, true, nullptr);
    if (f.weights != nullptr) return ls.robust() ? circle_pass<true, true>(f, p, ls) : circle_pass<true, false>(f, p, ls);
    return ls.robust() ? circle_pass<false, true>(f, p, ls) : circle_pass<false, false>(f, p, ls);
}

// The statistics at a fitted circle, without what a step would need.
Normal eval_statistics(const Frame& f, const double* p, const LossScale& ls) {
    if (!ls.robust() && wide_passes()) return circle_pass_wide(f, p, false, nullptr);
    if (f.weights != nullptr) {
        return ls.robust() ? circle_pass<true, true, false>(f, p, ls) : circle_pass<true, false, false>(f, p, ls);
    }
    return ls.robust() ? circle_pass<false, true, false>(f, p, ls) : circle_pass<false, false, false>(f, p, ls);
}

// The same, the points' pseudo-angles about p going into `arc` on the way.
Normal eval_statistics(const Frame& f, const double* p, const LossScale& ls, ArcScan& arc) {
    if (!ls.robust() && wide_passes()) return circle_pass_wide(f, p, false, &arc);
    if (f.weights != nullptr) {
        return ls.robust() ? circle_pass<true, true, false, true>(f, p, ls, &arc)
                           : circle_pass<true, false, false, true>(f, p, ls, &arc);
    }
    return ls.robust() ? circle_pass<false, true, false, true>(f, p, ls, &arc)
                       : circle_pass<false, false, false, true>(f, p, ls, &arc);
}

bool eval_chernov_lesort(const Frame& f, const double* q, const LossScale& ls, Normal& out) {
    if (f.weights != nullptr) {
        return ls.robust() ? chernov_lesort_pass<true, true>(f, q, ls, out)
                           : chernov_lesort_pass<true, false>(f, q, ls, out);
    }
    return ls.robust() ? chernov_lesort_pass<false, true>(f, q, ls, out) : chernov_lesort_pass<false, false>(f, q, ls, out);
}

Moments eval_moments(const Frame& f, const double* omega, double wsum) {
    const bool weighted = f.weights != nullptr || omega != nullptr;
    if (wide_passes()) return moments_pass_wide(f, omega, wsum, weighted);
    return (f.weights != nullptr || omega != nullptr) ? moments_pass<true>(f, omega, wsum)
                                                       : moments_pass<false>(f, omega, wsum);
}

// ---- Robust scale ---------------------------------------------------------------

// The median of values[0..m), reordering them; the mean of the two middle
// values when m is even.
double median_of(double* values, std::size_t m, Watch& watch) {
    const std::size_t half = m / 2;
    counted_nth_element(values, values + half, values + m, watch);
    const double upper = values[half];
    if (m % 2 == 1) return upper;
    const double lower = *std::max_element(values, values + half);
    watch.count(static_cast<std::int64_t>(half));
    return 0.5 * (lower + upper);
}

// tuning * 1.4826 * MAD of the standardised residuals sqrt(w) d at the
// circle p (scaled units); 0 when the MAD is 0.
double mad_scale(const Frame& f, const double* p, Loss loss, Workspace& work) {
    const Points& pts = f.points;
    counted_resize(work.a, static_cast<std::size_t>(pts.n), *f.watch);
    std::size_t m = 0;
    counted_loop(pts.n, *f.watch, [&](std::ptrdiff_t i) {
        const double u = (pts.xi(i) - f.mx) * f.k - p[0];
        const double v = (pts.yi(i) - f.my) * f.k - p[1];
        const double d = std::sqrt(u * u + v * v) - p[2];
        if (f.weights == nullptr) {
            work.a[m++] = d;
        } else if (f.weights[i] > 0.0) {
            work.a[m++] = std::sqrt(f.weights[i]) * d;
        }
    });
    if (m == 0) return 0.0;
    double* r = work.a.data();
    const double centre = median_of(r, m, *f.watch);
    counted_loop(static_cast<std::ptrdiff_t>(m), *f.watch, [&](std::ptrdiff_t i) { r[i] = std::fabs(r[i] - centre); });
    return loss_tuning(loss) * Losses::mad_to_sigma * median_of(r, m, *f.watch);
}

// ---- Results --------------------------------------------------------------------

FitResult degenerate(Status status, std::int64_t n_points) {
    FitResult out;
    out.status = status;
    out.n_points = n_points;
    out.converged = false;
    return out;
}

// sum omega (d / unit)^2 at the circle p (scaled units), with unit the power
// of two at or above the largest |d| of a point that counts: the statistics
// of a circle whose residuals' squares overflow (a given radius or a start
// far beyond the points' spread), computed on scaled values. omega is the
// fit's, as circle_pass forms it; NaN when the residuals are not finite.
double scaled_wd2(const Frame& f, const double* p, const LossScale& ls, double& unit) {
    const Points& pts = f.points;
    const auto residual = [&](std::ptrdiff_t i) {
        const double u = (pts.xi(i) - f.mx) * f.k - p[0];
        const double v = (pts.yi(i) - f.my) * f.k - p[1];
        return std::hypot(u, v) - p[2];
    };
    double largest = 0.0;
    for (std::ptrdiff_t i = 0; i < pts.n; ++i) {
        if (f.weights != nullptr && !(f.weights[i] > 0.0)) continue;
        largest = std::fmax(largest, std::fabs(residual(i)));
    }
    if (!(largest > 0.0) || !std::isfinite(largest)) return kNan;
    int exponent = 0;
    std::frexp(largest, &exponent);
    unit = std::ldexp(1.0, exponent);
    double sum = 0.0;
    for (std::ptrdiff_t i = 0; i < pts.n; ++i) {
        const double w = f.weights != nullptr ? f.weights[i] : 1.0;
        if (!(w > 0.0)) continue;
        const double d = residual(i);
        double om = w;
        if (ls.robust()) om = w * loss_value(ls.loss, w * d * d * ls.inv_c2).slope;
        const double q = d / unit;
        sum += om * q * q;
    }
    return sum;
}

// The inverse of J'WJ at the circle p (scaled units; P = 3, or 2 with the
// radius given), row-major P x P, from sums taken in the frame of the
// points' mean direction m from the center (n its normal): each direction
// c is (1 - e) m + t n, with t = c . n and e = 1 - c . m = t^2 / (1 + c . m).
// On an arc so flat that the directions all but coincide, J'WJ formed from
// them loses its smallest eigenvalue to rounding (it falls as the fourth
// power of the arc's angle); t and e keep their digits, and centred on their
// means they give that eigenvalue's Schur complement, 2 x 2, directly.
// False when it is singular even so (the points all lie in one direction).
bool invert_in_arc_frame(const Frame& f, const double* p, const LossScale& ls, int P, double* inverse) {
    const Points& pts = f.points;
    struct Direction {
        double om = 0.0, t = 0.0, e = 0.0;
    };
    const auto direction = [&](std::ptrdiff_t i, const double* m) {
        Direction out;
        const double w = f.weights != nullptr ? f.weights[i] : 1.0;
        if (!(w > 0.0)) return out;
        const double u = (pts.xi(i) - f.mx) * f.k - p[0];
        const double v = (pts.yi(i) - f.my) * f.k - p[1];
        const double r = std::hypot(u, v);
        out.om = w;
        if (ls.robust()) {
            const double d = r - p[2];
            out.om = w * loss_value(ls.loss, w * d * d * ls.inv_c2).slope;
        }
        if (!(r > 0.0)) {
            out.e = 1.0;   // a point on the center adds no direction, as in circle_pass
            return out;
        }
        const double c = (u * m[0] + v * m[1]) / r;
        out.t = (v * m[0] - u * m[1]) / r;
        out.e = c > 0.0 ? out.t * out.t / (1.0 + c) : 1.0 - c;
        return out;
    };
    // The mean direction, then the means of t and e, then the centred sums.
    double sum_c[2] = {0.0, 0.0};
    for (std::ptrdiff_t i = 0; i < pts.n; ++i) {
        const double axis[2] = {1.0, 0.0};
        const Direction d = direction(i, axis);
        sum_c[0] += d.om * (1.0 - d.e);
        sum_c[1] += d.om * d.t;
    }
    const double length = std::hypot(sum_c[0], sum_c[1]);
    if (!(length > 0.0) || !std::isfinite(length)) return false;
    const double m[2] = {sum_c[0] / length, sum_c[1] / length};
    double W = 0.0, st = 0.0, se = 0.0;
    for (std::ptrdiff_t i = 0; i < pts.n; ++i) {
        const Direction d = direction(i, m);
        W += d.om;
        st += d.om * d.t;
        se += d.om * d.e;
    }
    if (!(W > 0.0)) return false;
    const double tbar = st / W, ebar = se / W;
    double a = 0.0, b = 0.0, c = 0.0;   // in (m, n): the 2 x 2 [[a, b], [b, c]]
    for (std::ptrdiff_t i = 0; i < pts.n; ++i) {
        const Direction d = direction(i, m);
        // Centred on the means for P = 3 (the Schur complement of the
        // radius); the plain moments of c for P = 2.
        const double dm = P == 3 ? ebar - d.e : 1.0 - d.e;
        const double dn = P == 3 ? d.t - tbar : d.t;
        a += d.om * dm * dm;
        b += d.om * dm * dn;
        c += d.om * dn * dn;
    }
    const double det = a * c - b * b;
    if (!(det > 0.0) || !std::isfinite(det)) return false;
    // The inverse of the 2 x 2 in (m, n), turned back to (x, y) by Q = [m n].
    const double i_mm = c / det, i_mn = -b / det, i_nn = a / det;
    const double n[2] = {-m[1], m[0]};
    double block[2][2];
    for (int r = 0; r < 2; ++r) {
        const double qr[2] = {m[r], n[r]};
        for (int s = 0; s < 2; ++s) {
            const double qs[2] = {m[s], n[s]};
            block[r][s] = qr[0] * (i_mm * qs[0] + i_mn * qs[1]) + qr[1] * (i_mn * qs[0] + i_nn * qs[1]);
        }
    }
    for (int r = 0; r < 2; ++r) {
        for (int s = 0; s < 2; ++s) inverse[r * P + s] = block[r][s];
    }
    if (P == 3) {
        // J = -(c, 1): the radius's row is -S^-1 cbar, its corner 1/W + cbar' S^-1 cbar,
        // with cbar the mean direction, (1 - ebar, tbar) in (m, n).
        const double cbar_mn[2] = {1.0 - ebar, tbar};
        const double cbar[2] = {cbar_mn[0] * m[0] + cbar_mn[1] * n[0], cbar_mn[0] * m[1] + cbar_mn[1] * n[1]};
        double corner = 1.0 / W;
        for (int r = 0; r < 2; ++r) {
            const double row = block[r][0] * cbar[0] + block[r][1] * cbar[1];
            inverse[r * 3 + 2] = -row;
            inverse[2 * 3 + r] = -row;
            corner += cbar[r] * row;
        }
        inverse[8] = corner;
    }
    for (int j = 0; j < P * P; ++j) {
        if (!std::isfinite(inverse[j])) return false;
    }
    return true;
}

// Fills the circle and its statistics from the evaluation `at` at the
// fitted circle p (scaled units); P = 2 when the radius was given. False
// when there are more than P points but the normal matrix is singular (in
// the arc's own frame too), so that cov and stderr stay NaN.
// given: the inverse of at.h (P = 3) and whether invert_normal found it,
// when the caller has it already (four fits at once, for a batch, which
// reports no correlations: corr is left out); null: found here.
struct GivenInverse {
    const double* inverse;
    bool ok;
};

// P a constant, so that the loops over the parameters unroll.
template <int P>
bool fill_statistics(FitResult& out, const Frame& f, const double* p, const Normal& at, const LossScale& ls,
                     std::int64_t n_eff, bool want_cov, const GivenInverse* given) {
    out.center[0] = f.mx + p[0] * f.s;
    out.center[1] = f.my + p[1] * f.s;
    out.radius = p[2] * f.s;
    // wd2 in units of unit^2 (unit 1 unless its squares overflow).
    double wd2 = at.wd2, unit = 1.0;
    if (!std::isfinite(wd2)) wd2 = scaled_wd2(f, p, ls, unit);
    out.rms = std::sqrt(wd2 / at.wsum) * unit * f.s;
    if (n_eff <= P) return true;   // sigma, cov and stderr stay NaN
    const double sigma = std::sqrt(wd2 / static_cast<double>(n_eff - P)) * unit * f.s;
    out.sigma = sigma;
    double inverse[9];
    // The inverse of a positive definite matrix has a positive diagonal; one
    // that does not is rounding's, of a matrix singular to working precision.
    const auto usable = [&] {
        for (int i = 0; i < P; ++i) {
            if (!(inverse[i * P + i] > 0.0)) return false;
        }
        return true;
    };
    bool ok = false;
    if (given != nullptr) {
        ok = given->ok;
        std::copy(given->inverse, given->inverse + 9, inverse);
    } else {
        ok = P == 3 ? invert_normal<3>(at.h, inverse) : invert_normal<2>(at.h, inverse);
    }
    if (!(ok && usable()) && !(invert_in_arc_frame(f, p, ls, P, inverse) && usable())) return false;
    const double s2 = sigma * sigma;
    // A sigma whose square leaves the normal range still has standard errors
    // in range: they are taken as sigma times the root, and the covariance
    // as sigma times the inverse times sigma (it may still be beyond the range).
    const bool wide = s2 != 0.0 && !std::isnormal(s2);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double value = 0.0;
            if (i < P && j < P) value = wide ? sigma * inverse[i * P + j] * sigma : s2 * inverse[i * P + j];
            if (want_cov) out.cov[i * 3 + j] = value;
        }
        double se = 0.0;
        if (i < P) se = wide ? sigma * std::sqrt(inverse[i * P + i]) : std::sqrt(s2 * inverse[i * P + i]);
        out.stderr_[i] = se;
    }
    if (given != nullptr) return true;
    constexpr int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (int k = 0; k < 3; ++k) {
        const int i = pairs[k][0], j = pairs[k][1];
        out.corr[k] = j < P ? inverse[i * P + j] / std::sqrt(inverse[i * P + i] * inverse[j * P + j]) : 0.0;
    }
    return true;
}

// Tukey's inliers: a positive final weight.
void fill_inliers(const Frame& f, const double* p, const LossScale& ls, std::uint8_t* inliers) {
    const Points& pts = f.points;
    counted_loop(pts.n, *f.watch, [&](std::ptrdiff_t i) {
        const double u = (pts.xi(i) - f.mx) * f.k - p[0];
        const double v = (pts.yi(i) - f.my) * f.k - p[1];
        const double d = std::sqrt(u * u + v * v) - p[2];
        const double w = f.weights != nullptr ? f.weights[i] : 1.0;
        const bool in = w > 0.0 && (!ls.robust() || w * d * d * ls.inv_c2 < 1.0);
        inliers[i] = in ? 1 : 0;
    });
}

bool finite3(const double* p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// Sets `into` to what make() returns, made where `into` lies. Assigned, a
// pass's result would be copied from a temporary, and the copy's wide
// loads would wait on the narrow stores that had just written it: a stall
// a small group pays at every pass.
template <class T, class Make>
void make_in_place(T& into, Make&& make) {
    static_assert(std::is_trivially_destructible_v<T>);
    ::new (static_cast<void*>(&into)) T(make());
}

// ---- The fit ------------------------------------------------------------------

class Fitter {
public:
    Fitter(const Points& points, const double* weights, const FitOptions& options, Workspace& work,
           std::uint8_t* inliers)
        : options_(options), work_(work), inliers_(inliers) {
        frame_.points = points;
        frame_.weights = weights;
        frame_.watch = &work.watch;
    }

    // Passes over the points (reads of all of them), unweighted: one for the
    // totals and the moments (a second, centred one only when the pilot
    // point lies far out: pilot_moments), then an algebraic fit one for its
    // statistics at the circle, and a geometric one one per LM trial (the
    // seed's evaluation included; the end's statistics come from the last
    // accepted trial); the collinearity test adds one only for nearly
    // collinear points. Weighted: the totals, the centred moments, then as
    // unweighted. The arc of the points (want_arc) comes with an algebraic
    // fit's statistics pass; a geometric fit reads them once more for it.
    // Either reads them again when an arc bucket must be split (many points
    // spread evenly).
    FitResult run() {
        FitResult early;
        if (!prepare(early)) return early;
        FitResult out = options_.method == Method::geometric ? geometric() : algebraic();
        conclude(out);
        return out;
    }

    // The fit up to its method: the totals, the frame, the moments and the
    // degenerate rules. False, with `early` the fit's result, when it ends
    // there (or ran as a rescaled fit of its own).
    bool prepare(FitResult& early) {
        PilotMeans pilot;
        const bool unweighted = frame_.weights == nullptr;
        const Totals t = unweighted ? (wide_passes() ? pilot_pass_wide(frame_.points, pilot, work_.watch)
                                                     : pilot_pass(frame_.points, pilot, work_.watch))
                                    : totals_pass<true>(frame_.points, frame_.weights, work_.watch);
        n_points_ = t.count;
        if (t.count < 3) return ended(early, degenerate(Status::too_few_points, t.count));
        // Weights far from 1 would over- or underflow in the sums below.
        const int we = weight_rescale_exponent(t.max_weight);
        if (we != 0) return ended(early, reweighted(we));
        // Far from the safe range the squares below would over- or underflow.
        const int e = rescale_exponent(t.max_abs);
        if (e != 0 || dropped_far(t.max_all, t.max_abs)) return ended(early, rescaled(e));
        if (!std::isfinite(t.mx) || !std::isfinite(t.my) || !std::isfinite(t.rough_spread)) {
            return ended(early, degenerate(Status::nonfinite, t.count));
        }
        if (!(t.rough_spread > 0.0)) return ended(early, degenerate(Status::coincident, t.count));
        frame_.mx = t.mx;
        frame_.my = t.my;
        const int exponent = binary_exponent(t.rough_spread);
        frame_.s = power_of_two(exponent);
        frame_.k = power_of_two(-exponent);
        wsum_ = t.wsum;

        if (!(unweighted && pilot_moments(frame_, t, pilot, moments_))) moments_ = eval_moments(frame_, nullptr, wsum_);
        const double mz = moments_.mz();
        // The counted points are finite here (their sums were), so moments
        // beyond the range come from a point so light and so far from the
        // weighted centroid (beyond ~1e77 spreads) that the weight lies, to
        // far below the coincident level, on one spot.
        if (!std::isfinite(mz) || !std::isfinite(moments_.mzz)) return ended(early, degenerate(Status::coincident, t.count));
        spread_ = std::sqrt(mz) * frame_.s;
        if (!(spread_ > 0.0) || spread_ < Degenerate::coincident_ratio * t.max_abs) {
            return ended(early, degenerate(Status::coincident, t.count));
        }
        max_abs_ = t.max_abs;
        if (collinear()) return ended(early, degenerate(Status::collinear, t.count));

        ls_.loss = options_.loss;
        mad_ = options_.loss != Loss::linear && !(options_.f_scale > 0.0);
        if (options_.loss != Loss::linear && options_.f_scale > 0.0) set_loss_scale(options_.f_scale * frame_.k);

        return true;
    }

    // What the fit adds to its method's result: the count, a given radius as
    // given, the arc and Tukey's inliers.
    void conclude(FitResult& out) {
        out.n_points = n_points_;
        report_given_radius(out);
        if (options_.want_arc && !arc_.has_value() && ends_with_circle(out)) {
            arc_.emplace(frame_.points.n, work_);
            if (frame_.weights != nullptr) {
                arc_pass<true>(frame_, final_p_, *arc_);
            } else {
                arc_pass<false>(frame_, final_p_, *arc_);
            }
        }
        if (arc_.has_value() && ends_with_circle(out)) {
            const ArcKernel again{frame_.mx, frame_.my, frame_.k, final_p_[0], final_p_[1], nullptr};
            out.arc = arc_->finish([&](std::ptrdiff_t begin, std::ptrdiff_t end, double* q) {
                again.rows(frame_, begin, end, q);
            });
            out.has_arc = true;
        }
        if (inliers_ != nullptr && options_.loss == Loss::tukey && std::isfinite(out.radius)) {
            fill_inliers(frame_, final_p_, ls_, inliers_);
        }
    }

    // One descent's outcome: its end (the best of its seed, its LM run and
    // its fallback), or a line when the fallback ran off to one with a lower
    // cost than every finite candidate.
    struct Descent {
        double p[3] = {kNan, kNan, kNan};
        Normal at;
        Status status = Status::ok;
        int n_iter = 0;
        std::uint8_t path = 0;
        bool circle = false;   // false: a line (at.cost is its cost) or nothing at all
        bool line = false;
        bool stalled = false;   // the end is the seed, which neither run improved on
    };

    // Four fits at once (fit_four) run an unweighted fit under the linear
    // loss, without its arc, a start or a given radius, in the steps below,
    // the algebra between them in lanes: prepare(), the solution from
    // moments(), statistics_at() its circle (an algebraic fit) or
    // descent_from() it (a geometric one), then finish_with() the inverse
    // of the last pass's J'WJ.
    const Moments& moments() const noexcept { return moments_; }

    // The statistics pass at the circle c (scaled units) into p and at, as
    // algebraic() takes it; false, with `out` the fit's result, when c is
    // no circle.
    bool statistics_at(const double* c, double* p, Normal& at, FitResult& out) {
        for (int j = 0; j < 3; ++j) p[j] = c[j];
        if (!bounded_circle(p)) {
            out = no_minimum(0, 0);
            conclude(out);
            return false;
        }
        make_in_place(at, [&] { return eval_statistics(frame_, p, ls_); });
        return true;
    }

    // The geometric fit's descent from the Hyper solution `sol` and its
    // circle c, as geometric() runs it under these options; false, with
    // `out` the fit's result, when it ends without a circle.
    bool descent_from(const AlgebraicSolution& sol, const ScaledCircle& c, Descent& best, FitResult& out) {
        double seed[3];
        double vec[4];
        const bool seed_is_circle = seed_of(sol, c, seed, vec);
        best = descend(seed, vec, seed_is_circle, 0, options_.max_iter);
        if (best.circle) return true;
        out = no_minimum(best.n_iter, best.path);
        conclude(out);
        return false;
    }

    void finish_with(const double* p, const Normal& at, Status status, int n_iter, std::uint8_t path,
                     const GivenInverse& given, FitResult& out) {
        out = FitResult{};
        finish_into(out, p, at, 3, status, n_iter, path, &given);
        conclude(out);
    }

private:
    static bool ended(FitResult& early, const FitResult& result) {
        early = result;
        return false;
    }

    static bool ends_with_circle(const FitResult& out) {
        return (out.status == Status::ok || out.status == Status::max_iter) && std::isfinite(out.center[0]) &&
               std::isfinite(out.center[1]);
    }

    // The same fit of the points scaled by 2^-e, its results scaled back.
    FitResult rescaled(int e) {
        const Points scaled = scaled_points(frame_.points, frame_.weights, e, work_.scaled, work_.watch);
        FitResult out = fit(scaled, frame_.weights, scaled_options(options_, e), work_, inliers_);
        scale_back(out, e);
        report_given_radius(out);
        return out;
    }

    // The same fit with the weights scaled by 2^-e, sigma brought back.
    FitResult reweighted(int e) {
        const double* weights = scaled_weights(frame_.weights, frame_.points.n, e, work_.weights);
        FitResult out = fit(frame_.points, weights, weight_scaled_options(options_, e), work_, inliers_);
        weight_scale_back(out, e);
        return out;
    }

    // A given radius is reported as given: scaled into the fit's units (and
    // back) it may have lost digits to underflow.
    void report_given_radius(FitResult& out) const {
        if (options_.radius > 0.0 && std::isfinite(out.radius)) out.radius = options_.radius;
    }

    // The scatter's smaller eigenvalue against the larger; the exact pass
    // runs only when the closed form cannot rule collinearity out.
    bool collinear() {
        const Moments& m = moments_;
        const double half = 0.5 * (m.mxx + m.myy);
        const double root = std::sqrt(0.25 * (m.mxx - m.myy) * (m.mxx - m.myy) + m.mxy * m.mxy);
        const double larger = half + root, smaller = half - root;
        const double rounding = Degenerate::collinear_rounding * max_abs_ * frame_.k;
        const double floor = larger_number(Degenerate::collinear_ratio * larger, rounding * rounding);
        if (smaller > Degenerate::collinear_prefilter * larger && smaller > 4.0 * floor) return false;
        const double angle = 0.5 * std::atan2(2.0 * m.mxy, m.mxx - m.myy);
        const double nx = -std::sin(angle), ny = std::cos(angle);
        const double exact = frame_.weights != nullptr
                                 ? axis_distance_pass<true>(frame_, m.cu, m.cv, nx, ny, wsum_)
                                 : axis_distance_pass<false>(frame_, m.cu, m.cv, nx, ny, wsum_);
        return exact <= floor;
    }

    double lambda_start() const { return ls_.robust() ? Lm::lambda_initial_robust : Lm::lambda_initial; }

    // A MAD of 0 (exact data) leaves no scale: the fit is the plain one,
    // so exact data stays exact.
    void drop_loss() {
        ls_.loss = Loss::linear;
        mad_ = false;
    }

    // The loss's scale C (scaled units), kept within the range where the fit
    // depends on it (settings.hpp, Losses): raised to the floor below it,
    // and the loss dropped above it, where it is least squares to rounding.
    void set_loss_scale(double scale) {
        if (!(scale <= std::ldexp(1.0, Losses::scale_max_exponent))) {
            drop_loss();
            return;
        }
        ls_.set_scale(std::fmax(scale, std::ldexp(1.0, Losses::scale_min_exponent)));
    }

    bool runaway(double radius, double limit) const { return !(radius * frame_.s <= limit * spread_); }

    // A circle p (scaled units) the fit can stand on: finite, with a radius
    // short of the bound beyond which the points fix no circle.
    bool bounded_circle(const double* p) const {
        return finite3(p) && !runaway(p[2], Degenerate::no_finite_minimum_radius);
    }

    // The result of a fit that found no circle, after n_iter iterations on `path`.
    FitResult no_minimum(int n_iter, std::uint8_t path) const {
        FitResult out = degenerate(Status::no_finite_minimum, n_points_);
        out.n_iter = n_iter;
        out.path = path;
        return out;
    }

    // Sets the robust scale from the residuals at p; false when the MAD is 0
    // (the scale is then left as it was).
    bool update_mad(const double* p) {
        const double scale = mad_scale(frame_, p, options_.loss, work_);
        if (!(scale > 0.0)) return false;
        set_loss_scale(scale);
        return true;
    }

    FitResult finish(const double* p, const Normal& at, int P, Status status, int n_iter, std::uint8_t path,
                     const GivenInverse* given = nullptr) {
        FitResult out;
        finish_into(out, p, at, P, status, n_iter, path, given);
        return out;
    }

    // finish() into `out`, which holds a fresh FitResult: a batch's result
    // is filled where it lies, not copied there from one just written (a
    // copy whose wide loads wait on the narrow stores that wrote it).
    void finish_into(FitResult& out, const double* p, const Normal& at, int P, Status status, int n_iter,
                     std::uint8_t path, const GivenInverse* given) {
        const std::int64_t n_eff = ls_.robust() ? at.count : n_points_;
        const bool determined = P == 3 ? fill_statistics<3>(out, frame_, p, at, ls_, n_eff, options_.want_cov, given)
                                       : fill_statistics<2>(out, frame_, p, at, ls_, n_eff, options_.want_cov, given);
        // A circle the points do not determine has no circle to report: a
        // robust loss whose weights leave fewer than 3 points (Tukey's with
        // every point beyond the scale) or rest on too few (a scale far
        // below the noise, where a point the circle passes through exactly
        // outweighs all others), or points that all lie in one direction
        // from the center (a circle so large against them that it is a
        // line through them to working precision). Weights that rest on no
        // more points than the circle has parameters, of more that count,
        // leave it through those points exactly: nothing else bears on it
        // (Tukey's on 4 points, one beyond the scale), and sigma is 0 / 0.
        const bool few = at.count < 3 || (at.count <= P && n_points_ > P);
        if ((ls_.robust() && few) || !determined) {
            out = degenerate(ls_.robust() ? Status::no_consensus : Status::no_finite_minimum, n_points_);
            out.n_iter = n_iter;
            out.path = path;
            return;
        }
        out.status = status;
        out.converged = status == Status::ok;
        out.n_iter = n_iter;
        out.path = path;
        for (int j = 0; j < 3; ++j) final_p_[j] = p[j];
    }

    // ---- kasa, pratt, taubin, hyper -------------------------------------------

    FitResult algebraic() {
        const Method method = options_.method;
        const AlgebraicSolution sol = solve_algebraic(method, moments_);
        const ScaledCircle c0 = algebraic_circle(sol, moments_);
        double p[3] = {c0.a, c0.b, c0.r};
        if (!bounded_circle(p)) {
            return no_minimum(0, 0);
        }
        // The root-finder's steps are no iterations of the fit: max_iter
        // counts the reweighting rounds of a robust loss only.
        int n_iter = 0;
        Status status = Status::ok;
        if (mad_ && !update_mad(p)) drop_loss();
        if (ls_.robust()) {
            status = Status::max_iter;
            counted_resize(work_.b, static_cast<std::size_t>(frame_.points.n), work_.watch);
            for (int iter = 1; iter <= options_.max_iter; ++iter) {
                n_iter = iter;
                if (!reweight(p)) break;
                const Moments m = moments_pass<true>(frame_, work_.b.data(), omega_sum_);
                const AlgebraicSolution s = solve_algebraic(method, m);
                const ScaledCircle c = algebraic_circle(s, m);
                const double next[3] = {c.a, c.b, c.r};
                if (!bounded_circle(next)) break;
                double step = 0.0, norm = 0.0;
                for (int j = 0; j < 3; ++j) {
                    step += (next[j] - p[j]) * (next[j] - p[j]);
                    norm += p[j] * p[j];
                    p[j] = next[j];
                }
                if (mad_ && iter <= Losses::mad_updates) {
                    update_mad(p);
                    continue;
                }
                if (std::sqrt(step) <= options_.tol * (std::sqrt(norm) + options_.tol)) {
                    status = Status::ok;
                    break;
                }
            }
        }
        if (!options_.want_arc) return finish(p, eval_statistics(frame_, p, ls_), 3, status, n_iter, 0);
        arc_.emplace(frame_.points.n, work_);
        return finish(p, eval_statistics(frame_, p, ls_, *arc_), 3, status, n_iter, 0);
    }

    // The loss's weights at the circle p into work_.b; false when fewer than
    // three points keep a positive weight.
    bool reweight(const double* p) {
        const Points& pts = frame_.points;
        double* omega = work_.b.data();
        double sum = 0.0;
        std::int64_t count = 0;
        counted_loop(pts.n, work_.watch, [&](std::ptrdiff_t i) {
            const double u = (pts.xi(i) - frame_.mx) * frame_.k - p[0];
            const double v = (pts.yi(i) - frame_.my) * frame_.k - p[1];
            const double d = std::sqrt(u * u + v * v) - p[2];
            const double w = frame_.weights != nullptr ? frame_.weights[i] : 1.0;
            const double om = w * loss_value(ls_.loss, w * d * d * ls_.inv_c2).slope;
            omega[i] = om;
            sum += om;
            count += om > 0.0 ? 1 : 0;
        });
        omega_sum_ = sum;
        return count >= 3 && sum > 0.0;
    }

    // ---- geometric ----------------------------------------------------------------


    // An algebraic fit as a seed in scaled units, with its vector (A, B, C,
    // D) moved from the exact centroid to the reference point for the
    // fallback (with z' = z - 2 cu u - 2 cv v + cu^2 + cv^2, u' = u - cu);
    // false when it is no usable circle.
    bool algebraic_seed(Method method, double* seed, double* vec) const {
        const AlgebraicSolution sol = solve_algebraic(method, moments_);
        return seed_of(sol, algebraic_circle(sol, moments_), seed, vec);
    }

    // The same from a solution and its circle.
    bool seed_of(const AlgebraicSolution& sol, const ScaledCircle& c, double* seed, double* vec) const {
        seed[0] = c.a;
        seed[1] = c.b;
        seed[2] = c.r;
        const double cu = moments_.cu, cv = moments_.cv;
        vec[0] = sol.A;
        vec[1] = sol.B - 2.0 * sol.A * cu;
        vec[2] = sol.C - 2.0 * sol.A * cv;
        vec[3] = sol.D + sol.A * (cu * cu + cv * cv) - sol.B * cu - sol.C * cv;
        return bounded_circle(seed);
    }

    FitResult geometric() {
        const bool known_radius = options_.radius > 0.0;
        std::uint8_t path = 0;
        // The seed, in scaled units, and its algebraic vector for the fallback.
        double seed[3];
        double vec[4] = {kNan, kNan, kNan, kNan};   // A, B, C, D about the reference point
        bool seed_is_circle = true;
        if (options_.has_init) {
            path |= path_seed_user;
            seed[0] = (options_.init[0] - frame_.mx) * frame_.k;
            seed[1] = (options_.init[1] - frame_.my) * frame_.k;
            seed[2] = options_.init[2] * frame_.k;
            seed_is_circle = finite3(seed);
            // A start whose radius puts it out of LM's bounds, and whose
            // circle lies farther from the points than their centroid's own
            // circle does, gets the radius that fits its center: the points'
            // mean distance from it. The descent then runs from it as from
            // the fit's own seed (LM, or the fallback when it is still out of
            // bounds), instead of leaving LM out for a radius that one step
            // would have set.
            if (seed_is_circle && !known_radius && runaway(seed[2], Lm::fallback_radius) &&
                farther_than_centroid(seed)) {
                seed[2] = mean_distance(seed);
            }
        } else {
            seed_is_circle = algebraic_seed(Method::hyper, seed, vec);
        }
        if (known_radius) seed[2] = options_.radius * frame_.k;

        if (mad_) {
            if (!seed_is_circle || !update_mad(seed)) drop_loss();
        }
        if (known_radius) return geometric_known_radius(seed, path);

        Descent best = descend(seed, vec, seed_is_circle, path, options_.max_iter);
        if (options_.has_init) best = unless_led_nowhere(best);
        // A redescending loss (its influence falls back to zero far out) has
        // a local minimum wherever a few points happen to line up, and
        // outliers pull every algebraic seed, each its own way: Hyper keeps
        // the radius of a short arc, Kasa shrinks it towards the points'
        // cloud. From both seeds the descent reaches the inliers' circle far
        // more often than from either, and the lower robust cost decides.
        // With a fixed scale only: under "mad" each run estimates its own
        // scale, and costs under different scales do not compare.
        if (!options_.has_init && ls_.robust() && !mad_ && redescending(ls_.loss)) {
            double kasa[3];
            double kasa_vec[4];
            const bool kasa_is_circle = algebraic_seed(Method::kasa, kasa, kasa_vec);
            // The second start gets what the first left of max_iter.
            Descent other = descend(kasa, kasa_vec, kasa_is_circle, path_seed_kasa, options_.max_iter - best.n_iter);
            const int n_iter = best.n_iter + other.n_iter;
            const bool cut = best.status == Status::max_iter || other.status == Status::max_iter;
            const bool other_counts = other.circle || other.line;
            const bool best_counts = best.circle || best.line;
            if (other_counts && (!best_counts || other.at.cost < best.at.cost)) best = other;
            best.n_iter = n_iter;
            if (cut) best.status = Status::max_iter;
        }
        if (!best.circle) return no_minimum(best.n_iter, best.path);
        return finish(best.p, best.at, 3, best.status, best.n_iter, best.path);
    }

    // A start of the caller's that led nowhere (no circle, the descent ended
    // where it began without settling there, or it ran out of max_iter still
    // farther from the points than their centroid's circle) while the fit's
    // own seed costs less is no answer: the fit descends from its own seed
    // instead, with what the first descent left of max_iter, and the method
    // says so.
    Descent unless_led_nowhere(const Descent& from_init) {
        if (from_init.circle && !from_init.stalled &&
            (from_init.status != Status::max_iter || !farther_than_centroid(from_init.p))) {
            return from_init;
        }
        double own[3];
        double own_vec[4];
        if (!algebraic_seed(Method::hyper, own, own_vec)) return from_init;
        if (from_init.circle && from_init.at.cost <= eval_circle(frame_, own, ls_).cost) return from_init;
        // Under f_scale="mad" the scale was estimated at the caller's start.
        if (options_.loss != Loss::linear && !(options_.f_scale > 0.0)) {
            ls_.loss = options_.loss;
            mad_ = true;
            if (!update_mad(own)) drop_loss();
        }
        Descent out = descend(own, own_vec, true, 0, options_.max_iter - from_init.n_iter);
        if (from_init.status == Status::max_iter) out.status = Status::max_iter;
        out.n_iter += from_init.n_iter;
        return out;
    }

    // LM in (a, b, R) from p (its evaluation `at`), at most `steps` accepted
    // steps; a trial whose radius is not positive or whose cost is not
    // finite is refused, and a step that takes the radius past `limit`
    // (times the spread) ends the run, aborted.
    LmRun lm_in_circle(double* p, Normal& at, int steps, double limit) {
        return levenberg_marquardt<3>(
            p, at, steps, options_.tol, kNewton, lambda_start(),
            [&](const double* trial, Normal& out) {
                if (!(trial[2] > 0.0)) return false;
                make_in_place(out, [&] { return eval_circle(frame_, trial, ls_); });
                return std::isfinite(out.cost);
            },
            [&](int, const double* q, Normal&) { return runaway(q[2], limit) ? LmAfter::abort : LmAfter::go; });
    }

    // f_scale="mad": the scale is estimated again where each of the first
    // runs ends, and the run (run(steps left)) repeated from there, `steps`
    // shared by all of them. True when the scale changed.
    template <class Run>
    bool rerun_under_mad(double* p, Normal& at, LmRun& lm, int steps, const Run& run) {
        bool changed = false;
        for (int stage = 0; mad_ && stage < Losses::mad_updates && lm.stop == LmStop::converged; ++stage) {
            if (!update_mad(p)) break;
            changed = true;
            at = eval_circle(frame_, p, ls_);
            const int used = lm.iterations;
            lm = run(steps - used);
            lm.iterations += used;
        }
        return changed;
    }

    // The first stage of a descent: LM in (a, b, R) from the seed.
    struct SeedRun {
        double p[3] = {kNan, kNan, kNan};   // LM's end (the seed when LM did not run)
        Normal at;                          // at p
        Normal seed_at;                     // at the seed, under the scale LM ended with
        LmRun lm;
        bool usable = false;                // LM ran and was not aborted out of bounds
    };

    SeedRun lm_from_seed(const double* seed, bool seed_is_circle, std::uint8_t& path, int budget) {
        SeedRun run;
        for (int j = 0; j < 3; ++j) run.p[j] = seed[j];
        if (seed_is_circle) {
            make_in_place(run.at, [&] { return eval_circle(frame_, run.p, ls_); });
            run.seed_at = run.at;
        }
        if (!seed_is_circle || runaway(seed[2], Lm::fallback_radius)) return run;
        path |= path_lm;
        const int share = std::min(budget, (options_.max_iter - 1) / Lm::budget_share + 1);
        const auto lm = [&](int steps) { return lm_in_circle(run.p, run.at, steps, Lm::fallback_radius); };
        run.lm = lm(share);
        // Costs under different scales do not compare: the seed's is taken again.
        if (rerun_under_mad(run.p, run.at, run.lm, share, lm)) run.seed_at = eval_circle(frame_, seed, ls_);
        run.usable = run.lm.stop != LmStop::aborted;
        return run;
    }

    // The second stage: Chernov-Lesort in (A, D, theta) from the caller's
    // start (user_seed) or the seed's algebraic vector, `steps` accepted
    // steps at most.
    struct FallbackRun {
        double q[3] = {kNan, kNan, kNan};
        Normal at;   // at q
        LmRun lm;
        bool ran = false;
    };

    FallbackRun chernov_lesort_from(const double* seed, const double* vec, bool user_seed, int steps) {
        FallbackRun run;
        const bool started = user_seed ? circle_start(seed, run.q) : chernov_lesort_start(vec, run.q);
        if (!(steps > 0 && started && eval_chernov_lesort(frame_, run.q, ls_, run.at))) return run;
        run.ran = true;
        run.lm = levenberg_marquardt<3>(
            run.q, run.at, steps, options_.tol, false, lambda_start(),
            [&](const double* trial, Normal& out) { return eval_chernov_lesort(frame_, trial, ls_, out); },
            [](int, const double*, Normal&) { return LmAfter::go; });
        return run;
    }

    // The third stage: the fallback's end, polished by Newton steps in
    // (a, b, R) with what is left of `steps`, replaces the best end so far
    // in `out` when it is better; a fallback that ran off to a line with a
    // lower cost than every finite candidate makes `out` that line. `cut`:
    // a run stopped at its limit.
    void take_fallback_end(Descent& out, const FallbackRun& cl, int steps, bool& cut) {
        const double A = cl.q[0];
        const double E = std::sqrt(1.0 + 4.0 * A * cl.q[1]);
        double circle[3] = {kNan, kNan, kNan};
        if (A != 0.0) {
            circle[0] = -E * std::cos(cl.q[2]) / (2.0 * A);
            circle[1] = -E * std::sin(cl.q[2]) / (2.0 * A);
            circle[2] = 1.0 / (2.0 * std::fabs(A));
        }
        if (!bounded_circle(circle)) {
            if (!out.circle || cl.at.cost < out.at.cost) {
                out.at = cl.at;
                out.circle = false;
                out.line = true;
                out.stalled = false;
            }
            return;
        }
        // Chernov-Lesort's steps are Gauss-Newton's and stop short in a
        // flat valley; Newton steps in (a, b, R) finish the descent.
        Normal c_at = eval_circle(frame_, circle, ls_);
        const double found[3] = {circle[0], circle[1], circle[2]};
        const Normal found_at = c_at;
        const LmRun polish = lm_in_circle(circle, c_at, steps - cl.lm.iterations, Degenerate::no_finite_minimum_radius);
        out.n_iter += polish.iterations;
        cut = cut || polish.stop == LmStop::max_iter;
        if (polish.stop == LmStop::aborted) {
            for (int j = 0; j < 3; ++j) circle[j] = found[j];
            c_at = found_at;
        }
        // The fallback's end replaces a settled end (the seed's, or LM's
        // short of max_iter) only when its cost is lower beyond that end's
        // rounding: on exact points every cost is rounding, and (A, D,
        // theta) cannot carry a center on an axis exactly (cos(pi/2) is
        // 6e-17, times R). A run cut short by max_iter is replaced by any
        // lower cost.
        const bool settled = out.circle && out.status == Status::ok;
        if (out.circle && !(settled ? lower_beyond_rounding(c_at, out.at) : c_at.cost < out.at.cost)) return;
        for (int j = 0; j < 3; ++j) out.p[j] = circle[j];
        out.at = c_at;
        const bool stopped = cl.lm.stop == LmStop::max_iter || polish.stop == LmStop::max_iter;
        out.status = stopped ? Status::max_iter : Status::ok;
        out.circle = true;
        out.stalled = false;
    }

    // LM in (a, b, R) from a seed, then, unless it converged below the
    // seed's cost, the Chernov-Lesort fallback from the seed's vector; the
    // end is the best of the three and never costs more than the seed.
    // Every run takes its steps from one budget of accepted steps, so that
    // n_iter never exceeds it: LM from the seed a share of max_iter, the
    // fallback and its polish what LM left. A candidate whose run stopped at
    // its limit is MAX_ITER, and so is any end once the budget ran out (a
    // run it cut short might have gone lower).
    Descent descend(const double* seed, const double* vec, bool seed_is_circle, std::uint8_t path, int budget) {
        Descent out;
        const bool user_seed = (path & path_seed_user) != 0;
        // 1. LM in (a, b, R) from the seed, unless the seed is already out of bounds.
        const SeedRun lm = lm_from_seed(seed, seed_is_circle, path, budget);
        const double seed_cost = seed_is_circle ? lm.seed_at.cost : kNan;
        // The LM end stands when it converged below the seed's cost (or at
        // the seed itself). A run that used up max_iter is crawling along
        // the escape valley towards a line as often as not, so the fallback
        // looks too and the better of the two is kept.
        const bool beat_seed = lm.usable && lm.at.cost < seed_cost;
        const bool settled_at_seed = lm.usable && lm.lm.iterations == 0;
        if (lm.lm.stop == LmStop::converged && (beat_seed || settled_at_seed)) {
            for (int j = 0; j < 3; ++j) out.p[j] = lm.p[j];
            out.at = lm.at;
            out.n_iter = lm.lm.iterations;
            out.path = path;
            out.circle = true;
            return out;
        }

        // 2. The fallback: Chernov-Lesort from the seed's algebraic vector
        // (the caller's start's own parameters), with what LM left of the
        // budget (none: LM ran out).
        bool cut = lm.lm.stop == LmStop::max_iter && lm.lm.iterations >= budget;
        const int left = budget - lm.lm.iterations;
        if (left > 0) path |= path_chernov_lesort;
        const FallbackRun cl = chernov_lesort_from(seed, vec, user_seed, left);
        cut = cut || (cl.ran && cl.lm.stop == LmStop::max_iter);
        out.n_iter = lm.lm.iterations + cl.lm.iterations;
        out.path = path;

        // 3. The best of the seed, the LM end (if it stayed in bounds) and the
        // fallback's end; a fallback that ran off to a line with a lower cost
        // than every finite candidate means there is no finite minimum.
        // A caller's start beyond the bound is no circle to end at.
        if (seed_is_circle && !runaway(seed[2], Degenerate::no_finite_minimum_radius)) {
            for (int j = 0; j < 3; ++j) out.p[j] = seed[j];
            out.at = lm.seed_at;
            out.circle = true;
            out.stalled = true;
        }
        if (lm.usable && (!out.circle || lm.at.cost < out.at.cost)) {
            for (int j = 0; j < 3; ++j) out.p[j] = lm.p[j];
            out.at = lm.at;
            out.status = lm.lm.stop == LmStop::max_iter ? Status::max_iter : Status::ok;
            out.circle = true;
            out.stalled = false;
        }
        if (cl.ran) take_fallback_end(out, cl, left, cut);
        if (cut) out.status = Status::max_iter;
        return out;
    }

    FitResult geometric_known_radius(const double* seed, std::uint8_t path) {
        const double radius = seed[2];
        double p[3] = {seed[0], seed[1], radius};
        if (!finite3(p)) {
            // The Hyper seed gave no center: start from the centroid.
            p[0] = moments_.cu;
            p[1] = moments_.cv;
        }
        path |= path_lm;
        Normal at = eval_circle(frame_, p, ls_);
        const auto run_lm = [&](int budget) {
            return levenberg_marquardt<2>(
                p, at, budget, options_.tol, kNewton, lambda_start(),
                [&](const double* trial, Normal& out) {
                    const double full[3] = {trial[0], trial[1], radius};
                    make_in_place(out, [&] { return eval_circle(frame_, full, ls_); });
                    return std::isfinite(out.cost);
                },
                [](int, const double*, Normal&) { return LmAfter::go; });
        };
        LmRun lm = run_lm(options_.max_iter);
        rerun_under_mad(p, at, lm, options_.max_iter, run_lm);
        p[2] = radius;
        // A center run off beyond the bound, with a radius whose distances
        // round by more than the points' spread: every residual is rounding,
        // and whether J'WJ still inverts is a matter of luck in the last bits
        // of the start. The points fix no circle of that radius.
        const double off = std::hypot(p[0] - moments_.cu, p[1] - moments_.cv);
        if (runaway(off, Degenerate::no_finite_minimum_radius) &&
            radius * std::numeric_limits<double>::epsilon() > std::sqrt(moments_.mz())) {
            return no_minimum(lm.iterations, path);
        }
        return finish(p, at, 2, lm.stop == LmStop::max_iter ? Status::max_iter : Status::ok, lm.iterations, path);
    }

    // Whether the circle c (scaled units) lies farther from the points, in
    // RMS distance, than their centroid's own circle does: that one's
    // sum w (r - mean r)^2 is at most sum w r^2 = wsum mz, so no least-squares
    // minimum lies there, and under any loss the circle is far off.
    bool farther_than_centroid(const double* c) const {
        return !(eval_statistics(frame_, c, LossScale{}).wd2 <= wsum_ * moments_.mz());
    }

    // The points' weighted mean distance from the center c (scaled units).
    double mean_distance(const double* c) const {
        const Points& pts = frame_.points;
        double sum = 0.0;
        for (std::ptrdiff_t i = 0; i < pts.n; ++i) {
            const double w = frame_.weights != nullptr ? frame_.weights[i] : 1.0;
            if (!(w > 0.0)) continue;
            sum += w * std::hypot((pts.xi(i) - frame_.mx) * frame_.k - c[0], (pts.yi(i) - frame_.my) * frame_.k - c[1]);
        }
        return sum / wsum_;
    }

    // (A, D, theta) of a circle: A = 1/2R, D = A(a^2 + b^2 - R^2) and
    // theta the direction of -(a, b), so that B = -2Aa, C = -2Ab. D is formed
    // as A(|c| - R)(|c| + R), and not normalised from the vector: both would
    // cancel to nothing for a center far beyond the radius. False when it is
    // no start (a center on the reference point has no direction).
    static bool circle_start(const double* c, double* q) {
        const double A = 0.5 / c[2];
        const double rho = std::hypot(c[0], c[1]);
        q[0] = A;
        q[1] = A * (rho - c[2]) * (rho + c[2]);
        q[2] = std::atan2(-c[1], -c[0]);
        return std::isfinite(q[0]) && std::isfinite(q[1]) && 1.0 + 4.0 * q[0] * q[1] > 0.0;
    }

    // (A, D, theta) from a vector normalised to B^2 + C^2 - 4AD = 1.
    static bool chernov_lesort_start(const double* vec, double* q) {
        const double norm2 = vec[1] * vec[1] + vec[2] * vec[2] - 4.0 * vec[0] * vec[3];
        if (!(norm2 > 0.0) || !std::isfinite(norm2)) return false;
        const double inv = 1.0 / std::sqrt(norm2);
        q[0] = vec[0] * inv;
        q[1] = vec[3] * inv;
        q[2] = std::atan2(vec[2] * inv, vec[1] * inv);
        return std::isfinite(q[0]) && std::isfinite(q[1]) && 1.0 + 4.0 * q[0] * q[1] > 0.0;
    }

    const FitOptions& options_;
    Workspace& work_;
    std::uint8_t* inliers_;
    Frame frame_;
    Moments moments_;
    LossScale ls_;
    bool mad_ = false;
    std::int64_t n_points_ = 0;
    double wsum_ = 0.0;
    double spread_ = 0.0;
    double max_abs_ = 0.0;
    double omega_sum_ = 0.0;
    double final_p_[3] = {kNan, kNan, kNan};
    // The arc's buckets, filled by the pass at the fitted circle (want_arc).
    std::optional<ArcScan> arc_;
};

// A fit's result made what fit() reports.
void report(FitResult& out, const Points& points, std::uint8_t* inliers) {
    // A circle is reported with a finite center, radius and rms, and finite
    // standard errors wherever they are defined. The fit keeps its values in
    // range; what is left is a circle whose distances from the points are
    // beyond the double range (a given radius more than ~1e308 times the
    // points' spread): it has no finite value to report. sigma is not
    // checked: it alone goes with the weights' level (the noise of a point
    // of weight 1), and weights of 1e300 on distances of 1e200 put its true
    // value beyond the range, like cov's, with the circle still true.
    if (out.status != Status::ok && out.status != Status::max_iter) return;
    if (reportable(out)) return;
    FitResult none;
    none.status = Status::no_finite_minimum;
    none.n_points = out.n_points;
    none.n_iter = out.n_iter;
    none.path = out.path;
    if (inliers != nullptr) std::fill(inliers, inliers + points.n, std::uint8_t{0});
    out = none;
}

}  // namespace

FitResult fit(const Points& points, const double* weights, const FitOptions& options, Workspace& work,
              std::uint8_t* inliers) {
    FitResult out = Fitter(points, weights, options, work, inliers).run();
    report(out, points, inliers);
    return out;
}

bool fits_four_at_once(const FitOptions& options) noexcept {
    return options.loss == Loss::linear && !options.want_arc && !(options.radius > 0.0) && !options.has_init;
}

void fit_four(const Points (&points)[4], const FitOptions& options, Workspace& work, FitResult (&out)[4]) {
    Fitter fits[4] = {Fitter(points[0], nullptr, options, work, nullptr), Fitter(points[1], nullptr, options, work, nullptr),
                      Fitter(points[2], nullptr, options, work, nullptr), Fitter(points[3], nullptr, options, work, nullptr)};
    // The passes run fit by fit, the algebra between them in lanes; a fit
    // that ends on the way (degenerate points, no circle, a rescaled fit)
    // leaves the lanes, whose values it no longer reads.
    unsigned open = 0;
    for (int j = 0; j < 4; ++j) {
        if (fits[j].prepare(out[j])) {
            open |= 1u << j;
        } else {
            report(out[j], points[j], nullptr);
        }
    }
    if (open == 0) return;
    // A lane whose fit has left takes an open lane's values, which it drops.
    const auto lane_of = [&](int j) { return (open >> j & 1u) != 0 ? j : std::countr_zero(open); };
    double m[8][4];
    for (int j = 0; j < 4; ++j) {
        const Moments& mj = fits[lane_of(j)].moments();
        const double values[8] = {mj.mxx, mj.myy, mj.mxy, mj.mxz, mj.myz, mj.mzz, mj.cu, mj.cv};
        for (int i = 0; i < 8; ++i) m[i][j] = values[i];
    }
    // Geometric fits start from Hyper's solution.
    const bool geometric = options.method == Method::geometric;
    const Method method = geometric ? Method::hyper : options.method;
    double c[7][4];
    if (wide_passes()) {
        circles_of_four_wide(method, m, c);
    } else {
        circles_of_four<Quad>(method, m, c);
    }
    Fitter::Descent ends[4];
    for (int j = 0; j < 4; ++j) {
        if ((open >> j & 1u) == 0) continue;
        const ScaledCircle circle{c[0][j], c[1][j], c[2][j]};
        bool going = false;
        if (geometric) {
            AlgebraicSolution sol;
            sol.A = c[3][j];
            sol.B = c[4][j];
            sol.C = c[5][j];
            sol.D = c[6][j];
            going = fits[j].descent_from(sol, circle, ends[j], out[j]);
        } else {
            const double abr[3] = {circle.a, circle.b, circle.r};
            going = fits[j].statistics_at(abr, ends[j].p, ends[j].at, out[j]);
        }
        if (!going) {
            open &= ~(1u << j);
            report(out[j], points[j], nullptr);
        }
    }
    if (open == 0) return;
    double h[6][4];
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 6; ++i) h[i][j] = ends[lane_of(j)].at.h[i];
    }
    double inverse[9][4];
    const unsigned ok = wide_passes() ? invert_four_wide(h, inverse) : invert_four<Quad>(h, inverse);
    for (int j = 0; j < 4; ++j) {
        if ((open >> j & 1u) == 0) continue;
        double mine[9];
        for (int i = 0; i < 9; ++i) mine[i] = inverse[i][j];
        const GivenInverse given{mine, (ok >> j & 1u) != 0};
        const Fitter::Descent& e = ends[j];
        fits[j].finish_with(e.p, e.at, e.status, e.n_iter, e.path, given, out[j]);
        report(out[j], points[j], nullptr);
    }
}

void residuals(const Points& points, double cx, double cy, double r, double* out, Watch& watch) {
    // Squares outside these bounds have over- or underflowed, or lost
    // digits to gradual underflow; hypot, slower, scales them first.
    constexpr double square_min = 0x1p-968;
    constexpr double square_max = 0x1p+1000;
    counted_loop(points.n, watch, [&](std::ptrdiff_t i) {
        const double u = points.xi(i) - cx, v = points.yi(i) - cy;
        const double s = u * u + v * v;
        const double d = s >= square_min && s <= square_max ? std::sqrt(s) : std::hypot(u, v);
        out[i] = d - r;
    });
}

}  // namespace quirvel::circles
