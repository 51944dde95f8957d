// Sharing on a social network on a display of the test's own: the network's web share page (served by the local
// content service over TLS) in the Facebook screen with the link it was given, left by a real click on the back
// arrow; and the share-text composer whose Share is clicked. Pictures in build/screens/social/.

#include <gtest/gtest.h>

#include "Kit/LumoraKit/Controllers/Social/lmsharecomposeviewcontroller.h"
#include "Kit/LumoraKit/Controllers/Social/lmsocialnetcomposeviewcontroller.h"
#include "Kit/LumoraKit/Controls/darkener.h"
#include "Kit/LumoraKit/Controls/lkbutton.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/lmsmallviews.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "platform/foundation/sharedprovider.h"
#include "platform/testsupport/socialnetworkfake.h"
#include "platform/testsupport/testpki.h"
#include "platform/ui/formcontrols.h"
#include "platform/ui/navigationcontroller.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"
#include "platform/ui/webview.h"
#include "tools/contentservice/contentservice.h"

using platform::ui::testing::waitUntil;

using namespace platform::ui;
using platform::testing::FakeSocialNetworkSDK;

namespace {

// Counts the two outcomes separately, so a test can require one and rule out the other.
class SocialBackRecorder : public LMSocialNetComposeViewControllerDelegate {
public:
    int back = 0;
    int finished = 0;
    void socialNetComposeControllerDidHitBack(LMSocialNetComposeViewController&) override { ++back; }
    void socialNetComposeControllerDidFinishWithResult(LMSocialNetComposeViewController&, bool) override { ++finished; }
};

// Records shared texts only; a cancel falls to the base class's own implementation.
class SocialTextRecorder : public LMShareComposeDelegate {
public:
    std::vector<std::string> texts;
    void continueWithText(const std::string& text) override { texts.push_back(text); }
};

// Each test gets a fresh content service and window on a display that is shared. The service's
// certificate, the web view's exception for it and the SDK's share host all have to name
// media.localhost, or the page would not load over TLS.
class SocialOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        m_display = platform::ui::testing::VirtualDisplay::sharedWithToolkit(&error);
        // A failed ASSERT here skips the rest of the set-up and the test body, but TearDown still
        // runs, which is why it checks the window and the service for null.
        ASSERT_NE(m_display, nullptr) << error;
        useDrawnKitResources();
        m_leaf = platform::testing::TestPKI::makeLeaf(&m_pki.pinnedCA(), {"media.localhost"});
        lumora::contentservice::ServiceOptions options;
        options.domain = "localhost";
        options.requestLogLimit = 1000;
        m_service = std::make_unique<lumora::contentservice::ContentService>(m_leaf, options);
        ASSERT_TRUE(m_service->start());
        // The certificate comes from the test's own authority, which the web view has no reason to
        // accept, so it is admitted for this one host.
        ASSERT_TRUE(WebView::allowCertificateForHost(m_leaf.pem(), "media.localhost"));
        // The port goes into the address only after start() has succeeded.
        m_sdk->shareHost = "https://media.localhost:" + std::to_string(m_service->port());
        platform::SharedProvider<platform::SocialNetworkSDK>::set(m_sdk);
    }
    void TearDown() override {
        // The window goes first, so that no page is on screen when the service behind it stops.
        if (m_window)
            m_window->setVisible(false);
        m_window.reset();
        platform::SharedProvider<platform::SocialNetworkSDK>::set(nullptr);
        if (m_service)
            m_service->stop();
    }
    // The controller in a navigation controller, presented in a phone-sized window on the display.
    std::shared_ptr<NavigationController> show(std::shared_ptr<ViewController> controller) {
        // Plays the part of the application: the appearance calls are made by hand, one before the
        // view enters the window and one after. The window keeps the navigation controller as its
        // root, so callers may ignore the return value.
        auto navigation = std::make_shared<NavigationController>(std::move(controller));
        m_window = std::make_shared<Window>(Rect(0, 0, 320, 568));
        m_window->setRootViewController(navigation);
        navigation->view()->setFrame(m_window->bounds());
        navigation->viewWillAppear(false);
        m_window->addSubview(navigation->view());
        navigation->viewDidAppear(false);
        // EXPECT, because an ASSERT can't be used in a function that returns a value.
        EXPECT_TRUE(platform::ui::testing::showAndWait(m_window));
        return navigation;
    }
    void click(const View& view) {
        // Turns the middle of the view into display coordinates and clicks there. A failed ASSERT
        // leaves only this helper, so the caller carries on and then fails in its own wait.
        int x = 0, y = 0;
        const Rect b = view.bounds();
        ASSERT_TRUE(platform::ui::testing::screenPointOf(*m_window, view, {b.midX(), b.midY()}, x, y));
        ASSERT_TRUE(m_display->click(x, y));
    }
    platform::ui::testing::VirtualDisplay* m_display = nullptr;
    platform::testing::TestPKI m_pki;
    platform::testing::TestCredential m_leaf;
    std::unique_ptr<lumora::contentservice::ContentService> m_service;
    std::shared_ptr<FakeSocialNetworkSDK> m_sdk = std::make_shared<FakeSocialNetworkSDK>();
    std::shared_ptr<Window> m_window;
};

