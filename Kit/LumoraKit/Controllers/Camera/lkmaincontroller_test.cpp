// The camera screens' controller over a real data manager (its database keeps the usage events), a scripted tracker
// and a capture object over a test camera: creation, the service following the focus, the frame path in every
// tracking state, a script of tracker and augmentation events played on the tracking view's graphics thread
// (handlers on main in order, tracking periods, trigger-event ids, usage events, one alert a period, GL views),
// the current nimbo, application views, nearby nimbos, the location check and a camera that fails.
#include <algorithm>
#include <condition_variable>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "Kit/LumoraKit/Controllers/Camera/lkmaincontroller.h"
#include "Kit/LumoraKit/Controllers/Camera/testsupport/scriptedcameratracker.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservice.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "Kit/shared/LMTracker/testsupport/recordingtracker.h"
#include "Kit/shared/LMTracker/Tracker/trackermaker.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "platform/foundation/application.h"
#include "platform/foundation/audiosession.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/idletimer.h"
#include "platform/foundation/locationprovider.h"
#include "platform/foundation/motionsensors.h"
#include "platform/media/testsupport/capturetesting.h"
#include "platform/testsupport/foundationtesting.h"

namespace {

using camtest::AugmentationEventStep;
using camtest::ScriptedCameraTracker;
using camtest::TrackerEventStep;
using platform::testing::pumpUntil;
using nlohmann::json;

// Keeps each requested value in order before passing it to the base, so a test can check both the
// sequence of switches and the final isIdleTimerDisabled().
class RecordingIdleTimer : public platform::IdleTimer {
public:
    void setIdleTimerDisabled(bool disabled) override {
        changes.push_back(disabled);
        IdleTimer::setIdleTimerDisabled(disabled);
    }
    std::vector<bool> changes;
};

// Can be told to refuse both calls. The failure is an ordinary returned error with codes 1 and 2,
// so a test can see what the controller does when the audio session says no.
class RecordingAudioSession : public platform::AudioSession {
public:
    std::optional<platform::Error> setCategory(const std::string& category) override {
        // Recorded before the failure check, so the list holds the categories that were asked for,
        // including refused ones.
        categories.push_back(category);
        if (failing)
            return platform::Error{"AudioSession", 1, {}};
        return AudioSession::setCategory(category);
    }
    std::optional<platform::Error> setActive(bool active) override {
        if (failing)
            return platform::Error{"AudioSession", 2, {}};
        return AudioSession::setActive(active);
    }
    std::vector<std::string> categories;
    bool failing = false;
};

// Records the handlers it reaches (each must run on main) and the alerts it would show.
class TestController : public LKMainController {
public:
    using LKMainController::LKMainController;

    // A wrong thread fails the test but the entry is still added, which keeps the order comparison
    // readable. The log has no lock: it relies on the handlers and the test both running on main.
    void note(std::string entry) {
        EXPECT_TRUE(platform::RunLoop::isMainThread()) << entry;
        log.push_back(std::move(entry));
    }
    // The state is written as the enum's number, so the expected log depends on the order of the
    // enumerators. Renumbering them changes the strings in the script test.
    std::string state() const { return " state=" + std::to_string(static_cast<int>(arTrackingState())); }

    void showErrorAlert(const std::string& message) override { alerts.push_back(message); }
    // The base handler runs first, so the entry shows what the handler left behind: the new state,
    // whether syncing was paused and whether the accelerometer was turned off. Most of the
    // overrides below keep this order for the same reason.
    void beginTrackingState() override {
        LKMainController::beginTrackingState();
        note("begin" + state() + " syncing=" + std::to_string(dataManager()->isSyncing()) +
             " accelerometer=" + std::to_string(platform::MotionSensors::shared().isAccelerometerActive()));
    }
    void endTrackingState() override {
        LKMainController::endTrackingState();
        // The tracking view is null while the controller's view has not been loaded, as in the
        // engine error test, which begins and ends a period without calling view(). The count is
        // then written as 0.
        note("end" + state() + " syncing=" + std::to_string(dataManager()->isSyncing()) +
             " accelerometer=" + std::to_string(platform::MotionSensors::shared().isAccelerometerActive()) +
             " views=" + std::to_string(trackingView() ? trackingView()->numGLViews() : 0));
    }
    void worldFound(const std::string& worldId) override {
        LKMainController::worldFound(worldId);
        note("worldFound " + worldId);
    }
    void worldDropped(const std::string& worldId) override {
        LKMainController::worldDropped(worldId);
        note("worldDropped " + worldId);
    }
    // Only noted, without a call to the base, so the script test sees that the event arrives and
    // nothing of what the base would do with it.
    void finishedAttachingAugmentationToCamera(bool attached) override {
        note("finishedAttaching " + std::to_string(attached));
    }
    void startedDetatchingAugmentationFromCamera() override { note("startedDetatching"); }
    // Logs the requested count beside the count the view ends up with, since the two can differ: a
    // request for 2 after one for 3 leaves 3. The view must be loaded, because trackingView() is
    // not checked for null here.
    void setNumGLViews(unsigned count) override {
        LKMainController::setNumGLViews(count);
        note("setNumGLViews " + std::to_string(count) + " -> " + std::to_string(trackingView()->numGLViews()));
    }
    void nimboStarted(const json& info) override {
        LKMainController::nimboStarted(info);
        note("nimboStarted " + info.value("nimboId", ""));
    }
    void nimboStateChange(const json& info) override {
        LKMainController::nimboStateChange(info);
        note("nimboStateChange " + info.value("nimboId", ""));
    }
    void nimboStartedDetachingFromTrigger(const json& info) override {
        LKMainController::nimboStartedDetachingFromTrigger(info);
        note("startedDetaching " + info.value("nimboId", ""));
    }
    // The state is part of the entry because detaching changes it: the script expects 4 here and 2
    // again once the nimbo has been reattached.
    void nimboFinishedDetachingFromTrigger(const json& info) override {
        LKMainController::nimboFinishedDetachingFromTrigger(info);
        note("finishedDetaching " + info.value("nimboId", "") + state());
    }
    void nimboStartedAttachingToTrigger(const json& info) override {
        LKMainController::nimboStartedAttachingToTrigger(info);
        note("startedReattaching " + info.value("nimboId", ""));
    }
    void nimboFinishedAttachingToTrigger(const json& info) override {
        LKMainController::nimboFinishedAttachingToTrigger(info);
        note("finishedReattaching " + info.value("nimboId", "") + state());
    }
    void transitionForStartDetatch() override { note("transitionForStartDetatch"); }
    void transitionForEndOfDetatch() override { note("transitionForEndOfDetatch"); }
    void transitionFromAppViewAnimations() override { note("transitionFromAppViewAnimations"); }
    void transitionToAppViewAnimations() override { note("transitionToAppViewAnimations"); }
    void handleAugmentationStartedTypeTriggerEventID(const std::string& linkId, int type,
                                                     const std::string& id) override {
        LKMainController::handleAugmentationStartedTypeTriggerEventID(linkId, type, id);
        note("augmentationStarted " + linkId + " " + std::to_string(type));
    }
    void handleAugmentationStopped(const json& info) override {
        LKMainController::handleAugmentationStopped(info);
        note("augmentationStopped " + info.dump());
    }
    void augmentationAttachedToCamera() override {
        LKMainController::augmentationAttachedToCamera();
        note("attachedToCamera" + state());
    }
    void augmentationDetachedFromCamera() override {
        LKMainController::augmentationDetachedFromCamera();
        note("detachedFromCamera" + state());
    }
    // Noted before the base call, unlike its neighbours: the base asks
    // handleAugmentationLoadUrlForAugmentation to open the address, so this order puts "loadURL"
    // ahead of "open" in the log.
    void loadURLWithInfo(const json& info) override {
        note("loadURL " + info.value("urlStr", "") + " " + info.value("augID", ""));
        LKMainController::loadURLWithInfo(info);
    }
    // Stands in for really opening the address. The number returned steers what loadURLWithInfo
    // records: 0 leaves no usage event, while 8 leaves one of type 8.
    std::int32_t handleAugmentationLoadUrlForAugmentation(const std::string& url, const std::string&) override {
        note("open " + url);
        return loadUrlAnswer;
    }
    void handleSeekToTimeForAugmentation(double seconds, const std::string& linkId) override {
        LKMainController::handleSeekToTimeForAugmentation(seconds, linkId);
        // Measures how far back the seek has moved the model's start time. After a seek to 5.0 the
        // start should lie about five seconds before now, so the result is close to 5. It is taken
        // before the note to keep the gap small.
        seekOffset = platform::Clock::currentTime() - modelStartTime().value_or(0);
        note("seek " + linkId);
    }
    void handleAugmentationError(bool permanent) override {
        LKMainController::handleAugmentationError(permanent);
        note("augmentationError " + std::to_string(permanent));
    }
    // The web view is not built: the address in the log is enough to show that the event came
    // through.
    void showAugmentationWebWithParameters(const std::string& url, const json&) override { note("showWeb " + url); }
    void setTrafficLightValue(double value) override { note("trafficLight " + std::to_string(value)); }
    // Counted and not logged, so that reloading the nearby list never shifts the order of the
    // entries in the log.
    void loadNearbyHappenings() override { ++nearbyLoads; }

