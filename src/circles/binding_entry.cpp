// The native entries of quirvel.circles.fit, fit_3d and fit_robust: the
// common call, fit(points) or fit(points, method) on a float64 (n, 2)
// ndarray (fit_3d: (n, 3); fit_robust(points, threshold=t[, seed=k])), goes from the caller's vectorcall straight into the core and
// back as a CircleFit (Circle3DFit), with no Python frame between. Every
// other call (keywords, other inputs, a fit that ends without a circle,
// whose error the facade words) is handed to the Python facade unchanged,
// which then checks and does everything itself.
#include "binding.hpp"

#include <structmember.h>

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "settings.hpp"

namespace quirvel::circles::binding {

// Everything the entry needs from the facade, set once by install_fit.
struct FitEntry {
    PyObject* facade = nullptr;        // the Python fit, for every call the entry does not take
    PyTypeObject* result = nullptr;    // CircleFit
    PyTypeObject* ndarray = nullptr;   // numpy.ndarray: only exact arrays take the native path
    PyObject* names[std::size(Api::method_names)] = {};   // what an algebraic fit ran
    PyObject* paths = nullptr;         // what a geometric fit ran, by its path flags
    PyObject* doc = nullptr;           // bytes: the entry's docstring, with its text signature
    Py_ssize_t core_slot = 0;          // offsets of CircleFit's _core, _method and _extra
    Py_ssize_t method_slot = 0;
    Py_ssize_t extra_slot = 0;
    PyMethodDef def{};
};

namespace {

FitEntry& entry_of(PyObject* module) noexcept { return *state(module).fit_entry; }

// Points as the facade itself would read them in place: an exact ndarray of
// aligned native float64 with shape (n, 2). False, with no error set, for
// anything else (the facade then converts or rejects it).
bool common_points(PyObject* obj, const FitEntry& entry, Buffer& holder, Points& points) noexcept {
    if (Py_TYPE(obj) != entry.ndarray) return false;
    if (!holder.acquire(obj, false)) {
        PyErr_Clear();
        return false;
    }
    const Py_buffer& view = holder.view();
    if (view.ndim != 2 || view.shape[1] != 2 || !has_items(view, 'd', sizeof(double))) return false;
    const Py_ssize_t item = sizeof(double);
    points.x = static_cast<const double*>(view.buf);
    points.y = points.x + view.strides[1] / item;
    points.n = view.shape[0];
    points.stride = view.strides[0] / item;
    return true;
}

// The method named by an exact str, as fit() reads it; false for anything else.
bool common_method(PyObject* obj, Method& out) noexcept {
    if (!PyUnicode_CheckExact(obj)) return false;
    Py_ssize_t size = 0;
    const char* name = PyUnicode_AsUTF8AndSize(obj, &size);
    if (name == nullptr) {
        PyErr_Clear();
        return false;
    }
    if (std::strcmp(name, "lm") == 0) {
        out = Method::geometric;
        return true;
    }
    for (std::size_t i = 0; i < std::size(Api::method_names); ++i) {
        if (std::strcmp(name, Api::method_names[i]) == 0) {
            out = static_cast<Method>(i);
            return true;
        }
    }
    return false;
}

// Asked with the interpreter lock held: runs the signal handlers.
bool signal_raised_holding_lock(void*) noexcept { return PyErr_CheckSignals() != 0; }

void set_slot(PyObject* obj, Py_ssize_t offset, PyObject* value) noexcept {
    *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset) = value;
}

PyObject* call_facade(const FitEntry& entry, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    return PyObject_Vectorcall(entry.facade, args, nargsf, kwnames);
}

PyObject* entry_fit_native(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const FitEntry& entry = entry_of(module);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Method method = Method::geometric;
    if ((kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) || nargs < 1 || nargs > 2 ||
        (nargs == 2 && !common_method(args[1], method))) {
        return call_facade(entry, args, static_cast<size_t>(nargsf), kwnames);
    }
    return guarded([&]() -> PyObject* {
        Buffer holder;
        Points points;
        if (!common_points(args[0], entry, holder, points)) {
            return call_facade(entry, args, static_cast<size_t>(nargsf), kwnames);
        }
        FitOptions options;   // fit()'s defaults: no loss, no radius, no start
        options.method = method;
        options.loss = Loss::linear;
        options.f_scale = 0.0;
        options.radius = 0.0;
        options.has_init = false;
        options.max_iter = Api::max_iter;
        options.tol = Api::tol;
        options.want_cov = true;
        options.want_arc = true;

        FitResult result;
        const auto run = [&](Watch watch) {
            Workspace work;
            work.watch = watch;
            result = fit(points, nullptr, options, work, nullptr);
        };
        if (points.n <= Interrupt::keep_lock_points) {
            run(Watch(StopHook{&signal_raised_holding_lock, nullptr}));
        } else {
            NoGil nogil;
            run(nogil.watch());
        }
        // No circle: the facade finds why (non-finite rows, degenerate
        // points) and says so in its words, or returns its NaN result.
        if (result.status != Status::ok && result.status != Status::max_iter) {
            return call_facade(entry, args, static_cast<size_t>(nargsf), kwnames);
        }
        Ref record = Ref::steal(make_fit_result(module, result, true, result.has_arc ? &result.arc : nullptr));
        if (!record) return nullptr;
        if (method == Method::geometric && result.path >= PyTuple_GET_SIZE(entry.paths)) {
            set_internal_error("a geometric fit ran a path the facade has no name for");
            return nullptr;
        }
        PyObject* name = method == Method::geometric ? PyTuple_GET_ITEM(entry.paths, result.path)
                                                     : entry.names[static_cast<std::size_t>(method)];
        // What the facade's _make does: a CircleFit with its record, what
        // ran, and no extras; its caches start empty.
        PyObject* obj = entry.result->tp_alloc(entry.result, 0);
        if (obj == nullptr) return nullptr;
        set_slot(obj, entry.core_slot, record.release());
        set_slot(obj, entry.method_slot, Py_NewRef(name));
        set_slot(obj, entry.extra_slot, Py_NewRef(Py_None));
        return obj;
    });
}

// The offset of an object slot of a class with __slots__; -1 with an error set.
Py_ssize_t slot_offset(PyTypeObject* type, const char* name) noexcept {
    PyObject* descr = PyDict_GetItemString(type->tp_dict, name);   // borrowed
    if (descr == nullptr || !Py_IS_TYPE(descr, &PyMemberDescr_Type)) {
        PyErr_Format(PyExc_TypeError, "%s has no slot %s", type->tp_name, name);
        return -1;
    }
    const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
    if (member->type != T_OBJECT_EX) {
        PyErr_Format(PyExc_TypeError, "%s.%s is not an object slot", type->tp_name, name);
        return -1;
    }
    return member->offset;
}

}  // namespace

