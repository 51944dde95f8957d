// The overlay library on recorded actions (no service, no engine): paging in pages of 30, the per-type cache and a
// reply that arrives after the filter changed, search, failures, the preference that hides the Library tab, the
// Select hand-off and the step's end, and the own overlays: the movie size limit, a vanished file, and deletion
// with and without nimbos, through a converted overlay's replacement, with an unsafe id refused.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <unistd.h>

#include "Kit/LumoraKit/Controllers/Create/lmaccessoriesviewcontroller.h"
#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmtableview.h"
#include "Kit/LumoraKit/Controls/noautorotatenavigationcontroller.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmfetchactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmoverlayactions.h"
#include "Kit/shared/LMTracker/DataManagement/Operations/lmhttpoperations.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "platform/foundation/audiosession.h"
#include "platform/foundation/userdefaults.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/ui/graphics.h"
#include "platform/ui/navigationcontroller.h"

using namespace platform::ui;

namespace {

using OverlayList = std::vector<std::shared_ptr<LKOverlay>>;

// The tests play the part of the service. open() makes the controller appear, the actions it hands
// to its starter land in m_started, and finish() or fail() gives it the outcome of a chosen one.
// No reply comes by itself, so a test decides in which order replies and user steps meet, which
// the stale-reply cases depend on. started() filters the recorded actions by type and keeps their
// order, so an index into its result names the n-th request of that type. The deletion tests build
// on the same fixture with three own overlays already loaded.
std::shared_ptr<LKOverlay> overlay(const std::string& id, const std::string& name = "") {
    auto o = std::make_shared<LKOverlay>();
    o->uuid = id;
    o->revisionId = "1";
    o->name = name.empty() ? id : name;
    o->augType = kLMAugTypeImage;
    return o;
}

// The ids count up from 0, so overlays(3, "p") holds p0, p1 and p2 and a test can tell by id which
// reply an entry came from. With n = 0 the list is empty, which stands for a reply without hits.
OverlayList overlays(int n, const std::string& prefix) {
    OverlayList list;
    for (int i = 0; i < n; ++i)
        list.push_back(overlay(prefix + std::to_string(i)));
    return list;
}

// Keeps the reported results in order instead of just the last one, so a test can check that
// nothing was reported yet as well as which results came and in what order.
class ResultRecorder : public LMAccessoriesViewControllerDelegate {
public:
    std::vector<int> results;
    void accessoriesViewControllerDidFinishWithResult(LMAccessoriesViewController&, int result) override {
        results.push_back(result);
    }
};

// The library in a navigation controller in a window, its actions recorded instead of run.
class Library : public ::testing::Test {
protected:
    void SetUp() override {
        useDrawnKitResources();
        // The standard defaults are shared by the whole process. A value left by another test
        // would decide whether the Library tab exists, so it is removed before and after each
        // test. An absent value means the tab is shown.
        platform::UserDefaults::standardUserDefaults()->removeObjectForKey(LMAccessoriesViewController::kPreferenceKey);
    }
    void TearDown() override {
        // Null when the test never called open(). Otherwise an alert still on screen is closed
        // without animation, so it does not outlive the test that raised it.
        if (m_controller) {
            for (const auto& alert : {m_controller->currentAlert()})
                if (alert && alert->isVisible())
                    alert->dismissWithClickedButtonIndexAnimated(0, false);
        }
        platform::UserDefaults::standardUserDefaults()->removeObjectForKey(LMAccessoriesViewController::kPreferenceKey);
    }

    // Builds a fresh controller on each call, so a test can run several cases. The hooks are set
    // before the view is shown, because by the time open() returns the first library fetch and the
    // first fetch of own overlays have already gone through the starter. m_started is not cleared
    // here: a test that opens repeatedly and counts requests has to clear it.
    void open() {
        m_controller = std::make_shared<LMAccessoriesViewController>();
        m_controller->setDelegate(m_recorder);
        // Records the action and returns it without running it. The controller treats the returned
        // action as the one in flight, so it stays "running" until the test calls finish() or
        // fail() with it.
        m_controller->actionStarter = [this](const std::shared_ptr<LKAction>& action) {
            m_started.push_back(action);
            return action;
        };
        m_controller->trackerProvider = [] { return std::shared_ptr<Tracker>(); };
        // An overlay without an entry in m_replacements is its own replacement, so tests that
        // leave the map empty see no conversion at all.
        m_controller->replacementForOverlay = [this](const std::shared_ptr<LKOverlay>& o) {
            auto found = m_replacements.find(o->uuid.value_or(""));
            return found == m_replacements.end() ? o : found->second;
        };
        // Called when an overlay is selected for the next step. The made controller is kept in
        // m_step so that a test can compare it with the top of the navigation stack and later end
        // it. Until then m_step is null.
        m_controller->createNimboStep = [this](LMAccessoriesViewController&) {
            m_step = std::make_shared<ViewController>();
            return m_step;
        };
        m_navigation = std::make_shared<NoAutorotateNavigationController>(m_controller);
        m_window->setRootViewController(m_navigation);
        m_window->addSubview(m_navigation->view());
        m_controller->viewWillAppear(false);
    }

