// Ctrl-C in long calls. The cores count the work they do, in points
// processed, and once Interrupt::check_points have piled up since the last
// look they ask a hook whether to stop. The hook is the caller's: the
// binding's takes the interpreter lock back to run the signal handlers, a
// batch's helper threads read the batch's stop flag. A stop unwinds the
// core by throwing Stopped, which only the one who supplied the hook
// catches. Counting never changes what a call computes: the passes that
// check inside their loop cut it at even block bounds and keep every sum
// in its order.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "settings.hpp"

namespace quirvel::circles {

// Returns true when the call is to stop.
struct StopHook {
    bool (*call)(void* context) = nullptr;
    void* context = nullptr;
};

// Thrown out of a core when its hook asked it to stop. Whatever the hook
// had to say (a Python exception, a stop flag) is the hook's to keep.
struct Stopped {};

// The work done since the hook was last asked. One per thread of work,
// held by its Workspace; without a hook it never stops anything.
class Watch {
public:
    Watch() noexcept = default;
    explicit Watch(StopHook hook) noexcept : hook_(hook) {}

    // Counts `points` of work done; may throw Stopped.
    void count(std::int64_t points) {
        left_ -= points;
        if (left_ <= 0) [[unlikely]] ask();
    }

    // The end of the block that starts at `begin` in a loop over [0, n):
    // loops that can run long on their own count a block at a time.
    static std::ptrdiff_t block_end(std::ptrdiff_t begin, std::ptrdiff_t n) noexcept {
        return std::min(n, begin + static_cast<std::ptrdiff_t>(Interrupt::check_points));
    }

private:
    void ask() {
        left_ = Interrupt::check_points;
        if (hook_.call != nullptr && hook_.call(hook_.context)) throw Stopped{};
    }

    StopHook hook_{};
    std::int64_t left_ = Interrupt::check_points;
};

// body(i) for i = 0 .. n - 1 in order, the work counted a block at a time:
// the loop of a pass that may run long on its own, unchanged but for the
// checks between its blocks (and compiled as that loop: body inlined).
template <class Body>
[[gnu::always_inline, gnu::flatten]] inline void counted_loop(std::ptrdiff_t n, Watch& watch, Body&& body) {
    for (std::ptrdiff_t begin = 0; begin < n;) {
        const std::ptrdiff_t end = Watch::block_end(begin, n);
        for (std::ptrdiff_t i = begin; i < end; ++i) body(i);
        watch.count(end - begin);
        begin = end;
    }
}

// v.resize(size), the new elements value-initialised a block at a time
// and counted: first touching a large buffer (its page faults) is work as
// slow as a pass.
template <class T>
void counted_resize(std::vector<T>& v, std::size_t size, Watch& watch) {
    if (size <= v.size()) {
        v.resize(size);
        return;
    }
    v.reserve(size);
    while (v.size() < size) {
        const std::size_t from = v.size();
        v.resize(std::min(size, from + static_cast<std::size_t>(Interrupt::check_points)));
        watch.count(static_cast<std::int64_t>(v.size() - from));
    }
}

// v.assign(size, value) with the work counted as counted_resize counts it:
// each element written once, the new ones as they are made.
template <class T>
void counted_assign(std::vector<T>& v, std::size_t size, const T& value, Watch& watch) {
    const std::size_t kept = std::min(v.size(), size);
    v.resize(kept);
    std::fill(v.begin(), v.end(), value);
    watch.count(static_cast<std::int64_t>(kept));
    v.reserve(size);
    while (v.size() < size) {
        const std::size_t from = v.size();
        v.resize(std::min(size, from + static_cast<std::size_t>(Interrupt::check_points)), value);
        watch.count(static_cast<std::int64_t>(v.size() - from));
    }
}

// std::nth_element(first, nth, last) with the work counted: Hoare
// partitions about a median of three narrow the range that holds nth, a
// block of work counted at a time, until it is short (or the partitions,
// after as many rounds as a sort would need, stop narrowing it), and the
// library selects within it. The element at nth and the order of the
// range about it are nth_element's promise, and nth's value is the one
// the library alone would have chosen.
template <class T>
void counted_nth_element(T* first, T* nth, T* last, Watch& watch) {
    int rounds = 2 * std::bit_width(static_cast<std::size_t>(last - first));
    while (last - first > Interrupt::check_points && rounds-- > 0) {
        // The three ordered in place: !(*mid < *first) and !(*back < *mid),
        // so the first scans stop at the ends, and later ones at the
        // elements already swapped (NaN, which compares false, stops them too).
        T* mid = first + (last - first) / 2;
        T* back = last - 1;
        if (*mid < *first) std::swap(*mid, *first);
        if (*back < *mid) {
            std::swap(*back, *mid);
            if (*mid < *first) std::swap(*mid, *first);
        }
        const T pivot = *mid;
        T* lo = first;
        T* hi = back;
        // The work is counted as the unscanned middle shrinks by blocks.
        std::ptrdiff_t unscanned = last - first;
        while (true) {
            while (*lo < pivot) ++lo;
            while (pivot < *hi) --hi;
            if (lo >= hi) break;
            std::swap(*lo, *hi);
            ++lo;
            --hi;
            if (hi - lo < unscanned - Interrupt::check_points) {
                unscanned -= Interrupt::check_points;
                watch.count(Interrupt::check_points);
            }
        }
        // Now [first, lo) <= pivot <= (hi, last), and lo <= hi + 1.
        T* const from = nth <= hi ? first : lo;
        T* const to = nth <= hi ? hi + 1 : last;
        if (to - from == last - first) break;   // no narrower
        first = from;
        last = to;
    }
    std::nth_element(first, nth, last);
    watch.count(last - first);
}

}  // namespace quirvel::circles
