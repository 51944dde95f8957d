// The root of the kit's screens on a display of its own, over the real data manager and the local content service,
// with the real camera, log-in and guide screens (a scripted tracker under the camera screen): a later launch plays
// the start video to its end and presents the camera screen within 0.05 s on the manual clock (loaded before, or
// during the loop); the first launch shows the guide, registers a guest the service sees, and waits for loading;
// the signed-out notice leads to the log-in screen and a pending notice follows it; the organizer from the content
// button with its create and viewfinder tabs; the close fades and tells the delegate.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "Kit/LumoraKit/Controllers/Camera/testsupport/scriptedcameratracker.h"
#include "Kit/LumoraKit/Controllers/Login/testsupport/loginservicetest.h"
#include "Kit/LumoraKit/Controllers/Root/lmrootviewcontroller.h"
#include "Kit/LumoraKit/Controls/lkstyle.h"
#include "Kit/LumoraKit/Controls/noautorotatenavigationcontroller.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkaccountactions.h"
#include "Kit/shared/LMTracker/Models/lknimbo.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "Kit/shared/LMTracker/testsupport/recordingtracker.h"
#include "platform/foundation/application.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/media/testsupport/capturetesting.h"
#include "platform/ui/navigationcontroller.h"
#include "platform/ui/testsupport/virtualdisplay.h"
#include "platform/ui/testsupport/waituntil.h"

using platform::ui::testing::waitUntil;

using namespace platform::ui;
using platform::testing::pumpUntil;
using platform::ui::testing::VirtualDisplay;

namespace {

// The root with what it presents recorded: the controller and whether it was animated.
class RecordingRoot : public LMRootViewController {
public:
    void presentViewController(std::shared_ptr<ViewController> controller, bool animated,
                               std::function<void()> completion = {}) override {
        presentations.emplace_back(controller.get(), animated);
        LMRootViewController::presentViewController(std::move(controller), animated, std::move(completion));
    }
    std::vector<std::pair<ViewController*, bool>> presentations;
};

class RootDelegate : public LMRootViewControllerDelegate {
public:
    void rootViewControllerDidClose(LMRootViewController&) override {
        closedAt = platform::Clock::currentTime();
    }
    std::optional<double> closedAt;
};

class RootScreens : public logintest::LoginServiceTest {
protected:
    void SetUp() override {
        std::string error;
        m_display = VirtualDisplay::sharedWithToolkit(&error);
        ASSERT_NE(m_display, nullptr) << error;
        LoginServiceTest::SetUp();
        useDrawnKitResources();
        // The camera screen's own first-time help opens a window of its own over everything: not these tests'.
        LKDataManager::setEnabledFeatures(0xFF & ~0x10u);
        m_capture = LMAVCapture::create(platform::media::CaptureDevice::deviceWithSourceFactory(
            "grey-camera", platform::media::MediaType::Video,
            [] { return std::make_shared<platform::media::testing::GreyCameraSource>(150, 0.02); }));
        m_window = std::make_shared<Window>(Rect(0, 0, 320, 568));
        m_window->setRootViewController(m_host);
        m_window->addSubview(m_host->view());
        ASSERT_TRUE(platform::ui::testing::showAndWait(m_window));
        m_window->makeKeyWindow();
    }
    void TearDown() override {
        openGate();
        if (m_root) {
            if (auto tracking = m_root->trackingController()) {
                tracking->viewWillDisappear(false);
                if (tracking->trackingView())
                    tracking->trackingView()->close();
            }
            m_host->dismissViewController(false);
        }
        m_root.reset();
        if (m_window)
            m_window->setVisible(false);
        m_window.reset();
        if (m_capture)
            m_capture->cleanupSession();
        m_capture.reset();
        for (int i = 0; i < 20; ++i)
            platform::RunLoop::current()->runOnce(0.001);
        platform::Clock::setCurrent(nullptr);
        LKDataManager::setEnabledSplash(0);
        LKDataManager::setEnabledFeatures(0xFF);
        LMSettings::setIsNotFirstLaunch(false);
        LoginServiceTest::TearDown();
    }

