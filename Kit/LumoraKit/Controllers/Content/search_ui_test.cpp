// The search screen against the local content service on the demo's seed (2,000 nimbos "Nimbo N" in 200 channels
// "Channel N", every tenth channel private), on a display of the test's own with real clicks, keys and drags
// through XTest: pages of 20 with "(20+)", a drag to the table's end asking for the next 20, the filter table,
// "No results found", clearing that stops a running search, texts of any script or length sent as typed, a failed
// page tried again, rows opening the channel page, and the dismissal view. PNGs in build/screens/search.

#include <gtest/gtest.h>

#include "Kit/LumoraKit/Controllers/Content/lmfindviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Content/lmorganizertabbarviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Hints/lmhintbubble.h"
#include "Kit/LumoraKit/Controllers/Hints/lmhintbubblemanager.h"
#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"
#include "Kit/LumoraKit/Controls/noautorotatenavigationcontroller.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/ui/formcontrols.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"

using platform::ui::testing::waitUntil;

namespace {

using namespace platform::ui;
using platform::testing::pumpUntil;
namespace uitest = platform::ui::testing;
using Item = LMFindViewController::SearchItem;

// The demo's seed for this binary's service.
const bool kDemoSeed = (lmhttptest::ClientTest::setSeedForTheProcess(lumora::contentservice::demoSeedOptions()), true);

class Opener : public LMFindViewControllerDelegate {
public:
    void findViewControllerDidFinish(LMFindViewController&) override { ++finished; }
    int finished = 0;
};

class SearchOnDisplay : public lmactionstest::DataActionsTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(kDemoSeed);
        std::string error;
        m_display = uitest::VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;
        DataActionsTest::SetUp();
        useDrawnKitResources();
        m_search = std::make_shared<LMFindViewController>(m_dataManager);
        m_search->setTitle("search");
        m_search->setDelegate(m_opener);
        m_navigation = std::make_shared<NoAutorotateNavigationController>(m_search);
        m_window = std::make_shared<Window>(Rect(0, 0, 320, 568));
        m_window->setRootViewController(m_navigation);
        m_navigation->viewWillAppear(false);
        ASSERT_TRUE(uitest::showAndWait(m_window));
        m_navigation->viewDidAppear(false);
        m_window->layoutIfNeeded();
    }
    void TearDown() override {
        if (TextField::firstResponder())
            TextField::firstResponder()->resignFirstResponder();
        if (m_window)
            m_window->setVisible(false);
        m_window.reset();
        m_navigation.reset();
        m_search.reset();
        content().clearControls();
        DataActionsTest::TearDown();
    }

    void click(const View& view, Point point) {
        int x = 0, y = 0;
        ASSERT_TRUE(uitest::screenPointOf(*m_window, view, point, x, y));
        ASSERT_TRUE(m_display->click(x, y));
        Toolkit::pump(0.05);
    }
    void click(const View& view) { click(view, {view.bounds().midX(), view.bounds().midY()}); }
    // Into the search field by a click, as a person would.
    void focusField() {
        click(*m_search->searchBar(), {30, m_search->searchBar()->bounds().midY()});
        ASSERT_TRUE(waitUntil([&] { return TextField::firstResponder() == m_search->searchBar().get(); }, 5));
    }
    // Types text into the empty field and presses the keyboard's search (return) key.
    void typeSearch(const std::string& text) {
        focusField();
        m_search->searchBar()->setText("");
        ASSERT_TRUE(m_display->typeText(text));
        ASSERT_TRUE(waitUntil([&] { return m_search->searchBar()->text() == text; }, 5));
        ASSERT_TRUE(m_display->pressKey("Return"));
        ASSERT_TRUE(waitUntil([&] { return TextField::firstResponder() == nullptr; }, 5));
    }
    void settle() {
        EXPECT_TRUE(pumpUntil([&] { return m_dataManager->runningActionCount() == 0; }));
        // The filter's slide runs on the clock.
        EXPECT_TRUE(waitUntil([&] { return !m_search->animationInProgress(); }, 5));
        m_window->layoutIfNeeded();
    }
    // A drag on the table by XTest, from below its middle upwards by dy pixels. The holder does not scroll: its
    // points stay on the screen.
    void dragTable(float dy) {
        auto& holder = *m_search->tableContentView();
        ASSERT_TRUE(uitest::drag(*m_display, *m_window, holder, {holder.bounds().midX(), holder.bounds().height() * 0.8f},
                                 0, -dy, 12, 0.012, false));
    }
    // The table's end shown, the way a scroll there would.
    void scrollToTheEnd() {
        auto& table = *m_search->searchTable();
        table.layoutIfNeeded();
        table.setContentOffset({0, table.contentSize().height - table.bounds().height() + LMFindViewController::kPagingOverscroll});
        m_search->scrollViewDidScroll(table);
    }
    std::vector<std::string> skips() const {
        std::vector<std::string> out;
        for (const auto& request : content().requestLog())
            if (request.path == "/search/global")
                out.push_back(request.field("skip"));
        return out;
    }
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < 3; ++i)
            out.push_back(m_search->filterSegmentedControl()->titleForSegmentAtIndex(i));
        return out;
    }
    void choose(std::size_t segment) {
        click(*m_search->filterSegmentedControl()->labels()[segment]);
        ASSERT_TRUE(
            waitUntil([&] { return m_search->currentFilterChoice() == static_cast<std::int32_t>(segment); }, 5));
    }
    // The filter stands out below the toolbar, in full.
    bool filterShown() const {
        return m_search->showFilterToolbar() &&
               m_search->filterSegmentedControl()->frame().y() >= m_search->toolbar()->frame().maxY() - 0.5f;
    }
    void png(const std::string& name) {
        m_window->layoutIfNeeded();
        Toolkit::pump(0.3);
        EXPECT_TRUE(m_window->screenshotToPng(uitest::screensFolder("search") + "/" + name));
    }

    uitest::VirtualDisplay* m_display = nullptr;
    std::shared_ptr<Window> m_window;
    std::shared_ptr<NoAutorotateNavigationController> m_navigation;
    std::shared_ptr<LMFindViewController> m_search;
    std::shared_ptr<Opener> m_opener = std::make_shared<Opener>();
};