// What fit_robust's entry needs besides: NumPy's zeros and bool dtype, for
// the inlier mask. Its paths are the method names "msac+<what ran>".
struct RobustEntry {
    FitEntry common;
    PyObject* zeros = nullptr;
    PyObject* bool_dtype = nullptr;
    PyObject* threshold_name = nullptr;
    PyObject* seed_name = nullptr;
};

// What fit_3d's entry needs besides: Circle3DFit's slots.
struct Fit3dEntry {
    FitEntry common;
    Py_ssize_t plane_slot = 0;
    Py_ssize_t cache_slot = 0;
    Py_ssize_t robust_slot = 0;
};

namespace {

// Points as _as_points3 reads them in place: an exact ndarray of aligned
// native float64 with shape (n, 3), in any memory order.
bool common_points3(PyObject* obj, const FitEntry& entry, Buffer& holder, Points3& points) noexcept {
    if (Py_TYPE(obj) != entry.ndarray) return false;
    if (!holder.acquire(obj, false)) {
        PyErr_Clear();
        return false;
    }
    const Py_buffer& view = holder.view();
    if (view.ndim != 2 || view.shape[1] != 3 || !has_items(view, 'd', sizeof(double))) return false;
    const Py_ssize_t item = sizeof(double);
    const Py_ssize_t col = view.strides[1] / item;
    points.x = static_cast<const double*>(view.buf);
    points.y = points.x + col;
    points.z = points.x + 2 * col;
    points.n = view.shape[0];
    points.stride = view.strides[0] / item;
    return true;
}

PyObject* entry_fit_3d_native(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const Fit3dEntry& entry3 = *state(module).fit3d_entry;
    const FitEntry& entry = entry3.common;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Method method = Method::geometric;
    if ((kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) || nargs < 1 || nargs > 2 ||
        (nargs == 2 && !common_method(args[1], method))) {
        return call_facade(entry, args, static_cast<size_t>(nargsf), kwnames);
    }
    return guarded([&]() -> PyObject* {
        Buffer holder;
        Points3 points;
        if (!common_points3(args[0], entry, holder, points)) {
            return call_facade(entry, args, static_cast<size_t>(nargsf), kwnames);
        }
        Fit3dOptions options;   // fit_3d()'s defaults
        options.in_plane.method = method;
        options.in_plane.loss = Loss::linear;
        options.in_plane.f_scale = 0.0;
        options.in_plane.radius = 0.0;
        options.in_plane.has_init = false;
        options.in_plane.max_iter = Api::max_iter;
        options.in_plane.tol = Api::tol;
        options.in_plane.want_cov = true;
        options.refine_3d = false;

        Fit3dResult result;
        bool finite = true;
        const auto run = [&](Watch watch) {
            // The 3-D core takes finite points only; the facade words the rest.
            finite = first_nonfinite(points) < 0;
            if (!finite) return;
            Workspace3d work;
            work.plane.watch = watch;
            result = fit_3d(points, nullptr, options, work, nullptr);
        };
        if (points.n <= Interrupt::keep_lock_points) {
            run(Watch(StopHook{&signal_raised_holding_lock, nullptr}));
        } else {
            NoGil nogil;
            run(nogil.watch());
        }
        if (!finite || (result.status != Status::ok && result.status != Status::max_iter)) {
            return call_facade(entry, args, static_cast<size_t>(nargsf), kwnames);
        }
        if (method == Method::geometric && result.in_plane.path >= PyTuple_GET_SIZE(entry.paths)) {
            set_internal_error("a geometric fit ran a path the facade has no name for");
            return nullptr;
        }
        Ref record = Ref::steal(make_fit3d_result(module, result));
        if (!record) return nullptr;
        PyObject* name = method == Method::geometric ? PyTuple_GET_ITEM(entry.paths, result.in_plane.path)
                                                     : entry.names[static_cast<std::size_t>(method)];
        // What Circle3DFit._from_core does: the record, what ran (in space
        // and in the plane, the same without refine_3d), no inliers, an
        // empty cache and no consensus.
        Ref plane = Ref::steal(PyTuple_Pack(2, name, Py_None));
        Ref cache = Ref::steal(PyDict_New());
        if (!plane || !cache) return nullptr;
        PyObject* obj = entry.result->tp_alloc(entry.result, 0);
        if (obj == nullptr) return nullptr;
        set_slot(obj, entry.core_slot, record.release());
        set_slot(obj, entry.method_slot, Py_NewRef(name));
        set_slot(obj, entry3.plane_slot, plane.release());
        set_slot(obj, entry3.cache_slot, cache.release());
        set_slot(obj, entry3.robust_slot, Py_NewRef(Py_None));
        return obj;
    });
}

// A key for the sampler from the operating system's entropy, as
// secrets.randbits(64) draws it; false with an error set.
bool entropy_key(std::uint64_t& key) noexcept {
    unsigned char bytes[sizeof key];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            PyErr_SetFromErrno(PyExc_OSError);
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    std::memcpy(&key, bytes, sizeof key);
    return true;
}

// Whether `name` is the keyword `interned` (the caller's own string, or an equal one).
bool is_keyword(PyObject* name, PyObject* interned) noexcept {
    return name == interned || (PyUnicode_Check(name) && PyUnicode_Compare(name, interned) == 0);
}

// seed=k with k an exact int in [0, 2**64): the key itself, as
// resolve_seed takes it; false (no error set) for anything else.
bool common_seed(PyObject* seed, std::uint64_t& key) noexcept {
    if (!PyLong_CheckExact(seed)) return false;
    const unsigned long long value = PyLong_AsUnsignedLongLong(seed);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return false;
    }
    key = static_cast<std::uint64_t>(value);
    return true;
}