    std::vector<std::string> log;
    std::vector<std::string> alerts;
    std::int32_t loadUrlAnswer = 8;
    // A negative value that no real seek would give, so a seek that never happened cannot pass for
    // one.
    double seekOffset = -1;
    int nearbyLoads = 0;
};

// Remembers which links it was asked for and which error domains reached it, both in order of
// arrival.
class AppViewDelegate : public LKMainControllerDelegate {
public:
    void mainControllerDidClose(LKMainController&) override {}
    std::shared_ptr<platform::ui::View> mainControllerApplicationViewForId(LKMainController&,
                                                                          const std::string& linkId) override {
        asked.push_back(linkId);
        // The odd frame is deliberate: it cannot match the container, so the test can tell that
        // the controller resizes the view it is handed. Each call makes a new view.
        return std::make_shared<platform::ui::View>(platform::ui::Rect{5, 5, 10, 10});
    }
    void actionDidFailWithError(const std::shared_ptr<LKAction>&, const platform::Error& error) override {
        forwarded.push_back(error.domain);
    }
    std::vector<std::string> asked;
    std::vector<std::string> forwarded;
};

// Wraps a fresh pixel buffer of the given size. The default size is one the bridge engine takes;
// the last test passes 320 by 240 to get a refusal.
std::shared_ptr<platform::media::SampleBuffer> grayFrame(int width = 640, int height = 480, double time = 0) {
    auto pixels = std::make_shared<platform::media::PixelBuffer>(width, height);
    return platform::media::SampleBuffer::videoSample(pixels, time);
}

// Gives each test a loaded data manager, a scripted tracker, recording idle timer and audio
// session, and a capture over a test camera. The controller is made by the test itself, since some
// tests need a delegate, other services or none at all.
class LKMainControllerTest : public ::testing::Test {
protected:
    // Order matters: the process-wide singletons are reset first, and the makers are set before
    // open(), so that the manager is built with the recording tracker. The controller can only be
    // created once the manager is fully loaded.
    void SetUp() override {
        platform::MotionSensors::shared().resetForTesting();
        LMLocationManager::sharedManager().resetForTesting();
        LKDataManagerMakers makers;
        // This tracker belongs to the data manager alone. The controller is handed m_tracker
        // through services(), so the calls of the two never mix.
        makers.tracker = [](const std::string&, bool) { return std::make_shared<lmtest::RecordingTracker>(); };
        LKDataManager::setMakers(makers);
        m_dm = LKDataManager::open();
        ASSERT_TRUE(pumpUntil([&] { return m_dm->fullyLoaded(); }));
        // What the manager records of its own start is not the screen's.
        for (const auto& event : storedEvents())
            m_firstEventId = std::max(m_firstEventId, event->eventId + 1);
        m_tracker = std::make_shared<ScriptedCameraTracker>();
        m_idle = std::make_shared<RecordingIdleTimer>();
        m_audio = std::make_shared<RecordingAudioSession>();
        // Shared between the fixture and the camera sources made by the factory. The factory holds
        // its own reference, so a source can still read the flag whatever becomes of the fixture's
        // member.
        m_failCamera = std::make_shared<std::atomic<bool>>(false);
        auto failCamera = m_failCamera;
        m_capture = LMAVCapture::create(platform::media::CaptureDevice::deviceWithSourceFactory(
            "test-camera", platform::media::MediaType::Video,
            [failCamera] { return std::make_shared<platform::media::testing::GreyCameraSource>(100, 0.005, failCamera); }));
    }
    // Takes things down from the outside in: the service stops, the tracking view closes, the
    // controller goes, then the capture, and the data manager last because the controller works on
    // it. The null checks matter because this also runs when SetUp stopped at a failed assertion.
    void TearDown() override {
        if (m_controller) {
            m_controller->willLoseFocus();
            if (m_controller->trackingView())
                m_controller->trackingView()->close();
        }
        // The test body has returned and its local pointer is gone, so this drops the reference
        // kept by the fixture.
        m_controller.reset();
        if (m_capture) {
            // The delegate is cleared before the session is cleaned up, so the capture has no
            // receiver left while it shuts down.
            m_capture->setDelegate(nullptr);
            m_capture->cleanupSession();
        }
        m_capture.reset();
        // Performs already queued for the controller find it gone.
        pumpFor(20);
        // The shared instance is closed before the fixture lets go of its own reference, and the
        // makers are emptied so the next test does not inherit this one's tracker factory.
        LKDataManager::closeShared();
        m_dm.reset();
        LKDataManager::setMakers({});
        LMLocationManager::sharedManager().resetForTesting();
        platform::MotionSensors::shared().resetForTesting();
        // Puts back the state a test may have left at Background if it stopped halfway, since the
        // application object outlives the fixture.
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    }
    // Runs a fixed number of turns without waiting for a condition. It serves to let leftovers run
    // out, or to give an unwanted extra event the chance to show itself; pumpUntil is the one to
    // use for something expected.
    static void pumpFor(int turns) {
        for (int i = 0; i < turns; ++i)
            platform::RunLoop::current()->runOnce(0.001);
    }
    // The members are filled by position, so this list must follow the order of the fields in
    // LKMainControllerServices.
    LKMainControllerServices services() { return {m_dm, m_tracker, m_capture, m_idle, m_audio}; }
    std::shared_ptr<TestController> makeController(std::weak_ptr<LKMainControllerDelegate> delegate = {}) {
        // A default-constructed weak pointer counts as expired, so leaving out the argument
        // selects creation without a delegate. The caller must keep its delegate alive, as only a
        // weak reference is passed.
        auto controller = delegate.expired() ? LKMainController::create<TestController>(services())
                                             : LKMainController::createWithDelegate<TestController>(delegate, services());
        // An expectation and not an assertion, because gtest's fatal assertions can only be used
        // in functions that return void.
        EXPECT_NE(controller, nullptr);
        // Kept so that TearDown can stop the service even when the test leaves early.
        m_controller = controller;
        return controller;
    }
    // Usage events stored so far, oldest first, once every post has reached the database.
    std::vector<LMLoggedEventPointer> storedEvents() {
        // Both counts have to be zero at once: an action still running may yet post to the
        // database, and a queued operation has not been written. Pumping lets work that needs the
        // main run loop finish too.
        EXPECT_TRUE(pumpUntil([&] { return m_dm->dbOpQueue().operationCount() == 0 && m_dm->runningActionCount() == 0; }));
        auto events = m_dm->database()->getAllLoggedEvents();
        // Sorted by id so that the order of the result does not depend on how the database lists
        // its rows.
        std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a->eventId < b->eventId; });
        return events;
    }
    // Narrows the stored events to usage events recorded since SetUp, as pairs of type and data.
    // An event without data gives a null json, which is different from an empty object in a
    // comparison.
    std::vector<std::pair<std::int32_t, json>> usageEvents() {
        std::vector<std::pair<std::int32_t, json>> usage;
        for (const auto& event : storedEvents())
            if (event->eventClass() == kLMEventClassUsage && event->eventId >= m_firstEventId)
                usage.emplace_back(event->eventType, event->eventData.value_or(json()));
        return usage;
    }
    // Goes through the real path: permission first, then updates started, then a location
    // delivered by the provider. A failed assertion here only leaves this helper, so the calling
    // test goes on with its checks.
    void setLocation(double latitude, double longitude, double accuracy, double age = 0) {
        auto& provider = platform::LocationProvider::shared();
        provider.setAuthorizationStatus(platform::LocationAuthorizationStatus::AuthorizedWhenInUse);
        LMLocationManager::sharedManager().startUpdatingLocation();
        // The age moves the timestamp into the past: an age of 301 gives a location that is 301
        // seconds old at the time of delivery.
        const platform::Location location{latitude, longitude, accuracy, platform::Clock::currentTime() - age};
        ASSERT_TRUE(provider.deliverLocation(location));
        // The manager is waited for because its location need not change within the delivery.
        // Exact comparison works since the numbers are passed along and not computed.
        ASSERT_TRUE(pumpUntil([&] {
            auto now = LMLocationManager::sharedManager().location();
            return now && now->latitude == latitude && now->horizontalAccuracy == accuracy;
        }));
    }

    // Named after the running test, so tests do not share a root. It is declared first and
    // therefore destroyed last, after the members that may still use it.
    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::shared_ptr<LKDataManager> m_dm;
    std::shared_ptr<ScriptedCameraTracker> m_tracker;
    std::shared_ptr<RecordingIdleTimer> m_idle;
    std::shared_ptr<RecordingAudioSession> m_audio;
    std::shared_ptr<std::atomic<bool>> m_failCamera;
    std::shared_ptr<LMAVCapture> m_capture;
    std::shared_ptr<TestController> m_controller;
    // Lowest id that counts for usageEvents(). If the manager stored events 1 to 3 during its
    // start, this becomes 4; if it stored none, it stays 0 and nothing is left out.
    std::uint64_t m_firstEventId = 0;
};

