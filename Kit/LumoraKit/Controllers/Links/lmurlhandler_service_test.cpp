// The URL handler against the local content service: a link opened while signed out waits through a real nimbo
// sync, runs after the first real sync following log-in, asks, and once the user says yes the channel is followed
// on the service and confirmed after a real channel sync. A shared channel the service does not have ends quietly.
#include "Kit/LumoraKit/Controllers/Links/lmurlhandler.h"

#include "Kit/LumoraKit/Controllers/Links/lmsharedurlcoder.h"
#include "Kit/LumoraKit/Controllers/Links/testsupport/alerttap.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmcontentactionmakers.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Happenings/lmdataactionmakers.h"
#include "Kit/shared/LMTracker/Models/lkchannel.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/testsupport/foundationtesting.h"

namespace {

using lmactionstest::DataActionsTest;
using platform::testing::pumpUntil;

class LMURLHandlerServiceTest : public DataActionsTest {
protected:
    void SetUp() override {
        DataActionsTest::SetUp();
        if (HasFatalFailure())
            return;
        // The real actions, so that the handler's channel sync and the follow-ups run against the service.
        LKDataManagerMakers base;
        base.tracker = [this](const std::string&, bool) { return m_tracker; };
        LKDataManager::setMakers(LMContentActionMakers(base));
        m_handler = LMURLHandler::create(m_dataManager);
        auto& center = platform::NotificationCenter::defaultCenter();
        center.addObserver(this, kLMURLHandlerConfirmedSubscribeSharedChannel, nullptr,
                           [this](const platform::Notification& n) { confirmations.push_back(n); });
        center.addObserver(this, "LMActionSyncTriggersAndNimbos_SUCCESS", nullptr,
                           [this](const platform::Notification&) { ++nimboSyncs; });
        center.addObserver(this, "LMActionSyncChannels_SUCCESS", nullptr,
                           [this](const platform::Notification&) { ++channelSyncs; });
    }
    void TearDown() override {
        platform::NotificationCenter::defaultCenter().removeObserver(this);
        m_handler.reset();
        DataActionsTest::TearDown();
    }
    // A real nimbo sync, as the data manager's timer starts it; true when it succeeded (its notification seen).
    bool syncNimbos() {
        const int before = nimboSyncs;
        if (!run(LMMakeSyncTriggersAndNimbos(*m_dataManager)))
            return false;
        return pumpUntil([&] { return nimboSyncs > before; });
    }
    bool storedSubscribed(const std::string& id) {
        auto channel = storedChannel(id);
        return channel && channel->subscribed;
    }