TEST_F(SearchOnDisplay, PagesOfTwentyWithPlusAndADragToTheEndAsksForTheNext) {
    EXPECT_EQ(m_search->activityIndicator()->text(), "Search for Nimbos, Channels and other users");
    EXPECT_FALSE(m_search->showFilterToolbar());
    png("start.png");

    content().clearRequestLog();
    content().stall("/search/global", 400);
    typeSearch("Nimbo 12");
    // While the first page comes: the spinner and "Searching...", the table hidden.
    ASSERT_TRUE(m_search->findAction());
    EXPECT_EQ(m_search->activityIndicator()->text(), "Searching...");
    EXPECT_TRUE(m_search->activityIndicator()->activityIndicator()->isAnimating());
    EXPECT_TRUE(m_search->searchTable()->isHidden());
    png("searching.png");
    settle();
    // "Nimbo 12", "Nimbo 120".."129" and "Nimbo 1200".."1299" without the private channels' (those ending in 9).
    ASSERT_TRUE(m_search->allResults());
    EXPECT_EQ(m_search->allResults()->size(), 20u);
    EXPECT_TRUE(m_search->continuePaging());
    EXPECT_EQ(titles(), (std::vector<std::string>{"All (20+)", "Nimbos (20+)", "Channels (0+)"}));
    EXPECT_EQ(skips(), std::vector<std::string>{"0"});
    EXPECT_EQ(lastRequestTo("/search/global").field("limit"), "20");
    EXPECT_EQ(lastRequestTo("/search/global").field("type"), "all");
    EXPECT_TRUE(filterShown());
    EXPECT_FALSE(m_search->searchTable()->isHidden());
    EXPECT_TRUE(m_search->activityIndicator()->isHidden());
    EXPECT_EQ(m_search->searchTable()->numberOfRowsInSection(0), 20);
    // The like details of the page's nimbos, read in one action.
    for (const auto& nimbo : *m_search->nimboResults())
        EXPECT_TRUE(nimbo->likeDetails()) << nimbo->name.value_or("?");
    png("first_page.png");

    // Dragged by hand until the table's end shows: the next 20, skipping the 20 held.
    for (int drag = 0; drag < 12 && skips().size() < 2; ++drag) {
        dragTable(320);
        waitUntil([&] { return skips().size() >= 2; }, 0.8);
    }
    ASSERT_EQ(skips(), (std::vector<std::string>{"0", "20"}));
    settle();
    EXPECT_EQ(m_search->allResults()->size(), 40u);
    EXPECT_EQ(titles(), (std::vector<std::string>{"All (40+)", "Nimbos (40+)", "Channels (0+)"}));
    png("second_page.png");

    // The rest: three more full pages, then an empty one that ends the paging and leaves the titles.
    for (int page = 0; page < 4; ++page) {
        scrollToTheEnd();
        settle();
    }
    EXPECT_EQ(skips(), (std::vector<std::string>{"0", "20", "40", "60", "80", "100"}));
    EXPECT_EQ(m_search->allResults()->size(), 100u);
    EXPECT_FALSE(m_search->continuePaging());
    EXPECT_EQ(titles(), (std::vector<std::string>{"All (100+)", "Nimbos (100+)", "Channels (0+)"}));
    scrollToTheEnd();
    settle();
    EXPECT_EQ(skips().size(), 6u) << "no page is asked for once the paging ended";

    // A text typed but not searched for: the next page is still the shown search's.
    typeSearch("Nimbo 19");
    settle();
    ASSERT_EQ(m_search->allResults()->size(), 20u);
    focusField();
    ASSERT_TRUE(m_display->typeText("9"));
    ASSERT_TRUE(waitUntil([&] { return m_search->searchBar()->text() == "Nimbo 199"; }, 5));
    // A touch on the list closes the keyboard; a drag then shows the end.
    click(*m_search->tableContentView(), {160, 40});
    ASSERT_TRUE(waitUntil([&] { return TextField::firstResponder() == nullptr; }, 5));
    content().clearRequestLog();
    for (int drag = 0; drag < 12 && skips().empty(); ++drag) {
        dragTable(320);
        waitUntil([&] { return !skips().empty(); }, 0.8);
    }
    settle();
    ASSERT_EQ(skips(), std::vector<std::string>{"20"});
    EXPECT_EQ(lastRequestTo("/search/global").field("searchText"), "Nimbo 19");
    EXPECT_EQ(m_search->allResults()->size(), 40u);
    for (const auto& nimbo : *m_search->nimboResults())
        EXPECT_NE(nimbo->name.value_or("").find("Nimbo 19"), std::string::npos) << nimbo->name.value_or("?");
}

