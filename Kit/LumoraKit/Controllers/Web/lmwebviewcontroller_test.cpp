// The in-app browser on the content service's pages, opened by the camera screen through the kit's link services,
// on a display of the test's own with real clicks: the camera screen's 1004 from the first page only; a mail link
// reaching the (recording) composer with its decoded subject while the page stays; a shared link reaching the URL
// handler and its question; a link of another scheme meeting the opener's allowlist; a page that fails and one
// that does not answer shown as such, the browser usable after both. And the composers: what they are filled with,
// the results they report, and the alert when nothing can send.

#include "Kit/LumoraKit/Controllers/Web/lmwebviewcontroller.h"

#include <gtest/gtest.h>

#include "Kit/LumoraKit/Controllers/Camera/lkmaincontroller.h"
#include "Kit/LumoraKit/Controllers/Camera/testsupport/scriptedcameratracker.h"
#include "Kit/LumoraKit/Controllers/Links/lmmessageurlcoder.h"
#include "Kit/LumoraKit/Controllers/Links/lmurlhandler.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/LumoraKit/Controllers/Web/lmkitlinkservices.h"
#include "Kit/LumoraKit/Controllers/Web/lmmfcomposecontroller.h"
#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "Kit/shared/LMTracker/Models/lmloggedevent.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "Kit/shared/LMTracker/testsupport/recordingtracker.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "platform/foundation/sharedprovider.h"
#include "platform/media/testsupport/capturetesting.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/testsupport/recordingurlopener.h"
#include "platform/testsupport/testpki.h"
#include "platform/ui/testsupport/recordingcomposer.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"
#include "platform/ui/webview.h"
#include "tools/contentservice/browserpages.h"
#include "tools/contentservice/contentservice.h"

using platform::ui::testing::waitUntil;

namespace {

using nlohmann::json;
using namespace platform::ui;
using platform::testing::pumpUntil;
using platform::ui::testing::RecordingComposeService;

// Every text of the labels under a view, one after the other.
std::string labelTexts(const View& view) {
    std::string out;
    if (auto label = dynamic_cast<const Label*>(&view))
        out += label->text() + "\n";
    for (const auto& child : view.subviews())
        out += labelTexts(*child);
    return out;
}

// The alert shown last (it is the key window), its texts, and a way to answer it.
struct ShownAlert {
    Window* window = Window::keyWindow();
    std::string texts() const { return window ? labelTexts(*window) : std::string(); }
    bool chooseFirstButton() {
        std::function<bool(View&)> find = [&](View& view) {
            if (auto button = dynamic_cast<Button*>(&view)) {
                button->sendActionsForControlEvents(ControlEventTouchUpInside);
                return true;
            }
            for (const auto& child : view.subviews())
                if (find(*child))
                    return true;
            return false;
        };
        return window && find(*window);
    }
};

class BrowserRecordingController : public LKMainController {
public:
    using LKMainController::LKMainController;
    void showErrorAlert(const std::string& message) override { alerts.push_back(message); }
    std::vector<std::string> alerts;
};

class BrowserOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        m_display = platform::ui::testing::VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;
        useDrawnKitResources();

        // The pages come from the content service under a name of the loopback, over TLS with a leaf of its own,
        // which the web views trust for that one host.
        m_leaf = platform::testing::TestPKI::makeLeaf(&m_pki.pinnedCA(), {"media.localhost"});
        lumora::contentservice::ServiceOptions options;
        options.domain = "localhost";
        m_service = std::make_unique<lumora::contentservice::ContentService>(m_leaf, options);
        ASSERT_TRUE(m_service->start());
        ASSERT_TRUE(WebView::allowCertificateForHost(m_leaf.pem(), "media.localhost"));
        m_pages = "https://media.localhost:" + std::to_string(m_service->port()) + "/browser/";

        platform::SharedProvider<ComposeService>::set(m_composer);
        platform::SharedProvider<platform::URLOpener>::set(m_opener);