PyObject* entry_fit_robust_native(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    const RobustEntry& robust = *state(module).robust_entry;
    const FitEntry& entry = robust.common;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // fit_robust(points, threshold=t[, seed=k]), t a positive finite float,
    // k an exact int key; the keywords in either order.
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nargs != 1 || nkw < 1 || nkw > 2) return call_facade(entry, args, static_cast<size_t>(nargsf), kwnames);
    PyObject* band = nullptr;
    PyObject* seed = nullptr;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, j);
        if (band == nullptr && is_keyword(name, robust.threshold_name)) {
            band = args[1 + j];
        } else if (seed == nullptr && is_keyword(name, robust.seed_name)) {
            seed = args[1 + j];
        } else {
            return call_facade(entry, args, static_cast<size_t>(nargsf), kwnames);
        }
    }
    std::uint64_t given_key = 0;
    if (band == nullptr || !PyFloat_CheckExact(band) || !(PyFloat_AS_DOUBLE(band) > 0.0) ||
        !std::isfinite(PyFloat_AS_DOUBLE(band)) || (seed != nullptr && !common_seed(seed, given_key))) {
        return call_facade(entry, args, static_cast<size_t>(nargsf), kwnames);
    }
    return guarded([&]() -> PyObject* {
        Buffer holder;
        Points points;
        if (!common_points(args[0], entry, holder, points)) {
            return call_facade(entry, args, static_cast<size_t>(nargsf), kwnames);
        }
        RobustOptions options;   // fit_robust()'s defaults, but for the threshold
        options.estimator = Estimator::msac;
        options.threshold = PyFloat_AS_DOUBLE(band);
        options.max_trials = Api::max_trials;
        options.confidence = Api::confidence;
        options.refine = true;
        options.refine_options.method = Method::geometric;
        options.refine_options.loss = Loss::linear;
        options.refine_options.f_scale = 0.0;
        options.refine_options.radius = 0.0;
        options.refine_options.has_init = false;
        options.refine_options.max_iter = Api::max_iter;
        options.refine_options.tol = Api::tol;
        options.refine_options.want_cov = true;
        options.radius_min = 0.0;
        options.radius_max = std::numeric_limits<double>::infinity();
        options.key = given_key;
        if (seed == nullptr && !entropy_key(options.key)) return nullptr;

        // The inlier mask the result keeps: the core writes 0 or 1 a point.
        Ref size = Ref::steal(PyLong_FromSsize_t(points.n));
        if (!size) return nullptr;
        PyObject* zeros_args[] = {size.get(), robust.bool_dtype};
        Ref mask = Ref::steal(PyObject_Vectorcall(robust.zeros, zeros_args, 2, nullptr));
        if (!mask) return nullptr;
        Buffer mask_holder;
        std::uint8_t* inliers = nullptr;
        if (!read_bytes_out(mask.get(), mask_holder, points.n, &inliers)) return nullptr;

        const RobustRun run = run_robust(points, nullptr, options, inliers);
        const RobustResult& result = run.result;
        if (run.bad_row >= 0 || (result.fit.status != Status::ok && result.fit.status != Status::max_iter)) {
            return call_facade(entry, args, static_cast<size_t>(nargsf), kwnames);
        }
        if (result.fit.path >= PyTuple_GET_SIZE(entry.paths)) {
            set_internal_error("a geometric fit ran a path the facade has no name for");
            return nullptr;
        }
        const RobustTally tally{result.n_trials, result.n_inliers, result.threshold};
        Ref record = Ref::steal(make_fit_result(module, result.fit, true, run.has_arc ? &run.arc : nullptr, &tally));
        if (!record) return nullptr;
        Ref flags = Ref::steal(PyObject_GetAttrString(mask.get(), "flags"));
        if (!flags || PyObject_SetAttrString(flags.get(), "writeable", Py_False) != 0) return nullptr;
        Ref trials = Ref::steal(PyLong_FromLongLong(result.n_trials));
        Ref key = Ref::steal(PyLong_FromUnsignedLongLong(options.key));
        if (!trials || !key) return nullptr;
        Ref extra = Ref::steal(PyTuple_Pack(3, mask.get(), trials.get(), key.get()));
        if (!extra) return nullptr;
        PyObject* obj = entry.result->tp_alloc(entry.result, 0);
        if (obj == nullptr) return nullptr;
        set_slot(obj, entry.core_slot, record.release());
        set_slot(obj, entry.method_slot, Py_NewRef(PyTuple_GET_ITEM(entry.paths, result.fit.path)));
        set_slot(obj, entry.extra_slot, extra.release());
        return obj;
    });
}

