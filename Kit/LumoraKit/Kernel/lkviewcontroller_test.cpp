// The kit view controller on the manual clock, with a root of the test's own and a data manager without an engine
// or a service: the launch and its unpacking wait, the offline bundle a host gives, the browsing state and the
// camera frames a host hears of, the feature switches and the host's loader.

#include <gtest/gtest.h>

#include <filesystem>

#include "Kit/LumoraKit/Controllers/Hints/lmwindow.h"
#include "Kit/LumoraKit/Controllers/Tracking/lmtrackingcontroller.h"
#include "Kit/LumoraKit/Kernel/lkviewcontroller-private.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmresourcemanager.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "core/lumora/testsupport/ustarwriter.h"
#include "platform/foundation/application.h"
#include "platform/foundation/audiosession.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/foundationtesting.h"

namespace {

using platform::ui::Image;
using platform::ui::View;

// A root that records what the kit view controller tells it and hands out a frame when it has one.
class RecordingKitRoot : public LKKitRoot {
public:
    std::shared_ptr<platform::ui::ViewController> viewController() override { return controller; }
    void disableTracking() override { calls.push_back("disableTracking"); }
    void enableTracking() override { calls.push_back("enableTracking"); }
    // The request is counted even when there is no frame to give, so a test can tell "the camera
    // was not read" from "the camera had nothing".
    std::shared_ptr<Image> getCameraFrame() override {
        ++frameRequests;
        return frame;
    }
    void closeLumora() override { calls.push_back("closeLumora"); }
    void clearDelegate() override { calls.push_back("clearDelegate"); }

