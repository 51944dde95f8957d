/*
 * Estimates a fundamental matrix by linear least squares. Both point sets are centred and scaled
 * first, since the products of raw coordinates would differ widely in size and make the system
 * badly conditioned. Each pair then gives one row of a homogeneous system, solved by a singular
 * value decomposition. A second decomposition brings the solution to rank two, and the two
 * normalising transforms are folded back in last, so the result applies to the points as passed
 * in.
 */
#include "vision/visualtracking/matching/eightpoint.h"

#include <cmath>

#include "vision/numerics/svd.h"
#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::vision::tracking {

using numerics::Matrix;
using numerics::Vector;

float meanDistanceScale(const std::vector<Vector<3, float>>& points, Vector<3, float>& centroid) {
    // The list must not be empty: both means divide by its size.
    double sum[3] = {0, 0, 0};
    for (const auto& p : points)
        for (int k = 0; k < 3; ++k)
            sum[k] += p[k];
    for (int k = 0; k < 3; ++k)
        centroid[k] = static_cast<float>(sum[k] / double(points.size()));
    double distance = 0.0;
    for (const auto& p : points) {
        const float dx = p[0] - centroid[0], dy = p[1] - centroid[1], dz = p[2] - centroid[2];
        distance += std::sqrt(dx * dx + dy * dy + dz * dz);
    }
    return std::sqrt(static_cast<float>(distance / double(points.size())));
}

namespace {

Matrix<3, 3, float> normalisation(const std::vector<Vector<3, float>>& points) {
    Vector<3, float> c;
    const float r = meanDistanceScale(points, c);
    // r * r is the mean distance, so s brings that mean to sqrt(2): at a mean distance of 4, r is
    // 2 and s is about 0.354. The translation centres the points only if their third coordinate is
    // 1. Coinciding points give r = 0 and no finite scale.
    const float s = std::sqrt(2.0f) / (r * r);
    return Matrix<3, 3, float>(s, 0.f, -s * c[0], 0.f, s, -s * c[1], 0.f, 0.f, 1.f);
}

Vector<3, float> times(const Matrix<3, 3, float>& m, const Vector<3, float>& p) {
    Vector<3, float> q;
    for (int i = 0; i < 3; ++i)
        q[i] = m[i][0] * p[0] + m[i][1] * p[1] + m[i][2] * p[2];
    return q;
}

Matrix<3, 3, float> product(const Matrix<3, 3, float>& a, const Matrix<3, 3, float>& b) {
    Matrix<3, 3, float> c;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            float sum = a[i][0] * b[0][j];
            sum += a[i][1] * b[1][j];
            sum += a[i][2] * b[2][j];
            c[i][j] = sum;
        }
    return c;
}

} // namespace

FundamentalMatrix<float> eightPoint(const EightPointCorrespondence* correspondences, unsigned numCorrespondences) {
    VISION_ASSERT(numCorrespondences >= 8);
    std::vector<Vector<3, float>> first, second;
    for (unsigned i = 0; i < numCorrespondences; ++i) {
        first.push_back(correspondences[i].p1);
        second.push_back(correspondences[i].p2);
    }
    const Matrix<3, 3, float> t1 = normalisation(first);
    const Matrix<3, 3, float> t2 = normalisation(second);

    Matrix<numerics::Dynamic, 9> a(static_cast<int>(numCorrespondences), 9);
    for (unsigned i = 0; i < numCorrespondences; ++i) {
        const Vector<3, float> q1 = times(t1, first[i]);
        const Vector<3, float> q2 = times(t2, second[i]);
        const float x1 = q1[0] / q1[2], y1 = q1[1] / q1[2], x2 = q2[0] / q2[2], y2 = q2[1] / q2[2];
        // The product of this row with the entries of F, taken row by row, is p2^T F p1, which is
        // why the unknown order must match the unpacking into f below.
        const float row[9] = {x2 * x1, x2 * y1, x2, y2 * x1, y2 * y1, y2, x1, y1, 1.0f};
        for (int k = 0; k < 9; ++k)
            a[static_cast<int>(i)][k] = row[k];
    }
    // Eight rows leave a ninth direction without a singular value of its own, and that direction
    // is the solution, so all nine right vectors are needed.
    const numerics::SVD<numerics::Dynamic, 9> svd(a, numerics::SvdVectors::AllRight);
    Matrix<3, 3, float> f;
    for (int k = 0; k < 9; ++k)
        f[k / 3][k % 3] = svd.Vt()[8][k];

    const numerics::SVD<3, 3> rank(f);
    Matrix<3, 3, float> scaledU;
    for (int i = 0; i < 3; ++i) {
        scaledU[i][0] = rank.U()[i][0] * rank.singularValues()[0];
        scaledU[i][1] = rank.U()[i][1] * rank.singularValues()[1];
        // Dropping the smallest singular value gives the closest rank-two matrix; without it the
        // epipolar lines would not meet in one point.
        scaledU[i][2] = 0.0f;
    }
    const Matrix<3, 3, float> rank2 = product(scaledU, rank.Vt());
    // With q = T p, q2^T F q1 equals p2^T (T2^T F T1) p1. The overall scale and sign stay
    // arbitrary.
    return FundamentalMatrix<float>(product(product(t2.transpose(), rank2), t1));
}

} // namespace orvanta::vision::tracking
