// The channel page against the local content service on the demo's seed, on a display of the test's own: follow,
// like and share by real clicks with their HUDs and one request each; the paging table (a page of exactly 15 asks
// for a second, an empty channel says "No Nimbos", an own channel comes all at once); pages that come again, late
// or for a page that has gone change nothing; map mode's 0.4 s slide on the manual clock, a second press ignored,
// and the header and toolbar back above the grid on the way out. PNGs in build/screens/channel.

#include <gtest/gtest.h>

#include <algorithm>

#include "Kit/LumoraKit/Controllers/Content/lmchanneldetailsviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Share/lmsharechannelutility.h"
#include "Kit/LumoraKit/Controls/noautorotatenavigationcontroller.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmfetchactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"
#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase.h"
#include "platform/foundation/sharedprovider.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/ui/map/urltilesource.h"
#include "platform/ui/testsupport/recordingcomposer.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"

using platform::ui::testing::waitUntil;

namespace {

using namespace platform::ui;
using platform::testing::pumpUntil;
namespace uitest = platform::ui::testing;

// The demo's seed for this binary's service: 200 channels of ten located nimbos each.
const bool kDemoSeed = (lmhttptest::ClientTest::setSeedForTheProcess(lumora::contentservice::demoSeedOptions()), true);

class Opener : public LMChannelDetailsViewControllerDelegate {
public:
    void channelDetailsViewControllerDidFinishWithResult(LMChannelDetailsViewController&, int result) override {
        results.push_back(result);
    }
    std::vector<int> results;
};

class ChannelPageOnDisplay : public lmactionstest::DataActionsTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(kDemoSeed);
        std::string error;
        m_display = uitest::VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;
        DataActionsTest::SetUp();
        useDrawnKitResources();
        platform::SharedProvider<ComposeService>::set(m_composer);
        m_window = std::make_shared<Window>(Rect(0, 0, 320, 568));
        m_navigation = std::make_shared<NoAutorotateNavigationController>(std::make_shared<ViewController>());
        m_window->setRootViewController(m_navigation);
        ASSERT_TRUE(uitest::showAndWait(m_window));
    }
    void TearDown() override {
        if (m_page && m_page->shareChannelUtility())
            m_page->shareChannelUtility()->cancel();
        m_page.reset();
        if (m_window)
            m_window->setVisible(false);
        m_window.reset();
        m_navigation.reset();
        platform::SharedProvider<ComposeService>::set(nullptr);
        DataActionsTest::TearDown();
    }

    // The page pushed and its first read over.
    std::shared_ptr<LMChannelDetailsViewController> open(const std::shared_ptr<LKChannel>& channel) {
        m_page = LMChannelDetailsViewController::channelDetailsWithChannel(channel, m_dataManager);
        m_page->delegate = m_opener;
        m_page->modalContextViewController = m_navigation;
        m_navigation->pushViewController(m_page, false);
        m_window->layoutIfNeeded();
        EXPECT_TRUE(pumpUntil([&] { return m_page->hasLoadedNimbos() && !m_page->getNimbosAction(); }));
        settle();
        return m_page;
    }
    std::shared_ptr<LKChannel> seededChannel(const std::string& id) {
        auto channel = serviceChannel(id);
        EXPECT_NE(channel, nullptr) << id;
        return channel;
    }
    // A channel of the service's own with count located nimbos, followed by nobody yet.
    std::shared_ptr<LKChannel> channelWithNimbos(int count) {
        const std::string other = content().addUser("channel-owner-" + lumora::contentservice::randomHex(3), "x-Secret-1");
        const auto ids = content().addNimbosNear(other, 51.5, -0.12, count, 500);
        // The channel of the nimbos; an empty one is found through a nimbo-less call's channel list.
        std::string channelId;
        if (!ids.empty()) {
            auto nimbo = serviceNimbo(ids.front());
            EXPECT_TRUE(nimbo && nimbo->channelId);
            channelId = nimbo && nimbo->channelId ? *nimbo->channelId : "";
        }
        return channelId.empty() ? nullptr : seededChannel(channelId);
    }
    // An own channel held in the database with count located nimbos.
    std::shared_ptr<LKChannel> ownChannelInDatabase(int count) {
        auto channel = LKChannel::channelWithNameAndId(std::string("My channel"), "own-" + lumora::contentservice::randomHex(4));
        channel->myChannel = true;
        channel->owner = m_userName;
        std::vector<std::shared_ptr<LKNimbo>> nimbos;
        for (int i = 0; i < count; ++i) {
            char id[32];
            std::snprintf(id, sizeof id, "own-nimbo-%02d", i);
            auto nimbo = LKNimbo::nimboWithNameAndId("Own " + std::to_string(i), *channel->uuid + id);
            nimbo->channelId = channel->uuid;
            nimbo->owner = m_userName;
            nimbo->location = LKLocation{51.5 + i * 0.001, -0.12};
            // A stored nimbo stands with at least one link.
            nimbo->linkIds = {"link-" + *nimbo->uuid};
            nimbos.push_back(nimbo);
        }
        m_dataManager->database()->replaceNimbos(nimbos);
        return channel;
    }
    // A super channel made here (the seed's own hold nimbos).
    std::string emptyServiceChannel() {
        for (const auto& id : content().addSuperChannels(1))
            if (id.rfind("channel-super-", 0) == 0)
                return id;
        ADD_FAILURE() << "no super channel was made";
        return {};
    }
    std::vector<std::string> byChannelSkips(const std::string& channelId) const {
        std::vector<std::string> skips;
        for (const auto& request : content().requestLog())
            if (request.path == "/nimbo/byChannel" && request.field("channelId") == channelId)
                skips.push_back(request.field("skip"));
        return skips;
    }
    // Shows the grid's last row, which asks for the next page when one may follow.
    void scrollGridToTheEnd() {
        auto grid = m_page->nimbosGridView();
        grid->layoutIfNeeded();
        grid->setContentOffset(grid->maximumContentOffset());
        grid->layoutIfNeeded();
    }
    void settle() {
        EXPECT_TRUE(pumpUntil([&] { return m_dataManager->runningActionCount() == 0; }));
        m_window->layoutIfNeeded();
    }
    void click(const View& view) {
        int x = 0, y = 0;
        const Rect b = view.bounds();
        ASSERT_TRUE(uitest::screenPointOf(*m_window, view, {b.midX(), b.midY()}, x, y));
        ASSERT_TRUE(m_display->click(x, y));
    }
    void png(const std::string& name) {
        m_window->layoutIfNeeded();
        Toolkit::pump(0.3);
        EXPECT_TRUE(m_window->screenshotToPng(uitest::screensFolder("channel") + "/" + name));
    }

    uitest::VirtualDisplay* m_display = nullptr;
    std::shared_ptr<uitest::RecordingComposeService> m_composer = std::make_shared<uitest::RecordingComposeService>();
    std::shared_ptr<Window> m_window;
    std::shared_ptr<NoAutorotateNavigationController> m_navigation;
    std::shared_ptr<Opener> m_opener = std::make_shared<Opener>();
    std::shared_ptr<LMChannelDetailsViewController> m_page;
};