// Creation reports a missing precondition by returning null, so callers have to check the result.
TEST_F(LKMainControllerTest, CreationWaitsForTheLoadedDataManagerAndATracker) {
    auto closed = LKDataManager::create();
    LKMainControllerServices early{closed, m_tracker, m_capture, m_idle, m_audio};
    // create() gives a manager that was never opened, so it is not loaded. A usable tracker is
    // passed along, which leaves the manager as the only reason for the refusal.
    EXPECT_EQ(LKMainController::create(early), nullptr);
    // The loaded manager's tracker is a recording one, which the screen cannot drive.
    LKMainControllerServices noTracker{m_dm, nullptr, m_capture, m_idle, m_audio};
    // With no tracker in the services the controller looks for one in the data manager, and the
    // recording one found there does not do.
    EXPECT_EQ(LKMainController::create(noTracker), nullptr);

    auto controller = makeController();
    EXPECT_TRUE(controller->doubleTapFullScreenVideoEnabled());
    EXPECT_FALSE(controller->isRunning());
    EXPECT_EQ(controller->arTrackingState(), kLKTrackingStopped);
    // Creating the controller does not touch the tracker: its delegate, mode and start come only
    // with the focus.
    EXPECT_TRUE(m_tracker->calls().empty());
}

TEST_F(LKMainControllerTest, TheServiceFollowsTheScreensFocus) {
    auto controller = makeController();
    controller->view();
    // Loading the view may already have called the tracker, so the list is emptied to compare only
    // what gaining the focus does.
    m_tracker->clearCalls();

    controller->willGainFocus();
    EXPECT_TRUE(controller->isRunning());
    EXPECT_EQ(controller->arTrackingState(), kLKTrackingSearching);
    // The delegate is set before the tracker starts, so the first event already has a receiver.
    EXPECT_EQ(m_tracker->calls(), (std::vector<std::string>{"setDelegate", "setTrackerMode 0", "startTracking"}));
    EXPECT_EQ(m_tracker->delegate(), controller.get());
    EXPECT_EQ(m_capture->delegate(), controller);
    // Only video is asked for at first. The audio flag is what later keeps the service alive
    // through a loss of focus.
    EXPECT_EQ(m_capture->mediaTypeFlags(), kLMAVCaptureMediaTypeVideo);
    EXPECT_TRUE(platform::MotionSensors::shared().isAccelerometerActive());
    EXPECT_TRUE(platform::MotionSensors::shared().isGyroActive());
    EXPECT_TRUE(controller->alerts.empty());
    ASSERT_TRUE(pumpUntil([&] { return m_tracker->frames() > 0; })) << "frames from the camera reach the tracker";

    // A second start changes nothing.
    m_tracker->clearCalls();
    // Starting must be repeatable, since focus and the application's return to the foreground can
    // both lead to it. No second startTracking may reach the tracker.
    controller->startService();
    EXPECT_TRUE(m_tracker->calls().empty());

    // Another controller takes the focus; dismissing it gives it back.
    controller->presentViewController(std::make_shared<platform::ui::ViewController>(), false);
    // No pumping comes before these checks: the service has to be stopped by the time presenting
    // returns.
    EXPECT_FALSE(controller->isRunning());
    EXPECT_FALSE(controller->okToStart());
    EXPECT_EQ(controller->arTrackingState(), kLKTrackingStopped);
    // The delegate is taken away last, so anything the tracker reports while it stops still finds
    // the controller.
    EXPECT_EQ(m_tracker->calls(), (std::vector<std::string>{"stopTracking", "stopDetachedNimbo", "setDelegate null"}));
    EXPECT_EQ(m_tracker->delegate(), nullptr);
    EXPECT_FALSE(platform::MotionSensors::shared().isAccelerometerActive());
    EXPECT_NE(controller->savedVideoCaptureImageView()->image(), nullptr) << "the last picture stays";
    controller->dismissViewController(false);
    EXPECT_TRUE(controller->isRunning());

    // An alert keeps it.
    controller->presentViewController(std::make_shared<platform::ui::AlertController>("t", "m"), false);
    // What is presented decides: a plain view controller takes the focus, while an alert leaves
    // the service running beneath it. Otherwise the controller's own error alerts would stop the
    // camera.
    EXPECT_TRUE(controller->isRunning());
    controller->dismissViewController(false);
    EXPECT_TRUE(controller->isRunning());

    // The audio mode's capture keeps the service through a loss of focus.
    m_capture->configureWithMediaTypeFlags(kLMAVCaptureMediaTypeVideo | kLMAVCaptureMediaTypeAudio);
    // This loss of focus is turned down while the capture also records audio. The screen goes on
    // counting as focused, which is why the background and foreground round below restarts the
    // service.
    controller->willLoseFocus();
    EXPECT_TRUE(controller->isRunning());
    // Back to video only, so that the next willLoseFocus() really stops the service.
    m_capture->configureWithMediaTypeFlags(kLMAVCaptureMediaTypeVideo);

    // The application's background and foreground: restarted while the screen has the focus...
    auto& application = platform::Application::sharedApplication();
    application.setApplicationState(platform::ApplicationState::Background);
    EXPECT_FALSE(controller->isRunning());
    application.setApplicationState(platform::ApplicationState::Active);
    EXPECT_TRUE(controller->isRunning());
    // ...and not once it lost the focus.
    controller->willLoseFocus();
    application.setApplicationState(platform::ApplicationState::Background);
    application.setApplicationState(platform::ApplicationState::Active);
    EXPECT_FALSE(controller->isRunning());
    // Stopping a service that is already stopped leaves it stopped.
    controller->stopService();
    EXPECT_FALSE(controller->isRunning());
}

