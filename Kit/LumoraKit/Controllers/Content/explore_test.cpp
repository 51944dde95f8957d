// The explore screen and the nimbo cell without a display, on the manual clock: the screen's data manager is a
// closed one, so its requests stay in their slots and the tests answer them as the data layer would (or late,
// twice, or not at all). Super-channel paging, merging, thumbnails that never come, channel reads, the status line.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Kit/LumoraKit/Controllers/CameraViews/lmnimbodownloadstatus.h"
#include "Kit/LumoraKit/Controllers/Content/lmchanneldetailsviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Content/lmnimbogridviewcell.h"
#include "Kit/LumoraKit/Controllers/Content/lmnimbosviewcontroller.h"
#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"
#include "Kit/LumoraKit/Controls/lmtableview.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmfetchactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/ui/navigationcontroller.h"

using namespace platform::ui;
using Nimbos = std::vector<std::shared_ptr<LKNimbo>>;
using Channels = std::vector<std::shared_ptr<LKChannel>>;

namespace {

std::shared_ptr<LKNimbo> nimbo(const std::string& id, std::int32_t syncNumber = 0, double updated = 0,
                               const std::string& revision = "1") {
    auto n = LKNimbo::nimboWithNameAndId("Nimbo " + id, id);
    n->syncNumber = syncNumber;
    n->lastUpdatedTime = updated;
    n->revisionId = revision;
    n->triggerId = "trigger-" + id;
    n->channelId = "channel-of-" + id;
    return n;
}

Nimbos page(const std::string& prefix, int count) {
    Nimbos nimbos;
    for (int i = 0; i < count; ++i)
        nimbos.push_back(nimbo(prefix + std::to_string(i)));
    return nimbos;
}

std::shared_ptr<LKChannel> channel(const std::string& id) {
    auto c = std::make_shared<LKChannel>();
    c->uuid = id;
    c->name = "Channel " + id;
    return c;
}

std::vector<std::string> idsOf(const Nimbos& nimbos) {
    std::vector<std::string> ids;
    for (const auto& n : nimbos)
        ids.push_back(n->uuid.value_or("?"));
    return ids;
}

class ExploreOnManualClock : public ::testing::Test {
protected:
    void SetUp() override {
        useDrawnKitResources();
        platform::Clock::setCurrent(m_clock);
        LMGlobalOptions::sharedOptions().setServerSideMatchingEnabled(true);
        m_screen = std::make_shared<LMNimbosViewController>(m_manager);
        m_nav = std::make_shared<NavigationController>(m_screen);
        m_nav->view();
        m_screen->view();
        m_screen->viewWillAppear(false);
        m_screen->viewDidAppear(false);
    }
    void TearDown() override {
        LMGlobalOptions::sharedOptions().setServerSideMatchingEnabled(false);
        platform::Clock::setCurrent(nullptr);
    }
    void answer(const std::shared_ptr<LKAction>& action, const std::any& result) {
        ASSERT_NE(action, nullptr);
        m_screen->actionDidFinishWithResult(action, result);
    }
    // The local nimbos read, and their channels (none known).
    void answerLocalNimbos(const Nimbos& nimbos) {
        answer(m_screen->getAllNimbosAction(), nimbos);
        if (m_screen->getChannelsAction())
            answer(m_screen->getChannelsAction(), Channels{});
    }
    // The grid asks for its last cell: the user scrolled to the end.
    void scrollToEnd() {
        auto& grid = *m_screen->nimbosGridView();
        const int count = grid.numberOfItemsInSection(0);
        ASSERT_GT(count, 0);
        m_screen->collectionViewCellForItemAtIndexPath(grid, IndexPath::forRowInSection(count - 1, 0));
    }