    // One controller for the root's whole life, so a test can compare the presented controller
    // with it by identity.
    std::shared_ptr<platform::ui::ViewController> controller = std::make_shared<platform::ui::ViewController>();
    std::shared_ptr<Image> frame;
    // Holds the order of the commands as well as their names. Frame requests are counted apart, so
    // that polling for frames never disturbs the exact comparisons made on this list.
    std::vector<std::string> calls;
    int frameRequests = 0;
};

// A host that keeps what it hears in separate lists, one for each kind of message, so a test can
// demand that one kind came exactly once and another not at all. Its answer about button images is
// null; only the question is of interest.
class RecordingHost : public LKViewControllerDelegate {
public:
    void lumoraViewControllerDidClose(LKViewController&) override { events.push_back("didClose"); }
    void lumoraViewControllerDidFinishLoading(LKViewController&) override { events.push_back("didFinishLoading"); }
    void lumoraViewControllerDidFailWithError(LKViewController&, const platform::Error& error) override {
        errors.push_back(error);
    }
    bool respondsToDidCaptureCameraFrame() const override { return wantsFrames; }
    void lumoraViewControllerDidCaptureCameraFrame(LKViewController&, const std::shared_ptr<Image>& frame) override {
        frames.push_back(frame);
    }
    std::shared_ptr<Image> lkViewControllerCustomImageForButtonState(LKCustomButtonType type, unsigned state) override {
        buttonQuestions.emplace_back(type, state);
        return nullptr;
    }
    std::vector<std::string> events;
    std::vector<platform::Error> errors;
    std::vector<std::shared_ptr<Image>> frames;
    std::vector<std::pair<LKCustomButtonType, unsigned>> buttonQuestions;
    bool wantsFrames = true;
};

// The data manager's settings, the root maker, the default window and the global options are
// static or shared, so they outlive a test. SetUp therefore writes the values the tests count on,
// and TearDown puts back what a test may have changed.
class KitViewControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        LKDataManager::setMakers({});
        LKDataManager::setServiceConfiguration({});
        LKDataManager::setEnabledFeatures(0xFF);
        LKDataManager::setEnabledSplash(1);
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Background);
        m_made.clear();
        // The maker captures the fixture, so TearDown has to remove it before the fixture goes.
        // Each root is also kept in m_made, which lets a test read the root's calls after the kit
        // has let go of it.
        LKViewControllerPrivate::setRootMaker([this](LKViewControllerPrivate&, bool showsCloseButton) {
            auto root = std::make_shared<RecordingKitRoot>();
            m_made.push_back(root);
            m_madeWithCloseButton.push_back(showsCloseButton);
            return root;
        });
        m_host = std::make_shared<RecordingHost>();
    }
    void TearDown() override {
        // The kit goes first, while the data manager it may have opened still exists; closing the
        // shared manager comes after.
        m_kit.reset();
        LKViewControllerPrivate::setRootMaker({});
        LKDataManager::closeShared();
        LMWindow::cleanupDefaultWindow();
        LKDataManager::setEnabledFeatures(0xFF);
        LKDataManager::setEnabledSplash(1);
        LMGlobalOptions::sharedOptions().setShouldUnpackResources(false);
    }

    // The delegate is held weakly by the kit, so m_host is what keeps the host alive. The cast is
    // unchecked and relies on the factory returning an LKViewControllerPrivate. A second call
    // replaces m_kit, and the former kit lives on only if the test holds it too.
    std::shared_ptr<LKViewControllerPrivate> makeKit() {
        m_kit = std::static_pointer_cast<LKViewControllerPrivate>(
            LKViewController::lumoraViewControllerWithDelegate(m_host));
        return m_kit;
    }
    // The kit shown and past its launch: the root presented over a loaded data manager.
    void showAndLaunch() {
        // The clock step equals the default launch transition of 0.5 s, which makes the root.
        // Loading does not end with that step, so it is waited for separately. The function has to
        // return void because the ASSERT_ macros leave it with a plain return.
        makeKit()->show();
        m_clock.clock().advance(0.5);
        ASSERT_EQ(m_made.size(), 1u);
        ASSERT_TRUE(platform::testing::pumpUntil([&] { return m_kit->isLoaded(); }));
    }
    // The root made last. At least one must have been made, since back() on an empty vector is
    // undefined.
    RecordingKitRoot& root() { return *m_made.back(); }
    // The state is stored in the shared data manager and not in the kit, so what a test sees
    // afterwards is the kit's reaction to a change made elsewhere.
    void setTrackingState(LKTrackingState state) { LKDataManager::sharedDataManager()->setArTrackingState(state); }

    // Members are destroyed in reverse order, so the test root and the manual clock outlast the
    // host, the kit and the recorded roots declared below them.
    lmtest::TestRoot m_root{"kitviewcontroller"};
    platform::testing::ManualClockScope m_clock;
    std::shared_ptr<RecordingHost> m_host;
    std::shared_ptr<LKViewControllerPrivate> m_kit;
    std::vector<std::shared_ptr<RecordingKitRoot>> m_made;
    // Runs parallel to m_made: entry i is the close button setting that root i was made with.
    std::vector<bool> m_madeWithCloseButton;
};

TEST_F(KitViewControllerTest, FactorySetsTheGlobalOptionsAndItsDefaults) {
    // Set to the opposite of what is expected below, so the check proves that the factory writes
    // this option and does not merely find it false.
    LMGlobalOptions::sharedOptions().setOnlyGuestAccounts(true);
    auto kit = makeKit();
    const auto& options = LMGlobalOptions::sharedOptions();
    EXPECT_TRUE(options.serverSideMatchingEnabled());
    EXPECT_TRUE(options.useMainBundle());
    EXPECT_FALSE(options.shouldUnpackResources());
    EXPECT_TRUE(options.shouldSetCPUPriority());
    EXPECT_EQ(options.cpuPriority(), 1.0);
    EXPECT_FALSE(options.onlyGuestAccounts());
    EXPECT_TRUE(kit->showsCloseButton());
    EXPECT_EQ(kit->launchTransitionDuration(), 0.5);
    EXPECT_EQ(kit->view()->frame(), platform::ui::Screen::main().bounds());
    EXPECT_TRUE(kit->view()->subviews().empty());
}

