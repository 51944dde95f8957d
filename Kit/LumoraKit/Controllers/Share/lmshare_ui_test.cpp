// Sharing on a display of the test's own (Xvfb), with real pointer input through XTest: the channel chooser's
// buttons, and Facebook's web share page (the road taken when the SDK has no application id) left by its back arrow.
#include <gtest/gtest.h>

#include "Kit/LumoraKit/Controllers/Share/lmsharechannelutility.h"
#include "Kit/LumoraKit/Controllers/Share/testsupport/recordingsharedelegate.h"
#include "Kit/LumoraKit/Controllers/Social/lmsocialnetcomposeviewcontroller.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "platform/foundation/sharedprovider.h"
#include "platform/testsupport/socialnetworkfake.h"
#include "platform/ui/navigationcontroller.h"
#include "platform/ui/testsupport/recordingcomposer.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"

namespace {

using platform::ui::AlertController;
using platform::ui::Toolkit;
using platform::ui::Window;
using platform::ui::testing::VirtualDisplay;
using platform::ui::testing::waitUntil;

class ShareOnDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        m_display = VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;
        useDrawnKitResources();
        platform::SharedProvider<platform::ui::ComposeService>::set(m_composer);
        // With no result set in advance the mail composer stays up until finishMail is called, so
        // the test can look at it first.
        m_composer->mailResult = std::nullopt;
        m_window = std::make_shared<Window>();
        m_window->setRootViewController(m_owner->presenter);
        ASSERT_TRUE(platform::ui::testing::showAndWait(m_window));
    }
    void TearDown() override {
        // The window goes before the services are withdrawn, so nothing on screen outlives what it
        // was using.
        m_window.reset();
        platform::SharedProvider<platform::ui::ComposeService>::set(nullptr);
        platform::SharedProvider<platform::SocialNetworkSDK>::set(nullptr);
    }
    // A click in the middle of the view, through XTest, then time for GTK to deliver it.
    void click(const platform::ui::View& view) {
        int x = 0, y = 0;
        const auto b = view.bounds();
        ASSERT_TRUE(platform::ui::testing::screenPointOf(*m_window, view, {b.midX(), b.midY()}, x, y));
        ASSERT_TRUE(m_display->click(x, y));
    }
    // Looks the button up by title, so the tests do not depend on the chooser's order. The result
    // is null when no button has that title, which callers check before clicking.
    std::shared_ptr<platform::ui::Button> chooserButton(const std::shared_ptr<AlertController>& chooser,
                                                        const std::string& title) {
        for (const auto& button : chooser->actionButtons())
            if (button->currentTitle() == title)
                return button;
        return nullptr;
    }

    // Named after the running test, so settings such as the cached share link are kept apart from
    // other tests.
    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    VirtualDisplay* m_display = nullptr;
    std::shared_ptr<platform::ui::testing::RecordingComposeService> m_composer =
        std::make_shared<platform::ui::testing::RecordingComposeService>();
    std::shared_ptr<lmsharetest::RecordingShareDelegate> m_owner = std::make_shared<lmsharetest::RecordingShareDelegate>();
    std::shared_ptr<Window> m_window;
};