TEST_F(SearchOnDisplay, FilterTable) {
    struct Case {
        const char* text;
        std::vector<std::string> titles;
        std::vector<int> rows;             // per segment: All, Nimbos, Channels
        std::vector<std::string> emptyText; // per segment, "" where rows show
        std::vector<std::string> skips;    // the pages read
    };
    // " 198": nimbos 198 and 1980..1988 (1989 is in a private channel) and channel 198.
    const std::vector<Case> cases{
        {" 198", {"All (11)", "Nimbos (10)", "Channels (1)"}, {11, 10, 1}, {"", "", ""}, {"0"}},
        {"Channel 12", {"All (10)", "Nimbos (0)", "Channels (10)"}, {10, 0, 10}, {"", "No Nimbos", ""}, {"0"}},
        {"Nimbo 12", {"All (20+)", "Nimbos (20+)", "Channels (0+)"}, {20, 20, 0}, {"", "", "No channels"}, {"0"}},
        {"Nimbo 19", {"All (99)", "Nimbos (99)", "Channels (0)"}, {99, 99, 0}, {"", "", "No channels"},
         {"0", "20", "40", "60", "80"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        content().clearRequestLog();
        typeSearch(c.text);
        settle();
        while (m_search->continuePaging() && c.skips.size() > 1 && skips().size() < c.skips.size()) {
            scrollToTheEnd();
            settle();
        }
        EXPECT_EQ(skips(), c.skips);
        EXPECT_EQ(titles(), c.titles);
        EXPECT_TRUE(filterShown());
        for (std::size_t segment : {1u, 2u, 0u}) {
            choose(segment);
            EXPECT_EQ(m_search->searchTable()->numberOfRowsInSection(0), c.rows[segment]) << "segment " << segment;
            EXPECT_EQ(m_search->activityIndicator()->isHidden(), c.emptyText[segment].empty()) << "segment " << segment;
            if (!c.emptyText[segment].empty()) {
                EXPECT_EQ(m_search->activityIndicator()->text(), c.emptyText[segment]);
                EXPECT_FALSE(m_search->activityIndicator()->activityIndicator()->isAnimating());
            }
            for (const auto& item : m_search->gridContent()) {
                if (segment == 1) {
                    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<LKNimbo>>(item));
                } else if (segment == 2) {
                    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<LKChannel>>(item));
                }
            }
            if (std::string(c.text) == "Channel 12" && segment == 1)
                png("filter_no_nimbos.png");
            if (std::string(c.text) == " 198" && segment == 2)
                png("filter_channels.png");
        }
    }

    // Nothing found: "No results found" and the filter slides back behind the toolbar.
    content().clearRequestLog();
    typeSearch("zzqx");
    settle();
    EXPECT_EQ(skips(), std::vector<std::string>{"0"});
    ASSERT_TRUE(m_search->allResults());
    EXPECT_TRUE(m_search->allResults()->empty());
    EXPECT_EQ(m_search->activityIndicator()->text(), "No results found");
    EXPECT_FALSE(m_search->activityIndicator()->isHidden());
    EXPECT_FALSE(m_search->activityIndicator()->activityIndicator()->isAnimating());
    EXPECT_FALSE(m_search->showFilterToolbar());
    EXPECT_FLOAT_EQ(m_search->filterSegmentedControl()->frame().maxY(), m_search->toolbar()->frame().maxY());
    EXPECT_FLOAT_EQ(m_search->tableContentView()->frame().y(), m_search->toolbar()->frame().maxY());
    EXPECT_EQ(titles(), (std::vector<std::string>{"All (0)", "Nimbos (0)", "Channels (0)"}));
    png("no_results.png");
}

