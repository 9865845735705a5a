// The arc that points cover about a center: pseudo-angles into buckets,
// then the largest gap between occupied ones.
#include "arc.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace quirvel::circles {

namespace {

// The point of the unit diamond |x| + |y| = 1 at pseudo-angle q, which
// pseudo_angle maps back to q (to rounding).
void diamond_point(double q, double& x, double& y) noexcept {
    if (q > 1.0) {
        const double t = 2.0 - q;
        x = t - 1.0;
        y = t;
    } else if (q < -1.0) {
        const double t = q + 2.0;
        x = t - 1.0;
        y = -t;
    } else {
        x = 1.0 - std::fabs(q);
        y = q;
    }
}

double angle_of(double q) noexcept {
    double x, y;
    diamond_point(q, x, y);
    return std::atan2(y, x);
}

// The counter-clockwise turn from pseudo-angle a to pseudo-angle b, as a
// pseudo-angle of the turn itself in [0, 4): monotone in its true size in
// [0, 2 pi), so turns compare as their angles do without an atan2.
double turn(double a, double b) noexcept {
    double ax, ay, bx, by;
    diamond_point(a, ax, ay);
    diamond_point(b, bx, by);
    const double c = ax * bx + ay * by;
    const double s = ax * by - ay * bx;
    const double r = c / (std::fabs(c) + std::fabs(s));
    return s >= 0.0 ? 1.0 - r : 3.0 + r;
}

// A bucket is a pair of slots: the least pseudo-angle that fell in and the
// largest one negated, so that both start at infinity and are lowered
// alike, without a branch. A coarse bucket that was split into fine ones
// holds the index of its first fine bucket and -infinity (never a negated
// pseudo-angle, which is at least -2).
constexpr double kEmpty = std::numeric_limits<double>::infinity();
constexpr double kSplit = -std::numeric_limits<double>::infinity();

// Both slots of `count` buckets set to empty, a bucket a store: there are
// more buckets than points, and marking them empty one slot at a time took
// about as long as putting the points into them.
void fill_empty(double* bucket, std::size_t count) noexcept {
    const Pair empty[4] = {splat(kEmpty), splat(kEmpty), splat(kEmpty), splat(kEmpty)};
    std::size_t b = 0;
    for (; b + 4 <= count; b += 4) std::memcpy(bucket + 2 * b, empty, sizeof empty);
    for (; b < count; ++b) std::memcpy(bucket + 2 * b, empty, sizeof empty[0]);
}

// The gaps between neighbouring occupied buckets, visited in pseudo-angle
// order, and the largest of them by its true size.
//
// The largest gap's pseudo-size need not be the largest, but it is at
// least half the largest (the slopes differ by at most 2), so only gaps of
// at least half the widest so far are compared by their true size. The
// gap across the ends comes first, so that it wins a tie (the arc then
// starts at the least angle); among the others the first wins.
class GapWalk {
public:
    GapWalk(double lo, double hi)
        : widest_(lo + 4.0 - hi), previous_(lo), best_{hi, lo, turn(hi, lo), true} {}

    // Visits `count` buckets in order. No branch on whether a bucket is
    // empty, which is as unpredictable as the points' order.
    void over(const double* bucket, std::size_t count) {
        for (std::size_t b = 0; b < count; ++b) {
            const double low = bucket[2 * b];
            const bool occupied = low != kEmpty;
            const double gap = occupied ? low - previous_ : 0.0;
            widest_ = std::max(widest_, gap);
            if (occupied && gap >= 0.5 * widest_) {
                const double size = turn(previous_, low);
                if (size > best_.size) best_ = {previous_, low, size, false};
            }
            previous_ = occupied ? -bucket[2 * b + 1] : previous_;
        }
    }

    // The widest pseudo-size of a gap seen, the one across the ends
    // included: the largest gap is at least this many radians.
    double widest() const noexcept { return widest_; }

