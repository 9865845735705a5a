// The entry of the search for every circle in a point set.
#include "binding.hpp"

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

}  // namespace

// find(points, weights, assignment, fit_options, find_options, omit), the
// options as FitOptions (the refit's) and FindOptions, omit as for fit: a
// FindRecord of n_trials and circles, a FitRecord per circle with its arc and
// its consensus fields (the search's n_trials, its points, its threshold),
// most points first; assignment filled, -1 for a row left out. Or the first
// row with a NaN or infinite coordinate (an int) when there is one.
PyObject* entry_find(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    if (wrong_count("find", nargs, 6)) return nullptr;
    return guarded([&]() -> PyObject* {
        Buffer point_holder;
        Buffer weight_holder;
        Buffer assignment_holder;
        Points points;
        const double* weights = nullptr;
        std::int64_t* assignment = nullptr;
        FindOptions options;
        bool omit = false;
        if (!read_points(args[0], point_holder, points) ||
            !read_doubles(args[1], weight_holder, points.n, &weights) ||
            !read_int64_out(args[2], assignment_holder, points.n, &assignment) ||
            !read_find_options(module, args[4], options) ||
            !read_fit_options(module, args[3], options.refine_options) || !read_omit(args[5], omit)) {
            return nullptr;
        }

        std::ptrdiff_t bad_row = -1;
        FindResult result;
        {
            // The search draws thousands of samples over all the points:
            // never too small a call to let other threads run.
            NoGil nogil;
            bad_row = first_nonfinite(points);
            if (bad_row < 0 || omit) {
                // Under omit, the search of the finite rows alone, whose
                // assignment is then spread over every row.
                FiniteRows rows;
                const auto searched = rows.choose(points, weights, assignment, bad_row >= 0);
                bad_row = -1;
                Workspace work;
                work.watch = nogil.watch();
                result = find_circles(searched.points, searched.weights, options, work, searched.out);
                rows.spread(assignment);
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
        Ref found = Ref::steal(PyStructSequence_New(state(module).find_record));
        if (!found) return nullptr;
        PyStructSequence_SET_ITEM(found.get(), 0, trials.release());
        PyStructSequence_SET_ITEM(found.get(), 1, records.release());
        return found.release();
    });
}

}  // namespace quirvel::circles::binding
