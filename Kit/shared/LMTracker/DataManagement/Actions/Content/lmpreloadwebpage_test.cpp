// The web-page preload on the manual clock with a scripted web view: which cache states end the wait, the bound on
// a state that never ends, a failed load, and a cancel.
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmaccounthelpactions.h"

#include <gtest/gtest.h>

#include <deque>

#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"
#include "platform/testsupport/foundationtesting.h"

namespace {

using platform::testing::pumpUntil;

// Answers the cache status from a script of values; the last one repeats.
class ScriptedWebView : public LMPreloadWebView {
public:
    // Keeps the URL at once but reports the end later, so a caller that waits for the load has to
    // let the run loop turn. The posted block uses this view, which must still exist when it runs.
    void loadRequest(const std::string& url, std::function<void(std::optional<platform::Error>)> onEnd) override {
        loaded = url;
        // The page arrives on a later turn of the run loop, as a real load does.
        platform::RunLoop::current()->performAfterDelay(0, [this, onEnd] { onEnd(loadError); }, this);
    }
    void stopLoading() override { ++stops; }
    std::string stringByEvaluatingJavaScriptFromString(const std::string& script) override {
        scripts.push_back(script);
        // Copied before pop_front destroys the element. The last value stays in place: {"2", "1"}
        // answers 2 once and 1 from then on. A script needs at least one value, because front() on
        // an empty deque is undefined.
        std::string value = statuses.front();
        if (statuses.size() > 1)
            statuses.pop_front();
        return value;
    }
    std::deque<std::string> statuses{"0"};
    std::optional<platform::Error> loadError;
    std::string loaded;
    std::vector<std::string> scripts;
    int stops = 0;
};

// Keeps the view next to the action, so a test can see what was loaded and evaluated after the run
// has ended.
struct Preload {
    std::shared_ptr<LMActionPreloadWebPage> action;
    std::shared_ptr<ScriptedWebView> view;
    double endedAfter = -1; // seconds of the manual clock from the start
};

// Starts the preload and moves the clock a second at a time until it has reported (at most 200 s).
Preload preload(std::deque<std::string> statuses, const std::shared_ptr<lmactionstest::Outcomes>& outcomes,
            std::optional<platform::Error> loadError = std::nullopt) {
    Preload run;
    run.view = std::make_shared<ScriptedWebView>();
    run.view->statuses = std::move(statuses);
    run.view->loadError = loadError;
    auto view = run.view;
    // The factory hands out the test's own view instead of a new one, which is how the script gets
    // in and the calls can be read afterwards.
    run.action = LMActionPreloadWebPage::create("https://media.lumora.test/page.html", [view] { return view; },
                                               outcomes);
    EXPECT_TRUE(run.action);
    if (!run.action)
        return run;
    // The manual clock has to be in place before start, so that the waits begun there follow it
    // and not real time.
    platform::testing::ManualClockScope clock;
    const double start = clock.clock().now();
    run.action->start();
    // 200 passes are well above the sixty checks the action allows itself, so an action that fails
    // to report ends in a failed expectation and not in an endless loop.
    for (int second = 0; second <= 200 && outcomes->reports == 0; ++second) {
        // In the first pass this waits for the load to be asked for; later it returns at once,
        // because loaded stays set.
        pumpUntil([&] { return outcomes->reports > 0 || run.view->loaded.size() > 0; });
        platform::RunLoop::current()->runUntilDate(platform::Clock::currentTime()); // the load's turn
        if (outcomes->reports)
            break;
        // One interval per pass leaves room for one check. With {"2", "1"} the first advance reads
        // 2, the second reads 1 and ends the wait, so endedAfter is 2. An error from the load
        // leaves the loop before this line and adds no time.
        clock.clock().advance(LMActionPreloadWebPage::kCheckInterval);
    }
    run.endedAfter = clock.clock().now() - start;
    return run;
}

TEST(LMActionPreloadWebPageTest, FinalCacheStatesEndTheWaitAndChangingOnesAreBoundedBySixtySeconds) {
    struct Case {
        const char* name;
        std::deque<std::string> statuses;
        bool succeeds;
        int checks;
    };
    const Case cases[] = {
        {"no number (an engine without an application cache)", {"undefined"}, true, 1},
        {"empty answer", {""}, true, 1},
        {"0 uncached", {"0"}, true, 1},
        {"1 idle", {"1"}, true, 1},
        {"4 update ready", {"4"}, true, 1},
        {"5 obsolete", {"5"}, true, 1},
        {"2 checking, then 1 idle", {"2", "1"}, true, 2},
        {"3 downloading three times, then 4", {"3", "3", "3", "4"}, true, 4},
        {"3 downloading for ever", {"3"}, false, 60},
        {"2 checking for ever", {"2"}, false, 60},
    };
    // Outcomes are made anew for every case, because preload stops as soon as reports is above
    // zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcomes = std::make_shared<lmactionstest::Outcomes>();
        Preload run = preload(c.statuses, outcomes);
        ASSERT_TRUE(run.action);
        EXPECT_EQ(outcomes->reports, 1);
        EXPECT_EQ(!outcomes->error, c.succeeds) << (outcomes->error ? outcomes->error->domain : "");
        EXPECT_EQ(run.action->checks(), c.checks);
        // The first check comes one second after the load, not at once, so the seconds passed
        // equal the number of checks.
        EXPECT_DOUBLE_EQ(run.endedAfter, double(c.checks));
        EXPECT_EQ(run.view->loaded, "https://media.lumora.test/page.html");
        for (const auto& script : run.view->scripts)
            EXPECT_EQ(script, "window.applicationCache.status");
        if (!c.succeeds) {
            ASSERT_TRUE(outcomes->error);
            EXPECT_EQ(outcomes->error->domain, "Web page cache not ready");
        }
        std::cout << "  " << c.name << ": " << (c.succeeds ? "done" : "failed") << " after " << run.endedAfter
                  << " s, " << run.action->checks() << " checks\n";
    }
}

