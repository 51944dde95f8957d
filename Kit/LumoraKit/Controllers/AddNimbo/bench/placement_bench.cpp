// Gesture to drawn frame on the placement step's path: a finger's move on the tracking view goes through the
// recogniser and the placer to the engine, which then updates, draws the trained picture with the moved overlay and
// reads the frame back into the picture the view shows. Aim: at most 33 ms (a frame at 30 fps). Built with
// everything, run by hand (build/Kit/LumoraKit/Controllers/AddNimbo/placement_bench).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "Kit/LumoraKit/Controllers/AddNimbo/lmaugmentationplacer.h"
#include "Kit/LumoraKit/Controllers/AddNimbo/lmplacementtracker.h"
#include "Kit/shared/LMTracker/Tracker/tracker.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "Kit/shared/LMTracker/Views/openglview.h"
#include "platform/foundation/runloop.h"
#include "platform/ui/window.h"
#include "tools/contentservice/seed.h"
#include "tools/modelbuilder/trainer.h"

namespace {

using platform::ui::Point;
using platform::ui::TouchPhase;

// The engine with a picture trained from a camera frame and an image overlay placed on it, drawn into one GL view;
// the placement step's tracking view and placer on a window for the touches.
struct PlacedOverlay {
    PlacedOverlay() {
        setenv("ALSOFT_DRIVERS", "null", 0);
        char pattern[] = "/tmp/lumora-placement-bench-XXXXXX";
        dir = mkdtemp(pattern);
        tracker = std::make_shared<Tracker>(dir, false);
        if (!tracker->graphicsContext())
            return;
        tracker->setScreenBufferSize(640, 480);
        tracker->setupGlCameraWithScreenSizeWithCameraSize(640, 480, 640, 480);
        view = std::make_shared<OpenGLView>(platform::ui::Rect{0, 0, 640, 480});
        view->setTracker(tracker.get());

        // The camera frame: a picture straight on in a textured surround.
        const auto picture = lumora::tools::makeTestPicture(320, 240, 7);
        const auto background = lumora::tools::makeTestPicture(640, 480, 99);
        const auto frame = lumora::tools::renderView(picture, lumora::tools::PlaneHomography::translation(160, 120), 640,
                                                     480, 128, &background);
        TrackerImage grey{640, 480, 8, 640, false, frame.pixels};
        TrackerImage colour{640, 480, 32, 640 * 4, false, {}};
        for (auto v : frame.pixels)
            colour.pixels.insert(colour.pixels.end(), {v, v, v, 255});
        tracker->setTrainingCropRect({150, 110, 340, 260});
        tracker->setupFixedPoseGreyImageDeviceOrientationUseDefaultPoseDrawTraining(colour, grey, 1, false, true);

        LKOverlay overlay;
        overlay.uuid = "bench-overlay";
        overlay.revisionId = "1";
        overlay.augType = kLMAugTypeImage;
        overlay.width = 192;
        overlay.height = 144;
        overlay.noPreload = true;
        tracker->addOverlay(overlay);
        tracker->insertDataForOverlayWithRevisionTarred(
            lumora::contentservice::encodePng(192, 144, 3, lumora::contentservice::overlayPicture(192, 144, 1)),
            "bench-overlay", "1", false);

        window = std::make_shared<platform::ui::Window>(platform::ui::Rect{0, 0, 320, 568});
        trackingView = std::make_shared<LMTrackingView>(platform::ui::Rect{0, 0, 548, 320});
        trackingView->setTransform(platform::ui::AffineTransform::rotation(static_cast<float>(M_PI / 2)));
        trackingView->setCenter({160, 284});
        window->addSubview(trackingView);
        placer = std::make_unique<LMAugmentationPlacer>(std::make_shared<LMBridgePlacementTracker>(tracker), trackingView);
        auto shared = std::make_shared<LKOverlay>(overlay);
        placer->setupTrackerWithAccessoryWithPitchAllowUsePreviewAnchors(shared, 0, false);
        // The overlay loads on a thread of its own; it is placed once it has anchors.
        for (int i = 0; i < 500 && !placed; ++i) {
            drawFrame();
            placed = !LMBridgePlacementTracker(tracker).getFixedAugmentationAnchorPointsServerUnits().empty();
            if (!placed)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~PlacedOverlay() {
        placer.reset();
        if (trackingView)
            trackingView->close();
        if (view)
            view->setTracker(nullptr);
        view.reset();
        tracker.reset();
        std::filesystem::remove_all(dir);
    }
    // One step of the tracking view's loop: the engine updated, the frame drawn and shown.
    void drawFrame() {
        tracker->updateState();
        view->drawWithViewNumber(0);
        view->presentFrameBuffer();
        while (platform::RunLoop::main()->runOnce(0)) {
        }
    }

    std::string dir;
    std::shared_ptr<Tracker> tracker;
    std::shared_ptr<OpenGLView> view;
    std::shared_ptr<platform::ui::Window> window;
    std::shared_ptr<LMTrackingView> trackingView;
    std::unique_ptr<LMAugmentationPlacer> placer;
    bool placed = false;
};

void BM_PanToDrawnFrame(benchmark::State& state) {
    PlacedOverlay setup;
    if (!setup.tracker->graphicsContext() || !setup.placed) {
        state.SkipWithError(setup.placed ? "no GL context" : "the overlay was not placed");
        return;
    }
    double t = 1;
    const Point start{160, 284};
    setup.window->sendTouch(TouchPhase::Began, start, t, 0);
    setup.window->sendTouch(TouchPhase::Moved, {start.x + 12, start.y}, t += 0.033, 0);
    int step = 0;
    for (auto _ : state) {
        // Back and forth by 20 points, so that the overlay stays on the picture.
        const float dx = 12 + 20 * std::sin(0.3f * float(++step));
        setup.window->sendTouch(TouchPhase::Moved, {start.x + dx, start.y + dx / 2}, t += 0.033, 0);
        setup.drawFrame();
    }
    setup.window->sendTouch(TouchPhase::Ended, start, t += 0.033, 0);
}
BENCHMARK(BM_PanToDrawnFrame)->Unit(benchmark::kMillisecond);

void BM_PinchToDrawnFrame(benchmark::State& state) {
    PlacedOverlay setup;
    if (!setup.tracker->graphicsContext() || !setup.placed) {
        state.SkipWithError(setup.placed ? "no GL context" : "the overlay was not placed");
        return;
    }
    double t = 1;
    const Point centre{160, 284};
    setup.window->sendTouch(TouchPhase::Began, {centre.x - 30, centre.y}, t, 0);
    setup.window->sendTouch(TouchPhase::Began, {centre.x + 30, centre.y}, t += 0.01, 1);
    int step = 0;
    for (auto _ : state) {
        const float half = 36 + 10 * std::sin(0.3f * float(++step));
        setup.window->sendTouch(TouchPhase::Moved, {centre.x - half, centre.y}, t += 0.033, 0);
        setup.window->sendTouch(TouchPhase::Moved, {centre.x + half, centre.y}, t += 0.001, 1);
        setup.drawFrame();
    }
    setup.window->sendTouch(TouchPhase::Ended, {centre.x + 30, centre.y}, t += 0.033, 1);
    setup.window->sendTouch(TouchPhase::Ended, {centre.x - 30, centre.y}, t += 0.033, 0);
}
BENCHMARK(BM_PinchToDrawnFrame)->Unit(benchmark::kMillisecond);

} // namespace
