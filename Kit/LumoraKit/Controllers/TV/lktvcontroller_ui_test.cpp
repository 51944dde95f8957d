// The audio mode with the kit's real browser on a display of the test's own, on the content service's pages: the
// programme's page shown over the screen as a subview, a real click away from the first page recording 1004 once
// (with the programme's link), a click from a later page none, "Done" closing the page; the screen pictured.

#include <gtest/gtest.h>

#include "Kit/LumoraKit/Controllers/Camera/testsupport/scriptedcameratracker.h"
#include "Kit/LumoraKit/Controllers/TV/lktvcontroller.h"
#include "Kit/LumoraKit/Controllers/Web/lmkitlinkservices.h"
#include "Kit/LumoraKit/Controllers/Web/lmwebviewcontroller.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/Models/lmloggedevent.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "Kit/shared/LMTracker/testsupport/recordingtracker.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "platform/foundation/sharedprovider.h"
#include "platform/media/testsupport/capturetesting.h"
#include "platform/media/wavaudiosource.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/testsupport/recordingurlopener.h"
#include "platform/testsupport/testpki.h"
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

// Turns an alert into a recorded string, so an error leaves no dialog in the way of the clicks and
// the test can assert at its end that none was raised.
class QuietTVController : public LKTVController {
public:
    using LKTVController::LKTVController;
    void showErrorAlert(const std::string& message) override { alerts.push_back(message); }
    std::vector<std::string> alerts;
};

