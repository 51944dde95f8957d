// The camera screen's views over a real data manager (its database keeps the usage events) and a recording tracker:
// the view tree, real pointer input through XTest on a display of the test's own (a single tap held for the
// double-tap interval, a double tap, a pan through the turned view), injected two-finger streams (the pinch's angle
// and centre; one or three fingers do nothing), and links: a web page in the browser, mail in a composer, the
// track-id header only for the service's hosts, a scheme outside the allowlist refused, 1004 once per click.

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>

#include "Kit/LumoraKit/Controllers/Camera/lkmaincontroller.h"
#include "Kit/LumoraKit/Controllers/Camera/testsupport/scriptedcameratracker.h"
#include "Kit/shared/LMTracker/DataManagement/Services/Database/lmdatabase.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservice.h"
#include "Kit/shared/LMTracker/Models/lmloggedevent.h"
#include "Kit/shared/LMTracker/Models/lkuser.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "Kit/shared/LMTracker/testsupport/recordingtracker.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "platform/foundation/clock.h"
#include "platform/media/testsupport/capturetesting.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/ui/camera/camerapreviewview.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"

using platform::ui::testing::waitUntil;

namespace {

using nlohmann::json;
using platform::testing::pumpUntil;
using namespace platform::ui;

// Records the gestures' values as the tracker gets them.
class GestureTracker : public camtest::ScriptedCameraTracker {
public:
    struct Call {
        std::string name;
        TrackerPoint point;       // tap point, pan translation, pinch centre
        TrackerPoint second;      // pan velocity
        TrackerPoint third;       // pan latest touch
        float value = 0;          // pinch angle
        float scale = 0;
        int state = 0;
    };
    std::vector<Call> gestures;
    std::vector<Call> named(const std::string& name) const {
        std::vector<Call> out;
        for (const auto& c : gestures)
            if (c.name == name)
                out.push_back(c);
        return out;
    }
    void findAugmentation(TrackerPoint p) override { gestures.push_back({"find", p, {}, {}, 0, 0, 0}); }
    void attachAugmentationAtPoint(TrackerPoint p) override { gestures.push_back({"attach", p, {}, {}, 0, 0, 0}); }
    void didPanWithTranslationVelocityLatestTouchRecognizerState(TrackerPoint t, TrackerPoint v, TrackerPoint l,
                                                                 int state) override {
        gestures.push_back({"pan", t, v, l, 0, 0, state});
    }
    void didPinchWithScaleAtLocationAngleRecognizerState(float scale, TrackerPoint c, float angle, int state) override {
        gestures.push_back({"pinch", c, {}, {}, angle, scale, state});
    }
};

class FakeBrowser : public LKLinkBrowser {
public:
    void loadRequest(const platform::URLRequest& request) override {
        loaded.push_back(request);
        if (!original)
            original = request;
        current = request;
    }
    std::optional<platform::URLRequest> originalRequest() const override { return original; }
    std::optional<platform::URLRequest> currentPageRequest() const override { return current; }
    std::vector<platform::URLRequest> loaded;
    std::optional<platform::URLRequest> original, current;
};

class FakeComposer : public ViewController, public LKComposeController {
public:
    std::shared_ptr<ViewController> composeViewController() override { return shared_from_this(); }
};

class FakeLinks : public LKLinkServices {
public:
    std::shared_ptr<LKComposeController> composeControllerForMessageURL(const std::string& url) override {
        composed.push_back(url);
        return std::make_shared<FakeComposer>();
    }
    bool canHandleOpenURL(const std::string& url) override { return url.rfind("lumora:", 0) == 0; }
    void handleOpenURL(const std::string& url) override { handled.push_back(url); }
    std::shared_ptr<LKLinkBrowser> makeLinkBrowser() override {
        browsers.push_back(std::make_shared<FakeBrowser>());
        return browsers.back();
    }
    // The system would open anything: only the allowlist stands between a link and it.
    bool canOpenURL(const std::string&) override { return true; }
    void openURL(const std::string& url) override { opened.push_back(url); }
    std::vector<std::string> composed, handled, opened;
    std::vector<std::shared_ptr<FakeBrowser>> browsers;
};

class RecordingController : public LKMainController {
public:
    using LKMainController::LKMainController;
    void showErrorAlert(const std::string& message) override { alerts.push_back(message); }
    std::vector<std::string> alerts;
};

class CameraViewsTest : public ::testing::Test {
protected:
    void SetUp() override {
        LKDataManagerMakers makers;
        makers.tracker = [](const std::string&, bool) { return std::make_shared<lmtest::RecordingTracker>(); };
        LKDataManager::setMakers(makers);
        m_dm = LKDataManager::open();
        ASSERT_TRUE(pumpUntil([&] { return m_dm->fullyLoaded(); }));
        m_tracker = std::make_shared<GestureTracker>();
        m_capture = LMAVCapture::create(platform::media::CaptureDevice::deviceWithSourceFactory(
            "still-camera", platform::media::MediaType::Video, [] { return std::make_shared<platform::media::testing::GreyCameraSource>(90, 0.02); }));
        LKMainControllerServices services{m_dm, m_tracker, m_capture, nullptr, nullptr};
        m_controller = LKMainController::createWithDelegate<RecordingController>({}, services);
        ASSERT_NE(m_controller, nullptr);
        m_links = std::make_shared<FakeLinks>();
        m_controller->setLinkServices(m_links);
    }
    void TearDown() override {
        if (m_controller && m_controller->trackingView())
            m_controller->trackingView()->close();
        m_controller.reset();
        if (m_capture)
            m_capture->cleanupSession();
        m_capture.reset();
        for (int i = 0; i < 20; ++i)
            platform::RunLoop::current()->runOnce(0.001);
        platform::Clock::setCurrent(nullptr);
        LKDataManager::closeShared();
        m_dm.reset();
        LKDataManager::setMakers({});
    }
    // Usage events of the given type stored so far, oldest first, once every post has reached the database.
    std::vector<std::pair<std::int32_t, json>> usageEvents(std::int32_t type) {
        auto all = usageEvents();
        std::erase_if(all, [&](const auto& event) { return event.first != type; });
        return all;
    }
    std::vector<std::pair<std::int32_t, json>> usageEvents() {
        EXPECT_TRUE(pumpUntil([&] { return m_dm->dbOpQueue().operationCount() == 0 && m_dm->runningActionCount() == 0; }));
        auto events = m_dm->database()->getAllLoggedEvents();
        std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a->eventId < b->eventId; });
        std::vector<std::pair<std::int32_t, json>> usage;
        for (const auto& event : events)
            if (event->eventClass() == kLMEventClassUsage)
                usage.emplace_back(event->eventType, event->eventData.value_or(json()));
        return usage;
    }

    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::shared_ptr<LKDataManager> m_dm;
    std::shared_ptr<GestureTracker> m_tracker;
    std::shared_ptr<LMAVCapture> m_capture;
    std::shared_ptr<RecordingController> m_controller;
    std::shared_ptr<FakeLinks> m_links;
};