TEST_F(SocialOnDisplay, FacebookSharePageShowsTheLinkAndBackIsTheWayOut) {
    // The "&" would end the "u" value early if the link were not encoded, leaving the page with
    // "...?from=camera"; the quotes test whether the page shows the text unchanged.
    const std::string link = "https://media.localhost/screenshots/0a1b2c?from=camera&kind=\"still\"";
    auto recorder = std::make_shared<SocialBackRecorder>();
    auto page = std::make_shared<LMFacebookComposeViewController>();
    page->shareURL = link;
    page->delegate = recorder;
    show(page);
    EXPECT_EQ(page->titleView()->title(), "Facebook");
    ASSERT_NE(page->webView(), nullptr);
    // The load runs through the toolkit's events, so the test keeps waiting, for up to 30 seconds,
    // until the page is there and nothing else is loading.
    ASSERT_TRUE(waitUntil([&] { return page->webView()->isLoaded() && !page->isLoading(); }, 30))
        << "the share page did not load";
    EXPECT_FALSE(page->spinner()->isAnimating());
    // rfind with position 0 tests for a prefix: the address must begin with the service's host and
    // port.
    EXPECT_EQ(page->webView()->currentURL().rfind(m_sdk->shareHost + "/sharer.php?u=", 0), 0u)
        << page->webView()->currentURL();

    // The page got the link whole: the service's log, and the page's own text.
    bool asked = false;
    for (const auto& request : m_service->requestLog())
        if (request.path == "/sharer.php") {
            asked = true;
            EXPECT_EQ(request.host, "media.localhost");
            // The field arrives decoded, so it must equal the link as it was before encoding.
            EXPECT_EQ(request.field("u"), link);
        }
    EXPECT_TRUE(asked);
    std::string shown;
    bool answered = false;
    // The answer comes through a callback. A script that fails sets answered to false, so the wait
    // below runs out instead of comparing an empty text.
    page->webView()->evaluateJavaScript("document.getElementById('link').textContent",
                                        [&](bool ok, const std::string& v) {
                                            answered = ok;
                                            shown = v;
                                        });
    ASSERT_TRUE(waitUntil([&] { return answered; }, 10));
    EXPECT_EQ(shown, link);
    // Lets pending drawing finish, so that the picture shows the loaded page.
    Toolkit::pump(0.3);
    EXPECT_TRUE(m_window->screenshotToPng(platform::ui::testing::screensFolder("social") + "/facebook-share-page.png"));

    // The page never reports completion; the back arrow is the way out.
    click(*page->backButton());
    ASSERT_TRUE(waitUntil([&] { return recorder->back == 1; }, 10));
    // The Facebook screen supplies no completion text, so the finished load above must not have
    // counted as a share.
    EXPECT_EQ(recorder->finished, 0);
}

// Checks the composer as drawn and as clicked: the bar's colour is read back from a saved picture,
// and Share is pressed through the display instead of being sent to the button directly.
TEST_F(SocialOnDisplay, ComposerShareClickedOnTheDisplay) {
    auto recorder = std::make_shared<SocialTextRecorder>();
    auto composer = std::make_shared<LMShareComposeViewController>();
    composer->setTitle("Facebook");
    composer->defaultText = "Check out what I saw in Lumora!";
    composer->delegate = recorder;
    show(composer);
    Toolkit::pump(0.3);
    const std::string folder = platform::ui::testing::screensFolder("social");
    ASSERT_TRUE(m_window->screenshotToPng(folder + "/share-composer.png"));
    auto shot = Image::loadPNG(folder + "/share-composer.png");
    ASSERT_NE(shot, nullptr);
    // The bar in the theme colour over the white page.
    const Color bar = shot->pixelAt(100, 4);
    // One step of an 8-bit colour channel is about 0.004, so a tolerance of 0.05 allows for
    // rounding but not for a clearly different colour.
    EXPECT_NEAR(bar.red, LKColor::themeColour().red, 0.05f);
    EXPECT_NEAR(bar.blue, LKColor::themeColour().blue, 0.05f);

    click(*composer->doneButton());
    // The click reaches the button as an event, so the text is waited for, not expected at once.
    ASSERT_TRUE(waitUntil([&] { return !recorder->texts.empty(); }, 10));
    EXPECT_EQ(recorder->texts, std::vector<std::string>{"Check out what I saw in Lumora!"});
    EXPECT_FALSE(composer->doneButton()->isEnabled());
    // Gives the darkener time to appear before the picture is taken. The recorder never closes the
    // composer, so it must still be showing afterwards.
    Toolkit::pump(0.8);
    EXPECT_TRUE(m_window->screenshotToPng(folder + "/share-composer-sharing.png"));
    EXPECT_TRUE(composer->loadingView()->isShowing());
}

} // namespace
