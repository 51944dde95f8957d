// A hint bubble shown: made from its text, put at its anchor in a window, popped in on the clock and drawn once
// (plain-text bodies: a page's own loading is the web process's time). Also the camera screen's four disclosure
// bubbles shown and hidden by the manager. Run by hand:
//     build/Kit/LumoraKit/Controllers/Hints/hints_bench

#include <benchmark/benchmark.h>

#include "Kit/LumoraKit/Controllers/Hints/lmhintbubblemanager.h"
#include "Kit/LumoraKit/Controllers/Hints/testsupport/hintscreen.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "platform/foundation/clock.h"

using namespace platform::ui;

namespace {

struct OnManualClock {
    OnManualClock() {
        useDrawnKitResources();
        platform::Clock::setCurrent(clock);
    }
    ~OnManualClock() {
        LMWindow::cleanupDefaultWindow();
        platform::Clock::setCurrent(nullptr);
    }
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
};

// Made, shown (pop-in run to its end) and drawn, then taken away again.
template <class Make>
void showBubble(benchmark::State& state, Make make) {
    OnManualClock on;
    auto window = std::make_shared<LMWindow>(Rect(0, 0, 320, 568));
    for (auto _ : state) {
        std::shared_ptr<LMHintBubble> bubble = make();
        bubble->showAtPointInView({160, 300}, window.get());
        on.clock->advance(0.25);
        auto picture = window->snapshot();
        benchmark::DoNotOptimize(picture);
        bubble->dismiss(false);
    }
}

void BM_DisclosureBubbleShown(benchmark::State& state) {
    showBubble(state, [] {
        return LMHintDisclosureBubble::disclosureBubbleWithOrientationTitleWidthUserInfoDelegate(4, "Menu", 200);
    });
}
BENCHMARK(BM_DisclosureBubbleShown)->Unit(benchmark::kMillisecond);

void BM_FullBubbleShown(benchmark::State& state) {
    showBubble(state, [] {
        return LMHintBubble::hintBubbleWithOrientationTitleTextWidthUserInfoDelegate(
            4, "Menu", "Explore content, create your own Nimbos and manage your profile", 200);
    });
}
BENCHMARK(BM_FullBubbleShown)->Unit(benchmark::kMillisecond);

// The help button's work: four disclosure bubbles made and shown (and the three full bubbles made the first time),
// then hidden.
void BM_ManagerShowsAndHidesTheCameraScreensHints(benchmark::State& state) {
    OnManualClock on;
    auto screen = makeHintScreen();
    for (auto _ : state) {
        screen->manager->showHintBubbles();
        on.clock->advance(0.25);
        screen->manager->hideHintBubbles();
        on.clock->advance(0.25);
    }
}
BENCHMARK(BM_ManagerShowsAndHidesTheCameraScreensHints)->Unit(benchmark::kMillisecond);

} // namespace
