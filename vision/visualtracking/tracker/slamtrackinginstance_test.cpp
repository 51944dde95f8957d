// A tracking instance following a SLAM model: the scene leaves view, the
// tracker reports no valid pose and keeps its last one, and the instance is
// dropped on the first frame more than half a second after the last valid
// pose. The camera clock runs near 1e6 s, as device clocks do.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "vision/visualtracking/posetracker/slammodeltracker.h"
#include "vision/visualtracking/testsupport/slamtestscene.h"
#include "vision/visualtracking/tracker/trackinginstance.h"

namespace orvanta::vision::tracking {
namespace {

using numerics::SE3;
using testsupport::SlamTestScene;

constexpr double kDegree = M_PI / 180.0;

class SlamVisualModel : public VisualTrackingModel {
public:
    explicit SlamVisualModel(std::shared_ptr<SlamTrackableModel> model)
        : VisualTrackingModel(nullptr), m_model(std::move(model)) {}
    std::shared_ptr<const TrackableModel> getTrackableModel() const override { return m_model; }

private:
    std::shared_ptr<SlamTrackableModel> m_model;
};

TEST(SlamTrackingInstance, DroppedHalfASecondAfterTheSceneLeavesView) {
    const SlamTestScene scene;
    std::vector<SE3<float>> keyFrames;
    for (int i = 0; i < 8; ++i)
        keyFrames.push_back(scene.orbitPose((15.0 + 60.0 * i / 7) * kDegree, 1.8, (i % 2 ? 5.0 : -5.0) * kDegree));
    auto model = std::make_shared<SlamVisualModel>(scene.buildModel(keyFrames));
    auto orbit = [&](double t) { return scene.orbitPose((30.0 + 20.0 * t) * kDegree, 1.8); };
    // The camera turned about its own centre, away from the scene.
    auto turned = [](const SE3<float>& pose, double yaw) {
        const float c = float(std::cos(yaw)), s = float(std::sin(yaw));
        const numerics::SO3<float> r(numerics::Matrix<3, 3, float>(c, 0, s, 0, 1, 0, -s, 0, c));
        return SE3<float>(r, numerics::Vector<3, float>(0.f, 0.f, 0.f)) * pose;
    };

    const double clock = 1.0e6;
    TrackingInstance instance(SlamTestScene::camera(), DetectionResult(0, model, PoseVariant(orbit(0.0)), 50, 1.0f), 0);
    auto& tracker = dynamic_cast<slammvr::SlamModelTracker&>(instance.modelTracker());

    double lastValid = -1, droppedAt = -1;
    SE3<float> lastPose;
    for (int frame = 0; frame < 45 && instance.alive(); ++frame) {
        const double t = frame / 30.0;
        // In view for 0.3 s, then a pan of 100 degrees within 0.2 s.
        const SE3<float> truth =
            t < 0.3 ? orbit(t) : turned(orbit(0.3), std::min(1.0, (t - 0.3) / 0.2) * 100 * kDegree);
        const auto picture = scene.render(truth, 2.0, uint32_t(frame + 1));
        Frame f;
        f.width = picture.width;
        f.height = picture.height;
        f.stride = picture.width;
        f.monoBytes = picture.pixels.data();
        instance.setImage(f, clock + t);
        instance.update(clock + t);
        if (tracker.hasValidPose()) {
            ASSERT_TRUE(lastValid < 0 || t - lastValid < 0.05) << "valid again at " << t;
            lastValid = t;
            lastPose = tracker.pose();
            if (t < 0.3) {
                EXPECT_LT(testsupport::rotationErrorDegrees(lastPose, truth), 1.0) << t;
            }
        } else {
            EXPECT_EQ(std::memcmp(&lastPose, &tracker.pose(), sizeof(lastPose)), 0) << t;
        }
        if (!instance.alive())
            droppedAt = t;
    }
    ASSERT_GE(lastValid, 0.25);
    ASSERT_GT(droppedAt, 0) << "never dropped";
    EXPECT_GT(droppedAt - lastValid, 0.5);
    EXPECT_LT(droppedAt - lastValid, 0.5 + 1.5 / 30.0);
}

} // namespace
} // namespace orvanta::vision::tracking
