// The entry of the search for every circle in a point set.
#include "binding.hpp"

#include <limits>

#include "find.hpp"

namespace quirvel::circles::binding {

namespace {

// Reads a 1-D writable buffer of n native int64 (contiguous).
bool read_int64_out(PyObject* obj, Buffer& holder, Py_ssize_t n, std::int64_t** out) noexcept {
    if (!holder.acquire(obj, true)) return false;
    const Py_buffer& view = holder.view();
    if (view.ndim != 1 || view.shape[0] != n || !has_items(view, 'q', 8) ||
        (n > 1 && view.strides[0] != 8)) {
        // 'l' is int64 where long is 64 bits wide.
        if (!(view.ndim == 1 && view.shape[0] == n && sizeof(long) == 8 && has_items(view, 'l', 8) &&
              (n <= 1 || view.strides[0] == 8))) {
            set_internal_error("a contiguous writable int64 vector of the points' length was expected");
            return false;
        }
    }
    *out = static_cast<std::int64_t*>(view.buf);
    return true;
}

// The search's settings after the fit options: threshold (float, 0 for
// each circle's own), min_points (int, 0 for the default), max_circles
// (int), radius_min, radius_max, min_arc (floats), max_trials (int), key
// (int < 2**64), refine (bool).
bool read_find_options(PyObject* const* args, FindOptions& out) noexcept {
    long min_points = 0;
    long max_circles = 0;
    long max_trials = 0;
    const long most = std::numeric_limits<long>::max();
    const bool ok = read_float(args[0], out.threshold) && read_int(args[1], 0, most, min_points) &&
                    read_int(args[2], 1, most, max_circles) && read_float(args[3], out.radius_min) &&
                    read_float(args[4], out.radius_max) && read_float(args[5], out.min_arc) &&
                    read_int(args[6], 1, most, max_trials) && read_key(args[7], out.key) && PyBool_Check(args[8]);
    if (!ok) {
        set_internal_error("the find options are not the block the facade builds");
        return false;
    }
    out.min_points = min_points;
    out.max_circles = max_circles;
    out.max_trials = max_trials;
    out.refine = args[8] == Py_True;
    return true;
}

}  // namespace

// find(points, weights, assignment, fit_options, threshold, min_points,
// max_circles, radius_min, radius_max, min_arc, max_trials, key, refine):
// (n_trials, (FitRecord, ...)), each record with its circle's arc and its
// consensus fields (the search's n_trials, its points, its threshold), most
// points first; assignment filled. Or the first row with a NaN or infinite
// coordinate (an int) when there is one.
PyObject* entry_find(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    if (wrong_count("find", nargs, 13)) return nullptr;
    return guarded([&]() -> PyObject* {
        Buffer point_holder;
        Buffer weight_holder;
        Buffer assignment_holder;
        Points points;
        const double* weights = nullptr;
        std::int64_t* assignment = nullptr;
        FindOptions options;
        if (!read_points(args[0], point_holder, points) ||
            !read_doubles(args[1], weight_holder, points.n, &weights) ||
            !read_int64_out(args[2], assignment_holder, points.n, &assignment) ||
            !read_fit_options(module, args[3], options.refine_options) || !read_find_options(args + 4, options)) {
            return nullptr;
        }

        std::ptrdiff_t bad_row = -1;
        FindResult result;
        {
            // The search draws thousands of samples over all the points:
            // never too small a call to let other threads run.
            NoGil nogil;
            bad_row = first_nonfinite(points);
            if (bad_row < 0) {
                Workspace work;
                work.watch = nogil.watch();
                result = find_circles(points, weights, options, work, assignment);
            }
        }
        if (bad_row >= 0) return PyLong_FromSsize_t(bad_row);

        const auto k = static_cast<Py_ssize_t>(result.circles.size());
        Ref records = Ref::steal(PyTuple_New(k));
        if (!records) return nullptr;
        for (Py_ssize_t i = 0; i < k; ++i) {
            const FoundCircle& found = result.circles[static_cast<std::size_t>(i)];
            const RobustTally tally{result.n_trials, found.n_inliers, found.threshold};
            PyObject* record =
                make_fit_result(module, found.fit, options.refine_options.want_cov, &found.arc, &tally);
            if (record == nullptr) return nullptr;
            PyTuple_SET_ITEM(records.get(), i, record);
        }
        Ref trials = Ref::steal(PyLong_FromLongLong(result.n_trials));
        if (!trials) return nullptr;
        return PyTuple_Pack(2, trials.get(), records.get());
    });
}

}  // namespace quirvel::circles::binding
