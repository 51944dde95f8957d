#include "vision/visualtracking/matching/modeldetectioncore.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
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

// Mean distance in pixels of the model's bounding-box corners placed by a
// pose from where the truth puts them.
float meanCornerError(const numerics::SE3<float>& pose, const numerics::SE3<float>& truth,
                      const CommonModelData& data) {
    auto project = [](const numerics::SE3<float>& p, const Point3f& c) {
        const auto& R = p.m_rotation.m_matrix;
        const auto& t = p.m_translation;
        float q[3];
        for (int k = 0; k < 3; ++k)
            q[k] = R[k][0] * c[0] + R[k][1] * c[1] + t[k];
        return std::array<float, 2>{float(kTestCamera.fx) * q[0] / q[2], float(kTestCamera.fy) * q[1] / q[2]};
    };
    float error = 0;
    for (const Point3f& c : data.boundingBoxCorners) {
        const auto a = project(pose, c);
        const auto b = project(truth, c);
        error += std::hypot(a[0] - b[0], a[1] - b[1]) / 4;
    }
    return error;
}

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
    EXPECT_LT(meanCornerError(pose, truth, f.data), 1.0f);
}

// A picture whose top strip is covered: 40 features trained there find
// look-alikes 16 units lower in the picture (a facade's repeated rows, say),
// and together they fit a picture squeezed from the top that also explains
// the 120 correct matches of the rest within the search's bound. Two refits
// left the corners 2.9 to 9.6 pixels off over these seeds; refitting until
// the explained matches stop changing settles on the correct ones.
TEST(ModelDetectionCore, LookAlikesOfACoveredPartDoNotSqueezeThePicture) {
    constexpr float kRow = 16.f;
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        Fixture f;
        const auto truth = testPose(0.0f, 0.0f, 650.0f, 20.0f, 10.0f);
        const auto& R = truth.m_rotation.m_matrix;
        const auto& t = truth.m_translation;
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        std::vector<PointFeatureMatch> matches;
        auto add = [&](float x, float y, float imageY) {
            const float z = R[2][0] * x + R[2][1] * imageY + t[2];
            matches.push_back(makeTestMatch((R[0][0] * x + R[0][1] * imageY + t[0]) / z,
                                            (R[1][0] * x + R[1][1] * imageY + t[1]) / z, x, y, 0.f, 0));
        };
        for (int i = 0; i < 120; ++i) {
            const float x = 110.f * unit(random), y = -50.f + 130.f * (0.5f + 0.5f * unit(random));
            add(x, y, y);
        }
        for (int i = 0; i < 40; ++i) {
            const float x = 110.f * unit(random), y = -70.f + 18.f * unit(random);
            add(x, y, y + kRow);
        }
        Recorder recorder;
        f.core.detectFromMatches(matches, nullptr, f.view, f.frame, 0, recorder, f.options, 1, 0, nullptr);
        ASSERT_EQ(recorder.results.size(), 1u);
        const auto& pose = boost::get<numerics::SE3<float>>(recorder.results[0].pose);
        EXPECT_LT(meanCornerError(pose, truth, f.data), 1.0f);
    }
}

// A picture seen at 57 degrees from close by: its near side (depth 124) lies
// more than half an octave finer than the origin (depth 200), so the search,
// judging every scale at the origin's level, keeps none of the correct
// matches of the near edge. It does keep wrong ones there found at the
// origin's scale, 4 pixels off (a repeated pattern, say). The refit must
// gather the near edge's correct matches, each judged at its own depth, and
// not lean on the wrong ones.
TEST(ModelDetectionCore, ASteepViewIsRefittedOnTheMatchesOfBothSides) {
    Fixture f;
    f.data.modelScale = 6.0;                               // level log2(depth x 6 / 600): 1 at the origin
    f.data.flags &= ~uint32_t(kModelFlagPosePlausibility); // which refuses tilts beyond 37 degrees
    const auto truth = testPose(1.0f, 0.0f, 200.0f);
    const auto& R = truth.m_rotation.m_matrix;
    const auto& t = truth.m_translation;
    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<PointFeatureMatch> matches;
    // Each correct match in the bin of its own depth's level.
    auto add = [&](float x, float y, float shift, int bin) {
        const float z = R[2][1] * y + t[2];
        PointFeatureMatch m = makeTestMatch((R[0][0] * x + R[0][1] * y + t[0]) / z + shift / float(kTestCamera.fx),
                                            (R[1][0] * x + R[1][1] * y + t[1]) / z, x, y, 0.f, 0);
        m.viewpointBin = bin >= 0 ? bin : int(std::lround(3.0f * std::log2(z * 6.0f / 600.0f)));
        matches.push_back(m);
    };
    for (int i = 0; i < 100; ++i)
        add(110.f * unit(random), 88.f * unit(random), 0.f, -1);
    // The near edge, y -88 to -72: depth 124 to 138, levels 0.31 to 0.47.
    for (int i = 0; i < 20; ++i) {
        const float x = 110.f * unit(random), y = -80.f + 8.f * unit(random);
        add(x, y, 0.f, -1);
        add(x, y, 4.f, 3);
    }
    Recorder recorder;
    f.core.detectFromMatches(matches, nullptr, f.view, f.frame, 0, recorder, f.options, 1, 0, nullptr);
    ASSERT_EQ(recorder.results.size(), 1u);
    const auto& pose = boost::get<numerics::SE3<float>>(recorder.results[0].pose);
    EXPECT_LT(meanCornerError(pose, truth, f.data), 0.5f);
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
