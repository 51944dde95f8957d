/*
 * Checks the rigid-pose inlier calculator on small sets whose errors can be worked out by hand,
 * then on 300 random matches against a plain divided reprojection test. The small tests use the
 * default pose, under which a model point projects to X/Z, Y/Z. In makeTestMatch the image point
 * comes first, then the model point, then the level.
 */
#include "vision/visualtracking/matching/inliercalculatorse3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "vision/visualtracking/testsupport/detectiontestsupport.h"

namespace orvanta::vision::tracking {
namespace {

using numerics::Matrix;
using numerics::SE3;
using numerics::SO3;
using numerics::Vector;
using Calculator = InlierCalculatorSE3_simd<PointFeatureMatch>;
using Indices = std::vector<unsigned long>;

using testsupport::makeTestMatch;

TEST(InlierCalculatorSE3, ThresholdIsNinetySquaredPixels) {
    Calculator calculator;
    EXPECT_FLOAT_EQ(calculator.threshold(Camera{500, 500, 320, 240}), 0.00036f);
    // Exact equality holds because the calculator also divides in double and rounds to float once,
    // at the end.
    EXPECT_EQ(calculator.threshold(Camera{500, 500, 320, 240}), float(90.0 / 250000.0));
}

TEST(InlierCalculatorSE3, EmptySetAndStrictThreshold) {
    Calculator calculator;
    // Starts with leftover entries, so the test shows that the result replaces the list's contents
    // even when the set is empty.
    Indices inliers = {5, 6};
    std::vector<PointFeatureMatch> none;
    calculator.matches(none);
    calculator.findInliers(SE3<float>(), 1.0f, inliers);
    EXPECT_TRUE(inliers.empty());
    EXPECT_EQ(calculator.numLevels(), 0u);

    std::vector<PointFeatureMatch> one = {makeTestMatch(0.1f, 0.2f, 0.1f, 0.2f, 1.0f, 0)};
    calculator.matches(one);
    calculator.findInliers(SE3<float>(), 1e-6f, inliers);
    EXPECT_EQ(inliers, Indices{0});
    // The error here is exactly zero, which passes any positive bound but not a bound of zero, as
    // the comparison is strict.
    calculator.findInliers(SE3<float>(), 0.0f, inliers);
    EXPECT_TRUE(inliers.empty());
}

TEST(InlierCalculatorSE3, PointsBehindTheCameraAreNeverInliers) {
    // Depth -1 projecting exactly onto its image point.
    Calculator calculator;
    // The first point gives -0.1 / -1 = 0.1 and -0.2 / -1 = 0.2, a zero error, so depth alone must
    // reject it. The second lies at depth 0, which does not count as in front either.
    std::vector<PointFeatureMatch> matches = {makeTestMatch(0.1f, 0.2f, -0.1f, -0.2f, -1.0f, 0),
                                              makeTestMatch(0.1f, 0.2f, 0.1f, 0.2f, 0.0f, 0)};
    calculator.matches(matches);
    Indices inliers;
    calculator.findInliers(SE3<float>(), 1e-3f, inliers);
    EXPECT_TRUE(inliers.empty());
}

TEST(InlierCalculatorSE3, LevelsScaleTheThresholdByFourPerLevel) {
    // Error of 0.01 in x: squared 1e-4. Threshold 1e-5 at level 0, so the
    // error passes at level 2 (bound 1.6e-4) and fails at levels 0 and 1.
    std::vector<PointFeatureMatch> matches = {makeTestMatch(0.01f, 0, 0, 0, 1, 0), makeTestMatch(0.0f, 0, 0, 0, 1, 0),
                                              makeTestMatch(0.01f, 0, 0, 0, 1, 2), makeTestMatch(0.02f, 0, 0, 0, 1, 2)};
    Calculator calculator;
    calculator.matches(matches);
    EXPECT_EQ(calculator.numLevels(), 3u);
    // Level 1 has no matches but keeps its zero entry, since a level's index sets its threshold.
    EXPECT_EQ(calculator.matchesPerLevel(), (std::vector<unsigned>{2, 0, 2}));
    Indices inliers;
    calculator.findInliers(SE3<float>(), 1e-5f, inliers);
    // Match 3 is off by 0.02, squared 4e-4, and fails even the level 2 bound of 1.6e-4.
    EXPECT_EQ(inliers, (Indices{1, 2}));
}

TEST(InlierCalculatorSE3, ArraysOnlyGrowAndOldEntriesAreNotReported) {
    Calculator calculator;
    std::vector<PointFeatureMatch> three(3, makeTestMatch(0, 0, 0, 0, 1, 0));
    calculator.matches(three);
    std::vector<PointFeatureMatch> two(2, makeTestMatch(0, 0, 0, 0, 1, 0));
    calculator.matches(two);
    // The slot of the third match still holds a point that would pass; the per-level count of 2 is
    // what keeps index 2 out of the result.
    EXPECT_EQ(calculator.capacity(), 3u);
    EXPECT_EQ(calculator.numMatches(), 2u);
    Indices inliers;
    calculator.findInliers(SE3<float>(), 1e-3f, inliers);
    EXPECT_EQ(inliers, (Indices{0, 1}));
}

// Divided reprojection test of one match, as a plain statement.
bool referenceInlier(const SE3<float>& pose, const PointFeatureMatch& m, float threshold) {
    const Vector<3, float> q = pose.transform(Vector<3, float>(m.modelPoint[0], m.modelPoint[1], m.modelPoint[2]));
    // Written as a negation so that a NaN depth is rejected too.
    if (!(q[2] > 0))
        return false;
    const float dx = q[0] / q[2] - m.imagePoint[0];
    const float dy = q[1] / q[2] - m.imagePoint[1];
    return dx * dx + dy * dy < threshold * float(1u << (2 * m.pyramidLevel));
}

TEST(InlierCalculatorSE3, AgreesWithTheReprojectionErrorInAnyLevelOrder) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> unit(-1, 1);
    // Model points lie within about 1.45 of the origin, so the shift of 4 along Z keeps each depth
    // above 2.5 and the test turns on the reprojection error.
    const SE3<float> pose(SO3<float>::exp(Vector<3, float>(0.2f, -0.3f, 0.1f)), Vector<3, float>(0.1f, -0.2f, 4.0f));
    // The image noise reaches 0.05 per axis. The bound allows a distance of about 0.014 at level 0
    // and 0.057 at level 2, so low levels lose many matches and high ones few.
    const float threshold = 2e-4f;
    for (bool ordered : {true, false}) {
        std::vector<PointFeatureMatch> matches;
        for (int i = 0; i < 300; ++i) {
            // Levels in blocks of 100 take the path that returns the slots directly; random levels
            // from 0 to 3 take the one that maps slots back to match indices.
            const uint32_t level = ordered ? uint32_t(i / 100) : uint32_t(rng() % 4);
            PointFeatureMatch m = makeTestMatch(0, 0, unit(rng), unit(rng), 0.3f * unit(rng), level);
            const Vector<3, float> q =
                pose.transform(Vector<3, float>(m.modelPoint[0], m.modelPoint[1], m.modelPoint[2]));
            m.imagePoint[0] = q[0] / q[2] + 0.05f * unit(rng);
            m.imagePoint[1] = q[1] / q[2] + 0.05f * unit(rng);
            matches.push_back(m);
        }
        Calculator calculator;
        calculator.matches(matches);
        Indices inliers, expected;
        calculator.findInliers(pose, threshold, inliers);
        // Indices are gathered in ascending order, so the comparison checks the order of the
        // result as well as its members.
        for (unsigned long i = 0; i < matches.size(); ++i)
            if (referenceInlier(pose, matches[i], threshold))
                expected.push_back(i);
        // The kernel avoids the division, so a match right on the bound may
        // differ; none of this fixture lies that close.
        EXPECT_EQ(inliers, expected) << (ordered ? "ordered" : "shuffled");
        // Guards the fixture: with nearly no inliers or nearly all of the 300, agreement would
        // prove little.
        EXPECT_GT(expected.size(), 20u);
        EXPECT_LT(expected.size(), 280u);
    }
}

} // namespace
} // namespace orvanta::vision::tracking