TEST_F(CameraViewsTest, TheLandscapeTreeTurnedIntoThePortraitScreen) {
    const auto& root = m_controller->view();
    EXPECT_EQ(root->frame(), Rect(0, 0, 320, 568));
    const auto& visual = m_controller->visualTrackingView();
    ASSERT_NE(visual, nullptr);
    EXPECT_EQ(visual->bounds(), Rect(0, 0, 568, 320));
    EXPECT_EQ(visual->center(), Point(160, 284));
    EXPECT_EQ(visual->autoresizingMask(), 45u);
    // Turned a quarter: it covers the portrait screen exactly.
    EXPECT_NEAR(visual->frame().width(), 320, 1e-3);
    EXPECT_NEAR(visual->frame().height(), 568, 1e-3);
    // Back to front: the saved picture, the camera preview, the tracking view, the application view.
    const auto& layers = visual->subviews();
    ASSERT_EQ(layers.size(), 4u);
    EXPECT_EQ(layers[0], m_controller->savedVideoCaptureImageView());
    EXPECT_EQ(layers[1], m_controller->videoLayer());
    EXPECT_EQ(layers[2], m_controller->trackingView());
    EXPECT_EQ(layers[3], m_controller->applicationView());
    EXPECT_EQ(m_controller->savedVideoCaptureImageView()->contentMode(), ContentMode::ScaleAspectFill);
    EXPECT_EQ(m_controller->trackingView()->autoresizingMask(), 18u);
    EXPECT_FALSE(m_controller->applicationView()->isUserInteractionEnabled());
    // The attached-augmentation rotations: minus the table angles of landscape left and portrait.
    const auto calls = m_tracker->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "setLandscapeRotation 0 -90"), calls.end());

    // The preview is lent to one screen at a time: a second screen runs without it.
    LKMainControllerServices services{m_dm, m_tracker, m_capture, nullptr, nullptr};
    auto second = LKMainController::createWithDelegate<RecordingController>({}, services);
    second->view();
    EXPECT_EQ(second->videoLayer(), nullptr);
    EXPECT_EQ(second->visualTrackingView()->subviews().size(), 3u);
    m_controller->removeVideoPreviewLayer();
    second->addVideoPreviewLayer();
    EXPECT_NE(second->videoLayer(), nullptr);
    second->trackingView()->close();

    // Orientation angles.
    const int orientations[] = {0, 1, 2, 3, 4, 5, 6, 7};
    const double degrees[] = {0, 90, 270, 0, 180, 0, 0, 0};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(LKMainController::angleFromDeviceOrientationLandscapeLeftDegrees(orientations[i]), degrees[i]) << i;
        EXPECT_NEAR(LKMainController::angleFromDeviceOrientationLandscapeLeft(orientations[i]), degrees[i] * M_PI / 180, 1e-12);
    }
    EXPECT_EQ(m_controller->angleForInterfaceOrientationDegrees(4), 90 - 180);
}

