/*
 * Solves small least-squares systems in four unknowns through LAPACK, and finds where a segment
 * meets a sphere. Both public overloads of the solver pass raw pointers and strides to one helper,
 * which rejects non-finite input, copies the data into the caller's buffers in LAPACK's layout,
 * and solves there. The sphere function reduces its problem to a quadratic and relies on
 * solveQuadratic leaving the roots alone when there are none.
 */
#include "vision/numerics/leastsquares.h"

#include <algorithm>
#include <cmath>

#include "vision/numerics/linearalgebra.h"
#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::numerics {

namespace {

bool allFinite(const float* values, int count) {
    for (int i = 0; i < count; ++i)
        if (!std::isfinite(values[i]))
            return false;
    return true;
}

// Element (i, j) of the m x 4 system is at rows[i * rowStride + j].
bool leastNormSolve(const float* rows, int rowStride, const float* b, int m, int lda, int ldb, Vector<4>& x,
                    std::vector<float>& aBuffer, std::vector<float>& bBuffer, std::vector<float>& work,
                    std::vector<int>& pivots) {
    // Both checks come before the first write, so a refusal leaves x and all the buffers as they
    // were. Rows are scanned one at a time because rowStride may exceed 4.
    for (int i = 0; i < m; ++i)
        if (!allFinite(rows + i * rowStride, 4))
            return false;
    if (!allFinite(b, m))
        return false;

    // LAPACK expects columns stored one after another: with lda = 6, element (2, 1) lands at 1 * 6
    // + 2 = 8.
    aBuffer.resize(static_cast<std::size_t>(lda) * 4);
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < m; ++i)
            aBuffer[static_cast<std::size_t>(j) * lda + i] = rows[i * rowStride + j];
    // The solver returns its four unknowns in this same buffer, so it needs at least four elements
    // even when m is smaller; the extra ones start at zero.
    bBuffer.assign(static_cast<std::size_t>(ldb), 0.0f);
    std::copy(b, b + m, bBuffer.begin());
    // A zero marks a column as free to be pivoted. The previous call left its permutation here, so
    // the reset is needed each time.
    pivots.assign(4, 0);

    int rank = 0;
    int info = 0;
    // A work length of -1 only asks for the best workspace size, which comes back as a float in
    // the first work element.
    float optimalWork = 0.0f;
    lapackGelsy(m, 4, 1, aBuffer.data(), lda, bBuffer.data(), ldb, pivots.data(), 1e-4f, &rank, &optimalWork, -1,
                &info);
    VISION_ASSERT(info == 0);
    const int lwork = static_cast<int>(std::lround(optimalWork));
    work.resize(static_cast<std::size_t>(lwork));
    lapackGelsy(m, 4, 1, aBuffer.data(), lda, bBuffer.data(), ldb, pivots.data(), 1e-4f, &rank, work.data(), lwork,
                &info);
    VISION_ASSERT(info == 0);
    for (int j = 0; j < 4; ++j)
        x[j] = bBuffer[static_cast<std::size_t>(j)];
    return true;
}

} // namespace

bool getLeastNormMinimiserForAxMinusB(const Matrix<Dynamic, 4>& a, const Vector<Dynamic>& b, Vector<4>& x,
                                      std::vector<float>& aBuffer, std::vector<float>& bBuffer,
                                      std::vector<float>& work, std::vector<int>& pivots) {
    check(b.size(), a.rows());
    const int m = a.rows();
    // LAPACK wants a leading dimension of at least 1, also for an empty system.
    return leastNormSolve(a.data(), a.stride(), b.data(), m, std::max(m, 1), std::max(m, 4), x, aBuffer, bBuffer, work,
                          pivots);
}

bool getLeastNormMinimiserForAxMinusB(const Matrix<8, 4>& a, const Vector<8>& b, Vector<4>& x,
                                      std::vector<float>& aBuffer, std::vector<float>& bBuffer,
                                      std::vector<float>& work, std::vector<int>& pivots) {
    return leastNormSolve(a.data(), a.stride(), b.data(), 8, 8, 8, x, aBuffer, bBuffer, work, pivots);
}

float intersectSegmentWithSphere(Vector<4>& out, const Vector<4>& p, const Vector<4>& q, float r) {
    // With d = p - q the point is p - t d, so |p - t d| = r becomes a t^2 - 2 e t + c = 0, where a
    // = d.d, e = p.d and c = p.p - r^2.
    const Vector<4> d = p - q;
    float a = 0.0f, e = 0.0f, c = 0.0f;
    for (int i = 0; i < 4; ++i) {
        a = a + d[i] * d[i];
        e = e + p[i] * d[i];
        c = c + p[i] * p[i];
    }
    c = c - r * r;
    float t1 = 0.0f, t2 = 1.0f;
    solveQuadratic(a, -2.0f * e, c, t1, t2);
    const float t = (t1 < 0.0f || t1 > 1.0f) ? t2 : t1;
    for (int i = 0; i < 4; ++i)
        out[i] = t * q[i] + (1.0f - t) * p[i];
    return t;
}

bool solveQuadratic(float a, float b, float c, float& t1, float& t2) {
    if (a == 0.0f) {
        if (b == 0.0f)
            return false;
        t1 = t2 = -c / b;
        return true;
    }
    const float D = b * b + (-4.0f * a) * c;
    if (D < 0.0f)
        return false;
    if (D == 0.0f) {
        t1 = t2 = b / (-2.0f * a);
        return true;
    }
    // Adding two non-negative terms cannot cancel. This gives the root of larger magnitude as t1,
    // and the other follows from the product of the roots, c / a. For 1, -3, 2: s = 3 + 1 = 4, t1
    // = 4 / 2 = 2, t2 = 4 / 4 = 1.
    const float s = std::fabs(b) + std::sqrt(D);
    if (b <= 0.0f) {
        t1 = s / (2.0f * a);
        t2 = (2.0f * c) / s;
    } else {
        t1 = s / (-2.0f * a);
        t2 = (-2.0f * c) / s;
    }
    return true;
}

} // namespace orvanta::numerics
