// Entries of one fit: the fit itself (with the arc its points cover) and residuals.
#include "binding.hpp"

namespace quirvel::circles::binding {

namespace {

bool read_float_arg(PyObject* obj, double& out) noexcept {
    if (read_float(obj, out)) return true;
    set_internal_error("a float argument was expected");
    return false;
}

}  // namespace

// fit(points, weights, inliers, options, omit): the FitRecord of
// make_fit_result, or the first row with a NaN or infinite coordinate (an
// int) when there is one and omit is false; the facade applies its
// nan_policy to that. With omit, such rows are left out of the fit (and are
// outliers in inliers).
PyObject* entry_fit(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    if (wrong_count("fit", nargs, 5)) return nullptr;
    return guarded([&]() -> PyObject* {
        Buffer point_holder;
        Buffer weight_holder;
        Buffer inlier_holder;
        Points points;
        const double* weights = nullptr;
        std::uint8_t* inliers = nullptr;
        FitOptions options;
        bool omit = false;
        if (!read_points(args[0], point_holder, points) ||
            !read_doubles(args[1], weight_holder, points.n, &weights) ||
            !read_bytes_out(args[2], inlier_holder, points.n, &inliers)) {
            return nullptr;
        }
        if (!read_fit_options(module, args[3], options) || !read_omit(args[4], omit)) return nullptr;
        // The arc comes with the fit, while these are the points that were
        // fitted: the caller may reuse the buffer once the call returns.
        options.want_arc = true;

        std::ptrdiff_t bad_row;
        FitResult result;
        {
            NoGil nogil;
            Workspace work;
            work.watch = nogil.watch();
            // Without weights a NaN or infinite coordinate reaches the fit's
            // first sums and always ends it without a circle, so the row is
            // looked for only then, sparing finite data a pass. With weights
            // the fit may set far points of zero weight aside first.
            bad_row = weights != nullptr ? first_nonfinite(points) : -1;
            if (bad_row < 0) {
                result = fit(points, weights, options, work, inliers);
                const bool fitted = result.status == Status::ok || result.status == Status::max_iter;
                if (weights == nullptr && !fitted) bad_row = first_nonfinite(points);
            }
            if (bad_row >= 0 && omit) {
                FiniteRows rows;
                const auto kept = rows.choose(points, weights, inliers, true);
                result = fit(kept.points, kept.weights, options, work, kept.out);
                rows.spread(inliers);
                bad_row = -1;
            }
        }
        if (bad_row >= 0) return PyLong_FromSsize_t(bad_row);
        return make_fit_result(module, result, options.want_cov, result.has_arc ? &result.arc : nullptr);
    });
}

// residuals(points, cx, cy, r, out): signed orthogonal distances into out.
PyObject* entry_residuals(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (wrong_count("residuals", nargs, 5)) return nullptr;
    return guarded([&]() -> PyObject* {
        Buffer point_holder;
        Buffer out_holder;
        Points points;
        double cx;
        double cy;
        double r;
        double* out = nullptr;
        if (!read_points(args[0], point_holder, points) || !read_float_arg(args[1], cx) ||
            !read_float_arg(args[2], cy) || !read_float_arg(args[3], r) ||
            !read_typed(args[4], out_holder, "d", points.n, true, false, &out)) {
            return nullptr;
        }
        {
            NoGil nogil;
            Watch watch = nogil.watch();
            residuals(points, cx, cy, r, out, watch);
        }
        Py_RETURN_NONE;
    });
}

}  // namespace quirvel::circles::binding
