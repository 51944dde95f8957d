// The state rules of the model tracker, driven by a matcher that reports
// exact matches of a planar model seen at a known pose.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vision/visualtracking/geometry/refittoinliers.h"
#include "vision/visualtracking/posetracker/modeltrackerimpl.h"
#include "vision/visualtracking/posetracker/posetrackerkalman.h"

namespace orvanta::vision::tracking {
namespace {

using numerics::SE3;
using numerics::Vector;
using Tracker = ModelTrackerImpl<SE3<float>>;

const Camera kStatesCamera{600, 600, 319.5, 239.5};

class PlanarModel : public PointFeatureTrackableModelBase {
public:
    explicit PlanarModel(CommonModelData data) : m_data(std::move(data)) {}
    std::shared_ptr<ModelMetaData> getMetaData() const override { return nullptr; }
    const ModelGeometry& getModelGeometry() const override { return m_geometry; }
    const CommonModelData& commonModelData() const override { return m_data; }
    int featureType() const override { return kFeatureTypeHIP; }

private:
    CommonModelData m_data;
    ModelGeometry m_geometry;
};

// Reports `count` exact matches of the pose set by the test, all on the
// tracking level's coarser neighbour (so that the finest level, which needs
// nine RANSAC inliers, finds nothing). The tracking level is the tracker's
// of the frame: a picture held steady goes over to a finer one.
class ScriptedMatcher : public TrackingImageToModelMatcher<SE3<float>> {
public:
    void setPose(const SE3<float>& pose) override { posedAt = pose; }
    void matchFeatures(std::vector<PointFeatureMatch>& out, const imageprocessing::ViewF<8>&, unsigned level,
                       const CornerList&, bool binPositive) override {
        append(out, level, binPositive, std::min(count, anywhere));
    }
    void matchFeaturesWithPose(std::vector<PointFeatureMatch>& out, const SE3<float>&, const imageprocessing::ViewF<8>&,
                               unsigned level, const CornerList&, bool binPositive) override {
        append(out, level, binPositive, count);
    }

    SE3<float> truth;
    unsigned count = 0;
    // The tracker's level of the frame being matched.
    std::function<unsigned()> trackingLevel = [] { return 1u; };
    // How many of the exact matches a search of the whole frame finds (a
    // blurred frame's corners find few of their partners among all the
    // picture's features); matching near a pose finds them all.
    unsigned anywhere = ~0u;
    // Where the tracker last told the matcher to look.
    SE3<float> posedAt;
    // Further matches, exact at another pose.
    SE3<float> strayPose;
    unsigned stray = 0;
    // Further matches scattered over the frame, each a pair no pose explains.
    unsigned scattered = 0;
    // The share of the picture's width and height the points cover, about
    // its middle.
    float span = 1.0f;
    // Each exact match moved by up to this many frame pixels in x and y, by
    // a pattern that `seed` picks.
    float noise = 0.0f;
    unsigned seed = 0;

private:
public:
    // Point i, spread over the 0.2 x 0.15 plane.
    Vector<3, float> point(unsigned i) const {
        return Vector<3, float>(0.1f + span * (0.2f * float((i * 7) % 11) / 10.0f - 0.1f),
                                0.075f + span * (0.15f * float((i * 5) % 9) / 8.0f - 0.075f), 0);
    }

private:
    // Normalised units, 600 frame pixels to one.
    float offset(unsigned i, unsigned axis) const {
        uint32_t k = i * 0x9E3779B1u + seed * 0x85EBCA77u + axis * 0xC2B2AE3Du;
        k = (k ^ (k >> 15)) * 0x2C1B3C6Du;
        k ^= k >> 12;
        return noise * (float(k % 201) / 100.0f - 1.0f) / 600.0f;
    }
    void append(std::vector<PointFeatureMatch>& out, unsigned level, bool binPositive, unsigned exact) {
        if (level != trackingLevel() + 1 || !binPositive)
            return;
        for (unsigned i = 0; i < count + stray; ++i) {
            if (i >= exact && i < count)
                continue;
            const Vector<3, float> X = point(i);
            const Vector<3, float> q = (i < count ? truth : strayPose) * X;
            PointFeatureMatch& m = out.emplace_back();
            m.modelPoint[0] = X[0];
            m.modelPoint[1] = X[1];
            m.imagePoint[0] = q[0] / q[2] + offset(i, 0);
            m.imagePoint[1] = q[1] / q[2] + offset(i, 1);
            m.pyramidLevel = level;
        }
        for (unsigned i = 0; i < scattered; ++i) {
            const Vector<3, float> X = point(count + stray + i);
            PointFeatureMatch& m = out.emplace_back();
            m.modelPoint[0] = X[0];
            m.modelPoint[1] = X[1];
            m.imagePoint[0] = 0.5f * float((i * 37) % 101) / 100.0f - 0.25f;
            m.imagePoint[1] = 0.4f * float((i * 61) % 89) / 88.0f - 0.2f;
            m.pyramidLevel = level;
        }
    }
};

SE3<float> truthPose() { return SE3<float>(numerics::SO3<float>(), Vector<3, float>(-0.1f, -0.075f, 0.5f)); }

CommonModelData modelData(uint32_t flags, int threshold) {
    CommonModelData data;
    data.flags = flags;
    data.thresholdReference = threshold;
    data.modelScale = 1600;
    const float corners[4][2] = {{0, 0}, {0.2f, 0}, {0.2f, 0.15f}, {0, 0.15f}};
    for (int i = 0; i < 4; ++i)
        data.boundingBoxCorners[i] = Point3f(corners[i][0], corners[i][1], 0);
    return data;
}

struct Harness {
    ScriptedMatcher* matcher;
    std::unique_ptr<Tracker> tracker;
    std::vector<uint8_t> pixels = std::vector<uint8_t>(640 * 480, 90);

