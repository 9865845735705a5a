// Taubin's algebraic circle fit, solved by one SVD of the n x 3 matrix
// [w | u | v] of the centred points.
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>

#include "circle_fit.hpp"
#include "lapack.hpp"

namespace quirvel {

namespace {

using lapack::lapack_int;

// LAPACK describes the matrix with 32-bit dimensions; one point more and the
// row count would wrap instead of failing.
constexpr std::size_t kMaxPoints = static_cast<std::size_t>(std::numeric_limits<lapack_int>::max());

// The columns of the design matrix: w, then u, then v.
constexpr lapack_int kColumns = 3;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The two failures a caller can meet, as their debug renderings.
std::string incompatible_shapes(std::size_t x_count, std::size_t y_count) {
    const std::size_t rows = x_count < y_count ? x_count : y_count;
    return "ShapeError(" +
           debug_quoted("incompatible shapes: design matrix columns of " + std::to_string(rows) +
                        ", " + std::to_string(x_count) + " and " + std::to_string(y_count) +
                        " rows") +
           ")";
}

std::string lapack_computational_failure(lapack_int info) {
    return "LapackError(" + debug_quoted("dgesvd did not converge") + ", return code " +
           std::to_string(info) + ")";
}

void check_info(lapack_int info) {
    // Positive: the bidiagonal QR iteration did not converge (non-finite
    // input does this). Negative: an argument we passed is illegal.
    if (info > 0) fail_unwrapped(lapack_computational_failure(info));
    if (info < 0) {
        fail("dgesvd rejected its argument " + std::to_string(-info) +
             ": quirvel passed it wrongly, which is a bug in quirvel");
    }
}

}  // namespace

Point taubin_svd(std::span<const double> xs, std::span<const double> ys) {
    // Refused before any arithmetic: the centring work that would otherwise
    // come first has no effect a caller could see.
    if (xs.size() != ys.size()) fail_unwrapped(incompatible_shapes(xs.size(), ys.size()));
    const std::size_t count = xs.size();
    // A matrix without rows is not a valid dgesvd argument (its leading
    // dimension would be 0). The centroid of nothing is [nan, nan].
    if (count == 0) return get_circle_centroid(xs, ys);
    if (count > kMaxPoints) {
        fail("taubin_svd: the point count " + std::to_string(count) +
             " is beyond what the SVD solver accepts (at most " + std::to_string(kMaxPoints) + ")");
    }
    const lapack_int n = static_cast<lapack_int>(count);

    const auto [cx, cy] = get_circle_centroid(xs, ys);

    // D is one column-major block with leading dimension n, written in place
    // and handed to LAPACK as it stands. Column w holds z until m is known.
    const auto design = std::make_unique_for_overwrite<double[]>(count * kColumns);
    double* const w = design.get();
    double* const u = w + count;
    double* const v = u + count;
    // z's total runs left to right from 0.0; m's last bits depend on it.
    double z_total = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double ui = xs[i] - cx;
        const double vi = ys[i] - cy;
        u[i] = ui;
        v[i] = vi;
        // Two rounded squares and a rounded sum: the build keeps this from
        // becoming a fused multiply-add.
        const double zi = ui * ui + vi * vi;
        w[i] = zi;
        z_total += zi;
    }
    const double m = z_total / static_cast<double>(count);
    // D is finite exactly when m is finite and positive: a finite total bounds
    // every z, and so every u and v; s > 0 then bounds every w. Otherwise
    // (one point, coincident points, a non-finite or overflowing coordinate)
    // D holds NaN or infinity, and dgesvd's bidiagonal QR can spin forever on
    // such a matrix while we hold the interpreter lock. Such a point set has
    // no center to report.
    if (!(std::isfinite(m) && m > 0.0)) return {kNaN, kNaN};
    const double s = 2.0 * std::sqrt(m);
    for (std::size_t i = 0; i < count; ++i) w[i] = (w[i] - m) / s;

    // Only the right singular vectors are wanted; U is never referenced, but
    // LDU must still be at least 1, which n is.
    const char jobu = 'N';
    const char jobvt = 'A';
    const lapack_int columns = kColumns;
    const lapack_int lda = n;
    const lapack_int ldu = n;
    const lapack_int ldvt = kColumns;
    std::array<double, kColumns> singular_values{};
    std::array<double, kColumns * kColumns> vt{};
    lapack_int info = 0;

    double optimal_size = 0.0;
    const lapack_int query = -1;
    QUIRVEL_LAPACK(dgesvd)(&jobu, &jobvt, &n, &columns, nullptr, &lda, singular_values.data(),
                           nullptr, &ldu, vt.data(), &ldvt, &optimal_size, &query, &info, 1, 1);
    check_info(info);
    // The size comes back as a double; converting one outside the integer
    // range would be undefined, so a nonsense answer fails instead.
    if (!(optimal_size >= 1.0 && optimal_size < 2147483648.0)) {
        fail("dgesvd reported an unusable workspace size " + std::to_string(optimal_size));
    }
    const lapack_int lwork = static_cast<lapack_int>(optimal_size);
    const auto work = std::make_unique_for_overwrite<double[]>(static_cast<std::size_t>(lwork));

    QUIRVEL_LAPACK(dgesvd)(&jobu, &jobvt, &n, &columns, design.get(), &lda, singular_values.data(),
                           nullptr, &ldu, vt.data(), &ldvt, work.get(), &lwork, &info, 1, 1);
    check_info(info);

    // The third row of VT (leading dimension 3): the right singular vector of
    // the smallest singular value, or LAPACK's completion of the basis when
    // there are fewer than three points. Its sign cancels below.
    const double a1 = vt[2];
    const double a2 = vt[2 + kColumns];
    const double a3 = vt[2 + 2 * kColumns];
    // Back to unscaled squared distances. Collinear points make A zero or
    // nearly so, and the center infinite, NaN or huge; that is the answer.
    const double a = a1 / s;
    const double center_x = (-a2 / a) / 2.0 + cx;
    const double center_y = (-a3 / a) / 2.0 + cy;
    return {center_x, center_y};
}

}  // namespace quirvel