TEST_F(KitViewControllerTest, TheBaseClassAnswersNothingAndRefusesCustomisations) {
    struct Base : LKViewController {};
    Base base;
    EXPECT_FALSE(base.isLoaded());
    EXPECT_EQ(base.browsingState(), kLKBrowsingStateIdle);
    EXPECT_FALSE(base.startProvidingFramesAtIntervalWithError(1, nullptr));
    EXPECT_EQ(base.getCameraFrameWithError(nullptr), nullptr);
    // Each call is paired with its name, so a failure says which one is wrong. A missing exception
    // is recorded with ADD_FAILURE, which does not end the test, and the rest of the table still
    // runs.
    const std::vector<std::pair<const char*, std::function<void()>>> refused = {
        {"setLocalizedStrings", [&] { base.setLocalizedStrings({}); }},
        {"hideSplash", [&] { base.hideSplash(); }},
        {"closeLumora", [&] { base.closeLumora(); }},
        {"hideGuide", [&] { base.hideGuide(); }},
        {"useOfflineBundleWithURL", [&] { base.useOfflineBundleWithURL("file:///x"); }},
        {"hideViewTarget", [&] { base.hideViewTarget(); }},
        {"hideFlashButton", [&] { base.hideFlashButton(); }},
        {"hideMainMenuButton", [&] { base.hideMainMenuButton(); }},
        {"hideTooltipsButton", [&] { base.hideTooltipsButton(); }},
        {"hideTrackingButtons", [&] { base.hideTrackingButtons(); }},
        {"showScanningAnimation", [&] { base.showScanningAnimation(); }},
        {"disableOverlayPreload", [&] { base.disableOverlayPreload(); }},
    };
    for (const auto& [name, call] : refused) {
        try {
            call();
            ADD_FAILURE() << name << " did not raise";
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.name(), "Not implemented") << name;
            EXPECT_EQ(e.reason(), "") << name;
        }
    }
    // Still the value from SetUp: a refused customisation must not have touched the feature bits
    // before it raised.
    EXPECT_EQ(LKDataManager::enabledFeaturesSwitch(), 0xFFu);
}

TEST_F(KitViewControllerTest, ShowRunsTheLaunchTransitionThenPresentsTheRoot) {
    // Playback differs from the ambient category that show sets, so both the change on show and
    // the return on dismiss can be seen. The host window is made key for the same reason: dismiss
    // must have a window to give the key status back to.
    platform::AudioSession::shared()->setCategory(platform::kAudioSessionCategoryPlayback);
    auto hostWindow = std::make_shared<platform::ui::Window>();
    hostWindow->makeKeyAndVisible();
    auto kit = makeKit();
    // The factory's default is true, so the false that reaches the root maker below can only come
    // from this call.
    kit->setShowsCloseButton(false);
    auto launchView = std::make_shared<View>(platform::ui::Rect{0, 0, 10, 10});
    launchView->setTag(100);
    // Starts invisible so the fade can be measured: about halfway after 0.25 s of the 0.5 s
    // transition, and fully opaque at its end.
    launchView->setAlpha(0);
    kit->view()->addSubview(launchView);
    kit->disableBrowsing(); // remembered until the root exists

    kit->show();
    EXPECT_TRUE(kit->isShowing());
    EXPECT_EQ(platform::ui::Window::keyWindow(), LMWindow::defaultWindow().get());
    EXPECT_EQ(LMWindow::defaultWindow()->rootViewController(), kit);
    EXPECT_EQ(platform::AudioSession::shared()->category(), platform::kAudioSessionCategoryAmbient);
    kit->show(); // ignored while showing
    // Half of the 0.5 s transition. The presented alpha may lie between 0.3 and 0.7, so the check
    // does not depend on the exact curve of the fade.
    m_clock.clock().advance(0.25);
    EXPECT_TRUE(m_made.empty()) << "the root waits for the launch transition";
    EXPECT_NEAR(launchView->presentationAlpha(), 0.5, 0.2);
    m_clock.clock().advance(0.25);
    ASSERT_EQ(m_made.size(), 1u);
    EXPECT_EQ(launchView->alpha(), 1.0f);
    EXPECT_EQ(m_madeWithCloseButton, std::vector<bool>{false});
    // The disableBrowsing call made before show reaches the root as soon as it exists, and exactly
    // once.
    EXPECT_EQ(root().calls, std::vector<std::string>{"disableTracking"});
    EXPECT_EQ(kit->presentedViewController(), root().controller);
    EXPECT_NE(kit->dataManager(), nullptr);
    EXPECT_TRUE(kit->hasSetupLocationServices());
    ASSERT_TRUE(platform::testing::pumpUntil([&] { return kit->isLoaded(); }));
    EXPECT_TRUE(m_host->events.empty()) << "loading that ends while showing is not reported";

    // A new appearance while active runs no second launch.
    kit->viewDidAppear(false);
    // Twice the length of the transition, so a second launch would have had time to make another
    // root.
    m_clock.clock().advance(1);
    EXPECT_EQ(m_made.size(), 1u);

    // The recording root only notes closeLumora and does not report back, so the test plays the
    // root's part and sends rootViewControllerDidClose itself. That message is what makes the host
    // hear didClose.
    kit->closeLumora();
    kit->rootViewControllerDidClose();
    EXPECT_EQ(m_host->events, std::vector<std::string>{"didClose"});
    kit->dismiss();
    EXPECT_FALSE(kit->isShowing());
    // The kit has dropped its root by now; the calls can still be read because m_made shares
    // ownership of it. Clearing the delegate comes last, after the close.
    EXPECT_EQ(root().calls, (std::vector<std::string>{"disableTracking", "closeLumora", "clearDelegate"}));
    EXPECT_EQ(kit->rootViewController(), nullptr);
    EXPECT_EQ(platform::ui::Window::keyWindow(), hostWindow.get());
    EXPECT_EQ(platform::AudioSession::shared()->category(), platform::kAudioSessionCategoryPlayback);
    kit->dismiss(); // ignored while not showing
}