        LKDataManagerMakers makers;
        makers.tracker = [](const std::string&, bool) { return std::make_shared<lmtest::RecordingTracker>(); };
        LKDataManager::setMakers(makers);
        m_dm = LKDataManager::open();
        ASSERT_TRUE(pumpUntil([&] { return m_dm->fullyLoaded(); }));
        auto guest = LKUser::userWithUuidUserName("0123456789abcdef0123456789abcdef", "guest");
        guest->setLocalType(kLKUserGuest);
        m_dm->setLocalUser(guest);
        m_capture = LMAVCapture::create(platform::media::CaptureDevice::deviceWithSourceFactory(
            "still-camera", platform::media::MediaType::Video,
            [] { return std::make_shared<platform::media::testing::GreyCameraSource>(90, 0.02); }));
        LKMainControllerServices services{m_dm, std::make_shared<camtest::ScriptedCameraTracker>(), m_capture, nullptr, nullptr};
        m_controller = LKMainController::createWithDelegate<BrowserRecordingController>({}, services);
        ASSERT_NE(m_controller, nullptr);
        m_handler = LMURLHandler::create(m_dm);
        m_links = std::make_shared<LMKitLinkServices>(m_handler);
        m_controller->setLinkServices(m_links);

        m_window = std::make_shared<Window>(Rect(0, 0, 320, 568));
        m_window->addSubview(m_controller->view());
        ASSERT_TRUE(platform::ui::testing::showAndWait(m_window));
    }
    void TearDown() override {
        if (m_window)
            m_window->setVisible(false);
        m_window.reset();
        if (m_controller && m_controller->trackingView())
            m_controller->trackingView()->close();
        m_controller.reset();
        m_links.reset();
        m_handler.reset();
        if (m_capture)
            m_capture->cleanupSession();
        m_capture.reset();
        for (int i = 0; i < 20; ++i)
            platform::RunLoop::current()->runOnce(0.001);
        LKDataManager::closeShared();
        m_dm.reset();
        LKDataManager::setMakers({});
        LMGlobalOptions::sharedOptions().setUseMainBundle(false);
        platform::SharedProvider<ComposeService>::set(nullptr);
        platform::SharedProvider<platform::URLOpener>::set(nullptr);
        if (m_service)
            m_service->stop();
    }

    std::vector<json> usage1004() {
        EXPECT_TRUE(pumpUntil([&] { return m_dm->dbOpQueue().operationCount() == 0 && m_dm->runningActionCount() == 0; }));
        auto events = m_dm->database()->getAllLoggedEvents();
        std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a->eventId < b->eventId; });
        std::vector<json> out;
        for (const auto& event : events)
            if (event->eventClass() == kLMEventClassUsage && event->eventType == 1004)
                out.push_back(event->eventData.value_or(json()));
        return out;
    }
    // The page of that name has loaded and drawn its first band (colour at its middle) on the screen.
    bool showsPage(LMWebViewController& browser, const std::string& name, const Color& firstBand, const std::string& png) {
        if (!waitUntil(
                [&] { return browser.webView()->isLoaded() && browser.webView()->currentURL() == m_pages + name; }, 30))
            return false;
        const std::string path = platform::ui::testing::screensFolder("lmwebviewcontroller") + "/" + png;
        const Point band = bandPoint(browser, 0);
        return waitUntil(
            [&] {
                auto shot = m_window->screenshotToPng(path) ? Image::loadPNG(path) : nullptr;
                if (!shot)
                    return false;
                const Color c = shot->pixelAt(int(band.x), int(band.y));
                return std::abs(c.red - firstBand.red) < 0.04f && std::abs(c.green - firstBand.green) < 0.04f &&
                       std::abs(c.blue - firstBand.blue) < 0.04f;
            },
            20);
    }
    // The middle of a page's band, in window points.
    Point bandPoint(LMWebViewController& browser, int band) {
        const Rect web = browser.webView()->frame();
        return {web.midX(), web.minY() + band * lumora::contentservice::kBrowserBandPitch +
                                lumora::contentservice::kBrowserBandHeight / 2.0f};
    }
    void clickBand(LMWebViewController& browser, int band) {
        int x = 0, y = 0;
        ASSERT_TRUE(platform::ui::testing::screenPointOf(*m_window, *browser.view(), bandPoint(browser, band), x, y));
        ASSERT_TRUE(m_display->click(x, y));
    }
    void clickView(const View& view) {
        int x = 0, y = 0;
        const Rect b = view.bounds();
        ASSERT_TRUE(platform::ui::testing::screenPointOf(*m_window, view, {b.midX(), b.midY()}, x, y));
        ASSERT_TRUE(m_display->click(x, y));
    }

    platform::ui::testing::VirtualDisplay* m_display = nullptr;
    platform::testing::TestPKI m_pki;
    platform::testing::TestCredential m_leaf;
    std::unique_ptr<lumora::contentservice::ContentService> m_service;
    std::string m_pages;
    std::shared_ptr<RecordingComposeService> m_composer = std::make_shared<RecordingComposeService>();
    std::shared_ptr<platform::testing::RecordingURLOpener> m_opener = std::make_shared<platform::testing::RecordingURLOpener>();
    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::shared_ptr<LKDataManager> m_dm;
    std::shared_ptr<LMAVCapture> m_capture;
    std::shared_ptr<BrowserRecordingController> m_controller;
    std::shared_ptr<LMURLHandler> m_handler;
    std::shared_ptr<LMKitLinkServices> m_links;
    std::shared_ptr<Window> m_window;
};

