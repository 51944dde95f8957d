// The channel share utility against the local content service: a cached link makes no request, a served link is
// used and cached, a refused request and a request stalled past the time-out give the link built on the phone.
#include "Kit/LumoraKit/Controllers/Share/lmsharechannelutility.h"

#include <gtest/gtest.h>

#include "Kit/LumoraKit/Controllers/Links/lmsharedurlcoder.h"
#include "Kit/LumoraKit/Controllers/Share/testsupport/recordingsharedelegate.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/lmpublishactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Content/testsupport/lmdataactionstesting.h"
#include "platform/foundation/sharedprovider.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/ui/testsupport/recordingcomposer.h"

namespace {

using platform::testing::pumpUntil;
using platform::ui::ComposeService;
using platform::ui::MailComposeViewController;
using platform::ui::testing::RecordingComposeService;

// Runs the utility against the local service, with a recording composer in place of the system's.
// Replies arrive only while the run loop is pumped, so checks made right after a share see the
// state before any reply.
class ShareChannelOnServiceTest : public lmactionstest::DataActionsTest {
protected:
    void SetUp() override {
        DataActionsTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so it has to be
        // checked here before its objects are used.
        if (HasFatalFailure())
            return;
        platform::SharedProvider<ComposeService>::set(m_composer);
        m_composer->mailResult = std::nullopt; // the composer stays up until the test answers
        m_window = std::make_shared<platform::ui::Window>();
        m_window->setRootViewController(m_owner->presenter);
        // Owned by a shared_ptr because starting a request calls shared_from_this.
        m_utility = std::make_shared<LMShareChannelUtility>(m_dataManager);
        m_utility->delegate = m_owner;
        // Empty when the creation failed; tests that need the channel assert on that first.
        m_channel = newChannel();
    }
    void TearDown() override {
        // The utility goes first: its destructor cancels a running request and its timer before
        // the base class takes down its own set-up.
        m_utility.reset();
        m_window.reset();
        // The provider is shared by the process, so this test's composer must not stay in it for
        // the next one.
        platform::SharedProvider<ComposeService>::set(nullptr);
        DataActionsTest::TearDown();
    }
    // A channel of the test's own on the service, so that no earlier share cached its link.
    std::string newChannel() {
        // Static, so the count goes on across the tests of one process: "Share 1", "Share 2" and
        // so on.
        static int counter = 0;
        auto create = LMActionCreateChannel::create("Share " + std::to_string(++counter), kLKChannelPublic, nullptr,
                                                    std::nullopt, m_outcomes);
        if (!run(create))
            return {};
        // Both the typed result and the pointer inside it may be null; either gives an empty id.
        const auto* channel = resultAs<std::shared_ptr<LKChannel>>();
        return channel && *channel ? *(*channel)->uuid : std::string();
    }
    // The body of the mail composer on screen, none when none is up.
    std::optional<std::string> presentedMailBody() const {
        // The cast gives null for another kind of screen as well as for none, so a message
        // composer also reads as no mail.
        auto mail = std::dynamic_pointer_cast<MailComposeViewController>(m_owner->presented());
        return mail ? std::optional<std::string>(mail->draft().body) : std::nullopt;
    }

