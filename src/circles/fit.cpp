// One circle fit: the degenerate rules, the algebraic family, the geometric
// fit with its fallback, robust losses, and the result's statistics.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "algebraic.hpp"
#include "core.hpp"
#include "lm.hpp"
#include "losses.hpp"
#include "passes.hpp"
#include "scaling.hpp"
#include "settings.hpp"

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
    if (f.weights != nullptr) return ls.robust() ? circle_pass<true, true>(f, p, ls) : circle_pass<true, false>(f, p, ls);
    return ls.robust() ? circle_pass<false, true>(f, p, ls) : circle_pass<false, false>(f, p, ls);
}

// The statistics at a fitted circle, without what a step would need.
Normal eval_statistics(const Frame& f, const double* p, const LossScale& ls) {
    if (f.weights != nullptr) {
        return ls.robust() ? circle_pass<true, true, false>(f, p, ls) : circle_pass<true, false, false>(f, p, ls);
    }
    return ls.robust() ? circle_pass<false, true, false>(f, p, ls) : circle_pass<false, false, false>(f, p, ls);
}

bool eval_chernov_lesort(const Frame& f, const double* q, const LossScale& ls, Normal& out) {
    if (f.weights != nullptr) {
        return ls.robust() ? chernov_lesort_pass<true, true>(f, q, ls, out)
                           : chernov_lesort_pass<true, false>(f, q, ls, out);
    }
    return ls.robust() ? chernov_lesort_pass<false, true>(f, q, ls, out) : chernov_lesort_pass<false, false>(f, q, ls, out);
}

Moments eval_moments(const Frame& f, const double* omega, double wsum) {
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

// Fills the circle and its statistics from the evaluation `at` at the
// fitted circle p (scaled units); P = 2 when the radius was given.
void fill_statistics(FitResult& out, const Frame& f, const double* p, const Normal& at, std::int64_t n_eff, int P,
                     bool want_cov) {
    out.center[0] = f.mx + p[0] * f.s;
    out.center[1] = f.my + p[1] * f.s;
    out.radius = p[2] * f.s;
    out.rms = std::sqrt(at.wd2 / at.wsum) * f.s;
    if (n_eff <= P) return;   // sigma, cov and stderr stay NaN
    const double sigma = std::sqrt(at.wd2 / static_cast<double>(n_eff - P)) * f.s;
    out.sigma = sigma;
    double inverse[9];
    const bool ok = P == 3 ? invert_normal<3>(at.h, inverse) : invert_normal<2>(at.h, inverse);
    if (!ok) return;
    const double s2 = sigma * sigma;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double value = 0.0;
            if (i < P && j < P) value = s2 * inverse[i * P + j];
            if (want_cov) out.cov[i * 3 + j] = value;
        }
        out.stderr_[i] = i < P ? std::sqrt(s2 * inverse[i * P + i]) : 0.0;
    }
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

    FitResult run() {
        const Totals t = frame_.weights != nullptr ? totals_pass<true>(frame_.points, frame_.weights, work_.watch)
                                                   : totals_pass<false>(frame_.points, frame_.weights, work_.watch);
        n_points_ = t.count;
        if (t.count < 3) return degenerate(Status::too_few_points, t.count);
        // Far from the safe range the squares below would over- or underflow.
        const int e = rescale_exponent(t.max_abs);
        if (e != 0 || dropped_far(t.max_all, t.max_abs)) return rescaled(e);
        if (!std::isfinite(t.mx) || !std::isfinite(t.my) || !std::isfinite(t.rough_spread)) {
            return degenerate(Status::nonfinite, t.count);
        }
        if (!(t.rough_spread > 0.0)) return degenerate(Status::coincident, t.count);
        frame_.mx = t.mx;
        frame_.my = t.my;
        int exponent = 0;
        std::frexp(t.rough_spread, &exponent);
        frame_.s = std::ldexp(1.0, exponent);
        frame_.k = std::ldexp(1.0, -exponent);
        wsum_ = t.wsum;

        moments_ = eval_moments(frame_, nullptr, wsum_);
        const double mz = moments_.mz();
        if (!std::isfinite(mz) || !std::isfinite(moments_.mzz)) return degenerate(Status::nonfinite, t.count);
        spread_ = std::sqrt(mz) * frame_.s;
        if (!(spread_ > 0.0) || spread_ < Degenerate::coincident_ratio * t.max_abs) {
            return degenerate(Status::coincident, t.count);
        }
        max_abs_ = t.max_abs;
        if (collinear()) return degenerate(Status::collinear, t.count);

        ls_.loss = options_.loss;
        if (options_.loss != Loss::linear && options_.f_scale > 0.0) ls_.set_scale(options_.f_scale * frame_.k);
        mad_ = options_.loss != Loss::linear && !(options_.f_scale > 0.0);

        FitResult out = options_.method == Method::geometric ? geometric() : algebraic();
        out.n_points = t.count;
        if (inliers_ != nullptr && options_.loss == Loss::tukey && std::isfinite(out.radius)) {
            fill_inliers(frame_, final_p_, ls_, inliers_);
        }
        return out;
    }