    // Returns a snapshot: a vector taken earlier does not grow when the controller starts more
    // actions. That is why the tests call this again after each step that may have started one.
    template <class A>
    std::vector<std::shared_ptr<A>> started() const {
        std::vector<std::shared_ptr<A>> found;
        for (const auto& action : m_started)
            if (auto a = std::dynamic_pointer_cast<A>(action))
                found.push_back(a);
        return found;
    }
    // The library request of a started fetch.
    static const LMGetAccessoriesHTTPOp& request(const std::shared_ptr<LMGetAccessoriesAction>& action) {
        // Reads the skip, type and search text from the operation the fetch would run next. The
        // action has to be one whose next step is a library request, as the result of the cast is
        // used directly.
        return *std::dynamic_pointer_cast<LMGetAccessoriesHTTPOp>(action->nextOpOrAction().op);
    }
    // std::any keeps the exact type it was given, so callers pass the list type in full, such as
    // std::vector<std::shared_ptr<LKNimbo>> for a lookup, and not a bare brace list. Deletions are
    // finished with an empty any.
    void finish(const std::shared_ptr<LKAction>& action, const std::any& result) {
        m_controller->actionDidFinishWithResult(action, result);
    }
    // The error is the URL loading system's code for a missing internet connection, standing in
    // for any failed request.
    void fail(const std::shared_ptr<LKAction>& action) {
        m_controller->actionDidFailWithError(action, platform::Error{"NSURLErrorDomain", -1009, {}});
    }
    void chooseFilter(std::size_t segment) {
        // The control reports the change itself.
        m_controller->filterSegmentedControl()->setSelectedSegmentIndex(segment);
    }
    // Stands in for the grid bringing a cell on screen. Paging hangs on this data source call, so
    // asking for the last row is what starts the next page. The cell itself is not needed.
    void askForCell(std::size_t row) {
        m_controller->collectionViewCellForItemAtIndexPath(*m_controller->accessoriesGridView(),
                                                           IndexPath::forRowInSection(static_cast<int>(row), 0));
    }
    std::string indicatorText() { return m_controller->activityIndicator()->text(); }
    bool indicatorShown() { return !m_controller->activityIndicator()->isHidden(); }