    // A data manager whose engine is built only once the gate opens.
    void reopenWithGate() {
        m_dm->close();
        m_gate = std::make_shared<std::promise<void>>();
        std::shared_future<void> opened = m_gate->get_future().share();
        LKDataManagerMakers makers = LKDataManager::currentMakers();
        makers.tracker = [opened](const std::string&, bool) {
            opened.wait();
            return std::make_shared<lmtest::RecordingTracker>();
        };
        LKDataManager::setMakers(makers);
        m_dm = LKDataManager::create();
        m_dm->openWithAppLoader(nullptr);
        ASSERT_FALSE(m_dm->fullyLoaded());
    }
    void openGate() {
        if (m_gate) {
            m_gate->set_value();
            m_gate.reset();
        }
    }
    void useManualClock() {
        m_clock = std::make_shared<platform::ManualClock>(platform::Clock::currentTime());
        platform::Clock::setCurrent(m_clock);
        m_start = m_clock->now();
    }
    double elapsed() const { return m_clock->now() - m_start; }

    // The root made as the kit makes it and presented (so it appears).
    std::shared_ptr<RecordingRoot> presentRoot() {
        m_root = std::make_shared<RecordingRoot>();
        m_root->setDelegate(m_delegate);
        m_root->setTrackingServices({m_dm, m_tracker, m_capture, nullptr, nullptr});
        m_host->presentViewController(m_root, false);
        return m_root;
    }
    bool presented(const ViewController* controller) const {
        return controller && m_root->presentedViewController().get() == controller;
    }
    std::optional<bool> presentationAnimated(const ViewController* controller) const {
        for (const auto& [c, animated] : m_root->presentations)
            if (c == controller)
                return animated;
        return std::nullopt;
    }
    // A press on a control with the real pointer (XTest): down, held until the control tracks it, then up.
    void press(Control& control) {
        int x = 0, y = 0;
        const Rect b = control.bounds();
        ASSERT_TRUE(platform::ui::testing::screenPointOf(*m_window, control, {b.midX(), b.midY()}, x, y));
        ASSERT_TRUE(m_display->moveTo(x, y));
        ASSERT_TRUE(m_display->press());
        ASSERT_TRUE(waitUntil([&] { return control.isHighlighted(); }, 10));
        ASSERT_TRUE(m_display->release());
        ASSERT_TRUE(waitUntil([&] { return !control.isTracking(); }, 10));
    }
    std::vector<std::string> bubbleTexts() const {
        std::vector<std::string> texts;
        for (const auto& v : m_window->subviews())
            if (auto bubble = std::dynamic_pointer_cast<LMTalkBubble>(v))
                texts.push_back(bubble->text());
        return texts;
    }

