// Many circles in one call: groups of rows, each fitted on its own, on
// threads of our own. Free of Python.h; the binding supplies the one hook
// that needs the interpreter (the signal check).
//
// Every group's result depends on its own rows only, never on which thread
// fitted it or how the batch was split, so a batch gives the same bits for
// any thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core.hpp"
#include "fit3d.hpp"

namespace quirvel::circles {

// What a group with NaN or infinity gets. (Raising is the facade's: it looks
// at the whole input before it calls.)
enum class NanPolicy : std::uint8_t {
    propagate,   // NaN parameters with Status::nonfinite
    omit,        // the rows with NaN or infinity are dropped from their group
};

// Group g is the rows offsets[g] .. offsets[g + 1] - 1, in input order, or,
// with `order`, the rows order[offsets[g]] .. order[offsets[g + 1] - 1].
// The facade has checked that offsets start at 0, end at n and never
// decrease, and that order is a permutation of 0 .. n - 1.
struct Groups {
    const std::int64_t* offsets = nullptr;   // k + 1 entries
    std::ptrdiff_t k = 0;
    const std::int64_t* order = nullptr;     // null: rows in input order
};

struct BatchOptions {
    FitOptions fit{};
    // Runs fit_robust on every group, with robust_options.stream set to the
    // group's index and refine_options set to `fit`.
    bool robust = false;
    RobustOptions robust_options{};
    NanPolicy nan_policy = NanPolicy::propagate;
    // Threads at most (the caller's included); fewer run when the batch is
    // too small to pay for them.
    int threads = 1;
};

// Where the results go: one entry per group, per input row for `inliers`.
// Optional ones may be null.
struct BatchOutput {
    double* center = nullptr;          // k x 2
    double* radius = nullptr;          // k
    double* rms = nullptr;             // k
    double* sigma = nullptr;           // k
    double* stderr_ = nullptr;         // k x 3
    double* cov = nullptr;             // k x 9 or null (row-major 3 x 3 per group)
    std::int64_t* n_points = nullptr;  // k
    std::int32_t* n_iter = nullptr;    // k
    std::uint8_t* converged = nullptr; // k (0 or 1)
    std::uint8_t* status = nullptr;    // k (Status values)
    std::uint8_t* path = nullptr;      // k (PathFlag bits) or null
    std::int64_t* n_trials = nullptr;  // k or null; robust batches only
    double* threshold = nullptr;       // k or null; robust batches only: the one used, given or found
    std::uint8_t* inliers = nullptr;   // n or null: 1 for a row its group's fit kept
};

// Called on the calling thread about every Interrupt::poll_interval_ms while
// the batch runs, inside long groups too; returning false stops it (the
// groups not yet fitted keep whatever their outputs held).
struct Poll {
    bool (*call)(void* context) = nullptr;
    void* context = nullptr;
};

enum class BatchEnd : std::uint8_t { done, stopped };

// Fits every group. Throws only what fit() and fit_robust() throw (a failed
// allocation), after every thread it started has ended.
BatchEnd fit_many(const Points& points, const double* weights, const Groups& groups,
                  const BatchOptions& options, const BatchOutput& out, Poll poll);

// Many circles in space: the groups, outputs and options of fit_many in 3-D.
struct Batch3dOptions {
    Fit3dOptions fit{};
    // Runs fit_3d_robust on every group, with robust_options.stream set to
    // the group's index and robust_options.fit set to `fit`.
    bool robust = false;
    Robust3dOptions robust_options{};
    NanPolicy nan_policy = NanPolicy::propagate;
    int threads = 1;
};

struct Batch3dOutput {
    double* center = nullptr;          // k x 3
    double* normal = nullptr;          // k x 3
    double* basis = nullptr;           // k x 6 (row-major 2 x 3 per group)
    double* radius = nullptr;          // k
    double* rms = nullptr;             // k
    double* plane_rms = nullptr;       // k
    double* center_stderr = nullptr;   // k x 3
    double* radius_stderr = nullptr;   // k
    double* normal_stderr = nullptr;   // k
    std::int64_t* n_points = nullptr;  // k
    std::int32_t* n_iter = nullptr;    // k: the 3-D refinement's
    std::uint8_t* status = nullptr;    // k (Status values)
    std::uint8_t* path = nullptr;      // k: the in-plane fit's PathFlag bits
    std::int64_t* n_trials = nullptr;  // k or null; robust batches only
    double* threshold = nullptr;       // k or null; robust batches only
    std::uint8_t* inliers = nullptr;   // n or null: 1 for a row its group's fit kept
};

// Fits every group's circle in space, as fit_many does in the plane.
BatchEnd fit_many_3d(const Points3& points, const double* weights, const Groups& groups,
                     const Batch3dOptions& options, const Batch3dOutput& out, Poll poll);

// Groups rows by label with a stable sort: fills order (n entries) with the
// rows in ascending label order, rows of one label in input order, and
// returns the k + 1 offsets of the groups in it. The work is counted on `watch`.
std::vector<std::int64_t> group_by_label(const std::int64_t* labels, std::ptrdiff_t n,
                                         std::int64_t* order, Watch& watch);

}  // namespace quirvel::circles