// Builds the whole path a click takes: a local HTTPS content service, a web view that accepts its
// certificate, a data manager to hold usage events, and the controller in a visible window. The
// member pointers double as progress marks: googletest runs TearDown even after a failed ASSERT in
// SetUp, so whatever was not reached is still null there and is skipped.
class TVModeOnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        m_display = platform::ui::testing::VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;
        useDrawnKitResources();

        // The certificate names media.localhost, the same host that is allowed in the web view and
        // used in the page addresses. The three have to agree, or the pages would not load over
        // HTTPS.
        m_leaf = platform::testing::TestPKI::makeLeaf(&m_pki.pinnedCA(), {"media.localhost"});
        lumora::contentservice::ServiceOptions options;
        options.domain = "localhost";
        m_service = std::make_unique<lumora::contentservice::ContentService>(m_leaf, options);
        ASSERT_TRUE(m_service->start());
        ASSERT_TRUE(WebView::allowCertificateForHost(m_leaf.pem(), "media.localhost"));
        // The port is read from the running service, so this base address can only be put together
        // after start().
        m_pages = "https://media.localhost:" + std::to_string(m_service->port()) + "/browser/";
        platform::SharedProvider<platform::URLOpener>::set(m_opener);

        LKDataManagerMakers makers;
        // The makers go in before open(), so that the manager is opened with the recording tracker
        // already in place.
        makers.tracker = [](const std::string&, bool) { return std::make_shared<lmtest::RecordingTracker>(); };
        LKDataManager::setMakers(makers);
        m_dm = LKDataManager::open();
        // The manager must have finished loading before the controller is given it; pumping the
        // loop lets that work complete.
        ASSERT_TRUE(pumpUntil([&] { return m_dm->fullyLoaded(); }));
        const std::string sound = m_root.path().string() + "/tone.wav";
        platform::media::testing::writeWav(sound, 44100, 44100, 1);
        // The capture has a synthetic grey picture source and a sound file as its devices, so the
        // test needs neither a camera nor a microphone.
        m_capture = LMAVCapture::create(
            platform::media::CaptureDevice::deviceWithSourceFactory(
                "still-camera", platform::media::MediaType::Video,
                [] { return std::make_shared<platform::media::testing::GreyCameraSource>(90, 0.02); }),
            platform::media::CaptureDevice::deviceWithPath(sound, platform::media::MediaType::Audio));
        m_tracker = std::make_shared<camtest::ScriptedCameraTracker>();
        LKTVControllerServices services;
        services.main.dataManager = m_dm;
        services.main.tracker = m_tracker;
        services.main.capture = m_capture;
        services.links = std::make_shared<LMKitLinkServices>();
        m_controller = LKTVController::create<QuietTVController>({}, true, services);
        ASSERT_NE(m_controller, nullptr);

        m_window = std::make_shared<Window>(Rect(0, 0, 320, 568));
        m_window->addSubview(m_controller->view());
        // The view is put straight into the window with no parent controller to announce it, so
        // the appearance calls are made by hand, in their usual order.
        m_controller->viewWillAppear(false);
        m_controller->viewDidAppear(false);
        ASSERT_TRUE(platform::ui::testing::showAndWait(m_window));
    }
    // Takes things down from the screen inwards: the window lets go of the view, the controller
    // stops its service, and the capture loses its delegate before its session is cleaned up. The
    // shared data manager, the makers and the URL opener are process-wide, so they are put back
    // for whichever test runs next.
    void TearDown() override {
        if (m_window)
            m_window->setVisible(false);
        m_window.reset();
        if (m_controller)
            m_controller->stopService();
        m_controller.reset();
        if (m_capture) {
            m_capture->setDelegate(nullptr);
            m_capture->cleanupSession();
        }
        m_capture.reset();
        // Gives work already queued on the loop a chance to run while the data manager is still
        // open; closing it first would leave that work without its manager.
        for (int i = 0; i < 20; ++i)
            platform::RunLoop::current()->runOnce(0.001);
        LKDataManager::closeShared();
        m_dm.reset();
        LKDataManager::setMakers({});
        platform::SharedProvider<platform::URLOpener>::set(nullptr);
        if (m_service)
            m_service->stop();
    }
    // Returns the data of the recorded 1004 usage events, oldest id first, so a caller can compare
    // the whole list at once. An event without data counts as a JSON null instead of being
    // dropped, which keeps the number of entries honest.
    std::vector<json> usage1004() {
        for (int i = 0; i < 10; ++i)
            platform::RunLoop::current()->runOnce(0.001);
        // Reading before the database queue is empty could miss an event that has been posted but
        // not yet written.
        EXPECT_TRUE(pumpUntil([&] { return m_dm->dbOpQueue().operationCount() == 0; }));
        auto events = m_dm->database()->getAllLoggedEvents();
        std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a->eventId < b->eventId; });
        std::vector<json> out;
        for (const auto& event : events)
            if (event->eventClass() == kLMEventClassUsage && event->eventType == 1004)
                out.push_back(event->eventData.value_or(json()));
        return out;
    }
    bool showsPage(LMWebViewController& browser, const std::string& name) {
        // Both conditions are needed: just after a click the view may still report the previous
        // page as loaded, and the new address alone does not say that its page has finished.
        return waitUntil(
            [&] { return browser.webView()->isLoaded() && browser.webView()->currentURL() == m_pages + name; }, 30);
    }
    // Translates a point in the view's own coordinates to the display's pixels and clicks there. A
    // failed ASSERT leaves only this helper, so the caller finds out through its next wait.
    void clickAt(const View& view, Point p) {
        int x = 0, y = 0;
        ASSERT_TRUE(platform::ui::testing::screenPointOf(*m_window, view, p, x, y));
        ASSERT_TRUE(m_display->click(x, y));
    }
    // The middle of a band, counted from 0 at the top of the web view: band 0 lies half a band
    // height below the top edge, band 2 two pitches further down. The result is in the coordinates
    // of the web view's parent, which is why callers pass it together with browser.view().
    Point bandPoint(LMWebViewController& browser, int band) {
        const Rect web = browser.webView()->frame();
        return {web.midX(), web.minY() + band * lumora::contentservice::kBrowserBandPitch +
                                lumora::contentservice::kBrowserBandHeight / 2.0f};
    }

    // Shared between tests and not owned here, so TearDown leaves it alone.
    platform::ui::testing::VirtualDisplay* m_display = nullptr;
    platform::testing::TestPKI m_pki;
    platform::testing::TestCredential m_leaf;
    std::unique_ptr<lumora::contentservice::ContentService> m_service;
    std::string m_pages;
    std::shared_ptr<platform::testing::RecordingURLOpener> m_opener = std::make_shared<platform::testing::RecordingURLOpener>();
    // Named after the running test, which keeps the files of different tests apart.
    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::shared_ptr<LKDataManager> m_dm;
    std::shared_ptr<LMAVCapture> m_capture;
    std::shared_ptr<camtest::ScriptedCameraTracker> m_tracker;
    std::shared_ptr<QuietTVController> m_controller;
    std::shared_ptr<Window> m_window;
};

