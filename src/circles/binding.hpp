// What the entries of quirvel.circles._core share: reading the facade's
// buffers, releasing the interpreter lock, and turning a C++ failure into a
// Python exception. The facade has checked every argument already; a buffer
// that is not what it promised is an internal error, not a user's.
#pragma once

#include <Python.h>

#include <cassert>
#include <chrono>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "../module_ref.hpp"
#include "core.hpp"
#include "find.hpp"
#include "fit3d.hpp"

namespace quirvel::circles::binding {

using quirvel::py::Ref;

// A buffer held for the duration of one call.
class Buffer {
public:
    Buffer() noexcept = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    // Acquires obj's buffer with its shape and strides; `writable` asks for
    // a writable one. Sets a Python error and returns false on failure.
    bool acquire(PyObject* obj, bool writable) noexcept {
        int flags = PyBUF_RECORDS_RO;
        if (writable) flags |= PyBUF_WRITABLE;
        if (PyObject_GetBuffer(obj, &view_, flags) != 0) return false;
        held_ = true;
        return true;
    }

    const Py_buffer& view() const noexcept { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// True when the buffer holds aligned native float64 (or, for `code` other
// than 'd', items of that struct code and size); an empty one may point
// anywhere.
bool has_items(const Py_buffer& view, char code, Py_ssize_t itemsize) noexcept;

// Reads an (n, 2) float64 buffer as Points; false (with RuntimeError set)
// when the facade handed over anything else.
bool read_points(PyObject* obj, Buffer& holder, Points& points) noexcept;

// An (n, columns) float64 buffer in any memory order: column j of row i is
// base[i * row + j * col]. False (with RuntimeError set) for anything else.
struct Matrix {
    const double* base = nullptr;
    Py_ssize_t n = 0;
    Py_ssize_t row = 0;
    Py_ssize_t col = 0;
};
bool read_matrix(PyObject* obj, Buffer& holder, Py_ssize_t columns, Matrix& out) noexcept;

// Sets RuntimeError and returns true when an entry got other than `expected`
// arguments from the facade.
bool wrong_count(const char* entry, Py_ssize_t nargs, Py_ssize_t expected) noexcept;

// The one reader of the arrays the facade hands over: a C-contiguous buffer
// of `count` items (any count when it is negative) whose struct code is one
// of `codes` (NumPy's int64 is 'l' or 'q', depending on the platform; a
// bool or byte mask '?' or 'B'), aligned, writable when asked. Null for
// None when `optional`. Sets `count` to the items held. False with an
// error set otherwise.
bool read_array(PyObject* obj, Buffer& holder, const char* codes, Py_ssize_t itemsize, Py_ssize_t& count,
                bool writable, bool optional, void** out) noexcept;

template <class T>
bool read_typed(PyObject* obj, Buffer& holder, const char* codes, Py_ssize_t count, bool writable, bool optional,
                T** out) noexcept {
    void* raw = nullptr;
    if (!read_array(obj, holder, codes, sizeof(T), count, writable, optional, &raw)) return false;
    *out = static_cast<T*>(raw);
    return true;
}

inline constexpr const char* int64_codes = "lq";
inline constexpr const char* byte_codes = "?B";

// A vector of n float64 (null for None).
bool read_doubles(PyObject* obj, Buffer& holder, Py_ssize_t n, const double** out) noexcept;

// A writable mask of n bytes (null for None).
bool read_bytes_out(PyObject* obj, Buffer& holder, Py_ssize_t n, std::uint8_t** out) noexcept;

// The option records (binding_options.cpp): _core.FitOptions,
// _core.ConsensusOptions and _core.FindOptions, made by the facade's
// checks, each holding the core's struct. add_option_types makes the types
// when the module loads; each reader copies a record of `module`'s type
// into out (the search's refit options left as they are), false with a
// RuntimeError set when the facade handed over anything else.
bool add_option_types(PyObject* module) noexcept;
bool read_fit_options(PyObject* module, PyObject* obj, FitOptions& out) noexcept;
bool read_consensus(PyObject* module, PyObject* obj, ConsensusOptions& out) noexcept;
bool read_find_options(PyObject* module, PyObject* obj, FindOptions& out) noexcept;

// The facade passes exact ints and floats; anything else is our bug. Each
// reader returns false (with no error set) for anything else, or for an int
// outside [lo, hi].
bool read_int(PyObject* obj, long lo, long hi, long& out) noexcept;
bool read_float(PyObject* obj, double& out) noexcept;
// The sampler's key: an exact int below 2**64.
bool read_key(PyObject* obj, std::uint64_t& out) noexcept;

// The native entry of quirvel.circles.fit (binding_entry.cpp), made by
// install_fit; its references are cleared, visited and freed with the module.
struct FitEntry;
struct Fit3dEntry;
struct RobustEntry;
void clear_fit_entry(FitEntry* entry) noexcept;
int visit_fit_entry(FitEntry* entry, visitproc visit, void* arg) noexcept;
void free_fit_entry(FitEntry* entry) noexcept;
void clear_fit3d_entry(Fit3dEntry* entry) noexcept;
int visit_fit3d_entry(Fit3dEntry* entry, visitproc visit, void* arg) noexcept;
void free_fit3d_entry(Fit3dEntry* entry) noexcept;
void clear_robust_entry(RobustEntry* entry) noexcept;
int visit_robust_entry(RobustEntry* entry, visitproc visit, void* arg) noexcept;
void free_robust_entry(RobustEntry* entry) noexcept;

// The module's state: the types it made when it was loaded, and the fit
// entry once the facade installed it.
struct State {
    PyTypeObject* fit_record;
    PyTypeObject* fit_options;
    PyTypeObject* consensus_options;
    PyTypeObject* find_options;
    PyTypeObject* find_record;
    PyObject* nan;   // the NaN every record's NaN field reads as
    PyTypeObject* fit3d_record;
    FitEntry* fit_entry;
    Fit3dEntry* fit3d_entry;
    RobustEntry* robust_entry;
};
inline State& state(PyObject* module) noexcept { return *static_cast<State*>(PyModule_GetState(module)); }

// What a consensus fit adds to its fit's record.
struct RobustTally {
    std::int64_t n_trials;
    std::int64_t n_inliers;
    double threshold;
};

// One fit as a FitRecord of `module` (the type CircleFit wraps): a record
// whose fields are named (cx, cy, r, rms, sigma, se_cx, se_cy, se_r, cov,
// n_points, n_iter, converged, status, path, arc_start, arc_end,
// arc_fraction, n_trials, n_inliers, threshold). cov holds the 9 row-major
// entries, or None when with_cov is false; the arc is NaN when arc is null,
// and the consensus fields 0, 0 and NaN when tally is. Null with an error
// set on failure.
PyObject* make_fit_result(PyObject* module, const FitResult& r, bool with_cov = true, const Arc* arc = nullptr,
                          const RobustTally* tally = nullptr) noexcept;

// One circle in space as a Fit3dRecord of `module` (the type Circle3DFit
// wraps); n_trials and threshold those of a consensus fit.
PyObject* make_fit3d_result(PyObject* module, const Fit3dResult& r, long long n_trials = 0,
                            double threshold = FitResult::nan()) noexcept;

// The arc of the points that a fit with a circle counted, about its center
// (fill_arc's caller keeps it for make_fit_result); false, leaving arc
// alone, when the fit gave no circle.
bool fill_arc(const FitResult& r, const Points& points, const double* weights, const std::uint8_t* keep,
              Workspace& work, Arc& arc);

// nan_policy="omit" in the core: the rows free of NaN and infinity, copied
// out in order with their weights, so that a fit of them is, bit for bit,
// the fit of those rows alone; spread() writes the fit's inlier flags back
// over every row given, a row left out being an outlier, and a search's
// assignment, a row left out in no circle (-1).
class FiniteRows {
public:
    // What a fit reads and writes: the rows, their weights, and its inlier
    // flags or assignment.
    template <class P, class Out>
    struct Chosen {
        P points;
        const double* weights;
        Out* out;
    };
    // The caller's own rows and output when `some_bad` is false; else the
    // finite rows, copied out, and an output of theirs that spread() writes
    // back over every row (a no-op when nothing was taken).
    template <class P, class Out>
    Chosen<P, Out> choose(const P& points, const double* weights, Out* out, bool some_bad) {
        if (!some_bad) return {points, weights, out};
        take(points, weights);
        return {kept(points), this->weights(), own(out)};
    }

    void spread(std::uint8_t* inliers) const noexcept;
    void spread(std::int64_t* assignment) const noexcept;

private:
    void take(const Points& points, const double* weights);
    void take(const Points3& points, const double* weights);
    Points points() const noexcept { return {xyz_.data(), xyz_.data() + 1, m_, width_}; }
    Points3 points3() const noexcept { return {xyz_.data(), xyz_.data() + 1, xyz_.data() + 2, m_, width_}; }
    const double* weights() const noexcept { return weighted_ ? weights_.data() : nullptr; }
    // The flags of the rows kept, cleared, when the caller wants inliers (else null).
    std::uint8_t* flags(const std::uint8_t* inliers);
    // The assignment of the rows kept, for a search to fill.
    std::int64_t* labels();
    void take(const double* const* columns, std::ptrdiff_t width, std::ptrdiff_t n, std::ptrdiff_t stride,
              const double* weights);
    Points kept(const Points&) const noexcept { return points(); }
    Points3 kept(const Points3&) const noexcept { return points3(); }
    std::uint8_t* own(std::uint8_t* inliers) { return flags(inliers); }
    std::int64_t* own(std::int64_t*) { return labels(); }

    std::vector<double> xyz_;             // the rows kept, interleaved: width_ coordinates each
    std::vector<double> weights_;
    std::vector<std::uint8_t> kept_;      // per row given: 1 when kept
    std::vector<std::uint8_t> flags_;     // per row kept: the fit's inlier flags
    std::vector<std::int64_t> labels_;    // per row kept: the search's assignment
    std::ptrdiff_t m_ = 0;
    std::ptrdiff_t width_ = 2;
    bool weighted_ = false;
};

// A consensus fit and the arc of its inliers, run without the interpreter
// lock (a consensus draws up to max_trials samples over all the points:
// never too small a call to let other threads run); bad_row >= 0, and no
// fit, when a point is not finite, unless `omit` fits the finite rows.
struct RobustRun {
    std::ptrdiff_t bad_row = -1;
    RobustResult result;
    Arc arc;
    bool has_arc = false;
};
RobustRun run_robust(const Points& points, const double* weights, const RobustOptions& options,
                     std::uint8_t* inliers, bool omit = false);

// The flag of nan_policy="omit" that the single-circle entries take last:
// false (with RuntimeError set) when it is not a bool.
bool read_omit(PyObject* obj, bool& out) noexcept;

// Releases the interpreter lock for its lifetime.
class NoGil {
public:
    NoGil() noexcept : state_(PyEval_SaveThread()) {}
    NoGil(const NoGil&) = delete;
    NoGil& operator=(const NoGil&) = delete;
    ~NoGil() { PyEval_RestoreThread(state_); }

    // A watch for a core run in this scope: asked after a share of work,
    // it takes the lock back, at most every Interrupt::poll_interval_ms,
    // to run the signal handlers, and stops the core when one raised
    // (Ctrl-C's KeyboardInterrupt), its exception pending. A call too
    // short to be asked never reads the clock.
    Watch watch() noexcept { return Watch(StopHook{&NoGil::signal_raised, this}); }

private:
    static bool signal_raised(void* context) noexcept {
        auto* self = static_cast<NoGil*>(context);
        const auto now = std::chrono::steady_clock::now();
        if (now < self->next_poll_) return false;
        self->next_poll_ = now + std::chrono::milliseconds(Interrupt::poll_interval_ms);
        PyEval_RestoreThread(self->state_);
        const bool raised = PyErr_CheckSignals() != 0;
        self->state_ = PyEval_SaveThread();
        return raised;
    }

    PyThreadState* state_;
    std::chrono::steady_clock::time_point next_poll_{};   // the first time asked, at once
};

// Sets RuntimeError("quirvel.circles internal error: <what>").
void set_internal_error(const char* what) noexcept;

// Runs body() and maps a C++ failure to a Python exception: MemoryError for
// a failed allocation, the pending exception of the signal handler that
// stopped a core (Stopped), RuntimeError for anything else. No C++
// exception leaves this function. A body returns a result with no error
// set, or nullptr with one.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        PyObject* result = body();
        assert((result == nullptr) == (PyErr_Occurred() != nullptr));
        return result;
    } catch (const Stopped&) {
        if (!PyErr_Occurred()) set_internal_error("a core stopped with no exception set");
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& error) {
        set_internal_error(error.what());
    } catch (...) {
        set_internal_error("unknown failure");
    }
    return nullptr;
}

// Reads an (n, 3) float64 buffer in any memory order as Points3.
bool read_points3(PyObject* obj, Buffer& holder, Points3& points) noexcept;

// The entries, one file each; every one is METH_FASTCALL with positional
// arguments only, in the order the facade passes them.
PyObject* entry_first_nonfinite(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* entry_fit(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* entry_residuals(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* entry_fit_robust(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* entry_group_labels(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* entry_fit_many(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* entry_fit_many_3d(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* entry_fit_3d(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* entry_install_fit(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* entry_install_fit_3d(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* entry_install_fit_robust(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* entry_find(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace quirvel::circles::binding