    std::shared_ptr<RecordingComposeService> m_composer = std::make_shared<RecordingComposeService>();
    std::shared_ptr<lmsharetest::RecordingShareDelegate> m_owner = std::make_shared<lmsharetest::RecordingShareDelegate>();
    std::shared_ptr<platform::ui::Window> m_window;
    std::shared_ptr<LMShareChannelUtility> m_utility;
    std::string m_channel;
};

TEST_F(ShareChannelOnServiceTest, ACachedLinkOpensTheComposerAtOnceWithoutARequest) {
    ASSERT_FALSE(m_channel.empty());
    const std::string cached = "https://share.lumora.test/cached/" + m_channel;
    LMSettings::setShareURLForChannel(cached, m_channel);
    // Requests are compared with a count taken beforehand, so earlier ones in the service's log do
    // not matter.
    const auto before = requestsTo("/channels/shareLink");
    // The delegate's text replaces the default format, which lets the test see $URL$ filled in.
    m_owner->body = "See $URL$";
    m_utility->shareChannelWithTransportMethod(m_channel, kLMShareTransportEmail);
    // Presented within the call: nothing was waited for.
    EXPECT_EQ(presentedMailBody(), "See " + cached);
    // The cached path returns before an action or a timer is created.
    EXPECT_EQ(m_utility->getShareLinkAction(), nullptr);
    EXPECT_EQ(m_utility->actionTimer(), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return m_composer->mails.size() == 1; }));
    // The owner sets a body but no subject, so the channel's default subject is used.
    EXPECT_EQ(m_composer->mails[0].subject, "Check out this Nimbo");
    EXPECT_EQ(requestsTo("/channels/shareLink"), before);
}

TEST_F(ShareChannelOnServiceTest, TheServedLinkIsUsedAndCachedForTheNextShare) {
    ASSERT_FALSE(m_channel.empty());
    const auto before = requestsTo("/channels/shareLink");
    // No body hook: the body is the format with the link.
    m_utility->shareChannelWithTransportMethod(m_channel, kLMShareTransportEmail);
    // Checked before any pumping: the request and its timer are running and no reply can have been
    // handled yet.
    ASSERT_NE(m_utility->getShareLinkAction(), nullptr);
    ASSERT_NE(m_utility->actionTimer(), nullptr);
    EXPECT_EQ(m_owner->presented(), nullptr) << "nothing before the link is known";
    ASSERT_TRUE(pumpUntil([&] { return presentedMailBody().has_value(); }));
    EXPECT_EQ(requestsTo("/channels/shareLink"), before + 1);
    EXPECT_EQ(lastRequestTo("/channels/shareLink").field("id"), m_channel);
    // gotShareLink does not write the cache itself; the link must have been stored on the way
    // through the request.
    const auto served = LMSettings::shareURLForChannel(m_channel);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->rfind("https://", 0), 0u) << *served;
    EXPECT_EQ(m_utility->shareUrl(), *served);
    EXPECT_EQ(presentedMailBody(), "Check out this Nimbo: " + *served);
    EXPECT_EQ(m_utility->getShareLinkAction(), nullptr);
    EXPECT_EQ(m_utility->actionTimer(), nullptr);
    // The composer was held open until now. Sent maps to kLMShareResultDone, which the owner must
    // receive once.
    ASSERT_TRUE(m_composer->finishMail(platform::ui::MailComposeResultSent));
    ASSERT_TRUE(pumpUntil([&] { return m_owner->results.size() == 1; }));
    EXPECT_EQ(m_owner->results, std::vector<int>{kLMShareResultDone});

    // The second share of the channel takes the cached link: no request.
    m_utility->shareChannelWithTransportMethod(m_channel, kLMShareTransportEmail);
    // No pumping comes before this check, so the second composer must have opened within the call.
    EXPECT_EQ(presentedMailBody(), "Check out this Nimbo: " + *served);
    EXPECT_EQ(requestsTo("/channels/shareLink"), before + 1);
}

TEST_F(ShareChannelOnServiceTest, ARefusedRequestGivesThePhoneBuiltHttpsLink) {
    // The random suffix keeps the id unknown to the service and free of a link cached by an
    // earlier run.
    const std::string unknown = "channel-nowhere-" + lumora::contentservice::randomHex(4);
    m_utility->shareChannelWithTransportMethod(unknown, kLMShareTransportEmail);
    ASSERT_TRUE(pumpUntil([&] { return presentedMailBody().has_value(); }));
    // Encoding the same id again must give the same link, since the test compares its own copy
    // with the utility's.
    const std::string built = LMSharedURLCoder::sharedSharedURLCoder()->encodeSharedURLForChannel(unknown);
    EXPECT_EQ(built.rfind("https://", 0), 0u) << built;
    EXPECT_EQ(m_utility->shareUrl(), built);
    EXPECT_EQ(presentedMailBody(), "Check out this Nimbo: " + built);
    EXPECT_FALSE(LMSettings::shareURLForChannel(unknown)) << "a built link is not cached";
    EXPECT_EQ(m_utility->actionTimer(), nullptr);
}

