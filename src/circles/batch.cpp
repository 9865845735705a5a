// Many circles in one call: the per-group loop, the split of the work over
// threads, and the grouping of rows by label.
#include "batch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "settings.hpp"

namespace quirvel::circles {

namespace {

bool finite(double v) noexcept { return v - v == 0.0; }

// Scratch space of one thread: the fit's own workspace, and the rows of a
// group gathered into one place when they are not read in place (a label
// sort put them elsewhere, or rows with NaN are left out).
struct Scratch {
    Workspace work;
    std::vector<double> xy;             // x, y interleaved
    std::vector<double> w;
    std::vector<std::int64_t> rows;     // the input row of each gathered point
    std::vector<std::uint8_t> inliers;  // the fit's inliers, gathered order

    Watch& watch() noexcept { return work.watch; }
};

// The input row at a position of the groups' order (the identity without one).
std::int64_t input_row(const Groups& groups, std::int64_t position) noexcept {
    return groups.order == nullptr ? position : groups.order[position];
}

// Sets the mask of the input rows at positions begin .. begin + m - 1 (no
// mask, nothing to set).
void set_rows(const Groups& groups, std::uint8_t* mask, std::int64_t begin, std::int64_t m,
              std::uint8_t value) noexcept {
    if (mask == nullptr) return;
    for (std::int64_t j = begin; j < begin + m; ++j) mask[input_row(groups, j)] = value;
}

class GroupFitter {
public:
    GroupFitter(const Points& points, const double* weights, const Groups& groups,
              const BatchOptions& options, const BatchOutput& out) noexcept
        : points_(points), weights_(weights), groups_(groups), options_(options), out_(out),
          four_(groups.order == nullptr && weights == nullptr && !options.robust && out.inliers == nullptr &&
                fits_four_at_once(options.fit)) {}

    // Fits group g, or the four groups from g (before `end`) at once when
    // their fits can share the lanes of fit_four; returns how many it fitted.
    std::ptrdiff_t fit_some(std::ptrdiff_t g, std::ptrdiff_t end, Scratch& s) const {
        if (!four_ || end - g < 4) {
            fit_group(g, s);
            return 1;
        }
        Points views[4];
        for (int j = 0; j < 4; ++j) {
            const std::int64_t begin = groups_.offsets[g + j];
            views[j] = Points{points_.x + begin * points_.stride, points_.y + begin * points_.stride,
                              static_cast<std::ptrdiff_t>(groups_.offsets[g + j + 1] - begin), points_.stride};
        }
        FitResult results[4];
        fit_four(views, options_.fit, s.work, results);
        for (int j = 0; j < 4; ++j) {
            if (!wrote_direct(g + j, views[j], results[j])) fit_finite_rows(g + j, s);
        }
        return 4;
    }

    // Fits group g with the scratch of the thread that runs it.
    void fit_group(std::ptrdiff_t g, Scratch& s) const {
        const std::int64_t begin = groups_.offsets[g];
        const std::int64_t m = groups_.offsets[g + 1] - begin;
        if (groups_.order == nullptr) {
            const Points view{points_.x + begin * points_.stride, points_.y + begin * points_.stride,
                              static_cast<std::ptrdiff_t>(m), points_.stride};
            std::uint8_t* inliers = out_.inliers == nullptr ? nullptr : out_.inliers + begin;
            if (weights_ == nullptr && !options_.robust) {
                if (wrote_direct(g, view, fit(view, nullptr, options_.fit, s.work, inliers))) return;
            } else if (first_nonfinite(view) < 0) {
                run(g, view, weights_ == nullptr ? nullptr : weights_ + begin, inliers, s);
                return;
            }
        }
        fit_finite_rows(g, s);
    }

private:
    // Writes r, the unweighted, non-robust fit of group g's own rows `view`,
    // unless it ended without a circle on a NaN or infinite row: without
    // weights such a row always ends the fit so (passes.hpp, the first pass),
    // so finite groups are spared the search for one, and a group that has
    // one is fitted again from its finite rows (fit_finite_rows), which
    // overwrites anything this wrote. False then.
    bool wrote_direct(std::ptrdiff_t g, const Points& view, const FitResult& r) const {
        const bool fitted = r.status == Status::ok || r.status == Status::max_iter;
        if (!fitted && first_nonfinite(view) >= 0) return false;
        write(g, r);
        return true;
    }