// What install_fit and install_fit_3d share: checks the facade's objects
// and fills `entry` (its def named `name`, calling `call`); the function,
// or null with an error set.
PyObject* install(PyObject* module, PyObject* const* args, FitEntry& entry, const char* name,
                  PyObject* (*call)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) noexcept {
    PyObject* facade = args[0];
    PyObject* result = args[1];
    PyObject* ndarray = args[2];
    PyObject* paths = args[3];
    PyObject* doc = args[4];
    if (!PyCallable_Check(facade) || !PyType_Check(result) || !PyType_Check(ndarray) || !PyTuple_CheckExact(paths) ||
        PyTuple_GET_SIZE(paths) != 16 || !PyUnicode_Check(doc)) {
        set_internal_error("an entry takes the facade, its result type, ndarray, 16 path names and a docstring");
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(result);
    entry.core_slot = slot_offset(type, "_core");
    entry.method_slot = entry.core_slot < 0 ? -1 : slot_offset(type, "_method");
    if (entry.method_slot < 0) return nullptr;
    entry.doc = PyUnicode_AsUTF8String(doc);
    if (entry.doc == nullptr) return nullptr;
    entry.facade = Py_NewRef(facade);
    entry.result = reinterpret_cast<PyTypeObject*>(Py_NewRef(result));
    entry.ndarray = reinterpret_cast<PyTypeObject*>(Py_NewRef(ndarray));
    entry.paths = Py_NewRef(paths);
    for (std::size_t i = 0; i < std::size(Api::method_names); ++i) {
        entry.names[i] = PyUnicode_InternFromString(Api::method_names[i]);
        if (entry.names[i] == nullptr) return nullptr;
    }
    entry.def.ml_name = name;
    entry.def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call));
    entry.def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    entry.def.ml_doc = PyBytes_AS_STRING(entry.doc);
    Ref owner = Ref::steal(PyUnicode_FromString("quirvel.circles"));
    if (!owner) return nullptr;
    return PyCFunction_NewEx(&entry.def, module, owner.get());
}

}  // namespace