TEST_F(KitViewControllerTest, LoadingStartedAheadIsReportedOnlyWhileNotShowing) {
    auto kit = makeKit();
    kit->startLoading();
    auto manager = kit->dataManager();
    kit->startLoading(); // a second call opens nothing more
    EXPECT_EQ(kit->dataManager(), manager);
    // Loading goes on after startLoading returns, so a host cannot take the kit as loaded straight
    // after the call.
    EXPECT_FALSE(kit->isLoaded());
    ASSERT_TRUE(platform::testing::pumpUntil([&] { return kit->isLoaded(); }));
    // One message, although startLoading was called twice.
    EXPECT_EQ(m_host->events, std::vector<std::string>{"didFinishLoading"});
}

// Resource unpacking is off in the kit; a host that turns it on must still get past the wait.
TEST_F(KitViewControllerTest, TheUnpackingWaitEndsWhenTheBackgroundStepEnds) {
    auto kit = makeKit();
    // Has to come after makeKit, because the factory itself switches unpacking off and would
    // overwrite an earlier setting.
    LMGlobalOptions::sharedOptions().setShouldUnpackResources(true);
    LMGlobalOptions::sharedOptions().setResourcesMD5(std::string("not unpacked yet"));
    kit->show();
    m_clock.clock().advance(0.5);
    // The transition is over, yet the root is held back while resources are unpacked; the loading
    // timer is what waits for the end of that step.
    EXPECT_TRUE(m_made.empty());
    ASSERT_NE(kit->loadingTimer(), nullptr);
    ASSERT_TRUE(platform::testing::pumpUntil([&] { return !kit->unpackingResources(); }));
    // The background step ends without the manual clock moving, but the loading timer runs on that
    // clock. This step gives it the tick in which it sees the end, makes the root and goes away.
    m_clock.clock().advance(0.1);
    EXPECT_EQ(m_made.size(), 1u);
    EXPECT_EQ(kit->loadingTimer(), nullptr);
}