TEST_F(LKMainControllerTest, ACameraThatCannotStartOrFailsShowsTheAlertAndTheServiceGoesOn) {
    auto controller = makeController();
    controller->view();
    controller->willGainFocus();
    // The camera must have delivered before it is made to fail; otherwise the test would cover a
    // failed start and not a failure in the middle of a session.
    ASSERT_TRUE(pumpUntil([&] { return m_tracker->frames() > 0; }));
    EXPECT_TRUE(controller->alerts.empty());

    m_failCamera->store(true);
    // The failure arises on the capture's side and the alert is shown from main, so the test has
    // to pump until it arrives.
    ASSERT_TRUE(pumpUntil([&] { return !controller->alerts.empty(); }));
    EXPECT_EQ(controller->alerts, (std::vector<std::string>{
                                      "Having a problem using the camera on your device - please check your settings "
                                      "and try again"}));
    // A lost camera only costs the picture: the service and the search stay on, so losing and
    // regaining the focus is enough to recover.
    EXPECT_TRUE(controller->isRunning());
    EXPECT_EQ(controller->arTrackingState(), kLKTrackingSearching);

    // A new service opens the camera afresh.
    controller->willLoseFocus();
    // At least three new frames are required below, so one left over from the failed session
    // cannot be mistaken for the reopened camera.
    const auto before = m_tracker->frames();
    controller->willGainFocus();
    ASSERT_TRUE(pumpUntil([&] { return m_tracker->frames() > before + 2; }));
    // Still the one alert from before: the restart went through without another failure.
    EXPECT_EQ(controller->alerts.size(), 1u);
}

// The view is never loaded and the focus never gained here, so the test itself feeds the frames
// and no camera frame disturbs the counts.
TEST_F(LKMainControllerTest, NoFrameOrSoundReachesTheTrackerWhileTrackingIsDisabled) {
    auto controller = makeController();
    // Disabled while stopped: only the flag.
    controller->disableTracking();
    EXPECT_TRUE(controller->trackingDisabled());
    EXPECT_EQ(controller->arTrackingState(), kLKTrackingStopped);
    EXPECT_TRUE(m_tracker->calls().empty());

    // The next start keeps the tracker stopped.
    m_tracker->clearCalls();
    controller->startTracking();
    // Disabling is remembered across a start: the state becomes Disabled instead of Searching, and
    // the tracker gets its mode but no startTracking.
    EXPECT_EQ(controller->arTrackingState(), kLKTrackingDisabled);
    EXPECT_EQ(m_tracker->calls(), (std::vector<std::string>{"setTrackerMode 0"}));

    auto frame = grayFrame();
    auto sound = platform::media::SampleBuffer::audioSample(std::vector<std::int16_t>(64), 44100, 1, 0);
    // Samples are delivered from another thread, as a capture queue would do. After the join the
    // counts can be read at once, since a sample is either passed on or dropped within the call.
    std::thread([&] {
        for (int i = 0; i < 5; ++i) {
            controller->avCaptureDidOutputVideoSampleBuffer(*m_capture, frame);
            controller->avCaptureDidOutputAudioSampleBuffer(*m_capture, sound);
        }
    }).join();
    EXPECT_EQ(m_tracker->frames(), 0u);
    EXPECT_EQ(m_tracker->audioBuffers(), 0);

    // Enabling while in the Disabled state leads straight to searching, without another
    // startTracking() from the test.
    controller->enableTracking();
    EXPECT_EQ(controller->arTrackingState(), kLKTrackingSearching);
    auto& sensors = platform::MotionSensors::shared();
    // The service was not started, so the test turns the sensor updates on itself. This has to
    // come before the readings are delivered, and the readings before the frame, because the frame
    // takes along the latest values.
    LMLocationManager::sharedManager().startUpdatingAccelerometer();
    LMLocationManager::sharedManager().startUpdatingGyro();
    sensors.deliverAcceleration({0.1, -0.2, -0.98, 1});
    sensors.deliverGyroData({{0.5, 0.25, -0.125}, 1});
    std::thread([&] {
        controller->avCaptureDidOutputVideoSampleBuffer(*m_capture, frame);
        controller->avCaptureDidOutputAudioSampleBuffer(*m_capture, sound);
    }).join();
    // An assertion, because the checks below read the last frame and would mean nothing without
    // one.
    ASSERT_EQ(m_tracker->frames(), 1u);
    EXPECT_EQ(m_tracker->audioBuffers(), 1);
    const auto seen = m_tracker->lastFrame();
    // The tracker must be told the real pixel format, size and row length, since it reads the
    // planes through them. A row can be longer than the visible width, so the stride is compared
    // separately.
    EXPECT_EQ(seen.pixelFormat, TrackerCameraFrame::kPixelFormat420v);
    EXPECT_EQ(seen.width, 640u);
    EXPECT_EQ(seen.height, 480u);
    EXPECT_EQ(seen.luma, frame->luma());
    EXPECT_EQ(seen.chroma, frame->chroma());
    EXPECT_EQ(seen.lumaBytesPerRow, static_cast<std::uint32_t>(frame->lumaBytesPerRow()));
    EXPECT_TRUE(m_tracker->lastHadGyro());
    EXPECT_EQ(m_tracker->lastRotationRate(), (std::array<double, 3>{0.5, 0.25, -0.125}));
    EXPECT_EQ(m_tracker->acceleration(), (std::array<double, 3>{0.1, -0.2, -0.98}));
    EXPECT_EQ(frame->imageBuffer()->baseAddressLockCount(), 0) << "the planes are let go after the call";

    // Frames keep coming from the capture queue while main switches tracking off and on.
    std::atomic<bool> stop{false};
    // Hammers the frame path while main changes the tracking state, so a lock taken in the wrong
    // order or a state read halfway would show up as a hang or a crash. Every round ends enabled,
    // which fixes the final state.
    std::thread capture([&] {
        while (!stop.load())
            controller->avCaptureDidOutputVideoSampleBuffer(*m_capture, frame);
    });
    for (int i = 0; i < 50; ++i) {
        controller->disableTracking();
        controller->enableTracking();
    }
    // Must be set before the join, as the capture loop has no other way to end.
    stop = true;
    capture.join();
    EXPECT_EQ(controller->arTrackingState(), kLKTrackingSearching);
}

