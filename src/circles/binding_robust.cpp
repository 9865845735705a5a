// The entry of a robust consensus fit.
#include "binding.hpp"

namespace quirvel::circles::binding {

namespace {

// The settings after the consensus: refine (bool), radius_min and
// radius_max (floats).
bool read_refit_range(PyObject* const* args, RobustOptions& out) noexcept {
    if (!PyBool_Check(args[0]) || !read_float(args[1], out.radius_min) || !read_float(args[2], out.radius_max)) {
        set_internal_error("refine and the radius range are not what the facade passes");
        return false;
    }
    out.refine = args[0] == Py_True;
    return true;
}

}  // namespace

RobustRun run_robust(const Points& points, const double* weights, const RobustOptions& options,
                     std::uint8_t* inliers, bool omit) {
    RobustRun run;
    NoGil nogil;
    run.bad_row = first_nonfinite(points);
    if (run.bad_row >= 0 && !omit) return run;
    FiniteRows rows;
    const auto fitted = rows.choose(points, weights, inliers, run.bad_row >= 0);
    run.bad_row = -1;
    Workspace work;
    work.watch = nogil.watch();
    run.result = fit_robust(fitted.points, fitted.weights, options, work, fitted.out);
    // The arc of the inliers, while these are the points that were fitted.
    run.has_arc = fill_arc(run.result.fit, fitted.points, fitted.weights, fitted.out, work, run.arc);
    rows.spread(inliers);
    return run;
}

// fit_robust(points, weights, inliers, fit_options, consensus, refine,
// radius_min, radius_max, omit), the options as FitOptions and
// ConsensusOptions, omit as for fit:
// the FitRecord of make_fit_result with the inliers' arc and the consensus
// fields (n_trials, n_inliers, threshold), or the first row with a NaN or infinite coordinate (an int)
// when there is one.
PyObject* entry_fit_robust(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    if (wrong_count("fit_robust", nargs, 9)) return nullptr;
    return guarded([&]() -> PyObject* {
        Buffer point_holder;
        Buffer weight_holder;
        Buffer inlier_holder;
        Points points;
        const double* weights = nullptr;
        std::uint8_t* inliers = nullptr;
        RobustOptions options;
        bool omit = false;
        if (!read_points(args[0], point_holder, points) ||
            !read_doubles(args[1], weight_holder, points.n, &weights) ||
            !read_bytes_out(args[2], inlier_holder, points.n, &inliers)) {
            return nullptr;
        }
        if (inliers == nullptr) {
            set_internal_error("fit_robust needs an inlier buffer");
            return nullptr;
        }
        if (!read_fit_options(module, args[3], options.refine_options) ||
            !read_consensus(module, args[4], options) || !read_refit_range(args + 5, options) ||
            !read_omit(args[8], omit)) {
            return nullptr;
        }

        const RobustRun run = run_robust(points, weights, options, inliers, omit);
        if (run.bad_row >= 0) return PyLong_FromSsize_t(run.bad_row);
        const RobustResult& result = run.result;
        const RobustTally tally{result.n_trials, result.n_inliers, result.threshold};
        return make_fit_result(module, result.fit, options.refine_options.want_cov, run.has_arc ? &run.arc : nullptr,
                               &tally);
    });
}

}  // namespace quirvel::circles::binding