    std::shared_ptr<Window> m_window = std::make_shared<Window>();
    std::shared_ptr<LMAccessoriesViewController> m_controller;
    std::shared_ptr<NoAutorotateNavigationController> m_navigation;
    std::shared_ptr<ResultRecorder> m_recorder = std::make_shared<ResultRecorder>();
    // Grows over the whole test, across controllers too. Finished and failed actions stay in it,
    // so an index found once keeps naming the same request until the list is cleared.
    std::vector<std::shared_ptr<LKAction>> m_started;
    // Keyed by the id of the local overlay; the value is what the controller should use in its
    // place. It may be filled after open(), since the hook looks here at the moment of the call.
    std::map<std::string, std::shared_ptr<LKOverlay>> m_replacements;
    std::shared_ptr<ViewController> m_step;
    // The upload screen on show, if any.
    std::shared_ptr<LMCreateMyAccessoryViewController> uploadScreen() const {
        // The upload screen is presented as the first page of its own navigation controller. Null
        // comes back when nothing is presented, when something else is presented, or when the
        // stack is empty, so callers can use this both as a check and as a condition to wait for.
        auto navigation = std::dynamic_pointer_cast<NavigationController>(m_navigation->presentedViewController());
        if (!navigation || navigation->viewControllers().empty())
            return nullptr;
        return std::dynamic_pointer_cast<LMCreateMyAccessoryViewController>(navigation->viewControllers().front());
    }
};

// A full page means that more may follow, and a shorter one is the end. With 30 replies, asking
// for row 28 starts nothing and row 29 starts a fetch with skip 30; its 3 overlays make 33 and,
// being fewer than 30, stop the paging.
TEST_F(Library, PagesOfThirtyPageOnAtTheLastCellAndAShorterOrEmptyPageStops) {
    struct Case {
        int replyCount;
        bool pagesOn;
        const char* indicator; // shown text, empty when hidden
    };
    // The cases stand on both sides of the page size, plus the empty reply, the one case here in
    // which the indicator stays on show after a successful fetch.
    const Case cases[] = {{30, true, ""}, {29, false, ""}, {0, false, "No Overlays found"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.replyCount);
        // Each case opens a new controller, and the counts below start from zero again only if the
        // requests of the case before are gone.
        m_started.clear();
        open();
        auto fetches = started<LMGetAccessoriesAction>();
        ASSERT_EQ(fetches.size(), 1u);
        EXPECT_EQ(request(fetches[0]).augType, 0);
        EXPECT_EQ(request(fetches[0]).skip, 0u);
        EXPECT_EQ(request(fetches[0]).maxResults, 30u);
        EXPECT_FALSE(request(fetches[0]).searchString.has_value());
        EXPECT_EQ(started<LKActionGetMyOverlays>().size(), 1u);
        EXPECT_TRUE(indicatorShown());
        EXPECT_EQ(indicatorText(), "Loading...");

        finish(fetches[0], overlays(c.replyCount, "o"));
        EXPECT_EQ(m_controller->accessories().size(), static_cast<std::size_t>(c.replyCount));
        EXPECT_EQ(m_controller->stopPaging(), !c.pagesOn);
        EXPECT_EQ(indicatorShown(), std::string(c.indicator) != "");
        if (indicatorShown()) {
            EXPECT_EQ(indicatorText(), c.indicator);
        }
        // An empty list has no last cell, and the row numbers below would be negative.
        if (c.replyCount > 0) {
            askForCell(c.replyCount - 2);
            EXPECT_EQ(started<LMGetAccessoriesAction>().size(), 1u) << "not the last cell";
            askForCell(c.replyCount - 1);
        }
        fetches = started<LMGetAccessoriesAction>();
        ASSERT_EQ(fetches.size(), c.pagesOn ? 2u : 1u);
        if (c.pagesOn) {
            EXPECT_EQ(request(fetches[1]).skip, 30u);
            // The second page is still in flight here, so asking for the last row again must not
            // start a third request; otherwise the same page would be appended twice.
            askForCell(c.replyCount - 1);
            EXPECT_EQ(started<LMGetAccessoriesAction>().size(), 2u) << "one fetch at a time";
            finish(fetches[1], overlays(3, "p"));
            EXPECT_EQ(m_controller->accessories().size(), 33u) << "pages appended in order";
            EXPECT_EQ(m_controller->accessories().back()->uuid, "p2");
            EXPECT_TRUE(m_controller->stopPaging());
        }
    }
}

// A reply is filed by the type its request carried, not by the type chosen when it arrives. If it
// were filed by the current choice, the five overlays asked for as type 0 would turn up as the
// list of type 6.
TEST_F(Library, AReplyThatArrivesAfterTheFilterChangedIsKeptUnderTheTypeItWasAskedFor) {
    open();
    auto fetches = started<LMGetAccessoriesAction>();
    ASSERT_EQ(fetches.size(), 1u);
    // "Animation" while the "All" fetch runs: nothing new starts yet.
    chooseFilter(1);
    // The segment index is a position in overlayTypes(), which is {0, 6, 1, 8}: segment 1 is type
    // 6 and segment 3 is type 8. The index is not the type, and the cache keys are the types
    // written as strings.
    EXPECT_EQ(m_controller->overlayTypeChosen(), 6);
    EXPECT_EQ(started<LMGetAccessoriesAction>().size(), 1u);

    // Kept for the comparison after the switch back to segment 0. That comparison is by pointer,
    // so it holds only if the cache gives back the very objects of the first reply.
    const OverlayList all = overlays(5, "all");
    finish(fetches[0], all);
    EXPECT_EQ(m_controller->searchResults().at("0").size(), 5u) << "kept under the type asked for";
    EXPECT_EQ(m_controller->searchResults().count("6"), 0u);
    EXPECT_TRUE(m_controller->accessories().empty()) << "the animations are not shown the list of all";
    fetches = started<LMGetAccessoriesAction>();
    ASSERT_EQ(fetches.size(), 2u) << "then the current type is fetched";
    EXPECT_EQ(request(fetches[1]).augType, 6);

    finish(fetches[1], overlays(2, "anim"));
    EXPECT_EQ(m_controller->accessories().size(), 2u);
    // Back to "All" and then "Animation" again: both from the cache, with no request (both lists are complete:
    // their last pages were short).
    chooseFilter(0);
    EXPECT_EQ(m_controller->accessories(), all);
    chooseFilter(1);
    EXPECT_EQ(m_controller->accessories().front()->uuid, "anim0");
    EXPECT_EQ(started<LMGetAccessoriesAction>().size(), 2u);
    // "3D" has no entry: fetched.
    chooseFilter(3);
    fetches = started<LMGetAccessoriesAction>();
    ASSERT_EQ(fetches.size(), 3u);
    EXPECT_EQ(request(fetches[2]).augType, 8);
    EXPECT_EQ(LMAccessoriesViewController::overlayTypes(), (std::vector<int>{0, 6, 1, 8}));
}

// The text in the bar and the text last searched for are two values. Typing changes the first, the
// search button copies it to the second, and a tap outside goes the other way.
TEST_F(Library, SearchClearingRefetchesTypingWaitsForTheButtonAndATapOutsidePutsTheLastSearchBack) {
    open();
    finish(started<LMGetAccessoriesAction>()[0], overlays(3, "o"));
    auto& bar = *m_controller->searchBar();

    // Typing fetches nothing.
    EXPECT_TRUE(m_controller->searchBarShouldBeginEditing());
    // The dismissal view is in the hierarchy while the field is being edited and is taken out
    // again by the search button.
    EXPECT_NE(m_controller->searchDismissalView()->superview(), nullptr);
    bar.insertText("cat");
    EXPECT_EQ(started<LMGetAccessoriesAction>().size(), 1u);
    // The search button fetches with the text, from an empty cache.
    m_controller->searchBarSearchButtonClicked();
    EXPECT_EQ(m_controller->searchDismissalView()->superview(), nullptr);
    auto fetches = started<LMGetAccessoriesAction>();
    ASSERT_EQ(fetches.size(), 2u);
    EXPECT_EQ(request(fetches[1]).searchString, std::optional<std::string>("cat"));
    // The cache is keyed by type alone, with no trace of the search text. Lists found for one text
    // have to go before another text is fetched, or they would be shown as hits of the new search.
    EXPECT_TRUE(m_controller->searchResults().empty());
    finish(fetches[1], overlays(1, "cat"));
    EXPECT_EQ(m_controller->searchText(), "cat");

    // Other text, then a tap outside: the last searched text is back.
    m_controller->searchBarShouldBeginEditing();
    // insertText adds to what the bar holds, so the "s" makes "cats" while the last searched text
    // is still "cat".
    bar.insertText("s");
    EXPECT_EQ(bar.text(), "cats");
    m_controller->handleTap();
    EXPECT_EQ(bar.text(), "cat");

    // Clearing the field fetches the library without a text.
    bar.setText("");
    m_controller->searchBarTextDidChange("");
    fetches = started<LMGetAccessoriesAction>();
    ASSERT_EQ(fetches.size(), 3u);
    EXPECT_FALSE(request(fetches[2]).searchString.has_value());

    // A page of a search that was cleared while it ran belongs to no list: dropped, and the library asked again.
    bar.insertText("dog");
    m_controller->searchBarSearchButtonClicked(); // dropped: a fetch runs
    EXPECT_EQ(started<LMGetAccessoriesAction>().size(), 3u);
    // This reply was asked for without a text and arrives when the text is "dog". The end of the
    // fetch is also what lets the waiting search start, so the fourth request appears right after
    // it although the search button is not pressed again.
    finish(fetches[2], overlays(4, "stale"));
    fetches = started<LMGetAccessoriesAction>();
    ASSERT_EQ(fetches.size(), 4u);
    EXPECT_EQ(request(fetches[3]).searchString, std::optional<std::string>("dog"));
    EXPECT_TRUE(m_controller->searchResults().empty());
}

// A failure ends the running fetch but stores nothing for the type it was for. The lists already
// held stay as they are, and the type without an entry is asked for again the next time it is
// chosen.
TEST_F(Library, FailedFetchesShowFailedToLoadAndKeepTheLists) {
    open();
    finish(started<LMGetAccessoriesAction>()[0], overlays(4, "o"));
    finish(started<LKActionGetMyOverlays>()[0], overlays(2, "mine"));
    chooseFilter(2);
    // Index 1 is the fetch for segment 2. Index 0 was the first one from open(), which is finished
    // and cached under type 0.
    fail(started<LMGetAccessoriesAction>()[1]);
    EXPECT_TRUE(indicatorShown());
    EXPECT_EQ(indicatorText(), "Failed to load");
    // Clearing the running action is what makes a retry possible: while one is set, no further
    // library fetch starts.
    EXPECT_EQ(m_controller->getAccessoriesAction(), nullptr);
    EXPECT_EQ(m_controller->searchResults().at("0").size(), 4u);
    // The filter changed back to an uncached type fetches again.
    chooseFilter(0);
    // Going through segment 0 costs no request, since its list of 4 is cached and complete. So the
    // count rises by one, from 2 to 3.
    chooseFilter(2);
    EXPECT_EQ(started<LMGetAccessoriesAction>().size(), 3u);

    // The Device tab's fetch fails: its list stays.
    m_controller->setTabState(1);
    m_controller->getMyAccessories();
    // Index 0 was the fetch of own overlays from open(), already finished with two overlays; index
    // 1 is the one just started.
    fail(started<LKActionGetMyOverlays>()[1]);
    EXPECT_EQ(indicatorText(), "Failed to load");
    EXPECT_EQ(m_controller->myAccessories().size(), 2u);
}

// The preference is stored as text, so the cases cover both word and digit spellings. An absent
// value counts as yes, unlike a stored "NO" or "0".
TEST_F(Library, ThePreferenceDecidesWhetherTheLibraryTabExists) {
    struct Case {
        std::optional<std::string> stored;
        bool library;
    };
    const Case cases[] = {{std::nullopt, true}, {"NO", false}, {"0", false}, {"YES", true}, {"1", true},
                          {"true", true},       {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(absent)"));
        auto defaults = platform::UserDefaults::standardUserDefaults();
        if (c.stored)
            defaults->setObjectForKey(*c.stored, LMAccessoriesViewController::kPreferenceKey);
        else
            defaults->removeObjectForKey(LMAccessoriesViewController::kPreferenceKey);
        // The value is stored before the controller is made, and each case gets a new one. What
        // happens when the preference changes under a living controller is not covered here.
        open();
        EXPECT_EQ(m_controller->showAccessoriesLibrary(), c.library);
        auto& section = *m_controller->sectionSegmentedControl();
        ASSERT_EQ(section.numberOfSegments(), c.library ? 2u : 1u);
        // Without the library the Device segment moves to index 0, yet the tab state below is
        // still 1. The tab state is therefore not the segment index, and code that converts
        // between them has to take the number of segments into account.
        EXPECT_EQ(section.titleForSegmentAtIndex(c.library ? 1 : 0), "Device");
        EXPECT_EQ(m_controller->tabState(), c.library ? 0 : 1);
        // The search toolbar and the own-overlays bar exclude each other: the first goes with the
        // Library tab, the second with the Device tab.
        EXPECT_EQ(m_controller->toolbar()->isHidden(), !c.library);
        EXPECT_EQ(m_controller->filterSegmentedControl()->isHidden(), !c.library);
        EXPECT_EQ(m_controller->mytoolbar()->isHidden(), c.library);
    }
}

// One grid serves both tabs, so the number of items and the cells come from the list of the
// current tab: 3 own overlays on Device, 6 library ones after switching back.
TEST_F(Library, TheDeviceTabListsOwnOverlaysAndTheToolbarFollowsTheList) {
    open();
    finish(started<LMGetAccessoriesAction>()[0], overlays(6, "lib"));
    m_controller->sectionSegmentedControl()->setSelectedSegmentIndex(1);
    EXPECT_EQ(m_controller->tabState(), 1);
    EXPECT_TRUE(indicatorShown()) << "no own overlays yet";
    EXPECT_EQ(indicatorText(), "No Overlays found");
    // Item 2 is offered only while there are own overlays, so the bar has to be updated when the
    // reply arrives as well as when the tab changes.
    EXPECT_EQ(m_controller->mytoolbar()->items(), (std::vector<int>{1}));

    finish(started<LKActionGetMyOverlays>()[0], overlays(3, "mine"));
    EXPECT_FALSE(indicatorShown());
    EXPECT_EQ(m_controller->mytoolbar()->items(), (std::vector<int>{1, 2}));
    auto& grid = *m_controller->accessoriesGridView();
    EXPECT_EQ(m_controller->collectionViewNumberOfItemsInSection(grid, 0), 3);
    // Edit mode shows the delete buttons on the Device tab only.
    m_controller->mytoolbar()->setInEditMode(true);
    m_controller->editButtonPressedInMyNimbosToolbar(*m_controller->mytoolbar());
    auto cell = std::static_pointer_cast<LMAccessoryGridViewCell>(
        m_controller->collectionViewCellForItemAtIndexPath(grid, IndexPath::forRowInSection(0, 0)));
    EXPECT_TRUE(cell->editMode());
    EXPECT_EQ(cell->overlay()->uuid, "mine0");
    // Edit mode is not switched off by hand. The next cell asked for on the Library tab must still
    // come without it, or library overlays would carry delete buttons.
    m_controller->setTabState(0);
    EXPECT_EQ(m_controller->collectionViewNumberOfItemsInSection(grid, 0), 6);
    cell = std::static_pointer_cast<LMAccessoryGridViewCell>(
        m_controller->collectionViewCellForItemAtIndexPath(grid, IndexPath::forRowInSection(0, 0)));
    EXPECT_FALSE(cell->editMode());
}

// Moving the grid by a difference on each switch would let a small error add up. The steps
// therefore visit the same states more than once and expect the same position each time.
TEST_F(Library, TheGridStandsBelowTheBarOfItsTabHoweverOftenTabsAndTheFilterChange) {
    open();
    // Measured in the coordinates of the controller's view, so the value can be compared with the
    // bars' edges however deep the grid is nested.
    auto gridTop = [&] {
        auto& grid = *m_controller->accessoriesGridView();
        return grid.convertRectToView(grid.bounds(), m_controller->view().get()).y();
    };
    auto barBottom = [&](const View& bar) { return bar.frame().maxY(); };
    // Library, filter closed: just below the search toolbar.
    const float library = gridTop();
    EXPECT_FLOAT_EQ(library, barBottom(*m_controller->toolbar()) + 2);
    struct Step {
        const char* name;
        int tab;
        bool filterOpen;
    };
    // Tab and filter change in mixed order, including a switch to Device with the filter open.
    // There the filter must make no difference to the grid, and back on the Library tab it must
    // count again.
    const Step steps[] = {{"device", 1, false},          {"library", 0, false},       {"device again", 1, false},
                          {"library again", 0, false},   {"filter opened", 0, true},  {"device, filter open", 1, true},
                          {"library, filter open", 0, true}, {"filter closed", 0, false}};
    const float filter = m_controller->filterSegmentedControl()->recommendedHeight();
    // Read once before the steps, so each later state is compared with the opening one and not
    // with its predecessor.
    const float bottom = m_controller->filterContentView()->frame().maxY();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        m_controller->setTabState(step.tab);
        m_controller->setFilterViewShown(step.filterOpen);
        // Ends the drawer's animation before the frames are read, so the checks do not depend on
        // the time that has passed.
        m_controller->filterContentView()->removeAllAnimations();
        if (step.tab == 1)
            EXPECT_FLOAT_EQ(gridTop(), barBottom(*m_controller->mytoolbar()) + 1) << "right below the own-overlays bar";
        else
            EXPECT_FLOAT_EQ(gridTop(), library + (step.filterOpen ? filter + 1 : 0));
        EXPECT_FLOAT_EQ(m_controller->filterContentView()->frame().maxY(), bottom) << "the drawer's bottom stays put";
    }
}

TEST_F(Library, TheBarIsTheThemesAndTheAudioSessionPlaysWhileTheLibraryShows) {
    auto session = platform::AudioSession::shared();
    // The session is shared by the process. It is put into the opposite state first, so that the
    // later checks can pass only through what the controller does when it appears.
    session->setCategory(platform::kAudioSessionCategoryAmbient);
    session->setActive(false);
    open(); // appears
    auto& bar = *m_navigation->navigationBar();
    EXPECT_EQ(bar.barStyle(), 1);
    EXPECT_FALSE(bar.isTranslucent());
    EXPECT_EQ(bar.barTintColor(), std::optional<Color>(LKColor::themeColour()));
    EXPECT_EQ(session->category(), platform::kAudioSessionCategoryPlayback);
    EXPECT_TRUE(session->isActive());
    // Leaving the screen has to end the playback category; otherwise it would stay in force for
    // the screens that follow.
    m_controller->viewDidDisappear(false);
    EXPECT_EQ(session->category(), platform::kAudioSessionCategoryAmbient);
}

// Covers the whole way of a selection: a tap opens the details panel, and only its add button
// records the overlay and pushes the step. Dismissing the panel leaves the selected overlay null.
TEST_F(Library, SelectHandsTheOverlayOnAndTheStepsEndReportsOrReturns) {
    open();
    const OverlayList list = overlays(3, "o");
    finish(started<LMGetAccessoriesAction>()[0], list);
    auto& grid = *m_controller->accessoriesGridView();
    m_controller->collectionViewDidSelectItemAtIndexPath(grid, IndexPath::forRowInSection(1, 0));
    auto panel = m_controller->detailsView();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->accessory(), list[1]);
    EXPECT_EQ(panel->superview(), m_controller->view().get());
    // Without a tracker nothing is previewed and nothing is taken.
    EXPECT_FALSE(panel->isPreviewing());

