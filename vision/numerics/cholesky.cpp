/*
 * Factors a small symmetric matrix and solves equations with the result. decompose replaces the
 * input in m_factors with the factors and mirrors them in m_transposedFactors, so that the sums
 * can run along contiguous rows. Both solves then work in three passes: forward through L,
 * division by D, and backward through the transpose of L.
 */
#include "vision/numerics/cholesky.h"

#include <cmath>

namespace orvanta::numerics {

namespace {

// Sum of a[k] * b[k] for k below count, started from 0, products added in
// order. The 6x6 form adds its first four products pairwise,
// (p0 + p1) + (p2 + p3), as the four-lane multiply it was written for does.
template <bool Pairwise> float sumProducts(const float* a, const float* b, int count) {
    float s = 0.0f;
    int k = 0;
    // Grouping changes float rounding, so it is part of the result. With five products the fifth
    // is added after the grouped four; below four the plain loop does all the work.
    if (Pairwise && count >= 4) {
        const float p0 = a[0] * b[0];
        const float p1 = a[1] * b[1];
        const float p2 = a[2] * b[2];
        const float p3 = a[3] * b[3];
        s = (p0 + p1) + (p2 + p3);
        k = 4;
    }
    for (; k < count; ++k) {
        const float p = a[k] * b[k];
        s = s + p;
    }
    return s;
}

} // namespace

template <int N> void Cholesky<N>::decompose() {
    constexpr bool pairwise = N == 6;
    Matrix<N, N>& F = m_factors;
    Matrix<N, N>& G = m_transposedFactors;
    m_isValid = true;
    for (int i = 0; i < N; ++i) {
        // F[i] holds L to the left of the diagonal, and G[i] holds the same entries times their
        // pivots. For a leading block 4, 2, 2, 3 the first pivot is 4, l is 0.5, and the second
        // pivot is 3 - 0.5 * 2 = 2.
        const float d = F[i][i] - sumProducts<pairwise>(F[i].data(), G[i].data(), i);
        F[i][i] = d;
        G[i][i] = d;
        const float g = 1.0f / d;
        // Both tests are needed: a zero pivot has an infinite reciprocal, while an infinite pivot
        // has a finite one.
        if (!std::isfinite(d) || !std::isfinite(g))
            m_isValid = false;
        for (int j = i + 1; j < N; ++j) {
            // F[j][i] is still the input value here and is overwritten with l below.
            const float u = F[j][i] - sumProducts<pairwise>(F[j].data(), G[i].data(), i);
            const float l = g * u;
            F[i][j] = u;
            F[j][i] = l;
            G[j][i] = u;
            G[i][j] = l;
        }
    }
}

template <int N> Vector<N> Cholesky<N>::solve(const Vector<N>& b) const {
    constexpr bool pairwise = N == 6;
    const Matrix<N, N>& F = m_factors;
    const Matrix<N, N>& G = m_transposedFactors;
    Vector<N> y;
    for (int i = 0; i < N; ++i)
        y[i] = b[i] - sumProducts<pairwise>(F[i].data(), y.data(), i);
    for (int i = 0; i < N; ++i)
        y[i] = y[i] / F[i][i];
    Vector<N> x;
    // Row k of G right of the diagonal is column k of L. Going upwards means that the x values it
    // needs are already final.
    for (int k = N - 1; k >= 0; --k)
        x[k] = y[k] - sumProducts<pairwise>(G[k].data() + k + 1, x.data() + k + 1, N - 1 - k);
    return x;
}

template <int N> Matrix<6, 6> Cholesky<N>::solve(const Matrix<6, 6>& b) const requires(N == 6) {
    const Matrix<N, N>& F = m_factors;
    Matrix<6, 6> y;
    for (int i = 0; i < 6; ++i) {
        for (int c = 0; c < 6; ++c)
            y[i][c] = b[i][c];
        // Treats all six right-hand columns together, subtracting one finished row at a time.
        for (int k = 0; k < i; ++k) {
            const float f = F[i][k];
            for (int c = 0; c < 6; ++c)
                y[i][c] = y[i][c] - f * y[k][c];
        }
    }
    for (int i = 0; i < 6; ++i) {
        // Multiplies by the reciprocal where the vector solve divides, so the last bits can differ
        // between the two.
        const float g = 1.0f / F[i][i];
        for (int c = 0; c < 6; ++c)
            y[i][c] = g * y[i][c];
    }
    Matrix<6, 6> x;
    for (int r = 5; r >= 0; --r) {
        for (int c = 0; c < 6; ++c)
            x[r][c] = y[r][c];
        for (int j = r + 1; j < 6; ++j) {
            const float f = F[j][r];
            for (int c = 0; c < 6; ++c)
                x[r][c] = x[r][c] - f * x[j][c];
        }
    }
    return x;
}

// The member templates are defined in this file only, so the extern declarations in the header
// rely on these two instantiations.
template class Cholesky<3>;
template class Cholesky<6>;

} // namespace orvanta::numerics
