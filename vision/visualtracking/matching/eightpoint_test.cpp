/*
 * Checks the solver on a synthetic scene whose correspondences are exact, so the epipolar residual
 * and the third singular value should vanish up to float rounding. A second run with the first
 * view scaled checks that the result is expressed in the caller's coordinates and not in
 * normalised ones. The scale helper is tested by itself on two points.
 */
#include "vision/visualtracking/matching/eightpoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "vision/numerics/svd.h"

namespace orvanta::vision::tracking {
namespace {

using numerics::Vector;

// Eight points of a general 3-D scene seen by two cameras.
std::vector<EightPointCorrespondence> twoViews(float k = 1.0f) {
    // The fixed seed makes both calls with different k produce the same scene.
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<EightPointCorrespondence> out;
    const float c = std::cos(0.2f), s = std::sin(0.2f);
    for (int i = 0; i < 8; ++i) {
        // Z lies between 3 and 5, which also keeps Z2 positive, so neither projection divides by
        // zero.
        const float X = u(rng), Y = u(rng), Z = 4.0f + u(rng);
        // View 2: rotated about y and moved along x.
        const float X2 = c * X + s * Z + 0.5f, Z2 = -s * X + c * Z;
        // k scales the first view only; the second stays as it is.
        out.push_back({Vector<3, float>(k * X / Z, k * Y / Z, 1.0f), Vector<3, float>(X2 / Z2, Y / Z2, 1.0f)});
    }
    return out;
}

float residual(const FundamentalMatrix<float>& f, const EightPointCorrespondence& c) {
    float sum = 0.0f;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            sum += c.p2[i] * f.m_matrix[i][j] * c.p1[j];
    return sum;
}

TEST(EightPoint, ExactCorrespondencesGiveARankTwoEpipolarMatrix) {
    const auto views = twoViews();
    const FundamentalMatrix<float> f = eightPoint(views.data(), 8);
    float norm = 0.0f;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            norm += f.m_matrix[i][j] * f.m_matrix[i][j];
    // F is known only up to scale, so a residual means something only relative to the norm of F.
    norm = std::sqrt(norm);
    for (const auto& c : views)
        EXPECT_NEAR(residual(f, c) / norm, 0.0f, 1e-4);
    const numerics::SVD<3, 3> svd(f.m_matrix);
    EXPECT_LT(svd.singularValues()[2], 1e-5f * svd.singularValues()[0]);

    // Scaling the first points by k gives F diag(1/k, 1/k, 1), up to scale.
    const FundamentalMatrix<float> scaled = eightPoint(twoViews(2.0f).data(), 8);
    // The two results may differ in scale and sign. Entry [2][2] is not affected by k, so its
    // quotient gives that factor.
    const float ratio = scaled.m_matrix[2][2] / f.m_matrix[2][2];
    // Column 0 carries the factor 1/k, here 1/2, whereas column 2 below carries none.
    EXPECT_NEAR(scaled.m_matrix[0][0], ratio * f.m_matrix[0][0] / 2.0f, 1e-3f * norm * std::fabs(ratio));
    EXPECT_NEAR(scaled.m_matrix[1][2], ratio * f.m_matrix[1][2], 1e-3f * norm * std::fabs(ratio));
}

TEST(EightPoint, MeanDistanceScale) {
    Vector<3, float> centroid;
    // The centroid is (1, 0, 1) and both points lie 1 away from it, so the mean distance and its
    // root are 1.
    const float r = meanDistanceScale({Vector<3, float>(0.f, 0.f, 1.f), Vector<3, float>(2.f, 0.f, 1.f)}, centroid);
    EXPECT_FLOAT_EQ(centroid[0], 1.0f);
    EXPECT_FLOAT_EQ(r, 1.0f);
}

} // namespace
} // namespace orvanta::vision::tracking