TEST_F(SearchOnDisplay, ClearingTheTextStopsTheRunningSearch) {
    content().clearRequestLog();
    content().stall("/search/global", 1500);
    typeSearch("Nimbo 12");
    ASSERT_TRUE(m_search->findAction());
    const auto running = m_search->findAction();
    // Back into the field and every character deleted with the keyboard.
    focusField();
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(m_display->pressKey("BackSpace"));
    ASSERT_TRUE(waitUntil([&] { return m_search->searchBar()->text().empty(); }, 5));
    EXPECT_FALSE(m_search->findAction());
    EXPECT_TRUE(running->isCancelled());
    EXPECT_EQ(m_search->activityIndicator()->text(), "Search for Nimbos, Channels and other users");
    EXPECT_FALSE(m_search->activityIndicator()->activityIndicator()->isAnimating());
    EXPECT_TRUE(m_search->searchTable()->isHidden());
    // The service still answers; nothing of it reaches the screen.
    Toolkit::pump(2.0);
    settle();
    EXPECT_FALSE(m_search->allResults()) << "the late page came back under the empty field";
    EXPECT_TRUE(m_search->searchTable()->isHidden());
    EXPECT_FALSE(m_search->showFilterToolbar());
    EXPECT_EQ(m_search->activityIndicator()->text(), "Search for Nimbos, Channels and other users");
    png("cleared.png");

    // Clearing after results drops them and slides the filter in.
    typeSearch(" 198");
    settle();
    ASSERT_TRUE(m_search->allResults());
    focusField();
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(m_display->pressKey("BackSpace"));
    ASSERT_TRUE(waitUntil([&] { return m_search->searchBar()->text().empty(); }, 5));
    settle();
    EXPECT_FALSE(m_search->allResults());
    EXPECT_FALSE(m_search->nimboResults());
    EXPECT_FALSE(m_search->channelResults());
    EXPECT_TRUE(m_search->searchTable()->isHidden());
    EXPECT_FALSE(m_search->showFilterToolbar());
    // An empty text starts nothing.
    content().clearRequestLog();
    ASSERT_TRUE(m_display->pressKey("Return"));
    Toolkit::pump(0.3);
    EXPECT_FALSE(m_search->findAction());
    EXPECT_TRUE(skips().empty());
}

