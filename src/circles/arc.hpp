// The arc that points cover about a center, from pseudo-angles put into
// buckets as a pass over the points makes them (ArcScan). fit() makes them
// in the pass it runs at the fitted circle anyway; arc_coverage (core.hpp)
// in a pass of its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>

#include "core.hpp"
#include "lanes.hpp"
#include "settings.hpp"

namespace quirvel::circles {

// A pseudo-angle of (dx, dy), size = |dx| + |dy| > 0: a number in (-2, 2]
// that grows with atan2(dy, dx) over (-pi, pi], at one division instead of
// an atan2. In the right half-plane it is the diamond angle d = dy / size,
// in the left one 2 sign(dy) - d, where (-1, -0) gives 2 like (-1, 0): one
// direction, one value. Monotone, not proportional: in each quadrant its
// slope is 1 / (|cos t| + |sin t|)^2 per radian, between 1/2 (on the
// diagonals) and 1 (on the axes). Written with the signs' bits, not
// branches: for points in no particular order a branch on the signs is
// mispredicted every other time, and lanes take no branch at all.
// (dy + 0.0 is +0 for either zero.) The same operations in every lane
// width, each correctly rounded: one point, one value, however many lanes.
template <class T>
[[gnu::always_inline]] inline T pseudo_angle(T dx, T dy, T size) noexcept {
    const T d = dy / size;
    const T sx = sign_one(dx);
    return sx * d + (1.0 - sx) * sign_one(dy + 0.0);
}

// The pseudo-angle of (u, v), a point's offset from the center, or NaN
// for a point left out: of weight w <= 0, at the center itself (no
// direction), or whose offset is not finite.
template <class T>
[[gnu::always_inline]] inline T pseudo_angle_or_nan(T u, T v, T w) noexcept {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double largest = std::numeric_limits<double>::max();
    const T size = magnitude(u) + magnitude(v);
    const T q = pseudo_angle(u, v, size);
    const T nans = nan + T{};
    return choose_positive(w, choose_positive(size, choose_positive(largest - size + 1.0, q, nans), nans), nans);
}

// Where pseudo-angles go: the least and the largest one negated that fell
// in each bucket (both lowered alike, without a branch), so the order of
// the points does not matter. A pass holds it by value, so that its
// stores into the buckets cannot alias the values it reads.
struct ArcSink {
    double* coarse;
    double per;    // coarse buckets per unit of pseudo-angle
    double last;   // the last bucket's index

    // One point's pseudo-angle; NaN, a point left out, is skipped.
    void add(double q) const noexcept {
        if (q != q) return;
        // (q + 2) per lies in [0, count]; its rounding keeps it monotone in q,
        // and the last bucket takes the top end.
        const double place = std::min((q + 2.0) * per, last);
        double* slot = coarse + 2 * static_cast<std::ptrdiff_t>(place);
        slot[0] = std::min(slot[0], q);
        slot[1] = std::min(slot[1], -q);
    }
    void add(Pair q) const noexcept {
        add(q[0]);
        add(q[1]);
    }
    void add(Quad q) const noexcept {
        add(q.lo);
        add(q.hi);
    }
};

// Pseudo-angles gathered a block at a time, then put into their buckets
// in a loop of their own: spread over the turn, they land in buckets far
// apart in memory (megabytes of them for a million points), and a loop
// that does nothing else keeps many of those reads in flight at once,
// where a pass that scatters each point as it goes stalls on them. A pass
// calls flush() once after its last point.
class ArcBatch {
public:
    explicit ArcBatch(ArcSink sink) noexcept : sink_(sink) {}
    ArcBatch(const ArcBatch&) = delete;
    ArcBatch& operator=(const ArcBatch&) = delete;

    void add(double q) noexcept {
        if (used_ == size) flush();
        q_[used_++] = q;
    }
    void add(Quad q) noexcept {
        if (used_ > size - 4) flush();
        q_[used_] = q.lo[0];
        q_[used_ + 1] = q.lo[1];
        q_[used_ + 2] = q.hi[0];
        q_[used_ + 3] = q.hi[1];
        used_ += 4;
    }
    void add(Wide q) noexcept {
        if (used_ > size - 4) flush();
        q_[used_] = q[0];
        q_[used_ + 1] = q[1];
        q_[used_ + 2] = q[2];
        q_[used_ + 3] = q[3];
        used_ += 4;
    }
    void flush() noexcept {
        const ArcSink sink = sink_;
        for (int j = 0; j < used_; ++j) sink.add(q_[j]);
        used_ = 0;
    }

private:
    static constexpr int size = static_cast<int>(ArcCoverage::block_points);
    ArcSink sink_;
    int used_ = 0;
    double q_[size];
};

// The buckets of one arc: made for n points, filled through sink() (or
// add()), and read by finish(). Holds a few buckets in itself, so that a
// small fit allocates nothing; neither copied nor moved.
class ArcScan {
public:
    ArcScan(std::ptrdiff_t n, Workspace& work);
    ArcScan(const ArcScan&) = delete;
    ArcScan& operator=(const ArcScan&) = delete;

    ArcSink sink() const noexcept { return {coarse_, per_, static_cast<double>(count_ - 1)}; }
    void add(double q) noexcept { sink().add(q); }

    // The pseudo-angles of rows [begin, end) into q, each the value the
    // sink was given for that row (NaN for a row left out).
    using Source = std::function<void(std::ptrdiff_t begin, std::ptrdiff_t end, double* q)>;

    // The arc, once every row went into the sink: `source` makes the
    // pseudo-angles again only when many points are spread so evenly that
    // coarse buckets cannot settle which gap is the largest.
    Arc finish(const Source& source);

private:
    Workspace& work_;
    std::ptrdiff_t n_;
    double fine_total_;
    bool single_level_;
    std::size_t count_;   // coarse buckets
    double per_;
    double* coarse_;
    double on_stack_[2 * ArcCoverage::stack_buckets];
};

}  // namespace quirvel::circles
