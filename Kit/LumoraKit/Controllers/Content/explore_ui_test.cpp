// The explore screen inside the organizer on a display of the test's own (Xvfb), over the real data manager and the
// local content service on the demo's seed (200 channels of ten nimbos, four of them public super channels): every nimbo
// held locally with the super channels' pages, scroll after scroll, the featured channels and the viewed nimbos; a
// tap through XTest brings the pop-up with the nimbo's training image from the service. The screen is photographed
// under build/screens/explore/.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "Kit/LumoraKit/Controllers/CameraViews/lmnimbodownloadstatus.h"
#include "Kit/LumoraKit/Controllers/Content/lmcontentscreens.h"
#include "Kit/LumoraKit/Controllers/Content/lmnimbogridviewcell.h"
#include "Kit/LumoraKit/Controllers/Content/lmnimbosviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Content/lmorganizertabbarviewcontroller.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkslantedsegmentedcontrol.h"
#include "Kit/LumoraKit/Controls/noautorotatenavigationcontroller.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmcontentactionmakers.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Happenings/lmdataactionmakers.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"

using platform::ui::testing::waitUntil;

using namespace platform::ui;
using platform::ui::testing::VirtualDisplay;

namespace {

const bool kDemoSeed = (lmhttptest::ClientTest::setSeedForTheProcess(lumora::contentservice::demoSeedOptions()), true);

class Organizer : public LMContentTabBarViewControllerDelegate {
public:
    std::size_t numberOfButtonsForTabBarController(QXTabBarViewController&) override { return 5; }
    std::shared_ptr<Control> tabBarControllerTabButtonForIndex(QXTabBarViewController&, std::size_t index) override {
        static const char* const names[] = {"explore", "create", "viewfinder", "search", "profile"};
        auto button = std::make_shared<LKWTabButton>();
        const std::string name = std::string("icon_") + names[index];
        button->normalBackgroundImage = LMResourceManager::imageNamed(name);
        button->selectedBackgroundImage = LMResourceManager::imageNamed(name + "_selected");
        return button;
    }
    void tabBarControllerDidSelectIndex(QXTabBarViewController&, std::size_t) override {}
    std::optional<float> tabBarHeightForTabBarController(QXTabBarViewController&) override { return 43.0f; }
};

class ExploreOnDisplay : public lmactionstest::DataActionsTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(kDemoSeed);
        DataActionsTest::SetUp();
        if (HasFatalFailure())
            return;
        LKDataManagerMakers base;
        base.tracker = [this](const std::string&, bool) { return m_tracker; };
        LKDataManager::setMakers(LMContentActionMakers(base));
        std::string error;
        m_display = VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;
        useDrawnKitResources();
        platform::NotificationCenter::defaultCenter().addObserver(
            this, "LMActionSyncTriggersAndNimbos_SUCCESS", nullptr, [this](const platform::Notification&) { ++m_syncs; });
    }
    void TearDown() override {
        platform::NotificationCenter::defaultCenter().removeObserver(this);
        if (m_host)
            m_host->dismissViewController(false);
        m_tabs.reset();
        m_explore.reset();
        LMGlobalOptions::sharedOptions().setServerSideMatchingEnabled(false);
        DataActionsTest::TearDown();
    }
    // Syncs until a sync brings nothing new (the service hands out nimbos in batches).
    bool syncNimbos() {
        for (int round = 0; round < 20; ++round) {
            const std::size_t held = storedNimboIds().size();
            const int before = m_syncs;
            if (!run(LMMakeSyncTriggersAndNimbos(*m_dataManager)) ||
                !platform::testing::pumpUntil([&] { return m_syncs > before; }))
                return false;
            if (round > 0 && storedNimboIds().size() == held)
                return true;
        }
        return false;
    }
    void showOrganizer() {
        m_explore = std::make_shared<LMNimbosViewController>(m_dataManager);
        m_explore->setTitle("explore");
        auto search = std::make_shared<LMFindViewController>();
        auto profile = std::make_shared<LMMeViewController>();
        std::vector<std::shared_ptr<ViewController>> roots;
        for (std::shared_ptr<ViewController> page : std::vector<std::shared_ptr<ViewController>>{m_explore, search, profile})
            roots.push_back(std::make_shared<NoAutorotateNavigationController>(page));
        m_tabs = LMOrganizerTabBarViewController::create(roots);
        m_tabs->setDelegate(m_organizer);
        m_explore->setTabBarViewController(m_tabs);
        m_window = std::make_shared<Window>(Rect{0, 0, 320, 568});
        m_window->setBackgroundColor(Color::whiteColor());
        m_host = std::make_shared<ViewController>();
        m_window->setRootViewController(m_host);
        m_window->addSubview(m_host->view());
        m_host->presentViewController(m_tabs, false);
        m_tabs->selectIndexAnimated(0, false);
        ASSERT_TRUE(platform::ui::testing::showAndWait(m_window));
    }
    void click(const View& view, Point point) {
        int x = 0, y = 0;
        ASSERT_TRUE(platform::ui::testing::screenPointOf(*m_window, view, point, x, y));
        ASSERT_TRUE(m_display->click(x, y));
    }
    void photograph(const std::string& name) {
        Toolkit::pump(0.3);
        const std::string folder = platform::ui::testing::screensFolder("explore");
        ASSERT_TRUE(m_window->screenshotToPng(folder + "/" + name + ".png"));
        auto shot = Image::loadPNG(folder + "/" + name + ".png");
        ASSERT_NE(shot, nullptr);
        EXPECT_EQ(shot->pixelWidth(), 320);
    }
    std::set<std::string> storedNimboIds() {
        std::set<std::string> ids;
        for (const auto& n : m_dataManager->database()->getAllNimbos())
            ids.insert(n->uuid.value_or(""));
        return ids;
    }

    VirtualDisplay* m_display = nullptr;
    int m_syncs = 0;
    std::shared_ptr<Organizer> m_organizer = std::make_shared<Organizer>();
    std::shared_ptr<LMNimbosViewController> m_explore;
    std::shared_ptr<LMOrganizerTabBarViewController> m_tabs;
    std::shared_ptr<Window> m_window;
    std::shared_ptr<ViewController> m_host;
};