// One script of the engine's events, played on the tracking view's graphics thread while the camera runs: every
// event the screen handles reaches its handler on main, in order; the ignored codes reach none.
TEST_F(LKMainControllerTest, AScriptOfTrackerEventsReachesTheHandlersOnMainInOrder) {
    // The camera runs during the whole script, so real frames reach the tracker between the
    // scripted events.
    auto controller = makeController();
    controller->view();
    controller->willGainFocus();
    // Syncing is turned on beforehand so that the pause can be seen: the log expects syncing=0
    // while a period lasts and syncing=1 once it has ended.
    m_dm->startSyncing();
    ASSERT_TRUE(m_dm->isSyncing());
    std::vector<std::string> changed;
    int ended = 0;
    auto& center = platform::NotificationCenter::defaultCenter();
    // Filtered by the controller as sender and registered under the fixture as observer, which
    // lets one removeObserver(this) drop both. The cast throws if the value is not a std::string,
    // so the type of the payload is checked as well.
    center.addObserver(this, kLKTrackingModeChangedNotification, controller.get(),
                       [&](const platform::Notification& n) {
                           changed.push_back(std::any_cast<std::string>(n.userInfo.at("value")));
                       });
    center.addObserver(this, kLKTrackingModeEndedNotification, controller.get(),
                       [&](const platform::Notification&) { ++ended; });

    // One payload serves the four steps from 13 to 16, which take n2 off its trigger and back on.
    // Its worldId is what links the events to the trigger-event id of wB.
    const json detach = {{"worldId", "wB"}, {"nimboId", "n2"}};
    // Tracker code 8 opens a period and 9 closes it; 4 finds a world and 5 drops one. The first
    // period has overlapping worlds: wB is found while wA is held, and wC is found after wA has
    // gone but wB remains. That overlap is what the trigger-event ids are tested on.
    std::vector<camtest::ScriptStep> script = {
        TrackerEventStep{1, json()}, // feedback: ignored
        TrackerEventStep{8, json()},
        TrackerEventStep{4, "wA"},
        TrackerEventStep{10, 3},
        TrackerEventStep{11, {{"worldId", "wA"}, {"nimboId", "n1"}}},
        AugmentationEventStep{2, "l1", 1, "wA"},
        TrackerEventStep{4, "wB"},
        TrackerEventStep{10, 2},
        AugmentationEventStep{20, "l1", 1, {{"errorString", "bad"}, {"permanent", true}}},
        AugmentationEventStep{20, "l1", 1, {{"errorString", "worse"}, {"permanent", false}}},
        TrackerEventStep{12, {{"worldId", "wB"}, {"nimboId", "n2"}, {"state", {{{"overlayId", "o1"}, {"linkId", "l2"}}}}}},
        TrackerEventStep{13, detach},
        TrackerEventStep{14, detach},
        TrackerEventStep{15, detach},
        TrackerEventStep{16, detach},
        AugmentationEventStep{8, "l2", 2, {{"urlStr", "https://example.com/a"}, {"worldID", "wB"}}},
        AugmentationEventStep{22, "l2", 2, {{"urlStr", "https://example.com/b"}, {"worldID", "wB"}}},
        AugmentationEventStep{19, "l1", 1, 5.0},
        AugmentationEventStep{4, "l1", 1, json()},
        AugmentationEventStep{18, "l1", 1, json()},
        AugmentationEventStep{21, "l1", 1, {{"URL", "https://example.com/w"}, {"frame", {0, 0, 10, 10}}}},
        AugmentationEventStep{3, "l1", 1, json()},
        TrackerEventStep{6, false},
        TrackerEventStep{7, json()},
        TrackerEventStep{5, "wA"},
        TrackerEventStep{4, "wC"},
        TrackerEventStep{11, {{"nimboId", "n3"}}},
        TrackerEventStep{12, {{"nimboId", "n3"}, {"state", json::array()}}},
        TrackerEventStep{5, "wB"},
        TrackerEventStep{5, "wC"},
        TrackerEventStep{9, json()},
        // The next period shows its own alert.
        TrackerEventStep{8, json()},
        AugmentationEventStep{20, "l9", 1, {{"permanent", false}}},
        TrackerEventStep{9, json()},
    };
    // Codes the screen leaves alone, spread through the script.
    for (int code : {0, 2, 3, 17, 40})
        script.insert(script.begin() + 3, TrackerEventStep{code, "wZ"});
    // Inserting at a fixed index puts the codes in reverse order, 23 first and 1 last. The five
    // tracker codes already sit at 3 to 7, so index 12 falls just after wB is found and before the
    // request for 2 views. begin() is taken anew each time because an insert may move the vector's
    // storage.
    for (int code : {1, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17, 23})
        script.insert(script.begin() + 12, AugmentationEventStep{code, "lZ", 1, {{"urlStr", "https://example.com/z"}}});

    // State 2 is kLKTrackingNimboAttached; it turns to 4 when detached, back to 2 when reattached
    // and to 3 on the camera. The GL view count only grows within a period, so asking for 2 after
    // 3 keeps 3, and the end brings it to 1. The accelerometer is off during a period and on again
    // after it.
    const std::vector<std::string> expected = {
        "begin state=2 syncing=0 accelerometer=0",
        "worldFound wA",
        "setNumGLViews 3 -> 3",
        "nimboStarted n1",
        "augmentationStarted l1 1",
        "worldFound wB",
        "setNumGLViews 2 -> 3",
        "augmentationError 1",
        "augmentationError 0",
        "nimboStateChange n2",
        "startedDetaching n2",
        "transitionForStartDetatch",
        "finishedDetaching n2 state=4",
        "transitionForEndOfDetatch",
        "startedReattaching n2",
        "finishedReattaching n2 state=2",
        "loadURL https://example.com/a l2",
        "open https://example.com/a",
        "loadURL https://example.com/b l2",
        "open https://example.com/b",
        "seek l1",
        "transitionFromAppViewAnimations",
        "transitionForEndOfDetatch",
        "attachedToCamera state=3",
        "transitionToAppViewAnimations",
        "detachedFromCamera state=3",
        "showWeb https://example.com/w",
        "augmentationStopped {\"augID\":\"l1\",\"augType\":1}",
        "finishedAttaching 0",
        "startedDetatching",
        "worldDropped wA",
        "worldFound wC",
        "nimboStarted n3",
        "nimboStateChange n3",
        "worldDropped wB",
        "worldDropped wC",
        "end state=1 syncing=1 accelerometer=1 views=1",
        "begin state=2 syncing=0 accelerometer=0",
        "augmentationError 0",
        "end state=1 syncing=1 accelerometer=1 views=1",
        "trafficLight 1.000000",
    };
    // Also orders the plain bool below: onGraphicsThread is written before this is set and read
    // only after main has seen it set, so it needs no atomic of its own.
    std::atomic<bool> played{false};
    bool onGraphicsThread = false;
    auto runLoop = controller->trackingView()->runLoop();
    ASSERT_NE(runLoop, nullptr);
    // The script is queued on the graphics thread while main goes on to pump below. Main has to
    // stay free, because the handlers are passed to it from that thread.
    runLoop->perform(
        [&] {
            onGraphicsThread = !platform::RunLoop::isMainThread();
            m_tracker->play(script);
            // Sent to the delegate directly, after the last scripted event. A status of 2 is
            // expected to arrive as a traffic light value of 1.0, the final entry of the log.
            m_tracker->delegate()->didAssessTrainingWithStatus(2);
            played = true;
        },
        false);
    // The script being played is not enough, since its handlers may still be queued for main. The
    // size is compared with >= so that a surplus entry does not make the wait run out.
    ASSERT_TRUE(pumpUntil([&] { return played.load() && ended == 2 && controller->log.size() >= expected.size(); }));
    // A few more turns let an unexpected late entry arrive, so that the exact comparison below
    // catches it.
    pumpFor(10);
    EXPECT_TRUE(onGraphicsThread);

    EXPECT_EQ(controller->log, expected);

    // One alert a period, worded by permanence.
    EXPECT_EQ(controller->alerts,
              (std::vector<std::string>{"Sorry, something went wrong while trying to display this Nimbo",
                                        "Sorry, something went wrong while trying to display this Nimbo - please try again"}));
    // The second of tolerance covers the time between the seek and the reading of the clock.
    EXPECT_NEAR(controller->seekOffset, 5.0, 1.0);
    // The period's own data is gone once it has ended: the start time set by the seek, the
    // trigger-event ids and the active world must not leak into the next period.
    EXPECT_FALSE(controller->modelStartTime().has_value());
    EXPECT_FALSE(controller->trackingTriggerEventID().has_value());
    EXPECT_TRUE(controller->worldTriggerEventIDs().empty());
    EXPECT_FALSE(controller->hasActiveWorld());
    // Two periods, each of which keeps the screen awake from its beginning and lets it sleep again
    // at its end.
    EXPECT_EQ(m_idle->changes, (std::vector<bool>{true, false, true, false}));
    EXPECT_FALSE(m_idle->isIdleTimerDisabled());
    // Each period switches to playback and then puts back the category that was there before. The
    // remembered one is cleared afterwards, so the next period stores it afresh.
    EXPECT_EQ(m_audio->categories,
              (std::vector<std::string>{platform::kAudioSessionCategoryPlayback, platform::kAudioSessionCategoryAmbient,
                                        platform::kAudioSessionCategoryPlayback, platform::kAudioSessionCategoryAmbient}));
    EXPECT_FALSE(controller->previousAudioCategory().has_value());
    // The notification carries the nimbo's id and goes with a nimbo starting. n2 only changed its
    // state and was detached and reattached, so it gives none.
    EXPECT_EQ(changed, (std::vector<std::string>{"n1", "n3"}));
    const auto calls = m_tracker->calls();
    // Once for each ended period; the count does not depend on how many augmentations were started
    // or stopped.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "cleanUpAugmentationsIfNoActiveModel"), 2);

    // The usage events, in order, with the trigger-event ids: A for the first world, "B:A" and "C:A" for the
    // others, A kept after the first world went until the last one went. A missing value leaves out its key only.
    const auto usage = usageEvents();
    // The exact count also proves that errors, seeks, camera attachment and the ignored codes
    // leave no usage event. It is an assertion because entries 0, 3 and 12, the three found
    // worlds, are read by index next.
    ASSERT_EQ(usage.size(), 17u);
    const std::string a = usage[0].second.value("triggerEventId", "");
    const std::string bA = usage[3].second.value("triggerEventId", "");
    const std::string cA = usage[12].second.value("triggerEventId", "");
    const std::regex hex32("[0-9a-f]{32}");
    EXPECT_TRUE(std::regex_match(a, hex32)) << a;
    // 65 characters are 32 hex digits, a colon and the 32 digits of the first world's id. This is
    // asserted first because substr(32) throws on a string that is shorter than that.
    ASSERT_EQ(bA.size(), 65u);
    ASSERT_EQ(cA.size(), 65u);
    EXPECT_TRUE(std::regex_match(bA.substr(0, 32), hex32));
    EXPECT_EQ(bA.substr(32), ":" + a);
    EXPECT_EQ(cA.substr(32), ":" + a);
    // Only the part after the colon is shared; the first half must be new for each world.
    EXPECT_NE(bA.substr(0, 32), a);
    EXPECT_NE(cA.substr(0, 32), bA.substr(0, 32));
    const json state = json::array({{{"overlayId", "o1"}, {"linkId", "l2"}}});
    const json detachB = {{"triggerEventId", bA}, {"worldId", "wB"}, {"nimboId", "n2"}};
    // The id is looked up by the world named in the payload. Events of n1 name wA and get A, those
    // of n2 name wB and get "B:A", and the two of n3 name no world and so carry no triggerEventId
    // at all, though wC was active.
    const std::vector<std::pair<std::int32_t, json>> expectedUsage = {
        {1005, {{"worldId", "wA"}, {"triggerEventId", a}}},
        {1007, {{"nimboId", "n1"}, {"triggerEventId", a}}},
        {2, {{"linkId", "l1"}, {"triggerEventId", a}}},
        {1005, {{"worldId", "wB"}, {"triggerEventId", bA}}},
        {1009, {{"triggerEventId", bA}, {"state", state}, {"nimboId", "n2"}}},
        {1010, detachB},
        {1011, detachB},
        {1012, detachB},
        {1013, detachB},
        {8, {{"linkId", "l2"}, {"url", "https://example.com/a"}, {"triggerEventId", bA}}},
        {8, {{"linkId", "l2"}, {"url", "https://example.com/b"}, {"triggerEventId", bA}}},
        {1006, {{"worldId", "wA"}, {"triggerEventId", a}}},
        {1005, {{"worldId", "wC"}, {"triggerEventId", cA}}},
        {1007, {{"nimboId", "n3"}}},
        {1009, {{"state", json::array()}, {"nimboId", "n3"}}},
        {1006, {{"worldId", "wB"}, {"triggerEventId", bA}}},
        {1006, {{"worldId", "wC"}, {"triggerEventId", cA}}},
    };
    for (std::size_t i = 0; i < expectedUsage.size(); ++i) {
        EXPECT_EQ(usage[i].first, expectedUsage[i].first) << i;
        EXPECT_EQ(usage[i].second, expectedUsage[i].second) << i;
    }
    // The observers write to locals of this test, so they have to go before it returns.
    center.removeObserver(this);
}