    VirtualDisplay* m_display = nullptr;
    std::shared_ptr<LMAVCapture> m_capture;
    std::shared_ptr<camtest::ScriptedCameraTracker> m_tracker = std::make_shared<camtest::ScriptedCameraTracker>();
    std::shared_ptr<Window> m_window;
    std::shared_ptr<ViewController> m_host = std::make_shared<ViewController>();
    std::shared_ptr<RootDelegate> m_delegate = std::make_shared<RootDelegate>();
    std::shared_ptr<RecordingRoot> m_root;
    std::shared_ptr<std::promise<void>> m_gate;
    std::shared_ptr<platform::ManualClock> m_clock;
    double m_start = 0;
};

// A later launch: the start video (2 s at 10 frames a second) always plays to its end, then the loop video plays
// and the 0.05 s timer presents the camera screen, without animation, at most 0.05 s after the start video ended
// (data loaded before) or after loading ended (during the loop). The signed-out notice changes nothing meanwhile.
TEST_F(RootScreens, LaterLaunchPlaysTheStartVideoToItsEndThenPresentsWithinFiftyMilliseconds) {
    struct Case {
        const char* name;
        std::optional<double> loadAt; // none: loaded before the splash
    };
    const Case cases[] = {{"loaded before", std::nullopt}, {"loaded during the loop", 3.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (m_root) {
            m_host->dismissViewController(false);
            m_root.reset();
            platform::Clock::setCurrent(nullptr);
        }
        LMSettings::setIsNotFirstLaunch(true);
        LKDataManager::setEnabledSplash(1);
        if (c.loadAt)
            reopenWithGate();
        auto root = presentRoot();
        ASSERT_NE(root->splashPlayer(), nullptr);
        ASSERT_NE(root->view()->viewWithTag(LMRootViewController::kSplashImageTag), nullptr);
        const std::string startItem = root->splashPlayer()->currentItem();
        EXPECT_NE(startItem.find("splashvideostart-568h.mp4"), std::string::npos);
        ASSERT_TRUE(pumpUntil([&] { return root->splashPlayer()->isReady(); }));
        useManualClock();

        std::optional<double> startEnded, presentedAt;
        bool signedOutTried = false;
        while (elapsed() < 8 && !presentedAt) {
            m_clock->advance(0.005);
            // The end and the presentation may come in one turn, the player then already released.
            if (!startEnded && (!root->splashPlayer() || root->splashPlayer()->currentItem() != startItem))
                startEnded = elapsed();
            if (!startEnded && elapsed() > 1.0 && !signedOutTried) {
                signedOutTried = true;
                root->view()->layoutIfNeeded();
                const std::string png = platform::ui::testing::screensFolder("root_splash") + "/start-video-1s.png";
                EXPECT_TRUE(root->view()->snapshotToPng(png));
                // Halfway from black to the theme colour: a dark purple, the video's frame over the launch picture.
                if (auto shot = Image::loadPNG(png)) {
                    const Color middle = shot->pixelAt(160, 300);
                    EXPECT_GT(middle.blue, middle.green + 0.05f);
                    EXPECT_GT(middle.blue, 0.1f);
                    EXPECT_LT(middle.blue, LKColor::themeColour().blue - 0.1f);
                }
                platform::NotificationCenter::defaultCenter().postNotificationName(kLKSignedOutNotification);
                EXPECT_EQ(root->loginViewController(), nullptr);
            }
            if (c.loadAt && elapsed() >= *c.loadAt && m_gate) {
                openGate();
                ASSERT_TRUE(pumpUntil([&] { return m_dm->fullyLoaded(); }));
            }
            if (root->trackingController() && presented(root->trackingController().get()))
                presentedAt = elapsed();
        }
        ASSERT_TRUE(startEnded);
        ASSERT_TRUE(presentedAt);
        // 20 frames at 10 a second: the last one shows from 1.9 s to 2.0 s.
        EXPECT_GE(*startEnded, 2.0);
        EXPECT_LT(*startEnded, 2.05);
        const double readyAt = std::max(*startEnded, c.loadAt.value_or(0.0));
        std::printf("%s: start video ended at %.3f s, camera screen presented at %.3f s (%.3f s after ready)\n",
                    c.name, *startEnded, *presentedAt, *presentedAt - readyAt);
        EXPECT_LE(*presentedAt - readyAt, LMRootViewController::kSplashTimerInterval + 0.005) << *presentedAt;
        EXPECT_GE(*presentedAt, readyAt);
        EXPECT_EQ(presentationAnimated(root->trackingController().get()), false);
        EXPECT_EQ(root->splashPlayerView(), nullptr);
        EXPECT_EQ(root->splashPlayer(), nullptr);
        EXPECT_EQ(root->splashTimer(), nullptr);
        EXPECT_EQ(root->view()->viewWithTag(LMRootViewController::kSplashImageTag), nullptr);
        EXPECT_EQ(root->loginViewController(), nullptr);
        if (auto tracking = root->trackingController()) {
            tracking->viewWillDisappear(false);
            if (tracking->trackingView())
                tracking->trackingView()->close();
        }
    }
}

// The first launch shows the guide; its end records the launch, registers a guest that the service sees, and
// waits for the data manager: the camera screen comes (cross-dissolved, animated) once loading ends.
TEST_F(RootScreens, FirstLaunchShowsTheGuideThenAGuestThenTheCameraScreenOnceLoaded) {
    resetAccount();
    LMSettings::setIsNotFirstLaunch(false);
    LKDataManager::setEnabledSplash(1);
    reopenWithGate();
    auto root = presentRoot();
    auto guide = root->userGuideManager();
    ASSERT_NE(guide, nullptr);
    EXPECT_TRUE(presented(guide.get()));
    EXPECT_EQ(presentationAnimated(guide.get()), false);
    EXPECT_EQ(root->splashPlayer(), nullptr);
    Toolkit::pump(0.3);
    EXPECT_TRUE(m_window->screenshotToPng(platform::ui::testing::screensFolder("root_first_launch") + "/guide.png"));

    root->dismissFTGController(*guide);
    EXPECT_EQ(root->userGuideManager(), nullptr);
    EXPECT_FALSE(presented(guide.get()));
    EXPECT_TRUE(LMSettings::isNotFirstLaunch());
    ASSERT_NE(root->registerGuestAction(), nullptr);
    EXPECT_TRUE(root->registeredForTrackerChanges());
    ASSERT_TRUE(pumpUntil([&] { return root->registerGuestAction() == nullptr; }));
    EXPECT_EQ(m_dm->loginState(), kLKLoginStateGuest);
    const auto requests = accountRequests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const std::string& r) { return r.rfind("POST /guests 2", 0) == 0; }),
              1)
        << ::testing::PrintToString(requests);
    EXPECT_EQ(root->trackingController(), nullptr);

    openGate();
    ASSERT_TRUE(pumpUntil([&] { return root->trackingController() && presented(root->trackingController().get()); }));
    EXPECT_EQ(presentationAnimated(root->trackingController().get()), true);
    EXPECT_FALSE(root->registeredForTrackerChanges());
    Toolkit::pump(0.3);
    EXPECT_TRUE(m_window->screenshotToPng(platform::ui::testing::screensFolder("root_first_launch") + "/camera.png"));
}

