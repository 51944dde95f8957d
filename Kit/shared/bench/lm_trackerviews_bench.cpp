// The GL views' cost per frame: the read-back of a 640 x 480 frame buffer into the picture a view shows (GL read,
// rows turned upright, handed to the main thread), and a whole screenshot (the engine's scene drawn, then read).

#include <benchmark/benchmark.h>

#include "Kit/shared/bench/benchtrackerview.h"
#include "platform/foundation/runloop.h"

namespace {

using Setup = BenchTrackerView;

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