// Recording depends on the answer of the opening call, not on the address: the refused one leaves
// nothing even though it comes with a trigger-event id.
TEST_F(LKMainControllerTest, AURLThatWasNotOpenedRecordsNoUsageEvent) {
    auto controller = makeController();
    controller->loadUrlAnswer = 0;
    controller->loadURLWithInfo({{"urlStr", "foo:bar"}, {"augID", "l1"}, {"triggerEventID", "x"}});
    controller->loadUrlAnswer = 8;
    controller->loadURLWithInfo({{"urlStr", "https://example.com"}, {"augID", "l1"}});
    const auto usage = usageEvents();
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0].first, 8);
    // No trigger id was passed, so the key is absent instead of being stored empty.
    EXPECT_EQ(usage[0].second, (json{{"linkId", "l1"}, {"url", "https://example.com"}}));
}

TEST_F(LKMainControllerTest, TheCurrentNimboComesFromTheNearbyOnesByLinkElseFromTheDatabaseWhileThePeriodLasts) {
    auto controller = makeController();
    controller->view();
    controller->willGainFocus();
    // Counts successes and failures alike: the test only asks whether a view was registered, not
    // how the service answered. The null sender accepts the notification from whichever action
    // posts it.
    int registered = 0;
    auto& center = platform::NotificationCenter::defaultCenter();
    for (const char* name : {"LMActionRegisterNimboView_SUCCESS", "LMActionRegisterNimboView_FAILURE"})
        center.addObserver(this, name, nullptr, [&](const platform::Notification&) { ++registered; });

    auto nearby = LKNimbo::nimboWithNameAndId("near", "n1");
    nearby->linkIds = {"l0", "l1"};
    controller->setHappenings({nearby});
    // Called directly in place of a tracker event, because a fetched nimbo only becomes current
    // while a period lasts.
    controller->beginTrackingState();

    // Found among the nearby nimbos by its link ids: no fetch.
    controller->handleAugmentationStartedTypeTriggerEventID("l1", 1, "");
    // The second entry of linkIds matches, so the whole list is searched and not just its first
    // link.
    EXPECT_EQ(controller->currentNimbo(), nearby);
    EXPECT_EQ(controller->getNimboAction(), nullptr);

    // Another link is looked up; its nimbo becomes current and is registered as viewed.
    controller->handleAugmentationStartedTypeTriggerEventID("l5", 1, "");
    auto fetch = controller->getNimboAction();
    // The action is kept by the controller until it is answered, which lets the test pick it up
    // and answer it by hand.
    ASSERT_NE(fetch, nullptr);
    EXPECT_TRUE(LMSettings::hasViewedNimbo());
    auto fetched = LKNimbo::nimboWithNameAndId("fetched", "n5");
    // The fetch is recognised by the action object passed back, so the test hands in the very one
    // it took from the controller.
    controller->actionDidFinishWithResult(fetch, std::any(fetched));
    EXPECT_EQ(controller->currentNimbo(), fetched);
    EXPECT_EQ(controller->getNimboAction(), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return registered == 1; }));

    // One fetched after its period ended is neither registered nor current.
    controller->handleAugmentationStartedTypeTriggerEventID("l6", 1, "");
    // The test holds its own reference, since ending the period makes the controller drop the
    // action while the answer is still to come.
    auto late = controller->getNimboAction();
    ASSERT_NE(late, nullptr);
    controller->endTrackingState();
    EXPECT_EQ(controller->getNimboAction(), nullptr);
    EXPECT_EQ(controller->currentNimbo(), nullptr);
    controller->actionDidFinishWithResult(late, std::any(LKNimbo::nimboWithNameAndId("late", "n6")));
    EXPECT_EQ(controller->currentNimbo(), nullptr);
    usageEvents(); // lets every action finish
    // The count covers the whole test: neither n1, found nearby, nor the late n6 was registered,
    // only n5.
    EXPECT_EQ(registered, 1);
    center.removeObserver(this);
}