    // Fits group g from a copy of its rows (the finite ones, under omit),
    // or reports it non-finite (under propagate).
    void fit_finite_rows(std::ptrdiff_t g, Scratch& s) const {
        const std::int64_t begin = groups_.offsets[g];
        const std::int64_t m = groups_.offsets[g + 1] - begin;
        if (!gather(begin, m, s)) {
            FitResult bad;
            bad.status = Status::nonfinite;
            bad.n_points = m;
            write(g, bad);
            if (out_.n_trials != nullptr) out_.n_trials[g] = 0;
            if (out_.threshold != nullptr) out_.threshold[g] = FitResult::nan();
            set_inliers(begin, m, 0);
            return;
        }
        const std::ptrdiff_t used = static_cast<std::ptrdiff_t>(s.rows.size());
        const Points gathered{s.xy.data(), s.xy.data() + 1, used, 2};
        s.inliers.assign(static_cast<std::size_t>(used), 0);
        run(g, gathered, weights_ == nullptr ? nullptr : s.w.data(),
            out_.inliers == nullptr ? nullptr : s.inliers.data(), s);
        if (out_.inliers != nullptr) {
            set_inliers(begin, m, 0);  // rows left out are no inliers
            for (std::size_t i = 0; i < s.rows.size(); ++i) out_.inliers[s.rows[i]] = s.inliers[i];
        }
    }

    std::int64_t row(std::int64_t position) const noexcept { return input_row(groups_, position); }

    // Copies the group's rows (those with finite coordinates, under omit)
    // into the scratch; false when a row is not finite under propagate.
    bool gather(std::int64_t begin, std::int64_t m, Scratch& s) const {
        s.xy.clear();
        s.w.clear();
        s.rows.clear();
        s.xy.reserve(static_cast<std::size_t>(2 * m));
        s.rows.reserve(static_cast<std::size_t>(m));
        if (weights_ != nullptr) s.w.reserve(static_cast<std::size_t>(m));
        const bool omit = options_.nan_policy == NanPolicy::omit;
        for (std::int64_t j = begin; j < begin + m; ++j) {
            s.work.watch.count(1);   // a long group's copy (and its page faults) takes a while
            const std::int64_t r = row(j);
            const double x = points_.xi(r);
            const double y = points_.yi(r);
            if (!(finite(x) && finite(y))) {
                if (!omit) return false;
                continue;
            }
            s.xy.push_back(x);
            s.xy.push_back(y);
            if (weights_ != nullptr) s.w.push_back(weights_[r]);
            s.rows.push_back(r);
        }
        return true;
    }

    void set_inliers(std::int64_t begin, std::int64_t m, std::uint8_t value) const noexcept {
        set_rows(groups_, out_.inliers, begin, m, value);
    }

    void run(std::ptrdiff_t g, const Points& p, const double* w, std::uint8_t* inliers, Scratch& s) const {
        if (options_.robust) {
            RobustOptions robust = options_.robust_options;
            robust.stream = static_cast<std::uint64_t>(g);
            robust.refine_options = options_.fit;
            // fit_robust always fills its inliers; without a place for them
            // they go to the scratch.
            std::uint8_t* into = inliers;
            if (into == nullptr) {
                if (s.inliers.size() < static_cast<std::size_t>(p.n)) s.inliers.resize(static_cast<std::size_t>(p.n));
                into = s.inliers.data();
            }
            const RobustResult result = fit_robust(p, w, robust, s.work, into);
            write(g, result.fit);
            if (out_.n_trials != nullptr) out_.n_trials[g] = result.n_trials;
            if (out_.threshold != nullptr) out_.threshold[g] = result.threshold;
        } else {
            write(g, fit(p, w, options_.fit, s.work, inliers));
        }
    }

