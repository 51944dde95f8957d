// Trigger geometry and the game tracker: locating a picture's rectangle in a
// 1280 x 960 photograph, and one game-tracker update on a 640 x 480 frame
// on the processor and through the GL thread.

#include <benchmark/benchmark.h>

#include <memory>

#include "platform/gl/glthread.h"
#include "vision/visualtracking/building/gametracker.h"
#include "vision/visualtracking/building/glscheduler.h"
#include "vision/visualtracking/testsupport/planetestscene.h"
#include "vision/visualtracking/locaterect/locaterect.h"
#include "vision/visualtracking/testsupport/rectscenes.h"

namespace {

using namespace orvanta::vision::tracking;

// Argument 0 hands locateRect the grey view of the scene, 1 the RGBA view. The scene is rendered
// once before the loop, so only the search is timed, and both arguments work on the same seed and
// geometry.
void BM_LocateRect1280(benchmark::State& state) {
    testsupport::RectSceneSpec spec;
    spec.width = 1280;
    spec.height = 960;
    spec.fill = 0.35;
    spec.tiltDegrees = 30;
    spec.rotationDegrees = 2;
    spec.blurSigma = 1.0;
    spec.seed = 77;
    const testsupport::RectScene scene = testsupport::renderRectScene(spec);
    const bool colour = state.range(0) != 0;
    std::vector<RectCorner> corners;
    orvanta::numerics::SE3<double> pose;
    for (auto _ : state) {
        const int found =
            locateRect(colour ? scene.rgbaView() : scene.greyView(), scene.box, scene.camera, corners, pose);
        if (!found)
            state.SkipWithError("no rectangle");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_LocateRect1280)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// state.range(0): 0 rectifies on the processor, 1 on the GPU (GL thread).
void BM_GameTrackerUpdate(benchmark::State& state) {
    // Declared before the scheduler, which holds a reference to it: locals are destroyed in
    // reverse order, so the scheduler goes first. With argument 0 both stay null and the tracker
    // gets a null scheduler.
    std::unique_ptr<platform::gl::GLThread> thread;
    std::unique_ptr<GLScheduler> scheduler;
    if (state.range(0) != 0) {
        try {
            // A machine without a usable GL context reports this case as skipped with the
            // exception's text, and the processor case still runs.
            thread = std::make_unique<platform::gl::GLThread>("BenchGL");
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        scheduler = std::make_unique<GLScheduler>(*thread);
    }
    const orvanta::numerics::SE3<double> pose = testsupport::planePose(0.3);
    const auto frame = testsupport::renderPlaneFrame(
        pose, testsupport::testCamera(), 1.0, 0.75,
        [](double x, double y) {
            // Luma varies with the product of the plane coordinates, for example 100 + 80 x 0.5 x
            // 0.5 = 120 at (0.5, 0.5), while chroma stays constant.
            return testsupport::YCbCr{100 + 80 * x * y, 150, 100};
        },
        testsupport::YCbCr{40, 128, 128}, 2, 1);
    const auto corners = testsupport::planeCorners();
    const orvanta::numerics::Vector<3, double>* geometry = corners.data();
    GameTracker tracker(scheduler.get(), testsupport::testCamera());
    tracker.setupPlane(pose, geometry, {}, frame.luma(), frame.chroma(), frame.width, frame.height, frame.stride);
    tracker.setCurrentFrame(frame.luma(), frame.chroma(), frame.width, frame.height, frame.stride);
    // Runs the countdown out before timing, so that the loop below measures only updates made
    // after it has reached 0. Pose and frame stay the same throughout.
    while (tracker.countdown() > 0)
        tracker.update(pose, geometry);
    for (auto _ : state)
        tracker.update(pose, geometry);
    // Checked after the loop to keep it out of the timing; without a result the figures are
    // replaced by an error.
    if (!tracker.hasResult())
        state.SkipWithError("no mask");
}
BENCHMARK(BM_GameTrackerUpdate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
