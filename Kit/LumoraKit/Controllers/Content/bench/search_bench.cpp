// The search screen holding 1,000 results (50 pages of 20, made here: nimbos with a 64 x 48 thumbnail and their
// channel, every fifth result a channel), without a display: one scroll frame of the results table (offset moved,
// the rows coming into view laid out, the screen drawn), and a reload of the table with the filter changed.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "Kit/LumoraKit/Controllers/Content/lmfindviewcontroller.h"
#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "platform/foundation/clock.h"
#include "platform/ui/formcontrols.h"
#include "platform/ui/graphics.h"
#include "platform/ui/navigationcontroller.h"

using namespace platform::ui;
using Item = LMFindViewController::SearchItem;

namespace {

// Times a scroll frame and a filter change on a search screen that already holds all its results.
// Screen does the filling: it starts a search, then for each page makes the request and hands the
// generated page to the controller as that request's answer, in rising order of offset. Both
// benchmarks then work on the finished table, so neither the paging nor the first layout is timed.
// The current clock is replaced by a manual one for as long as a Screen lives.
constexpr int kResults = 1000;

std::vector<Item> makePage(int first) {
    static const std::shared_ptr<Image> thumbnail = [] {
        ImageContext picture({64, 48}, true, 1);
        picture.context().drawLinearGradient({Color::rgba(0.2f, 0.4f, 0.7f), Color::rgba(0.9f, 0.8f, 0.3f)}, {0, 1},
                                             {0, 0}, {64, 48});
        return picture.image();
    }();
    std::vector<Item> page;
    // Results come in groups of five that share a channel id: 5 to 8 are nimbos of channel-1 and 9
    // is channel-1 itself. A page of 20 starts on a multiple of five, so no group is split between
    // pages, and 1,000 results hold 800 nimbos and 200 channels.
    for (int i = first; i < first + static_cast<int>(LMFindViewController::kPageSize); ++i) {
        // A new object for each result, even within a group: the five share an id and a name but
        // not the instance.
        auto channel = LKChannel::channelWithNameAndId(std::string("Bench channel ") + std::to_string(i / 5),
                                                       "channel-" + std::to_string(i / 5));
        channel->setThumbnail(thumbnail);
        if (i % 5 == 4) {
            page.emplace_back(channel);
            continue;
        }
        auto nimbo = LKNimbo::nimboWithNameAndId("Bench nimbo " + std::to_string(i), "nimbo-" + std::to_string(i));
        nimbo->channelId = channel->uuid;
        nimbo->channel = channel;
        nimbo->setThumbnail(thumbnail);
        page.emplace_back(nimbo);
    }
    return page;
}

struct Screen {
    Screen() {
        useDrawnKitResources();
        platform::Clock::setCurrent(clock);
        search = std::make_shared<LMFindViewController>(manager);
        nav = std::make_shared<NavigationController>(search);
        nav->view()->setFrame({0, 0, 320, 568});
        nav->viewWillAppear(false);
        // The manager is not opened: the requests wait, and the pages are handed in as their answers.
        search->searchBar()->setText("Bench");
        search->getSearchResults();
        for (int first = 0; first < kResults; first += static_cast<int>(LMFindViewController::kPageSize)) {
            // The first page was already asked for by getSearchResults, so only the later ones are
            // requested by offset.
            if (first > 0)
                search->getSearchResultsSkipping(first);
            // findAction() is read after the request has been made, so that the page is handed in
            // as the answer to that request and not to the one before.
            search->actionDidFinishWithResult(search->findAction(), makePage(first));
        }
        // Gives work waiting on the clock or on the main run loop its turn here, before the
        // layout, so that it does not fall into a timed loop.
        clock->advance(1);
        platform::RunLoop::main()->runOnce(0);
        search->searchTable()->layoutIfNeeded();
    }
    // Takes the manual clock out of use before the members are destroyed, so the next benchmark
    // can install its own.
    ~Screen() { platform::Clock::setCurrent(nullptr); }
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<LKDataManager> manager = LKDataManager::create();
    std::shared_ptr<LMFindViewController> search;
    std::shared_ptr<NavigationController> nav;
};

void BM_SearchScrollFrame(benchmark::State& state) {
    Screen screen;
    auto& table = *screen.search->searchTable();
    const float maxY = table.maximumContentOffset().y;
    // One bitmap of the screen's size is drawn into again and again, which keeps its allocation
    // out of the frame time.
    ImageContext frame({320, 568}, false, 1);
    float y = 0, step = 37;
    for (auto _ : state) {
        y += step;
        // The bounce keeps y within 0 and maxY as long as the table scrolls by at least one step
        // of 37. At the top, 0 goes to -37, the step turns positive and y becomes -37 + 74 = 37.
        if (y > maxY || y < 0) {
            step = -step;
            y += 2 * step;
        }
        table.setContentOffset({table.contentOffset().x, y});
        table.layoutIfNeeded();
        // Draws from the navigation controller's view down, so whatever it shows around the search
        // screen is part of the frame.
        screen.nav->view()->renderInContext(frame.context());
    }
    state.counters["rows"] = static_cast<double>(table.numberOfRowsInSection(0));
    state.counters["visibleRows"] = static_cast<double>(table.visibleCells().size());
}
BENCHMARK(BM_SearchScrollFrame)->Unit(benchmark::kMillisecond);

void BM_SearchFilterReload(benchmark::State& state) {
    Screen screen;
    auto& table = *screen.search->searchTable();
    std::size_t segment = 0;
    for (auto _ : state) {
        // Runs 1, 2, 0, 1 and so on. The index differs from the previous iteration's each time, so
        // the control is never set twice running to the same segment.
        segment = (segment + 1) % 3;
        // The control tells the screen of the change.
        screen.search->filterSegmentedControl()->setSelectedSegmentIndex(segment);
        table.layoutIfNeeded();
    }
    // Counted from the results held and not from the table, whose rows may depend on the segment
    // the loop happened to stop at.
    state.counters["rows"] = static_cast<double>(screen.search->allResults()->size());
}
BENCHMARK(BM_SearchFilterReload)->Unit(benchmark::kMillisecond);

} // namespace