const Color kFirstBand = Color::rgba(0x1f / 255.0f, 0x6f / 255.0f, 0xd0 / 255.0f);
const Color kSecondBand = Color::rgba(0x16 / 255.0f, 0xa0 / 255.0f, 0x85 / 255.0f);

TEST_F(BrowserOnDisplay, LinksFromTheCameraScreenMailSharedForeignAndFailedPages) {
    // The camera screen opens an augmentation's web link: the kit's browser, presented over it.
    ASSERT_EQ(m_controller->handleAugmentationLoadUrlForAugmentation(m_pages + "first.html", "link-1"), 8);
    auto browser = std::dynamic_pointer_cast<LMWebViewController>(m_controller->webViewController());
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(m_controller->presentedViewController(), browser);
    EXPECT_TRUE(browser->prefersStatusBarHidden());
    // The toolbar over the page, at fixed frames.
    EXPECT_EQ(browser->toolbar()->frame(), Rect(0, 0, 320, 44));
    EXPECT_EQ(browser->webView()->frame(), Rect(0, 52, 320, 516));
    EXPECT_FALSE(browser->backButton()->isEnabled());
    EXPECT_FALSE(browser->forwardButton()->isEnabled());
    ASSERT_TRUE(showsPage(*browser, "first.html", kFirstBand, "first.png"));
    EXPECT_FALSE(browser->activityIndicator()->isAnimating());
    EXPECT_TRUE(browser->activityIndicator()->isHidden());
    ASSERT_TRUE(browser->originalRequest());
    EXPECT_EQ(browser->originalRequest()->URL().absoluteString(), m_pages + "first.html");

    // A click away from the first page: one 1004.
    clickBand(*browser, 0);
    ASSERT_TRUE(showsPage(*browser, "second.html", kSecondBand, "second.png"));
    EXPECT_TRUE(browser->backButton()->isEnabled());
    EXPECT_EQ(browser->currentPageRequest()->URL().absoluteString(), m_pages + "second.html");
    EXPECT_EQ(browser->originalRequest()->URL().absoluteString(), m_pages + "first.html");

    // Mail: the composer, filled from the link with its subject decoded; the page does not move.
    m_composer->mailResult.reset(); // the user is still writing
    clickBand(*browser, 1);
    ASSERT_TRUE(waitUntil([&] { return m_composer->mails.size() == 1; }, 10));
    EXPECT_EQ(m_composer->mails[0].toRecipients, std::vector<std::string>{"help@lumora.test"});
    EXPECT_EQ(m_composer->mails[0].subject, "Hello from the k\xC3\xAFt & friends");
    EXPECT_EQ(m_composer->mails[0].body, "Line 1");
    EXPECT_FALSE(m_composer->mails[0].bodyIsHTML);
    auto composer = browser->composeController();
    ASSERT_NE(composer, nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<LMMFMailComposeController>(composer), nullptr);
    EXPECT_EQ(browser->presentedViewController(), composer->composeViewController());
    // A second mail link while the composer is up does nothing.
    EXPECT_TRUE(browser->openCustomURL("mailto:other@lumora.test"));
    Toolkit::pump(0.1);
    EXPECT_EQ(m_composer->mails.size(), 1u);
    EXPECT_EQ(browser->composeController(), composer);
    ASSERT_TRUE(m_composer->finishMail(MailComposeResultSent));
    EXPECT_EQ(browser->composeController(), nullptr);
    EXPECT_EQ(browser->presentedViewController(), nullptr);
    EXPECT_TRUE(composer->composeDelegate.expired());
    EXPECT_EQ(browser->webView()->currentURL(), m_pages + "second.html");

    // A shared link: the URL handler, which asks before following; the page does not move.
    clickBand(*browser, 2);
    ASSERT_TRUE(waitUntil([&] { return m_handler->subscribeConfirmation() != nullptr; }, 10)) << m_handler->lastError();
    EXPECT_TRUE(m_handler->subscribeConfirmation()->isVisible());
    EXPECT_EQ(m_handler->subscribeConfirmation()->message(), "Follow the channel shared with you?");
    ShownAlert question;
    EXPECT_NE(question.texts().find("Follow the channel shared with you?"), std::string::npos);
    ASSERT_TRUE(question.chooseFirstButton()); // no
    EXPECT_EQ(m_handler->subscribeConfirmation(), nullptr);
    EXPECT_EQ(browser->webView()->currentURL(), m_pages + "second.html");

    // A scheme no one here takes: the opener's allowlist; nothing opens, nothing is shown, the page stays.
    clickBand(*browser, 3);
    Toolkit::pump(0.5);
    EXPECT_TRUE(m_opener->opened.empty());
    EXPECT_EQ(browser->presentedViewController(), nullptr);
    EXPECT_FALSE(browser->showsError());
    EXPECT_EQ(browser->webView()->currentURL(), m_pages + "second.html");
    EXPECT_EQ(m_controller->alerts, std::vector<std::string>{});

    // A page that cannot load: why, in place of the page; back still works.
    clickBand(*browser, 4);
    ASSERT_TRUE(waitUntil([&] { return browser->showsError(); }, 30));
    EXPECT_EQ(browser->errorLabel()->text().rfind(LMWebViewController::kPageFailedText, 0), 0u) << browser->errorLabel()->text();
    EXPECT_FALSE(browser->activityIndicator()->isAnimating());
    ASSERT_TRUE(m_window->screenshotToPng(platform::ui::testing::screensFolder("lmwebviewcontroller") + "/failed.png"));
    clickView(*browser->backButton());
    ASSERT_TRUE(showsPage(*browser, "first.html", kFirstBand, "back.png"));
    EXPECT_FALSE(browser->showsError());
    EXPECT_TRUE(browser->forwardButton()->isEnabled());
    clickView(*browser->forwardButton());
    ASSERT_TRUE(showsPage(*browser, "second.html", kSecondBand, "forward.png"));

    // Only the click away from the first page counted.
    const auto followed = usage1004();
    ASSERT_EQ(followed.size(), 1u);
    EXPECT_EQ(followed[0], (json{{"linkId", "link-1"}, {"fromURL", m_pages + "first.html"}, {"toURL", m_pages + "second.html"}}));

    // "Done" hands the browser back to the camera screen.
    clickView(*browser->doneButton());
    ASSERT_TRUE(waitUntil([&] { return m_controller->webViewController() == nullptr; }, 10));
    EXPECT_EQ(m_controller->presentedViewController(), nullptr);
    EXPECT_TRUE(browser->delegate.expired());
}

