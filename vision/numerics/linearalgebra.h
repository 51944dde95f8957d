#pragma once

// The only way into the platform's linear-algebra library (OpenBLAS and
// LAPACK). Matrices are column-major with leading dimensions counted in
// floats: a row-major matrix of r rows whose rows start s floats apart is, to
// these routines, its transpose with leading dimension s. Each wrapper calls
// its routine once, synchronously, and hands its status back unchanged.

namespace orvanta::numerics {

// C = alpha * op(A) * op(B) + beta * C (cblas_sgemm, column-major); op(X) is X
// transposed when its flag equals 1, X as stored otherwise. C is M x N.
void blasGemm(int transA, int transB, int M, int N, int K, float alpha, const float* A, int lda, const float* B,
              int ldb, float beta, float* C, int ldc);

// Singular value decomposition of the m x n matrix A (LAPACK sgesvd, which
// overwrites A). jobu and jobvt are LAPACK's job strings ("a", "s", "o", "n").
// lwork -1 asks only for the optimal workspace size, returned in work[0].
// *info receives LAPACK's status.
void lapackGesvd(const char* jobu, const char* jobvt, int m, int n, float* A, int lda, float* S, float* U, int ldu,
                 float* VT, int ldvt, float* work, int lwork, int* info);

// Minimum-norm least-squares solution of A X = B by complete orthogonal
// factorisation with column pivoting (LAPACK sgelsy). On return the first n
// rows of B hold the solution, *rank the effective rank, jpvt the column
// permutation; *info receives LAPACK's status. lwork -1 is the workspace
// query (optimal size in work[0]). With n <= 0, *info is set to -2 and nothing
// else happens.
void lapackGelsy(int m, int n, int nrhs, float* A, int lda, float* B, int ldb, int* jpvt, float rcond, int* rank,
                 float* work, int lwork, int* info);

} // namespace orvanta::numerics
