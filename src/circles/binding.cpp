// The extension quirvel.circles._core: multi-phase initialisation, the
// method table, and the buffer readers every entry uses.
#include "binding.hpp"
#include "settings.hpp"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>

namespace quirvel::circles::binding {

bool has_items(const Py_buffer& view, char code, Py_ssize_t itemsize) noexcept {
    if (view.itemsize != itemsize || view.format == nullptr) return false;
    const char* format = view.format;
    // Native byte order and alignment only: '@' or '=' (the same on every
    // platform we build for), or no prefix.
    if (*format == '@' || *format == '=') ++format;
    if (format[0] != code || format[1] != '\0') return false;
    // A buffer of no items is never read, and NumPy calls every empty array
    // aligned wherever it points (one sliced from a byte buffer at an odd
    // offset, say): alignment matters only where there is an item.
    if (view.len == 0) return true;
    if (reinterpret_cast<std::uintptr_t>(view.buf) % static_cast<std::uintptr_t>(itemsize) != 0) return false;
    for (int d = 0; d < view.ndim; ++d) {
        if (view.strides[d] % itemsize != 0) return false;
    }
    return true;
}

bool read_matrix(PyObject* obj, Buffer& holder, Py_ssize_t columns, Matrix& out) noexcept {
    if (!holder.acquire(obj, false)) return false;
    const Py_buffer& view = holder.view();
    if (view.ndim != 2 || view.shape[1] != columns || !has_items(view, 'd', sizeof(double))) {
        PyErr_Format(PyExc_RuntimeError,
                     "quirvel.circles internal error: points must arrive as an (n, %zd) float64 buffer", columns);
        return false;
    }
    out.base = static_cast<const double*>(view.buf);
    out.n = view.shape[0];
    out.row = view.strides[0] / static_cast<Py_ssize_t>(sizeof(double));
    out.col = view.strides[1] / static_cast<Py_ssize_t>(sizeof(double));
    return true;
}

bool read_points(PyObject* obj, Buffer& holder, Points& points) noexcept {
    Matrix m;
    if (!read_matrix(obj, holder, 2, m)) return false;
    points.x = m.base;
    points.y = m.base + m.col;
    points.n = m.n;
    points.stride = m.row;
    return true;
}

bool wrong_count(const char* entry, Py_ssize_t nargs, Py_ssize_t expected) noexcept {
    if (nargs == expected) return false;
    PyErr_Format(PyExc_RuntimeError, "quirvel.circles internal error: %s takes %zd arguments, got %zd", entry,
                 expected, nargs);
    return true;
}

bool read_doubles(PyObject* obj, Buffer& holder, Py_ssize_t n, const double** out) noexcept {
    *out = nullptr;
    if (obj == Py_None) return true;
    if (!holder.acquire(obj, false)) return false;
    const Py_buffer& view = holder.view();
    if (view.ndim != 1 || view.shape[0] != n || !has_items(view, 'd', sizeof(double)) ||
        (n > 1 && view.strides[0] != static_cast<Py_ssize_t>(sizeof(double)))) {
        set_internal_error("a contiguous float64 vector of the points' length was expected");
        return false;
    }
    *out = static_cast<const double*>(view.buf);
    return true;
}

bool read_bytes_out(PyObject* obj, Buffer& holder, Py_ssize_t n, std::uint8_t** out) noexcept {
    *out = nullptr;
    if (obj == Py_None) return true;
    if (!holder.acquire(obj, true)) return false;
    const Py_buffer& view = holder.view();
    if (view.ndim != 1 || view.shape[0] != n || view.itemsize != 1 ||
        (n > 1 && view.strides[0] != 1)) {
        set_internal_error("a contiguous writable byte vector of the points' length was expected");
        return false;
    }
    *out = static_cast<std::uint8_t*>(view.buf);
    return true;
}

bool read_int(PyObject* obj, long lo, long hi, long& out) noexcept {
    if (!PyLong_CheckExact(obj)) return false;
    out = PyLong_AsLong(obj);
    if (out == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return lo <= out && out <= hi;
}

bool read_float(PyObject* obj, double& out) noexcept {
    if (!PyFloat_CheckExact(obj)) return false;
    out = PyFloat_AS_DOUBLE(obj);
    return true;
}

bool read_fit_options(PyObject* block, FitOptions& out) noexcept {
    if (!PyTuple_CheckExact(block) || PyTuple_GET_SIZE(block) != 8) {
        set_internal_error("fit options must be a tuple of 8");
        return false;
    }
    PyObject* const* args = &PyTuple_GET_ITEM(block, 0);
    long method = 0;
    long loss = 0;
    long max_iter = 0;
    bool ok = read_int(args[0], 0, static_cast<long>(Method::geometric), method) &&
              read_int(args[1], 0, static_cast<long>(Loss::tukey), loss) &&
              read_float(args[2], out.f_scale) && read_float(args[3], out.radius) &&
              read_int(args[5], 1, std::numeric_limits<int>::max(), max_iter) && read_float(args[6], out.tol) &&
              PyBool_Check(args[7]);
    if (ok && args[4] != Py_None) {
        ok = PyTuple_CheckExact(args[4]) && PyTuple_GET_SIZE(args[4]) == 3;
        for (Py_ssize_t i = 0; ok && i < 3; ++i) ok = read_float(PyTuple_GET_ITEM(args[4], i), out.init[i]);
        out.has_init = ok;
    }
    if (!ok) {
        set_internal_error("the fit options are not the block the facade builds");
        return false;
    }
    out.method = static_cast<Method>(method);
    out.loss = static_cast<Loss>(loss);
    out.max_iter = static_cast<int>(max_iter);
    out.want_cov = args[7] == Py_True;
    return true;
}

namespace {

// Builds a tuple from n new references, any of which may be null (then the
// call fails with the error already set). Takes over every one of them.
PyObject* tuple_of(std::initializer_list<PyObject*> items) noexcept {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    bool ok = bool(tuple);
    for (PyObject* item : items) {
        if (item == nullptr || !ok) {
            ok = false;
            Py_XDECREF(item);
        } else {
            PyTuple_SET_ITEM(tuple.get(), i, item);
        }
        ++i;
    }
    return ok ? tuple.release() : nullptr;
}

}  // namespace

bool fill_arc(const FitResult& r, const Points& points, const double* weights, const std::uint8_t* keep,
              Workspace& work, Arc& arc) {
    const bool fitted = r.status == Status::ok || r.status == Status::max_iter;
    if (!fitted || !std::isfinite(r.center[0]) || !std::isfinite(r.center[1])) return false;
    arc = arc_coverage(points, weights, keep, r.center[0], r.center[1], work);
    return true;
}

namespace {

// The fields of FitRecord, in the order make_fit_result fills them.
enum RecordField : Py_ssize_t {
    f_cx, f_cy, f_r, f_rms, f_sigma, f_se_cx, f_se_cy, f_se_r, f_cov, f_n_points, f_n_iter, f_converged,
    f_status, f_path, f_arc_start, f_arc_end, f_arc_fraction, f_n_trials, f_n_inliers, f_threshold,
    record_fields
};

PyStructSequence_Field record_field_names[] = {
    {"cx", "center x"},
    {"cy", "center y"},
    {"r", "radius"},
    {"rms", "root mean square orthogonal distance of the points used"},
    {"sigma", "the noise estimate behind cov"},
    {"se_cx", "standard error of cx"},
    {"se_cy", "standard error of cy"},
    {"se_r", "standard error of r"},
    {"cov", "covariance of (cx, cy, r), its 9 row-major entries, or None"},
    {"n_points", "points with positive weight that entered the fit"},
    {"n_iter", "iterations of the iterative stage"},
    {"converged", "True when the fit met its tolerance"},
    {"status", "how the fit ended, a Status value"},
    {"path", "what a geometric fit ran, as the core's path flags"},
    {"arc_start", "angle of the first point counter-clockwise; NaN without an arc"},
    {"arc_end", "arc_start plus the angle the points cover; NaN without an arc"},
    {"arc_fraction", "share of the full turn the points cover; NaN without an arc"},
    {"n_trials", "samples a consensus fit drew (0 for other fits)"},
    {"n_inliers", "points a consensus fit kept (0 for other fits)"},
    {"threshold", "the inlier band a consensus fit used (NaN for other fits)"},
    {nullptr, nullptr},
};

PyStructSequence_Desc record_desc = {
    "quirvel.circles._core.FitRecord",
    "One circle fit, as the core returns it; quirvel.circles.CircleFit wraps it.",
    record_field_names,
    record_fields,
};

}  // namespace

PyObject* make_fit_result(PyObject* module, const FitResult& r, bool with_cov, const Arc* arc,
                          const RobustTally* tally) noexcept {
    Ref record = Ref::steal(PyStructSequence_New(state(module).fit_record));
    if (!record) return nullptr;
    PyObject* cov = Py_None;
    if (with_cov) {
        const double* c = r.cov;
        cov = tuple_of({PyFloat_FromDouble(c[0]), PyFloat_FromDouble(c[1]), PyFloat_FromDouble(c[2]),
                        PyFloat_FromDouble(c[3]), PyFloat_FromDouble(c[4]), PyFloat_FromDouble(c[5]),
                        PyFloat_FromDouble(c[6]), PyFloat_FromDouble(c[7]), PyFloat_FromDouble(c[8])});
        if (cov == nullptr) return nullptr;
    } else {
        Py_INCREF(cov);
    }
    const double nan = FitResult::nan();
    PyObject* items[record_fields] = {
        PyFloat_FromDouble(r.center[0]),
        PyFloat_FromDouble(r.center[1]),
        PyFloat_FromDouble(r.radius),
        PyFloat_FromDouble(r.rms),
        PyFloat_FromDouble(r.sigma),
        PyFloat_FromDouble(r.stderr_[0]),
        PyFloat_FromDouble(r.stderr_[1]),
        PyFloat_FromDouble(r.stderr_[2]),
        cov,
        PyLong_FromLongLong(r.n_points),
        PyLong_FromLong(r.n_iter),
        PyBool_FromLong(r.converged),
        PyLong_FromLong(static_cast<long>(r.status)),
        PyLong_FromLong(r.path),
        PyFloat_FromDouble(arc == nullptr ? nan : arc->start),
        PyFloat_FromDouble(arc == nullptr ? nan : arc->end),
        PyFloat_FromDouble(arc == nullptr ? nan : arc->fraction),
        PyLong_FromLongLong(tally == nullptr ? 0 : tally->n_trials),
        PyLong_FromLongLong(tally == nullptr ? 0 : tally->n_inliers),
        PyFloat_FromDouble(tally == nullptr ? nan : tally->threshold),
    };
    bool ok = true;
    for (Py_ssize_t i = 0; i < record_fields; ++i) {
        if (items[i] == nullptr) {
            ok = false;
        } else {
            PyStructSequence_SET_ITEM(record.get(), i, items[i]);
        }
    }
    // The record owns every item set; a null one leaves its slot empty,
    // which the record's deallocation skips.
    return ok ? record.release() : nullptr;
}

void set_internal_error(const char* what) noexcept {
    PyErr_Format(PyExc_RuntimeError, "quirvel.circles internal error: %s", what);
}

namespace {

PyMethodDef methods[] = {
    {"first_nonfinite", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_first_nonfinite)),
     METH_FASTCALL, "first_nonfinite(points, /) -> int: the first row with NaN or infinity, or -1."},
    {"fit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_fit)), METH_FASTCALL,
     "fit(points, weights, inliers, options, /) -> tuple | int: one fit, or the first non-finite row."},
    {"residuals", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_residuals)), METH_FASTCALL,
     "residuals(points, cx, cy, r, out, /) -> None: signed orthogonal distances into out."},
    {"fit_robust", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_fit_robust)), METH_FASTCALL,
     "fit_robust(points, weights, inliers, options, estimator, ...) -> tuple | int: one consensus fit."},
    {"group_labels", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_group_labels)),
     METH_FASTCALL, "group_labels(labels, order, /) -> bytes: rows sorted by label, and the groups' offsets."},
    {"fit_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_fit_many)),
     METH_FASTCALL, "fit_many(points, offsets, order, weights, options, robust, nan_policy, threads, outputs, /)."},
    {"fit_many_3d", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_fit_many_3d)),
     METH_FASTCALL,
     "fit_many_3d(points, offsets, order, weights, options, refine_3d, robust, nan_policy, threads, outputs, /)."},
    {"fit_3d", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry_fit_3d)), METH_FASTCALL,
     "fit_3d(points, weights, inliers, options, refine_3d, robust, /) -> tuple | int: one circle in space."},
    {nullptr, nullptr, 0, nullptr},
};