// A host-supplied bundle that cannot be used is the host's to hear of; the kit starts all the same.
TEST_F(KitViewControllerTest, ABadOfflineBundleReachesTheHostAndTheKitStillStarts) {
    using orvanta::lumora::testsupport::makeTar;
    using orvanta::lumora::testsupport::TarMember;
    // Empty bytes mean that no file is written at all, which is the "missing" case. The wanted
    // text is only a part of the error's description.
    struct Case {
        const char* label;
        std::vector<std::uint8_t> bytes;
        const char* wanted;
    };
    // A well-formed archive with both members but a signature that is none. It gets past reading
    // and fails at verification, so its message differs from that of the other two cases.
    const auto unsignedBundle = makeTar({TarMember("signature", "not a signature"), TarMember("data", "payload")});
    const std::vector<Case> cases = {
        {"garbage", std::vector<std::uint8_t>(4096, 0x5a), "cannot be read"},
        {"missing", {}, "cannot be read"},
        {"not verified", std::vector<std::uint8_t>(unsignedBundle.begin(), unsignedBundle.end()),
         "is invalid: Invalid offline bundle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        m_host->errors.clear();
        const std::string path = (m_root.path() / (std::string(c.label) + ".bundle")).string();
        if (!c.bytes.empty()) {
            ASSERT_TRUE(platform::writeFileAtomically(path, c.bytes, 0644));
        }
        auto kit = makeKit();
        kit->useOfflineBundleWithURL("file://" + path);
        EXPECT_EQ(kit->offlineBundleURL(), path);
        kit->show();
        m_clock.clock().advance(0.5);
        ASSERT_EQ(m_host->errors.size(), 1u);
        EXPECT_EQ(m_host->errors[0].domain, kLKViewControllerOfflineBundleError);
        EXPECT_NE(m_host->errors[0].localizedDescription().find(c.wanted), std::string::npos)
            << m_host->errors[0].localizedDescription();
        EXPECT_NE(kit->rootViewController(), nullptr);
        EXPECT_TRUE(platform::testing::pumpUntil([&] { return kit->isLoaded(); }));
        kit->dismiss();
        // The fixture and the loop each hold the kit, so both references must go before the shared
        // manager is closed. The next case then opens a manager of its own and does not meet one
        // that has already loaded.
        m_kit.reset();
        kit.reset();
        LKDataManager::closeShared();
    }
}

// A database the kit cannot read is kept for a person to look at, never deleted; the kit starts on a new one.
TEST_F(KitViewControllerTest, ADamagedDatabaseIsMovedAsideReportedAndReplaced) {
    const std::string folder = LMResourceManager::appSupportDir();
    // Nothing has opened the database yet in this test, so its folder may not exist. The bad file
    // has to be in place before startLoading, which is when the database is opened and the error
    // sent.
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/lumora.db";
    const std::vector<std::uint8_t> garbage(8192, 0x42);
    ASSERT_TRUE(platform::writeFileAtomically(path, garbage, 0644));
    auto kit = makeKit();
    kit->startLoading();
    ASSERT_EQ(m_host->errors.size(), 1u);
    EXPECT_EQ(m_host->errors[0].domain, kLKViewControllerDatabaseError);
    const std::string text = m_host->errors[0].localizedDescription();
    EXPECT_NE(text.find("is damaged"), std::string::npos) << text;
    std::vector<std::string> aside;
    // The test knows only how the new name begins, so it looks through the folder; rfind with
    // position 0 matches just at the start of a name. The plain "lumora.db" made as the
    // replacement does not match.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind("lumora.db.damaged-", 0) == 0)
            aside.push_back(entry.path().string());
    ASSERT_EQ(aside.size(), 1u);
    // Byte for byte the file that was there before. The message must also name its new path, so
    // that a person can find it.
    EXPECT_EQ(lmtest::TestRoot::read(aside[0]), std::string(garbage.begin(), garbage.end()));
    EXPECT_NE(text.find(aside[0]), std::string::npos) << text;
    ASSERT_TRUE(platform::testing::pumpUntil([&] { return kit->isLoaded(); }));
    EXPECT_EQ(kit->dataManager()->database()->openFailure(), LMDatabaseOpenFailure::None);

    // The next start finds a sound database and says nothing.
    m_kit.reset();
    // Both references are dropped before the manager is closed, so the next kit has to open the
    // database file again.
    kit.reset();
    LKDataManager::closeShared();
    m_host->errors.clear();
    makeKit()->startLoading();
    EXPECT_TRUE(m_host->errors.empty());
}

// Every stored tracking state, in one walk: the notification (and its value) when the browsing state changes, and
// whether the frame timer runs afterwards.
TEST_F(KitViewControllerTest, TrackingStatesBecomeBrowsingStatesAndDriveTheFrameTimer) {
    showAndLaunch();
    // Accepted although the state gives no frames at this moment: the wish is remembered, and the
    // timer starts once a state allows it.
    ASSERT_TRUE(m_kit->startProvidingFramesAtIntervalWithError(1.0, nullptr));
    EXPECT_EQ(m_kit->frameUpdateTimer(), nullptr) << "stopped gives no frames";
    std::vector<std::int32_t> posted;
    platform::NotificationCenter::defaultCenter().addObserver(
        this, kLKBrowsingStateChangedNotification, nullptr, [&](const platform::Notification& n) {
            EXPECT_EQ(n.object.get(), static_cast<void*>(m_kit.get()));
            // any_cast needs the exact type, so posting the value as the enum and not as
            // std::int32_t would throw here.
            posted.push_back(std::any_cast<std::int32_t>(n.userInfo.at("value")));
        });
    // An empty posted value means that no notification may come for this step.
    struct Step {
        LKTrackingState to;
        std::optional<std::int32_t> posted;
        bool timer;
    };
    // Each step starts from the state the one before left, so the order matters. Notifications
    // follow the public state and the timer follows the stored one: disabled to stopped is idle to
    // idle and posts nothing, yet the timer ends.
    const std::vector<Step> walk = {
        {kLKTrackingSearching, 1, true},
        {kLKTrackingNimboAttached, 2, false},
        {kLKTrackingAttachedToCamera, std::nullopt, false}, // viewing both
        {kLKTrackingNimboDetached, 0, false},
        {kLKTrackingSearching, 1, true},
        {kLKTrackingDisabled, 0, true}, // idle, frames still given
        {kLKTrackingStopped, std::nullopt, false},
        {kLKTrackingDisabled, std::nullopt, true}, // the public state stays 0: only the stored one changes
    };
    for (const auto& step : walk) {
        SCOPED_TRACE(static_cast<int>(step.to));
        posted.clear();
        setTrackingState(step.to);
        EXPECT_EQ(posted, step.posted ? std::vector<std::int32_t>{*step.posted} : std::vector<std::int32_t>{});
        EXPECT_EQ(m_kit->frameUpdateTimer() != nullptr, step.timer);
        EXPECT_EQ(m_kit->browsingState(), LKBrowsingStateForTrackingState(step.to));
    }
    // The observer writes to a local vector of this test, so it has to be removed before that
    // vector goes out of scope.
    platform::NotificationCenter::defaultCenter().removeObserver(this);
}

TEST_F(KitViewControllerTest, FramesComeAtMostFourTimesASecondWithTheCapLogged) {
    showAndLaunch();
    root().frame = Image::create(4, 4, Image::Format::RGBX);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(m_kit->startProvidingFramesAtIntervalWithError(0.1, nullptr));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Capture interval 0.100000 is too small - capping rate at 4fps"), std::string::npos) << log;
    // The 0.1 s asked for was raised to 0.25 s, which gives the four frames in one second counted
    // below.
    EXPECT_EQ(m_kit->frameUpdateInterval(), 0.25);
    m_clock.clock().advance(1);
    EXPECT_TRUE(m_host->frames.empty()) << "no frames until the state gives them";
    setTrackingState(kLKTrackingSearching);
    m_clock.clock().advance(1);
    EXPECT_EQ(m_host->frames.size(), 4u);
    EXPECT_EQ(m_host->frames.back(), root().frame);

    // A host that does not take frames is not asked (and the camera is not read for it).
    m_host->wantsFrames = false;
    const int requests = root().frameRequests;
    m_clock.clock().advance(1);
    EXPECT_EQ(root().frameRequests, requests);
    m_host->wantsFrames = true;

    // An interval at the cap is not logged; stopping ends the frames.
    ::testing::internal::CaptureStderr();
    // 0.5 s is longer than the 0.25 s minimum and is kept as it is. The new interval replaces the
    // running one: one second brings 2 frames, not 2 on top of the earlier 4.
    ASSERT_TRUE(m_kit->startProvidingFramesAtIntervalWithError(0.5, nullptr));
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("capping"), std::string::npos);
    m_host->frames.clear();
    m_clock.clock().advance(1);
    EXPECT_EQ(m_host->frames.size(), 2u);
    m_kit->stopProvidingFrames();
    m_clock.clock().advance(1);
    EXPECT_EQ(m_host->frames.size(), 2u);
    // Zero stands for "not providing". It cannot be mistaken for a host's interval, since only
    // positive ones are accepted.
    EXPECT_EQ(m_kit->frameUpdateInterval(), 0);
}