// A point of the screen's root view in camera pixels, worked out by hand: the tracking view (568 x 320) is turned a
// quarter clockwise about the screen's centre (160, 284); the picture fills its width (426 points high, 53 above
// and below cut off).
TrackerPoint pixelOfRootPoint(Point p) {
    const float lx = (p.y - 284) + 284, ly = -(p.x - 160) + 160;
    return {lx * 640 / 568, (ly + 53) * 480 / 426};
}

TEST_F(CameraViewsTest, InjectedPinchesOfTwoFingersOnly) {
    auto window = std::make_shared<Window>(Rect(0, 0, 320, 568));
    window->makeKeyAndVisible();
    window->addSubview(m_controller->view());
    window->layoutIfNeeded();
    auto clock = std::make_shared<platform::ManualClock>(platform::Clock::currentTime());
    platform::Clock::setCurrent(clock);

    // Two fingers moving apart along the diagonal.
    window->sendTouch(TouchPhase::Began, {100, 200}, 0, 0);
    window->sendTouch(TouchPhase::Began, {200, 300}, 0, 1);
    window->sendTouch(TouchPhase::Moved, {90, 190}, 0, 0);
    window->sendTouch(TouchPhase::Moved, {210, 310}, 0, 1);
    window->sendTouch(TouchPhase::Moved, {80, 180}, 0, 0);
    window->sendTouch(TouchPhase::Moved, {220, 320}, 0, 1);
    window->sendTouch(TouchPhase::Ended, {80, 180}, 0, 0);
    window->sendTouch(TouchPhase::Ended, {220, 320}, 0, 1);
    const auto pinches = m_tracker->named("pinch");
    ASSERT_GE(pinches.size(), 2u);
    EXPECT_EQ(pinches.front().state, 1);
    EXPECT_EQ(pinches.back().state, 3);
    const auto& last = pinches.back();
    // atan2(x0 - x1, y0 - y1): the x difference first.
    EXPECT_NEAR(last.value, std::atan2(80.0 - 220.0, 180.0 - 320.0), 1e-5);
    EXPECT_NEAR(last.value, -3 * M_PI / 4, 1e-5);
    EXPECT_NEAR(last.scale, std::hypot(140.0f, 140.0f) / std::hypot(100.0f, 100.0f), 1e-4);
    const TrackerPoint centre = pixelOfRootPoint({150, 250});
    EXPECT_NEAR(last.point.x, centre.x, 0.05);
    EXPECT_NEAR(last.point.y, centre.y, 0.05);
    // An asymmetric pair: the angle keeps its sign convention.
    m_tracker->gestures.clear();
    clock->advance(1);
    window->sendTouch(TouchPhase::Began, {200, 100}, 0, 0);
    window->sendTouch(TouchPhase::Began, {100, 400}, 0, 1);
    window->sendTouch(TouchPhase::Moved, {210, 90}, 0, 0);
    window->sendTouch(TouchPhase::Ended, {210, 90}, 0, 0);
    window->sendTouch(TouchPhase::Ended, {100, 400}, 0, 1);
    ASSERT_FALSE(m_tracker->named("pinch").empty());
    EXPECT_NEAR(m_tracker->named("pinch").back().value, std::atan2(210.0 - 100.0, 90.0 - 400.0), 1e-5);

    // One finger: a pan, no pinch. Three fingers: nothing of a pinch.
    for (int fingers : {1, 3}) {
        SCOPED_TRACE(fingers);
        m_tracker->gestures.clear();
        clock->advance(1);
        for (int f = 0; f < fingers; ++f)
            window->sendTouch(TouchPhase::Began, {100.0f + 40 * f, 300}, 0, f);
        for (int step = 1; step <= 3; ++step)
            for (int f = 0; f < fingers; ++f)
                window->sendTouch(TouchPhase::Moved, {100.0f + 40 * f * (1 + step * 0.3f), 300.0f + 10 * step}, 0, f);
        for (int f = 0; f < fingers; ++f)
            window->sendTouch(TouchPhase::Ended, {100.0f + 40 * f * 1.9f, 330}, 0, f);
        clock->advance(1);
        EXPECT_TRUE(m_tracker->named("pinch").empty());
        EXPECT_TRUE(m_tracker->named("find").empty());
        EXPECT_EQ(m_tracker->named("pan").empty(), fingers != 1);
    }
}

