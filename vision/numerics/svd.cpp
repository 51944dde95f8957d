#include "vision/numerics/svd.h"

#include <cassert>
#include <cmath>
#include <vector>

#include "vision/numerics/linearalgebra.h"

namespace orvanta::numerics {

namespace {

// One sgesvd: the workspace query, then the decomposition. An invalid
// argument is a programming error; a failure to converge depends on the data
// and is thrown.
void runGesvd(const char* jobu, const char* jobvt, int m, int n, float* a, int lda, float* s, float* u, int ldu,
              float* vt, int ldvt) {
    int info = 0;
    float optimalWork = 0.0f;
    lapackGesvd(jobu, jobvt, m, n, a, lda, s, u, ldu, vt, ldvt, &optimalWork, -1, &info);
    assert(info == 0);
    const int lwork = static_cast<int>(optimalWork);
    std::vector<float> work(static_cast<std::size_t>(lwork), 0.0f);
    lapackGesvd(jobu, jobvt, m, n, a, lda, s, u, ldu, vt, ldvt, work.data(), lwork, &info);
    assert(info >= 0);
    if (info > 0)
        throw SvdConvergenceError();
}

// LAPACK's iteration need not end on a NaN or an infinity (sgesvd can spin
// forever), so such a matrix is refused as not converging before the call.
template <typename M> void requireFinite(const M& a) {
    for (int r = 0; r < a.rows(); ++r)
        for (int c = 0; c < a.cols(); ++c)
            if (!std::isfinite(a[r][c]))
                throw SvdConvergenceError();
}

} // namespace

template <int N> SVD<N, N>::SVD(const Matrix<N, N>& a) {
    // The routine overwrites its input. With leading dimension 4 it sees the
    // row-major copy as A^T = U' S V'^T; U' lands in m_Vt's storage, where it
    // reads row-major as U'^T = m_Vt, and V'^T lands in m_U's, reading as V' = m_U.
    requireFinite(a);
    Matrix<N, N> copy = a;
    runGesvd("s", "s", N, N, copy.data(), copy.stride(), m_singularValues.data(), m_Vt.data(), m_Vt.stride(),
             m_U.data(), m_U.stride());
}

SVD<Dynamic, 9>::SVD(const Matrix<Dynamic, 9>& a, SvdVectors vectors) : m_U(a.rows(), 9) {
    // Seen by the routine as the 9 x r matrix A^T: its left singular vectors
    // are A's right ones and come back as the rows of m_Vt; its right singular
    // vectors (Thin only) come back as A's left ones, column by column in m_U.
    requireFinite(a);
    Matrix<Dynamic, 9> copy = a;
    const int r = a.rows();
    for (int i = 0; i < r; ++i)
        for (int j = 0; j < 9; ++j)
            m_U[i][j] = 0.0f;
    if (vectors == SvdVectors::AllRight)
        runGesvd("a", "n", 9, r, copy.data(), copy.stride(), m_singularValues.data(), m_Vt.data(), m_Vt.stride(),
                 m_U.data(), m_U.stride());
    else
        runGesvd("s", "s", 9, r, copy.data(), copy.stride(), m_singularValues.data(), m_Vt.data(), m_Vt.stride(),
                 m_U.data(), m_U.stride());
}

template class SVD<2, 2>;
template class SVD<3, 3>;

} // namespace orvanta::numerics
