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

// The output arrays of a batch, read by name from the dict the facade
// makes; each is held until the batch returns.
class Outputs {
public:
    static constexpr std::size_t most = 16;

    // False with an error set when outputs is not a dict.
    bool open(PyObject* outputs) noexcept {
        if (!PyDict_CheckExact(outputs)) {
            set_internal_error("batch outputs must arrive as a dict of arrays by name");
            return false;
        }
        dict_ = outputs;
        return true;
    }

    // The writable array `name`: `count` items of one of `codes`; null for
    // None when `optional`.
    template <class T>
    bool read(const char* name, const char* codes, Py_ssize_t count, bool optional, T** out) noexcept {
        PyObject* item = PyDict_GetItemString(dict_, name);   // borrowed
        if (item == nullptr || used_ == most) {
            PyErr_Format(PyExc_RuntimeError, "quirvel.circles internal error: batch outputs have no %s", name);
            return false;
        }
        return read_typed(item, holders_[used_++], codes, count, true, optional, out);
    }

    // Whether every array given was read: another name is the facade's bug.
    bool all_read() const noexcept {
        if (PyDict_GET_SIZE(dict_) == static_cast<Py_ssize_t>(used_)) return true;
        set_internal_error("batch outputs hold a name the core does not fill");
        return false;
    }

private:
    PyObject* dict_ = nullptr;
    Buffer holders_[most];
    std::size_t used_ = 0;
};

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

// fit_many(points, offsets, order, weights, fit_options, consensus,
//          nan_policy, threads, outputs): fits every group into the output
// arrays the facade made; None, or null with KeyboardInterrupt (or whatever
// a signal handler raised) when a signal stopped the batch.
// fit_options: a FitOptions; consensus: None or a ConsensusOptions.
// outputs: a dict of the arrays center, radius, rms, sigma, stderr, cov,
//          n_points, n_iter, converged, status, path, n_trials, inliers and
//          threshold; cov, path, n_trials, inliers and threshold may be None.
PyObject* entry_fit_many(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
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
        if (!read_fit_options(module, args[4], options.fit)) return nullptr;
        if (args[5] != Py_None) {
            options.robust = true;
            if (!read_consensus(module, args[5], options.robust_options)) return nullptr;
        }
        long nan_policy;
        long threads;
        if (!read_long(args[6], nan_policy) || !read_long(args[7], threads)) return nullptr;
        options.nan_policy = nan_policy == 1 ? NanPolicy::omit : NanPolicy::propagate;
        options.threads = static_cast<int>(threads);

        const Py_ssize_t k = groups.k;
        Outputs outputs;
        BatchOutput out;
        if (!outputs.open(args[8]) || !outputs.read("center", "d", 2 * k, false, &out.center) ||
            !outputs.read("radius", "d", k, false, &out.radius) || !outputs.read("rms", "d", k, false, &out.rms) ||
            !outputs.read("sigma", "d", k, false, &out.sigma) ||
            !outputs.read("stderr", "d", 3 * k, false, &out.stderr_) ||
            !outputs.read("cov", "d", 9 * k, true, &out.cov) ||
            !outputs.read("n_points", int64_codes, k, false, &out.n_points) ||
            !outputs.read("n_iter", "i", k, false, &out.n_iter) ||
            !outputs.read("converged", byte_codes, k, false, &out.converged) ||
            !outputs.read("status", "B", k, false, &out.status) || !outputs.read("path", "B", k, true, &out.path) ||
            !outputs.read("n_trials", int64_codes, k, true, &out.n_trials) ||
            !outputs.read("inliers", byte_codes, points.n, true, &out.inliers) ||
            !outputs.read("threshold", "d", k, true, &out.threshold) || !outputs.all_read()) {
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
//             consensus, nan_policy, threads, outputs): fit_many for circles
// in space. outputs: a dict of the arrays center, normal, basis, radius,
// rms, plane_rms, center_stderr, radius_stderr, normal_stderr, n_points,
// n_iter, status, path, n_trials, threshold and inliers; the last three may
// be None.
PyObject* entry_fit_many_3d(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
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
        if (!read_fit_options(module, args[4], options.fit.in_plane)) return nullptr;
        if (!PyBool_Check(args[5])) {
            set_internal_error("refine_3d must arrive as a bool");
            return nullptr;
        }
        options.fit.refine_3d = args[5] == Py_True;
        options.fit.want_arc = false;
        if (args[6] != Py_None) {
            if (!read_consensus(module, args[6], options.robust_options)) return nullptr;
            options.robust = true;
        }
        long nan_policy;
        long threads;
        if (!read_long(args[7], nan_policy) || !read_long(args[8], threads)) return nullptr;
        options.nan_policy = nan_policy == 1 ? NanPolicy::omit : NanPolicy::propagate;
        options.threads = static_cast<int>(threads);

        const Py_ssize_t k = groups.k;
        Outputs outputs;
        Batch3dOutput out;
        if (!outputs.open(args[9]) || !outputs.read("center", "d", 3 * k, false, &out.center) ||
            !outputs.read("normal", "d", 3 * k, false, &out.normal) ||
            !outputs.read("basis", "d", 6 * k, false, &out.basis) ||
            !outputs.read("radius", "d", k, false, &out.radius) || !outputs.read("rms", "d", k, false, &out.rms) ||
            !outputs.read("plane_rms", "d", k, false, &out.plane_rms) ||
            !outputs.read("center_stderr", "d", 3 * k, false, &out.center_stderr) ||
            !outputs.read("radius_stderr", "d", k, false, &out.radius_stderr) ||
            !outputs.read("normal_stderr", "d", k, false, &out.normal_stderr) ||
            !outputs.read("n_points", int64_codes, k, false, &out.n_points) ||
            !outputs.read("n_iter", "i", k, false, &out.n_iter) ||
            !outputs.read("status", "B", k, false, &out.status) || !outputs.read("path", "B", k, false, &out.path) ||
            !outputs.read("n_trials", int64_codes, k, true, &out.n_trials) ||
            !outputs.read("threshold", "d", k, true, &out.threshold) ||
            !outputs.read("inliers", byte_codes, points.n, true, &out.inliers) || !outputs.all_read()) {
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