    std::shared_ptr<platform::ManualClock> m_clock = std::make_shared<platform::ManualClock>(1765756800.0);
    std::shared_ptr<LKDataManager> m_manager = LKDataManager::create();
    std::shared_ptr<LMNimbosViewController> m_screen;
    std::shared_ptr<NavigationController> m_nav;
};

// Three super channels whose pages bring 15, 4, 0, 0 and 12 nimbos: one scroll loads 15 and 4 of the first, moves
// on after its empty page, moves on again after the second's, and the third's 12 make 31, which stops the chain
// before the third's skip is recorded. The next scroll to the end asks the third again at 0, gets the same 12
// (kept once) and goes on at 12; an end reached while a page runs starts nothing.
TEST_F(ExploreOnManualClock, SuperChannelPagingTable) {
    answerLocalNimbos({nimbo("local-a"), nimbo("local-b")});
    const Channels supers{channel("A"), channel("B"), channel("C")};
    answer(m_screen->getSuperChannelsAction(), supers);
    EXPECT_EQ(m_screen->superChannelsInDatabase().size(), 3u);

    struct Step {
        std::string requested; // the channel the running page is of
        std::uint32_t skip;    // that page's skip
        int answered;          // nimbos in the page
        std::uint32_t inThisScroll;
        bool nextRequested;
    };
    const Nimbos third = page("c", 12);
    const Step steps[] = {
        {"A", 0, 15, 15, true}, {"A", 15, 4, 19, true}, {"A", 19, 0, 19, true},
        {"B", 0, 0, 19, true},  {"C", 0, 12, 31, false},
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(n++);
        auto running = m_screen->getNimbosAction();
        ASSERT_NE(running, nullptr);
        ASSERT_LT(m_screen->channelIndexToFetch(), supers.size());
        EXPECT_EQ(*supers[m_screen->channelIndexToFetch()]->uuid, s.requested);
        EXPECT_EQ(m_screen->recordedSkipForChannel(s.requested), s.skip);
        Nimbos nimbos = s.requested == "C" ? third : page(s.requested + std::to_string(s.skip) + "-", s.answered);
        // The service's empty page is no list at all.
        answer(running, s.answered ? std::any(nimbos) : std::any());
        EXPECT_EQ(m_screen->nimbosInThisScroll(), s.inThisScroll);
        EXPECT_EQ(m_screen->getNimbosAction() != nullptr, s.nextRequested);
        EXPECT_NE(m_screen->getNimbosAction(), running);
    }
    EXPECT_EQ(m_screen->allNimbos().size(), 2u + 15 + 4 + 12);
    EXPECT_EQ(m_screen->recordedSkipForChannel("C"), 0u);

    scrollToEnd();
    auto again = m_screen->getNimbosAction();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(m_screen->nimbosInThisScroll(), 0u);
    scrollToEnd();
    EXPECT_EQ(m_screen->getNimbosAction(), again) << "a running page is not asked for again";
    answer(again, third);
    EXPECT_EQ(m_screen->allNimbos().size(), 2u + 15 + 4 + 12) << "a repeated page adds nothing";
    EXPECT_EQ(m_screen->recordedSkipForChannel("C"), 12u);
    ASSERT_NE(m_screen->getNimbosAction(), nullptr);
    answer(m_screen->getNimbosAction(), std::any());
    EXPECT_EQ(m_screen->getNimbosAction(), nullptr);
    EXPECT_EQ(m_screen->channelIndexToFetch(), 3u);

    // After the last channel's empty page a channel sync reads the super channels again but asks for no page.
    platform::NotificationCenter::defaultCenter().postNotificationName("LMActionSyncChannels_SUCCESS");
    answer(m_screen->getSuperChannelsAction(), supers);
    EXPECT_EQ(m_screen->getNimbosAction(), nullptr);
}

// A page that comes late (its request was replaced), comes twice, or comes after the screen has gone changes
// nothing: not the list, not the grid, not the paging.
TEST_F(ExploreOnManualClock, LateRepeatedAndOrphanPagesChangeNothing) {
    answerLocalNimbos({nimbo("local-a")});
    answer(m_screen->getSuperChannelsAction(), Channels{channel("A"), channel("B")});
    auto first = m_screen->getNimbosAction();
    ASSERT_NE(first, nullptr);
    answer(first, page("a", 15));
    const auto held = idsOf(m_screen->allNimbos());
    const auto shown = m_screen->gridContent().size();
    const auto running = m_screen->getNimbosAction();

    struct Case {
        const char* what;
        std::shared_ptr<LKAction> action;
    };
    // A late one: a page request that a newer one replaced.
    auto replaced = LMActionGetSuperNimbosByChannel::create(channel("A"), 15, 0, m_screen);
    for (const Case& c : {Case{"twice", first}, Case{"late", replaced}}) {
        SCOPED_TRACE(c.what);
        answer(c.action, page("stray", 15));
        EXPECT_EQ(idsOf(m_screen->allNimbos()), held);
        EXPECT_EQ(m_screen->gridContent().size(), shown);
        EXPECT_EQ(m_screen->getNimbosAction(), running);
        EXPECT_EQ(m_screen->recordedSkipForChannel("A"), 15u);
    }

    // The user left: the screen is gone, its running page is cancelled and a report finds no delegate.
    std::weak_ptr<LMNimbosViewController> gone = m_screen;
    m_nav.reset();
    m_screen.reset();
    EXPECT_TRUE(gone.expired());
    EXPECT_TRUE(running->isCancelled());
    running->reportResult(page("after", 15)); // no delegate left to hear it
}

// Merging keeps the held order, replaces in place a nimbo whose revision changed, never drops a held one, and
// appends new ones by sync number (highest first), then by last update (oldest first).
TEST(ExploreMerge, MergeTable) {
    struct Case {
        const char* name;
        Nimbos held;
        Nimbos fetched;
        std::vector<std::string> ids;
        std::vector<std::string> revisions;
    };
    const Case cases[] = {
        {"into nothing, sorted", {}, {nimbo("x", 1, 5), nimbo("y", 3, 9), nimbo("z", 3, 2)}, {"z", "y", "x"}, {"1", "1", "1"}},
        {"same list again", {nimbo("a"), nimbo("b")}, {nimbo("b"), nimbo("a")}, {"a", "b"}, {"1", "1"}},
        {"revision changed", {nimbo("a"), nimbo("b")}, {nimbo("b", 0, 0, "2")}, {"a", "b"}, {"1", "2"}},
        {"held kept, new appended", {nimbo("a")}, {nimbo("n", 2), nimbo("m", 7)}, {"a", "m", "n"}, {"1", "1", "1"}},
        {"duplicate fetched twice", {nimbo("a")}, {nimbo("a"), nimbo("a", 0, 0, "3")}, {"a", "a"}, {"1", "3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto screen = std::make_shared<LMNimbosViewController>(LKDataManager::create());
        screen->processFetchedNimbos(c.held);
        screen->processFetchedNimbos(c.fetched);
        EXPECT_EQ(idsOf(screen->allNimbos()), c.ids);
        std::vector<std::string> revisions;
        for (const auto& n : screen->allNimbos())
            revisions.push_back(n->revisionId.value_or(""));
        EXPECT_EQ(revisions, c.revisions);
    }
}

TEST(ExploreStatus, DurationTexts) {
    const double now = 1000000;
    struct Case {
        std::optional<double> secondsAgo;
        int type;
        std::string text;
    };
    const Case cases[] = {
        {std::nullopt, 1, "Last downloaded a while ago"}, {std::nullopt, 0, "Last checked a while ago"},
        {0, 1, "Last downloaded 0 minutes ago"},          {59.9 * 60, 0, "Last checked 59 minutes ago"},
        {60 * 60, 1, "Last downloaded 1 hours ago"},      {23.9 * 3600, 1, "Last downloaded 23 hours ago"},
        {24 * 3600, 0, "Last checked 1 days ago"},
    };
    for (const Case& c : cases) {
        const std::optional<double> date = c.secondsAgo ? std::optional<double>(now - *c.secondsAgo) : std::nullopt;
        EXPECT_EQ(LMNimbosViewController::durationStringForDateSyncTypeNow(date, c.type, now), c.text);
    }
}

// A finished sync shows its count for a second (here "No new Nimbos": the manager counted none), then the resting
// text; an update within that second wins over the delayed text.
TEST_F(ExploreOnManualClock, StatusLineAfterASync) {
    answerLocalNimbos({nimbo("a")});
    LMSettings::setLastNimboDownloadedDate(m_clock->now());
    const auto& line = *m_screen->activityIndicator();
    m_manager->setNimbosSyncState(1);
    EXPECT_EQ(line.text(), "Checking for new Nimbos...");
    EXPECT_EQ(m_screen->getAllNimbosAction(), nullptr) << "state 1 reads nothing";
    m_manager->setNimbosSyncState(3);
    EXPECT_EQ(line.text(), "No new Nimbos");
    EXPECT_NE(m_screen->getAllNimbosAction(), nullptr);
    m_clock->advance(0.9);
    EXPECT_EQ(line.text(), "No new Nimbos");
    m_clock->advance(0.2);
    EXPECT_EQ(line.text(), "Last downloaded 0 minutes ago");

    m_manager->setNimbosSyncState(1);
    m_manager->setNimbosSyncState(3);
    EXPECT_EQ(line.text(), "No new Nimbos");
    m_clock->advance(0.5);
    m_screen->sectionSegmentedControl()->setSelectedSegmentIndex(1);
    m_screen->sectionChanged();
    EXPECT_EQ(line.text(), "Follow to unlock content");
    m_clock->advance(0.6);
    EXPECT_EQ(line.text(), "Follow to unlock content") << "the delayed resting text lost to the newer update";
}

// Thumbnails come three at a time in a chain; a trigger whose thumbnail never comes (no bytes, or bytes that are
// no picture) is not asked for again until the next finished sync, so the chain ends.
TEST_F(ExploreOnManualClock, ThumbnailChainSkipsTriesThatFailedUntilTheNextSync) {
    Nimbos nimbos = page("t", 5);
    answerLocalNimbos(nimbos);
    ASSERT_NE(m_screen->getWorldsThumbnails(), nullptr);
    // The first three: one picture, one with bytes that are not an image, one missing.
    const auto png = LMNimboGridViewCell::placeholderImage()->pngRepresentation();
    LMKeyedResults first{{"trigger-t0", png}, {"trigger-t1", std::vector<std::uint8_t>{1, 2, 3}}};
    answer(m_screen->getWorldsThumbnails(), first);
    EXPECT_NE(nimbos[0]->thumbnail(), nullptr);
    EXPECT_EQ(m_screen->triedThumbnailIds(), (std::set<std::string>{"trigger-t1", "trigger-t2"}));
    // The next request is for the two never asked for; once they failed too, nothing more is asked.
    ASSERT_NE(m_screen->getWorldsThumbnails(), nullptr);
    answer(m_screen->getWorldsThumbnails(), LMKeyedResults{});
    EXPECT_EQ(m_screen->getWorldsThumbnails(), nullptr);
    m_screen->didFetchGridContent();
    EXPECT_EQ(m_screen->getWorldsThumbnails(), nullptr);

    // A finished sync forgets the tries.
    platform::UserInfo info{{"syncState", std::int32_t(3)}, {"numberDownloaded", std::int32_t(0)}};
    platform::NotificationCenter::defaultCenter().postNotificationName(kLKNimbosChangedNotification, nullptr, info);
    answerLocalNimbos(nimbos);
    EXPECT_NE(m_screen->getWorldsThumbnails(), nullptr);
}

// Channel cells read likes and counts once per channel while a read runs; a failed read is dropped, so the next
// time the cell is asked for it reads again; a known count reads nothing.
TEST_F(ExploreOnManualClock, ChannelCellReadsOncePerChannelAndKind) {
    auto known = channel("known");
    known->numberOfNimbos = 4;
    auto unknown = channel("unknown");
    answer(m_screen->getRecommendedChannelsAction(), Channels{known, unknown});
    m_screen->sectionChanged();
    m_screen->sectionSegmentedControl()->setSelectedSegmentIndex(1);
    m_screen->sectionChanged();
    auto& grid = *m_screen->nimbosGridView();
    ASSERT_EQ(m_screen->gridContent().size(), 2u);
    const std::size_t before = m_screen->getLikesAndCountsActions().size();
    for (int i = 0; i < 3; ++i)
        for (int item = 0; item < 2; ++item)
            m_screen->collectionViewCellForItemAtIndexPath(grid, IndexPath::forRowInSection(item, 0));
    // likes for both, a count for the unknown one
    ASSERT_EQ(m_screen->getLikesAndCountsActions().size(), 3u) << "before: " << before;
    auto failed = m_screen->getLikesAndCountsActions().front();
    m_screen->actionDidFailWithError(failed, platform::Error{"test", 1, {}});
    EXPECT_EQ(m_screen->getLikesAndCountsActions().size(), 2u);
    m_screen->collectionViewCellForItemAtIndexPath(grid, IndexPath::forRowInSection(0, 0));
    m_screen->collectionViewCellForItemAtIndexPath(grid, IndexPath::forRowInSection(1, 0));
    EXPECT_EQ(m_screen->getLikesAndCountsActions().size(), 3u);
    const auto running = m_screen->getLikesAndCountsActions(); // answering takes the action out of the list
    for (const auto& action : running)
        if (action->className() == "LMActionGetNimboCountForChannel")
            m_screen->actionDidFinishWithResult(action, std::uint32_t(9));
    EXPECT_EQ(unknown->numberOfNimbos, 9u);
}

// Empty sections: the section's loading text while its read runs, then its no-content text, or "Failed to load".
TEST_F(ExploreOnManualClock, EmptyGridTexts) {
    const auto& indicator = *m_screen->gridActivityIndicator();
    EXPECT_EQ(indicator.text(), "Loading Nimbos...");
    answerLocalNimbos({});
    EXPECT_FALSE(indicator.isHidden());
    EXPECT_EQ(indicator.text(), "No Nimbos");
    m_screen->getAllNimbos();
    m_screen->actionDidFailWithError(m_screen->getAllNimbosAction(), platform::Error{"test", 1, {}});
    EXPECT_EQ(indicator.text(), "Failed to load");
    m_screen->sectionSegmentedControl()->setSelectedSegmentIndex(1);
    m_screen->sectionChanged();
    EXPECT_EQ(indicator.text(), "Loading Featured Content...");
    EXPECT_TRUE(m_screen->refreshHeaderView()->isHidden());
    answer(m_screen->getRecommendedChannelsAction(), Channels{});
    EXPECT_EQ(indicator.text(), "No Featured Content");
}

class RefreshListener : public LMRefreshHeaderViewDelegate {
public:
    void refreshHeaderDidTriggerRefresh(LMRefreshHeaderView&) override { ++refreshes; }
    bool refreshHeaderDataSourceIsLoading(LMRefreshHeaderView&) override { return loading; }
    std::optional<std::string> refreshHeaderDataSourceLastUpdated(LMRefreshHeaderView&) override { return "now"; }
    int refreshes = 0;
    bool loading = false;
};

// The pull-to-refresh header: let go short of its line, nothing; past it, one refresh and the loading state; let go
// again while the source loads, nothing more; finished, back to rest with the last-updated line asked again.
TEST(RefreshHeader, ReleasePastTheLineRefreshesOnce) {
    useDrawnKitResources();
    ScrollView scroll(Rect{0, 0, 320, 400});
    scroll.setContentSize({320, 1000});
    auto header = std::make_shared<LMRefreshHeaderView>(Rect{0, -400, 320, 400}, "blackArrow.png", Color::darkGray());
    auto listener = std::make_shared<RefreshListener>();
    header->delegate = listener;
    header->refreshLastUpdatedDate();
    EXPECT_EQ(header->lastUpdatedLabel()->text(), "now");
    EXPECT_NE(header->arrowView()->image(), nullptr);
    scroll.setContentOffset({0, -LMRefreshHeaderView::kTriggerDistance + 5});
    header->refreshScrollViewDidEndDragging(scroll);
    EXPECT_EQ(listener->refreshes, 0);
    scroll.setContentOffset({0, -LMRefreshHeaderView::kTriggerDistance - 5});
    header->refreshScrollViewDidEndDragging(scroll);
    EXPECT_EQ(listener->refreshes, 1);
    EXPECT_EQ(header->state(), LMRefreshHeaderView::State::Loading);
    listener->loading = true;
    header->refreshScrollViewDidEndDragging(scroll);
    EXPECT_EQ(listener->refreshes, 1);
    listener->loading = false;
    header->refreshScrollViewDataSourceDidFinishedLoading(scroll);
    EXPECT_EQ(header->state(), LMRefreshHeaderView::State::Normal);
}

class ClosingDelegate : public LMNimbosViewControllerDelegate {
public:
    void nimbosViewControllerDidClose(LMNimbosViewController&) override { ++closes; }
    int closes = 0;
};

// A channel cell opens the channel page; the pop-up's more button opens the page of the nimbo's channel and leaves
// the pop-up in place. The page's result 1 pops it and closes the screens; any other result only pops it.
TEST_F(ExploreOnManualClock, ChannelPageFromACellAndFromThePopUp) {
    auto closing = std::make_shared<ClosingDelegate>();
    m_screen->setDelegate(closing);
    auto followed = channel("followed");
    answer(m_screen->getRecommendedChannelsAction(), Channels{followed});
    m_screen->sectionSegmentedControl()->setSelectedSegmentIndex(1);
    m_screen->sectionChanged();
    m_screen->collectionViewDidSelectItemAtIndexPath(*m_screen->nimbosGridView(), IndexPath::forRowInSection(0, 0));
    auto page = std::dynamic_pointer_cast<LMChannelDetailsViewController>(m_nav->topViewController());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->channel(), followed);
    m_screen->channelDetailsViewControllerDidFinishWithResult(*page, 0);
    m_clock->advance(1);
    EXPECT_EQ(m_nav->topViewController(), m_screen);
    EXPECT_EQ(closing->closes, 0);

    auto n = nimbo("in-channel");
    n->channel = followed;
    n->trainingImage = LMNimboGridViewCell::placeholderImage();
    m_screen->showGridDetailsPopUpForNimbo(n);
    ASSERT_NE(m_screen->gridDetailsPopUp(), nullptr);
    EXPECT_EQ(m_screen->getNimboTrainingImageAction(), nullptr) << "a held training image is not fetched again";
    m_screen->gridDetailsPopUpViewMorePressed(*m_screen->gridDetailsPopUp());
    page = std::dynamic_pointer_cast<LMChannelDetailsViewController>(m_nav->topViewController());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->channel(), followed);
    EXPECT_NE(m_screen->gridDetailsPopUp()->superview(), nullptr);
    m_screen->channelDetailsViewControllerDidFinishWithResult(*page, 1);
    EXPECT_EQ(m_nav->topViewController(), m_screen) << "popped at once, without animation";
    EXPECT_EQ(closing->closes, 1);
}

// The cell: a colour thumbnail or, for bytes that do not decode, the placeholder; grey only after an offline
// status; the "Move" button with the edit mode; the download mark at 1 online when the tracker knows nothing.
TEST(NimboCell, ThumbnailPlaceholderGreyAndEditMode) {
    useDrawnKitResources();
    auto cell = std::make_shared<LMNimboGridViewCell>(Rect{0, 0, 105, 105});
    auto manager = LKDataManager::create(); // no tracker: status 0
    cell->dataManager = manager;
    auto good = nimbo("good");
    good->setThumbnail(Image::create(4, 4, Image::Format::RGBX));
    auto broken = nimbo("broken");
    broken->thumbnailData = std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 0, 0};