    // The largest gap: from pseudo-angle `from` counter-clockwise to `to`,
    // `size` its turn; `wrapped` when it is the one across the ends.
    struct Choice {
        double from, to, size;
        bool wrapped;
    };
    const Choice& best() const noexcept { return best_; }

private:
    double widest_;
    double previous_;
    Choice best_;
};

}  // namespace

ArcScan::ArcScan(std::ptrdiff_t n, Workspace& work) : work_(work), n_(n) {
    // With m points the largest gap between neighbouring angles is at least
    // 2 pi / m. A gap inside a bucket 4 / B wide in pseudo-angle is below
    // 8 / B radians (the slope is at least 1/2), which B >= m
    // fine_buckets_per_point > 4 m / pi keeps below 2 pi / m: with that many
    // buckets the largest gap lies between the ends of neighbouring occupied
    // ones. Many points get fewer, coarse buckets, to stay in cache whatever
    // their order; a coarse bucket that spans more than the largest gap
    // between them is then split into fine ones (finish).
    const auto count = static_cast<std::size_t>(n);
    fine_total_ = std::ceil(static_cast<double>(count) * ArcCoverage::fine_buckets_per_point) + 1.0;
    single_level_ = fine_total_ <= ArcCoverage::single_level_buckets;
    count_ = single_level_ ? static_cast<std::size_t>(fine_total_) : count / ArcCoverage::points_per_coarse_bucket + 1;
    // Few points keep their buckets on the stack: a call on ten points
    // should not pay for an allocation.
    coarse_ = on_stack_;
    if (count_ > ArcCoverage::stack_buckets) {
        counted_resize(work.b, 2 * count_, work.watch);
        coarse_ = work.b.data();
    }
    fill_empty(coarse_, count_);
    per_ = static_cast<double>(count_) / 4.0;
}

Arc ArcScan::finish(const Source& source) {
    constexpr double two_pi = 2.0 * std::numbers::pi;
    double* const coarse = coarse_;
    const std::size_t coarse_count = count_;
    const double per = per_;
    const auto coarse_of = [&](double place) {
        return place < static_cast<double>(coarse_count) ? static_cast<std::size_t>(place) : coarse_count - 1;
    };
    Arc arc;
    std::size_t first = 0, last = coarse_count - 1;
    while (first < coarse_count && coarse[2 * first] == kEmpty) ++first;
    if (first == coarse_count) return arc;   // no point counted
    while (coarse[2 * last] == kEmpty) --last;
    const double lo = coarse[2 * first], hi = -coarse[2 * last + 1];
    if (!(hi > lo)) {
        arc.start = arc.end = angle_of(lo);
        return arc;
    }
    GapWalk walk(lo, hi);
    walk.over(coarse + 2 * first, last - first + 1);
    GapWalk::Choice best = walk.best();

    // A gap inside a coarse bucket is no larger than the bucket's span, so
    // only buckets that span more than the largest gap between them can
    // hold a larger one: those are split into `fine` buckets each, enough
    // for fine_total over the turn.
    const auto fine =
        single_level_ ? 1 : static_cast<std::size_t>(std::ceil(fine_total_ / static_cast<double>(coarse_count)));
    std::size_t split = 0;
    for (std::size_t b = first; fine > 1 && b <= last; ++b) {
        double* slot = coarse + 2 * b;
        const double bottom = slot[0], top = -slot[1];
        if (bottom == kEmpty || 2.0 * (top - bottom) < walk.widest() || !(turn(bottom, top) > best.size)) continue;
        slot[0] = static_cast<double>(split * fine);
        slot[1] = kSplit;
        ++split;
    }
    if (split > 0) {
        // The second pass: the points of the split buckets into their fine buckets.
        constexpr std::ptrdiff_t block = ArcCoverage::block_points;
        double q[block];
        counted_resize(work_.c, 2 * split * fine, work_.watch);
        double* fine_bucket = work_.c.data();
        fill_empty(fine_bucket, split * fine);
        for (std::ptrdiff_t begin = 0; begin < n_; begin += block) {
            const std::ptrdiff_t count = std::min(block, n_ - begin);
            source(begin, begin + count, q);
            for (std::ptrdiff_t k = 0; k < count; ++k) {
                if (std::isnan(q[k])) continue;
                const double place = (q[k] + 2.0) * per;
                const std::size_t b = coarse_of(place);
                if (coarse[2 * b + 1] != kSplit) continue;
                // place - b is exact (Sterbenz) and in [0, 1], monotone in q.
                const double within = (place - static_cast<double>(b)) * static_cast<double>(fine);
                const std::size_t sub = std::min(static_cast<std::size_t>(within), fine - 1);
                double* slot = fine_bucket + 2 * (static_cast<std::size_t>(coarse[2 * b]) + sub);
                slot[0] = std::min(slot[0], q[k]);
                slot[1] = std::min(slot[1], -q[k]);
            }
            work_.watch.count(count);
        }
        GapWalk refined(lo, hi);
        std::size_t run = first;
        for (std::size_t b = first; b <= last; ++b) {
            if (coarse[2 * b + 1] != kSplit) continue;
            refined.over(coarse + 2 * run, b - run);
            refined.over(fine_bucket + 2 * static_cast<std::size_t>(coarse[2 * b]), fine);
            run = b + 1;
        }
        refined.over(coarse + 2 * run, last + 1 - run);
        best = refined.best();
    }

    double extent;
    if (best.wrapped) {
        arc.start = angle_of(lo);
        extent = angle_of(hi) - arc.start;
    } else {
        arc.start = angle_of(best.to);
        extent = two_pi - (arc.start - angle_of(best.from));
    }
    arc.end = arc.start + extent;
    arc.fraction = extent / two_pi;
    return arc;
}