class CameraViewsOnDisplay : public CameraViewsTest {
protected:
    void SetUp() override {
        std::string error;
        m_display = VirtualDisplayPointer(&error);
        ASSERT_NE(m_display, nullptr) << error;
        CameraViewsTest::SetUp();
        m_window = std::make_shared<Window>(Rect(0, 0, 320, 568));
        m_window->addSubview(m_controller->view());
        // Sees every touch of the screen first, so that the test knows when a pointer event has arrived.
        m_probe = std::make_shared<Probe>();
        m_controller->view()->addGestureRecognizer(m_probe);
        ASSERT_TRUE(platform::ui::testing::showAndWait(m_window));
        m_clock = std::make_shared<platform::ManualClock>(platform::Clock::currentTime());
        platform::Clock::setCurrent(m_clock);
    }
    void TearDown() override {
        if (m_window)
            m_window->setVisible(false);
        m_window.reset();
        CameraViewsTest::TearDown();
    }
    static platform::ui::testing::VirtualDisplay* VirtualDisplayPointer(std::string* error) {
        return platform::ui::testing::VirtualDisplay::sharedWithToolkit(error);
    }
    struct Probe : GestureRecognizer {
        Probe() : GestureRecognizer(nullptr) { cancelsTouchesInView = false; }
        int began = 0, ended = 0;
        void touchBegan(const Touch&) override { ++began; }
        void touchMoved(const Touch&) override {}
        void touchEnded(const Touch&) override { ++ended; }
        void touchCancelled(const Touch&) override { ++ended; }
    };
    // Where a point of the tracking view is on the X screen.
    void screenPoint(Point p, int& x, int& y) {
        ASSERT_TRUE(platform::ui::testing::screenPointOf(*m_window, *m_controller->trackingView(), p, x, y));
    }
    void clickAndWait(int x, int y) {
        const int before = m_probe->ended;
        ASSERT_TRUE(m_display->click(x, y));
        ASSERT_TRUE(waitUntil([&] { return m_probe->ended > before; }, 10));
    }

    platform::ui::testing::VirtualDisplay* m_display = nullptr;
    std::shared_ptr<Window> m_window;
    std::shared_ptr<Probe> m_probe;
    std::shared_ptr<platform::ManualClock> m_clock;
};