    // Dismissed: the panel goes, nothing is chosen.
    m_controller->accessoryGridCellDetailsViewDidPressDismiss(*panel);
    EXPECT_EQ(m_controller->detailsView(), nullptr);
    EXPECT_EQ(panel->superview(), nullptr);
    EXPECT_EQ(m_controller->selectedOverlay(), nullptr);

    // Select: the overlay goes into the record and the step is pushed.
    m_controller->collectionViewDidSelectItemAtIndexPath(grid, IndexPath::forRowInSection(2, 0));
    m_controller->accessoryGridCellDetailsViewDidPressAdd(*m_controller->detailsView());
    EXPECT_EQ(m_controller->selectedOverlay(), list[2]);
    ASSERT_NE(m_step, nullptr);
    EXPECT_EQ(m_navigation->topViewController(), m_step);
    EXPECT_EQ(m_controller->detailsView(), nullptr);

    // Back from the step: the library as it was.
    m_controller->createNimboViewControllerDidFinish(*m_step, false);
    EXPECT_EQ(m_navigation->topViewController(), m_controller);
    EXPECT_EQ(m_controller->accessories(), list);
    EXPECT_TRUE(m_recorder->results.empty());
    // Finished: result 0. The close button: result 1.
    m_controller->createNimboViewControllerDidFinish(*m_step, true);
    m_controller->closeButton()->sendActionsForControlEvents(ControlEventTouchUpInside);
    EXPECT_EQ(m_recorder->results, (std::vector<int>{0, 1}));
}

