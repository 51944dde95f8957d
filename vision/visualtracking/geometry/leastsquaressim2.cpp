/*
 * Fits an affine map or a similarity to planar point pairs by linear least squares. The affine fit
 * gathers sums in one pass and solves small normal equations. The similarity fit builds the full
 * system and hands it to LAPACK, then splits the solution into rotation, translation and scale.
 */
#include "vision/visualtracking/geometry/leastsquaressim2.h"

#include <cmath>

#include "vision/numerics/cholesky.h"
#include "vision/numerics/linearalgebra.h"
#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::vision::tracking {

using numerics::Matrix;
using numerics::Vector;

numerics::AffineHomography<float> getBestFitAffineHomography(const PlanarCorrespondences& correspondences) {
    float n = 0, Sx = 0, Sy = 0, Sxx = 0, Sxy = 0, Syy = 0, Su = 0, Sv = 0, Sxu = 0, Syu = 0, Sxv = 0, Syv = 0;
    for (const auto& [source, target] : correspondences) {
        const float x = source[0], y = source[1], u = target[0], v = target[1];
        n += 1;
        Sx += x;
        Sy += y;
        Sxx += x * x;
        Sxy += x * y;
        Syy += y * y;
        Su += u;
        Sv += v;
        Sxu += x * u;
        Syu += y * u;
        Sxv += x * v;
        Syv += y * v;
    }
    // Both output rows share this matrix, so it is factored once and solved twice. It is
    // invertible only with three source points that are not on one line.
    const numerics::Cholesky<3> normal(Matrix<3, 3>(Sxx, Sxy, Sx, Sxy, Syy, Sy, Sx, Sy, n));
    const Vector<3> first = normal.solve(Vector<3>(Sxu, Syu, Su));
    const Vector<3> second = normal.solve(Vector<3>(Sxv, Syv, Sv));
    return numerics::AffineHomography<float>(
        Matrix<2, 3>(first[0], first[1], first[2], second[0], second[1], second[2]));
}

bool getBestFitSim2D(const PlanarCorrespondences& pointCorrespondences, numerics::Sim2<float>& out) {
    VISION_ASSERT(pointCorrespondences.size() >= 2);
    const int m = int(2 * pointCorrespondences.size());
    // Column-major m x 4: rows (x, -y, 1, 0) and (y, x, 0, 1) per correspondence.
    std::vector<float> A(size_t(m) * 4);
    std::vector<float> rhs(static_cast<size_t>(m));
    for (int i = 0; i < m / 2; ++i) {
        const auto& [source, target] = pointCorrespondences[size_t(i)];
        const float x = source[0], y = source[1];
        const int r0 = 2 * i, r1 = 2 * i + 1;
        // The unknowns are (a, c, p, q) in u = a x - c y + p and v = c x + a y + q, where a and c
        // are the scaled cosine and sine.
        A[size_t(0 * m + r0)] = x;
        A[size_t(1 * m + r0)] = -y;
        A[size_t(2 * m + r0)] = 1;
        A[size_t(3 * m + r0)] = 0;
        A[size_t(0 * m + r1)] = y;
        A[size_t(1 * m + r1)] = x;
        A[size_t(2 * m + r1)] = 0;
        A[size_t(3 * m + r1)] = 1;
        rhs[size_t(r0)] = target[0];
        rhs[size_t(r1)] = target[1];
    }
    int pivots[4] = {0, 0, 0, 0};
    int rank = 0, info = 0;
    float query = -1.0f;
    // A work size of -1 only asks for the best buffer size; the system is solved by the second
    // call.
    numerics::lapackGelsy(m, 4, 1, A.data(), m, rhs.data(), m, pivots, 1e-4f, &rank, &query, -1, &info);
    const int lwork = int(query) + 1;
    VISION_ASSERT(lwork >= 17);
    std::vector<float> work(size_t(lwork), 0.0f);
    numerics::lapackGelsy(m, 4, 1, A.data(), m, rhs.data(), m, pivots, 1e-4f, &rank, work.data(), lwork, &info);

    // The solver overwrites the right-hand side with the solution.
    const float a = rhs[0], c = rhs[1], p = rhs[2], q = rhs[3];
    const float scale = std::sqrt(a * a + c * c);
    // All targets at one point: no similarity (reported, not asserted, since
    // the inliers come from camera data).
    if (!(scale > 0))
        return false;
    const float inverse = 1.0f / scale;
    // Sim2 scales after translating, so the fitted offset is divided by the scale: a = 0, c = 2, p
    // = 4 gives a quarter turn, scale 2 and x translation 2.
    out = numerics::Sim2<float>(Matrix<2, 2>(a * inverse, -c * inverse, c * inverse, a * inverse),
                                Vector<2>(p * inverse, q * inverse), scale);
    return true;
}

} // namespace orvanta::vision::tracking