    void write(std::ptrdiff_t g, const FitResult& r) const noexcept {
        out_.center[2 * g] = r.center[0];
        out_.center[2 * g + 1] = r.center[1];
        out_.radius[g] = r.radius;
        out_.rms[g] = r.rms;
        out_.sigma[g] = r.sigma;
        for (int i = 0; i < 3; ++i) out_.stderr_[3 * g + i] = r.stderr_[i];
        if (out_.cov != nullptr) std::copy(r.cov, r.cov + 9, out_.cov + 9 * g);
        out_.n_points[g] = r.n_points;
        out_.n_iter[g] = r.n_iter;
        out_.converged[g] = r.converged ? 1 : 0;
        out_.status[g] = static_cast<std::uint8_t>(r.status);
        if (out_.path != nullptr) out_.path[g] = r.path;
    }

    const Points& points_;
    const double* weights_;
    const Groups& groups_;
    const BatchOptions& options_;
    const BatchOutput& out_;
    const bool four_;   // fit_some may fit four groups at once
};

// Scratch space of one thread of a batch in space, as Scratch is in the plane.
struct Scratch3 {
    Workspace3d work;
    std::vector<double> xyz;            // x, y, z interleaved
    std::vector<double> w;
    std::vector<std::int64_t> rows;
    std::vector<std::uint8_t> inliers;

    Watch& watch() noexcept { return work.plane.watch; }
};

class GroupFitter3d {
public:
    GroupFitter3d(const Points3& points, const double* weights, const Groups& groups,
                  const Batch3dOptions& options, const Batch3dOutput& out) noexcept
        : points_(points), weights_(weights), groups_(groups), options_(options), out_(out) {}

    std::ptrdiff_t fit_some(std::ptrdiff_t g, std::ptrdiff_t, Scratch3& s) const {
        fit_group(g, s);
        return 1;
    }

    void fit_group(std::ptrdiff_t g, Scratch3& s) const {
        const std::int64_t begin = groups_.offsets[g];
        const std::int64_t m = groups_.offsets[g + 1] - begin;
        if (groups_.order == nullptr) {
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(begin) * points_.stride;
            const Points3 view{points_.x + at, points_.y + at, points_.z + at, static_cast<std::ptrdiff_t>(m),
                               points_.stride};
            if (first_nonfinite(view) < 0) {
                std::uint8_t* inliers = out_.inliers == nullptr ? nullptr : out_.inliers + begin;
                run(g, view, weights_ == nullptr ? nullptr : weights_ + begin, inliers, s);
                return;
            }
        }
        if (!gather(begin, m, s)) {
            Robust3dResult bad;
            bad.fit.status = Status::nonfinite;
            bad.fit.n_points = m;
            write(g, bad);
            set_inliers(begin, m, 0);
            return;
        }
        const std::ptrdiff_t used = static_cast<std::ptrdiff_t>(s.rows.size());
        const Points3 gathered{s.xyz.data(), s.xyz.data() + 1, s.xyz.data() + 2, used, 3};
        s.inliers.assign(static_cast<std::size_t>(used), 0);
        run(g, gathered, weights_ == nullptr ? nullptr : s.w.data(),
            out_.inliers == nullptr ? nullptr : s.inliers.data(), s);
        if (out_.inliers != nullptr) {
            set_inliers(begin, m, 0);
            for (std::size_t i = 0; i < s.rows.size(); ++i) out_.inliers[s.rows[i]] = s.inliers[i];
        }
    }

private:
    std::int64_t row(std::int64_t position) const noexcept { return input_row(groups_, position); }

    bool gather(std::int64_t begin, std::int64_t m, Scratch3& s) const {
        s.xyz.clear();
        s.w.clear();
        s.rows.clear();
        s.xyz.reserve(static_cast<std::size_t>(3 * m));
        s.rows.reserve(static_cast<std::size_t>(m));
        if (weights_ != nullptr) s.w.reserve(static_cast<std::size_t>(m));
        const bool omit = options_.nan_policy == NanPolicy::omit;
        for (std::int64_t j = begin; j < begin + m; ++j) {
            s.watch().count(1);
            const std::int64_t r = row(j);
            const double x = points_.xi(r);
            const double y = points_.yi(r);
            const double z = points_.zi(r);
            if (!(finite(x) && finite(y) && finite(z))) {
                if (!omit) return false;
                continue;
            }
            s.xyz.push_back(x);
            s.xyz.push_back(y);
            s.xyz.push_back(z);
            if (weights_ != nullptr) s.w.push_back(weights_[r]);
            s.rows.push_back(r);
        }
        return true;
    }

