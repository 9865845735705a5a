// The one LAPACK routine we call, from the OpenBLAS bundled beside the package.
//
// We declare it ourselves instead of including the vendor's lapack.h: the
// prototype is the whole contract, and the vendor header drags in every other
// routine and its own configuration macros.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quirvel::lapack {

// The bundled OpenBLAS is the 32-bit-integer (LP64) build: every dimension,
// leading dimension, workspace size and INFO is a 32-bit signed integer.
using lapack_int = std::int32_t;

}  // namespace quirvel::lapack

// The bundled build prefixes its symbols with "scipy_" and keeps gfortran's
// trailing underscore; our build then renames every symbol of our copy with
// the prefix the build names here, so that no other OpenBLAS in the process,
// even one in the global symbol scope, binds to ours or ours to it.
#ifndef QUIRVEL_OPENBLAS_PREFIX
#error "QUIRVEL_OPENBLAS_PREFIX must name the prefix the build gave the bundled OpenBLAS's symbols"
#endif
#define QUIRVEL_LAPACK_PASTE_(a, b) a##b
#define QUIRVEL_LAPACK_PASTE(a, b) QUIRVEL_LAPACK_PASTE_(a, b)
#define QUIRVEL_LAPACK(name) QUIRVEL_LAPACK_PASTE(QUIRVEL_OPENBLAS_PREFIX, scipy_##name##_)
// Its own (C) entry points carry the "scipy_" prefix only.
#define QUIRVEL_OPENBLAS(name) QUIRVEL_LAPACK_PASTE(QUIRVEL_OPENBLAS_PREFIX, scipy_openblas_##name)

extern "C" {

// Singular value decomposition of the m x n column-major matrix a.
// Every argument is by reference (Fortran); a is overwritten. With
// lwork == -1 only the optimal workspace size is written to work[0].
void QUIRVEL_LAPACK(dgesvd)(const char* jobu, const char* jobvt,
                            const quirvel::lapack::lapack_int* m,
                            const quirvel::lapack::lapack_int* n, double* a,
                            const quirvel::lapack::lapack_int* lda, double* s, double* u,
                            const quirvel::lapack::lapack_int* ldu, double* vt,
                            const quirvel::lapack::lapack_int* ldvt, double* work,
                            const quirvel::lapack::lapack_int* lwork,
                            quirvel::lapack::lapack_int* info,
                            // gfortran's hidden CHARACTER lengths, by value, last.
                            // Leaving them out works until the compiler turns a
                            // call inside LAPACK into a tail call that reuses them.
                            std::size_t jobu_len, std::size_t jobvt_len);

// How many worker threads the bundled OpenBLAS may use. The copy and its
// names are ours alone, so this touches no other BLAS in the process.
void QUIRVEL_OPENBLAS(set_num_threads)(int num_threads);

}  // extern "C"