void clear_fit_entry(FitEntry* entry) noexcept {
    if (entry == nullptr) return;
    Py_CLEAR(entry->facade);
    Py_CLEAR(entry->result);
    Py_CLEAR(entry->ndarray);
    for (PyObject*& name : entry->names) Py_CLEAR(name);
    Py_CLEAR(entry->paths);
    Py_CLEAR(entry->doc);
}

int visit_fit_entry(FitEntry* entry, visitproc visit, void* arg) noexcept {
    if (entry == nullptr) return 0;
    Py_VISIT(entry->facade);
    Py_VISIT(entry->result);
    Py_VISIT(entry->ndarray);
    for (PyObject* name : entry->names) Py_VISIT(name);
    Py_VISIT(entry->paths);
    Py_VISIT(entry->doc);
    return 0;
}

void free_fit_entry(FitEntry* entry) noexcept {
    clear_fit_entry(entry);
    delete entry;
}

void clear_robust_entry(RobustEntry* entry) noexcept {
    if (entry == nullptr) return;
    clear_fit_entry(&entry->common);
    Py_CLEAR(entry->zeros);
    Py_CLEAR(entry->bool_dtype);
    Py_CLEAR(entry->threshold_name);
    Py_CLEAR(entry->seed_name);
}

int visit_robust_entry(RobustEntry* entry, visitproc visit, void* arg) noexcept {
    if (entry == nullptr) return 0;
    Py_VISIT(entry->zeros);
    Py_VISIT(entry->bool_dtype);
    Py_VISIT(entry->threshold_name);
    Py_VISIT(entry->seed_name);
    return visit_fit_entry(&entry->common, visit, arg);
}

void free_robust_entry(RobustEntry* entry) noexcept {
    clear_robust_entry(entry);
    delete entry;
}

void clear_fit3d_entry(Fit3dEntry* entry) noexcept {
    if (entry != nullptr) clear_fit_entry(&entry->common);
}