TEST_F(ShareChannelOnServiceTest, AServiceThatStallsPastTwoSecondsGivesThePhoneBuiltHttpsLink) {
    ASSERT_FALSE(m_channel.empty());
    // The service holds the reply 2.5 s of real time; the utility's 2 s run on a clock the test moves.
    content().stall("/channels/shareLink", 2500);
    // Installed before the share, so that the time-out is scheduled on the manual clock.
    platform::testing::ManualClockScope clock(platform::Clock::currentTime());
    const auto before = requestsTo("/channels/shareLink");
    m_utility->shareChannelWithTransportMethod(m_channel, kLMShareTransportEmail);
    // Held by the test because the utility drops its pointer at the time-out, and the cancelled
    // state is checked after that.
    auto action = m_utility->getShareLinkAction();
    ASSERT_NE(action, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return !content().hasPendingStall("/channels/shareLink"); }))
        << "the request reached the service, which holds it";
    // Moves the clock to 1.99 s of the 2.0 s limit; the next step of 0.01 s reaches it.
    clock.clock().advance(LMShareChannelUtility::kShareLinkTimeout - 0.01);
    EXPECT_EQ(m_owner->presented(), nullptr) << "still waiting just before the time-out";
    clock.clock().advance(0.01);
    const std::string built = LMSharedURLCoder::sharedSharedURLCoder()->encodeSharedURLForChannel(m_channel);
    EXPECT_EQ(built.rfind("https://", 0), 0u) << built;
    // Read straight after the advance, without pumping: the timer fires inside it and the composer
    // opens in the same call.
    EXPECT_EQ(presentedMailBody(), "Check out this Nimbo: " + built);
    EXPECT_TRUE(action->isCancelled());
    EXPECT_EQ(m_utility->getShareLinkAction(), nullptr);
    EXPECT_EQ(m_utility->actionTimer(), nullptr);
    // The service logs the request once it has answered, late; the late reply changes nothing.
    ASSERT_TRUE(pumpUntil([&] { return requestsTo("/channels/shareLink") == before + 1; }));
    EXPECT_EQ(lastRequestTo("/channels/shareLink").field("id"), m_channel);
    // Gives the late reply 200 turns of the run loop to arrive. The link must stay the built one,
    // with no second mail.
    for (int i = 0; i < 200; ++i)
        platform::RunLoop::current()->runOnce(0.001);
    EXPECT_EQ(m_utility->shareUrl(), built);
    EXPECT_EQ(m_composer->mails.size(), 1u);
    // The mail composer is still open, so the share has not ended and no result is due.
    EXPECT_TRUE(m_owner->results.empty());
}

TEST_F(ShareChannelOnServiceTest, EachRequestCarriesTheTransportChosenForIt) {
    ASSERT_FALSE(m_channel.empty());
    // Keeps the message composer on screen until the test ends, as SetUp does for mail.
    m_composer->messageResult = std::nullopt;
    m_utility->shareChannelWithTransportMethod(m_channel, kLMShareTransportSMS);
    // The pointer form is checked first, because any_cast by value throws when the type differs.
    ASSERT_TRUE(std::any_cast<int>(&m_utility->getShareLinkAction()->userData()));
    EXPECT_EQ(std::any_cast<int>(m_utility->getShareLinkAction()->userData()), kLMShareTransportSMS);
    ASSERT_TRUE(pumpUntil([&] { return m_composer->messages.size() == 1; }));
    // The transport survived the wait for the link: a message screen is up and no mail was made.
    EXPECT_TRUE(std::dynamic_pointer_cast<platform::ui::MessageComposeViewController>(m_owner->presented()));
    EXPECT_TRUE(m_composer->mails.empty());
}

} // namespace