TEST(LMActionPreloadWebPageTest, AFailedLoadReportsItsErrorAndACancelStopsTheChecks) {
    auto outcomes = std::make_shared<lmactionstest::Outcomes>();
    Preload failed = preload({"0"}, outcomes, platform::Error{"NSURLErrorDomain", -1009, nlohmann::json::object()});
    ASSERT_TRUE(outcomes->error);
    EXPECT_EQ(outcomes->error->domain, "NSURLErrorDomain");
    // A failed load ends the action before the cache status is asked for at all.
    EXPECT_EQ(failed.action->checks(), 0);

    // An empty address or a missing view factory gives no action, so there is nothing to start.
    EXPECT_EQ(LMActionPreloadWebPage::create("", [] { return std::make_shared<ScriptedWebView>(); }, outcomes), nullptr);
    EXPECT_EQ(LMActionPreloadWebPage::create("https://media.lumora.test/p.html", nullptr, outcomes), nullptr);

    // Cancelled while the cache is downloading: the load is stopped and no further check is made.
    platform::testing::ManualClockScope clock;
    auto view = std::make_shared<ScriptedWebView>();
    view->statuses = {"3"};
    auto action = LMActionPreloadWebPage::create("https://media.lumora.test/page.html", [view] { return view; },
                                                 outcomes);
    ASSERT_TRUE(action);
    EXPECT_EQ(action->priority(), -8);
    action->start();
    // Lets the posted end of the load arrive; the checks begin after it.
    platform::RunLoop::current()->runUntilDate(platform::Clock::currentTime());
    clock.clock().advance(2.0);
    EXPECT_EQ(action->checks(), 2);
    action->cancel();
    EXPECT_EQ(view->stops, 1);
    // Had the checks gone on, five more seconds would have brought the count from 2 to 7.
    clock.clock().advance(5.0);
    EXPECT_EQ(action->checks(), 2);
    EXPECT_TRUE(action->isFinished());
}

} // namespace