// Follows one page from the augmentation event to "Done". The order of the waits carries the test:
// each click is sent only after the page it is meant for has loaded, since an early one would land
// on the page before.
TEST_F(TVModeOnDisplay, TheProgrammesPageWithRealClicks) {
    ASSERT_TRUE(m_controller->isRunning());
    // The programme's augmentation asks for its page (from the engine's thread, as it does).
    std::thread([&] {
        m_tracker->play({camtest::TrackerEventStep{8, nullptr},
                         camtest::AugmentationEventStep{21, "link-tv", 10, {{"URL", m_pages + "first.html"}}}});
    }).join();
    ASSERT_TRUE(pumpUntil([&] { return m_controller->isShowingWebView(); }));
    // This local pointer keeps the browser alive after the controller drops it, so its view can
    // still be asked for its parent at the end.
    auto browser = std::dynamic_pointer_cast<LMWebViewController>(m_controller->webViewController());
    ASSERT_NE(browser, nullptr);
    // Shown as a subview, the page hangs directly under the screen's view, and nothing is
    // presented modally.
    EXPECT_EQ(browser->view()->superview(), m_controller->view().get());
    EXPECT_EQ(m_controller->presentedViewController(), nullptr);
    ASSERT_TRUE(showsPage(*browser, "first.html"));
    // Pictured once the page's first band is on the screen.
    const std::string png = platform::ui::testing::screensFolder("tv") + "/page.png";
    // Converting to no particular view gives window coordinates, which are those of the window's
    // screenshot.
    const Point band = browser->view()->convertPointToView(bandPoint(*browser, 0), nullptr);
    EXPECT_TRUE(waitUntil(
        [&] {
            // Each attempt takes a fresh picture; one that cannot be saved or read back counts as
            // "not yet" and is tried again.
            auto shot = m_window->screenshotToPng(png) ? Image::loadPNG(png) : nullptr;
            if (!shot)
                return false;
            const Color c = shot->pixelAt(int(band.x), int(band.y));
            // The tolerance of 0.04 is about 10 steps of 255 per channel: red is expected at 0x1f,
            // which is 31, so values from 21 to 41 pass.
            return std::abs(c.red - 0x1f / 255.0f) < 0.04f && std::abs(c.green - 0x6f / 255.0f) < 0.04f &&
                   std::abs(c.blue - 0xd0 / 255.0f) < 0.04f;
        },
        20));

    // A real click away from the first page: one 1004 with the programme's link.
    clickAt(*browser->view(), bandPoint(*browser, 0));
    ASSERT_TRUE(showsPage(*browser, "second.html"));
    // From the second page to the third: none.
    clickAt(*browser->view(), bandPoint(*browser, 0));
    ASSERT_TRUE(showsPage(*browser, "third.html"));
    // The whole list is compared, so a second event from the step between the second and third
    // pages would fail here as surely as a missing first one.
    EXPECT_EQ(usage1004(), (std::vector<json>{{{"linkId", "link-tv"},
                                               {"fromURL", m_pages + "first.html"},
                                               {"toURL", m_pages + "second.html"}}}));

    // "Done": the page goes (faded), the screen stays running.
    const Rect done = browser->doneButton()->bounds();
    clickAt(*browser->doneButton(), {done.midX(), done.midY()});
    // The display's events come through the toolkit's loop.
    ASSERT_TRUE(waitUntil([&] { return !m_controller->isShowingWebView(); }, 30)) << "Done reached the screen";
    // A separate wait, because the controller forgets the page as the fade starts, while the view
    // leaves its parent only when the fade ends.
    ASSERT_TRUE(waitUntil([&] { return !browser->view()->superview(); }, 30)) << "the page faded out and went";
    EXPECT_FALSE(m_controller->currentlyShowingLinkId().has_value());
    EXPECT_TRUE(m_controller->isRunning());
    // No frames are counted although the capture was given a picture source: the audio mode has
    // not sent the tracker any.
    EXPECT_EQ(m_tracker->frames(), 0u);
    EXPECT_TRUE(m_controller->alerts.empty());
}

} // namespace