    void set_inliers(std::int64_t begin, std::int64_t m, std::uint8_t value) const noexcept {
        set_rows(groups_, out_.inliers, begin, m, value);
    }

    void run(std::ptrdiff_t g, const Points3& p, const double* w, std::uint8_t* inliers, Scratch3& s) const {
        if (options_.robust) {
            Robust3dOptions robust = options_.robust_options;
            robust.stream = static_cast<std::uint64_t>(g);
            robust.fit = options_.fit;
            std::uint8_t* into = inliers;
            if (into == nullptr) {
                if (s.inliers.size() < static_cast<std::size_t>(p.n)) s.inliers.resize(static_cast<std::size_t>(p.n));
                into = s.inliers.data();
            }
            write(g, fit_3d_robust(p, w, robust, s.work, into));
        } else {
            Robust3dResult plain;
            plain.fit = fit_3d(p, w, options_.fit, s.work, inliers);
            write(g, plain);
        }
    }

    void write(std::ptrdiff_t g, const Robust3dResult& result) const noexcept {
        const Fit3dResult& r = result.fit;
        for (int i = 0; i < 3; ++i) {
            out_.center[3 * g + i] = r.center[i];
            out_.normal[3 * g + i] = r.normal[i];
            out_.center_stderr[3 * g + i] = r.center_stderr[i];
        }
        for (int i = 0; i < 6; ++i) out_.basis[6 * g + i] = r.basis[i];
        out_.radius[g] = r.radius;
        out_.rms[g] = r.rms;
        out_.plane_rms[g] = r.plane_rms;
        out_.radius_stderr[g] = r.radius_stderr;
        out_.normal_stderr[g] = r.normal_stderr;
        out_.n_points[g] = r.n_points;
        out_.n_iter[g] = r.n_iter_3d;
        out_.status[g] = static_cast<std::uint8_t>(r.status);
        out_.path[g] = r.in_plane.path;
        if (out_.n_trials != nullptr) out_.n_trials[g] = result.n_trials;
        if (out_.threshold != nullptr) out_.threshold[g] = result.threshold;
    }