TEST_F(SearchOnDisplay, TextsOfAnyScriptAreSentAsTypedAndOverlongOnesRefusedWithAMessage) {
    auto emoji = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += "\xF0\x9F\x99\x82"; // U+1F642, four bytes
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        bool sent;
    };
    const std::vector<Case> cases{
        {"emoji", "\xF0\x9F\x99\x82\xF0\x9F\x99\x83 Nimbo", true},
        {"right to left", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7", true},
        {"pattern and quoting characters", "%_\\' OR 1=1; -- & = + ?#", true},
        {"500 emoji, the longest text", emoji(500), true},
        {"501 characters", std::string(501, 'a'), false},
        {"10,000 characters", std::string(10000, 'a'), false},
        {"10,000 emoji", emoji(10000), false},
    };
    // Results of an earlier search, replaced by whatever comes next.
    typeSearch(" 198");
    settle();
    ASSERT_TRUE(m_search->showFilterToolbar());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        content().clearRequestLog();
        m_search->searchBar()->setText("");
        // Typed text arrives as one edit (as an input method commits it).
        ASSERT_TRUE(m_search->searchBar()->insertText(c.text));
        m_search->searchBar()->returnKey();
        settle();
        const auto sent = lastRequestTo("/search/global");
        EXPECT_EQ(!sent.path.empty(), c.sent);
        EXPECT_FALSE(m_search->findAction());
        EXPECT_FALSE(m_search->showFilterToolbar());
        EXPECT_TRUE(m_search->searchTable()->isHidden());
        EXPECT_FALSE(m_search->activityIndicator()->activityIndicator()->isAnimating());
        if (c.sent) {
            EXPECT_EQ(sent.status, 200);
            EXPECT_EQ(sent.field("searchText"), c.text) << "the service read another text";
            ASSERT_TRUE(m_search->allResults());
            EXPECT_TRUE(m_search->allResults()->empty());
            EXPECT_EQ(m_search->activityIndicator()->text(), "No results found");
        } else {
            EXPECT_FALSE(m_search->allResults());
            EXPECT_EQ(m_search->activityIndicator()->text(), "The search text is too long");
        }
    }
    png("too_long.png");
}

TEST_F(SearchOnDisplay, AFailedPageSaysSoAndTheSamePageIsAskedForAgain) {
    // The first page fails: the indicator says so.
    content().clearRequestLog();
    content().answer503("/search/global", -1);
    typeSearch("Nimbo 12");
    settle();
    EXPECT_FALSE(m_search->findAction());
    EXPECT_EQ(m_search->activityIndicator()->text(), "There was a problem, please try again");
    EXPECT_FALSE(m_search->activityIndicator()->activityIndicator()->isAnimating());
    EXPECT_FALSE(m_search->allResults());
    png("failed.png");

    // A later page fails: the rows stay, and the next scroll to the end asks for the same page again.
    typeSearch("Nimbo 12");
    settle();
    ASSERT_EQ(m_search->allResults()->size(), 20u);
    content().clearRequestLog();
    content().answer503("/search/global", -1);
    scrollToTheEnd();
    settle();
    EXPECT_EQ(m_search->allResults()->size(), 20u);
    EXPECT_EQ(m_search->searchTable()->numberOfRowsInSection(0), 20);
    EXPECT_TRUE(m_search->continuePaging());
    EXPECT_EQ(titles()[0], "All (20+)");
    scrollToTheEnd();
    settle();
    EXPECT_EQ(skips(), (std::vector<std::string>{"20", "20"}));
    EXPECT_EQ(m_search->allResults()->size(), 40u);
}