TEST_F(ExploreOnDisplay, SeedContentSectionsAndThePopUpWithTheTrainingImage) {
    LMGlobalOptions::sharedOptions().setServerSideMatchingEnabled(true);
    // The channel lists (super, recommended) are read from the database: a channel sync stores them.
    ASSERT_TRUE(run(LMMakeSyncChannels(*m_dataManager))) << errorText();
    ASSERT_TRUE(syncNimbos()) << errorText();
    const std::set<std::string> stored = storedNimboIds();
    ASSERT_FALSE(stored.empty());
    // Three viewed nimbos, the newest first.
    std::vector<std::string> viewed(stored.begin(), std::next(stored.begin(), 3));
    for (std::size_t i = 0; i < viewed.size(); ++i)
        m_dataManager->database()->registerViewForNimboAtTime(viewed[i], 1000.0 + static_cast<double>(i));

    showOrganizer();
    ASSERT_FALSE(HasFatalFailure());
    auto settled = [&] { return !m_explore->getNimbosAction() && !m_explore->getAllNimbosAction() && !m_explore->getChannelsAction(); };
    ASSERT_TRUE(waitUntil([&] { return !m_explore->superChannelsInDatabase().empty() && settled(); }, 60))
        << "super channels " << m_explore->superChannelsInDatabase().size() << ", nimbos "
        << m_explore->allNimbos().size();
    const auto supers = m_explore->superChannelsInDatabase();
    EXPECT_EQ(supers.size(), 4u); // the seed's eight super channels less the four private ones
    // Each scroll to the end of the grid loads a little over 30 super nimbos, until every super channel is done.
    auto grid = m_explore->nimbosGridView();
    for (int scroll = 0; scroll < 10 && m_explore->channelIndexToFetch() < supers.size(); ++scroll) {
        grid->setContentOffset({0, grid->maximumContentOffset().y});
        grid->layoutIfNeeded();
        ASSERT_TRUE(waitUntil(settled, 60)) << scroll;
    }
    EXPECT_EQ(m_explore->channelIndexToFetch(), supers.size());
    std::set<std::string> held;
    for (const auto& n : m_explore->allNimbos())
        held.insert(n->uuid.value_or(""));
    EXPECT_EQ(held.size(), m_explore->allNimbos().size()) << "each nimbo once";
    for (const auto& id : stored)
        EXPECT_TRUE(held.count(id)) << "stored nimbo missing: " << id;
    std::size_t fromSupers = 0;
    for (const auto& n : m_explore->allNimbos())
        for (const auto& c : supers)
            if (n->channelId && n->channelId == c->uuid)
                ++fromSupers;
    EXPECT_EQ(fromSupers, 10 * supers.size());
    EXPECT_EQ(m_explore->gridContent().size(), m_explore->allNimbos().size());
    grid->setContentOffset({0, grid->minimumContentOffset().y});
    EXPECT_TRUE(waitUntil([&] { return !m_explore->getWorldsThumbnails(); }, 60));
    photograph("explore-nimbos");

    // Featured and viewed through taps on the segments.
    const auto& segments = *m_explore->sectionSegmentedControl();
    const float segmentWidth = segments.bounds().width() / 3;
    click(segments, {segmentWidth * 1.5f, segments.bounds().height() / 2});
    ASSERT_TRUE(
        waitUntil([&] { return m_explore->selectedSection() == 1 && !m_explore->getRecommendedChannelsAction(); }, 30));
    EXPECT_FALSE(m_explore->allFeaturedChannels().empty());
    EXPECT_EQ(m_explore->gridContent().size(), m_explore->allFeaturedChannels().size());
    for (const auto& item : m_explore->gridContent())
        EXPECT_NE(std::any_cast<std::shared_ptr<LKChannel>>(&item), nullptr);
    photograph("explore-featured");
    click(segments, {segmentWidth * 2.5f, segments.bounds().height() / 2});
    ASSERT_TRUE(
        waitUntil([&] { return m_explore->selectedSection() == 2 && !m_explore->isFetchingContentForSection(2); }, 30));
    ASSERT_TRUE(m_explore->viewedNimbos().has_value());
    std::vector<std::string> viewedIds;
    for (const auto& n : *m_explore->viewedNimbos())
        viewedIds.push_back(n->uuid.value_or(""));
    EXPECT_EQ(viewedIds, (std::vector<std::string>{viewed[2], viewed[1], viewed[0]}));
    photograph("explore-viewed");
    click(segments, {segmentWidth * 0.5f, segments.bounds().height() / 2});
    ASSERT_TRUE(waitUntil([&] { return m_explore->selectedSection() == 0; }, 30));

    // A tap on the first nimbo: the pop-up, then the training image from the service.
    Toolkit::pump(0.3);
    grid->layoutIfNeeded();
    auto cell = grid->visibleCellAt(IndexPath::forRowInSection(0, 0));
    ASSERT_NE(cell, nullptr);
    const auto tapped = std::any_cast<std::shared_ptr<LKNimbo>>(m_explore->gridContent().front());
    click(*cell, {cell->bounds().midX(), cell->bounds().midY() - 10});
    ASSERT_TRUE(
        waitUntil([&] { return m_explore->gridDetailsPopUp() && m_explore->gridDetailsPopUp()->superview(); }, 10));
    EXPECT_EQ(m_explore->selectedNimbo(), tapped);
    ASSERT_TRUE(waitUntil([&] { return tapped->trainingImage != nullptr; }, 30));
    EXPECT_EQ(m_explore->gridDetailsPopUp()->image(), tapped->trainingImage);
    EXPECT_FALSE(m_explore->gridDetailsPopUp()->activityIndicator()->isAnimating());
    photograph("explore-popup");
    m_explore->gridDetailsPopUpViewDidFinish(*m_explore->gridDetailsPopUp());
    EXPECT_EQ(m_explore->gridDetailsPopUp()->superview(), nullptr);
}

