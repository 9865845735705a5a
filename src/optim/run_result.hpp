// What an optimiser run hands back: the best point it found and why it stopped.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <variant>

#include "../aux_funcs.hpp"
#include "../errors.hpp"

namespace quirvel::optim {

enum class StopReason {
    GradientNorm,      // L-BFGS: the gradient norm fell below its tolerance
    CostChange,        // L-BFGS: the cost changed less than its tolerance
    MaxIterations,     // the iteration limit was reached
    LineSearchFailed,  // L-BFGS: no acceptable step along the direction
    SimplexSettled,    // Nelder-Mead: the vertex costs' spread fell below its tolerance
    TargetCost,        // the best cost reached the target (never, with no target set)
    StopRequested,     // the caller asked the run to end before its next iteration
};

// Asked before every iteration whether the caller wants the run to end now
// (the user pressed Ctrl-C, say); null never asks. It only ever ends a run
// early: a run that it does not end gives the very same bits.
using StopRequest = bool (*)();

inline bool stop_requested(StopRequest request) { return request != nullptr && request(); }

struct RunResult {
    std::optional<Point> best_point;  // empty when no cost ever qualified as best
    double best_cost = std::numeric_limits<double>::infinity();
    std::uint64_t iterations = 0;
    std::uint64_t cost_evaluations = 0;
    std::uint64_t gradient_evaluations = 0;
    StopReason reason = StopReason::MaxIterations;
};

// A run either ends with its state or reports an optimiser error; the
// least-squares entry turns the error into an unwrap failure.
using RunOutcome = std::variant<RunResult, OptimError, LSQError>;

}  // namespace quirvel::optim