TEST_F(CameraViewsOnDisplay, XTestTapsPansAndTheDoubleTapWindow) {
    int x = 0, y = 0;
    // A single tap at the tracking view's centre: held until the double-tap interval has passed.
    screenPoint({284, 160}, x, y);
    clickAndWait(x, y);
    EXPECT_TRUE(m_tracker->named("find").empty());
    m_clock->advance(TapGestureRecognizer::kMultiTapInterval - 0.02);
    EXPECT_TRUE(m_tracker->named("find").empty()) << "still inside the double-tap window";
    m_clock->advance(0.04);
    ASSERT_EQ(m_tracker->named("find").size(), 1u);
    EXPECT_NEAR(m_tracker->named("find")[0].point.x, 320, 2);
    EXPECT_NEAR(m_tracker->named("find")[0].point.y, 240, 2);
    EXPECT_TRUE(m_tracker->named("attach").empty());

    // A double tap: attaches at the point, and no single tap follows, then or later.
    m_clock->advance(2);
    m_tracker->gestures.clear();
    screenPoint({100, 100}, x, y);
    clickAndWait(x, y);
    clickAndWait(x, y);
    ASSERT_EQ(m_tracker->named("attach").size(), 1u);
    EXPECT_NEAR(m_tracker->named("attach")[0].point.x, 100 * 640.0f / 568, 2);
    EXPECT_NEAR(m_tracker->named("attach")[0].point.y, (100 + 53) * 480.0f / 426, 2);
    m_clock->advance(2);
    EXPECT_TRUE(m_tracker->named("find").empty());

    // A pan of 100 screen pixels to the right: along the picture's y axis, upwards, through the turned view.
    m_tracker->gestures.clear();
    m_clock->advance(2);
    screenPoint({284, 160}, x, y);
    ASSERT_TRUE(m_display->moveTo(x, y));
    ASSERT_TRUE(m_display->press());
    ASSERT_TRUE(waitUntil([&] { return m_probe->began > 0; }, 10));
    for (int step = 1; step <= 10; ++step) {
        ASSERT_TRUE(m_display->moveTo(x + 10 * step, y));
        Toolkit::pump(0.01);
    }
    const int before = m_probe->ended;
    ASSERT_TRUE(m_display->release());
    ASSERT_TRUE(waitUntil([&] { return m_probe->ended > before; }, 10));
    const auto pans = m_tracker->named("pan");
    ASSERT_GE(pans.size(), 2u);
    EXPECT_EQ(pans.front().state, 1);
    EXPECT_EQ(pans.back().state, 3);
    EXPECT_NEAR(pans.back().point.x, 0, 1.5);
    EXPECT_NEAR(pans.back().point.y, -100 * 640.0f / 568, 1.5);
    const TrackerPoint end = pixelOfRootPoint({160 + 100, 284});
    EXPECT_NEAR(pans.back().third.x, end.x, 2);
    EXPECT_NEAR(pans.back().third.y, end.y, 2);
    m_clock->advance(1);
    EXPECT_TRUE(m_tracker->named("find").empty()) << "a pan is no tap";
    EXPECT_TRUE(m_tracker->named("pinch").empty());
}