TEST_F(KitViewControllerTest, ANonPositiveFrameIntervalIsAProgrammingError) {
    // In this style the child process runs the test binary afresh up to the death statement, which
    // avoids trouble from forking while other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto kit = makeKit();
    EXPECT_DEATH(kit->startProvidingFramesAtIntervalWithError(0, nullptr), "Invalid parameter not satisfying: interval > 0");
    EXPECT_DEATH(kit->startProvidingFramesAtIntervalWithError(-1, nullptr), "Invalid parameter not satisfying: interval > 0");
}

TEST_F(KitViewControllerTest, FrameErrorsSayWhyThereIsNoFrame) {
    auto kit = makeKit();
    // Filled with a stale domain and code beforehand, so the checks show that the kit replaces the
    // whole error.
    std::optional<platform::Error> error = platform::Error{"stale", 7};
    EXPECT_EQ(kit->getCameraFrameWithError(&error), nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kLKViewControllerNotYetLoaded);
    EXPECT_EQ(error->code, 0);
    EXPECT_TRUE(error->userInfo.empty());

    // Opened, searching, but not yet loaded: still "not yet loaded".
    kit->startLoading();
    // Searching would allow frames, so this shows that the kit looks at loading before it looks at
    // the tracking state.
    setTrackingState(kLKTrackingSearching);
    EXPECT_EQ(kit->getCameraFrameWithError(&error), nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kLKViewControllerNotYetLoaded);
    ASSERT_TRUE(platform::testing::pumpUntil([&] { return kit->isLoaded(); }));

    for (auto state : {kLKTrackingStopped, kLKTrackingNimboAttached, kLKTrackingAttachedToCamera,
                       kLKTrackingNimboDetached}) {
        setTrackingState(state);
        EXPECT_EQ(kit->getCameraFrameWithError(&error), nullptr);
        ASSERT_TRUE(error) << state;
        EXPECT_EQ(error->domain, kLKViewControllerCannotProvideFrames) << state;
        EXPECT_EQ(error->code, 0);
    }
    setTrackingState(kLKTrackingSearching);
    // The kit was never shown and so has no root to take a picture from; the result is left
    // unchecked and only the cleared error counts.
    kit->getCameraFrameWithError(&error);
    EXPECT_FALSE(error) << "the error is cleared when frames can be given";
}