TEST_F(LKMainControllerTest, ApplicationViewsComeFromTheDelegateAndGoWithTheirAugmentation) {
    auto delegate = std::make_shared<AppViewDelegate>();
    auto controller = makeController(delegate);
    controller->view();
    // Type 7 is the one that asks the delegate for a view. The video with type 2 below must not
    // reach it.
    controller->handleAugmentationStartedTypeTriggerEventID("app1", 7, "");
    controller->handleAugmentationStartedTypeTriggerEventID("app2", 7, "");
    controller->handleAugmentationStartedTypeTriggerEventID("video", 2, "");
    EXPECT_EQ(delegate->asked, (std::vector<std::string>{"app1", "app2"}));
    ASSERT_EQ(controller->applicationViews().size(), 2u);
    // A copy of the pointer keeps the view alive after its removal from the map, so its superview
    // can still be checked.
    const auto view = controller->applicationViews().at("app1");
    EXPECT_EQ(view->superview(), controller->applicationView().get());
    // The delegate's view came with its origin at 5 and a width of 10; it has to fill the
    // container instead.
    EXPECT_EQ(view->frame().origin.x, 0);
    EXPECT_EQ(view->frame().size.width, controller->applicationView()->bounds().size.width);

    controller->handleAugmentationStopped({{"augID", "app1"}, {"augType", 2}});
    EXPECT_EQ(controller->applicationViews().size(), 2u) << "another type leaves the views alone";
    // Both the link and the type have to match for a single view to be removed.
    controller->handleAugmentationStopped({{"augID", "app1"}, {"augType", 7}});
    EXPECT_EQ(controller->applicationViews().count("app1"), 0u);
    EXPECT_EQ(view->superview(), nullptr);
    // Without any info there is no link to match, so all remaining views go, here that of app2.
    controller->handleAugmentationStopped(json());
    EXPECT_TRUE(controller->applicationViews().empty());

    // Failures reach the delegate only from the content service's domains, under their public names.
    controller->getHappenings();
    // Three failures go in and two come out: the one from an unrelated domain stays with the
    // controller. The domain is translated on the way, and a null action is accepted too.
    controller->actionDidFailWithError(controller->getHappeningsAction(), {kLMHTTPServiceErrorDomain, 500, {}});
    controller->actionDidFailWithError(nullptr, {"SomethingElse", 1, {}});
    controller->actionDidFailWithError(nullptr, {kLMHTTPServiceAuthorizationErrorDomain, 401, {}});
    EXPECT_EQ(delegate->forwarded, (std::vector<std::string>{"HTTP Service Error", "HTTP Authorization Error"}));
}

