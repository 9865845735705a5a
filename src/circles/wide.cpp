// The AVX2 builds of the least-squares passes (wide.hpp) and the choice
// between builds.
#include "wide.hpp"

#include <atomic>

#include "algebraic4.hpp"
#include "consensus.hpp"

namespace quirvel::circles {

namespace {

// -1 until the first pass asks.
std::atomic<int> chosen{-1};

}  // namespace

// Chooses whether the least-squares passes and the consensus score run their AVX2 build or the
// baseline one, and defines the AVX2 entry points. The choice lives in one shared atomic that
// starts at -1: pass_build fills it on first use from what the CPU supports, and force_pass_build
// overwrites it. Each *_wide function turns its run-time flags into template arguments of a shared
// pass template run on Wide lanes. Outside x86-64 GCC-compatible builds AVX2 is reported
// unsupported, so the baseline is chosen and the wide stubs never run.
bool pass_build_supported(PassBuild build) noexcept {
    if (build == PassBuild::baseline) return true;
#if defined(__x86_64__) && defined(__GNUC__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

PassBuild pass_build() noexcept {
    int value = chosen.load(std::memory_order_relaxed);
    // Concurrent first calls may each detect and store, but they store the same value, so relaxed
    // ordering is enough.
    if (value < 0) {
        value = static_cast<int>(pass_build_supported(PassBuild::avx2) ? PassBuild::avx2 : PassBuild::baseline);
        chosen.store(value, std::memory_order_relaxed);
    }
    return static_cast<PassBuild>(value);
}

// Forcing an unsupported build returns false and keeps the current choice, e.g. forcing avx2 on a
// CPU without it.
bool force_pass_build(PassBuild build) noexcept {
    if (!pass_build_supported(build)) return false;
    chosen.store(static_cast<int>(build), std::memory_order_relaxed);
    return true;
}

#if defined(__x86_64__) && defined(__GNUC__)

// Every template below is always inlined, so it is built here for AVX2.
#define QUIRVEL_WIDE [[gnu::target("avx2")]]

QUIRVEL_WIDE Normal circle_pass_wide(const Frame& f, const double* p, bool full, ArcScan* arc) {
    const LossScale ls{};
    const bool weighted = f.weights != nullptr;
    // An arc scan takes precedence: its instantiation has the full flag false, so `full` is
    // ignored when `arc` is given.
    if (arc != nullptr) {
        return weighted ? circle_pass_loss<true, Loss::linear, false, true, Wide>(f, p, ls, arc)
                        : circle_pass_loss<false, Loss::linear, false, true, Wide>(f, p, ls, arc);
    }
    if (full) {
        return weighted ? circle_pass_loss<true, Loss::linear, true, false, Wide>(f, p, ls)
                        : circle_pass_loss<false, Loss::linear, true, false, Wide>(f, p, ls);
    }
    return weighted ? circle_pass_loss<true, Loss::linear, false, false, Wide>(f, p, ls)
                    : circle_pass_loss<false, Loss::linear, false, false, Wide>(f, p, ls);
}

QUIRVEL_WIDE Totals pilot_pass_wide(const Points& pts, PilotMeans& means, Watch& watch) {
    return pilot_pass<Wide>(pts, means, watch);
}

QUIRVEL_WIDE Moments moments_pass_wide(const Frame& f, const double* omega, double wsum, bool weighted) {
    return weighted ? moments_pass<true, Wide>(f, omega, wsum) : moments_pass<false, Wide>(f, omega, wsum);
}

QUIRVEL_WIDE void circles_of_four_wide(Method method, const double (&m)[8][4], double (&c)[7][4]) noexcept {
    circles_of_four<Wide>(method, m, c);
}

QUIRVEL_WIDE unsigned invert_four_wide(const double (&h)[6][4], double (&inverse)[9][4]) noexcept {
    return invert_four<Wide>(h, inverse);
}

// Only msac selects score_lanes<true>; every other estimator scores with <false>.
QUIRVEL_WIDE bool score_wide(const Candidates& cand, const Band& band, Estimator estimator, const Score& beat,
                              Score& out) {
    return estimator == Estimator::msac ? score_lanes<true, Wide>(cand, band, beat, out)
                                        : score_lanes<false, Wide>(cand, band, beat, out);
}

#else

// Reached only through wide_passes(), which is false here; the stubs return empty values or false.
bool score_wide(const Candidates&, const Band&, Estimator, const Score&, Score&) { return false; }
Normal circle_pass_wide(const Frame&, const double*, bool, ArcScan*) { return {}; }
Totals pilot_pass_wide(const Points&, PilotMeans&, Watch&) { return {}; }
Moments moments_pass_wide(const Frame&, const double*, double, bool) { return {}; }
void circles_of_four_wide(Method, const double (&)[8][4], double (&)[7][4]) noexcept {}
unsigned invert_four_wide(const double (&)[6][4], double (&)[9][4]) noexcept { return 0; }

#endif

}  // namespace quirvel::circles