TEST_F(CameraViewsTest, LinksOpenInTheBrowserComposerOrNowhere) {
    m_controller->view();
    auto user = LKUser::userWithUuidUserName("8c7a6b5e-0000-4000-8000-000000000001", "alice");
    m_dm->setLocalUser(user);
    const std::string domain = "lumora.test";
    LKServiceConfiguration configuration;
    configuration.domain = domain;
    LKDataManager::setServiceConfiguration(configuration);
    struct ResetConfiguration {
        ~ResetConfiguration() { LKDataManager::setServiceConfiguration({}); }
    } resetConfiguration;

    // https: the browser, cross-dissolving, with the link kept; 8.
    EXPECT_EQ(m_controller->handleAugmentationLoadUrlForAugmentation("https://example.org/page", "link-1"), 8);
    ASSERT_EQ(m_links->browsers.size(), 1u);
    auto browser = m_links->browsers[0];
    EXPECT_EQ(m_controller->presentedViewController(), browser);
    EXPECT_EQ(browser->modalTransitionStyle, 2);
    ASSERT_EQ(browser->loaded.size(), 1u);
    EXPECT_EQ(browser->loaded[0].URL().absoluteString(), "https://example.org/page");
    EXPECT_FALSE(browser->loaded[0].valueForHTTPHeaderField("X-LUMORA-USER-TRACK-ID")) << "not a host of the service";
    EXPECT_EQ(m_controller->webViewLinkId(), std::optional<std::string>("link-1"));
    // A second link while the browser shows is dropped.
    EXPECT_EQ(m_controller->handleAugmentationLoadUrlForAugmentation("https://example.org/other", "link-2"), 0);
    EXPECT_EQ(m_links->browsers.size(), 1u);

    // Following links: one 1004 per click away from the first page; other navigation and later pages record nothing.
    const platform::URLRequest next(*platform::URL::URLWithString("https://example.org/next"));
    EXPECT_TRUE(m_controller->webViewControllerShouldLoadRequestNavigationType(*browser, next, 0));
    EXPECT_TRUE(m_controller->webViewControllerShouldLoadRequestNavigationType(*browser, next, 0));
    EXPECT_TRUE(m_controller->webViewControllerShouldLoadRequestNavigationType(*browser, next, 5));
    browser->current = next;
    EXPECT_TRUE(m_controller->webViewControllerShouldLoadRequestNavigationType(
        *browser, platform::URLRequest(*platform::URL::URLWithString("https://example.org/third")), 0));
    auto usage = usageEvents(1004);
    std::string seen;
    for (const auto& [type, data] : usage)
        seen += std::to_string(type) + " " + data.dump() + "\n";
    ASSERT_EQ(usage.size(), 2u) << seen;
    for (const auto& [type, data] : usage) {
        EXPECT_EQ(type, 1004);
        EXPECT_EQ(data, (json{{"linkId", "link-1"}, {"fromURL", "https://example.org/page"}, {"toURL", "https://example.org/next"}}));
    }
    browser->delegate.lock()->webViewControllerDidFinish(*browser);
    EXPECT_EQ(m_controller->presentedViewController(), nullptr);
    EXPECT_EQ(m_controller->webViewController(), nullptr);
    EXPECT_FALSE(m_controller->webViewLinkId());
    EXPECT_TRUE(browser->delegate.expired());

    // A page of the service itself carries the user's public id.
    EXPECT_EQ(m_controller->handleAugmentationLoadUrlForAugmentation("https://www." + domain + "/help", "link-3"), 8);
    ASSERT_EQ(m_links->browsers.size(), 2u);
    EXPECT_EQ(m_links->browsers[1]->loaded[0].valueForHTTPHeaderField("X-LUMORA-USER-TRACK-ID"),
              std::optional<std::string>(user->publicId()));
    m_controller->dismissWebController();
    EXPECT_EQ(m_controller->webViewController(), nullptr);
    // So does the request of an augmentation's web content, and only there.
    EXPECT_TRUE(m_controller->requestForURLForAugmentation(*platform::URL::URLWithString("https://api." + domain + "/x"), "a")
                    .valueForHTTPHeaderField("X-LUMORA-USER-TRACK-ID"));
    EXPECT_FALSE(m_controller->requestForURLForAugmentation(*platform::URL::URLWithString("https://tracker.example/x"), "a")
                     .valueForHTTPHeaderField("X-LUMORA-USER-TRACK-ID"));
    EXPECT_FALSE(m_controller->requestForURLForAugmentation(*platform::URL::URLWithString("https://evil" + domain + "/x"), "a")
                     .valueForHTTPHeaderField("X-LUMORA-USER-TRACK-ID"))
        << "a host that only ends with the domain's letters";
    EXPECT_FALSE(m_controller->requestForURLForAugmentation(*platform::URL::URLWithString("http://www." + domain + "/x"), "a")
                     .valueForHTTPHeaderField("X-LUMORA-USER-TRACK-ID"))
        << "never in the clear";

    // mailto: the composer; 8.
    EXPECT_EQ(m_controller->handleAugmentationLoadUrlForAugmentation("mailto:bob@example.org?subject=Hello", "link-4"), 8);
    ASSERT_EQ(m_links->composed.size(), 1u);
    auto composer = std::dynamic_pointer_cast<LKComposeController>(m_controller->presentedViewController());
    ASSERT_NE(composer, nullptr);
    EXPECT_EQ(m_controller->composeController(), m_controller->presentedViewController());
    composer->composeDelegate.lock()->composeControllerDidFinishWithResult(*composer, 2);
    EXPECT_EQ(m_controller->presentedViewController(), nullptr);
    EXPECT_EQ(m_controller->composeController(), nullptr);

    // The kit's own links go to the link handler; 8.
    EXPECT_EQ(m_controller->handleAugmentationLoadUrlForAugmentation("lumora://?channelid=c1&action=subscribe", "link-5"), 8);
    EXPECT_EQ(m_links->handled, std::vector<std::string>{"lumora://?channelid=c1&action=subscribe"});

    // Any other scheme: the alert, nothing opened, no browser; 0.
    for (const std::string url : {"foo:bar", "tel:+441234567", "javascript:alert(1)", "file:///etc/passwd"}) {
        SCOPED_TRACE(url);
        m_controller->alerts.clear();
        EXPECT_EQ(m_controller->handleAugmentationLoadUrlForAugmentation(url, "link-6"), 0);
        EXPECT_EQ(m_controller->alerts, std::vector<std::string>{"Sorry, this content is not available on this device"});
    }
    EXPECT_TRUE(m_links->opened.empty());
    EXPECT_EQ(m_links->browsers.size(), 2u);
    EXPECT_EQ(m_controller->presentedViewController(), nullptr);
    EXPECT_EQ(usageEvents(1004).size(), 2u);
}

} // namespace