// A page that does not answer: given up after its request's time-out (the camera screen's requests wait 60 s, this
// one 3 s), shown as such; the browser goes back from there.
TEST_F(BrowserOnDisplay, APageThatDoesNotAnswerIsGivenUpAndTheBrowserStaysUsable) {
    auto browser = std::make_shared<LMWebViewController>(m_links);
    m_controller->presentViewController(browser, false);
    browser->loadRequest(platform::URLRequest(*platform::URL::URLWithString(m_pages + "first.html"),
                                              platform::URLRequestCachePolicy::UseProtocolCachePolicy, 3));
    ASSERT_TRUE(showsPage(*browser, "first.html", kFirstBand, "late_first.png"));
    clickBand(*browser, 0);
    ASSERT_TRUE(showsPage(*browser, "second.html", kSecondBand, "late_second.png"));
    m_service->stall(lumora::contentservice::kBrowserHangingPagePath, 6000);
    const double started = platform::Clock::currentTime();
    clickBand(*browser, 5);
    ASSERT_TRUE(waitUntil([&] { return browser->activityIndicator()->isAnimating(); }, 10));
    ASSERT_TRUE(waitUntil([&] { return browser->showsError(); }, 30));
    EXPECT_EQ(browser->errorLabel()->text(), LMWebViewController::kPageTimedOutText);
    EXPECT_GE(platform::Clock::currentTime() - started, 3.0);
    EXPECT_FALSE(browser->activityIndicator()->isAnimating());
    ASSERT_TRUE(m_window->screenshotToPng(platform::ui::testing::screensFolder("lmwebviewcontroller") + "/late.png"));
    // The page request is still the one before; back goes to the page before it.
    EXPECT_EQ(browser->currentPageRequest()->URL().absoluteString(), m_pages + "second.html");
    ASSERT_TRUE(browser->backButton()->isEnabled());
    clickView(*browser->backButton());
    ASSERT_TRUE(showsPage(*browser, "first.html", kFirstBand, "late_back.png"));
    EXPECT_FALSE(browser->showsError());
    m_controller->dismissViewController(false);
}