// A tuple of the names, in the order of the enum values they stand for.
template <std::size_t N>
PyObject* names(const char* const (&list)[N]) noexcept {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(N)));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < N; ++i) {
        PyObject* name = PyUnicode_InternFromString(list[i]);
        if (name == nullptr) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), name);
    }
    return tuple.release();
}

static_assert(std::size(Api::method_names) == static_cast<std::size_t>(Method::geometric) + 1);
static_assert(std::size(Api::loss_names) == static_cast<std::size_t>(Loss::tukey) + 1);
static_assert(std::size(Api::estimator_names) == static_cast<std::size_t>(Estimator::lmeds) + 1);
static_assert(std::size(Api::status_names) == static_cast<std::size_t>(Status::no_consensus) + 1);

int add(PyObject* module, const char* name, PyObject* value) noexcept {
    // PyModule_Add steals value, null included, only from 3.13 on.
    if (value == nullptr) return -1;
    const int failed = PyModule_AddObjectRef(module, name, value);
    Py_DECREF(value);
    return failed;
}

// Every rule the facade and the command line share with the core: the
// names of the enums' values, the defaults and the limits.
int exec_module(PyObject* module) noexcept {
    State& st = state(module);
    st.fit_record = PyStructSequence_NewType(&record_desc);
    if (st.fit_record == nullptr) return -1;
    if (PyModule_AddObjectRef(module, "FitRecord", reinterpret_cast<PyObject*>(st.fit_record)) != 0) return -1;
    const bool failed =
        add(module, "METHODS", names(Api::method_names)) != 0 || add(module, "LOSSES", names(Api::loss_names)) != 0 ||
        add(module, "ESTIMATORS", names(Api::estimator_names)) != 0 ||
        add(module, "STATUSES", names(Api::status_names)) != 0 ||
        add(module, "MAX_ITER", PyLong_FromLong(Api::max_iter)) != 0 ||
        add(module, "TOL", PyFloat_FromDouble(Api::tol)) != 0 ||
        add(module, "SMALLEST_TOL", PyFloat_FromDouble(Api::smallest_tol)) != 0 ||
        add(module, "MAX_TRIALS", PyLong_FromLong(Api::max_trials)) != 0 ||
        add(module, "CONFIDENCE", PyFloat_FromDouble(Api::confidence)) != 0 ||
        add(module, "NO_FINITE_MINIMUM_RADIUS", PyFloat_FromDouble(Degenerate::no_finite_minimum_radius)) != 0 ||
        add(module, "COINCIDENT_RATIO", PyFloat_FromDouble(Degenerate::coincident_ratio)) != 0 ||
        add(module, "PATH_SEED_USER", PyLong_FromLong(path_seed_user)) != 0 ||
        add(module, "PATH_LM", PyLong_FromLong(path_lm)) != 0 ||
        add(module, "PATH_CHERNOV_LESORT", PyLong_FromLong(path_chernov_lesort)) != 0 ||
        add(module, "PATH_SEED_KASA", PyLong_FromLong(path_seed_kasa)) != 0;
    return failed ? -1 : 0;
}

int traverse_module(PyObject* module, visitproc visit, void* arg) {
    State* st = static_cast<State*>(PyModule_GetState(module));
    if (st != nullptr) Py_VISIT(st->fit_record);
    return 0;
}

int clear_module(PyObject* module) {
    State* st = static_cast<State*>(PyModule_GetState(module));
    if (st != nullptr) Py_CLEAR(st->fit_record);
    return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // The module's state is its own types, one set per interpreter.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quirvel.circles._core",
    "The native core of quirvel.circles; use the functions of quirvel.circles.",
    sizeof(State),
    methods,
    slots,
    traverse_module,
    clear_module,
    free_module,
};

}  // namespace

}  // namespace quirvel::circles::binding

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core() {
    return PyModuleDef_Init(&quirvel::circles::binding::module_def);
}