// A margin of 40 on each side leaves 240 by 400 of the 320 by 480, and the toolbar's 44 leave 356
// above it. The tracking view has a 4:3 shape, 356 by 267, and is turned by a quarter: upright it
// covers the 356 in height and is 27 wider than the 240, that is 13.5 over on each side of its
// centre at 120.
TEST(OverlayDetailsPanel, APanelOf320By480HasTheContentPreviewAndTrackingViewSizesOfItsLayout) {
    useDrawnKitResources();
    auto panel = LMAccessoryGridCellDetailsView::create({0, 0, 320, 480}, nullptr, overlay("o1", "Spinning logo"));
    EXPECT_EQ(panel->contentView()->frame(), (Rect{40, 40, 240, 400}));
    EXPECT_EQ(panel->trackingViewSize(), (Size{240, 356}));
    EXPECT_EQ(panel->trackingView()->bounds().size, (Size{356, 267}));
    EXPECT_EQ(panel->trackingView()->center(), (Point{120, 178}));
    EXPECT_EQ(panel->overlayToolbar()->frame(), (Rect{0, 356, 240, 44}));
    EXPECT_EQ(panel->tickerTapeLabel()->label()->text(), "Spinning logo");
    EXPECT_FALSE(panel->trackingView()->isUserInteractionEnabled());
    // The preview's rectangle reaches the tracker in camera pixels: the upright preview area across the turned view.
    const TrackerRect crop = panel->trainingCropRect();
    EXPECT_GT(crop.width, 0);
    EXPECT_GT(crop.height, 0);
    EXPECT_FALSE(panel->isPreviewing()) << "no tracker, no preview";
}

