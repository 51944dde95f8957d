/*
 * Checks the least-squares affine and similarity fits on planar pairs built by pushing chosen
 * sources through a known map, so the fit must return that map within a small tolerance. Both
 * tests then spoil the same list of pairs to see how degenerate input is reported. The similarity
 * test reuses its good fit as the marker for the failure case, so its two halves must keep their
 * order.
 */
#include "vision/visualtracking/geometry/leastsquaressim2.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvanta::vision::tracking {
namespace {

using numerics::Matrix;
using numerics::Vector;
using V2 = Vector<2>;

TEST(GetBestFitAffineHomography, ExactMapAndTooFewPoints) {
    const numerics::AffineHomography<float> truth(Matrix<2, 3>(0.9f, -0.2f, 0.3f, 0.15f, 1.1f, -0.4f));
    PlanarCorrespondences correspondences;
    const V2 sources[5] = {V2(0.0f, 0.0f), V2(1.0f, 0.1f), V2(0.2f, 1.0f), V2(-0.7f, 0.4f), V2(0.5f, -0.9f)};
    for (const V2& s : sources)
        correspondences.emplace_back(s, truth.transformPoint(s));
    const numerics::AffineHomography<float> fit = getBestFitAffineHomography(correspondences);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(fit.m_matrix[r][c], truth.m_matrix[r][c], 1e-5f);

    // One pair cannot fix six unknowns; the fit still returns, and at least one entry must be
    // non-finite.
    correspondences.resize(1);
    const numerics::AffineHomography<float> single = getBestFitAffineHomography(correspondences);
    bool finite = true;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
            finite = finite && std::isfinite(single.m_matrix[r][c]);
    EXPECT_FALSE(finite);
}

TEST(GetBestFitSim2D, ExactSimilarityAndDegenerateTargets) {
    const float c = std::cos(-0.7f), s = std::sin(-0.7f);
    const numerics::Sim2<float> truth(Matrix<2, 2>(c, -s, s, c), V2(0.2f, -0.1f), 1.7f);
    PlanarCorrespondences correspondences;
    for (int i = 0; i < 6; ++i) {
        // y runs 0.5, 0.3, -0.3, -0.3, 0.3, 0.5 while x rises by 0.3, so the sources are not
        // collinear.
        const V2 p(0.3f * float(i) - 0.8f, 0.5f - 0.2f * float(i * i % 5));
        correspondences.emplace_back(p, truth.transformPoint(p));
    }
    numerics::Sim2<float> fit;
    ASSERT_TRUE(getBestFitSim2D(correspondences, fit));
    EXPECT_NEAR(fit.m_scale, 1.7f, 1e-4f);
    for (int r = 0; r < 2; ++r) {
        EXPECT_NEAR(fit.m_translation[r], truth.m_translation[r], 1e-4f);
        for (int k = 0; k < 2; ++k)
            EXPECT_NEAR(fit.m_rotation[r][k], truth.m_rotation[r][k], 1e-4f);
    }

    // Every target at the origin: scale 0 is reported, not asserted.
    for (auto& correspondence : correspondences)
        correspondence.second = V2(0.0f, 0.0f);
    // A refused fit must leave its output as it was.
    const numerics::Sim2<float> before = fit;
    EXPECT_FALSE(getBestFitSim2D(correspondences, fit));
    EXPECT_EQ(fit, before);
}

TEST(GetBestFitSim2DDeathTest, OneCorrespondenceIsAProgrammingError) {
    PlanarCorrespondences one = {{V2(0.0f, 0.0f), V2(1.0f, 1.0f)}};
    numerics::Sim2<float> fit;
    // The pattern is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(getBestFitSim2D(one, fit), "pointCorrespondences.size\\(\\) >= 2");
}

} // namespace
} // namespace orvanta::vision::tracking