TEST_F(ChannelPageOnDisplay, FollowLikeAndShareSendOneRequestEach) {
    auto page = open(seededChannel("channel-00012"));
    ASSERT_TRUE(page->nimbos());
    EXPECT_EQ(page->nimbos()->size(), 10u);
    EXPECT_TRUE(page->hasLoadedAllNimbos());
    EXPECT_EQ(page->activityIndicator()->superview(), nullptr) << "a page with nimbos takes the indicator away";
    auto header = page->headerView();
    ASSERT_TRUE(header->followButton());
    EXPECT_EQ(header->privacyButton(), nullptr);
    EXPECT_FALSE(header->followButton()->isSelected());
    EXPECT_EQ(page->myNimbosToolbar()->items(), std::vector<int>{0}) << "located nimbos: the map item alone";
    png("page.png");

    // Follow, pressed twice while the service takes its time: one request, one HUD.
    content().clearRequestLog();
    content().stall("/channels/subscriptions", 600);
    click(*header->followButton());
    ASSERT_TRUE(waitUntil([&] { return page->loadingView() != nullptr; }, 10));
    const auto hud = page->loadingView();
    EXPECT_EQ(hud->textView()->text(), "Following Channel 12");
    click(*header->followButton());
    // The HUD covers the page while it shows; the press itself is ignored too while the change runs.
    Toolkit::pump(0.1);
    ASSERT_TRUE(page->changeSubscriptionAction()) << "the service answered before the second press";
    page->subscribeButtonPressedInChannelHeaderView(*header);
    ASSERT_TRUE(pumpUntil([&] { return !page->changeSubscriptionAction(); }));
    settle();
    EXPECT_EQ(requestsTo("/channels/subscriptions"), 1u);
    EXPECT_EQ(page->loadingView(), hud);
    EXPECT_EQ(hud->completionTextView()->text(), "You are following Channel 12");
    EXPECT_TRUE(page->channel()->subscribed);
    EXPECT_TRUE(header->followButton()->isSelected());
    png("followed.png");
    ASSERT_TRUE(waitUntil([&] { return hud->superview() == nullptr; }, 10)) << "the HUD stayed";

    // Like: its HUD, then the fresh details select the button, which takes no further press.
    content().clearRequestLog();
    click(*header->likeButton());
    ASSERT_TRUE(waitUntil([&] { return page->loadingView() != hud; }, 10));
    EXPECT_EQ(page->loadingView()->textView()->text(), "Liking Channel 12");
    ASSERT_TRUE(pumpUntil([&] { return header->likeButton()->isSelected(); }));
    EXPECT_EQ(page->loadingView()->completionTextView()->text(), "Liked!");
    EXPECT_FALSE(header->likeButton()->isUserInteractionEnabled());
    ASSERT_TRUE(page->channel()->likeDetails());
    EXPECT_TRUE(page->channel()->likeDetails()->likedByUser);
    EXPECT_EQ(page->channel()->likeDetails()->numberOfLikes, 1u);
    click(*header->likeButton());
    settle();
    EXPECT_EQ(requestsTo("/channels/like"), 1u);
    png("liked.png");
    ASSERT_TRUE(waitUntil([&] { return page->loadingView()->superview() == nullptr; }, 10));

    // Share: the chooser by the icon, then e-mail with the channel's link from the service.
    content().clearRequestLog();
    click(*header->shareButton());
    ASSERT_TRUE(waitUntil([&] { return page->shareChannelUtility()->chooser() != nullptr; }, 10));
    auto chooser = page->shareChannelUtility()->chooser();
    const Rect icon = header->iconImageView()->convertRectToView(header->iconImageView()->bounds(), page->view().get());
    EXPECT_EQ(page->shareChannelUtility()->chooserSourceRect(), icon);
    Toolkit::pump(0.3);
    png("share_chooser.png");
    std::shared_ptr<Button> email;
    for (const auto& button : chooser->actionButtons())
        if (button->currentTitle() == "Email")
            email = button;
    ASSERT_TRUE(email);
    click(*email);
    ASSERT_TRUE(waitUntil([&] { return m_composer->mails.size() == 1; }, 10));
    EXPECT_EQ(requestsTo("/channels/shareLink"), 1u);
    EXPECT_NE(m_composer->mails[0].body.find("https://"), std::string::npos) << m_composer->mails[0].body;
    // The recording composer answers "sent" by itself.
    Toolkit::pump(0.3);

    // Back tells the opener 0.
    click(*page->backButton());
    EXPECT_TRUE(waitUntil([&] { return !m_opener->results.empty(); }, 10));
    EXPECT_EQ(m_opener->results, std::vector<int>{0});
}