TEST_F(KitViewControllerTest, FeatureSwitchesChangeOnlyTheirOwnBit) {
    auto kit = makeKit();
    struct Case {
        const char* name;
        // The pointers name the base class's methods, but the call is virtual and runs the kit's
        // overrides.
        void (LKViewController::*call)();
        std::uint32_t start, expected;
    };
    // Bits above the low byte are set too, 0x10001FF in all, so a switch that lost them would be
    // noticed. Hiding the flash button, for example, must give 0x10001FD.
    const std::uint32_t all = 0xFF | kLKFeatureScanningAnimation | kLKFeatureAddWorldPath;
    const std::vector<Case> cases = {
        {"hideMainMenuButton", &LKViewController::hideMainMenuButton, all, all & ~0x1u},
        {"hideFlashButton", &LKViewController::hideFlashButton, all, all & ~0x2u},
        {"hideTooltipsButton", &LKViewController::hideTooltipsButton, all, all & ~0x4u},
        {"hideTrackingButtons", &LKViewController::hideTrackingButtons, all, all & ~0x8u},
        {"hideGuide", &LKViewController::hideGuide, all, all & ~0x10u},
        {"hideViewTarget", &LKViewController::hideViewTarget, all, all & ~0x20u},
        {"disableOverlayPreload", &LKViewController::disableOverlayPreload, all, all & ~0x80u},
        {"showScanningAnimation", &LKViewController::showScanningAnimation, 0xFF, 0x1FF},
        {"showScanningAnimation twice", &LKViewController::showScanningAnimation, 0x1FF, 0x1FF},
        {"hideFlashButton when already clear", &LKViewController::hideFlashButton, 0xFD, 0xFD},
    };
    for (const auto& c : cases) {
        // Every case starts from its own value. The two repeated ones show that a bit is set or
        // cleared and not toggled: clearing 0x2 in 0xFD leaves 0xFD, where a toggle would give
        // 0xFF.
        LKDataManager::setEnabledFeatures(c.start);
        ((*kit).*c.call)();
        EXPECT_EQ(LKDataManager::enabledFeaturesSwitch(), c.expected) << c.name;
    }
    // The sequence a host is likely to use: the scanning animation survives the flash switch.
    LKDataManager::setEnabledFeatures(0xFF);
    // 0xFF with 0x100 added is 0x1FF; clearing 0x2 then gives 0x1FD.
    kit->showScanningAnimation();
    kit->hideFlashButton();
    EXPECT_EQ(LKDataManager::enabledFeaturesSwitch(), 0x1FDu);
    kit->hideSplash();
    EXPECT_EQ(LKDataManager::enabledSplash(), 0u);
}