private:
    // The same fit of the points scaled by 2^-e, its results scaled back.
    FitResult rescaled(int e) {
        const Points scaled = scaled_points(frame_.points, frame_.weights, e, work_.scaled, work_.watch);
        FitResult out = fit(scaled, frame_.weights, scaled_options(options_, e), work_, inliers_);
        scale_back(out, e);
        return out;
    }

    // The scatter's smaller eigenvalue against the larger; the exact pass
    // runs only when the closed form cannot rule collinearity out.
    bool collinear() {
        const Moments& m = moments_;
        const double half = 0.5 * (m.mxx + m.myy);
        const double root = std::sqrt(0.25 * (m.mxx - m.myy) * (m.mxx - m.myy) + m.mxy * m.mxy);
        const double larger = half + root, smaller = half - root;
        const double rounding = Degenerate::collinear_rounding * max_abs_ * frame_.k;
        const double floor = std::fmax(Degenerate::collinear_ratio * larger, rounding * rounding);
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

    bool runaway(double radius, double limit) const { return !(radius * frame_.s <= limit * spread_); }

    // Sets the robust scale from the residuals at p; false when the MAD is 0
    // (the scale is then left as it was).
    bool update_mad(const double* p) {
        const double scale = mad_scale(frame_, p, options_.loss, work_);
        if (!(scale > 0.0)) return false;
        ls_.set_scale(scale);
        return true;
    }

    FitResult finish(const double* p, const Normal& at, int P, Status status, int n_iter, std::uint8_t path) {
        FitResult out;
        const std::int64_t n_eff = ls_.robust() ? at.count : n_points_;
        fill_statistics(out, frame_, p, at, n_eff, P, options_.want_cov);
        out.status = status;
        out.converged = status == Status::ok;
        out.n_iter = n_iter;
        out.path = path;
        for (int j = 0; j < 3; ++j) final_p_[j] = p[j];
        return out;
    }

    // ---- kasa, pratt, taubin, hyper -------------------------------------------

    FitResult algebraic() {
        const Method method = options_.method;
        const AlgebraicSolution sol = solve_algebraic(method, moments_);
        const ScaledCircle c0 = algebraic_circle(sol, moments_);
        double p[3] = {c0.a, c0.b, c0.r};
        if (!finite3(p) || runaway(p[2], Degenerate::no_finite_minimum_radius)) {
            return degenerate(Status::no_finite_minimum, n_points_);
        }
        int n_iter = sol.newton_iter;
        Status status = Status::ok;
        if (mad_ && !update_mad(p)) drop_loss();
        if (ls_.robust()) {
            status = Status::max_iter;
            n_iter = 0;
            counted_resize(work_.b, static_cast<std::size_t>(frame_.points.n), work_.watch);
            for (int iter = 1; iter <= options_.max_iter; ++iter) {
                n_iter = iter;
                if (!reweight(p)) break;
                const Moments m = moments_pass<true>(frame_, work_.b.data(), omega_sum_);
                const AlgebraicSolution s = solve_algebraic(method, m);
                const ScaledCircle c = algebraic_circle(s, m);
                const double next[3] = {c.a, c.b, c.r};
                if (!finite3(next) || runaway(next[2], Degenerate::no_finite_minimum_radius)) break;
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
        const Normal at = eval_statistics(frame_, p, ls_);
        return finish(p, at, 3, status, n_iter, 0);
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
    };

    // An algebraic fit as a seed in scaled units, with its vector (A, B, C,
    // D) moved from the exact centroid to the reference point for the
    // fallback (with z' = z - 2 cu u - 2 cv v + cu^2 + cv^2, u' = u - cu);
    // false when it is no usable circle.
    bool algebraic_seed(Method method, double* seed, double* vec) const {
        const AlgebraicSolution sol = solve_algebraic(method, moments_);
        const ScaledCircle c = algebraic_circle(sol, moments_);
        seed[0] = c.a;
        seed[1] = c.b;
        seed[2] = c.r;
        const double cu = moments_.cu, cv = moments_.cv;
        vec[0] = sol.A;
        vec[1] = sol.B - 2.0 * sol.A * cu;
        vec[2] = sol.C - 2.0 * sol.A * cv;
        vec[3] = sol.D + sol.A * (cu * cu + cv * cv) - sol.B * cu - sol.C * cv;
        return finite3(seed) && !runaway(seed[2], Degenerate::no_finite_minimum_radius);
    }

    FitResult geometric() {
        const bool known_radius = options_.radius > 0.0;
        std::uint8_t path = 0;
        // The seed, in scaled units, and its algebraic vector for the fallback.
        double seed[3];
        double vec[4];   // A, B, C, D about the reference point
        bool seed_is_circle = true;
        if (options_.has_init) {
            path |= path_seed_user;
            seed[0] = (options_.init[0] - frame_.mx) * frame_.k;
            seed[1] = (options_.init[1] - frame_.my) * frame_.k;
            seed[2] = options_.init[2] * frame_.k;
            circle_vector(seed, vec);
        } else {
            seed_is_circle = algebraic_seed(Method::hyper, seed, vec);
        }
        if (known_radius) seed[2] = options_.radius * frame_.k;

        if (mad_) {
            if (!seed_is_circle || !update_mad(seed)) drop_loss();
        }
        if (known_radius) return geometric_known_radius(seed, path);

        Descent best = descend(seed, vec, seed_is_circle, path);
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
            Descent other = descend(kasa, kasa_vec, kasa_is_circle, path_seed_kasa);
            const int n_iter = best.n_iter + other.n_iter;
            const bool other_counts = other.circle || other.line;
            const bool best_counts = best.circle || best.line;
            if (other_counts && (!best_counts || other.at.cost < best.at.cost)) best = other;
            best.n_iter = n_iter;
        }
        if (!best.circle) {
            FitResult out = degenerate(Status::no_finite_minimum, n_points_);
            out.n_iter = best.n_iter;
            out.path = best.path;
            return out;
        }
        return finish(best.p, best.at, 3, best.status, best.n_iter, best.path);
    }

    // LM in (a, b, R) from a seed, then, unless it converged below the
    // seed's cost, the Chernov-Lesort fallback from the seed's vector; the
    // end is the best of the three and never costs more than the seed.
    Descent descend(const double* seed, const double* vec, bool seed_is_circle, std::uint8_t path) {
        Descent out;
        // 1. LM in (a, b, R) from the seed, unless the seed is already out of bounds.
        double p[3] = {seed[0], seed[1], seed[2]};
        Normal at;
        Normal seed_at;
        LmRun lm;
        bool lm_usable = false;
        bool scale_changed = false;
        if (seed_is_circle) {
            at = eval_circle(frame_, p, ls_);
            seed_at = at;
        }
        if (seed_is_circle && !runaway(seed[2], Lm::fallback_radius)) {
            path |= path_lm;
            const auto run_lm = [&](int budget) {
                return levenberg_marquardt<3>(
                    p, at, budget, options_.tol, kNewton, lambda_start(),
                    [&](const double* trial, Normal& out) {
                        if (!(trial[2] > 0.0)) return false;
                        out = eval_circle(frame_, trial, ls_);
                        return std::isfinite(out.cost);
                    },
                    [&](int, const double* q, Normal&) {
                        return runaway(q[2], Lm::fallback_radius) ? LmAfter::abort : LmAfter::go;
                    });
            };
            lm = run_lm(options_.max_iter);
            // f_scale="mad": the scale is estimated again where each of the
            // first runs ends, and the run repeated from there.
            for (int stage = 0; mad_ && stage < Losses::mad_updates && lm.stop == LmStop::converged; ++stage) {
                if (!update_mad(p)) break;
                scale_changed = true;
                at = eval_circle(frame_, p, ls_);
                const int used = lm.iterations;
                lm = run_lm(options_.max_iter - used);
                lm.iterations += used;
            }
            lm_usable = lm.stop != LmStop::aborted;
        }
        double seed_cost = seed_is_circle ? seed_at.cost : kNan;
        if (seed_is_circle && scale_changed) {
            seed_at = eval_circle(frame_, seed, ls_);
            seed_cost = seed_at.cost;
        }
        // The LM end stands when it converged below the seed's cost (or at
        // the seed itself). A run that used up max_iter is crawling along
        // the escape valley towards a line as often as not, so the fallback
        // looks too and the better of the two is kept.
        const bool beat_seed = lm_usable && at.cost < seed_cost;
        const bool settled_at_seed = lm_usable && lm.iterations == 0;
        if (lm.stop == LmStop::converged && (beat_seed || settled_at_seed)) {
            for (int j = 0; j < 3; ++j) out.p[j] = p[j];
            out.at = at;
            out.n_iter = lm.iterations;
            out.path = path;
            out.circle = true;
            return out;
        }

        // 2. The fallback: Chernov-Lesort from the seed's algebraic vector.
        path |= path_chernov_lesort;
        double q[3];
        Normal cl_at;
        LmRun cl;
        bool cl_ran = false;
        if (chernov_lesort_start(vec, q) && eval_chernov_lesort(frame_, q, ls_, cl_at)) {
            cl_ran = true;
            cl = levenberg_marquardt<3>(
                q, cl_at, ChernovLesort::iter_factor * options_.max_iter, options_.tol, false, lambda_start(),
                [&](const double* trial, Normal& out) { return eval_chernov_lesort(frame_, trial, ls_, out); },
                [](int, const double*, Normal&) { return LmAfter::go; });
        }
        out.n_iter = lm.iterations + cl.iterations;
        out.path = path;

        // 3. The best of the seed, the LM end (if it stayed in bounds) and the
        // fallback's end; a fallback that ran off to a line with a lower cost
        // than every finite candidate means there is no finite minimum.
        if (seed_is_circle) {
            for (int j = 0; j < 3; ++j) out.p[j] = seed[j];
            out.at = seed_at;
            out.circle = true;
        }
        if (lm_usable && (!out.circle || at.cost < out.at.cost)) {
            for (int j = 0; j < 3; ++j) out.p[j] = p[j];
            out.at = at;
            out.status = lm.stop == LmStop::max_iter ? Status::max_iter : Status::ok;
            out.circle = true;
        }
        if (cl_ran) {
            const double A = q[0];
            const double E = std::sqrt(1.0 + 4.0 * A * q[1]);
            double circle[3] = {kNan, kNan, kNan};
            if (A != 0.0) {
                circle[0] = -E * std::cos(q[2]) / (2.0 * A);
                circle[1] = -E * std::sin(q[2]) / (2.0 * A);
                circle[2] = 1.0 / (2.0 * std::fabs(A));
            }
            if (finite3(circle) && !runaway(circle[2], Degenerate::no_finite_minimum_radius)) {
                // Chernov-Lesort's steps are Gauss-Newton's and stop short in
                // a flat valley; Newton steps in (a, b, R) finish the descent.
                Normal c_at = eval_circle(frame_, circle, ls_);
                const double found[3] = {circle[0], circle[1], circle[2]};
                const Normal found_at = c_at;
                const LmRun polish = levenberg_marquardt<3>(
                    circle, c_at, options_.max_iter, options_.tol, kNewton, lambda_start(),
                    [&](const double* trial, Normal& out) {
                        if (!(trial[2] > 0.0)) return false;
                        out = eval_circle(frame_, trial, ls_);
                        return std::isfinite(out.cost);
                    },
                    [&](int, const double* now, Normal&) {
                        return runaway(now[2], Degenerate::no_finite_minimum_radius) ? LmAfter::abort : LmAfter::go;
                    });
                out.n_iter += polish.iterations;
                if (polish.stop == LmStop::aborted) {
                    for (int j = 0; j < 3; ++j) circle[j] = found[j];
                    c_at = found_at;
                }
                if (!out.circle || c_at.cost < out.at.cost) {
                    for (int j = 0; j < 3; ++j) out.p[j] = circle[j];
                    out.at = c_at;
                    out.status = cl.stop == LmStop::max_iter ? Status::max_iter : Status::ok;
                    out.circle = true;
                }
            } else if (!out.circle || cl_at.cost < out.at.cost) {
                out.at = cl_at;
                out.circle = false;
                out.line = true;
            }
        }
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
                    out = eval_circle(frame_, full, ls_);
                    return std::isfinite(out.cost);
                },
                [](int, const double*, Normal&) { return LmAfter::go; });
        };
        LmRun lm = run_lm(options_.max_iter);
        for (int stage = 0; mad_ && stage < Losses::mad_updates && lm.stop == LmStop::converged; ++stage) {
            if (!update_mad(p)) break;
            at = eval_circle(frame_, p, ls_);
            const int used = lm.iterations;
            lm = run_lm(options_.max_iter - used);
            lm.iterations += used;
        }
        p[2] = radius;
        return finish(p, at, 2, lm.stop == LmStop::max_iter ? Status::max_iter : Status::ok, lm.iterations, path);
    }

    // The algebraic vector of a circle: A = 1/2R, B = -2Aa, C = -2Ab,
    // D = A(a^2 + b^2 - R^2), so that B^2 + C^2 - 4AD = 1.
    static void circle_vector(const double* c, double* vec) {
        const double A = 0.5 / c[2];
        vec[0] = A;
        vec[1] = -2.0 * A * c[0];
        vec[2] = -2.0 * A * c[1];
        vec[3] = A * (c[0] * c[0] + c[1] * c[1] - c[2] * c[2]);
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
};

}  // namespace

