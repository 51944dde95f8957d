// The toolkit's drawing costs: a screen of 200 views laid out and drawn, and one frame of a HUD.

#include <benchmark/benchmark.h>

#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmfeedback.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "platform/foundation/clock.h"
#include "platform/ui/controls.h"

using namespace platform::ui;

namespace {

// A 320 x 568 screen of 200 views: 80 labels, 40 typed buttons, 40 text buttons with backgrounds, 40 plain views.
std::shared_ptr<View> screenOf200Views() {
    useDrawnKitResources(); // the buttons with their images
    auto root = std::make_shared<View>(Rect{0, 0, 320, 568});
    root->setBackgroundColor(Color::whiteColor());
    for (int i = 0; i < 40; ++i) {
        const float y = 14.0f * i;
        auto plain = std::make_shared<View>(Rect{0, y, 320, 14});
        plain->setBackgroundColor(i % 2 ? LKColor::tableCellLightColour() : LKColor::tableCellDarkColour());
        root->addSubview(plain);
        for (int j = 0; j < 2; ++j) {
            auto label = std::make_shared<Label>(Rect{4 + 70.0f * j, y, 66, 14});
            label->setFont(LKFont::gridCellLabelFont());
            label->setText("Nimbo " + std::to_string(i * 2 + j));
            plain->addSubview(label);
        }
        auto button = std::make_shared<LKButton>(Rect{150, y, 14, 14}, 1 + i % 22);
        plain->addSubview(button);
        auto text = std::make_shared<LKTextIconButton>(i % 13);
        text->setFrame({170, y, 46, 14});
        plain->addSubview(text);
    }
    return root;
}

void BM_LayoutAndDraw200Views(benchmark::State& state) {
    auto root = screenOf200Views();
    ImageContext canvas({320, 568}, true, 1);
    int views = 0;
    std::function<void(View&)> count = [&](View& v) {
        ++views;
        for (auto& c : v.subviews())
            count(*c);
    };
    count(*root);
    for (auto _ : state) {
        std::function<void(View&)> dirty = [&](View& v) {
            v.setNeedsLayout();
            for (auto& c : v.subviews())
                dirty(*c);
        };
        dirty(*root);
        root->layoutIfNeeded();
        root->renderInContext(canvas.context());
    }
    state.counters["views"] = views; // the 200 and the buttons' own image views and labels
}
BENCHMARK(BM_LayoutAndDraw200Views)->Unit(benchmark::kMillisecond);

// One frame of a HUD fading out over a screen: the square, its two labels, alpha through a group.
void BM_HUDFrame(benchmark::State& state) {
    auto clock = std::make_shared<platform::ManualClock>();
    platform::Clock::setCurrent(clock);
    auto host = std::make_shared<View>(Rect{0, 0, 320, 568});
    host->setBackgroundColor(LKColor::tableViewBackgroundColor());
    auto hud = std::make_shared<LMHUDView>(host->bounds(), "Saving");
    hud->showInView(*host);
    clock->advance(0.2); // half-way through the zoom: scaled and translucent
    hud->completedWithText("Saved");
    ImageContext canvas({320, 568}, true, 1);
    for (auto _ : state)
        host->renderInContext(canvas.context());
    platform::Clock::setCurrent(nullptr);
}
BENCHMARK(BM_HUDFrame)->Unit(benchmark::kMicrosecond);

} // namespace
