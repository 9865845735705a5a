// What every consensus fit draws and how long it draws, in one place, so
// that a fit in the plane and one in space with the same key sample the
// same points and stop by the same rule.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "core.hpp"
#include "philox.hpp"
#include "settings.hpp"

namespace quirvel::circles {

// The three distinct indices below n of one trial, a pure function of
// (key, stream, trial).
inline void draw_sample(std::uint64_t key, std::uint64_t stream, std::uint64_t trial, std::uint64_t n,
                        std::uint64_t pick[3]) {
    const auto words = Philox4x64::generate({trial, 0, 0, 0}, {key, stream});
    std::uint64_t a = Philox4x64::below(words[0], n);
    std::uint64_t b = Philox4x64::below(words[1], n - 1);
    std::uint64_t c = Philox4x64::below(words[2], n - 2);
    // Draw from n, n - 1 and n - 2 values and step over the indices already
    // taken, in increasing order: three distinct indices, each equally likely.
    if (b >= a) ++b;
    const std::uint64_t low = std::min(a, b);
    const std::uint64_t high = std::max(a, b);
    if (c >= low) ++c;
    if (c >= high) ++c;
    pick[0] = a;
    pick[1] = b;
    pick[2] = c;
}

// Trials after which a clean sample has been drawn with probability
// `confidence` when a share w of the points are inliers.
inline double trials_needed(double w, double confidence) {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    if (!(w > 0.0)) return infinity;
    const double w3 = w * w * w;
    if (w3 >= 1.0) return 1.0;
    const double per_trial = std::log1p(-w3);
    if (per_trial == 0.0) return infinity;
    return std::max(1.0, std::ceil(std::log1p(-confidence) / per_trial));
}

// How well a sample's circle agrees with the points: RANSAC and MSAC scores
// in the plane and in space alike.
struct Score {
    std::ptrdiff_t count = 0;  // points within the threshold
    double cost = std::numeric_limits<double>::infinity();   // MSAC: the truncated quadratic; RANSAC: over the inliers only
};

// MSAC ranks by cost; RANSAC by count, ties to the smaller cost.
inline bool better(Estimator estimator, const Score& a, const Score& b) {
    if (estimator == Estimator::msac) return a.cost < b.cost;
    return a.count > b.count || (a.count == b.count && a.cost < b.cost);
}

// The consensus trials of a fit in the plane or in space, by inlier count
// (RANSAC) or truncated quadratic (MSAC), from `best` when have_best (a
// first stage's circle). A sample that beats every sample before it is
// polished; the best circle, polished or not, wins. Trials stop once the
// best circle's inlier share among m candidates says enough have been
// drawn, or when `trial` reaches max_trials.
//   next(shape) draws the next sample (advancing `trial`), false for none;
//   score(shape, beat, out) scores it, false once it cannot beat `beat`;
//   polish(shape, score) may replace both with a better pair;
//   hopeless() is asked once, when Robust::hopeless_trials samples in a row
//   have given no circle and none ever did, whether none ever will (the
//   points coincide or lie on one line as a whole): true ends the trials
//   there, where max_trials samples would otherwise be drawn in vain.
template <class Shape, class Next, class ScoreOf, class Polish, class Hopeless>
void consensus_trials(Estimator estimator, double confidence, std::ptrdiff_t m, std::uint64_t max_trials,
                      const std::uint64_t& trial, Shape& best, bool& have_best, Next next, ScoreOf score,
                      Polish polish, Hopeless hopeless) {
    Score best_score;
    best_score.count = -1;
    // The best raw sample's score: samples compete among themselves for a
    // polish, and the polished circles with the best one.
    Score best_sample = best_score;
    if (have_best) {
        score(best, best_score, best_score);
        polish(best, best_score);
    }
    const auto needed_for = [&](const Score& s) {
        return trials_needed(static_cast<double>(s.count) / static_cast<double>(m), confidence);
    };
    double needed = have_best ? needed_for(best_score) : std::numeric_limits<double>::infinity();
    std::uint64_t main_trials = 0;
    // Samples without a circle so far, while no sample has given one.
    bool drawn = have_best;
    std::uint64_t empty = 0;
    Shape c;
    Score s;
    while (trial < max_trials && static_cast<double>(main_trials) < needed) {
        ++main_trials;
        if (!next(c)) {
            if (!drawn && ++empty == Robust::hopeless_trials && hopeless()) break;
            continue;
        }
        drawn = true;
        if (!score(c, best_sample, s)) continue;
        if (!better(estimator, s, best_sample)) continue;
        best_sample = s;
        polish(c, s);
        if (!have_best || better(estimator, s, best_score)) {
            best = c;
            best_score = s;
            have_best = true;
            needed = needed_for(best_score);
        }
    }
}

}  // namespace quirvel::circles
