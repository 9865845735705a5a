// The entry of a robust consensus fit.
#include "binding.hpp"

#include <limits>

namespace quirvel::circles::binding {

namespace {

// The consensus settings: estimator (int, an Estimator), threshold (float,
// 0 to find one), max_trials (int, at least 1), confidence (float) and key
// (int below 2**64), the five items every consensus fit starts with.
bool read_consensus(PyObject* const* items, RobustOptions& out) noexcept {
    long estimator = 0;
    long max_trials = 0;
    if (!read_int(items[0], 0, static_cast<long>(Estimator::lmeds), estimator) ||
        !read_float(items[1], out.threshold) || !read_int(items[2], 1, std::numeric_limits<int>::max(), max_trials) ||
        !read_float(items[3], out.confidence) || !read_key(items[4], out.key)) {
        return false;
    }
    out.estimator = static_cast<Estimator>(estimator);
    out.max_trials = static_cast<int>(max_trials);
    return true;
}

// The robust settings after the fit options: the consensus settings, then
// refine (bool), radius_min and radius_max (floats).
bool read_robust_options(PyObject* const* args, RobustOptions& out) noexcept {
    if (!read_consensus(args, out) || !PyBool_Check(args[5]) || !read_float(args[6], out.radius_min) ||
        !read_float(args[7], out.radius_max)) {
        set_internal_error("the robust options are not the block the facade builds");
        return false;
    }
    out.refine = args[5] == Py_True;
    return true;
}

}  // namespace

bool read_robust(PyObject* obj, RobustOptions& out) noexcept {
    if (!PyTuple_CheckExact(obj) || PyTuple_GET_SIZE(obj) != 5 || !read_consensus(&PyTuple_GET_ITEM(obj, 0), out)) {
        set_internal_error("the consensus options are not the tuple of 5 the facade builds");
        return false;
    }
    return true;
}

RobustRun run_robust(const Points& points, const double* weights, const RobustOptions& options,
                     std::uint8_t* inliers) {
    RobustRun run;
    NoGil nogil;
    run.bad_row = first_nonfinite(points);
    if (run.bad_row < 0) {
        Workspace work;
        work.watch = nogil.watch();
        run.result = fit_robust(points, weights, options, work, inliers);
        // The arc of the inliers, while these are the points that were fitted.
        run.has_arc = fill_arc(run.result.fit, points, weights, inliers, work, run.arc);
    }
    return run;
}

// fit_robust(points, weights, inliers, fit_options, estimator, threshold,
// max_trials, confidence, key, refine, radius_min, radius_max):
// the FitRecord of make_fit_result with the inliers' arc and the consensus
// fields (n_trials, n_inliers, threshold), or the first row with a NaN or infinite coordinate (an int)
// when there is one.
PyObject* entry_fit_robust(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    if (wrong_count("fit_robust", nargs, 12)) return nullptr;
    return guarded([&]() -> PyObject* {
        Buffer point_holder;
        Buffer weight_holder;
        Buffer inlier_holder;
        Points points;
        const double* weights = nullptr;
        std::uint8_t* inliers = nullptr;
        RobustOptions options;
        if (!read_points(args[0], point_holder, points) ||
            !read_doubles(args[1], weight_holder, points.n, &weights) ||
            !read_bytes_out(args[2], inlier_holder, points.n, &inliers)) {
            return nullptr;
        }
        if (inliers == nullptr) {
            set_internal_error("fit_robust needs an inlier buffer");
            return nullptr;
        }
        if (!read_fit_options(args[3], options.refine_options) ||
            !read_robust_options(args + 4, options)) {
            return nullptr;
        }

        const RobustRun run = run_robust(points, weights, options, inliers);
        if (run.bad_row >= 0) return PyLong_FromSsize_t(run.bad_row);
        const RobustResult& result = run.result;
        const RobustTally tally{result.n_trials, result.n_inliers, result.threshold};
        return make_fit_result(module, result.fit, options.refine_options.want_cov, run.has_arc ? &run.arc : nullptr,
                               &tally);
    });
}

}  // namespace quirvel::circles::binding
