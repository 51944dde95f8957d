#include "vision/visualtracking/matching/modeldetectioncore.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <utility>

#include "vision/visualtracking/testsupport/detectiontestsupport.h"

namespace orvanta::vision::tracking {
namespace {

using namespace testsupport;

struct Recorder : DetectionResultsCallback {
    std::vector<DetectionResult> results;
    bool answer = true;
    bool detectionFound(const DetectionResult& result, const PointFeatureMatch*, const PointFeatureMatch*) override {
        results.push_back(result);
        return answer;
    }
};

struct Fixture {
    CommonModelData data = flatTestModel();
    std::vector<SignedBin> bins = std::vector<SignedBin>(12);
    DetectionModelView view{&data, &bins, kFeatureTypeHIP};
    std::vector<uint8_t> luma = std::vector<uint8_t>(640 * 480, 128);
    FrameInfo frame{Frame{640, 480, 640, luma.data(), nullptr, 0}, kTestCamera};
    ModelDetectionCore core{nullptr};
    DetectionOptions options;
};

TEST(ModelDetectionCore, ReportsTheDetectionOfAPair) {
    Fixture f;
    const auto truth = testPose(0.25f, 0.1f, 650.0f, 20.0f, 10.0f);
    const auto matches = syntheticMatches(truth, 80, 40, 3);
    Recorder recorder;
    EXPECT_TRUE(f.core.passesFirstStage(f.frame, f.view, matches, f.options, 0, 1));
    EXPECT_FALSE(f.core.detectFromMatches(matches, nullptr, f.view, f.frame, 0, recorder, f.options, 1, 7, nullptr));
    ASSERT_EQ(recorder.results.size(), 1u);
    const DetectionResult& result = recorder.results[0];
    EXPECT_EQ(result.frameIndex, 7);
    EXPECT_EQ(result.numInliers, 80);
    EXPECT_GT(result.score, 0.9f);
    const auto& pose = boost::get<numerics::SE3<float>>(result.pose);
    EXPECT_NEAR(pose.m_translation[2], 650.0f, 1.0f);
    EXPECT_NEAR(pose.m_translation[0], 20.0f, 0.5f);

    // The callback asking to stop ends the call with true.
    recorder.answer = false;
    EXPECT_TRUE(f.core.detectFromMatches(matches, nullptr, f.view, f.frame, 0, recorder, f.options, 1, 7, nullptr));
}

TEST(ModelDetectionCore, NearMissesWithinTheBoundDoNotPullThePose) {
    // Three in ten matches sit 8.5 pixels to the right of where the picture
    // puts them: inside the search's bound (9.5 pixels), so all 100 are
    // inliers, and a refit on all of them alone puts the picture's corners
    // 3.8 pixels from the truth.
    Fixture f;
    const auto truth = testPose(0.0f, 0.0f, 650.0f, 20.0f, 10.0f);
    auto matches = syntheticMatches(truth, 100, 0, 5);
    for (int i = 0; i < 30; ++i)
        matches[size_t(i)].imagePoint[0] += 8.5f / float(kTestCamera.fx);
    Recorder recorder;
    f.core.detectFromMatches(matches, nullptr, f.view, f.frame, 0, recorder, f.options, 1, 0, nullptr);
    ASSERT_EQ(recorder.results.size(), 1u);
    EXPECT_EQ(recorder.results[0].numInliers, 100);
    const auto& pose = boost::get<numerics::SE3<float>>(recorder.results[0].pose);
    // Mean distance of the picture's corners from where the truth puts them.
    auto project = [](const numerics::SE3<float>& p, float x, float y) {
        const auto& R = p.m_rotation.m_matrix;
        const auto& t = p.m_translation;
        float q[3];
        for (int k = 0; k < 3; ++k)
            q[k] = R[k][0] * x + R[k][1] * y + t[k];
        return std::array<float, 2>{float(kTestCamera.fx) * q[0] / q[2], float(kTestCamera.fy) * q[1] / q[2]};
    };
    float error = 0;
    for (const auto& [x, y] : {std::pair{-110.f, -80.f}, {110.f, -80.f}, {110.f, 80.f}, {-110.f, 80.f}}) {
        const auto a = project(pose, x, y);
        const auto b = project(truth, x, y);
        error += std::hypot(a[0] - b[0], a[1] - b[1]) / 4;
    }
    EXPECT_LT(error, 1.0f);
}

TEST(ModelDetectionCore, NothingFromEmptyOrUnsupportedSearches) {
    Fixture f;
    Recorder recorder;
    EXPECT_FALSE(f.core.passesFirstStage(f.frame, f.view, MatchRange(), f.options, 0, 1));
    EXPECT_FALSE(
        f.core.detectFromMatches(MatchRange(), nullptr, f.view, f.frame, 0, recorder, f.options, 1, 0, nullptr));
    const auto matches = syntheticMatches(testPose(0.f, 0.f, 600.f), 40, 0);
    DetectionOptions unknown;
    unknown.detectionGeometry = static_cast<DetectionGeometry>(6);
    EXPECT_FALSE(f.core.detectFromMatches(matches, nullptr, f.view, f.frame, 0, recorder, unknown, 1, 0, nullptr));
    // Too few inliers for the model's fixed threshold.
    f.data.thresholdReference = 100;
    EXPECT_FALSE(f.core.detectFromMatches(matches, nullptr, f.view, f.frame, 0, recorder, f.options, 1, 0, nullptr));
    EXPECT_TRUE(recorder.results.empty());
}

TEST(ModelDetectionCore, EveryGeometryReportsItsPoseType) {
    const auto matches = syntheticMatches(testPose(0.2f, 0.1f, 650.0f, 10.0f, 0.0f), 80, 20, 8);
    for (int geometry = 0; geometry < 6; ++geometry) {
        Fixture f;
        f.options.detectionGeometry = static_cast<DetectionGeometry>(geometry);
        Recorder recorder;
        EXPECT_FALSE(
            f.core.detectFromMatches(matches, nullptr, f.view, f.frame, 0, recorder, f.options, 1, 0, nullptr));
        ASSERT_EQ(recorder.results.size(), 1u) << geometry;
        EXPECT_EQ(recorder.results[0].pose.which(), geometry);
        EXPECT_GE(recorder.results[0].numInliers, 60) << geometry;
    }
}

TEST(ModelDetectionCore, FirstStageOfHistogramModelsNeedsAScaleIndex) {
    Fixture f;
    const auto matches = syntheticMatches(testPose(0.2f, 0.1f, 650.0f), 60, 10, 4);
    f.view.featureType = kFeatureTypeHOG;
    f.options.useFeatureCountThresholds = true;
    for (auto& b : f.bins)
        b.positive.numFeatures = b.negative.numFeatures = 50;
    EXPECT_TRUE(f.core.passesFirstStage(f.frame, f.view, matches, f.options, 0, 1));
    f.data.flags &= ~uint32_t(kModelFlagBasePointCheck); // no scale index
    EXPECT_FALSE(f.core.passesFirstStage(f.frame, f.view, matches, f.options, 0, 1));
    f.view.featureType = kFeatureTypeHIP; // only histogram models are held to it
    EXPECT_TRUE(f.core.passesFirstStage(f.frame, f.view, matches, f.options, 0, 1));
}

TEST(ModelDetectionCore, TwoCopiesOfThePictureGiveTwoDetections) {
    Fixture f;
    f.options.multipleImageModelDetections = true;
    // The same model at two places: one copy shifted far left in the image.
    auto left = syntheticMatches(testPose(0.1f, 0.0f, 900.0f, -160.0f, 0.0f), 50, 0, 5);
    auto right = syntheticMatches(testPose(0.1f, 0.0f, 900.0f, 160.0f, 0.0f), 60, 0, 6);
    std::vector<PointFeatureMatch> both = left;
    both.insert(both.end(), right.begin(), right.end());
    Recorder recorder;
    EXPECT_FALSE(f.core.detectFromMatches(both, nullptr, f.view, f.frame, 0, recorder, f.options, 1, 0, nullptr));
    ASSERT_EQ(recorder.results.size(), 2u);
    EXPECT_EQ(recorder.results[0].numInliers, 60); // best score first
    EXPECT_EQ(recorder.results[1].numInliers, 50);
}

} // namespace
} // namespace orvanta::vision::tracking