// With the splash off the camera screen comes at once; the signed-out notice takes it away for the log-in screen
// (no back arrow, the signed-out name filled in); a notice arriving meanwhile waits and shows 1 s after the log-in
// screen has finished and a new camera screen is presented. Of two notices only the later one shows.
TEST_F(RootScreens, SignedOutNoticeLeadsToTheLogInScreenAndPendingNoticesFollow) {
    const std::string name = logintest::accountName("root-signed-out");
    signInRegistered(name, "secret-pw");
    LKDataManager::setEnabledSplash(0);
    LMSettings::setIsNotFirstLaunch(true);
    auto root = presentRoot();
    auto first = root->trackingController();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(presented(first.get()));
    EXPECT_EQ(presentationAnimated(first.get()), true);

    m_dm->signOutLocalUser();
    auto login = root->loginViewController();
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(root->trackingController(), nullptr);
    auto navigation = std::dynamic_pointer_cast<NoAutorotateNavigationController>(root->presentedViewController());
    ASSERT_NE(navigation, nullptr);
    EXPECT_EQ(navigation->topViewController(), login);
    EXPECT_FALSE(login->showsCloseButton());
    EXPECT_EQ(login->reSignInUsername(), name);
    Toolkit::pump(0.3);
    EXPECT_TRUE(m_window->screenshotToPng(platform::ui::testing::screensFolder("root_signed_out") + "/login.png"));
    // A second notice while the log-in screen shows makes no second one.
    platform::NotificationCenter::defaultCenter().postNotificationName(kLKSignedOutNotification);
    EXPECT_EQ(root->loginViewController(), login);

    auto nimbo = [](const std::string& nimboName) { return LKNimbo::nimboWithNameAndId(nimboName, "nimbo-1"); };
    platform::NotificationCenter::defaultCenter().postNotificationName(kLKCreatedNimboFailedNotification, nullptr,
                                                                       {{"nimbo", nimbo("Older")}});
    platform::NotificationCenter::defaultCenter().postNotificationName(kLKCreatedNimboAvailableNotification, nullptr,
                                                                       {{"nimbo", nimbo("Fair")}});
    const std::string expected = "Your Nimbo \"Fair\" is now available on your device";
    EXPECT_EQ(root->pendingBubbleText(), expected);

    useManualClock();
    root->loginViewControllerDidFinishWithUser(*login, m_dm->registeredUser());
    EXPECT_EQ(root->loginViewController(), nullptr);
    ASSERT_NE(root->trackingController(), nullptr);
    EXPECT_TRUE(presented(root->trackingController().get()));
    m_clock->advance(0.99);
    EXPECT_EQ(root->pendingBubbleText(), expected);
    EXPECT_TRUE(bubbleTexts().empty());
    m_clock->advance(0.02);
    EXPECT_EQ(root->pendingBubbleText(), std::nullopt);
    EXPECT_EQ(bubbleTexts(), std::vector<std::string>{expected});
}