    // `detected`: the detection's pose, and the matches' at the start.
    explicit Harness(CommonModelData data, const SE3<float>& detected = truthPose()) {
        auto scripted = std::make_unique<ScriptedMatcher>();
        matcher = scripted.get();
        matcher->truth = detected;
        tracker = std::make_unique<Tracker>(
            kStatesCamera, 1, 0, std::move(scripted), std::make_shared<PlanarModel>(std::move(data)),
            std::make_unique<PoseTrackerKalman>(0.1f, 100.0f, 1.0f, PoseTrackerKalman::ProcessNoise{20.0f, 10.0f}),
            detected);
        matcher->trackingLevel = [t = tracker.get()] { return t->trackingLevel(); };
    }
    void update(unsigned count, double time, bool gyro = false) {
        matcher->count = count;
        const Vector<3> rate(0, 0, 0);
        tracker->update(imageprocessing::ViewF<8>({640, 480}, 640, pixels.data()), gyro ? &rate : nullptr, nullptr,
                        time);
    }
};

// The picture moves 20 px a frame from where it was detected. A first lock
// made on the frame after the detection starts the filter with that motion:
// it expects the picture 20 px further on at the next frame. Without the
// detection's time, or with a detection too long ago to tell the motion, the
// filter starts at rest.
TEST(ModelTrackerStates, AFirstLockSoonAfterTheDetectionStartsWithTheMotionSinceThen) {
    constexpr double kFrame = 1.0 / 30;
    const SE3<float> detected = truthPose();
    const float step = 20.0f * detected.m_translation[2] / 600.0f;
    const auto moved = [&](float frames) {
        return SE3<float>(detected.m_rotation, detected.m_translation + Vector<3, float>(frames * step, 0, 0));
    };
    const auto centreX = [&](const SE3<float>& pose) {
        const Vector<3, float> c = pose * Vector<3, float>(0.1f, 0.075f, 0);
        return 600.0f * c[0] / c[2];
    };
    struct Case {
        const char* name;
        std::optional<double> detectedAt;
        float expectedFrames; // of motion the prediction carries on
    };
    for (const Case& c : {Case{"detected a frame before", 1.0, 1.0f}, Case{"no detection time", std::nullopt, 0.0f},
                          Case{"detected six frames before", 1.0 - 5 * kFrame, 0.0f}}) {
        SCOPED_TRACE(c.name);
        Harness h(modelData(0, 0), detected);
        if (c.detectedAt)
            h.tracker->setDetectionTime(*c.detectedAt);
        h.matcher->truth = moved(1);
        h.update(40, 1.0 + kFrame);
        ASSERT_EQ(h.tracker->state(), Tracker::kTracking);
        EXPECT_NEAR(centreX(h.tracker->getPose()), centreX(moved(1)), 0.5);
        // The filter keeps time from its first update.
        h.tracker->refiner().predict(float(kFrame));
        const float carried = (centreX(h.tracker->refiner().predictedPose()) - centreX(moved(1))) / 20.0f;
        std::printf("%s: the prediction carries on %.2f frames of motion\n", c.name, carried);
        EXPECT_NEAR(carried, c.expectedFrames, 0.25f);
    }
}

TEST(ModelTrackerStates, Rules) {
    struct Step {
        unsigned matches;
        double time;
        int state; // after the step
    };
    struct Case {
        const char* name;
        uint32_t flags;
        int threshold;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"a first search below the model's threshold does not start", 0, 10, {{6, 0.0, 0}, {9, 0.1, 0}, {10, 0.2, 1}}},
        {"a search with exactly five inliers does not start", 0, 0, {{5, 0.0, 0}, {6, 0.1, 1}}},
        {"tracking with exactly five inliers goes on", 0, 0, {{6, 0.0, 1}, {5, 0.1, 1}, {5, 0.2, 1}}},
        {"two matches run no RANSAC", 0, 0, {{2, 0.0, 0}}},
        {"a tracked lock without matches for 0.4 s stays valid, for 0.6 s is lost",
         0,
         0,
         {{8, 0.0, 1}, {8, 0.05, 1}, {0, 0.2, 1}, {0, 0.45, 1}, {0, 0.6, 2}, {0, 0.7, 2}}},
        {"a lock no frame has tracked is not bridged", 0, 0, {{8, 0.0, 1}, {0, 0.05, 2}, {0, 0.1, 2}}},
        {"an untracked lock lost at once is found again", 0, 0, {{8, 0.0, 1}, {0, 0.05, 2}, {8, 0.1, 1}}},
        {"found again near where it was lost", 0, 0, {{8, 0.0, 1}, {0, 0.6, 2}, {8, 0.7, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(modelData(c.flags, c.threshold));
        for (const Step& step : c.steps) {
            h.update(step.matches, step.time);
            EXPECT_EQ(h.tracker->state(), step.state) << "at " << step.time << " s";
            EXPECT_EQ(h.tracker->hasValidPose(), step.state == 1);
        }
    }
}

// A lock no frame has tracked may be taken again far away (with twice the
// inliers); that search rests on one frame, so where the model has pixel
// tests they must show the picture at the far pose. The frame is flat grey:
// a test "first point at least `offset` brighter" agrees only at offset 0.
TEST(ModelTrackerStates, AFarReacquisitionMustPassThePixelTests) {
    const auto withTests = [](int offset) {
        CommonModelData data = modelData(0, 0);
        ObjectEnvironmentTests environment;
        VerificationTests& tests = environment.tests;
        for (int i = 0; i < 20; ++i) {
            tests.points.push_back(Point3f(0.01f * float(i), 0.02f + 0.005f * float(i), 0));
            tests.points.push_back(Point3f(0.19f - 0.01f * float(i), 0.13f - 0.005f * float(i), 0));
            tests.pixelTests.push_back({2 * i, 2 * i + 1, uint8_t(offset)});
        }
        tests.resultCount = 20;
        data.objectEnvironmentTests.push_back(environment);
        return data;
    };
    struct Case {
        const char* name;
        CommonModelData data;
        int state; // after the far search
    };
    const std::vector<Case> cases = {
        {"no pixel tests: taken on its inliers", modelData(0, 0), 1},
        {"the pixel tests agree: taken", withTests(0), 1},
        {"the pixel tests disagree: refused", withTests(10), 2},
    };
    // 0.15 to the right: about 180 pixels, still in view.
    const SE3<float> far(numerics::SO3<float>(), Vector<3, float>(0.05f, -0.075f, 0.5f));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.data);
        h.update(8, 0.0);
        ASSERT_EQ(h.tracker->state(), 1);
        h.update(0, 0.05);
        ASSERT_EQ(h.tracker->state(), 2);
        h.matcher->truth = far;
        h.update(16, 0.1);
        EXPECT_EQ(h.tracker->state(), c.state);
        if (c.state == 1) {
            EXPECT_LT(std::fabs(h.tracker->getPose().m_translation[0] - 0.05f), 1e-3f);
        }
    }
}

TEST(ModelTrackerStates, ThePoseFollowsTheFilterWithinTheTimeout) {
    Harness h(modelData(0, 0));
    h.update(8, 0.0);
    h.update(8, 0.05);
    const SE3<float> tracked = boost::get<SE3<float>>(h.tracker->getPoseVariant());
    EXPECT_LT(std::fabs(tracked.m_translation[2] - 0.5f), 1e-3f);
    h.update(0, 0.4);
    EXPECT_TRUE(h.tracker->hasValidPose());
    EXPECT_EQ(boost::get<SE3<float>>(h.tracker->getPoseVariant()), h.tracker->refiner().getPose());
}

// The picture moves 20 pixels between frames while a few stray matches stay
// where the filter predicts it: those few explain too small a share of the
// matches to settle the frame, and RANSAC follows the picture.
TEST(ModelTrackerStates, AFewMatchesAtThePredictionDoNotOutvoteTheRest) {
    Harness h(modelData(0, 0));
    for (int i = 0; i < 5; ++i)
        h.update(60, i / 30.0);
    ASSERT_TRUE(h.tracker->hasValidPose());
    const SE3<float> before = truthPose();
    SE3<float> moved = before;
    moved.m_translation[0] += 20.0f / 600.0f * 0.5f;
    h.matcher->truth = moved;
    h.matcher->strayPose = before;
    h.matcher->stray = 8;
    h.update(100, 5 / 30.0);
    ASSERT_TRUE(h.tracker->hasValidPose());
    const float x = boost::get<SE3<float>>(h.tracker->getPoseVariant()).m_translation[0];
    EXPECT_LT(std::fabs(x - moved.m_translation[0]), std::fabs(x - before.m_translation[0])) << x;
    EXPECT_EQ(h.tracker->getInliers().size(), 100u);
}

// RANSAC tries a limited number of samples; among many scattered matches it
// can settle on a smaller group that agrees by chance (look-alikes under a
// cover, say) and miss the fit the filter's prediction already has. A still
// picture with 30 matches among 600 scattered ones and 26 that fit a pose 20
// pixels off is measured where it is on every frame (without the prediction
// as a hypothesis, 4 of these 30 frames followed the 26).
TEST(ModelTrackerStates, ThePredictionCountsAsOneMoreHypothesis) {
    Harness h(modelData(0, 0));
    for (int i = 0; i < 5; ++i)
        h.update(60, i / 30.0);
    ASSERT_TRUE(h.tracker->hasValidPose());
    SE3<float> off = truthPose();
    off.m_translation[0] += 20.0f / 600.0f * 0.5f;
    h.matcher->strayPose = off;
    h.matcher->stray = 26;
    h.matcher->scattered = 600;
    for (int i = 5; i < 35; ++i) {
        SCOPED_TRACE(i);
        h.update(30, i / 30.0);
        ASSERT_TRUE(h.tracker->hasValidPose());
        const float x = boost::get<SE3<float>>(h.tracker->getPoseVariant()).m_translation[0];
        EXPECT_NEAR(x, truthPose().m_translation[0], 2e-3f);
    }
}

// The tracker's first search on a part of a tilted picture can find a wrong
// pose with the threshold's support; the detection's pose, which the pixel
// tests checked, decides: a search far from it does not start the tracker,
// however many matches agree with it.
TEST(ModelTrackerStates, AFirstSearchFarFromTheDetectedPoseDoesNotStart) {
    Harness h(modelData(0, 10));
    SE3<float> elsewhere = truthPose();
    elsewhere.m_translation[0] += 0.15f;
    h.matcher->truth = elsewhere;
    for (int i = 0; i < 3; ++i) {
        h.update(60, i / 30.0);
        EXPECT_EQ(h.tracker->state(), Tracker::kNotStarted) << "frame " << i;
    }
    // The picture where it was detected starts it.
    h.matcher->truth = truthPose();
    h.update(60, 3 / 30.0);
    EXPECT_TRUE(h.tracker->hasValidPose());
}

// A model with 20 pixel tests across the picture, each wanting the upper of
// two points 0.05 apart vertically (with `upperBrighter` false, the lower)
// brighter than the other.
CommonModelData withVerticalPixelTests(bool upperBrighter) {
    CommonModelData data = modelData(0, 0);
    VerificationTests& tests = data.objectEnvironmentTests.emplace_back().tests;
    tests.enabled = true;
    for (int i = 0; i < 20; ++i) {
        const float x = 0.02f + 0.008f * float(i);
        tests.points.push_back(Point3f(x, upperBrighter ? 0.05f : 0.1f, 0));
        tests.points.push_back(Point3f(x, upperBrighter ? 0.1f : 0.05f, 0));
        tests.pixelTests.push_back({2 * i, 2 * i + 1, 10});
    }
    return data;
}

// While the picture moves fast, the model's pixel tests judge every tracked
// frame: a pose at which the frame clearly shows something else (here a frame
// that brightens downwards, where the tests want the upper point brighter)
// loses the lock, however many matches carried it. Tests that agree keep it;
// a slow picture is held by its matches alone (a partly covered one too).
TEST(ModelTrackerStates, AFastPoseThePixelTestsRejectLosesTheLock) {
    struct Case {
        const char* name;
        bool upperBrighter;
        float pixels; // the picture's move between the two frames
        int state;    // after the second frame
    };
    const Case cases[] = {
        {"fast, the frame agrees", false, 20, Tracker::kTracking},
        {"fast, the frame shows something else", true, 20, Tracker::kLost},
        {"slow, the frame shows something else", true, 4, Tracker::kTracking},
    };
    for (const Case& c : cases) {
        Harness h(withVerticalPixelTests(c.upperBrighter));
        for (size_t i = 0; i < h.pixels.size(); ++i)
            h.pixels[i] = uint8_t(i / 640 / 2);
        h.update(60, 0.0);
        ASSERT_EQ(h.tracker->state(), Tracker::kTracking) << c.name; // a search is not judged
        h.matcher->truth.m_translation[0] += c.pixels / 600.0f * 0.5f;
        h.update(60, 1 / 30.0);
        EXPECT_EQ(h.tracker->state(), c.state) << c.name;
        EXPECT_EQ(h.tracker->hasValidPose(), c.state == Tracker::kTracking) << c.name;
    }
}

// The picture's centre in frame pixels at a pose of the harness's model.
float statesCentreX(const SE3<float>& pose) {
    const Vector<3, float> q = pose * Vector<3, float>(0.1f, 0.075f, 0);
    return 600.0f * q[0] / q[2];
}

// A moving picture is looked for where the filter's motion puts it; a
// picture held still whose one fit lands 30 px off (a partly covered one's)
// gives the filter a burst of speed, but has not started moving, nor has it
// when the next fit steps back. A pan that starts from rest is followed from
// its second fast frame.
TEST(ModelTrackerStates, OneFitOffDoesNotSetAStillPictureMoving) {
    struct Case {
        const char* name;
        std::function<float(int)> offset; // the picture's offset in pixels at frame i
        int from;                         // the first frame that looks where the motion puts it (-1: none)
    };
    const std::vector<Case> cases = {
        {"a steady pan of 20 px a frame", [](int i) { return 20.0f * float(i); }, 2},
        {"held still, one fit 30 px off", [](int i) { return i == 9 ? 30.0f : 0.0f; }, -1},
        {"held still, then a pan of 20 px a frame", [](int i) { return i < 9 ? 0.0f : 20.0f * float(i - 8); }, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(modelData(0, 0));
        h.update(60, 0.0);
        ASSERT_EQ(h.tracker->state(), Tracker::kTracking);
        std::vector<int> following;
        for (int i = 1; i <= 14; ++i) {
            const float last = statesCentreX(h.tracker->getPose());
            h.matcher->truth = truthPose();
            h.matcher->truth.m_translation[0] += c.offset(i) / 600.0f * 0.5f;
            h.update(60, i / 30.0);
            ASSERT_EQ(h.tracker->state(), Tracker::kTracking) << "frame " << i;
            // Each fit is measured, the one off too.
            EXPECT_NEAR(statesCentreX(h.tracker->getPose()), statesCentreX(h.matcher->truth), 3.0f) << "frame " << i;
            if (std::fabs(statesCentreX(h.matcher->posedAt) - last) > 4.0f)
                following.push_back(i);
        }
        if (c.from < 0) {
            EXPECT_TRUE(following.empty()) << "first followed at frame " << following.front();
        } else {
            ASSERT_FALSE(following.empty());
            EXPECT_EQ(following.front(), c.from);
            EXPECT_EQ(following.back(), 14);
        }
    }
}

// A picture leaving the view fast is fitted on the part still in it, where
// its blur lets a few pixel tests agree by chance: with fewer than half of
// the model's tests in the frame the fit is not confirmed, whereas whole in
// view too few tests in the frame tell nothing. The frame is flat grey, where
// every test agrees.
TEST(ModelTrackerStates, APictureLeavingFastNeedsHalfItsPixelTestsInView) {
    CommonModelData data = modelData(0, 0);
    VerificationTests& tests = data.objectEnvironmentTests.emplace_back().tests;
    // 40 tests of two close points each, evenly across the picture.
    for (int i = 0; i < 40; ++i) {
        const float x = 0.005f * float(i), y = 0.02f + 0.0025f * float(i);
        tests.points.push_back(Point3f(x, y, 0));
        tests.points.push_back(Point3f(x + 0.004f, y + 0.01f, 0));
        tests.pixelTests.push_back({2 * i, 2 * i + 1, 0});
    }
    Harness h(std::move(data));
    h.update(60, 0.0);
    ASSERT_EQ(h.tracker->state(), Tracker::kTracking);
    // 24 px a frame to the right: the picture, 240 px wide from x = 199.5,
    // reaches the frame's right edge at frame 9.
    int lost = -1;
    for (int i = 1; i <= 20 && lost < 0; ++i) {
        h.matcher->truth = truthPose();
        h.matcher->truth.m_translation[0] += 24.0f * float(i) / 600.0f * 0.5f;
        h.update(60, i / 30.0);
        if (h.tracker->state() != Tracker::kTracking)
            lost = i;
    }
    // Frame 13 shows 54 % of the picture (21 tests in the frame); frame 14
    // shows 44 %: 17 tests, enough to judge a pose but fewer than half.
    EXPECT_EQ(lost, 14);
}

// The largest distance in frame pixels between the picture's corners at two
// poses of the harness's model.
float cornersApart(const SE3<float>& a, const SE3<float>& b) {
    float largest = 0.0f;
    for (const auto& [x, y] : {std::pair(0.0f, 0.0f), {0.2f, 0.0f}, {0.2f, 0.15f}, {0.0f, 0.15f}}) {
        const Vector<3, float> p = a * Vector<3, float>(x, y, 0), q = b * Vector<3, float>(x, y, 0);
        largest = std::max(largest, 600.0f * std::hypot(p[0] / p[2] - q[0] / q[2], p[1] / p[2] - q[1] / q[2]));
    }
    return largest;
}

// The harness's picture 1 unit away, 0.1 to the right and 0.05 down, tilted
// 0.7 rad about its own horizontal axis.
SE3<float> smallTiltedPicture() {
    const Vector<3, float> middle(0.1f, 0.075f, 0);
    const numerics::SO3<float> tilt = numerics::SO3<float>::exp(Vector<3, float>(0.7f, 0, 0));
    return SE3<float>(tilt, Vector<3, float>(0.1f, 0.05f, 1.0f) - tilt.m_matrix * middle);
}

// Its second pose, fitted to the points of the middle 60 % of it.
bool mirroredOfSmallTiltedPicture(const SE3<float>& picture, SE3<float>& mirrored) {
    ScriptedMatcher points;
    points.span = 0.6f;
    std::vector<WorldImageCorrespondence> seen;
    for (unsigned i = 0; i < 60; ++i) {
        const Vector<3, float> q = picture * points.point(i);
        seen.push_back({points.point(i), Vector<2, float>(q[0] / q[2], q[1] / q[2])});
    }
    return mirroredPlanarPose(picture, seen, mirrored);
}

// A flat picture seen small, its points in the middle 60 % of it, has a
// second pose that fits them nearly as well: turned so that its normal
// mirrors about the line of sight. A search refined from a minimal sample,
// and the filter's corrections, reach only the best fit near where they
// start (here 1 px from the points, 8 px off at the corners): a lock on
// either pose is moved to the one the matches fit at the first frame that
// shows it, and then held there, the same when the picture moves as fast as
// a pan.
TEST(ModelTrackerStates, ALockOnTheMirroredPoseMovesToThePoseTheMatchesFit) {
    const SE3<float> picture = smallTiltedPicture();
    SE3<float> mirrored;
    ASSERT_TRUE(mirroredOfSmallTiltedPicture(picture, mirrored));
    ASSERT_GT(cornersApart(picture, mirrored), 6.0f);
    struct Case {
        const char* name;
        SE3<float> locked; // the pose the first frames' matches show
        float pixelsAFrame; // the picture's motion to the right
    };
    const Case cases[] = {{"locked on the mirrored pose", mirrored, 0.0f},
                          {"locked on the picture", picture, 0.0f},
                          {"locked on the mirrored pose, moving 12 px a frame", mirrored, 12.0f},
                          {"locked on the picture, moving 12 px a frame", picture, 12.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Frame i's view of a pose: moved to the right in the camera's frame.
        const auto at = [&](const SE3<float>& pose, int i) {
            SE3<float> moved = pose;
            moved.m_translation[0] += c.pixelsAFrame * float(i) / 600.0f;
            return moved;
        };
        Harness h(modelData(0, 0), c.locked);
        h.matcher->span = 0.6f;
        for (int i = 0; i < 4; ++i) {
            h.matcher->truth = at(c.locked, i);
            h.update(60, i / 30.0);
        }
        // The poses lie more than 6 px apart; a moving picture's filter trails the matches by up to 2.5 px while it
        // takes up the motion.
        const float within = c.pixelsAFrame > 0 ? 3.0f : 0.5f;
        ASSERT_EQ(h.tracker->state(), Tracker::kTracking);
        ASSERT_LT(cornersApart(h.tracker->getPose(), at(c.locked, 3)), within);
        // From here on the matches show the picture as it is.
        for (int i = 4; i < 12; ++i) {
            h.matcher->truth = at(picture, i);
            h.update(60, i / 30.0);
            ASSERT_EQ(h.tracker->state(), Tracker::kTracking) << "frame " << i;
            EXPECT_LT(cornersApart(h.tracker->getPose(), at(picture, i)), within) << "frame " << i;
        }
    }
}

// The tracker's first lock rests on one frame's matches of a small tilted
// picture, here 20 of them, each up to 1.5 px off: the search's pose, refined
// from a minimal sample, reaches the best fit near where it starts, which
// lies towards the mirrored pose (8-15 px from the picture at a corner for
// each of these 16 patterns), and the filter would hold it for frames. The
// detection's pose, refined over the same matches, fits them better and is
// taken. A detection on the mirrored pose, refined, fits exact matches of
// the picture worse than the search: the search's pose is kept.
TEST(ModelTrackerStates, AFirstLockStartsFromTheDetectedPoseWhereItFitsBetter) {
    const SE3<float> picture = smallTiltedPicture();
    SE3<float> mirrored;
    ASSERT_TRUE(mirroredOfSmallTiltedPicture(picture, mirrored));
    struct Case {
        const char* name;
        SE3<float> detected;
        float noise;
        unsigned patterns;
        float within; // px at a corner
    };
    const Case cases[] = {{"detected where it is, matches off", picture, 1.5f, 16, 3.0f},
                          {"detected on the mirrored pose, matches exact", mirrored, 0.0f, 1, 0.5f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (unsigned seed = 0; seed < c.patterns; ++seed) {
            SCOPED_TRACE(seed);
            Harness h(modelData(0, 0), c.detected);
            h.matcher->truth = picture;
            h.matcher->span = 0.6f;
            h.matcher->noise = c.noise;
            h.matcher->seed = seed;
            h.update(20, 0.0);
            ASSERT_EQ(h.tracker->state(), Tracker::kTracking);
            EXPECT_LT(cornersApart(h.tracker->getPose(), picture), c.within);
        }
    }
}

// `pose` turned by `angle` about the picture's vertical line through `point`.
SE3<float> turnedAboutVertical(const SE3<float>& pose, const Vector<3, float>& point, float angle) {
    return pose * SE3<float>(numerics::SO3<float>(), point) * SE3<float>::exp(Vector<6, float>(0, 0, 0, 0, angle, 0)) *
           SE3<float>(numerics::SO3<float>(), -point);
}

// In dim light a first lock's search can rest on a few matches on one part
// of the picture that hold a tilt putting the rest of it 10-20 px off. The
// frame here shows vertical stripes of the picture at one pose, and the
// model's pixel tests compare neighbouring stripes all over it; the matches
// are exact at a pose tilted about the picture's right edge. The lock starts
// from whichever of the detection's and the search's poses the tests agree
// with more; without pixel tests the search's pose is kept.
TEST(ModelTrackerStates, AFirstLockStartsFromTheDetectionWhereThePixelTestsShowIt) {
    const SE3<float> detected = truthPose();
    const Vector<3, float> rightEdge(0.2f, 0.075f, 0);
    const SE3<float> tilted = turnedAboutVertical(detected, rightEdge, 0.25f);
    ASSERT_GT(cornersApart(detected, tilted), 10.0f);
    // Stripes 0.01 wide (12 px): bright where floor(x / 0.01) is even.
    const auto bright = [](float x) { return int(std::floor(x / 0.01f)) % 2 == 0; };
    const auto withTests = [&](bool tests) {
        CommonModelData data = modelData(0, 0);
        if (!tests)
            return data;
        VerificationTests& v = data.objectEnvironmentTests.emplace_back().tests;
        v.enabled = true;
        for (int i = 0; i < 9; ++i)
            for (int j = 0; j < 4; ++j) {
                const float x = 0.005f + 0.02f * float(i), y = 0.02f + 0.035f * float(j);
                v.points.push_back(Point3f(x, y, 0));
                v.points.push_back(Point3f(x + 0.01f, y, 0));
                v.pixelTests.push_back({int32_t(v.points.size() - 2), int32_t(v.points.size() - 1), 10});
            }
        return data;
    };
    struct Case {
        const char* name;
        bool tests;
        bool shownAtDetection; // else the frame shows the picture at the search's pose
        bool startsAtDetection;
    };
    const Case cases[] = {
        {"the frame shows the picture at the detection's pose", true, true, true},
        {"the frame shows the picture at the search's pose", true, false, false},
        {"no pixel tests", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(withTests(c.tests), detected);
        const SE3<float> shown = c.shownAtDetection ? detected : tilted;
        // The picture's plane: its normal and its distance along it, in the camera's frame.
        const Vector<3, float> normal = shown.m_rotation * Vector<3, float>(0, 0, 1);
        const auto dot = [](const Vector<3, float>& a, const Vector<3, float>& b) {
            return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
        };
        const float distance = dot(normal, shown.m_translation);
        const SE3<float> toModel = shown.inverse();
        for (int v = 0; v < 480; ++v)
            for (int u = 0; u < 640; ++u) {
                // The ray of pixel (u, v) meets the picture's plane at model point (x, y).
                const Vector<3, float> ray((float(u) - 319.5f) / 600.0f, (float(v) - 239.5f) / 600.0f, 1.0f);
                const Vector<3, float> X = toModel * ((distance / dot(normal, ray)) * ray);
                const bool on = X[0] >= 0 && X[0] <= 0.2f && X[1] >= 0 && X[1] <= 0.15f;
                h.pixels[size_t(v) * 640 + size_t(u)] = on ? (bright(X[0]) ? 170 : 40) : 90;
            }
        h.matcher->truth = tilted;
        h.update(20, 0.0);
        ASSERT_EQ(h.tracker->state(), Tracker::kTracking);
        // Taken from the detection, the lock is pulled by the tilted matches
        // that lie within 3 px of it, by 1.5 px.
        EXPECT_LT(cornersApart(h.tracker->getPose(), c.startsAtDetection ? detected : tilted),
                  c.startsAtDetection ? 2.0f : 0.5f);
    }
}

// Matches on a band about the picture's middle leave its tilt about that
// band open: the detection's pose explains nearly every one of them as
// closely as the search's pose tilted about it. The lock starts from the
// detection's pose there; matches over the whole picture keep the search's.
TEST(ModelTrackerStates, AFirstLockWhoseMatchesLeaveTheTiltOpenStartsFromTheDetection) {
    const SE3<float> detected = truthPose();
    const Vector<3, float> middle(0.1f, 0.075f, 0);
    const SE3<float> tilted = turnedAboutVertical(detected, middle, 0.25f);
    ASSERT_GT(cornersApart(detected, tilted), 6.0f);
    struct Case {
        float span;
        bool startsAtDetection;
    };
    // Over a tenth of the picture the detection's pose explains all 20, and
    // refined over them it stays where it was. Over 0.8 of it the detection's
    // pose explains 18 of the 20 (the search's, 20), but refined over them it
    // ends at the search's pose: the matches settle the tilt. Over all of it
    // the detection's pose explains 16.
    for (const Case c : {Case{0.1f, true}, Case{0.8f, false}, Case{1.0f, false}}) {
        SCOPED_TRACE(::testing::Message() << "matches over " << c.span << " of the picture");
        Harness h(modelData(0, 0), detected);
        h.matcher->truth = tilted;
        h.matcher->span = c.span;
        h.update(20, 0.0);
        ASSERT_EQ(h.tracker->state(), Tracker::kTracking);
        // The first correction moves the pose a little towards its inliers.
        EXPECT_LT(cornersApart(h.tracker->getPose(), c.startsAtDetection ? detected : tilted), 1.5f);
    }
}

// The picture was found as a pan turned and has moved 12 px since, as the
// camera turned. On this blurred frame a search of the whole frame finds 4 of
// its 20 matches among 30 chance ones; near where it was found, all 20 agree
// on the shift. The first lock takes the detected pose turned by it. Where
// no shift has the support, or the one that has moves the picture off where
// it was found, nothing starts.
TEST(ModelTrackerStates, AFirstLockWhoseSearchFindsTooLittleTakesTheDetectionTurnedByItsMatches) {
    const SE3<float> detected = truthPose();
    const auto turned = [&](float pixels) {
        const numerics::SO3<float> turn = numerics::SO3<float>::exp(Vector<3, float>(0, pixels / 600.0f, 0));
        return SE3<float>(turn, Vector<3, float>(0, 0, 0)) * detected;
    };
    struct Case {
        const char* name;
        unsigned exact;
        float pixels;
        bool starts;
    };
    for (const Case& c :
         {Case{"moved 12 px", 20, 12.0f, true}, Case{"moved 25 px", 20, -25.0f, true},
          Case{"chance matches only", 0, 12.0f, false}, Case{"moved off where it was found", 20, 200.0f, false}}) {
        SCOPED_TRACE(c.name);
        Harness h(modelData(0, 8), detected);
        h.tracker->setDetectionTime(1.0);
        h.matcher->truth = turned(c.pixels);
        h.matcher->anywhere = 4;
        h.matcher->scattered = 30;
        h.update(c.exact, 1.0 + 1.0 / 30);
        if (!c.starts) {
            EXPECT_EQ(h.tracker->state(), Tracker::kNotStarted);
            continue;
        }
        ASSERT_EQ(h.tracker->state(), Tracker::kTracking);
        // The filter starts with the motion since the detection: its first
        // correction, from the detected pose, stops short of the lock's by
        // up to a pixel.
        EXPECT_LT(cornersApart(h.tracker->getPose(), turned(c.pixels)), 1.0f);
    }
}

// A first lock made a frame after the detection, the picture turned 12 px
// since. Its 20 matches lie on the middle 0.3 of the picture, each up to
// 1.5 px off: the search's pose holds the tilt they leave open, up to 10 px
// off at a corner over these 16 patterns, and the detection's pose explains
// none of them. Turned by the shift they agree on, the detection's pose
// explains nearly all of them, closely too, and the lock starts from it.
// Exact matches over the whole picture at a pose tilted 0.25 rad about its
// middle: the turned detection explains 18 of the 20 within 3 px, but 9
// closely against the search's 20, and the search's pose is kept.
TEST(ModelTrackerStates, AFirstLockOnPartOfAPictureThatMovedSinceItsDetectionStartsFromTheDetectionTurned) {
    const auto turned = [](const SE3<float>& pose, float pixels) {
        const numerics::SO3<float> turn = numerics::SO3<float>::exp(Vector<3, float>(0, pixels / 600.0f, 0));
        return SE3<float>(turn, Vector<3, float>(0, 0, 0)) * pose;
    };
    const SE3<float> picture = turned(truthPose(), 12.0f);
    const SE3<float> tilted = turnedAboutVertical(picture, Vector<3, float>(0.1f, 0.075f, 0), 0.25f);
    ASSERT_GT(cornersApart(picture, tilted), 6.0f);
    struct Case {
        const char* name;
        SE3<float> shown;
        float span;
        float noise;
        unsigned patterns;
        bool startsAtDetection;
    };
    for (const Case& c : {Case{"matches on the middle of the picture", picture, 0.3f, 1.5f, 16, true},
                          Case{"exact matches over the whole picture", tilted, 1.0f, 0.0f, 1, false}}) {
        SCOPED_TRACE(c.name);
        for (unsigned seed = 0; seed < c.patterns; ++seed) {
            SCOPED_TRACE(seed);
            Harness h(modelData(0, 0), truthPose());
            h.matcher->truth = c.shown;
            h.matcher->span = c.span;
            h.matcher->noise = c.noise;
            h.matcher->seed = seed;
            h.update(20, 0.0);
            ASSERT_EQ(h.tracker->state(), Tracker::kTracking);
            EXPECT_LT(cornersApart(h.tracker->getPose(), c.startsAtDetection ? picture : tilted), 1.0f);
        }
    }
}

// `pose` moved `pixelsAFrame` frame pixels a frame to the right, `frames`
// frames on.
SE3<float> pannedBy(const SE3<float>& pose, float pixelsAFrame, int frames) {
    SE3<float> moved = pose;
    moved.m_translation[0] += pixelsAFrame * float(frames) * pose.m_translation[2] / 600.0f;
    return moved;
}

// Frames 0 to 7 show 40 matches of `pose` moving `pixelsAFrame` a frame.
void trackEightFramesOf(Harness& h, const SE3<float>& pose, float pixelsAFrame) {
    for (int i = 0; i < 8; ++i) {
        h.matcher->truth = pannedBy(pose, pixelsAFrame, i);
        h.update(40, i / 30.0);
    }
}

// `pose` seen by the camera turned about its vertical axis so that the
// picture's middle moves about `pixelsAFrame` a frame.
SE3<float> turnedBy(const SE3<float>& pose, float pixelsAFrame, int frames) {
    return SE3<float>(numerics::SO3<float>::exp(Vector<3, float>(0, pixelsAFrame * float(frames) / 600.0f, 0)),
                      Vector<3, float>(0, 0, 0)) *
           pose;
}

// The frame's pixels: a textured wall, shifted by `shift` frame pixels.
void paintWall(std::vector<uint8_t>& pixels, const Vector<2, float>& shift) {
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            const float u = float(x) - shift[0], v = float(y) - shift[1];
            const float value = 128.0f + 45.0f * std::sin(0.19f * u + 0.8f * std::sin(0.045f * v)) +
                                45.0f * std::sin(0.23f * v + 0.6f * std::sin(0.037f * u));
            pixels[size_t(y) * 640 + size_t(x)] = uint8_t(std::clamp(value, 0.0f, 255.0f));
        }
}

// Where the picture's middle lies in the frame at `pose`.
Vector<2, float> middleOf(const SE3<float>& pose) {
    const Vector<3, float> q = pose * Vector<3, float>(0.1f, 0.075f, 0);
    return Vector<2, float>(600.0f * q[0] / q[2], 600.0f * q[1] / q[2]);
}

// A picture moves back and forth across the view, up to 25 px a frame, on
// 40 exact matches a frame. The camera turns past it and a textured wall; or
// a hand moves it over that wall, or over a plain one, before a still
// camera. The wall tells a moving camera from a picture that moves alone,
// and the filter follows a picture moving alone as a slide. A plain wall
// tells nothing, and the matches themselves choose: the slide's predictions
// lie nearer them than the turn's, which turns the picture too and lagged it
// by more than 3 px at the corners when the turn was held.
TEST(ModelTrackerStates, APictureMovingAloneBeforeAStillWallIsFollowedAsItSlides) {
    struct Case {
        const char* name;
        bool cameraTurns;
        bool textured;
        bool movesAlone;
        float worstPixels;
    };
    for (const Case& c : {Case{"the camera turns past the wall", true, true, false, 2.0f},
                          Case{"the picture slides over the wall", false, true, true, 2.0f},
                          Case{"the picture slides before a plain wall", false, false, false, 2.0f}}) {
        SCOPED_TRACE(c.name);
        const auto at = [&](int i) {
            const float pixels = 100.0f * std::sin(0.25f * float(i));
            return c.cameraTurns ? turnedBy(truthPose(), pixels, 1) : pannedBy(truthPose(), pixels, 1);
        };
        Harness h(modelData(0, 0));
        float worst = 0.0f;
        for (int i = 0; i < 30; ++i) {
            h.matcher->truth = at(i);
            if (c.textured)
                paintWall(h.pixels, c.cameraTurns ? middleOf(at(i)) - middleOf(at(0)) : Vector<2, float>(0, 0));
            h.update(40, i / 30.0);
            ASSERT_EQ(h.tracker->state(), Tracker::kTracking) << "frame " << i;
            if (i >= 5)
                worst = std::max(worst, cornersApart(h.tracker->getPose(), at(i)));
        }
        std::printf("%s: worst corner %.2f px\n", c.name, worst);
        EXPECT_EQ(h.tracker->pictureMovesAlone(), c.movesAlone);
        EXPECT_LT(worst, c.worstPixels);
    }
}

// As a pan turns, a picture moving 6 px a frame, tracked on 200 matches that
// leave the filter certain of it, moves 15 px back: 21 px from where the
// filter's motion puts it, further than its check allows. The frame is
// measured on the shift that the matches near where the picture was looked
// for agree on, not bridged on the filter's motion (15 px off).
TEST(ModelTrackerStates, APanThatTurnsIsMeasuredOnTheShiftOfItsMatches) {
    Harness h(modelData(0, 8));
    for (int i = 0; i < 8; ++i) {
        h.matcher->truth = pannedBy(truthPose(), 6.0f, i);
        h.update(200, i / 30.0);
    }
    ASSERT_EQ(h.tracker->state(), Tracker::kTracking);
    const SE3<float> turned = pannedBy(pannedBy(truthPose(), 6.0f, 7), -15.0f, 1);
    h.matcher->truth = turned;
    h.update(40, 8 / 30.0);
    EXPECT_TRUE(h.tracker->poseMeasured());
    EXPECT_LT(cornersApart(h.tracker->getPose(), turned), 1.5f);
}

// A picture is tracked for eight frames on a few dozen matches that hold it
// turned 0.2 rad about its vertical middle (as blurred frames' matches can,
// or a lock made off), then a frame shows a hundred matches of it as it is.
// Moving 20 px a frame (blurred), 8 px or at rest (sharper), the filter is
// moved to that frame's fit at once. Where the frame's matches lie about the
// picture's middle, which the turned pose explains as well, the corrections
// bring it there over the frames that follow, if at all.
TEST(ModelTrackerStates, APictureHeldOffByItsMatchesMovesToASharpFramesFit) {
    const Vector<3, float> middle(0.1f, 0.075f, 0);
    struct Case {
        const char* name;
        float pixelsAFrame;
        float span;
        bool movedAtOnce;
    };
    for (const Case& c :
         {Case{"panned 20 px a frame", 20.0f, 1.0f, true}, Case{"at rest", 0.0f, 1.0f, true},
          Case{"panned 8 px a frame", 8.0f, 1.0f, true}, Case{"at rest, matches about the middle", 0.0f, 0.1f, false},
          Case{"panned 8 px a frame, matches about the middle", 8.0f, 0.1f, false}}) {
        SCOPED_TRACE(c.name);
        const auto at = [&](const SE3<float>& pose, int i) { return pannedBy(pose, c.pixelsAFrame, i); };
        const SE3<float> picture = truthPose(), held = turnedAboutVertical(picture, middle, 0.2f);
        ASSERT_GT(cornersApart(picture, held), 6.0f);
        Harness h(modelData(0, 0), held);
        trackEightFramesOf(h, held, c.pixelsAFrame);
        ASSERT_EQ(h.tracker->state(), Tracker::kTracking);
        ASSERT_LT(cornersApart(h.tracker->getPose(), at(held, 7)), 3.0f);
        h.matcher->truth = at(picture, 8);
        h.matcher->span = c.span;
        h.update(100, 8 / 30.0);
        ASSERT_EQ(h.tracker->state(), Tracker::kTracking);
        const float off = cornersApart(h.tracker->getPose(), at(picture, 8));
        std::printf("%s: %.2f px off after the sharp frame\n", c.name, off);
        if (c.movedAtOnce)
            EXPECT_LT(off, 0.5f);
        else
            EXPECT_GT(off, 1.0f);
        for (int i = 9; i < 16; ++i) {
            h.matcher->truth = at(picture, i);
            h.update(100, i / 30.0);
        }
        ASSERT_EQ(h.tracker->state(), Tracker::kTracking);
        if (c.span == 1.0f)
            EXPECT_LT(cornersApart(h.tracker->getPose(), at(picture, 15)), 1.0f);
    }
}

// A picture panned fast is tracked for eight frames on matches that hold it
// turned 0.2 rad about its vertical middle, and then shown as it is by 60
// matches over the whole of it. Only those about its middle lie near where
// the filter expects them, and a frame measured on them alone keeps most of
// the turn. Moving 20 px a frame, the fit on all of the frame's matches,
// unchecked by the filter, measures the frame where the frame's pixel tests
// show the picture there; without pixel tests the checked fit does.
TEST(ModelTrackerStates, AFastPictureIsMeasuredOnTheFitOfAllItsMatches) {
    struct Case {
        const char* name;
        float pixelsAFrame;
        bool tests;
        bool onAllMatches;
    };
    const Case cases[] = {
        {"20 px a frame", 20.0f, true, true},
        {"20 px a frame, no pixel tests", 20.0f, false, false},
    };
    const Vector<3, float> middle(0.1f, 0.075f, 0);
    const SE3<float> picture = truthPose(), held = turnedAboutVertical(picture, middle, 0.2f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto at = [&](const SE3<float>& pose, int i) { return pannedBy(pose, c.pixelsAFrame, i); };
        Harness h(c.tests ? withVerticalPixelTests(false) : modelData(0, 0), held);
        // Brighter down the frame: the tests (lower point brighter) agree
        // wherever the picture stands upright.
        for (size_t i = 0; i < h.pixels.size(); ++i)
            h.pixels[i] = uint8_t(i / 640 / 2);
        trackEightFramesOf(h, held, c.pixelsAFrame);
        ASSERT_EQ(h.tracker->state(), Tracker::kTracking);
        ASSERT_LT(cornersApart(h.tracker->getPose(), at(held, 7)), 3.0f);
        h.matcher->truth = at(picture, 8);
        h.update(60, 8 / 30.0);
        ASSERT_EQ(h.tracker->state(), Tracker::kTracking);
        const size_t inliers = h.tracker->getInliers().size();
        const float off = cornersApart(h.tracker->getPose(), at(picture, 8));
        std::printf("%s: measured on %zu of the 60 matches, %.2f px off\n", c.name, inliers, off);
        if (c.onAllMatches) {
            EXPECT_EQ(inliers, 60u);
            // Measured on the matches near the turned pose: 8.7 px.
            EXPECT_LT(off, 5.0f);
        } else {
            EXPECT_LT(inliers, 60u);
        }
    }
}

TEST(ModelTrackerStates, NotStartedReportsTheIdentity) {
    Harness h(modelData(0, 10));
    h.update(6, 0.0);
    EXPECT_EQ(boost::get<SE3<float>>(h.tracker->getPoseVariant()), SE3<float>());
}

TEST(ModelTrackerStates, AReferenceImageOnlyForFlatModelsAndGyroUpdates) {
    struct Case {
        uint32_t flags;
        bool gyro;
        bool stored;
    };
    for (const Case& c : {Case{0, false, false}, Case{0, true, true}, Case{0x200, true, false}}) {
        Harness h(modelData(c.flags, 0));
        h.update(8, 0.0, c.gyro);
        EXPECT_EQ(h.tracker->hasReferenceImage(), c.stored) << "flags " << c.flags << " gyro " << c.gyro;
    }
}

TEST(ModelTrackerStates, ADifferentFrameSizeDropsTheReference) {
    Harness h(modelData(0, 0));
    h.update(8, 0.0, true);
    ASSERT_TRUE(h.tracker->hasReferenceImage());
    std::vector<uint8_t> small(320 * 240, 90);
    h.matcher->count = 8;
    h.tracker->update(imageprocessing::ViewF<8>({320, 240}, 320, small.data()), nullptr, nullptr, 0.1);
    EXPECT_FALSE(h.tracker->hasReferenceImage());
    EXPECT_TRUE(h.tracker->hasValidPose());
}

TEST(RigidAcquisition, Rules) {
    const SE3<float> last = truthPose();
    auto moved = [&](float dx, float dz) {
        return SE3<float>(last.m_rotation, last.m_translation + Vector<3, float>(dx, 0, dz));
    };
    auto turned = [&](float angle) { return SE3<float>::exp(Vector<6, float>(0, 0, 0, angle, 0, 0)) * last; };
    // Turned about the picture's own x axis: it stays where it was seen.
    auto turnedInPlace = [&](float angle) { return last * SE3<float>::exp(Vector<6, float>(0, 0, 0, angle, 0, 0)); };
    struct Case {
        const char* name;
        int state;
        unsigned inliers;
        SE3<float> found;
        uint32_t flags;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"first: the threshold is enough", 0, 10, last, 0, true},
        {"first: below the threshold", 0, 9, last, 0, false},
        {"first: plausible pose", 0, 10, last, 0x40, true},
        {"first: too close", 0, 10, SE3<float>(last.m_rotation, Vector<3, float>(0, 0, 0.04f)), 0x40, false},
        {"first: turned away", 0, 10, turnedInPlace(0.7f), 0x40, false},
        {"first: turned away, no plausibility asked", 0, 10, turnedInPlace(0.7f), 0, true},
        {"first: turned about the camera, away from where it was detected", 0, 50, turned(0.7f), 0, false},
        {"first: 0.2 units from the detected pose", 0, 50, moved(0.2f, 0), 0, false},
        {"first: near the detected pose", 0, 10, moved(0.05f, 0.02f), 0, true},
        {"lost: 0.2 units away", 2, 50, moved(0.2f, 0), 0, false},
        {"lost: nearby", 2, 50, moved(0.05f, 0.02f), 0, true},
        {"lost: tilted 15 degrees where it was", 2, 50, turnedInPlace(0.26f), 0, true},
        {"lost: tilted 25 degrees where it was", 2, 50, turnedInPlace(0.44f), 0, false},
        {"tracking: tilted 15 degrees, its centre 0.12 units away", 1, 50,
         SE3<float>(turnedInPlace(0.26f).m_rotation,
                    turnedInPlace(0.26f).m_translation + Vector<3, float>(0.12f, 0, 0)),
         0, false},
        {"tracking: 0.2 units away", 1, 50, moved(0, 0.2f), 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(acceptsRigidAcquisition(c.state, c.inliers, c.found, last, modelData(c.flags, 10)), c.accepted)
            << c.name;
    // A lock no frame has tracked since its search: a pose elsewhere replaces
    // it when it meets the first acquisition's rule with twice the count.
    const std::vector<Case> unconfirmed = {
        {"unconfirmed, tracking: 0.2 units away, twice the threshold", 1, 20, moved(0, 0.2f), 0, true},
        {"unconfirmed, lost: 0.2 units away, twice the threshold", 2, 20, moved(0.2f, 0), 0, true},
        {"unconfirmed: 0.2 units away, below twice the threshold", 1, 19, moved(0, 0.2f), 0, false},
        {"unconfirmed: 0.2 units away, turned away", 1, 50,
         SE3<float>(turned(0.7f).m_rotation, last.m_translation + Vector<3, float>(0, 0, 0.2f)), 0x40, false},
        {"unconfirmed: nearby", 1, 5, moved(0.05f, 0.02f), 0, true},
    };
    for (const Case& c : unconfirmed)
        EXPECT_EQ(acceptsRigidAcquisition(c.state, c.inliers, c.found, last, modelData(c.flags, 10), false), c.accepted)
            << c.name;
    // Held nearly edge-on with its near edge 1 cm from the camera: a pose 2 cm nearer puts that edge behind the
    // camera. Nearby by every other rule, it is taken only while the whole picture stays in front.
    const numerics::SO3<float> edgeOn = numerics::SO3<float>::exp(Vector<3, float>(1.4f, 0, 0));
    const SE3<float> close(edgeOn, Vector<3, float>(-0.1f, -0.05f, 0.01f));
    const auto nearer = [&](float dz) { return SE3<float>(edgeOn, close.m_translation + Vector<3, float>(0, 0, -dz)); };
    for (const int state : {1, 2}) {
        EXPECT_TRUE(acceptsRigidAcquisition(state, 50, nearer(0.005f), close, modelData(0, 10))) << "state " << state;
        EXPECT_FALSE(acceptsRigidAcquisition(state, 50, nearer(0.02f), close, modelData(0, 10))) << "state " << state;
    }
    EXPECT_TRUE(boxInFrontOfCamera(nearer(0.005f), modelData(0, 10)));
    EXPECT_FALSE(boxInFrontOfCamera(nearer(0.02f), modelData(0, 10)));
    EXPECT_FALSE(boxInFrontOfCamera(SE3<float>(edgeOn, Vector<3, float>(0, 0, -1.0f)), modelData(0, 10)));
}

} // namespace
} // namespace orvanta::vision::tracking
