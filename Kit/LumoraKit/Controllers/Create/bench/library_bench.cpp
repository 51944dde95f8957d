// The overlay library headless: one frame of its grid of 300 overlays (each with a thumbnail) scrolling, that is
// the move by 7 points plus the whole screen drawn.

#include <benchmark/benchmark.h>

#include "Kit/LumoraKit/Controllers/Create/lmaccessoriesviewcontroller.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmoverlayactions.h"
#include "platform/ui/graphics.h"

using namespace platform::ui;

namespace {

// Feeds a library controller by hand and times how it scrolls and draws. The starter hook catches
// the fetch that the controller starts on appearing, and the overlays made here are passed back as
// that fetch's result. Everything before the loop is untimed setup, so an iteration costs one
// offset change and one render into the same image context.
void BM_LibraryGrid300ScrollFrame(benchmark::State& state) {
    useDrawnKitResources();
    std::shared_ptr<LKAction> fetch;
    auto library = std::make_shared<LMAccessoriesViewController>();
    library->actionStarter = [&fetch](const std::shared_ptr<LKAction>& action) {
        if (!fetch && std::dynamic_pointer_cast<LMGetAccessoriesAction>(action))
            fetch = action;
        return action;
    };
    library->viewWillAppear(false);
    std::vector<std::shared_ptr<LKOverlay>> overlays;
    for (int i = 0; i < 300; ++i) {
        ImageContext thumbnail({64, 64}, true, 1);
        // The remainders by 7, 5 and 3 repeat together after 105 overlays, so neighbouring cells
        // differ in colour.
        thumbnail.context().setFillColor(Color::rgba(float(i % 7) / 7, float(i % 5) / 5, float(i % 3) / 3));
        thumbnail.context().fillRect({0, 0, 64, 64});
        auto overlay = std::make_shared<LKOverlay>();
        overlay->uuid = "o" + std::to_string(i);
        overlay->name = "Overlay " + std::to_string(i);
        overlay->augType = kLMAugTypeImage;
        overlay->setThumbnail(thumbnail.image());
        overlays.push_back(overlay);
    }
    library->actionDidFinishWithResult(fetch, overlays);
    auto& grid = *library->accessoriesGridView();
    grid.layoutIfNeeded();
    View& screen = *library->view();
    ImageContext image(screen.bounds().size, true, 1);
    float y = 0;
    for (auto _ : state) {
        y += 7;
        // Starts again at the top before the offset passes the last full screen. With content 1000
        // high and a grid 400 high, 595 is still used, but 602 exceeds 600 and becomes 0.
        if (y > grid.contentSize().height - grid.bounds().height())
            y = 0;
        grid.setContentOffset({0, y});
        screen.renderInContext(image.context());
    }
    state.counters["items"] = double(grid.numberOfItemsInSection(0));
}
BENCHMARK(BM_LibraryGrid300ScrollFrame)->Unit(benchmark::kMillisecond);

} // namespace
