// The explore screen holding 2,000 nimbos (made here, each with a 64 x 48 thumbnail and a channel), without a
// display: a grid reload with its layout, a merge of a fetched list of 2,000 into the held one (200 of them with a
// new revision, 100 new), and one scroll frame (offset moved, visible cells laid out and the grid drawn).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "Kit/LumoraKit/Controllers/Content/lmnimbosviewcontroller.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "platform/foundation/clock.h"
#include "platform/ui/graphics.h"
#include "platform/ui/navigationcontroller.h"

using namespace platform::ui;
using Nimbos = std::vector<std::shared_ptr<LKNimbo>>;

namespace {

// Times three pieces of the explore screen's work on generated nimbos. The reload and scroll
// benchmarks build a Screen, which puts the controller in a navigation controller, hands it the
// list as a finished request and lays the grid out once, all before the timed loop. The merge
// benchmark works on a bare controller instead and makes a new one for every iteration, so that
// each merge starts from the same held list. While a Screen lives, its manual clock is the
// platform's current clock.
constexpr int kNimbos = 2000;

// The ids depend on the index alone, so calls with overlapping ranges give separate objects with
// equal ids. The merge benchmark relies on this to build a fetched list that matches the held one.
Nimbos makeNimbos(int count, int firstIndex, const std::string& revision) {
    // Drawn on the first call and handed to every nimbo from then on, so the drawing is done once
    // and not per nimbo.
    static const std::shared_ptr<Image> thumbnail = [] {
        ImageContext picture({64, 48}, true, 1);
        picture.context().drawLinearGradient({Color::rgba(0.2f, 0.4f, 0.7f), Color::rgba(0.9f, 0.8f, 0.3f)}, {0, 1},
                                             {0, 0}, {64, 48});
        return picture.image();
    }();
    Nimbos nimbos;
    for (int i = firstIndex; i < firstIndex + count; ++i) {
        auto n = LKNimbo::nimboWithNameAndId("Bench nimbo " + std::to_string(i), "nimbo-" + std::to_string(i));
        n->revisionId = revision;
        n->triggerId = "trigger-" + std::to_string(i);
        n->syncNumber = i % 7;
        n->lastUpdatedTime = i;
        n->setThumbnail(thumbnail);
        nimbos.push_back(n);
    }
    return nimbos;
}

struct Screen {
    Screen() {
        useDrawnKitResources();
        platform::Clock::setCurrent(clock);
        explore = std::make_shared<LMNimbosViewController>(manager);
        nav = std::make_shared<NavigationController>(explore);
        nav->view()->setFrame({0, 0, 320, 568});
        explore->view();
        explore->viewWillAppear(false);
        explore->viewDidAppear(false);
        explore->actionDidFinishWithResult(explore->getAllNimbosAction(), makeNimbos(kNimbos, 0, "1"));
        // There may be no channels request to answer, hence the check; when there is one it gets
        // an empty list.
        if (explore->getChannelsAction())
            explore->actionDidFinishWithResult(explore->getChannelsAction(), std::vector<std::shared_ptr<LKChannel>>{});
        explore->nimbosGridView()->layoutIfNeeded();
    }
    // This body runs before the members are destroyed, so the controllers go away when the manual
    // clock is no longer the current one.
    ~Screen() { platform::Clock::setCurrent(nullptr); }
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<LKDataManager> manager = LKDataManager::create();
    std::shared_ptr<LMNimbosViewController> explore;
    std::shared_ptr<NavigationController> nav;
};

void BM_ExploreReload(benchmark::State& state) {
    Screen screen;
    auto& grid = *screen.explore->nimbosGridView();
    for (auto _ : state) {
        screen.explore->didFetchGridContent();
        // Asked for inside the loop so that the layout caused by the reload is counted with it.
        grid.layoutIfNeeded();
    }
    state.counters["items"] = static_cast<double>(grid.numberOfItemsInSection(0));
}
BENCHMARK(BM_ExploreReload)->Unit(benchmark::kMillisecond);

void BM_ExploreMerge(benchmark::State& state) {
    const Nimbos held = makeNimbos(kNimbos, 0, "1");
    // Covers ids 100 to 1999, so held ids 0 to 99 are missing from the fetched list. The 100 fresh
    // ones, 2000 to 2099, bring it back to 2,000 entries.
    Nimbos fetched = makeNimbos(kNimbos - 100, 100, "1");
    // Every ninth entry gets the new revision. The last index is 199 * 9 = 1791, which is
    // nimbo-1891 and lies inside the 1,900 entries.
    for (int i = 0; i < 200; ++i)
        fetched[static_cast<std::size_t>(i) * 9]->revisionId = "2";
    const Nimbos fresh = makeNimbos(100, kNimbos, "1");
    fetched.insert(fetched.end(), fresh.begin(), fresh.end());
    auto screen = std::make_shared<LMNimbosViewController>(LKDataManager::create());
    for (auto _ : state) {
        state.PauseTiming();
        // The assignment also lets go of the previous iteration's controller while the timer is
        // paused. The nimbo objects are shared by all iterations.
        screen = std::make_shared<LMNimbosViewController>(LKDataManager::create());
        screen->processFetchedNimbos(held);
        state.ResumeTiming();
        screen->processFetchedNimbos(fetched);
        benchmark::DoNotOptimize(screen->allNimbos().size());
    }
}
BENCHMARK(BM_ExploreMerge)->Unit(benchmark::kMillisecond);

void BM_ExploreScrollFrame(benchmark::State& state) {
    Screen screen;
    auto& grid = *screen.explore->nimbosGridView();
    const float maxY = grid.maximumContentOffset().y;
    ImageContext frame({320, 568}, false, 1);
    float y = 0, step = 37;
    for (auto _ : state) {
        y += step;
        // Turns round at either end. With maxY at 100, y goes 37, 74, 111; the last is past the
        // end, so the step becomes -37 and y becomes 111 - 74 = 37, one step back from 74.
        if (y > maxY || y < 0) {
            step = -step;
            y += 2 * step;
        }
        grid.setContentOffset({grid.contentOffset().x, y});
        grid.layoutIfNeeded();
        screen.explore->view()->renderInContext(frame.context());
    }
    state.counters["visibleCells"] = static_cast<double>(grid.visibleCells().size());
}
BENCHMARK(BM_ExploreScrollFrame)->Unit(benchmark::kMillisecond);

} // namespace
