// The GL views' cost per frame: the read-back of a 640 x 480 frame buffer into the picture a view shows (GL read,
// rows turned upright, handed to the main thread), and a whole screenshot (the engine's scene drawn, then read).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "Kit/shared/LMTracker/Tracker/tracker.h"
#include "Kit/shared/LMTracker/Views/openglview.h"
#include "platform/foundation/runloop.h"

namespace {

struct Setup {
    Setup() {
        setenv("ALSOFT_DRIVERS", "null", 0);
        char pattern[] = "/tmp/lumora-bench-XXXXXX";
        dir = mkdtemp(pattern);
        tracker = std::make_unique<Tracker>(dir, false);
        view = std::make_shared<OpenGLView>(platform::ui::Rect{0, 0, 640, 480});
        view->setTracker(tracker.get());
    }
    ~Setup() {
        view->setTracker(nullptr);
        view.reset();
        tracker.reset();
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    std::unique_ptr<Tracker> tracker;
    std::shared_ptr<OpenGLView> view;
};

void BM_ReadBackToShownPicture(benchmark::State& state) {
    Setup setup;
    if (!setup.tracker->graphicsContext()) {
        state.SkipWithError("no GL context");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(setup.view->presentFrameBuffer());
        // The picture reaches the view on the main thread.
        while (platform::RunLoop::main()->runOnce(0)) {
        }
    }
}
BENCHMARK(BM_ReadBackToShownPicture)->Unit(benchmark::kMillisecond);

void BM_Screenshot(benchmark::State& state) {
    Setup setup;
    if (!setup.tracker->graphicsContext()) {
        state.SkipWithError("no GL context");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(setup.view->getNextFrame());
}
BENCHMARK(BM_Screenshot)->Unit(benchmark::kMillisecond);

} // namespace