    std::shared_ptr<LMURLHandler> m_handler;
    std::vector<platform::Notification> confirmations;
    int nimboSyncs = 0;
    int channelSyncs = 0;
};

TEST_F(LMURLHandlerServiceTest, ALinkBeforeLogInRunsAfterTheNextRealSyncAndTheFollowIsConfirmed) {
    const std::string channel = "channel-00006";
    ASSERT_FALSE(storedSubscribed(channel));
    m_dataManager->signOutLocalUser();
    ASSERT_EQ(m_dataManager->loginState(), kLKLoginStateSignedOut);

    const std::string link = LMSharedURLCoder::sharedSharedURLCoder()->encodeSharedURLForChannel(channel);
    ASSERT_EQ(link.rfind("https://", 0), 0u);
    ASSERT_TRUE(m_handler->handleOpenURL(link));
    ASSERT_TRUE(m_handler->pendingShareURL());

    // A sync while signed out (whatever its outcome) and the log-in itself leave the link waiting.
    const bool signedOutSync = syncNimbos();
    std::cout << "  nimbo sync while signed out: " << (signedOutSync ? "succeeded" : "failed, " + errorText()) << "\n";
    EXPECT_TRUE(m_handler->pendingShareURL());
    ASSERT_TRUE(run(LKActionLoginUser::create(*m_dataManager, m_outcomes, m_userName, "user-Secret-1", std::nullopt)))
        << errorText();
    ASSERT_EQ(m_dataManager->loginState(), kLKLoginStateRegistered);
    EXPECT_TRUE(m_handler->pendingShareURL());
    EXPECT_EQ(m_handler->subscribeConfirmation(), nullptr);

    // The first real sync after log-in runs it: the user is asked, and nothing is followed before the answer.
    content().clearRequestLog();
    ASSERT_TRUE(syncNimbos()) << errorText();
    ASSERT_TRUE(pumpUntil([&] { return m_handler->subscribeConfirmation() != nullptr; }));
    EXPECT_FALSE(m_handler->pendingShareURL());
    EXPECT_EQ(requestsTo("/channels/subscriptions"), 0u);
    EXPECT_FALSE(storedSubscribed(channel));

    // "Yes": followed on the service, then confirmed after a channel sync, with the channel.
    const int channelSyncsBefore = channelSyncs;
    linkstest::tapAlertButton(*m_handler->subscribeConfirmation(), 1);
    EXPECT_EQ(m_handler->sharedChannelId(), channel);
    ASSERT_TRUE(pumpUntil([&] { return !confirmations.empty(); })) << m_handler->lastError();
    ASSERT_EQ(confirmations.size(), 1u);
    EXPECT_EQ(confirmations[0].object.get(), static_cast<void*>(m_handler.get()));
    const auto* confirmed = std::any_cast<LKChannelPointer>(&confirmations[0].userInfo.at("channel"));
    ASSERT_TRUE(confirmed && *confirmed);
    EXPECT_EQ((*confirmed)->uuid, channel);
    EXPECT_EQ(requestsTo("/channels/subscriptions"), 1u);
    EXPECT_GT(channelSyncs, channelSyncsBefore);
    EXPECT_TRUE(storedSubscribed(channel));
    EXPECT_EQ(m_handler->shareAction(), nullptr);
    EXPECT_EQ(m_handler->sharedChannelId(), std::nullopt);
    EXPECT_EQ(m_handler->channelsSyncCount(), 0);
    // The confirmation asks for a nimbo sync, which brings the channel's nimbos.
    const int syncsBefore = nimboSyncs;
    EXPECT_TRUE(pumpUntil([&] { return nimboSyncs > syncsBefore && m_dataManager->runningActionCount() == 0; }));

    // The same link again: asked again, already followed, so nothing more is sent and nothing confirmed.
    content().clearRequestLog();
    ASSERT_TRUE(m_handler->handleOpenURL(link));
    ASSERT_TRUE(m_handler->subscribeConfirmation());
    linkstest::tapAlertButton(*m_handler->subscribeConfirmation(), 1);
    ASSERT_TRUE(pumpUntil([&] { return m_handler->shareAction() == nullptr; }));
    EXPECT_EQ(requestsTo("/channels/subscriptions"), 0u);
    EXPECT_EQ(confirmations.size(), 1u);
    EXPECT_EQ(m_handler->sharedChannelId(), std::nullopt);
}

// While the kit syncs on its timers, a channel sync already running when the follow is done may have read the lists
// before it: the confirmation waits for that one and for the next.
TEST_F(LMURLHandlerServiceTest, WhileTheKitSyncsTheConfirmationWaitsForTheSyncAfterTheRunningOne) {
    const std::string channel = "channel-00006";
    // Keeps the first channel sync running well past the follow (which takes well under a second here).
    content().stall("/channels/listSubscribed", int(6000 * platform::testing::kSanitizerSlowdown));
    m_dataManager->startSyncing();
    ASSERT_TRUE(m_dataManager->isSyncing());
    ASSERT_TRUE(m_dataManager->channelSyncInProgress());
    const int syncsBefore = channelSyncs;

    ASSERT_TRUE(m_handler->handleOpenURL(LMSharedURLCoder::sharedSharedURLCoder()->encodeSharedURLForChannel(channel)));
    ASSERT_TRUE(m_handler->subscribeConfirmation());
    linkstest::tapAlertButton(*m_handler->subscribeConfirmation(), 1);
    ASSERT_TRUE(pumpUntil([&] { return m_handler->shareAction() == nullptr || m_handler->channelsSyncCount() > 0; }));
    ASSERT_TRUE(m_dataManager->channelSyncInProgress());
    EXPECT_EQ(m_handler->channelsSyncCount(), 2);
    EXPECT_EQ(channelSyncs, syncsBefore);

    ASSERT_TRUE(pumpUntil([&] { return !confirmations.empty(); })) << m_handler->lastError();
    std::cout << "  channel syncs from the follow to its confirmation: " << channelSyncs - syncsBefore << "\n";
    EXPECT_GE(channelSyncs - syncsBefore, 2);
    const auto* confirmed = std::any_cast<LKChannelPointer>(&confirmations[0].userInfo.at("channel"));
    ASSERT_TRUE(confirmed && *confirmed);
    EXPECT_EQ((*confirmed)->uuid, channel);
    EXPECT_EQ(m_handler->channelsSyncCount(), 0);
    m_dataManager->stopSyncing();
}

TEST_F(LMURLHandlerServiceTest, AChannelTheServiceDoesNotHaveEndsTheSharingQuietly) {
    const std::string link = LMSharedURLCoder::sharedSharedURLCoder()->encodeSharedURLForChannel("channel-nowhere");
    ASSERT_TRUE(m_handler->handleOpenURL(link));
    ASSERT_TRUE(m_handler->subscribeConfirmation());
    content().clearRequestLog();
    linkstest::tapAlertButton(*m_handler->subscribeConfirmation(), 1);
    ASSERT_TRUE(pumpUntil([&] { return m_handler->shareAction() == nullptr; }));
    EXPECT_NE(m_handler->lastError().find("LMActionSubscribeSharedChannel failed"), std::string::npos)
        << m_handler->lastError();
    EXPECT_EQ(m_handler->sharedChannelId(), std::nullopt);
    EXPECT_EQ(requestsTo("/channels/subscriptions"), 0u);
    EXPECT_TRUE(confirmations.empty());
    EXPECT_FALSE(storedChannel("channel-nowhere"));
}

} // namespace