    cell->setNimbo(broken);
    EXPECT_EQ(cell->imageView()->image(), LMNimboGridViewCell::placeholderImage());
    cell->setNimbo(good);
    EXPECT_EQ(cell->imageView()->image(), good->thumbnail());
    cell->setNetworkStatus(2);
    EXPECT_EQ(cell->nimboDownloadStatus()->downloadStatus(), 1);
    EXPECT_EQ(cell->imageView()->image(), good->thumbnail());
    for (int offline : {0, 4}) {
        cell->setNimbo(good);
        cell->setNetworkStatus(offline);
        EXPECT_EQ(cell->nimboDownloadStatus()->downloadStatus(), 0);
        ASSERT_NE(cell->imageView()->image(), nullptr);
        EXPECT_EQ(cell->imageView()->image()->format(), Image::Format::Gray) << offline;
    }
    // Reused for another nimbo: colour again until the next status.
    cell->setNimbo(broken);
    EXPECT_NE(cell->imageView()->image()->format(), Image::Format::Gray);

    EXPECT_TRUE(cell->moveButton()->isHidden());
    static_cast<LMGridViewCell&>(*cell).setEditMode(true);
    EXPECT_FALSE(cell->deleteButton()->isHidden());
    EXPECT_FALSE(cell->moveButton()->isHidden());
    EXPECT_GT(cell->moveButton()->frame().y(), cell->deleteButton()->frame().maxY());
    cell->setEditMode(false);
    EXPECT_TRUE(cell->moveButton()->isHidden());
    EXPECT_TRUE(cell->deleteButton()->isHidden());
    EXPECT_EQ(LMNimboGridViewCell::convertImageToGrayScale(nullptr), nullptr);
}

} // namespace
