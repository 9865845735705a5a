// Entries of a batch: grouping rows by label, and fitting every group on
// threads of our own while the calling thread keeps answering signals.
#include <cstring>
#include <vector>

#include "batch.hpp"
#include "binding.hpp"

namespace quirvel::circles::binding {

namespace {

bool read_long(PyObject* obj, long& out) noexcept {
    out = PyLong_AsLong(obj);
    return !(out == -1 && PyErr_Occurred());
}

// The interpreter lock, released for the batch and taken back briefly to
// run the signal handlers (Ctrl-C raises KeyboardInterrupt there).
class SignalWatch {
public:
    SignalWatch() noexcept : state_(PyEval_SaveThread()) {}
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
    ~SignalWatch() { PyEval_RestoreThread(state_); }

    // The batch's Poll: false once a handler has raised.
    static bool check(void* context) noexcept {
        auto* self = static_cast<SignalWatch*>(context);
        PyEval_RestoreThread(self->state_);
        const bool go_on = PyErr_CheckSignals() == 0;
        self->state_ = PyEval_SaveThread();
        return go_on;
    }

private:
    PyThreadState* state_;
};

// The groups of a batch: offsets (k + 1 int64) and an optional row order (n int64).
bool read_groups(PyObject* offsets, PyObject* order, Py_ssize_t n, Buffer& offset_holder, Buffer& order_holder,
                 Groups& groups) noexcept {
    Py_ssize_t count = -1;
    void* raw = nullptr;
    if (!read_array(offsets, offset_holder, int64_codes, 8, count, false, false, &raw)) return false;
    if (count < 1) {
        set_internal_error("offsets must hold k + 1 >= 1 entries");
        return false;
    }
    groups.offsets = static_cast<const std::int64_t*>(raw);
    groups.k = count - 1;
    count = n;
    if (!read_array(order, order_holder, int64_codes, 8, count, false, true, &raw)) return false;
    groups.order = static_cast<const std::int64_t*>(raw);
    return true;
}

}  // namespace

// group_labels(labels, order): fills order with the rows sorted stably by
// label and returns the groups' k + 1 offsets into it as bytes of int64.
PyObject* entry_group_labels(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (wrong_count("group_labels", nargs, 2)) return nullptr;
    return guarded([&]() -> PyObject* {
        Buffer label_holder;
        Buffer order_holder;
        Py_ssize_t n = -1;
        void* raw = nullptr;
        if (!read_array(args[0], label_holder, int64_codes, 8, n, false, false, &raw)) return nullptr;
        const auto* labels = static_cast<const std::int64_t*>(raw);
        std::int64_t* order = nullptr;
        if (!read_typed(args[1], order_holder, int64_codes, n, true, false, &order)) return nullptr;
        std::vector<std::int64_t> offsets;
        {
            NoGil nogil;
            Watch watch = nogil.watch();
            offsets = group_by_label(labels, n, order, watch);
        }
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(offsets.data()),
                                         static_cast<Py_ssize_t>(offsets.size() * sizeof(std::int64_t)));
    });
}