// ----- own overlays

TEST_F(Library, APickedMovieIsTakenUpToTwentyMebibytesAndAVanishedOneIsRefused) {
    // Holds the movie files of the cases.
    platform::testing::TemporaryDirectory folder;
    struct Case {
        const char* name;
        std::optional<std::uintmax_t> size; // none: no file
        bool opens;
        const char* alert;
    };
    // The limit is inclusive: 20 * 1024 * 1024 = 20971520 bytes pass and one more is refused. An
    // empty file also opens the upload screen, so size 0 must not be taken as a sign that the file
    // is missing; the two refusals have different messages.
    const Case cases[] = {
        {"exactly 20 MiB", 20971520, true, ""},
        {"one byte more", 20971521, false, "Sorry, this video is too large to use to add an Overlay"},
        {"empty", 0, true, ""},
        {"vanished", std::nullopt, false, "Sorry, this video could not be read to add an Overlay"},
    };
    open();
    // Ends the fetch of own overlays that open() started, so none is in flight when the finished
    // upload further down asks for the list again.
    finish(started<LKActionGetMyOverlays>()[0], OverlayList{});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.path() + "/" + c.name + ".mov";
        if (c.size) {
            // Sparse: the size without the bytes.
            std::ofstream(path).close();
            std::filesystem::resize_file(path, *c.size);
        }
        m_controller->imagePickerDidPickMediaWithInfo(
            {{kImagePickerControllerMediaType, std::string(kUTTypeMovie)}, {kImagePickerControllerMediaURL, path}});
        auto screen = uploadScreen();
        EXPECT_EQ(screen != nullptr, c.opens);
        if (screen) {
            EXPECT_EQ(screen->videoUrl(), std::optional<std::string>(path));
            EXPECT_EQ(screen->delegate(), m_controller);
            // False with no overlay is the way out without an upload. The screen has to be closed
            // here, because the next case would otherwise find it still presented and take it for
            // its own.
            m_controller->createMyAccessoryViewControllerDidfinishFinishedWithOverlay(*screen, false, nullptr);
            EXPECT_EQ(m_navigation->presentedViewController(), nullptr);
        }
        auto alert = m_controller->currentAlert();
        EXPECT_EQ(alert != nullptr, std::string(c.alert) != "");
        if (alert) {
            EXPECT_EQ(alert->message(), c.alert);
            // Dismissing closes the alert and the second call tells the controller about the
            // click. Both are needed before the next case, which may expect no current alert.
            alert->dismissWithClickedButtonIndexAnimated(0, false);
            m_controller->alertViewClickedButtonAtIndex(*alert, 0);
        }
    }
    // A picture goes to the upload screen as it is; a finished upload refreshes the own overlays.
    ImageContext picture({40, 30}, true, 1);
    auto image = picture.image();
    m_controller->imagePickerDidPickMediaWithInfo(
        {{kImagePickerControllerMediaType, std::string(kUTTypeImage)}, {kImagePickerControllerOriginalImage, image}});
    auto screen = uploadScreen();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->image(), image);
    // Counted beforehand, as the check is that a finished upload starts exactly one more fetch.
    const std::size_t fetches = started<LKActionGetMyOverlays>().size();
    auto made = overlay("new");
    // The new overlay is remembered and the list is fetched anew; the upload screen closes in the
    // same call.
    m_controller->createMyAccessoryViewControllerDidfinishFinishedWithOverlay(*screen, true, made);
    EXPECT_EQ(m_controller->newlyCreatedOverlay(), made);
    EXPECT_EQ(started<LKActionGetMyOverlays>().size(), fetches + 1);
    EXPECT_EQ(m_navigation->presentedViewController(), nullptr);
}

// A chooser that answers with a file of the test's choosing, and says which sources are there.
class ScriptedChooser : public MediaChooser {
public:
    // Reports the photo library as the one source there is, so the camera entry of the source list
    // can be tried without effect.
    bool isSourceTypeAvailable(int sourceType) override { return sourceType == ImagePickerSourceTypePhotoLibrary; }
    // Calls back before it returns, so the caller must have its own state ready when it asks. With
    // no path set, the callback gets an empty optional, which means no file.
    void chooseMedia(const MediaChoiceRequest& request, std::function<void(std::optional<std::string>)> done) override {
        requests.push_back(request);
        done(path);
    }
    std::optional<std::string> path;
    std::vector<MediaChoiceRequest> requests;
};