int visit_fit3d_entry(Fit3dEntry* entry, visitproc visit, void* arg) noexcept {
    return entry == nullptr ? 0 : visit_fit_entry(&entry->common, visit, arg);
}

void free_fit3d_entry(Fit3dEntry* entry) noexcept {
    clear_fit3d_entry(entry);
    delete entry;
}

// install_fit(facade, result_type, ndarray, paths, doc, /) -> the entry: a
// builtin function named fit, of module quirvel.circles, that takes the
// common call itself and hands every other one to facade. result_type:
// CircleFit; paths: the 16 names of what a geometric fit ran, by path
// flags; doc: the docstring, its first lines the text signature.
PyObject* entry_install_fit(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    if (wrong_count("install_fit", nargs, 5)) return nullptr;
    State& st = state(module);
    if (st.fit_entry != nullptr) {
        set_internal_error("the fit entry is installed once");
        return nullptr;
    }
    st.fit_entry = new (std::nothrow) FitEntry;
    if (st.fit_entry == nullptr) return PyErr_NoMemory();
    FitEntry& entry = *st.fit_entry;
    PyObject* function = install(module, args, entry, "fit", entry_fit_native);
    if (function == nullptr) return nullptr;
    entry.extra_slot = slot_offset(entry.result, "_extra");
    if (entry.extra_slot < 0) {
        Py_DECREF(function);
        return nullptr;
    }
    return function;
}

// install_fit_3d(facade, result_type, ndarray, paths, doc, /): as
// install_fit, for fit_3d and Circle3DFit.
PyObject* entry_install_fit_3d(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    if (wrong_count("install_fit_3d", nargs, 5)) return nullptr;
    State& st = state(module);
    if (st.fit3d_entry != nullptr) {
        set_internal_error("the fit_3d entry is installed once");
        return nullptr;
    }
    st.fit3d_entry = new (std::nothrow) Fit3dEntry;
    if (st.fit3d_entry == nullptr) return PyErr_NoMemory();
    Fit3dEntry& entry = *st.fit3d_entry;
    PyObject* function = install(module, args, entry.common, "fit_3d", entry_fit_3d_native);
    if (function == nullptr) return nullptr;
    entry.plane_slot = slot_offset(entry.common.result, "_plane");
    entry.cache_slot = entry.plane_slot < 0 ? -1 : slot_offset(entry.common.result, "_cache");
    entry.robust_slot = entry.cache_slot < 0 ? -1 : slot_offset(entry.common.result, "_robust");
    if (entry.robust_slot < 0) {
        Py_DECREF(function);
        return nullptr;
    }
    return function;
}

// install_fit_robust(facade, result_type, ndarray, names, doc, zeros,
// bool_dtype, /): as install_fit, for fit_robust(points, threshold=t[, seed=k]);
// names: the 16 method names "msac+<what ran>" by path flags; zeros and
// bool_dtype: numpy.zeros and numpy.bool_, for the inlier mask.
PyObject* entry_install_fit_robust(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    if (wrong_count("install_fit_robust", nargs, 7)) return nullptr;
    State& st = state(module);
    if (st.robust_entry != nullptr) {
        set_internal_error("the fit_robust entry is installed once");
        return nullptr;
    }
    if (!PyCallable_Check(args[5])) {
        set_internal_error("install_fit_robust takes numpy.zeros");
        return nullptr;
    }
    st.robust_entry = new (std::nothrow) RobustEntry;
    if (st.robust_entry == nullptr) return PyErr_NoMemory();
    RobustEntry& entry = *st.robust_entry;
    entry.zeros = Py_NewRef(args[5]);
    entry.bool_dtype = Py_NewRef(args[6]);
    entry.threshold_name = PyUnicode_InternFromString("threshold");
    if (entry.threshold_name == nullptr) return nullptr;
    entry.seed_name = PyUnicode_InternFromString("seed");
    if (entry.seed_name == nullptr) return nullptr;
    PyObject* function = install(module, args, entry.common, "fit_robust", entry_fit_robust_native);
    if (function == nullptr) return nullptr;
    entry.common.extra_slot = slot_offset(entry.common.result, "_extra");
    if (entry.common.extra_slot < 0) {
        Py_DECREF(function);
        return nullptr;
    }
    return function;
}

}  // namespace quirvel::circles::binding