Arc arc_coverage(const Points& points, const double* weights, const std::uint8_t* keep, double cx, double cy,
                 Workspace& work) {
    constexpr double largest = std::numeric_limits<double>::max();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // The pseudo-angles of rows [begin, end) into q, NaN for a row left out.
    // The common case has no branch that the data decides, so the divisions
    // of a block overlap.
    const auto pseudo = [&](std::ptrdiff_t begin, std::ptrdiff_t end, double* q) {
        for (std::ptrdiff_t i = begin; i < end; ++i) {
            double dx = points.xi(i) - cx, dy = points.yi(i) - cy;
            double size = std::fabs(dx) + std::fabs(dy);
            if (!(size > 0.0 && size <= largest)) {
                // A point at the center has no direction; a difference that
                // overflowed keeps its direction in halves.
                dx = 0.5 * points.xi(i) - 0.5 * cx;
                dy = 0.5 * points.yi(i) - 0.5 * cy;
                size = std::fabs(dx) + std::fabs(dy);
                if (!(size > 0.0 && size <= largest)) size = nan;   // no direction: NaN, infinity or 0
            }
            q[i - begin] = pseudo_angle(dx, dy, size);
        }
        for (std::ptrdiff_t i = begin; keep != nullptr && i < end; ++i) {
            if (keep[i] == 0) q[i - begin] = nan;
        }
        for (std::ptrdiff_t i = begin; weights != nullptr && i < end; ++i) {
            if (!(weights[i] > 0.0)) q[i - begin] = nan;
        }
    };
    ArcScan scan(points.n, work);
    constexpr std::ptrdiff_t block = ArcCoverage::block_points;
    double q[block];
    for (std::ptrdiff_t begin = 0; begin < points.n; begin += block) {
        const std::ptrdiff_t count = std::min(block, points.n - begin);
        pseudo(begin, begin + count, q);
        for (std::ptrdiff_t k = 0; k < count; ++k) scan.add(q[k]);
        work.watch.count(count);
    }
    return scan.finish(pseudo);
}

}  // namespace quirvel::circles