// fit_many(points, offsets, order, weights, fit_options, robust, nan_policy,
//          threads, outputs): fits every group into the output arrays the
// facade made; None, or null with KeyboardInterrupt (or whatever a signal
// handler raised) when a signal stopped the batch.
// robust: None or (estimator, threshold, max_trials, confidence, key).
// outputs: (center, radius, rms, sigma, stderr, cov, n_points, n_iter,
//           converged, status, path, n_trials, inliers, threshold); cov,
//           n_trials, inliers and threshold may be None.
PyObject* entry_fit_many(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (wrong_count("fit_many", nargs, 9)) return nullptr;
    return guarded([&]() -> PyObject* {
        Buffer point_holder;
        Points points;
        if (!read_points(args[0], point_holder, points)) return nullptr;

        Buffer offset_holder;
        Buffer order_holder;
        Groups groups;
        if (!read_groups(args[1], args[2], points.n, offset_holder, order_holder, groups)) return nullptr;
        Buffer weight_holder;
        const double* weights = nullptr;
        if (!read_doubles(args[3], weight_holder, points.n, &weights)) return nullptr;

        BatchOptions options;
        if (!read_fit_options(args[4], options.fit)) return nullptr;
        if (args[5] != Py_None) {
            options.robust = true;
            if (!read_robust(args[5], options.robust_options)) return nullptr;
        }
        long nan_policy;
        long threads;
        if (!read_long(args[6], nan_policy) || !read_long(args[7], threads)) return nullptr;
        options.nan_policy = nan_policy == 1 ? NanPolicy::omit : NanPolicy::propagate;
        options.threads = static_cast<int>(threads);

        PyObject* outputs = args[8];
        if (!PyTuple_CheckExact(outputs) || PyTuple_GET_SIZE(outputs) != 14) {
            set_internal_error("batch outputs must be a tuple of 14");
            return nullptr;
        }
        auto item = [&](Py_ssize_t i) { return PyTuple_GET_ITEM(outputs, i); };
        const Py_ssize_t k = groups.k;
        Buffer holders[14];
        BatchOutput out;
        if (!read_typed(item(0), holders[0], "d", 2 * k, true, false, &out.center) ||
            !read_typed(item(1), holders[1], "d", k, true, false, &out.radius) ||
            !read_typed(item(2), holders[2], "d", k, true, false, &out.rms) ||
            !read_typed(item(3), holders[3], "d", k, true, false, &out.sigma) ||
            !read_typed(item(4), holders[4], "d", 3 * k, true, false, &out.stderr_) ||
            !read_typed(item(5), holders[5], "d", 9 * k, true, true, &out.cov) ||
            !read_typed(item(6), holders[6], int64_codes, k, true, false, &out.n_points) ||
            !read_typed(item(7), holders[7], "i", k, true, false, &out.n_iter) ||
            !read_typed(item(8), holders[8], "?B", k, true, false, &out.converged) ||
            !read_typed(item(9), holders[9], "B", k, true, false, &out.status) ||
            !read_typed(item(10), holders[10], "B", k, true, true, &out.path) ||
            !read_typed(item(11), holders[11], int64_codes, k, true, true, &out.n_trials) ||
            !read_typed(item(12), holders[12], "?B", points.n, true, true, &out.inliers) ||
            !read_typed(item(13), holders[13], "d", k, true, true, &out.threshold)) {
            return nullptr;
        }
        options.fit.want_cov = out.cov != nullptr;

        BatchEnd end;
        {
            SignalWatch watch;
            end = fit_many(points, weights, groups, options, out, Poll{&SignalWatch::check, &watch});
        }
        if (end == BatchEnd::stopped) {
            if (!PyErr_Occurred()) set_internal_error("the batch stopped with no exception set");
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

// fit_many_3d(points, offsets, order, weights, fit_options, refine_3d,
//             robust, nan_policy, threads, outputs): fit_many for circles in
// space. outputs: (center, normal, basis, radius, rms, plane_rms,
// center_stderr, radius_stderr, normal_stderr, n_points, n_iter, status,
// path, n_trials, threshold, inliers); the last three may be None.
PyObject* entry_fit_many_3d(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (wrong_count("fit_many_3d", nargs, 10)) return nullptr;
    return guarded([&]() -> PyObject* {
        Buffer point_holder;
        Points3 points;
        if (!read_points3(args[0], point_holder, points)) return nullptr;
        Buffer offset_holder;
        Buffer order_holder;
        Groups groups;
        if (!read_groups(args[1], args[2], points.n, offset_holder, order_holder, groups)) return nullptr;
        Buffer weight_holder;
        const double* weights = nullptr;
        if (!read_doubles(args[3], weight_holder, points.n, &weights)) return nullptr;

        Batch3dOptions options;
        if (!read_fit_options(args[4], options.fit.in_plane)) return nullptr;
        if (!PyBool_Check(args[5])) {
            set_internal_error("refine_3d must arrive as a bool");
            return nullptr;
        }
        options.fit.refine_3d = args[5] == Py_True;
        options.fit.want_arc = false;
        if (args[6] != Py_None) {
            RobustOptions read;
            if (!read_robust(args[6], read)) return nullptr;
            options.robust = true;
            options.robust_options.estimator = read.estimator;
            options.robust_options.threshold = read.threshold;
            options.robust_options.max_trials = read.max_trials;
            options.robust_options.confidence = read.confidence;
            options.robust_options.key = read.key;
        }
        long nan_policy;
        long threads;
        if (!read_long(args[7], nan_policy) || !read_long(args[8], threads)) return nullptr;
        options.nan_policy = nan_policy == 1 ? NanPolicy::omit : NanPolicy::propagate;
        options.threads = static_cast<int>(threads);

        PyObject* outputs = args[9];
        constexpr Py_ssize_t count = 16;
        if (!PyTuple_CheckExact(outputs) || PyTuple_GET_SIZE(outputs) != count) {
            set_internal_error("batch outputs must be a tuple of 16");
            return nullptr;
        }
        auto item = [&](Py_ssize_t i) { return PyTuple_GET_ITEM(outputs, i); };
        const Py_ssize_t k = groups.k;
        Buffer holders[count];
        Batch3dOutput out;
        if (!read_typed(item(0), holders[0], "d", 3 * k, true, false, &out.center) ||
            !read_typed(item(1), holders[1], "d", 3 * k, true, false, &out.normal) ||
            !read_typed(item(2), holders[2], "d", 6 * k, true, false, &out.basis) ||
            !read_typed(item(3), holders[3], "d", k, true, false, &out.radius) ||
            !read_typed(item(4), holders[4], "d", k, true, false, &out.rms) ||
            !read_typed(item(5), holders[5], "d", k, true, false, &out.plane_rms) ||
            !read_typed(item(6), holders[6], "d", 3 * k, true, false, &out.center_stderr) ||
            !read_typed(item(7), holders[7], "d", k, true, false, &out.radius_stderr) ||
            !read_typed(item(8), holders[8], "d", k, true, false, &out.normal_stderr) ||
            !read_typed(item(9), holders[9], int64_codes, k, true, false, &out.n_points) ||
            !read_typed(item(10), holders[10], "i", k, true, false, &out.n_iter) ||
            !read_typed(item(11), holders[11], "B", k, true, false, &out.status) ||
            !read_typed(item(12), holders[12], "B", k, true, false, &out.path) ||
            !read_typed(item(13), holders[13], int64_codes, k, true, true, &out.n_trials) ||
            !read_typed(item(14), holders[14], "d", k, true, true, &out.threshold) ||
            !read_typed(item(15), holders[15], "?B", points.n, true, true, &out.inliers)) {
            return nullptr;
        }
        if (options.robust && out.inliers == nullptr) {
            set_internal_error("a robust batch in space needs its inliers");
            return nullptr;
        }

        BatchEnd end;
        {
            SignalWatch watch;
            end = fit_many_3d(points, weights, groups, options, out, Poll{&SignalWatch::check, &watch});
        }
        if (end == BatchEnd::stopped) {
            if (!PyErr_Occurred()) set_internal_error("the batch stopped with no exception set");
            return nullptr;
        }
        Py_RETURN_NONE;
    });
}

}  // namespace quirvel::circles::binding
