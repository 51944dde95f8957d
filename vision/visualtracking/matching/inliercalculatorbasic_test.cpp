/*
 * Checks the inlier calculator with small hand-computed matches for several pose types. Each test
 * hands over its matches, runs findInliers and compares the resulting index list, so both missing
 * and extra inliers are noticed. Correct and deliberately wrong image points are paired, so that a
 * wrong formula would pick the other index.
 */
#include "vision/visualtracking/matching/inliercalculatorbasic.h"

#include <gtest/gtest.h>

namespace orvanta::vision::tracking {
namespace {

using numerics::Matrix;
using numerics::Vector;

// Leaves the third model coordinate as the type sets it, so the tests work with points in the
// model plane.
PointFeatureMatch match(float mx, float my, float u, float v, uint32_t level = 0) {
    PointFeatureMatch m;
    m.modelPoint[0] = mx;
    m.modelPoint[1] = my;
    m.imagePoint[0] = u;
    m.imagePoint[1] = v;
    m.pyramidLevel = level;
    return m;
}

const Camera kBasicCamera{600, 600, 319.5, 239.5};

TEST(InlierCalculatorBasic, ThresholdsFollowTheFocalLengths) {
    // 90 / (600 x 600) = 2.5e-4. The principal point of the camera does not enter.
    EXPECT_FLOAT_EQ(InlierCalculatorBasic<numerics::Homography<float>>().threshold(kBasicCamera), float(90.0 / 360000.0));
    EXPECT_FLOAT_EQ(InlierCalculatorBasic<FundamentalMatrix<float>>().threshold(kBasicCamera), float(9.0 / 360000.0));
}

// The origin goes to 2 x (0 + 1) = 2, which is match 0. Match 1 lies at 1, where the point would
// land if the translation were added after scaling.
TEST(InlierCalculatorBasic, Sim2AddsTheTranslationBeforeTheScale) {
    numerics::Sim2<float> sim;
    sim.m_scale = 2.0f;
    sim.m_translation = Vector<2, float>(1.0f, 0.0f);
    const std::vector<PointFeatureMatch> matches = {match(0, 0, 2, 0), match(0, 0, 1, 0)};
    InlierCalculatorBasic<numerics::Sim2<float>> calculator;
    calculator.matches(matches);
    // Filled beforehand to show that findInliers discards old contents. The empty range further
    // down must clear the list as well.
    std::vector<unsigned long> inliers = {7, 8, 9};
    calculator.findInliers(sim, 1e-4f, inliers);
    EXPECT_EQ(inliers, (std::vector<unsigned long>{0}));
    calculator.matches(ContiguousRange<const PointFeatureMatch>());
    calculator.findInliers(sim, 1e-4f, inliers);
    EXPECT_TRUE(inliers.empty());
}

TEST(InlierCalculatorBasic, BoundGrowsByFourPerLevelAndIsStrict) {
    // Errors of 0.01 squared: 1e-4, compared with 2e-5 x 4^level.
    const std::vector<PointFeatureMatch> matches = {match(0, 0, 0.01f, 0, 0), match(0, 0, 0.01f, 0, 1),
                                                    match(0, 0, 0.01f, 0, 2), match(0, 0, 0.01f, 0, 3)};
    InlierCalculatorBasic<numerics::AffineHomography<float>> calculator;
    calculator.matches(matches);
    std::vector<unsigned long> inliers;
    calculator.findInliers(numerics::AffineHomography<float>(), 2e-5f, inliers);
    // Level 1 allows 8e-5, less than the error of 1e-4, while level 2 allows 3.2e-4. So indices 0
    // and 1 fail.
    EXPECT_EQ(inliers, (std::vector<unsigned long>{2, 3}));
    // Formed with the same float product as the error itself, so level 0 compares two equal values
    // and must fail the strict test.
    const float exact = 0.01f * 0.01f;
    calculator.findInliers(numerics::AffineHomography<float>(), exact, inliers);
    EXPECT_EQ(inliers, (std::vector<unsigned long>{1, 2, 3}));
}

TEST(InlierCalculatorBasic, PointsSentToInfinityAreOutliers) {
    // The third row sends x = 1 to the line at infinity.
    const numerics::Homography<float> h(Matrix<3, 3, float>(1.f, 0.f, 0.f, 0.f, 1.f, 0.f, -1.f, 0.f, 1.f));
    // For x = 1 the third component is -1 + 1 = 0, and the division gives infinity and NaN. The
    // origin has a third component of 1 and maps onto itself.
    const std::vector<PointFeatureMatch> matches = {match(1, 0, 0, 0), match(0, 0, 0, 0)};
    InlierCalculatorBasic<numerics::Homography<float>> homography;
    homography.matches(matches);
    std::vector<unsigned long> inliers;
    homography.findInliers(h, 1.0f, inliers);
    EXPECT_EQ(inliers, (std::vector<unsigned long>{1}));

    InlierCalculatorBasic<FundamentalMatrix<float>> fundamental;
    fundamental.matches(matches);
    // The residual is 0 and the reciprocal line lengths are infinite, so the error is NaN and
    // fails the comparison.
    fundamental.findInliers(FundamentalMatrix<float>(), 1.0f, inliers); // all-zero lines
    EXPECT_TRUE(inliers.empty());
}

TEST(InlierCalculatorBasic, PoseAndFocalLengthDividesByDepth) {
    PoseAndFocalLength<float> pose;
    pose.m_pose.m_translation = Vector<3, float>(0.f, 0.f, 2.f);
    pose.m_focalLength = 1.5f;
    // x = 1 at depth 2 with focal length 1.5 gives 1.5 x 0.5 = 0.75. The second match, at 0.5, is
    // what leaving out the focal length would give.
    const std::vector<PointFeatureMatch> matches = {match(1, 0, 0.75f, 0), match(1, 0, 0.5f, 0)};
    InlierCalculatorBasic<PoseAndFocalLength<float>> calculator;
    calculator.matches(matches);
    std::vector<unsigned long> inliers;
    calculator.findInliers(pose, 1e-6f, inliers);
    EXPECT_EQ(inliers, (std::vector<unsigned long>{0}));
}

} // namespace
} // namespace orvanta::vision::tracking