// The download mark read from the tracker: offline with all data on the phone keeps colour and shows 3; offline
// without it greys the thumbnail and shows 0; online with nothing known shows 1.
TEST_F(ExploreOnDisplay, CellDownloadMarkFromTheTracker) {
    auto cell = std::make_shared<LMNimboGridViewCell>(Rect{0, 0, 105, 105});
    cell->dataManager = m_dataManager;
    cell->setDisplayNimboStatus(true);
    auto n = LKNimbo::nimboWithNameAndId("Here", "nimbo-here");
    n->setThumbnail(LMNimboGridViewCell::placeholderImage());
    struct Case {
        int tracker;
        int network;
        int mark;
        bool grey;
    };
    const Case cases[] = {{3, 0, 3, false}, {2, 0, 0, true}, {0, 4, 0, true}, {0, 2, 1, false}, {2, 1, 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tracker) + "/" + std::to_string(c.network));
        m_tracker->setDownloadStatus("nimbo-here", c.tracker);
        cell->setNimbo(n);
        cell->setNetworkStatus(c.network);
        EXPECT_EQ(cell->nimboDownloadStatus()->downloadStatus(), c.mark);
        EXPECT_EQ(cell->imageView()->image()->format() == Image::Format::Gray, c.grey);
    }
}

} // namespace