TEST_F(SearchOnDisplay, RowsOpenTheChannelPageAndATouchBesideTheFieldOnlyClosesTheKeyboard) {
    typeSearch(" 198");
    settle();
    ASSERT_EQ(m_search->allResults()->size(), 11u);
    const auto first = std::get<std::shared_ptr<LKNimbo>>(m_search->gridContent()[0]);
    ASSERT_TRUE(first->channel) << "the search gives each nimbo its channel";
    EXPECT_EQ(first->channel->uuid, first->channelId);
    // The like details of both kinds, one read each for the page.
    ASSERT_EQ(m_search->channelResults()->size(), 1u);
    EXPECT_TRUE(m_search->channelResults()->front()->likeDetails());
    for (const auto& nimbo : *m_search->nimboResults())
        EXPECT_TRUE(nimbo->likeDetails()) << nimbo->name.value_or("?");

    // With the keyboard up, a touch on a row closes the keyboard and opens nothing.
    focusField();
    ASSERT_EQ(m_search->searchDismissalView()->superview(), m_search->view().get());
    auto row = m_search->searchTable()->cellForRowAtIndexPath({0, 0});
    ASSERT_TRUE(row);
    click(*row);
    EXPECT_TRUE(waitUntil([&] { return TextField::firstResponder() == nullptr; }, 5));
    EXPECT_EQ(m_search->searchDismissalView()->superview(), nullptr);
    Toolkit::pump(0.5);
    EXPECT_EQ(m_navigation->topViewController(), m_search);

    // A nimbo's row opens its channel's page.
    click(*row);
    ASSERT_TRUE(waitUntil([&] { return m_navigation->topViewController() != m_search; }, 5));
    auto page = std::dynamic_pointer_cast<LMChannelDetailsViewController>(m_navigation->topViewController());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->channel(), first->channel);
    settle();
    png("channel_page.png");
    // Back (0): popped, the delegate not told.
    m_search->channelDetailsViewControllerDidFinishWithResult(*page, 0);
    EXPECT_EQ(m_navigation->topViewController(), m_search);
    EXPECT_EQ(m_opener->finished, 0);

    // A channel's row opens that channel; a nimbo created from the page (1) closes the screens.
    choose(2);
    row = m_search->searchTable()->cellForRowAtIndexPath({0, 0});
    ASSERT_TRUE(row);
    click(*row);
    ASSERT_TRUE(waitUntil([&] { return m_navigation->topViewController() != m_search; }, 5));
    page = std::dynamic_pointer_cast<LMChannelDetailsViewController>(m_navigation->topViewController());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->channel()->uuid, std::optional<std::string>("channel-00198"));
    settle();
    m_search->channelDetailsViewControllerDidFinishWithResult(*page, 1);
    EXPECT_EQ(m_navigation->topViewController(), m_search);
    EXPECT_EQ(m_opener->finished, 1);

    // A nimbo without its channel opens nothing.
    choose(0);
    m_search->searchBar()->setText("x");
    m_search->getSearchResults();
    ASSERT_TRUE(m_search->findAction());
    auto orphan = LKNimbo::nimboWithNameAndId("Orphan", "nimbo-orphan");
    m_search->actionDidFinishWithResult(m_search->findAction(), std::vector<Item>{orphan});
    ASSERT_EQ(m_search->gridContent().size(), 1u);
    m_search->tableViewDidSelectRowAtIndexPath(*m_search->searchTable(), {0, 0});
    m_search->pushDetailsViewControllerWithChannel(nullptr);
    EXPECT_EQ(m_navigation->topViewController(), m_search);
    settle();
}