TEST_F(ChannelPageOnDisplay, PagingTable) {
    struct Case {
        const char* name;
        int nimbos;
        bool own;
        std::vector<std::string> skips; // the service's reads, in order, after the grid's end was shown
        std::size_t held;
        bool indicatorShown;            // the indicator still on the page
        std::string indicatorText;
        std::vector<int> toolbar;
    };
    const std::vector<Case> cases{
        {"exactly one page of 15 asks for a second", 15, false, {"0", "15"}, 15, false, "No Nimbos", {0}},
        {"sixteen come in two pages", 16, false, {"0", "15"}, 16, false, "Loading Nimbos...", {0}},
        {"an empty channel says so", 0, false, {"0"}, 0, true, "No Nimbos", {}},
        {"an own channel's 20 come at once", 20, true, {}, 20, false, "Loading Nimbos...", {0, 1, 2}},
        {"an own empty channel offers add alone", 0, true, {}, 0, true, "No Nimbos", {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        content().clearRequestLog();
        std::shared_ptr<LKChannel> channel;
        if (c.own)
            channel = ownChannelInDatabase(c.nimbos);
        else if (c.nimbos > 0)
            channel = channelWithNimbos(c.nimbos);
        else // a channel of the service without nimbos: a super channel made here has none
            channel = seededChannel(emptyServiceChannel());
        ASSERT_TRUE(channel);
        auto page = open(channel);
        scrollGridToTheEnd();
        settle();
        scrollGridToTheEnd();
        settle();
        EXPECT_EQ(byChannelSkips(*channel->uuid), c.skips);
        ASSERT_TRUE(page->nimbos());
        EXPECT_EQ(page->nimbos()->size(), c.held);
        EXPECT_TRUE(page->hasLoadedAllNimbos());
        EXPECT_EQ(page->activityIndicator()->superview() != nullptr, c.indicatorShown);
        EXPECT_EQ(page->activityIndicator()->text(), c.indicatorText);
        EXPECT_FALSE(page->activityIndicator()->activityIndicator()->isAnimating());
        EXPECT_EQ(page->myNimbosToolbar()->items(), c.toolbar);
        if (c.indicatorShown)
            png("empty.png");
        m_navigation->popViewController(false);
        m_page.reset();
    }
    content().removeAddedSuperChannels();
}

TEST_F(ChannelPageOnDisplay, RepeatedLateAndLeftPagesChangeNothing) {
    // A repeated page: the own channel's read brings all 20 again on reappearing.
    auto page = open(ownChannelInDatabase(20));
    ASSERT_TRUE(page->nimbos());
    const auto* held = page->nimbos()->data();
    page->viewDidAppear(false);
    settle();
    EXPECT_EQ(page->nimbos()->size(), 20u);
    EXPECT_EQ(page->nimbos()->data(), held) << "a page that adds nothing leaves the list as it was";

    // The same read reporting twice, and a read the page never started: neither is the running one.
    m_navigation->popViewController(false);
    m_page.reset();
    auto channel = seededChannel("channel-00012");
    content().stall("/nimbo/byChannel", 500);
    m_page = LMChannelDetailsViewController::channelDetailsWithChannel(channel, m_dataManager);
    m_page->modalContextViewController = m_navigation;
    m_navigation->pushViewController(m_page, false);
    const auto first = m_page->getNimbosAction();
    ASSERT_TRUE(first);
    ASSERT_TRUE(pumpUntil([&] { return m_page->hasLoadedNimbos() && !m_page->getNimbosAction(); }));
    settle();
    const auto shown = *m_page->nimbos();
    std::vector<std::shared_ptr<LKNimbo>> stray{LKNimbo::nimboWithNameAndId("Stray", "nimbo-stray")};
    m_page->actionDidFinishWithResult(first, stray);
    auto never = LMActionGetNimbosByChannel::create(channel, 15, 0, {});
    m_page->actionDidFinishWithResult(never, stray);
    m_page->actionDidFailWithError(never, platform::Error{"test", 1});
    EXPECT_EQ(*m_page->nimbos(), shown);
    EXPECT_EQ(m_page->activityIndicator()->superview(), nullptr);

    // A page for a page the user has left: the reply comes after the page has gone.
    m_navigation->popViewController(false);
    content().clearRequestLog();
    content().stall("/nimbo/byChannel", 500);
    m_page = LMChannelDetailsViewController::channelDetailsWithChannel(channel, m_dataManager);
    m_navigation->pushViewController(m_page, false);
    ASSERT_TRUE(m_page->getNimbosAction());
    std::weak_ptr<LMChannelDetailsViewController> gone = m_page;
    m_navigation->popViewController(false);
    m_page.reset();
    EXPECT_TRUE(gone.expired());
    // The read was cancelled with the page; whatever the service still answers reaches no one.
    Toolkit::pump(1.0);
    settle();
    EXPECT_EQ(m_navigation->topViewController(), m_navigation->viewControllers().front());
}

TEST_F(ChannelPageOnDisplay, PrivacyPressedTwiceRunsOneChangeAndItsFailureSaysSo) {
    // An own public channel the database does not hold: the change fails before any request.
    auto channel = ownChannelInDatabase(0);
    channel->privacy = kLKChannelPublic;
    auto page = open(channel);
    auto header = page->headerView();
    ASSERT_TRUE(header->privacyButton());
    EXPECT_EQ(header->privacyButton()->type(), 9);
    EXPECT_EQ(header->followButton(), nullptr);
    page->privacyButtonPressedInChannelHeaderView(*header);
    const auto first = page->changePrivacyAction();
    const auto hud = page->loadingView();
    ASSERT_TRUE(first);
    ASSERT_TRUE(hud);
    EXPECT_EQ(hud->textView()->text(), "Making your Channel private...");
    page->privacyButtonPressedInChannelHeaderView(*header);
    EXPECT_EQ(page->changePrivacyAction(), first) << "a second press while the change runs starts nothing";
    EXPECT_EQ(page->loadingView(), hud);
    ASSERT_TRUE(pumpUntil([&] { return !page->changePrivacyAction(); }));
    EXPECT_EQ(hud->completionTextView()->text(), "Your Channel couldn't be made private");
    EXPECT_EQ(page->channel()->privacy, kLKChannelPublic);
    EXPECT_EQ(header->privacyButton()->type(), 9);
}

TEST_F(ChannelPageOnDisplay, EditModeDeleteAsksFirstKeepsARefusedNimboAndAMoveReadsAgain) {
    // Own nimbos the service does not hold: the delete is refused there.
    auto page = open(ownChannelInDatabase(3));
    ASSERT_EQ(page->myNimbosToolbar()->items(), (std::vector<int>{0, 1, 2}));
    click(*page->myNimbosToolbar()->editModeButton());
    ASSERT_TRUE(waitUntil([&] { return page->myNimbosToolbar()->inEditMode(); }, 5));
    m_window->layoutIfNeeded();
    auto cell = std::dynamic_pointer_cast<LMNimboGridViewCell>(page->nimbosGridView()->visibleCellAt({0, 0}));
    ASSERT_TRUE(cell);
    EXPECT_TRUE(cell->editMode()) << "the grid reloads with the toolbar's edit mode";
    page->deleteButtonPressedInGridViewCell(*cell);
    auto alert = page->deleteNimboAlertView();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Edit Nimbo");
    EXPECT_EQ(alert->message(), "You are about to delete this Nimbo");
    EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"Cancel", "OK"}));
    alert->dismissWithClickedButtonIndexAnimated(1, false);
    page->alertViewClickedButtonAtIndex(*alert, 1);
    ASSERT_TRUE(page->deleteNimboAction());
    const auto hud = page->loadingView();
    ASSERT_TRUE(hud);
    EXPECT_EQ(hud->textView()->text(), "Deleting Own 0");
    ASSERT_TRUE(pumpUntil([&] { return !page->deleteNimboAction(); }));
    EXPECT_EQ(hud->completionTextView()->text(), "Couldn't delete Own 0");
    EXPECT_EQ(page->nimbos()->size(), 3u);

    // Move: the cell's Move button pushes the move screen; a finished move pops it and reads the nimbos again.
    ASSERT_TRUE(cell->moveButton());
    EXPECT_FALSE(cell->moveButton()->isHidden());
    ASSERT_TRUE(waitUntil([&] { return hud->superview() == nullptr; }, 10));
    click(*cell->moveButton());
    ASSERT_TRUE(waitUntil([&] { return m_navigation->topViewController() != page; }, 10));
    auto move = std::dynamic_pointer_cast<LMMoveNimboViewController>(m_navigation->topViewController());
    ASSERT_TRUE(move);
    EXPECT_EQ(move->nimbo(), cell->nimbo());
    page->moveNimboViewControllerDidFinishWithResult(*move, 1);
    EXPECT_EQ(m_navigation->topViewController(), page);
    EXPECT_FALSE(page->nimbos()) << "the list is dropped and read again from the start";
    EXPECT_TRUE(page->getNimbosAction());
    ASSERT_TRUE(pumpUntil([&] { return page->nimbos() && !page->getNimbosAction(); }));
    settle();
    EXPECT_EQ(page->nimbos()->size(), 3u);
}

