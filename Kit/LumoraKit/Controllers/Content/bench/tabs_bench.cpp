// A tab switch of the organizer: the press on a tab button through the selection, the pop of the outgoing stack,
// both transitions run to their end step on the manual clock (no display: the view tree's own work), and the
// contents drawn once as a frame would be.

#include <benchmark/benchmark.h>

#include "Kit/LumoraKit/Controllers/Content/lmcontentscreens.h"
#include "Kit/LumoraKit/Controllers/Content/lmorganizertabbarviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Content/testsupport/organizerpages.h"
#include "platform/foundation/clock.h"
#include "platform/ui/navigationcontroller.h"

using namespace platform::ui;

namespace {

class BenchDelegate : public LMContentTabBarViewControllerDelegate {
public:
    std::size_t numberOfButtonsForTabBarController(QXTabBarViewController&) override { return 5; }
    std::shared_ptr<Control> tabBarControllerTabButtonForIndex(QXTabBarViewController&, std::size_t) override {
        return std::make_shared<Button>();
    }
    void tabBarControllerDidSelectIndex(QXTabBarViewController&, std::size_t) override {}
    std::optional<float> tabBarHeightForTabBarController(QXTabBarViewController&) override { return 43.0f; }
};

void BM_TabSwitch(benchmark::State& state) {
    auto clock = std::make_shared<platform::ManualClock>();
    platform::Clock::setCurrent(clock);
    const auto roots = tabstest::organizerTabRoots();
    auto tabs = LMOrganizerTabBarViewController::create(roots);
    auto delegate = std::make_shared<BenchDelegate>();
    tabs->setDelegate(delegate);
    tabs->setTransitionType(static_cast<int>(state.range(0)));
    auto host = std::make_shared<ViewController>();
    auto window = std::make_shared<Window>();
    window->setRootViewController(host);
    window->addSubview(host->view());
    host->presentViewController(tabs, false);
    tabs->selectIndexAnimated(0, false);
    tabs->view()->layoutIfNeeded();
    auto bar = std::static_pointer_cast<LMContentTabBarView>(tabs->tabBarView());
    const double duration = state.range(0) == kQXTabTransitionSwipe ? QXTabBarViewController::kSwipeDuration
                                                                     : QXTabBarViewController::kCrossfadeDuration;
    ImageContext frame({320, 568}, false, 1);
    std::size_t next = 3;
    for (auto _ : state) {
        bar->buttonPressed(*bar->buttons()[next]);
        clock->advance(duration / 2);
        tabs->view()->renderInContext(frame.context()); // a frame in the middle of the switch
        clock->advance(duration / 2 + 0.001);
        next = next == 3 ? 4 : next == 4 ? 0 : 3;
    }
    host->dismissViewController(false);
    platform::Clock::setCurrent(nullptr);
}
BENCHMARK(BM_TabSwitch)->Arg(kQXTabTransitionCrossfade)->Arg(kQXTabTransitionSwipe)->Unit(benchmark::kMillisecond);

} // namespace
