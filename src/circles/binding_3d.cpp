// Circles in space: the fit_3d entry.
#include "binding.hpp"
#include "fit3d.hpp"

namespace quirvel::circles::binding {

namespace {

// Reads an (n, 3) float64 buffer in any memory order as Points3; false
// (with RuntimeError set) when the facade handed over anything else.
bool read_points3(PyObject* obj, Buffer& holder, Points3& points) noexcept {
    if (!holder.acquire(obj, false)) return false;
    const Py_buffer& view = holder.view();
    if (view.ndim != 2 || view.shape[1] != 3 || !has_items(view, 'd', sizeof(double))) {
        set_internal_error("points must arrive as an (n, 3) float64 buffer");
        return false;
    }
    const auto* base = static_cast<const double*>(view.buf);
    const Py_ssize_t row = view.strides[0] / static_cast<Py_ssize_t>(sizeof(double));
    const Py_ssize_t col = view.strides[1] / static_cast<Py_ssize_t>(sizeof(double));
    points.x = base;
    points.y = base + col;
    points.z = base + 2 * col;
    points.n = view.shape[0];
    points.stride = row;
    return true;
}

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

// (center, normal, radius, rms, plane_rms, basis, center_stderr,
//  radius_stderr, normal_stderr, n_points, n_iter_3d, status, in_plane):
// center, normal and center_stderr are tuples of 3 floats, basis of the 6
// row-major entries, in_plane the tuple of make_fit_result.
PyObject* make_fit3d_result(const Fit3dResult& r) noexcept {
    Ref center = floats(r.center, 3);
    Ref normal = floats(r.normal, 3);
    Ref basis = floats(r.basis, 6);
    Ref center_stderr = floats(r.center_stderr, 3);
    Ref in_plane = Ref::steal(make_fit_result(r.in_plane));
    if (!center || !normal || !basis || !center_stderr || !in_plane) return nullptr;
    return Py_BuildValue("(OOdddOOddLiiO)", center.get(), normal.get(), r.radius, r.rms, r.plane_rms, basis.get(),
                         center_stderr.get(), r.radius_stderr, r.normal_stderr,
                         static_cast<long long>(r.n_points), static_cast<int>(r.n_iter_3d),
                         static_cast<int>(r.status), in_plane.get());
}

}  // namespace

// fit_3d(points, weights, inliers, options, refine_3d): the result tuple of
// make_fit3d_result, or the first row with a NaN or infinite coordinate (an
// int) when there is one; the facade applies its nan_policy to that.
PyObject* entry_fit_3d(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 5) {
        set_internal_error("fit_3d takes 5 arguments");
        return nullptr;
    }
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
        if (!PyTuple_CheckExact(args[3]) || PyTuple_GET_SIZE(args[3]) != 8 || !PyBool_Check(args[4])) {
            set_internal_error("fit_3d takes the options tuple of 8 and a bool");
            return nullptr;
        }
        if (!read_fit_options(&PyTuple_GET_ITEM(args[3], 0), options.in_plane)) return nullptr;
        options.refine_3d = args[4] == Py_True;

        std::ptrdiff_t bad_row;
        Fit3dResult result;
        {
            NoGil nogil;
            bad_row = first_nonfinite(points);
            if (bad_row < 0) {
                Workspace3d work;
                result = fit_3d(points, weights, options, work, inliers);
            }
        }
        if (bad_row >= 0) return PyLong_FromSsize_t(bad_row);
        return make_fit3d_result(result);
    });
}

}  // namespace quirvel::circles::binding
