// The URL handler on a data manager of the test's own that reaches no service: refused links change nothing, a link
// before log-in waits for a nimbo sync after log-in, a new link replaces the last, following is asked first, preloads
// are capped and spaced, and a link without network is dropped. The service's side is in the end-to-end test.
#include "Kit/LumoraKit/Controllers/Links/lmurlhandler.h"

#include <gtest/gtest.h>

#include "Kit/LumoraKit/Controllers/Links/lmsharedurlcoder.h"
#include "Kit/LumoraKit/Controllers/Links/testsupport/alerttap.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "platform/foundation/base64.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/ui/window.h"

namespace {

std::string schemeLink(const std::string& inner) {
    return "lumora://?" + platform::base64Encode({inner.begin(), inner.end()});
}
std::string precacheLink(int first, int count) {
    std::string inner = "lumora://?action=forceprecache";
    for (int i = first; i < first + count; ++i)
        inner += "&nimboid=n-" + std::to_string(i);
    return schemeLink(inner);
}

class LMURLHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Clock::setCurrent(m_clock);
        LKDataManager::setMakers({}); // no actions can be made: a preload of an id reports "not found" at once
        m_dataManager = LKDataManager::create();
        m_handler = LMURLHandler::create(m_dataManager);
        auto& center = platform::NotificationCenter::defaultCenter();
        center.addObserver(this, kLKForcePreloadNimboNotFound, nullptr, [this](const platform::Notification& n) {
            preloaded.push_back(std::any_cast<std::string>(n.userInfo.at("nimboId")));
        });
    }
    void TearDown() override {
        platform::NotificationCenter::defaultCenter().removeObserver(this);
        m_handler.reset();
        m_dataManager.reset();
        platform::Clock::setCurrent(nullptr);
    }
    void logInAsGuest() {
        auto guest = LKUser::userWithUuidUserName("0123456789abcdef0123456789abcdef", "guest");
        guest->setLocalType(kLKUserGuest);
        m_dataManager->setLocalUser(guest);
    }
    void nimboSyncSucceeded() {
        platform::NotificationCenter::defaultCenter().postNotificationName("LMActionSyncTriggersAndNimbos_SUCCESS");
    }
    static void tap(LMAlertView& alert, int index) { linkstest::tapAlertButton(alert, index); }

    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::shared_ptr<platform::ManualClock> m_clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<LKDataManager> m_dataManager;
    std::shared_ptr<LMURLHandler> m_handler;
    std::vector<std::string> preloaded;
};

TEST_F(LMURLHandlerTest, RefusedLinksChangeNothingAndAPendingLinkWaitsForASyncAfterLogIn) {
    auto coder = LMSharedURLCoder::sharedSharedURLCoder();
    const std::string first = coder->encodeSharedURLForChannel("channel-1");
    ASSERT_TRUE(LMURLHandler::canHandleOpenURL(first));
    ASSERT_TRUE(m_handler->handleOpenURL(first));
    const auto firstScheme = coder->convertHttpURL(first);
    EXPECT_EQ(m_handler->pendingShareURL(), firstScheme);
    EXPECT_EQ(m_handler->subscribeConfirmation(), nullptr);

    const std::string bad[] = {
        "https://evil.example/" + first.substr(first.rfind('/') + 1),
        "https://share.lumora.test/bHVt*3Jh",
        schemeLink("lumora://?action=subscribe&channelid=c&action=subscribe"),
        schemeLink("lumora://?action=forceprecache&nimboid=../x"),
        schemeLink("lumora://?action=subscribe&channelid=c&pad=" + std::string(3000, 'x')),
        "foo:bar",
        "https://example.org/page",
        "",
    };
    for (const auto& link : bad) {
        SCOPED_TRACE(link.substr(0, 80));
        EXPECT_FALSE(LMURLHandler::canHandleOpenURL(link));
        EXPECT_FALSE(m_handler->handleOpenURL(link));
        EXPECT_EQ(m_handler->pendingShareURL(), firstScheme);
        EXPECT_EQ(m_handler->shareAction(), nullptr);
    }

    // A second link before log-in replaces the first.
    const std::string second = schemeLink("lumora://?channelid=channel-2&action=subscribe");
    ASSERT_TRUE(m_handler->handleOpenURL(second));
    EXPECT_EQ(m_handler->pendingShareURL(), second);

    // A sync while nobody is logged in leaves it waiting, and logging in alone does not run it.
    nimboSyncSucceeded();
    EXPECT_EQ(m_handler->pendingShareURL(), second);
    logInAsGuest();
    EXPECT_EQ(m_handler->pendingShareURL(), second);
    EXPECT_EQ(m_handler->subscribeConfirmation(), nullptr);

    // The next sync runs it: the user is asked before anything is followed.
    nimboSyncSucceeded();
    EXPECT_EQ(m_handler->pendingShareURL(), std::nullopt);
    auto question = m_handler->subscribeConfirmation();
    ASSERT_TRUE(question);
    EXPECT_TRUE(question->isVisible());
    EXPECT_EQ(question->buttonTitles(), (std::vector<std::string>{"No", "Yes"}));
    EXPECT_EQ(m_handler->shareAction(), nullptr);
    EXPECT_EQ(m_handler->sharedChannelId(), std::nullopt);

    // "No": nothing is followed.
    tap(*question, 0);
    EXPECT_EQ(m_handler->subscribeConfirmation(), nullptr);
    EXPECT_EQ(m_handler->shareAction(), nullptr);
    EXPECT_EQ(m_handler->sharedChannelId(), std::nullopt);
    EXPECT_NE(m_handler->lastError().find("did not follow"), std::string::npos);

    // The question of a replaced link no longer counts.
    ASSERT_TRUE(m_handler->handleOpenURL(schemeLink("lumora://?channelid=channel-3&action=subscribe")));
    auto stale = m_handler->subscribeConfirmation();
    ASSERT_TRUE(stale);
    ASSERT_TRUE(m_handler->handleOpenURL(schemeLink("lumora://?channelid=channel-4&action=subscribe")));
    auto current = m_handler->subscribeConfirmation();
    ASSERT_TRUE(current && current != stale);
    tap(*stale, 1);
    EXPECT_EQ(m_handler->sharedChannelId(), std::nullopt);
    EXPECT_EQ(m_handler->subscribeConfirmation(), current);
    // "Yes" on the current one starts following channel-4 (this data manager is closed and takes no action).
    tap(*current, 1);
    EXPECT_EQ(m_handler->shareAction(), nullptr);
    EXPECT_NE(m_handler->lastError().find("did not take"), std::string::npos);
}