// Pages are scaled to fit: one twice as wide as the view is shown whole, at half size.
TEST_F(BrowserOnDisplay, AWidePageIsScaledToFit) {
    auto browser = std::make_shared<LMWebViewController>(m_links);
    m_controller->presentViewController(browser, false);
    browser->loadRequest(platform::URLRequest(*platform::URL::URLWithString(m_pages + "wide.html")));
    ASSERT_TRUE(waitUntil([&] { return browser->webView()->isLoaded(); }, 30));
    std::string width;
    ASSERT_TRUE(waitUntil(
        [&] {
            bool done = false;
            browser->webView()->evaluateJavaScript("window.innerWidth", [&](bool ok, const std::string& value) {
                width = ok ? value : "error";
                done = true;
            });
            waitUntil([&] { return done; }, 10);
            return width == "640";
        },
        20))
        << "the page's viewport in CSS pixels: " << width;
    m_controller->dismissViewController(false);
}

// The delegate is asked first: a request it refuses is stopped before any link is taken away, and still becomes the
// first request when there was none.
TEST_F(BrowserOnDisplay, ARefusingDelegateStopsALinkBeforeItIsTakenAway) {
    struct Refusing : LMWebViewControllerDelegate {
        std::vector<std::pair<std::string, int>> asked;
        bool webViewControllerShouldLoadRequestNavigationType(LKLinkBrowser&, const platform::URLRequest& request,
                                                              int type) override {
            asked.emplace_back(request.URL().absoluteString(), type);
            return false;
        }
    };
    auto refusing = std::make_shared<Refusing>();
    auto browser = std::make_shared<LMWebViewController>(m_links);
    browser->delegate = refusing;
    const platform::URLRequest mail(*platform::URL::URLWithString("mailto:help@lumora.test?subject=Hi"));
    EXPECT_FALSE(browser->webViewShouldStartLoadWithRequestNavigationType(mail, 0));
    EXPECT_EQ(refusing->asked, (std::vector<std::pair<std::string, int>>{{"mailto:help@lumora.test?subject=Hi", 0}}));
    EXPECT_EQ(browser->composeController(), nullptr);
    EXPECT_TRUE(m_composer->mails.empty());
    ASSERT_TRUE(browser->originalRequest());
    EXPECT_EQ(browser->originalRequest()->URL().absoluteString(), "mailto:help@lumora.test?subject=Hi");

    // Without a delegate: web links load in place, the rest is taken away or left to the web view.
    browser->delegate.reset();
    struct Case {
        const char* url;
        bool loads;
        std::size_t opened;
    };
    const Case cases[] = {
        {"https://media.localhost/x", true, 0}, {"http://media.localhost/x", true, 0},
        {"foo:bar", true, 0},                   // the web view's own allowlist stops it there
        {"tel:+441234567", true, 0},            {"javascript:alert(1)", true, 0},
        {"file:///etc/passwd", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(browser->webViewShouldStartLoadWithRequestNavigationType(platform::URLRequest(*platform::URL::URLWithString(c.url)), 0),
                  c.loads);
        EXPECT_EQ(m_opener->opened.size(), c.opened);
    }
    EXPECT_EQ(browser->originalRequest()->URL().absoluteString(), "mailto:help@lumora.test?subject=Hi") << "kept";
    EXPECT_TRUE(LMWebViewController::canOpenURLInWebview("HTTPS://a.example/"));
    EXPECT_FALSE(LMWebViewController::canOpenURLInWebview("ftp://a.example/"));
}

// The composers: filled from the link, each reporting the platform's result through the one enumeration; when the
// platform cannot send that kind, the alert and no composer.
TEST_F(BrowserOnDisplay, ComposersAreFilledFromTheLinkAndReportOneResult) {
    struct Recorder : LMMFComposeControllerDelegate {
        std::vector<int> results;
        void composeControllerDidFinishWithResult(LKComposeController&, int result) override { results.push_back(result); }
    };
    auto recorder = std::make_shared<Recorder>();

    // Mail: the platform's 0-3 stay 0-3.
    for (int platformResult : {0, 1, 2, 3}) {
        m_composer->mailResult = platformResult;
        auto composer = LMMFComposeController::controllerForMessageURL(
            LMMessageURLCoder("mailto:a@lumora.test,b@lumora.test?subject=Caf%C3%A9&body=Two%0Alines"));
        auto mail = std::dynamic_pointer_cast<LMMFMailComposeController>(composer);
        ASSERT_NE(mail, nullptr);
        EXPECT_EQ(mail->draft().toRecipients, (std::vector<std::string>{"a@lumora.test", "b@lumora.test"}));
        EXPECT_EQ(mail->draft().subject, "Caf\xC3\xA9");
        EXPECT_EQ(mail->draft().body, "Two\nlines");
        EXPECT_FALSE(mail->draft().bodyIsHTML);
        EXPECT_FALSE(mail->prefersStatusBarHidden());
        composer->composeDelegate = recorder;
        mail->viewDidAppear(false);
        ASSERT_TRUE(waitUntil([&] { return recorder->results.size() == std::size_t(platformResult + 1); }, 5));
    }
    EXPECT_EQ(recorder->results, (std::vector<int>{kLMMFComposeResultCancelled, kLMMFComposeResultSaved,
                                                  kLMMFComposeResultSent, kLMMFComposeResultFailed}));

    // Messages: the platform's cancelled 0, sent 1, failed 2 become 0, 2, 3.
    recorder->results.clear();
    for (int platformResult : {0, 1, 2}) {
        m_composer->messageResult = platformResult;
        auto composer = LMMFComposeController::controllerForMessageURL(LMMessageURLCoder("sms:+441234567?body=See%20this"));
        auto message = std::dynamic_pointer_cast<LMMFMessageComposeController>(composer);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->draft().recipients, std::vector<std::string>{"+441234567"});
        EXPECT_EQ(message->draft().body, "See this");
        composer->composeDelegate = recorder;
        message->viewDidAppear(false);
        ASSERT_TRUE(waitUntil([&] { return recorder->results.size() == std::size_t(platformResult + 1); }, 5));
    }
    EXPECT_EQ(recorder->results, (std::vector<int>{kLMMFComposeResultCancelled, kLMMFComposeResultSent,
                                                  kLMMFComposeResultFailed}));

    // Any other link: nothing, and no alert.
    Window* keyBefore = Window::keyWindow();
    EXPECT_EQ(LMMFComposeController::controllerForMessageURL(LMMessageURLCoder("https://lumora.test/")), nullptr);
    EXPECT_EQ(Window::keyWindow(), keyBefore);

    // Nothing can send: the alert says so, no composer.
    struct NoSending {
        const char* url;
        const char* text;
    };
    m_composer->mailAvailable = false;
    m_composer->textAvailable = false;
    for (const NoSending& c : {NoSending{"mailto:a@lumora.test", LMMFComposeController::kNoMailText},
                               NoSending{"sms:+441234567", LMMFComposeController::kNoSMSText}}) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(LMMFComposeController::controllerForMessageURL(LMMessageURLCoder(c.url)), nullptr);
        ShownAlert alert;
        ASSERT_NE(alert.window, keyBefore);
        EXPECT_NE(alert.texts().find(c.text), std::string::npos) << alert.texts();
        EXPECT_TRUE(alert.chooseFirstButton());
    }
    EXPECT_TRUE(m_composer->mails.size() == 4 && m_composer->messages.size() == 3);
}

} // namespace