// Follows a picture from the add button's list of sources through the picker to the upload screen,
// with a real PNG on disk, so reading the file is part of the test.
TEST_F(Library, TheAddButtonOffersBothSourcesAndAnAlbumPictureReachesTheUploadScreen) {
    platform::testing::TemporaryDirectory folder;
    ImageContext picture({60, 40}, true, 1);
    picture.context().setFillColor(Color::rgba(0.2f, 0.4f, 0.8f));
    picture.context().fillRect({0, 0, 60, 40});
    ASSERT_TRUE(picture.image()->writePNG(folder.path() + "/blue.png"));
    auto chooser = std::make_shared<ScriptedChooser>();
    chooser->path = folder.path() + "/blue.png";
    // The chooser is shared by the whole process and is set before the controller opens. The last
    // line sets it back to null so that later tests do not get this one's file.
    MediaChooser::setShared(chooser);

    open();
    m_controller->setTabState(1);
    m_controller->mytoolbar()->setInEditMode(true);
    // Adding ends edit mode, which was switched on above for this check.
    m_controller->addButtonPressedInMyNimbosToolbar(*m_controller->mytoolbar());
    EXPECT_FALSE(m_controller->mytoolbar()->inEditMode());
    auto sources = m_controller->sourceChooser();
    ASSERT_NE(sources, nullptr);
    ASSERT_EQ(sources->actions().size(), 3u);
    EXPECT_EQ(sources->actions()[0].title, "Camera");
    EXPECT_EQ(sources->actions()[1].title, "Photo Album");
    EXPECT_EQ(sources->actions()[2].title, "Cancel");
    EXPECT_EQ(sources->actions()[2].style, AlertController::ActionStyle::Cancel);
    // No camera here: nothing happens.
    sources->actions()[0].handler();
    EXPECT_EQ(m_controller->imagePickerController(), nullptr);

    m_controller->showImagePickerWithSourceType(ImagePickerSourceTypePhotoLibrary);
    auto picker = m_controller->imagePickerController();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->mediaTypes(), (std::vector<std::string>{kUTTypeImage, kUTTypeMovie}));
    EXPECT_EQ(picker->videoQuality(), 3);
    ASSERT_NE(m_controller->imagePickerPresenter(), nullptr);
    // The upload screen appears some time after the choice, so the run loop has to turn until it
    // is there. A plain check at this point could come too early.
    ASSERT_TRUE(platform::testing::pumpUntil([&] { return uploadScreen() != nullptr; }));
    ASSERT_NE(uploadScreen()->image(), nullptr);
    // The size is that of the written file, so the picture arrives unscaled and not as a
    // thumbnail.
    EXPECT_EQ(uploadScreen()->image()->size(), (Size{60, 40}));
    MediaChooser::setShared(nullptr);
}

// Starts each test on the Device tab with Alpha, Beta and Gamma loaded. The fetch from open() is
// finished here, so it is request 0 of its type, and a refresh made by a test is request 1.
class OwnOverlayDeletion : public Library {
protected:
    void SetUp() override {
        Library::SetUp();
        open();
        finish(started<LKActionGetMyOverlays>()[0], m_mine);
        m_controller->setTabState(1);
    }
    // The row counts in the controller's present list, so it shifts after a deletion. The press
    // does no more than raise the confirmation; choose() has to follow.
    void pressDelete(std::size_t row) {
        auto& grid = *m_controller->accessoriesGridView();
        auto cell = m_controller->collectionViewCellForItemAtIndexPath(grid, IndexPath::forRowInSection(int(row), 0));
        m_controller->deleteButtonPressedInGridViewCell(static_cast<LMGridViewCell&>(*cell));
    }
    // Chooses a button of the alert on screen, as the user's click does.
    void choose(int index) {
        // Held in a local pointer, because the click can make the controller drop this alert or
        // put another in its place. In these tests index 0 is Cancel and index 1 goes ahead.
        auto alert = m_controller->currentAlert();
        ASSERT_NE(alert, nullptr);
        alert->dismissWithClickedButtonIndexAnimated(index, false);
        m_controller->alertViewClickedButtonAtIndex(*alert, index);
    }
    // Initialised with the object, so it is filled before SetUp() hands it to the controller. The
    // ids a, b and c are what the tests look for after a deletion.
    OverlayList m_mine = {overlay("a", "Alpha"), overlay("b", "Beta"), overlay("c", "Gamma")};
};

// The steps are confirm, look up the nimbos that use the overlay, find none, refresh the own
// overlays, then delete the object with the same id from the refreshed list. The flag
// triggerOverlayDeletion carries the intention across the refresh, since the reply to an ordinary
// refresh must not delete anything.
TEST_F(OwnOverlayDeletion, AnOverlayNoNimboUsesIsDeletedAsTheRefreshedObjectWithoutAHUD) {
    pressDelete(1);
    EXPECT_EQ(m_controller->currentAlert()->title(), "Confirm");
    EXPECT_EQ(m_controller->currentAlert()->message(), "You are about to delete this Overlay");
    EXPECT_EQ(m_controller->currentAlert()->buttonTitles(), (std::vector<std::string>{"Cancel", "OK"}));
    choose(1);
    auto lookups = started<LMActionGetAllNimbosByOverlayId>();
    ASSERT_EQ(lookups.size(), 1u);
    // A second confirmation while the lookup runs is ignored.
    pressDelete(1);
    choose(1);
    // One lookup at a time: a second one would lead to a second deletion of the same overlay.
    EXPECT_EQ(started<LMActionGetAllNimbosByOverlayId>().size(), 1u);

    finish(lookups[0], std::vector<std::shared_ptr<LKNimbo>>{});
    EXPECT_TRUE(m_controller->triggerOverlayDeletion());
    auto refreshes = started<LKActionGetMyOverlays>();
    ASSERT_EQ(refreshes.size(), 2u);
    EXPECT_EQ(m_controller->getMyAccessoriesAction(), refreshes[1]);
    // A new object with the id "b". The later comparison is by pointer, so it tells the refreshed
    // overlay from the one the user pressed.
    auto refreshed = overlay("b", "Beta");
    finish(refreshes[1], OverlayList{m_mine[0], refreshed, m_mine[2]});
    EXPECT_FALSE(m_controller->triggerOverlayDeletion());
    EXPECT_EQ(m_controller->overlayToDelete(), refreshed) << "the refreshed object of the same id";
    auto deletions = started<LMActionDeleteOverlay>();
    ASSERT_EQ(deletions.size(), 1u);
    // The overlay leaves the list when the deletion has succeeded: of a, b and c there remain a
    // and c, so c is now at index 1.
    finish(deletions[0], std::any{});
    ASSERT_EQ(m_controller->myAccessories().size(), 2u);
    EXPECT_EQ(m_controller->myAccessories()[1]->uuid, "c");
    EXPECT_EQ(m_controller->loadingView(), nullptr) << "no HUD on this road";
}