FitResult fit(const Points& points, const double* weights, const FitOptions& options, Workspace& work,
              std::uint8_t* inliers) {
    return Fitter(points, weights, options, work, inliers).run();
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

Arc arc_coverage(const Points& points, const double* weights, double cx, double cy, Workspace& work) {
    constexpr double two_pi = 2.0 * std::numbers::pi;
    work.a.resize(static_cast<std::size_t>(points.n));
    double* angle = work.a.data();
    std::size_t m = 0;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    counted_loop(points.n, work.watch, [&](std::ptrdiff_t i) {
        if (weights != nullptr && !(weights[i] > 0.0)) return;
        const double t = std::atan2(points.yi(i) - cy, points.xi(i) - cx);
        angle[m++] = t;
        lo = std::fmin(lo, t);
        hi = std::fmax(hi, t);
    });
    Arc arc;
    if (m == 0 || !(hi > lo)) {
        if (m > 0 && std::isfinite(lo)) arc.start = arc.end = lo;
        return arc;
    }
    // The largest gap by pigeonholes: with m buckets over [lo, hi] the
    // largest gap, at least (hi - lo)/(m - 1), never lies inside one bucket,
    // so only bucket ends are compared. Linear time, no sort.
    work.b.assign(m, std::numeric_limits<double>::infinity());
    work.c.assign(m, -std::numeric_limits<double>::infinity());
    double* bmin = work.b.data();
    double* bmax = work.c.data();
    const double per = static_cast<double>(m) / (hi - lo);
    for (std::size_t i = 0; i < m; ++i) {
        auto b = static_cast<std::size_t>((angle[i] - lo) * per);
        if (b >= m) b = m - 1;
        bmin[b] = std::fmin(bmin[b], angle[i]);
        bmax[b] = std::fmax(bmax[b], angle[i]);
    }
    double gap = 0.0, gap_hi = lo;
    double previous = bmax[0];
    for (std::size_t b = 1; b < m; ++b) {
        if (!(bmin[b] <= bmax[b])) continue;   // empty bucket
        if (bmin[b] - previous > gap) {
            gap = bmin[b] - previous;
            gap_hi = bmin[b];
        }
        previous = bmax[b];
    }
    const double wrap = lo + two_pi - hi;
    double extent;
    if (wrap >= gap) {
        arc.start = lo;
        extent = hi - lo;
    } else {
        arc.start = gap_hi;
        extent = two_pi - gap;
    }
    arc.end = arc.start + extent;
    arc.fraction = extent / two_pi;
    return arc;
}

}  // namespace quirvel::circles
