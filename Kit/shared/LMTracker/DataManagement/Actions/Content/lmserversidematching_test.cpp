// Server-side matching held off by the matching server: the data manager's match requests against the local
// service answering 503, on the manual clock. Also: every action here carries its catalogue entry's priority and
// network need.
#include <gtest/gtest.h>

#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmaccounthelpactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmfetchactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmoverlayactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmpublishactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmsubscriptionactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/lmactioncatalogue.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmmutableurlrequest.h"

namespace {

using lmactionstest::DataActionsTest;

// The manager's match request as a one-step action: the match command (its later steps are the sync's).
class MatchRequestAction : public LMDataAction {
public:
    using LMDataAction::LMDataAction;
    std::string className() const override { return "MatchRequestAction"; }
};

// Replaces only the manager's way of making match actions, so that a test can count how often the
// manager starts one while the request itself still travels to the local service.
class LMServerSideMatchingTest : public DataActionsTest {
protected:
    // The base fixture is set up first, then the current makers are copied and only matchImage is
    // swapped before they are set back. The other makers stay as they were.
    void SetUp() override {
        DataActionsTest::SetUp();
        auto makers = LKDataManager::currentMakers();
        // The maker captures the fixture for its counter, so it may run only while the fixture is
        // alive.
        makers.matchImage = [this](LKDataManager&, const std::any& request, const std::optional<LKLocation>&) {
            // Counted when the manager asks for an action, before anything is sent. An unchanged
            // count therefore means that the manager did not even build an action, which is
            // stronger than seeing no request at the service.
            ++m_matchActions;
            auto action = std::make_shared<MatchRequestAction>();
            action->setPriority(8);
            auto op = std::make_shared<LMHTTPOpMatchImage>();
            // The request is passed on in the std::any it arrived in, so the operation sees
            // exactly the type the manager supplied.
            op->setInput(LMDictionary{{"request", request}});
            action->addOp(op);
            return std::static_pointer_cast<LKAction>(action);
        };
        LKDataManager::setMakers(makers);
    }
    // Sends one match request and waits until the manager holds none.
    void sendMatch() {
        m_dataManager->sendMatchRequest(LMMatchRequest::requestWithJPEGData({0xFF, 0xD8, 0xFF, 0xD9}));
        // The loop is pumped because the request finishes asynchronously. A failed ASSERT here
        // leaves only this helper, not the test that called it, so the caller's own checks still
        // run afterwards.
        ASSERT_TRUE(platform::testing::pumpUntil([&] { return !m_dataManager->actionMatchImage(); }));
    }
    // Grows over the whole test. Checks compare it with an earlier reading, not with a fixed
    // number.
    int m_matchActions = 0;
};

// Each case runs one match into a 503, shows that a further request is held back, then moves the
// clock to just before and exactly onto the end of the pause. The cases share one manager, so each
// must end with matching on again for the next to begin.
TEST_F(LMServerSideMatchingTest, A503PausesMatchingForRetryAfterOrTwoMinutes) {
    struct Case {
        std::string label;
        int retryAfter; // < 0: no header
        // With the header the pause is the header's value, 30 s. Without it the manager is
        // expected to fall back to 120 s.
        double pause;
    } cases[] = {{"Retry-After 30", 30, 30}, {"no Retry-After", -1, 120}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // State 1 is matching on and 0 is matching paused. For the second case this also confirms
        // that the first one really resumed.
        ASSERT_EQ(m_dataManager->ssmState(), 1);
        content().answer503("/", c.retryAfter);
        // Emptied for each case, so the count of 1 below covers this case's request alone.
        content().clearRequestLog();
        // The manual clock stands still while the request runs, so the restart's date is exactly the pause ahead.
        platform::testing::ManualClockScope clock(platform::Clock::currentTime());
        sendMatch();
        // The request must have reached the service once, otherwise the pause checked next could
        // not be put down to the 503.
        ASSERT_EQ(requestsTo("/"), 1u);
        EXPECT_EQ(m_dataManager->ssmState(), 0);
        const int before = m_matchActions;
        // Sent directly and not through sendMatch, because a paused manager is expected to make no
        // action that could be waited for.
        m_dataManager->sendMatchRequest(LMMatchRequest::requestWithJPEGData({0xFF, 0xD8, 0xFF, 0xD9}));
        EXPECT_EQ(m_matchActions, before) << "a match request went out while paused";
        // The clock has not moved since the 503 arrived, so this reading is also the moment the
        // pause began.
        const double start = platform::Clock::currentTime();
        // One tenth of a second short of the end: start + 29.9 for the 30 s case and start + 119.9
        // for the 120 s case. Both must still read as paused.
        clock.clock().advanceTo(start + c.pause - 0.1);
        // The run loop gets one turn after each move of the clock, so that a restart which has
        // come due can run before the state is read.
        platform::RunLoop::current()->runOnce(0);
        EXPECT_EQ(m_dataManager->ssmState(), 0) << "resumed before " << c.pause << " s";
        // Exactly at the end, not past it: a restart that came even slightly later than the
        // announced pause would fail here.
        clock.clock().advanceTo(start + c.pause);
        platform::RunLoop::current()->runOnce(0);
        EXPECT_EQ(m_dataManager->ssmState(), 1) << "still paused at " << c.pause << " s";
        std::cout << "  " << c.label << ": matching paused; still paused at " << c.pause - 0.1 << " s, resumed at "
                  << c.pause << " s\n";
    }
    // Matching goes to the service again.
    content().clearRequestLog();
    // State 1 alone would not show that requests flow again, so one more match is sent and counted
    // at the service.
    sendMatch();
    EXPECT_EQ(requestsTo("/"), 1u);
}

// Builds the actions without running them and compares what each reports about itself with the
// catalogue. It uses the plain fixture, since no match maker is needed.
TEST_F(DataActionsTest, EveryActionCarriesItsCatalogueEntry) {
    auto o = m_outcomes;
    // The sample objects carry ids because a factory may refuse one without:
    // LMActionRateChannel::create, for one, returns null then.
    auto channel = LKChannel::channelWithNameAndId("c", "channel-00001");
    auto nimbo = LKNimbo::nimboWithNameAndId("n", "nimbo-00001");
    auto overlay = LKOverlay::overlayWithIdRevisionTypeLoopsNopreload("overlay-00001", "1-a", 1, false, false);
    auto picture = platform::ui::Image::create(8, 8, platform::ui::Image::Format::RGBX);
    // The list is kept by hand, so a new action is checked only once it has been added here.
    std::vector<std::shared_ptr<LKAction>> actions = {
        LKActionAddNimbo::create("o", "n", "t", std::nullopt, std::nullopt, std::nullopt, {}, o),
        LMActionMoveNimbo::create("n", "public", o),
        LMActionDeleteNimbo::create(nimbo, o),
        LMActionShareAnywhere::create(nimbo, std::nullopt, std::nullopt, o),
        LMActionCreateChannel::create("c", kLKChannelPublic, nullptr, std::nullopt, o),
        LMActionDeleteChannel::create("c", "1-a", o),
        LMActionChangeChannelPrivacy::create(kLKChannelPublic, "c", o),
        LMActionGetChannelShareLink::create("c", o),
        LMActionAddScreenshot::create(picture, {}, {}, std::nullopt, o),
        LMActionChangeSubscriptions::create({"c"}, {}, {}, o),
        LMActionSubscribeSharedChannel::create("c", o),
        LMActionLikeNimbo::create("n", o),
        LMActionLikeChannel::create("c", o),
        LMActionGetLikesForNimbo::create("n", o),
        LMActionGetLikesForChannel::create("c", o),
        LMActionGetLikesForNimbos::create({"n"}, o),
        LMActionGetLikesForChannels::create({"c"}, o),
        LMActionRateChannel::create(channel, 3, o),
        LMActionGetHappenings::create(LKLocation{1, 1}, 10, false, 5, o),
        LMActionGetUnsubscribedNearbyHappenings::create(LKLocation{1, 1}, 1, 1, 5, false, o),
        LMActionGetNimbosByChannel::create(channel, 1, 0, o),
        LMActionGetSuperNimbosByChannel::create(channel, 1, 0, o),
        LMActionGetAllNimbosByOverlayId::create("o", o),
        LMActionGetNimbo::create("n", o),
        LMActionGetNimboForLink::create("l", o),
        LMActionGetLinkIdsForNimbo::create("n", o),
        LMActionDownloadNimbos::create({"n"}, o),
        LMActionFetchWorldThumbnails::create({"t"}, o),
        LKActionGetLatestNimboViews::create(5, o),
        LKActionSearch::create("s", "nimbo", 5, 0, o),
        LMActionGetMyPrivateNimbos::create(o),
        LMActionGetMyPublicNimbos::create(o),
        std::make_shared<LKActionGetMyNimbos>(o),
        LMActionGetSuperNimbos::actionWithDelegate(o),
        LMActionGetSharedNimbos::actionWithDelegate(o),
        LMActionGetMyAnywheres::actionWithDelegate(o),
        LMActionGetSuperAnywheres::actionWithDelegate(o),
        LKActionGetAllNimbos::actionWithDelegate(o),
        LMActionGetSharedAnywheres::actionWithDelegate(o),
        LMActionCountMyAnywheres::actionWithDelegate(o),
        LKActionAddOverlay::createWithImage(picture, "p", false, o),
        LKActionGetMyOverlays::create(o),
        LMActionGetLocalOverlayIds::create(o),
        LKActionConvertLocalNimbos::create("overlay-00001", o),
        LMActionConvertLocalNimbosForOverlay::create("overlay-00001", o),
        LMActionDownloadMyOverlays::create(o),
        LMGetAccessoriesAction::create(std::nullopt, 0, 5, 0, o),
        LMActionGetAugmentationCounts::actionWithDelegate(o),
        LMEditAugmentationAction::create(LMAugmentationLink::augmentationWithIdWorldIdAugIdRevisionIdType("l", "t", "overlay-00001", "1-a", kLMAugTypeImage), {1}, "image/png", o),
        LMActionDeleteOverlay::create(overlay, o),
        LMActionDeleteOverlayAndAssociatedNimbos::create(overlay, {}, o),
        LKActionAddTriggerImage::create(picture, std::nullopt, std::nullopt, false, std::nullopt, o),
        LKActionGetMyTriggers::create(5, 0, o),
        LKActionGetTriggerImage::create("t", false, o),
        LKActionChangeUserEmail::create(*m_dataManager, "a@example.test", o),
        LMActionGetSplashInfo::create(o),
        LMActionGetSplashData::create("s", "320x480", o),
        LMActionGetHelpLocation::create(o),
        LMActionRegisterNimboView::create("n", 1, o),
        LMActionGetFailedAnywheres::actionWithDelegate(o),
        LKActionLogoutUser::create(*m_dataManager, o),
    };
    for (const auto& action : actions) {
        // A factory that returned null ends the test at once, and the actions after it in the list
        // go unchecked.
        ASSERT_TRUE(action);
        // The class name is the key to the catalogue, so a className() that differs from its entry
        // shows up as a missing entry.
        const auto* entry = LMActionCatalogueEntryNamed(action->className());
        ASSERT_NE(entry, nullptr) << action->className();
        EXPECT_EQ(action->priority(), entry->priority) << action->className();
        // A Conditional entry promises no fixed answer, so only its priority is compared. For the
        // others, Yes must match true and anything else false.
        if (entry->network != LMActionNetwork::Conditional) {
            EXPECT_EQ(action->isNetworkConnectionRequired(), entry->network == LMActionNetwork::Yes)
                << action->className();
        }
    }
}

} // namespace