// The content button opens the organizer over the camera screen: five tabs named explore, create, viewfinder,
// search, profile, each 64 points wide; "create" opens the create flow over the tabs (closing the library keeps
// the tabs; a finished nimbo closes both); "viewfinder" and a page's close return to the camera screen.
TEST_F(RootScreens, ContentButtonOpensTheOrganizerWithCreateAndViewfinder) {
    LKDataManager::setEnabledSplash(0);
    auto root = presentRoot();
    auto tracking = root->trackingController();
    ASSERT_NE(tracking, nullptr);
    Toolkit::pump(0.2);

    auto openTabs = [&] {
        root->trackingControllerDidPressContentButton(*tracking);
        auto tabs = root->tabController();
        EXPECT_NE(tabs, nullptr);
        if (tabs) {
            EXPECT_EQ(tracking->presentedViewController(), tabs);
            tabs->view()->layoutIfNeeded();
        }
        return tabs;
    };
    auto tabs = openTabs();
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(root->tabRootControllers().size(), 3u);
    const auto& buttons = tabs->tabBarView()->buttons();
    ASSERT_EQ(buttons.size(), 5u);
    const std::vector<std::string> names = {"explore", "create", "viewfinder", "search", "profile"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(root->tabNameForIndex(i), names[i]);
        EXPECT_EQ(buttons[i]->frame(), (Rect{64.0f * i, 1, 64, 43})) << i;
        auto button = std::dynamic_pointer_cast<LKWTabButton>(buttons[i]);
        ASSERT_NE(button, nullptr);
        EXPECT_NE(button->normalBackgroundImage, nullptr) << names[i];
    }
    EXPECT_EQ(tabs->selectedIndex(), 0u);
    Toolkit::pump(0.3);
    EXPECT_TRUE(m_window->screenshotToPng(platform::ui::testing::screensFolder("root_tabs") + "/organizer.png"));

    // create (pressed with the pointer), then the library closed: the tabs stay.
    press(*buttons[1]);
    ASSERT_NE(tabs->presentedViewController(), nullptr);
    auto flow = std::dynamic_pointer_cast<NavigationController>(tabs->presentedViewController());
    ASSERT_NE(flow, nullptr);
    auto accessories = std::dynamic_pointer_cast<LMAccessoriesViewController>(flow->topViewController());
    ASSERT_NE(accessories, nullptr);
    EXPECT_EQ(tabs->selectedIndex(), 0u);
    accessories->finishWithResult(1);
    EXPECT_EQ(tabs->presentedViewController(), nullptr);
    EXPECT_EQ(root->tabController(), tabs);

    // viewfinder: back to the camera screen.
    press(*buttons[2]);
    EXPECT_EQ(root->tabController(), nullptr);
    EXPECT_EQ(tracking->presentedViewController(), nullptr);
    EXPECT_TRUE(root->tabRootControllers().empty());

    // create, then a finished nimbo: both close.
    tabs = openTabs();
    ASSERT_NE(tabs, nullptr);
    root->tabBarControllerDidSelectIndex(*tabs, 1);
    flow = std::dynamic_pointer_cast<NavigationController>(tabs->presentedViewController());
    ASSERT_NE(flow, nullptr);
    std::static_pointer_cast<LMAccessoriesViewController>(flow->topViewController())->finishWithResult(0);
    EXPECT_EQ(root->tabController(), nullptr);
    EXPECT_EQ(tracking->presentedViewController(), nullptr);

    // A channel page opened from the profile that made a nimbo returns as well; the pages lose their delegates.
    tabs = openTabs();
    ASSERT_NE(tabs, nullptr);
    auto profileRoot = std::static_pointer_cast<NavigationController>(root->tabRootControllers()[2]);
    auto profile = std::static_pointer_cast<LMMeViewController>(profileRoot->viewControllers().front());
    EXPECT_EQ(profile->tabBarViewController(), tabs);
    tabs->selectIndexAnimated(4, false);
    Toolkit::pump(0.2);
    auto followed = std::make_shared<LKChannel>();
    followed->uuid = "channel-root";
    followed->name = "Followed";
    profile->openChannelDetailsViewForChannel(followed);
    auto page = std::dynamic_pointer_cast<LMChannelDetailsViewController>(profileRoot->topViewController());
    ASSERT_NE(page, nullptr);
    ASSERT_NE(page->delegate.lock(), nullptr);
    page->delegate.lock()->channelDetailsViewControllerDidFinishWithResult(*page, 1);
    EXPECT_EQ(root->tabController(), nullptr);
    EXPECT_EQ(profile->delegate(), nullptr);
    EXPECT_EQ(profile->tabBarViewController(), nullptr);
}

