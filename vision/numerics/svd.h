#pragma once

// Singular value decompositions through LAPACK's sgesvd, for the shapes the
// engine decomposes: square 2x2 and 3x3 matrices, and r x 9 systems.
//
// LAPACK is column-major, so it sees each row-major input as its transpose;
// the decompositions hand their buffers over crosswise so that no copy is made
// afterwards.

#include "vision/numerics/matrix.h"
#include "vision/numerics/vector.h"

#include <stdexcept>

namespace orvanta::numerics {

// The decomposition did not converge. Reachable from measured data, so it is
// an exception the caller handles, not a fatal check.
class SvdConvergenceError : public std::runtime_error {
public:
    SvdConvergenceError() : std::runtime_error("SVD convergence failure") {}
};

template <int R, int C = R> class SVD;

// A = m_U * diag(m_singularValues) * m_Vt, singular values largest first.
template <int N> class SVD<N, N> {
    static_assert(N == 2 || N == 3, "square decompositions of 2x2 and 3x3 matrices");

public:
    // Throws SvdConvergenceError when the decomposition does not converge.
    explicit SVD(const Matrix<N, N>& a);

    const Matrix<N, N>& U() const { return m_U; }
    const Matrix<N, N>& Vt() const { return m_Vt; }
    const Vector<N>& singularValues() const { return m_singularValues; }

    Matrix<N, N> m_U;  // columns: left singular vectors
    Matrix<N, N> m_Vt; // rows: right singular vectors
    Vector<N> m_singularValues;
};

template <int N> SVD(const Matrix<N, N>&) -> SVD<N, N>;

// Which singular vectors an r x 9 decomposition computes.
enum class SvdVectors {
    // All nine right singular vectors, no left ones.
    AllRight,
    // The first min(r, 9) right and left singular vectors.
    Thin,
};

// Decomposition of an r x 9 system A (rows of 12 floats): A = U diag(S) Vt.
template <> class SVD<Dynamic, 9> {
public:
    // Throws SvdConvergenceError when the decomposition does not converge.
    SVD(const Matrix<Dynamic, 9>& a, SvdVectors vectors);

    // Rows: the right singular vectors, in the order of the singular values
    // (all nine for AllRight, the first min(r, 9) for Thin).
    const Matrix<9, 9>& Vt() const { return m_Vt; }
    // Columns: the first min(r, 9) left singular vectors (Thin only; r rows).
    const Matrix<Dynamic, 9>& U() const { return m_U; }
    // The first min(r, 9) are set, largest first; the rest are 0.
    const Vector<9>& singularValues() const { return m_singularValues; }

private:
    Matrix<9, 9> m_Vt;
    Matrix<Dynamic, 9> m_U;
    Vector<9> m_singularValues;
};

extern template class SVD<2, 2>;
extern template class SVD<3, 3>;

} // namespace orvanta::numerics
