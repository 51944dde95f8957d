/*
 * Wraps the BLAS and LAPACK routines behind plain int and float signatures. Each wrapper first
 * limits OpenBLAS to one thread, then converts its arguments and makes the call. Matrices are
 * column-major, and LAPACK's status is handed back through info for the caller to check.
 */
#include "vision/numerics/linearalgebra.h"

#include <cblas.h>
#include <lapack.h>

#include <vector>

namespace orvanta::numerics {

namespace {

// The engine's products and factorisations are small and each runs on the
// caller's thread; OpenBLAS's worker threads would only wake and then spin
// beside it.
void useCallerThreadOnly() {
    // Initialising a local static runs once, even when several threads arrive together, so later
    // calls skip the setting.
    static const bool once = [] {
        openblas_set_num_threads(1);
        return true;
    }();
    (void)once;
}

} // namespace

// Only the value 1 requests a transpose; any other value leaves the matrix as it is.
void blasGemm(int transA, int transB, int M, int N, int K, float alpha, const float* A, int lda, const float* B,
              int ldb, float beta, float* C, int ldc) {
    useCallerThreadOnly();
    cblas_sgemm(CblasColMajor, transA == 1 ? CblasTrans : CblasNoTrans, transB == 1 ? CblasTrans : CblasNoTrans, M, N,
                K, alpha, A, lda, B, ldb, beta, C, ldc);
}

void lapackGesvd(const char* jobu, const char* jobvt, int m, int n, float* A, int lda, float* S, float* U, int ldu,
                 float* VT, int ldvt, float* work, int lwork, int* info) {
    useCallerThreadOnly();
    lapack_int status = 0;
    // LAPACK takes its arguments by address as lapack_int, whose width can differ from int, hence
    // the copies.
    const lapack_int rows = m, columns = n, ldA = lda, ldU = ldu, ldVT = ldvt, workSize = lwork;
    LAPACK_sgesvd(jobu, jobvt, &rows, &columns, A, &ldA, S, U, &ldU, VT, &ldVT, work, &workSize, &status);
    *info = status;
}

void lapackGelsy(int m, int n, int nrhs, float* A, int lda, float* B, int ldb, int* jpvt, float rcond, int* rank,
                 float* work, int lwork, int* info) {
    useCallerThreadOnly();
    // Must precede the pivot copy, whose range would be invalid for a negative n. The code -2
    // follows LAPACK's convention for a bad second argument.
    if (n <= 0) {
        *info = -2;
        return;
    }
    const lapack_int rows = m, columns = n, rightHandSides = nrhs, ldA = lda, ldB = ldb, workSize = lwork;
    const float threshold = rcond;
    // Both values are read here, so the caller must initialise rank and info.
    lapack_int effectiveRank = *rank;
    lapack_int status = *info;
    std::vector<lapack_int> pivots(jpvt, jpvt + n);
    LAPACK_sgelsy(&rows, &columns, &rightHandSides, A, &ldA, B, &ldB, pivots.data(), &threshold, &effectiveRank, work,
                  &workSize, &status);
    *info = status;
    *rank = effectiveRank;
    for (int i = 0; i < n; ++i)
        jpvt[i] = pivots[static_cast<std::size_t>(i)];
}

} // namespace orvanta::numerics
