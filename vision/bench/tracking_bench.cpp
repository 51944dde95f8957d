// One frame-to-frame tracking step (ModelTracker::update) per 640 x 480 frame
// for 1, 4 and 20 followed pictures. Every tracker follows the same trained
// picture (240 pixels wide, turning at 45 degrees a second), so each does the
// work of one picture. Trackers either share nothing or, as the visual
// tracker's instances do, share the frame's pyramid and key points.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "vision/visualtracking/posetracker/modeltrackerfactory.h"
#include "vision/visualtracking/testsupport/detectiontestscenes.h"
#include "vision/visualtracking/testsupport/sequencerenderer.h"

namespace {

namespace vt = orvanta::vision::tracking;
using lumora::tools::GreyPicture;

const vt::Camera kCamera{600, 600, 319.5, 239.5};
constexpr double kUnitsPerPixel = 0.2 / 320;
constexpr double kFps = 30;

struct Sequence {
    GreyPicture picture = lumora::tools::makeTestPicture(320, 240, 7);
    std::shared_ptr<vt::WorldModelHIP> model =
        vt::testsupport::loadPictureModel(vt::testsupport::trainPictureModel(picture, false, kUnitsPerPixel));
    vt::testsupport::SequenceRenderer renderer{picture, lumora::tools::makeTestPicture(640, 480, 99), kCamera,
                                               kUnitsPerPixel};
    std::vector<vt::testsupport::SequenceFrame> frames;

    Sequence() {
        const double depth = renderer.depthForWidth(240);
        // Forward then back, so that the frames can be replayed in a loop.
        auto motion = [&](double t) {
            const double angle = t < 1 ? t : 2 - t;
            return renderer.centrePose(vt::testsupport::spinTilt(M_PI / 4 * angle, 0.2),
                                       orvanta::numerics::Vector<3, float>(0, 0, float(depth)));
        };
        for (unsigned i = 0; i < 60; ++i)
            frames.push_back(renderer.render(motion, i, kFps, vt::testsupport::RenderOptions{}));
    }
};

const Sequence& sequence() {
    static const Sequence s;
    return s;
}

void BM_TrackingUpdate(benchmark::State& state) {
    const Sequence& s = sequence();
    const int pictures = int(state.range(0));
    const bool shared = state.range(1) != 0;
    vt::SharedFramePyramid sharedFrame;
    std::vector<std::shared_ptr<vt::ModelTracker>> trackers;
    for (int i = 0; i < pictures; ++i)
        trackers.push_back(
            vt::createModelTracker(s.model->getTrackableModel(), kCamera, vt::PoseVariant(s.frames[0].pose), 1, 0));
    // The first update searches the whole model; time the tracking steps.
    size_t index = 0;
    double time = 0;
    auto step = [&] {
        const vt::testsupport::SequenceFrame& frame = s.frames[index];
        if (shared) {
            sharedFrame.bind(frame.image.view(), time);
            for (auto& tracker : trackers)
                tracker->updateInSharedFrame(sharedFrame, &frame.gyro, nullptr, time);
        } else {
            for (auto& tracker : trackers)
                tracker->update(frame.image.view(), &frame.gyro, nullptr, time);
        }
        index = (index + 1) % s.frames.size();
        time += 1 / kFps;
    };
    step();
    int valid = 0, updates = 0;
    for (auto _ : state) {
        step();
        for (auto& tracker : trackers)
            valid += tracker->hasValidPose();
        updates += pictures;
    }
    state.counters["valid"] = double(valid) / std::max(1, updates);
    // Seconds of one picture's update.
    state.counters["per picture"] = benchmark::Counter(double(pictures), benchmark::Counter::kIsIterationInvariantRate |
                                                                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_TrackingUpdate)
    ->ArgNames({"pictures", "shared"})
    ->ArgsProduct({{1, 4, 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

} // namespace