TEST_F(LMURLHandlerTest, PreloadsTakeAtMostTwentyIdsOncePerTenSeconds) {
    logInAsGuest();
    // 21 ids: refused whole.
    ASSERT_TRUE(m_handler->handleOpenURL(precacheLink(0, 21)));
    EXPECT_TRUE(preloaded.empty());
    EXPECT_NE(m_handler->lastError().find("at most 20"), std::string::npos) << m_handler->lastError();

    // 20 ids: each asked for, in order.
    ASSERT_TRUE(m_handler->handleOpenURL(precacheLink(100, 20)));
    ASSERT_EQ(preloaded.size(), 20u);
    EXPECT_EQ(preloaded.front(), "n-100");
    EXPECT_EQ(preloaded.back(), "n-119");
    EXPECT_EQ(m_handler->lastError(), "");

    // The next one within 10 s is refused; at 10 s it runs.
    preloaded.clear();
    m_clock->advance(9.9);
    ASSERT_TRUE(m_handler->handleOpenURL(precacheLink(200, 1)));
    EXPECT_TRUE(preloaded.empty());
    EXPECT_NE(m_handler->lastError().find("less than 10 s"), std::string::npos) << m_handler->lastError();
    m_clock->advance(0.1);
    ASSERT_TRUE(m_handler->handleOpenURL(precacheLink(300, 2)));
    EXPECT_EQ(preloaded, (std::vector<std::string>{"n-300", "n-301"}));
}

TEST_F(LMURLHandlerTest, WithoutNetworkALinkIsDroppedNotKept) {
    logInAsGuest();
    m_dataManager->setCombinedNetworkStatus(0);
    const auto link = schemeLink("lumora://?channelid=channel-5&action=subscribe");
    ASSERT_TRUE(m_handler->handleOpenURL(link));
    EXPECT_EQ(m_handler->pendingShareURL(), std::nullopt);
    EXPECT_EQ(m_handler->subscribeConfirmation(), nullptr);
    EXPECT_EQ(m_handler->lastError(), "no network");
    // The network alert is the key window now.
    auto* key = platform::ui::Window::keyWindow();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->windowLevel(), platform::ui::Window::kLevelAlert);

    // A pending link that meets no network at its sync is dropped as well.
    m_dataManager->setLocalUser(nullptr);
    ASSERT_TRUE(m_handler->handleOpenURL(precacheLink(0, 1)));
    ASSERT_TRUE(m_handler->pendingShareURL());
    logInAsGuest();
    nimboSyncSucceeded();
    EXPECT_EQ(m_handler->pendingShareURL(), std::nullopt);
    EXPECT_TRUE(preloaded.empty());
    // Back on the network (cellular): links act again.
    m_dataManager->setCombinedNetworkStatus(1);
    ASSERT_TRUE(m_handler->handleOpenURL(precacheLink(7, 1)));
    EXPECT_EQ(preloaded, std::vector<std::string>{"n-7"});
}

} // namespace
