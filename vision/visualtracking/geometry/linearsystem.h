#pragma once

// Gaussian elimination with partial pivoting for the small fixed systems of
// the minimal solvers. No pivot is tested: a singular system gives non-finite
// elements, which the callers' scoring rejects.

#include <cmath>
#include <utility>

#include "vision/numerics/matrix.h"

namespace orvanta::vision::tracking {

// X with A X = B; A and B are read, not changed.
template <int N, int M, typename T>
numerics::Matrix<N, M, T> solveLinearSystem(const numerics::Matrix<N, N, T>& Ain,
                                            const numerics::Matrix<N, M, T>& Bin) {
    numerics::Matrix<N, N, T> A = Ain;
    numerics::Matrix<N, M, T> B = Bin;
    for (int k = 0; k < N; ++k) {
        // The pivot row: a later row replaces the candidate only when strictly larger.
        int p = k;
        for (int j = k + 1; j < N; ++j)
            if (std::fabs(A[j][k]) > std::fabs(A[p][k]))
                p = j;
        if (p != k) {
            for (int c = k; c < N; ++c)
                std::swap(A[p][c], A[k][c]);
            for (int c = 0; c < M; ++c)
                std::swap(B[p][c], B[k][c]);
        }
        const T d = T(1) / A[k][k];
        for (int c = k + 1; c < N; ++c)
            A[k][c] = A[k][c] * d;
        for (int c = 0; c < M; ++c)
            B[k][c] = B[k][c] * d;
        for (int i = k + 1; i < N; ++i) {
            const T m = A[i][k];
            for (int c = k + 1; c < N; ++c)
                A[i][c] = A[i][c] - m * A[k][c];
            for (int c = 0; c < M; ++c)
                B[i][c] = B[i][c] - m * B[k][c];
        }
    }
    numerics::Matrix<N, M, T> X;
    for (int i = N - 1; i >= 0; --i)
        for (int j = 0; j < M; ++j) {
            T s = B[i][j];
            for (int c = i + 1; c < N; ++c)
                s = s - A[i][c] * X[c][j];
            X[i][j] = s;
        }
    return X;
}

} // namespace orvanta::vision::tracking