    const Points3& points_;
    const double* weights_;
    const Groups& groups_;
    const Batch3dOptions& options_;
    const Batch3dOutput& out_;
};

// The work of groups 0 .. g - 1, in points, counting a fixed cost per group.
std::int64_t work_before(const Groups& groups, std::ptrdiff_t g) noexcept {
    return groups.offsets[g] + static_cast<std::int64_t>(g) * Batch::group_cost_points;
}

// The first group of range c of `ranges`: ranges of about equal work.
std::ptrdiff_t range_start(const Groups& groups, std::int64_t c, std::int64_t ranges) noexcept {
    if (c >= ranges) return groups.k;
    const std::int64_t total = work_before(groups, groups.k);
    // c * total / ranges without overflow (c <= ranges, both small).
    const std::int64_t target = (total / ranges) * c + (total % ranges) * c / ranges;
    std::ptrdiff_t lo = 0;
    std::ptrdiff_t hi = groups.k;
    while (lo < hi) {
        const std::ptrdiff_t mid = lo + (hi - lo) / 2;
        if (work_before(groups, mid) < target) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// What the threads of one batch share.
struct Shared {
    std::atomic<std::int64_t> next_range{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;                  // helper threads not yet ended (under mutex)
    std::exception_ptr error;         // the first failure (under mutex)
};

// A helper thread's StopHook: the batch's stop flag.
bool stop_flag_set(void* shared) noexcept {
    return static_cast<const Shared*>(shared)->stop.load(std::memory_order_relaxed);
}

}  // namespace

namespace {

// Runs batch.fit_some(g, end, scratch) over every group on up to `threads`
// threads, each with a Scratch of its own (whose watch() counts its work),
// while the calling thread answers `poll`.
template <class Scratch, class Fitter>
BatchEnd run_groups(const Fitter& batch, const Groups& groups, int thread_count, Poll poll) {
    if (groups.k == 0) return BatchEnd::done;
    const std::int64_t total = work_before(groups, groups.k);

    std::int64_t threads = std::max<std::int64_t>(1, thread_count);
    threads = std::min<std::int64_t>(threads, std::max<std::int64_t>(1, total / Batch::min_points_per_thread));
    threads = std::min<std::int64_t>(threads, groups.k);
    const std::int64_t ranges =
        threads == 1 ? 1 : std::min<std::int64_t>(groups.k, threads * Batch::ranges_per_thread);

    Shared shared;
    using clock = std::chrono::steady_clock;
    const auto interval = std::chrono::milliseconds(Interrupt::poll_interval_ms);
    auto next_poll = clock::now() + interval;
    // On the calling thread only: asks the poll whether to go on, once the
    // interval has passed; false when the batch is to stop.
    auto poll_due = [&]() -> bool {
        if (poll.call == nullptr) return true;
        // Once stopped, the caller has its answer (and maybe a pending error).
        if (shared.stop.load(std::memory_order_relaxed)) return false;
        const auto now = clock::now();
        if (now < next_poll) return true;
        next_poll = now + interval;
        if (poll.call(poll.context)) return true;
        shared.stop.store(true, std::memory_order_relaxed);
        return false;
    };

    // Every thread's fits count their work and ask their hook whether to
    // stop, inside a long group as between groups: the calling thread's
    // hook polls, the helpers' read the stop flag that a poll (or a failure)
    // sets. A stop unwinds the fit under way with Stopped.
    const StopHook caller_hook{[](void* due) { return !(*static_cast<decltype(poll_due)*>(due))(); }, &poll_due};
    const StopHook helper_hook{&stop_flag_set, &shared};

    // Takes ranges until none is left; `caller` marks the calling thread.
    auto work = [&](bool caller) {
        Scratch scratch;
        scratch.watch() = Watch(caller ? caller_hook : helper_hook);
        for (;;) {
            const std::int64_t c = shared.next_range.fetch_add(1, std::memory_order_relaxed);
            if (c >= ranges) return;
            const std::ptrdiff_t end = range_start(groups, c + 1, ranges);
            for (std::ptrdiff_t g = range_start(groups, c, ranges); g < end;) {
                if (shared.stop.load(std::memory_order_relaxed)) return;
                const std::ptrdiff_t fitted = batch.fit_some(g, end, scratch);
                // The groups' fixed cost; their passes counted their points.
                scratch.watch().count(fitted * Batch::group_cost_points);
                g += fitted;
            }
        }
    };
    auto record = [&](std::exception_ptr error) {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (!shared.error) shared.error = error;
        shared.stop.store(true, std::memory_order_relaxed);
    };

    std::vector<std::thread> helpers;
    // Reserved first: once a thread runs, nothing here may throw past it.
    helpers.reserve(static_cast<std::size_t>(threads - 1));
    for (std::int64_t t = 1; t < threads; ++t) {
        try {
            {
                std::lock_guard<std::mutex> lock(shared.mutex);
                ++shared.running;
            }
            helpers.emplace_back([&] {
                try {
                    work(false);
                } catch (const Stopped&) {
                    // The flag that stopped this thread stops the others.
                } catch (...) {
                    record(std::current_exception());
                }
                std::lock_guard<std::mutex> lock(shared.mutex);
                --shared.running;
                shared.ended.notify_all();
            });
        } catch (...) {
            // No more threads to be had (std::system_error, or no memory for
            // one): the ones running share the work.
            std::lock_guard<std::mutex> lock(shared.mutex);
            --shared.running;
            break;
        }
    }

    try {
        work(true);
    } catch (const Stopped&) {
        // The poll (or a helper's failure) has set the stop flag.
    } catch (...) {
        record(std::current_exception());
    }
    // Wait for the helpers, still answering signals while they finish.
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        while (shared.running > 0) {
            if (shared.ended.wait_for(lock, interval, [&] { return shared.running == 0; })) break;
            lock.unlock();
            poll_due();
            lock.lock();
        }
    }
    for (std::thread& helper : helpers) helper.join();

    if (shared.error) std::rethrow_exception(shared.error);
    return shared.stop.load() ? BatchEnd::stopped : BatchEnd::done;
}

}  // namespace

BatchEnd fit_many(const Points& points, const double* weights, const Groups& groups,
                  const BatchOptions& options, const BatchOutput& out, Poll poll) {
    const GroupFitter batch(points, weights, groups, options, out);
    return run_groups<Scratch>(batch, groups, options.threads, poll);
}

BatchEnd fit_many_3d(const Points3& points, const double* weights, const Groups& groups,
                     const Batch3dOptions& options, const Batch3dOutput& out, Poll poll) {
    const GroupFitter3d batch(points, weights, groups, options, out);
    return run_groups<Scratch3>(batch, groups, options.threads, poll);
}

std::vector<std::int64_t> group_by_label(const std::int64_t* labels, std::ptrdiff_t n,
                                         std::int64_t* order, Watch& watch) {
    std::vector<std::int64_t> offsets{0};
    if (n == 0) return offsets;
    const auto [low, high] = std::minmax_element(labels, labels + n);
    watch.count(n);
    // Keys from 0: the difference of two int64 always fits in uint64.
    const std::uint64_t least = static_cast<std::uint64_t>(*low);
    const std::uint64_t span = static_cast<std::uint64_t>(*high) - least;
    auto key = [&](std::ptrdiff_t i) { return static_cast<std::uint64_t>(labels[i]) - least; };

    if (span < static_cast<std::uint64_t>(Batch::dense_labels_per_row * n + Batch::dense_label_floor)) {
        // A counting sort by value: one counter per value in the span.
        std::vector<std::int64_t> start;
        counted_resize(start, static_cast<std::size_t>(span) + 2, watch);
        counted_loop(n, watch, [&](std::ptrdiff_t i) { ++start[key(i) + 1]; });
        counted_loop(static_cast<std::ptrdiff_t>(span) + 1, watch, [&](std::ptrdiff_t v) {
            if (start[v + 1] > 0) offsets.push_back(offsets.back() + start[v + 1]);
            start[v + 1] += start[v];
        });
        counted_loop(n, watch, [&](std::ptrdiff_t i) { order[start[key(i)]++] = i; });
        return offsets;
    }

    // Least significant digit first, each pass stable, over the digits the
    // keys differ in.
    int bits = 0;
    while (bits < 64 && (span >> bits) != 0) ++bits;
    constexpr std::uint64_t radix = std::uint64_t{1} << Batch::radix_bits;
    std::vector<std::uint64_t> keys;
    std::vector<std::uint64_t> keys_next;
    std::vector<std::int64_t> rows_next;
    counted_resize(keys, static_cast<std::size_t>(n), watch);
    counted_resize(keys_next, static_cast<std::size_t>(n), watch);
    counted_resize(rows_next, static_cast<std::size_t>(n), watch);
    counted_loop(n, watch, [&](std::ptrdiff_t i) {
        keys[static_cast<std::size_t>(i)] = key(i);
        order[i] = i;
    });
    std::int64_t* rows = order;
    std::int64_t* rows_other = rows_next.data();
    std::vector<std::int64_t> count(radix);
    for (int shift = 0; shift < bits; shift += Batch::radix_bits) {
        std::fill(count.begin(), count.end(), 0);
        counted_loop(n, watch, [&](std::ptrdiff_t i) { ++count[(keys[static_cast<std::size_t>(i)] >> shift) & (radix - 1)]; });
        std::int64_t sum = 0;
        for (std::int64_t& c : count) {
            const std::int64_t here = c;
            c = sum;
            sum += here;
        }
        counted_loop(n, watch, [&](std::ptrdiff_t i) {
            const std::uint64_t k = keys[static_cast<std::size_t>(i)];
            const std::int64_t to = count[(k >> shift) & (radix - 1)]++;
            keys_next[static_cast<std::size_t>(to)] = k;
            rows_other[to] = rows[i];
        });
        keys.swap(keys_next);
        std::swap(rows, rows_other);
    }
    if (rows != order) std::copy(rows, rows + n, order);
    watch.count(n);
    counted_loop(n - 1, watch, [&](std::ptrdiff_t i) {
        if (keys[static_cast<std::size_t>(i + 1)] != keys[static_cast<std::size_t>(i)]) offsets.push_back(i + 1);
    });
    offsets.push_back(n);
    return offsets;
}

}  // namespace quirvel::circles
