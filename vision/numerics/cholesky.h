#pragma once

// Square-root-free LDL^T decomposition of a symmetric 3x3 or 6x6 matrix, with
// solves and the 6x6 inverse. Only the diagonal and the lower triangle of the
// input are read. No pivoting: negative pivots are accepted.

#include "vision/numerics/matrix.h"
#include "vision/numerics/vector.h"

namespace orvanta::numerics {

template <int N> class Cholesky {
    static_assert(N == 3 || N == 6, "3x3 and 6x6 decompositions only");

public:
    explicit Cholesky(const Matrix<N, N>& a) : m_factors(a) { decompose(); }

    // In place on m_factors; fills m_transposedFactors and sets the validity.
    void decompose();

    // False when a pivot or its reciprocal is not finite (a singular or
    // non-finite matrix). The solves do not look at it: callers must, since an
    // invalid decomposition solves to infinities or NaN.
    bool isValid() const { return m_isValid; }

    // x with A x = b.
    Vector<N> solve(const Vector<N>& b) const;
    // X with A X = B.
    Matrix<6, 6> solve(const Matrix<6, 6>& b) const requires(N == 6);
    // A^-1. A member template so that instantiating Cholesky<3> does not
    // instantiate it.
    template <int M = N> Matrix<6, 6> inverse() const requires(M == 6) { return solve(Matrix<6, 6>::identity()); }

    // Strictly lower part L (unit diagonal not stored), diagonal D, strictly
    // upper part D_i L_ji at (i, j).
    const Matrix<N, N>& factors() const { return m_factors; }
    // The transpose of factors().
    const Matrix<N, N>& transposedFactors() const { return m_transposedFactors; }

private:
    Matrix<N, N> m_factors;
    Matrix<N, N> m_transposedFactors;
    bool m_isValid = true;
};

extern template class Cholesky<3>;
extern template class Cholesky<6>;

} // namespace orvanta::numerics
