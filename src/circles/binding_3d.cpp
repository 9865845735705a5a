// Circles in space: the fit_3d entry.
#include "binding.hpp"
#include "fit3d.hpp"

#include <iterator>

namespace quirvel::circles::binding {

bool read_points3(PyObject* obj, Buffer& holder, Points3& points) noexcept {
    Matrix m;
    if (!read_matrix(obj, holder, 3, m)) return false;
    points.x = m.base;
    points.y = m.base + m.col;
    points.z = m.base + 2 * m.col;
    points.n = m.n;
    points.stride = m.row;
    return true;
}

namespace {

Ref floats(const double* values, Py_ssize_t n) noexcept {
    Ref tuple = Ref::steal(PyTuple_New(n));
    if (!tuple) return tuple;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* value = PyFloat_FromDouble(values[i]);
        if (value == nullptr) return Ref();
        PyTuple_SET_ITEM(tuple.get(), i, value);
    }
    return tuple;
}

}  // namespace

// A Fit3dRecord (see fit3d_record_desc in binding.cpp): center, normal and
// center_stderr tuples of 3 floats, basis of the 6 row-major entries,
// in_plane the FitRecord of make_fit_result with its arc; n_trials and
// threshold those of a consensus fit (0 and NaN without one).
PyObject* make_fit3d_result(PyObject* module, const Fit3dResult& r, long long n_trials, double threshold) noexcept {
    Ref center = floats(r.center, 3);
    Ref normal = floats(r.normal, 3);
    Ref basis = floats(r.basis, 6);
    Ref center_stderr = floats(r.center_stderr, 3);
    const bool fitted = r.status == Status::ok || r.status == Status::max_iter;
    Ref in_plane = Ref::steal(make_fit_result(module, r.in_plane, true, fitted ? &r.in_plane_arc : nullptr));
    if (!center || !normal || !basis || !center_stderr || !in_plane) return nullptr;
    Ref record = Ref::steal(PyStructSequence_New(state(module).fit3d_record));
    if (!record) return nullptr;
    PyObject* items[] = {
        center.release(),
        normal.release(),
        PyFloat_FromDouble(r.radius),
        PyFloat_FromDouble(r.rms),
        PyFloat_FromDouble(r.plane_rms),
        basis.release(),
        center_stderr.release(),
        PyFloat_FromDouble(r.radius_stderr),
        PyFloat_FromDouble(r.normal_stderr),
        PyLong_FromLongLong(static_cast<long long>(r.n_points)),
        PyLong_FromLong(static_cast<long>(r.n_iter_3d)),
        PyLong_FromLong(static_cast<long>(r.status)),
        in_plane.release(),
        PyLong_FromLongLong(n_trials),
        PyFloat_FromDouble(threshold),
    };
    bool ok = true;
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(std::size(items)); ++i) {
        // The record owns what is set; an empty slot is skipped when it goes.
        if (items[i] == nullptr) {
            ok = false;
        } else {
            PyStructSequence_SET_ITEM(record.get(), i, items[i]);
        }
    }
    return ok ? record.release() : nullptr;
}

// fit_3d(points, weights, inliers, options, refine_3d, consensus, omit):
// the Fit3dRecord of make_fit3d_result, or the first row with a NaN or
// infinite coordinate (an int) when there is one and omit is false (the
// facade applies its nan_policy to that; with omit such rows are left out,
// as for fit). options: a FitOptions; consensus: None, or the ConsensusOptions
// of a consensus fit, whose record holds its n_trials and threshold, and
// which needs inliers.
PyObject* entry_fit_3d(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    if (wrong_count("fit_3d", nargs, 7)) return nullptr;
    return guarded([&]() -> PyObject* {
        Buffer point_holder;
        Buffer weight_holder;
        Buffer inlier_holder;
        Points3 points;
        const double* weights = nullptr;
        std::uint8_t* inliers = nullptr;
        Fit3dOptions options;
        if (!read_points3(args[0], point_holder, points) ||
            !read_doubles(args[1], weight_holder, points.n, &weights) ||
            !read_bytes_out(args[2], inlier_holder, points.n, &inliers)) {
            return nullptr;
        }
        if (!PyBool_Check(args[4])) {
            set_internal_error("refine_3d must arrive as a bool");
            return nullptr;
        }
        bool omit = false;
        if (!read_fit_options(module, args[3], options.in_plane) || !read_omit(args[6], omit)) return nullptr;
        options.refine_3d = args[4] == Py_True;
        const bool robust = args[5] != Py_None;
        Robust3dOptions consensus;
        if (robust) {
            if (!read_consensus(module, args[5], consensus)) return nullptr;
            if (inliers == nullptr) {
                set_internal_error("a consensus fit in space needs its inliers");
                return nullptr;
            }
            consensus.fit = options;
        }

        std::ptrdiff_t bad_row;
        Robust3dResult result;
        {
            NoGil nogil;
            bad_row = first_nonfinite(points);
            if (bad_row < 0 || omit) {
                FiniteRows rows;
                const auto fitted = rows.choose(points, weights, inliers, bad_row >= 0);
                bad_row = -1;
                Workspace3d work;
                work.plane.watch = nogil.watch();
                if (robust) {
                    result = fit_3d_robust(fitted.points, fitted.weights, consensus, work, fitted.out);
                } else {
                    result.fit = fit_3d(fitted.points, fitted.weights, options, work, fitted.out);
                }
                rows.spread(inliers);
            }
        }
        if (bad_row >= 0) return PyLong_FromSsize_t(bad_row);
        if (!robust) return make_fit3d_result(module, result.fit);
        return make_fit3d_result(module, result.fit, static_cast<long long>(result.n_trials), result.threshold);
    });
}

}  // namespace quirvel::circles::binding
