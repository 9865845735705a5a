// Runs taubin_svd against a stand-in dgesvd, for what the real one cannot be
// made to do on demand: report a failure, and show every argument it got.
//
//   taubin_fake_lapack info QUERY_INFO DECOMPOSITION_INFO
//       five points on a circle; the stand-in answers with the given INFOs.
//   taubin_fake_lapack huge
//       2**31 points over address space that may not be read.
//
// Prints one line per dgesvd call, then "result X Y" (hex floats) or
// "failure MESSAGE".
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "circle_fit.hpp"
#include "lapack.hpp"

using quirvel::lapack::lapack_int;

namespace {

lapack_int g_query_info = 0;
lapack_int g_decomposition_info = 0;
constexpr double kOptimalSize = 37.0;

}  // namespace

extern "C" void QUIRVEL_LAPACK(dgesvd)(const char* jobu, const char* jobvt, const lapack_int* m,
                                       const lapack_int* n, double* a, const lapack_int* lda,
                                       double*, double* u, const lapack_int* ldu, double* vt,
                                       const lapack_int* ldvt, double* work,
                                       const lapack_int* lwork, lapack_int* info,
                                       std::size_t jobu_len, std::size_t jobvt_len) {
    std::printf("call %c %c m=%d n=%d a=%s lda=%d u=%s ldu=%d ldvt=%d lwork=%d lengths=%zu,%zu\n",
                *jobu, *jobvt, *m, *n, a ? "array" : "null", *lda, u ? "array" : "null", *ldu,
                *ldvt, *lwork, jobu_len, jobvt_len);
    if (*lwork == -1) {
        work[0] = kOptimalSize;
        *info = g_query_info;
        return;
    }
    // Touch every element promised, so a short buffer shows under a sanitizer.
    for (lapack_int i = 0; i < *lwork; ++i) work[i] = 0.0;
    for (lapack_int i = 0; i < *lda * *n; ++i) a[i] = 0.0;
    // Third row (0.5, -1, 1): A = 0.5 / s, center = (s, -s) + centroid.
    const double third_row[3] = {0.5, -1.0, 1.0};
    for (int column = 0; column < 3; ++column) vt[2 + column * *ldvt] = third_row[column];
    *info = g_decomposition_info;
}

int main(int argc, char** argv) {
    std::span<const double> xs;
    std::span<const double> ys;
    std::vector<double> circle_x{1.0, 0.0, -1.0, 0.0, 0.6};
    std::vector<double> circle_y{0.0, 1.0, 0.0, -1.0, 0.8};
    if (argc == 4 && std::strcmp(argv[1], "info") == 0) {
        g_query_info = std::atoi(argv[2]);
        g_decomposition_info = std::atoi(argv[3]);
        xs = circle_x;
        ys = circle_y;
    } else if (argc == 2 && std::strcmp(argv[1], "huge") == 0) {
        // Reserved, never backed: any read before the count is refused faults.
        const std::size_t count = std::size_t{1} << 31;
        void* block = ::mmap(nullptr, count * sizeof(double), PROT_NONE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (block == MAP_FAILED) {
            std::perror("mmap");
            return 2;
        }
        xs = std::span<const double>(static_cast<const double*>(block), count);
        ys = xs;
    } else {
        std::fprintf(stderr, "usage: %s info QUERY DECOMPOSITION | huge\n", argv[0]);
        return 2;
    }
    try {
        const quirvel::Point center = quirvel::taubin_svd(xs, ys);
        std::printf("result %a %a\n", center[0], center[1]);
    } catch (const quirvel::InternalFailure& failure) {
        std::printf("failure %s\n", failure.message().c_str());
    }
    return 0;
}