TEST_F(LKMainControllerTest, NearbyNimbosAreDetectableOnesWithin300Metres) {
    auto controller = makeController();
    m_tracker->setDetectableModels({"t1", "t2"});
    auto nimbo = [](const std::string& id, std::optional<std::string> trigger, std::optional<double> northMetres) {
        auto n = LKNimbo::nimboWithNameAndId(id, id);
        n->triggerId = std::move(trigger);
        // A degree of latitude is about 111195 metres, so 100 metres north gives 52.0009. The
        // longitude stays the same, which makes the offset the whole distance. Without an offset
        // the nimbo has no location at all.
        if (northMetres)
            n->location = LKLocation{52.0 + *northMetres / 111195.0, 13.0, 10, 0};
        return n;
    };
    // The first two pass and each of the others fails for a single reason: 400 metres is too far,
    // t9 is not detectable, one has no location and one no trigger. A broken condition therefore
    // shows up as exactly one extra name.
    const std::vector<std::shared_ptr<LKNimbo>> fetched = {
        nimbo("near", "t1", 100), nimbo("edge", "t2", 290), nimbo("far", "t1", 400),
        nimbo("undetectable", "t9", 10), nimbo("placeless", "t1", std::nullopt), nimbo("triggerless", std::nullopt, 10)};

    controller->gotHappenings(fetched);
    // Distance cannot be judged without a current location, so all are left out rather than all
    // kept.
    EXPECT_TRUE(controller->happenings().empty()) << "none without a current location";

    setLocation(52.0, 13.0, 10);
    controller->gotHappenings(fetched);
    std::vector<std::string> kept;
    for (const auto& n : controller->happenings())
        kept.push_back(*n->uuid);
    // The order of the fetched list is preserved.
    EXPECT_EQ(kept, (std::vector<std::string>{"near", "edge"}));
    // Each result reloads the list, including the first one that kept nothing.
    EXPECT_EQ(controller->nearbyLoads, 2);

    // A failed fetch keeps them while there is a location...
    controller->getHappenings();
    controller->actionDidFailWithError(controller->getHappeningsAction(), {"x", 1, {}});
    // An earlier result is still worth showing after a failed fetch as long as distances can be
    // judged.
    EXPECT_EQ(controller->happenings().size(), 2u);
    EXPECT_EQ(controller->getHappeningsAction(), nullptr);
    // ...and empties them without one.
    LMLocationManager::sharedManager().resetForTesting();
    controller->getHappenings();
    controller->actionDidFailWithError(controller->getHappeningsAction(), {"x", 1, {}});
    EXPECT_TRUE(controller->happenings().empty());
    // One more than before: the failure that kept the list caused no reload, the one that emptied
    // it did.
    EXPECT_EQ(controller->nearbyLoads, 3);
}

TEST_F(LKMainControllerTest, TheLocationCheckWantsARecentAccurateLocation) {
    auto controller = makeController();
    const std::string inaccurate =
        "Cannot find your current location to the accuracy required. Please try again in a moment";
    const std::string disabled = "Location services must be enabled to add a Location Nimbo";
    // The optional pair holds accuracy in metres and age in seconds; without it no location is
    // delivered for that case.
    struct Case {
        const char* name;
        std::optional<std::pair<double, double>> accuracyAndAge;
        bool ok;
        std::string message;
    };
    // The rows sit on both sides of the limits: 299 metres passes and 300 does not, an age of 299
    // seconds passes and 301 does not. A location that is too old counts as none, so it gets the
    // message about enabling the services, not the one about accuracy.
    const std::vector<Case> cases = {
        {"none", std::nullopt, false, disabled},
        {"recent and accurate", std::make_pair(50.0, 10.0), true, ""},
        {"recent, 299 m", std::make_pair(299.0, 299.0), true, ""},
        {"recent, 300 m", std::make_pair(300.0, 10.0), false, inaccurate},
        {"old", std::make_pair(10.0, 301.0), false, disabled},
    };
    for (const auto& c : cases) {
        // Every case starts without a location, so one from the row before cannot make this one
        // pass.
        LMLocationManager::sharedManager().resetForTesting();
        if (c.accuracyAndAge)
            setLocation(52, 13, c.accuracyAndAge->first, c.accuracyAndAge->second);
        // Starts empty, so a passing check is also seen to leave the message alone.
        std::string message;
        EXPECT_EQ(controller->locationServicesCheckWithMessage(&message), c.ok) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
        // The form without a message must give the same answer as the one with it.
        EXPECT_EQ(controller->locationServicesCheck(), c.ok) << c.name;
    }
}

TEST_F(LKMainControllerTest, EngineErrorsAreStoredOnceAndAudioFailuresOnlyLogged) {
    auto controller = makeController();
    // Set after the controller exists, so what fails is the switching of category and activation
    // at the start and end of a period.
    m_audio->failing = true;
    // Errors are reported from a thread other than main, and twice with the same code and
    // description, so that the second is recognised as a repeat.
    std::thread([&] {
        controller->didReceiveErrorEventWithInfo(40008, {{"description", "engine"}});
        controller->didReceiveErrorEventWithInfo(40008, {{"description", "engine"}});
    }).join();
    pumpFor(5);
    controller->beginTrackingState();
    EXPECT_EQ(controller->arTrackingState(), kLKTrackingNimboAttached) << "audio failures stop nothing";
    controller->endTrackingState();
    // Called only for its waiting: the error has to be in the database before it is counted. Its
    // own result leaves errors out.
    usageEvents();
    std::size_t errors = 0;
    for (const auto& event : m_dm->database()->getAllLoggedEvents())
        errors += event->eventClass() == kLMEventClassError && event->eventType == 40008;
    EXPECT_EQ(errors, 1u) << "a repeat only raises the count";
}

// Over the data manager's own engine: the controller finds the bridge Tracker by itself, becomes its delegate, and
// camera frames and the tracker's start and stop go through it.
TEST_F(LKMainControllerTest, TheDataManagersBridgeTrackerIsDrivenAsItIs) {
    // The fixture's manager has to be closed first, so that open() builds another one with the new
    // makers. Any error left by a wrong order would show as a tracker that is not the bridge.
    LKDataManager::closeShared();
    LKDataManager::setMakers(makersWithTracker({}));
    m_dm = LKDataManager::open();
    ASSERT_TRUE(pumpUntil([&] { return m_dm->fullyLoaded(); }));
    auto bridge = trackerOfDataManager(*m_dm);
    // Asserted because the bridge is dereferenced in the checks that follow.
    ASSERT_NE(bridge, nullptr);

    LKMainControllerServices services{m_dm, nullptr, m_capture, m_idle, m_audio};
    auto controller = LKMainController::create<TestController>(services);
    ASSERT_NE(controller, nullptr);
    // Made without makeController(), since the services differ, so it is handed to the fixture
    // here for TearDown to stop.
    m_controller = controller;
    // The controller reaches the bridge through a wrapper, and the tracking view must have been
    // given that same object, so frames and drawing go to one engine.
    EXPECT_EQ(controller->tracker()->bridge(), bridge.get());
    controller->view();
    EXPECT_EQ(controller->trackingView()->tracker(), bridge.get());
    controller->willGainFocus();
    EXPECT_EQ(bridge->delegate(), controller.get());
    EXPECT_TRUE(bridge->isRunning());
    EXPECT_EQ(bridge->trackerMode(), 0);

    // A frame the engine takes, and one it refuses (dropped, not thrown at the capture queue).
    std::thread([&] {
        // An exception that left this thread would end the whole process, so coming back from the
        // join is itself the check for the refused second frame.
        controller->avCaptureDidOutputVideoSampleBuffer(*m_capture, grayFrame());
        controller->avCaptureDidOutputVideoSampleBuffer(*m_capture, grayFrame(320, 240));
    }).join();

    controller->willLoseFocus();
    // Losing the focus takes the delegate away from the real tracker as it does from the scripted
    // one, so the bridge keeps no pointer to a controller that may go.
    EXPECT_EQ(bridge->delegate(), nullptr);
    EXPECT_FALSE(bridge->isRunning());
    EXPECT_EQ(controller->arTrackingState(), kLKTrackingStopped);
}

} // namespace
