/*
 * Runs findInliersUnconstrained on synthetic matches built from known poses and compares the
 * returned count, inlier mask and pose with the values the matches were built from. Matches that
 * follow a pose come before the ones that do not, so the expected mask is a plain range of
 * indices. The type of the pose argument decides what is fitted: a rigid pose, a homography, a
 * fundamental matrix, or a pose with focal length. Each test owns its primary state and workspace
 * and hands the same pair to its successive calls.
 */
#include "vision/visualtracking/matching/inliersearch.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "vision/visualtracking/testsupport/detectiontestsupport.h"

namespace orvanta::vision::tracking {
namespace {

using namespace testsupport;
const imageprocessing::ImageSize kSearchImage{640, 480};

TEST(InlierSearch, FindsTheGeneratingPoseAndItsInliers) {
    for (uint32_t flags : {0u, 127u}) {
        const CommonModelData model = flatTestModel(flags);
        const auto truth = testPose(0.3f, 0.2f, 600.0f, 10.0f, -5.0f);
        // Indices 0 to 59 follow the pose and 60 to 89 do not, which is what the mask loop below
        // relies on.
        const auto matches = syntheticMatches(truth, 60, 30);
        PrimaryMatchState primary;
        RansacWorkspace workspace;
        std::vector<bool> mask;
        numerics::SE3<float> pose;
        const DetectionOptions options;
        const unsigned long count = findInliersUnconstrained(model, kTestCamera, kSearchImage, matches, primary, workspace,
                                                             mask, pose, options, false, 6);
        EXPECT_EQ(count, 60u) << flags;
        for (int i = 0; i < 90; ++i)
            EXPECT_EQ(mask[i], i < 60) << flags << " " << i;
        EXPECT_NEAR(pose.m_translation[2], 600.0f, 1.0f) << flags;

        // Equal inputs give equal results.
        std::vector<bool> again;
        numerics::SE3<float> second;
        // The primary state and workspace still hold what the first search left in them, so this
        // also checks that leftovers do not change a result.
        EXPECT_EQ(findInliersUnconstrained(model, kTestCamera, kSearchImage, matches, primary, workspace, again, second,
                                           options, false, 6),
                  count);
        // The comparison is exact, without a tolerance: a repeated search must take the same path,
        // not just end nearby.
        EXPECT_EQ(second, pose);
        EXPECT_EQ(again, mask);
    }
}

// Two views of the picture in one match set, the smaller first: the search
// starts from the bases the first pose found leaves unexplained too, and
// ends with the larger view and its inliers alone.
TEST(InlierSearch, ALargerViewAfterASmallerOneIsFound) {
    const CommonModelData model = flatTestModel(127u);
    const auto smaller = syntheticMatches(testPose(0.3f, 0.2f, 600.0f, 10.0f, -5.0f), 24, 0, 2);
    const auto larger = syntheticMatches(testPose(-0.2f, 0.1f, 650.0f, -40.0f, 20.0f), 48, 0, 3);
    const auto chance = syntheticMatches(testPose(0.0f, 0.0f, 600.0f), 0, 20, 4);
    // After the inserts, indices 0 to 23 belong to the smaller view, 24 to 71 to the larger one
    // and 72 to 91 to neither.
    std::vector<PointFeatureMatch> matches = smaller;
    matches.insert(matches.end(), larger.begin(), larger.end());
    matches.insert(matches.end(), chance.begin(), chance.end());
    PrimaryMatchState primary;
    RansacWorkspace workspace;
    std::vector<bool> mask;
    numerics::SE3<float> pose;
    const unsigned long count = findInliersUnconstrained(model, kTestCamera, kSearchImage, matches, primary, workspace,
                                                         mask, pose, DetectionOptions(), false, 6);
    EXPECT_EQ(count, 48u);
    // The loop indexes the mask by match, so a wrong length has to end the test here.
    ASSERT_EQ(mask.size(), matches.size());
    for (size_t i = 0; i < matches.size(); ++i)
        EXPECT_EQ(mask[i], i >= 24 && i < 72) << i;
    // The smaller view was built at depth 600, so 650 shows that the returned pose belongs to the
    // larger view.
    EXPECT_NEAR(pose.m_translation[2], 650.0f, 1.0f);
}

TEST(InlierSearch, PlanarPoseTypesFindTheInliersToo) {
    const CommonModelData model = flatTestModel(0);
    const auto matches = syntheticMatches(testPose(0.2f, -0.4f, 700.0f), 50, 20);
    PrimaryMatchState primary;
    RansacWorkspace workspace;
    std::vector<bool> mask;
    const DetectionOptions options;
    numerics::Homography<float> homography;
    EXPECT_EQ(findInliersUnconstrained(model, kTestCamera, kSearchImage, matches, primary, workspace, mask, homography,
                                       options, false, 6),
              50u);
    FundamentalMatrix<float> fundamental;
    const unsigned long epipolar = findInliersUnconstrained(model, kTestCamera, kSearchImage, matches, primary, workspace,
                                                            mask, fundamental, options, false, 6);
    // A fundamental matrix ties a point only to a line, so a chance match can fit by luck and a
    // true one may be lost; the count is bounded, not exact.
    EXPECT_GE(epipolar, 48u);
    // Must be read before the next search writes to the same mask. Of the 20 trailing matches at
    // most two may pass.
    EXPECT_LE(std::count(mask.begin() + 50, mask.end(), true), 2);
    PoseAndFocalLength<float> focal;
    EXPECT_GE(findInliersUnconstrained(model, kTestCamera, kSearchImage, matches, primary, workspace, mask, focal, options,
                                       false, 6),
              45u);
}

TEST(InlierSearch, TooFewMatchesTouchNothing) {
    const CommonModelData model = flatTestModel();
    const auto matches = syntheticMatches(testPose(0.f, 0.f, 600.f), 2, 0);
    PrimaryMatchState primary;
    RansacWorkspace workspace;
    // A one-element mask for two matches and a pose unlike the one behind the matches make a
    // resize, a clear or an overwrite visible.
    std::vector<bool> mask = {true};
    numerics::SE3<float> pose = testPose(0.1f, 0.1f, 5.f);
    const numerics::SE3<float> before = pose;
    EXPECT_EQ(findInliersUnconstrained(model, kTestCamera, kSearchImage, matches, primary, workspace, mask, pose,
                                       DetectionOptions(), false, 6),
              0u);
    EXPECT_EQ(mask, std::vector<bool>{true});
    EXPECT_EQ(pose, before);
}

} // namespace
} // namespace orvanta::vision::tracking
