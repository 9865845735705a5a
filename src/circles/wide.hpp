// The hot passes built twice: for the x86-64 baseline (SSE2, the lanes
// of lanes.hpp as two 16-byte vectors) and for AVX2 (the same four lanes
// as one 32-byte vector, wide.cpp), chosen at run time by what the CPU
// runs. Both sum in the same lanes combined in the same order, with the
// same correctly rounded operations and no fused multiply-add, so a fit
// gives the same bits whichever ran. The least-squares passes and the
// consensus score (consensus.hpp) have a wide build; the robust losses
// call log1p and atan, which glibc itself picks per CPU, so they stay on
// one build.
#pragma once

#include <cstdint>

#include "passes.hpp"

namespace quirvel::circles {

enum class PassBuild : std::uint8_t { baseline = 0, avx2 = 1 };

// The build that runs: the widest the CPU supports, unless forced.
PassBuild pass_build() noexcept;
// Whether the CPU runs `build`.
bool pass_build_supported(PassBuild build) noexcept;
// Makes every later pass run `build` (a check that the builds agree);
// false, changing nothing, when the CPU does not run it.
bool force_pass_build(PassBuild build) noexcept;

inline bool wide_passes() noexcept { return pass_build() == PassBuild::avx2; }

// The AVX2 builds of the least-squares passes; callable only when the CPU
// runs AVX2 (wide_passes()).
Normal circle_pass_wide(const Frame& f, const double* p, bool full, ArcScan* arc);
Totals pilot_pass_wide(const Points& pts, PilotMeans& means, Watch& watch);
Moments moments_pass_wide(const Frame& f, const double* omega, double wsum, bool weighted);
// The AVX2 builds of fit_four's algebra in lanes (algebraic4.hpp).
void circles_of_four_wide(Method method, const double (&m)[8][4], double (&c)[7][4]) noexcept;
unsigned invert_four_wide(const double (&h)[6][4], double (&inverse)[9][4]) noexcept;

}  // namespace quirvel::circles