TEST_F(ChannelPageOnDisplay, ATappedNimboShowsItsTrainingImageUntilTappedAgain) {
    auto page = open(seededChannel("channel-00012"));
    auto cell = page->nimbosGridView()->visibleCellAt({0, 0});
    ASSERT_TRUE(cell);
    click(*cell);
    ASSERT_TRUE(waitUntil([&] { return page->selectedNimbo() != nullptr; }, 10));
    auto shown = page->nimboTrainingImageView();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->superview(), page->view().get());
    EXPECT_FALSE(page->helpButton()->isEnabled());
    ASSERT_TRUE(pumpUntil([&] { return !page->getTrainingImageAction(); }));
    ASSERT_TRUE(page->selectedNimbo()->trainingImage) << "the service's training picture";
    EXPECT_EQ(shown->image(), page->selectedNimbo()->trainingImage);
    EXPECT_FALSE(shown->activityIndicator()->isAnimating());
    // The map button does nothing while the picture shows.
    page->mapButtonPressedInMyNimbosToolbar(*page->myNimbosToolbar());
    EXPECT_FALSE(page->mapMode());
    EXPECT_FALSE(page->animationInProgress());
    png("training_image.png");
    click(*shown->imageView());
    ASSERT_TRUE(waitUntil([&] { return page->selectedNimbo() == nullptr; }, 10));
    EXPECT_EQ(shown->superview(), nullptr);
    EXPECT_TRUE(page->helpButton()->isEnabled());
}

