// The camera screen's picture per frame: a new camera frame into the preview (NV12 to RGB), one step of the tracking
// view (the engine's update and the drawing of its GL view, read back), and the screen's landscape tree drawn turned
// into the portrait screen. Run by hand: build/Kit/LumoraKit/Controllers/Camera/cameraviews_bench.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "Kit/shared/LMTracker/Tracker/tracker.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "platform/foundation/runloop.h"
#include "platform/media/capturesession.h"
#include "platform/ui/camera/camerapreviewview.h"
#include "platform/ui/controls.h"

using namespace platform::ui;

namespace {

platform::media::SampleBufferRef frame(int level, double time) {
    auto pixels = std::make_shared<platform::media::PixelBuffer>(640, 480);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            pixels->baseAddressOfPlane(0)[y * pixels->bytesPerRowOfPlane(0) + x] = static_cast<std::uint8_t>((x + y + level) & 0xff);
    std::fill(pixels->baseAddressOfPlane(1), pixels->baseAddressOfPlane(1) + pixels->bytesPerRowOfPlane(1) * pixels->heightOfPlane(1), 128);
    return platform::media::SampleBuffer::videoSample(pixels, time);
}

struct CameraScreen {
    CameraScreen() {
        setenv("ALSOFT_DRIVERS", "null", 0);
        char pattern[] = "/tmp/lumora-camviews-bench-XXXXXX";
        dir = mkdtemp(pattern);
        tracker = std::make_unique<Tracker>(dir, false);
        root = std::make_shared<View>(Rect{0, 0, 320, 568});
        visual = std::make_shared<View>(Rect{0, 0, 568, 320});
        visual->setTransform(LMTrackingView::transformForInterfaceOrientation(1));
        visual->setCenter({160, 284});
        root->addSubview(visual);
        preview = std::make_shared<CameraPreviewView>(nullptr, visual->bounds());
        visual->addSubview(preview);
        LMTrackingView::Options options;
        options.lowPowered = true; // steps run when asked, on this thread
        tracking = std::make_shared<LMTrackingView>(visual->bounds(), options);
        visual->addSubview(tracking);
        tracking->setTracker(tracker.get());
        root->layoutIfNeeded();
        frames[0] = frame(0, 0);
        frames[1] = frame(40, 0.033);
    }
    ~CameraScreen() {
        tracking->close();
        tracking->setTracker(nullptr);
        tracking.reset();
        tracker.reset();
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    std::unique_ptr<Tracker> tracker;
    std::shared_ptr<View> root, visual;
    std::shared_ptr<CameraPreviewView> preview;
    std::shared_ptr<LMTrackingView> tracking;
    platform::media::SampleBufferRef frames[2];
};

void BM_PreviewUpdate(benchmark::State& state) {
    CameraScreen screen;
    int i = 0;
    for (auto _ : state) {
        screen.preview->enqueueSampleBuffer(screen.frames[i++ & 1]);
        benchmark::DoNotOptimize(screen.preview->updatePicture());
    }
}
BENCHMARK(BM_PreviewUpdate)->Unit(benchmark::kMillisecond);

void BM_TrackingViewStep(benchmark::State& state) {
    CameraScreen screen;
    for (auto _ : state) {
        screen.tracking->update();
        platform::RunLoop::main()->runOnce(0); // the step's showing and hiding, on main
    }
}
BENCHMARK(BM_TrackingViewStep)->Unit(benchmark::kMillisecond);

// What the screen costs per camera frame: the preview updated, the tracking view stepped, the whole tree drawn. With
// nothing tracked the engine draws nothing into its GL view; the step is its update and the main thread's share.
void BM_ScreenFrame(benchmark::State& state) {
    CameraScreen screen;
    ImageContext context({320, 568}, true, 1);
    int i = 0;
    for (auto _ : state) {
        screen.preview->enqueueSampleBuffer(screen.frames[i++ & 1]);
        screen.preview->updatePicture();
        screen.tracking->update();
        platform::RunLoop::main()->runOnce(0);
        screen.root->renderInContext(context.context());
    }
}
BENCHMARK(BM_ScreenFrame)->Unit(benchmark::kMillisecond);

} // namespace