TEST_F(KitViewControllerTest, TheRootsQuestionsReachTheHostInItsTerms) {
    auto kit = makeKit();
    // Every LKButton type is asked about; the host sees its own names, none for the others.
    const std::vector<std::pair<std::int32_t, LKCustomButtonType>> table = {
        {3, kLKCustomButtonFlash}, {4, kLKCustomButtonHelp},   {5, kLKCustomButtonCapture},
        {6, kLKCustomButtonShare}, {7, kLKCustomButtonLike},   {22, kLKCustomButtonClose},
        {1, kLKCustomButtonNone},  {8, kLKCustomButtonNone},   {21, kLKCustomButtonNone},
    };
    for (const auto& [type, expected] : table) {
        m_host->buttonQuestions.clear();
        kit->arRootViewControllerCustomImageForButtonState(type, 4);
        // The host is asked even when the type has no name of its own and arrives as none. The
        // state is passed on unchanged.
        ASSERT_EQ(m_host->buttonQuestions.size(), 1u) << type;
        EXPECT_EQ(m_host->buttonQuestions[0].first, expected) << type;
        EXPECT_EQ(m_host->buttonQuestions[0].second, 4u);
    }
}

TEST_F(KitViewControllerTest, TheHostsLoaderIsAskedOnlyForItsApplications) {
    struct Loader : LKApplicationLoader {
        orvanta::augmentations::ApplicationObject* getApplicationForId(const std::string& name,
                                                                      const std::string& id) override {
            asked.push_back(name + "/" + id);
            // Only a non-null mark: it does not point to an application object and must never be
            // dereferenced. The kit has to hand it back without looking inside.
            return reinterpret_cast<orvanta::augmentations::ApplicationObject*>(&asked);
        }
        void releaseApplication(orvanta::augmentations::Application*) override { ++released; }
        std::vector<std::string> asked;
        int released = 0;
    } loader;
    auto kit = makeKit();
    kit->setApplicationLoader(&loader);
    kit->setApplicationKeys({"game"});
    // "other" is not among the keys, so the kit answers null by itself and the loader never hears
    // of it.
    EXPECT_EQ(kit->getApplicationForId("other", "1"), nullptr);
    EXPECT_TRUE(loader.asked.empty());
    EXPECT_NE(kit->getApplicationForId("game", "2"), nullptr);
    EXPECT_EQ(loader.asked, std::vector<std::string>{"game/2"});
    // A release carries no name to compare with the keys, so it goes straight to the loader, even
    // with null.
    kit->releaseApplication(nullptr);
    EXPECT_EQ(loader.released, 1);
}

} // namespace