TEST_F(ChannelPageOnDisplay, MapModeSlidesInOverFourTenthsAndTheWayBackRestoresHeaderAndToolbar) {
    // Thirty located nimbos, both pages read, the grid scrolled to its end: below the toolbar's top.
    auto page = open(channelWithNimbos(30));
    scrollGridToTheEnd();
    settle();
    scrollGridToTheEnd();
    settle();
    ASSERT_EQ(page->nimbos()->size(), 30u);
    ASSERT_EQ(page->myNimbosToolbar()->items(), std::vector<int>{0});
    const Rect listBorder = page->borderView()->frame();
    const Rect listToolbar = page->myNimbosToolbar()->frame();
    const Rect listGrid = page->nimbosGridView()->frame();
    const float w = page->view()->bounds().width();
    const float headerHeight = listBorder.height(), toolbarHeight = listToolbar.height();

    // The map's tiles from the service's tile route.
    auto tiles = std::make_shared<URLTileSource>("https://media.lumora.test", pki().pinnedCA().der());
    page->mapView()->mapView()->setTileSource(tiles);
    std::optional<platform::testing::ManualClockScope> clock;
    clock.emplace(platform::Clock::currentTime());
    auto step = [&](double seconds) {
        clock->clock().advance(seconds);
        platform::RunLoop::main()->runOnce(0);
    };
    auto press = [&](bool expectMapMode) {
        click(*page->myNimbosToolbar()->mapModeButton());
        EXPECT_TRUE(waitUntil([&] { return page->mapMode() == expectMapMode; }, 5));
    };
    press(true);
    EXPECT_TRUE(page->animationInProgress());
    EXPECT_FALSE(page->myNimbosToolbar()->editModeEnabled());
    // The grid scrolls up to the toolbar's top first (0.3 s), and the slide begins when that scroll ends. Found to
    // the millisecond.
    double waited = 0;
    while (!page->mapView()->superview() && waited < 1) {
        step(0.001);
        waited += 0.001;
    }
    ASSERT_EQ(page->mapView()->superview(), page->view().get()) << "the slide never began";
    EXPECT_NEAR(waited, ScrollView::kAnimationDuration, 0.02);
    const float gridEnd = page->nimbosGridView()->frame().x(); // the model frame is already the slid one
    EXPECT_FLOAT_EQ(gridEnd, listGrid.x() - w);
    auto presentedGridX = [&] {
        return page->nimbosGridView()->presentationCenter().x - page->nimbosGridView()->frame().width() / 2;
    };
    // A second press while it slides changes nothing.
    click(*page->myNimbosToolbar()->mapModeButton());
    Toolkit::pump(0.3);
    EXPECT_TRUE(page->mapMode());
    step(0.2);
    EXPECT_GT(presentedGridX(), gridEnd + 0.1f * w);
    EXPECT_LT(presentedGridX(), gridEnd + 0.9f * w);
    step(0.19);
    EXPECT_TRUE(page->animationInProgress()) << "over before 0.4 s";
    EXPECT_FALSE(page->mapModeScrollView());
    step(0.02);
    ASSERT_FALSE(page->animationInProgress()) << "still sliding after 0.4 s";
    auto scroller = page->mapModeScrollView();
    ASSERT_TRUE(scroller);
    EXPECT_EQ(page->nimbosGridView()->superview(), nullptr);
    EXPECT_EQ(page->mapView()->superview(), scroller.get());
    EXPECT_FLOAT_EQ(page->mapView()->frame().y(), headerHeight + toolbarHeight + 5);
    EXPECT_FLOAT_EQ(scroller->contentOffset().y, headerHeight + toolbarHeight + 4);
    EXPECT_FLOAT_EQ(page->mapView()->frame().x(), 4);
    EXPECT_EQ(page->mapView()->persistedHappeningsSet().size() + page->mapView()->transientHappeningsSet().size(), 30u);
    // The tiles load on the system's clock.
    clock.reset();
    EXPECT_TRUE(waitUntil([&] { return tiles->finishedCount() > 0 && tiles->loadingCount() == 0; }, 20));
    png("map_mode.png");
    clock.emplace(platform::Clock::currentTime());

    // Leaving: the map slides out and the grid back over 0.4 s; then header and toolbar stand above the grid.
    // The toolbar is in the scroll view now, scrolled out of sight above the map: drag it back first.
    scroller->setContentOffset({0, 0});
    m_window->layoutIfNeeded();
    Toolkit::pump(0.2);
    press(false);
    EXPECT_TRUE(page->animationInProgress());
    step(0.2);
    click(*page->myNimbosToolbar()->mapModeButton());
    Toolkit::pump(0.3);
    EXPECT_FALSE(page->mapMode()) << "a press while it slides is ignored";
    step(0.19);
    EXPECT_TRUE(page->animationInProgress());
    step(0.02);
    EXPECT_FALSE(page->animationInProgress());
    EXPECT_FALSE(page->mapModeScrollView());
    EXPECT_EQ(page->borderView()->superview(), page->view().get());
    EXPECT_EQ(page->myNimbosToolbar()->superview(), page->view().get());
    EXPECT_EQ(page->borderView()->frame(), listBorder);
    EXPECT_EQ(page->myNimbosToolbar()->frame(), listToolbar);
    EXPECT_EQ(page->nimbosGridView()->frame(), listGrid);
    EXPECT_TRUE(page->myNimbosToolbar()->editModeEnabled());
    png("after_map_mode.png");
    // The buttons work again: the map once more.
    press(true);
    step(1.0);
    EXPECT_FALSE(page->animationInProgress());
    EXPECT_TRUE(page->mapModeScrollView());
}

} // namespace
