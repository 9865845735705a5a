// Every setting of the circles core, in one place, one struct per area. None
// is configurable from Python.
#pragma once

#include <cstdint>

namespace quirvel::circles {

struct Batch {
    // The calling thread takes the interpreter lock back this often (in
    // milliseconds) to see whether a signal (Ctrl-C) asks the batch to stop.
    static constexpr int poll_interval_ms = 50;
    // The clock is read once this many points have been fitted since the
    // last reading, not after every small group.
    static constexpr std::int64_t clock_every_points = 4096;
    // A group's fixed cost, in points, when the work is balanced by points.
    static constexpr std::int64_t group_cost_points = 16;
    // Another thread is started only for at least this much work, in points
    // (starting one costs 20-50 us, the time of a few thousand points).
    static constexpr std::int64_t min_points_per_thread = 8192;
    // The groups are cut into this many contiguous ranges per thread, handed
    // out in turn, so that a busy core or a costly range does not hold up the rest.
    static constexpr int ranges_per_thread = 8;
    // Labels are counted by value (one counter per value between the least
    // and the largest label) when there are at most this many values per row
    // plus dense_label_floor; else they are sorted by radix.
    static constexpr std::int64_t dense_labels_per_row = 2;
    static constexpr std::int64_t dense_label_floor = 65536;
    // Bits per radix pass: 2^16 counters.
    static constexpr int radix_bits = 16;
};

}  // namespace quirvel::circles