TEST_F(ShareOnDisplayTest, ChooserButtonsShareByTheirTransportAndItsCancelReportsNothing) {
    const std::string channel = "channel-chooser-1";
    const std::string cached = "https://share.lumora.test/cached/chooser";
    // Stored before the share begins: with a link already cached for this channel, the utility can
    // go on to the mail without asking a service.
    LMSettings::setShareURLForChannel(cached, channel);
    // No data manager: the cached link needs none.
    auto utility = std::make_shared<LMShareChannelUtility>();
    utility->delegate = m_owner;
    const platform::ui::Rect anchor{20, 100, 60, 60};

    utility->shareChannelWithRect(channel, anchor);
    auto chooser = utility->chooser();
    ASSERT_TRUE(chooser);
    EXPECT_EQ(m_owner->presented(), chooser);
    EXPECT_EQ(chooser->title(), "Share this with a friend via");
    EXPECT_EQ(utility->chooserSourceRect(), anchor);
    std::vector<std::string> titles;
    for (const auto& action : chooser->actions())
        titles.push_back(action.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Email", "SMS", "Twitter", "Facebook", "Cancel"}));
    // Time for the chooser to be laid out and drawn, since the click is aimed at the button's
    // place on screen.
    Toolkit::pump(0.3);
    ASSERT_TRUE(m_window->screenshotToPng(platform::ui::testing::screensFolder("share_chooser") + "/chooser.png"));

    auto email = chooserButton(chooser, "Email");
    ASSERT_TRUE(email);
    click(*email);
    ASSERT_TRUE(waitUntil([&] { return m_composer->mails.size() == 1; }, 10));
    EXPECT_TRUE(std::dynamic_pointer_cast<platform::ui::MailComposeViewController>(m_owner->presented()));
    EXPECT_EQ(m_composer->mails[0].subject, "Check out this Nimbo");
    // The cached link appears unchanged in the body, which shows that it came from the settings.
    EXPECT_EQ(m_composer->mails[0].body, "Check out this Nimbo: " + cached);
    // Plays the user's sending of the mail; only then does the utility report Done to its owner.
    ASSERT_TRUE(m_composer->finishMail(platform::ui::MailComposeResultSent));
    ASSERT_TRUE(waitUntil([&] { return m_owner->results.size() == 1; }, 10));
    EXPECT_EQ(m_owner->results, std::vector<int>{kLMShareResultDone});

    // The chooser's Cancel only closes it.
    utility->shareChannelWithRect(channel, anchor);
    chooser = utility->chooser();
    ASSERT_TRUE(chooser);
    Toolkit::pump(0.3);
    auto cancel = chooserButton(chooser, "Cancel");
    ASSERT_TRUE(cancel);
    click(*cancel);
    ASSERT_TRUE(waitUntil([&] { return m_owner->presented() == nullptr; }, 10));
    // A little longer after the chooser has closed, so that a result reported late would be caught
    // by the count below.
    Toolkit::pump(0.2);
    // Still the single result from the mail: closing the chooser is not reported as a cancelled
    // share.
    EXPECT_EQ(m_owner->results.size(), 1u);
    EXPECT_EQ(m_composer->mails.size(), 1u);
}

TEST_F(ShareOnDisplayTest, FacebookWithoutTheSdkOpensTheHttpsSharePageAndItsBackArrowCancels) {
    auto sdk = std::make_shared<platform::testing::FakeSocialNetworkSDK>();
    // Set before the share starts, as the utility picks between the SDK and the web page when it
    // is asked to share.
    sdk->appID = ""; // no application id: the web share page
    sdk->shareHost = "https://127.0.0.1:9"; // loopback, where nothing answers
    platform::SharedProvider<platform::SocialNetworkSDK>::set(sdk);
    auto utility = std::make_shared<LMShareUtility>();
    utility->delegate = m_owner;
    const std::string link = "https://share.lumora.test/c/channel-1";

    utility->shareWithURLWithTransportMethod(link, kLMShareTransportFacebook);
    auto navigation = std::dynamic_pointer_cast<platform::ui::NavigationController>(m_owner->presented());
    ASSERT_TRUE(navigation);
    auto page = std::dynamic_pointer_cast<LMFacebookComposeViewController>(navigation->topViewController());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->shareURL, link);
    // The link is percent-encoded, ":" to %3A and "/" to %2F, so that the whole of it stays one
    // value of the u parameter.
    EXPECT_EQ(page->startURL(), "https://127.0.0.1:9/sharer.php?u=https%3A%2F%2Fshare.lumora.test%2Fc%2Fchannel-1");
    EXPECT_TRUE(utility->isShowingModalController());
    Toolkit::pump(0.5);
    ASSERT_TRUE(m_window->screenshotToPng(platform::ui::testing::screensFolder("share_facebook_page") + "/page.png"));

    ASSERT_TRUE(page->backButton());
    // The arrow belongs to the kit's page and not to the web content, so it works although the
    // address never loads.
    click(*page->backButton());
    ASSERT_TRUE(waitUntil([&] { return m_owner->results.size() == 1; }, 10));
    // Unlike the chooser's Cancel, leaving the share page does report a result, because a
    // transport had already been chosen.
    EXPECT_EQ(m_owner->results, std::vector<int>{kLMShareResultCancelled});
    EXPECT_EQ(m_owner->presented(), nullptr);
    // The utility must also drop its own record of the page, not just have it taken off the
    // screen.
    EXPECT_FALSE(utility->isShowingModalController());
}

} // namespace
