/*
 * Checks when an instance runs its tracker, which motion samples it passes on, what it logs and
 * when it gives up. A scripted tracker stands in for the real one: each test sets the validity it
 * should report, steps the instance through chosen times and looks at the recorded calls, the log
 * or whether the instance is alive. No real tracking takes place, so the blank picture is enough.
 */
#include "vision/visualtracking/tracker/trackinginstance.h"

#include <gtest/gtest.h>

#include <vector>

#include "vision/graphics/render/rendertestsupport.h"
#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/matching/visualtrackingmodel.h"

namespace orvanta::vision::tracking {
namespace {

using graphics::render::testing::LogCapture;

// Answers hasValidPose from a script and records what update received.
class ScriptedTracker : public ModelTracker {
public:
    // Keeps only whether a gyro sample came, since the pointer refers to the instance's own
    // member, which later samples overwrite.
    void update(const imageprocessing::ViewF<8>&, const numerics::Vector<3>* gyro, const numerics::Vector<3>*,
                double time) override {
        times.push_back(time);
        gyros.push_back(gyro != nullptr);
    }
    bool hasValidPose() const override { return valid; }
    PoseVariant getPoseVariant() override { return PoseVariant(); }
    const std::vector<WorldImageCorrespondence>& getInliers() const override { return inliers; }
    std::vector<PointFeatureMatch> getCombinedMatches() const override { return {}; }

    bool valid = true;
    std::vector<double> times;
    std::vector<bool> gyros;
    std::vector<WorldImageCorrespondence> inliers;
};

// Member order matters: the frame points into the pixels, and the instance is built with the
// tracker, so each must be declared after what it uses.
struct Fixture {
    std::vector<uint8_t> pixels = std::vector<uint8_t>(64 * 48, 0);
    Frame frame{64, 48, 64, pixels.data(), nullptr, 0};
    std::shared_ptr<ScriptedTracker> tracker = std::make_shared<ScriptedTracker>();
    TrackingInstance instance;
    Fixture() : instance(detection(), tracker) {}
    static DetectionResult detection() {
        DetectionResult result;
        result.model = std::make_shared<VisualTrackingModel>(std::make_shared<ModelMetaData>());
        return result;
    }
    void step(double time, bool valid) {
        instance.setImage(frame, time);
        // Set before the update, which asks for the validity right after running the tracker.
        tracker->valid = valid;
        instance.update(time);
    }
};

TEST(TrackingInstance, WaitsForItsFirstFrameAndTracksEachFrameOnce) {
    Fixture f;
    // No image is set yet, so this returns before the tracker and leaves the last update time
    // alone.
    f.instance.update(1.0);
    EXPECT_TRUE(f.tracker->times.empty());
    f.instance.setImage(f.frame, 5.0);
    f.instance.update(5.0);
    f.instance.update(5.1); // the frame is not older than the last update
    f.instance.update(5.2); // now it is
    EXPECT_EQ(f.tracker->times, (std::vector<double>{5.0, 5.1}));
}

// In the first case 10.0 + 0.5 is not below 10.5, so the instance lives; the second adds a frame
// at 10.51 and loses it. In the last, the valid pose at 10.45 moves the limit to 10.95, so 10.9 is
// still in time, though it would be too late counted from 10.0.
TEST(TrackingInstance, LostAfterHalfASecondWithoutAValidPose) {
    struct Case {
        std::vector<std::pair<double, bool>> steps;
        bool aliveAfter;
    };
    const Case cases[] = {
        {{{10.0, true}, {10.2, false}, {10.5, false}}, true},
        {{{10.0, true}, {10.2, false}, {10.5, false}, {10.51, false}}, false},
        {{{10.0, false}}, false}, // the first tracked frame decides at once
        {{{10.0, true}, {10.4, false}, {10.45, true}, {10.9, false}}, true},
    };
    for (const Case& c : cases) {
        Fixture f;
        for (const auto& [time, valid] : c.steps)
            f.step(time, valid);
        EXPECT_EQ(f.instance.alive(), c.aliveAfter) << c.steps.size();
    }
}

TEST(TrackingInstance, LogsTheInvalidPoseCounter) {
    Fixture f;
    LogCapture log(visualTrackingLogger, LOG_DEBUG);
    f.step(1.0, true);
    // The counter reads 0 to 20 when these 21 frames are logged: 0 gives the starting message, 10
    // and 20 give one number message each, and the rest are silent.
    for (int i = 0; i < 21; ++i)
        f.step(1.0 + 0.01 * (i + 1), false);
    f.step(1.3, true);
    EXPECT_EQ(log.count("No valid pose, starting invalid pose counter"), 1);
    EXPECT_EQ(log.count("Number of invalid poses:10"), 1);
    EXPECT_EQ(log.count("Number of invalid poses:20"), 1);
    EXPECT_EQ(log.count("Found a valid pose, resetting invalid pose counter"), 1);
    // The last valid pose was at 1.3, so the limit is 1.8 and this single invalid frame is enough
    // to drop the instance.
    f.step(1.9, false);
    EXPECT_EQ(log.count("No valid pose found in 0.5 seconds - dropping active world"), 1);
    EXPECT_FALSE(f.instance.alive());
}

TEST(TrackingInstance, GyroSamplesOlderThanTheLastUpdateAreNotPassed) {
    Fixture f;
    const double rate[3] = {0.1, 0.2, 0.3};
    f.instance.setGyro(rate, 2.0);
    f.step(2.0, true); // the sample's time is the frame's
    f.step(2.1, true); // same time as the last update: passed
    f.step(2.2, true); // older than the last update: not passed
    // A newer sample, not older than the update at 2.2, is passed on again.
    f.instance.setGyro(rate, 2.3);
    f.step(2.3, true);
    EXPECT_EQ(f.tracker->gyros, (std::vector<bool>{true, true, false, true}));
}

} // namespace
} // namespace orvanta::vision::tracking