// With nimbos attached, the second question replaces the refresh, and one combined action deletes
// overlay and nimbos together. The loading view then stays to show the outcome.
TEST_F(OwnOverlayDeletion, AnOverlayNimbosUseAsksTwiceNamesEveryNimboAndDeletesAllUnderTheHUD) {
    pressDelete(0);
    choose(1);
    auto lookups = started<LMActionGetAllNimbosByOverlayId>();
    ASSERT_EQ(lookups.size(), 1u);
    finish(lookups[0], std::vector<std::shared_ptr<LKNimbo>>{LKNimbo::nimboWithNameAndId("Red door", "n1"),
                                                             LKNimbo::nimboWithNameAndId("Blue window", "n2")});
    auto alert = m_controller->currentAlert();
    ASSERT_NE(alert, nullptr);
    // The message is compared in full, because the names, each on a line of its own, are what the
    // user decides by.
    EXPECT_EQ(alert->title(), "Delete Nimbos?");
    EXPECT_EQ(alert->message(), "This overlay is used by the following Nimbos:\nRed door\nBlue window\n\n If you "
                                "continue, these Nimbos will also be deleted");
    EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Cancel", "Delete"}));
    choose(1);
    ASSERT_NE(m_controller->loadingView(), nullptr);
    EXPECT_EQ(m_controller->loadingView()->textView()->text(), "Deleting overlay and Nimbos attached");
    auto deletions = started<LMActionDeleteOverlayAndAssociatedNimbos>();
    ASSERT_EQ(deletions.size(), 1u);
    finish(deletions[0], std::any{});
    EXPECT_EQ(m_controller->loadingView()->completionTextView()->text(), "Deletion completed");
    EXPECT_EQ(m_controller->myAccessories().size(), 2u);
    // Alpha is gone, so Beta has moved up to index 0.
    EXPECT_EQ(m_controller->myAccessories()[0]->uuid, "b");
}

// Three attempts on the same overlay: cancelled at the first question, cancelled at the second,
// and confirmed but failed. A cancelled attempt must leave no state that keeps the next from
// starting its lookup.
TEST_F(OwnOverlayDeletion, CancelChangesNothingAndAFailedDeletionKeepsTheOverlay) {
    pressDelete(2);
    choose(0);
    EXPECT_TRUE(started<LMActionGetAllNimbosByOverlayId>().empty());
    pressDelete(2);
    choose(1);
    finish(started<LMActionGetAllNimbosByOverlayId>()[0],
           std::vector<std::shared_ptr<LKNimbo>>{LKNimbo::nimboWithNameAndId("Shop", "n1")});
    choose(0);
    EXPECT_TRUE(started<LMActionDeleteOverlayAndAssociatedNimbos>().empty());
    EXPECT_EQ(m_controller->myAccessories().size(), 3u);

    pressDelete(2);
    choose(1);
    // Index 1, as the finished lookup of the cancelled attempt is still recorded at index 0.
    finish(started<LMActionGetAllNimbosByOverlayId>()[1],
           std::vector<std::shared_ptr<LKNimbo>>{LKNimbo::nimboWithNameAndId("Shop", "n1")});
    choose(1);
    fail(started<LMActionDeleteOverlayAndAssociatedNimbos>()[0]);
    EXPECT_EQ(m_controller->loadingView()->completionTextView()->text(), "Deletion failed");
    // The overlay is taken out of the list on success only, so after a failure it is still there
    // and can be tried again.
    EXPECT_EQ(m_controller->myAccessories().size(), 3u);
}

TEST_F(OwnOverlayDeletion, AConvertedLocalOverlayIsLookedUpAndDeletedAsItsReplacementAndAPathIdIsRefused) {
    // "c" was a local overlay that the conversion manager has uploaded as "c-up".
    m_replacements["c"] = overlay("c-up", "Gamma");
    // The row shows the local overlay "c", but from the confirmation on the controller works with
    // "c-up". Looking up nimbos by the local id would miss those that use the uploaded one.
    pressDelete(2);
    choose(1);
    EXPECT_EQ(m_controller->overlayToDelete()->uuid, "c-up") << "mapped before the lookup";
    finish(started<LMActionGetAllNimbosByOverlayId>()[0],
           std::vector<std::shared_ptr<LKNimbo>>{LKNimbo::nimboWithNameAndId("Shop", "n1")});
    choose(1);
    ASSERT_EQ(started<LMActionDeleteOverlayAndAssociatedNimbos>().size(), 1u);
    finish(started<LMActionDeleteOverlayAndAssociatedNimbos>()[0], std::any{});
    // The list holds "c" while the deleted overlay is "c-up". Removing by the deleted id alone
    // would match no entry and leave the local overlay on show.
    EXPECT_EQ(m_controller->myAccessories().size(), 2u) << "the local overlay leaves the list with its replacement";

    // An overlay whose id is a path: nothing is asked of the service.
    m_mine = {overlay("../x", "Sneaky")};
    m_controller->getMyAccessories();
    // The newest fetch is the one just started; the earlier one from the setup is already
    // finished.
    finish(started<LKActionGetMyOverlays>().back(), m_mine);
    pressDelete(0);
    choose(1);
    // The count is still the one lookup of the first half, so the id "../x" was stopped after the
    // confirmation and before any request. The user is told of a failed deletion, and the overlay
    // stays in the list.
    EXPECT_EQ(started<LMActionGetAllNimbosByOverlayId>().size(), 1u);
    ASSERT_NE(m_controller->currentAlert(), nullptr);
    EXPECT_EQ(m_controller->currentAlert()->message(), "Deletion failed");
    EXPECT_EQ(m_controller->myAccessories().size(), 1u);
}

} // namespace