// The close: the camera screen goes, the view tagged 100 fades over 0.8 s, then the delegate hears of it.
TEST_F(RootScreens, CloseFadesThenTellsTheDelegate) {
    LKDataManager::setEnabledSplash(0);
    auto root = presentRoot();
    ASSERT_NE(root->trackingController(), nullptr);
    auto faded = std::make_shared<View>(Rect{0, 0, 10, 10});
    faded->setTag(LMRootViewController::kCloseFadeTag);
    root->view()->addSubview(faded);
    if (auto tracking = root->trackingController(); tracking && tracking->trackingView())
        tracking->trackingView()->close();
    useManualClock();
    root->closeLumora();
    EXPECT_EQ(root->trackingController(), nullptr);
    EXPECT_EQ(root->presentedViewController(), nullptr);
    m_clock->advance(0.4);
    EXPECT_GT(faded->presentationAlpha(), 0.1f);
    EXPECT_FALSE(m_delegate->closedAt);
    m_clock->advance(0.41);
    ASSERT_TRUE(m_delegate->closedAt);
    EXPECT_NEAR(*m_delegate->closedAt - m_start, 0.8, 0.02);
    EXPECT_FLOAT_EQ(faded->alpha(), 0.0f);
    // Nothing is left to close.
    root->closeLumora();
}

// Guests: when the application becomes active on a later launch with no user, a guest is registered (the service
// sees it) and syncing starts; the log-in manager's begin notice cancels a running registration.
TEST_F(RootScreens, ActivationRegistersAGuestAndTheLoginBeginCancelsIt) {
    resetAccount();
    LKDataManager::setEnabledSplash(0);
    LMSettings::setIsNotFirstLaunch(true);
    auto root = presentRoot();
    EXPECT_EQ(root->registerGuestAction(), nullptr); // the application is in the background
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    ASSERT_NE(root->registerGuestAction(), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return root->registerGuestAction() == nullptr; }));
    EXPECT_EQ(m_dm->loginState(), kLKLoginStateGuest);
    EXPECT_TRUE(m_dm->isSyncing());
    const auto requests = accountRequests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const std::string& r) { return r.rfind("POST /guests 2", 0) == 0; }),
              1)
        << ::testing::PrintToString(requests);

    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Background);
    resetAccount();
    root->registerGuestIfNoLocalUser();
    auto running = root->registerGuestAction();
    ASSERT_NE(running, nullptr);
    platform::NotificationCenter::defaultCenter().postNotificationName(LMLoginManager::beginNotificationName());
    EXPECT_EQ(root->registerGuestAction(), nullptr);
    EXPECT_TRUE(running->isCancelled());
}

// The splash's player on the manual clock: the loop video (1 s) reports its end once per item and a fresh item
// plays on; an item that cannot be played ends at once, and one replaced by itself stops the player instead of
// ending on every tick.
TEST(SplashPlayer, EndsOncePerItemAndGivesUpOnABrokenItem) {
    useDrawnKitResources();
    auto bundle = LMResourceManager::resourceBundle();
    ASSERT_NE(bundle, nullptr);
    const auto loop = bundle->pathForResourceOfType("splashvideoloop-568h", "mp4");
    ASSERT_TRUE(loop);
    auto clock = std::make_shared<platform::ManualClock>(platform::Clock::currentTime());
    auto player = std::make_shared<LMSplashPlayer>(*loop);
    std::vector<double> ends;
    const double start = clock->now();
    player->setPlayedToEndHandler([&] {
        ends.push_back(platform::Clock::currentTime() - start);
        player->replaceCurrentItem(*loop);
    });
    ASSERT_TRUE(pumpUntil([&] { return player->isReady(); }));
    platform::Clock::setCurrent(clock);
    player->play();
    for (int step = 0; step < 250 && ends.size() < 2; ++step) {
        clock->advance(0.01);
        if (!ends.empty() && !player->isReady()) {
            // The fresh item decodes on its own thread: time stands still meanwhile, as a frame would wait.
            platform::Clock::setCurrent(nullptr);
            ASSERT_TRUE(pumpUntil([&] { return player->isReady(); }));
            platform::Clock::setCurrent(clock);
        }
    }
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_GE(ends[0], 1.0);
    EXPECT_LT(ends[0], 1.05);
    EXPECT_GE(ends[1] - ends[0], 1.0);
    EXPECT_NE(player->currentImage(), nullptr);

    int brokenEnds = 0;
    auto broken = std::make_shared<LMSplashPlayer>("/nonexistent/splash.mp4");
    broken->setPlayedToEndHandler([&] {
        ++brokenEnds;
        broken->replaceCurrentItem("/nonexistent/splash.mp4");
    });
    broken->play();
    for (int i = 0; i < 10; ++i)
        broken->tick();
    EXPECT_EQ(brokenEnds, 1);
    EXPECT_FALSE(broken->isPlaying());
    EXPECT_EQ(broken->currentImage(), nullptr);
    platform::Clock::setCurrent(nullptr);
}

} // namespace