TEST_F(SearchOnDisplay, LayoutHintBubbleAndTheFilterSlide) {
    const float H = 44;
    EXPECT_EQ(m_search->toolbar()->frame(), Rect(0, -1, 320, H));
    EXPECT_EQ(m_search->searchBar()->frame(), Rect(0, -1, 320 - 68, H - 2));
    EXPECT_EQ(m_search->searchBar()->placeholder, "Search Lumora");
    const float filterHeight = m_search->filterSegmentedControl()->recommendedHeight();
    EXPECT_EQ(m_search->filterSegmentedControl()->frame(), Rect(0, H - filterHeight - 1, 320, filterHeight));
    const Rect content = m_search->tableContentView()->frame();
    EXPECT_EQ(content, Rect(0, H - 1, 320, m_search->view()->bounds().height() - (H - 1)));
    EXPECT_EQ(m_search->searchTable()->frame(), Rect(10, 0, 300, content.height()));
    EXPECT_EQ(m_search->activityIndicator()->frame(), Rect(10, 0, 300, content.height()));
    EXPECT_EQ(m_search->filterTitles(), (std::vector<std::string>{"All", "Nimbos", "Channels"}));
    EXPECT_EQ(m_search->titleView()->title(), "Search");

    // The hint bubble: the map button's, then the organizer's own.
    auto organizer = LMOrganizerTabBarViewController::create({std::make_shared<NoAutorotateNavigationController>(
        std::make_shared<ViewController>())});
    organizer->view();
    auto screen = std::make_shared<LMFindViewController>(m_dataManager);
    screen->setModalContextViewController(organizer);
    auto nav = std::make_shared<NoAutorotateNavigationController>(screen);
    nav->view()->setFrame({0, 0, 320, 568});
    nav->viewWillAppear(false);
    const auto& defs = screen->hintBubbleManager()->bubbleDefs();
    ASSERT_EQ(defs.size(), organizer->bubbleDefs().size() + 1);
    EXPECT_EQ(defs[0]->bubbleTitle, "Map");
    EXPECT_EQ(defs[0]->bubbleText, "Use map to find nearby location Nimbos");
    EXPECT_EQ(defs[0]->bubbleWidth, 200);
    EXPECT_EQ(defs[0]->disclosureWidth, 320 / 2 - 25);
    EXPECT_EQ(defs[0]->targetView, screen->toolbar());
    EXPECT_EQ(defs[0]->targetPoint, Point(320 - 25, H - 1 - 5));
    EXPECT_EQ(defs[0]->bubbleOrientation, 2);

    // The filter slides out from behind the toolbar over a quarter of a second, the content below it with it.
    platform::testing::ManualClockScope clock(platform::Clock::currentTime());
    auto step = [&](double seconds) {
        clock.clock().advance(seconds);
        platform::RunLoop::main()->runOnce(0);
    };
    const Rect filterIn = m_search->filterSegmentedControl()->frame();
    bool done = false;
    m_search->setShowFilterToolbarWithPostCompletionBlock(true, [&] { done = true; });
    EXPECT_TRUE(m_search->animationInProgress());
    const float d = filterHeight + 1;
    EXPECT_EQ(m_search->filterSegmentedControl()->frame(), filterIn.offsetBy(0, d));
    EXPECT_EQ(m_search->tableContentView()->frame(), Rect(0, content.y() + d, 320, content.height() - d));
    step(0.24);
    EXPECT_FALSE(done);
    step(0.02);
    EXPECT_TRUE(done);
    EXPECT_FALSE(m_search->animationInProgress());
    // The same value again only runs the block.
    done = false;
    m_search->setShowFilterToolbarWithPostCompletionBlock(true, [&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_FALSE(m_search->animationInProgress());
    m_search->setShowFilterToolbarWithPostCompletionBlock(false);
    step(0.3);
    EXPECT_EQ(m_search->filterSegmentedControl()->frame(), filterIn);
    EXPECT_EQ(m_search->tableContentView()->frame(), content);
}

} // namespace
