// The audio mode over a real data manager (its database keeps the usage events), a scripted tracker and the capture
// object over a test camera and a sound source: the service's start and stop rules, no camera frame reaching the
// tracker, the table of tracker and augmentation events, the rules of the programme's pages, the "Now watching"
// bubble, and the sound sources that end the mode.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "Kit/LumoraKit/Controllers/Camera/testsupport/scriptedcameratracker.h"
#include "Kit/LumoraKit/Controllers/Root/lmsplashplayer.h"
#include "Kit/LumoraKit/Controllers/TV/lktvcontroller.h"
#include "Kit/LumoraKit/Controllers/TV/talkbubble.h"
#include "Kit/LumoraKit/Controls/testsupport/kitresources.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkdatamanager.h"
#include "Kit/shared/LMTracker/Models/lmloggedevent.h"
#include "Kit/shared/LMTracker/Views/lmtrackingview.h"
#include "Kit/shared/LMTracker/testsupport/recordingtracker.h"
#include "Kit/shared/LMTracker/testsupport/testroot.h"
#include "platform/foundation/application.h"
#include "platform/foundation/audiosession.h"
#include "platform/foundation/idletimer.h"
#include "platform/media/testsupport/capturetesting.h"
#include "platform/media/wavaudiosource.h"
#include "platform/testsupport/foundationtesting.h"
#include "platform/ui/testsupport/virtualdisplay.h"

namespace {

using camtest::AugmentationEventStep;
using camtest::ScriptedCameraTracker;
using camtest::ScriptStep;
using camtest::TrackerEventStep;
using nlohmann::json;
using platform::testing::pumpUntil;

// Keeps each requested value in order before passing it to the base class, so a test can check how
// often and in what order the setting changed. The event table expects {true} after tracking
// starts and {true, false} once it finishes.
class RecordingIdleTimer : public platform::IdleTimer {
public:
    void setIdleTimerDisabled(bool disabled) override {
        changes.push_back(disabled);
        IdleTimer::setIdleTimerDisabled(disabled);
    }
    std::vector<bool> changes;
};

// The list only grows, so a check after a stop still contains the entry made by the earlier start.
class RecordingAudioSession : public platform::AudioSession {
public:
    std::optional<platform::Error> setCategory(const std::string& category) override {
        categories.push_back(category);
        return AudioSession::setCategory(category);
    }
    std::vector<std::string> categories;
};

// A browser that loads nothing: it keeps the requests it was given and the page the test says is shown.
class FakeBrowser : public LKLinkBrowser {
public:
    void loadRequest(const platform::URLRequest& request) override {
        // Only the first load sets the original request; later loads and showPage() move the
        // current one alone. PageRules needs the two to differ in order to act out a click made on
        // a later page.
        if (!m_original)
            m_original = request;
        m_current = request;
        loads.push_back(request.URL().absoluteString());
    }
    std::optional<platform::URLRequest> originalRequest() const override { return m_original; }
    std::optional<platform::URLRequest> currentPageRequest() const override { return m_current; }
    void showPage(const std::string& url) { m_current = platform::URLRequest(*platform::URL::URLWithString(url)); }
    // The user's "Done".
    void done() {
        // The delegate is held weakly, so a browser the test still keeps after its controller has
        // gone does nothing here.
        if (auto d = delegate.lock())
            d->webViewControllerDidFinish(*this);
    }
    // Returns the delegate's own answer, or false when there is no delegate left. Both URLs are
    // dereferenced straight after parsing, so a test must pass a string that parses.
    bool askToLoad(const std::string& url, int navigationType) {
        auto d = delegate.lock();
        return d && d->webViewControllerShouldLoadRequestNavigationType(
                        *this, platform::URLRequest(*platform::URL::URLWithString(url)), navigationType);
    }
    std::vector<std::string> loads;

private:
    std::optional<platform::URLRequest> m_original;
    std::optional<platform::URLRequest> m_current;
};

// The kit's allowlist at the system opener (http, https, mailto, sms), the kit's own scheme at the link handler.
class RecordingLinks : public LKLinkServices {
public:
    // This scheme and the ones canOpenURL() accepts do not overlap, so a link has one destination
    // at most. "foo:bar" fits neither list, which is how the event table reaches the alert for
    // unavailable content.
    bool canHandleOpenURL(const std::string& url) override { return lkURLScheme(url) == "lumora"; }
    void handleOpenURL(const std::string& url) override { handled.push_back(url); }
    // The test keeps its own reference to each browser. The size of the list therefore counts the
    // pages ever made, and a closed page can still be asked for its superview.
    std::shared_ptr<LKLinkBrowser> makeLinkBrowser() override {
        auto browser = std::make_shared<FakeBrowser>();
        browsers.push_back(browser);
        return browser;
    }
    bool canOpenURL(const std::string& url) override {
        const std::string scheme = lkURLScheme(url);
        return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "sms";
    }
    void openURL(const std::string& url) override { opened.push_back(url); }
    std::vector<std::string> handled;
    std::vector<std::string> opened;
    std::vector<std::shared_ptr<FakeBrowser>> browsers;
};

// All calls land in one list, which preserves their order across different methods. Requests for
// button pictures are mixed in, so tests clear the list or filter out the "customImage" entries
// before comparing.
class RecordingTVDelegate : public LKTVControllerDelegate {
public:
    void switchToVisualTracking() override { heard.push_back("switchToVisualTracking"); }
    void audioControllerDidClose(LKTVController&) override { heard.push_back("audioControllerDidClose"); }
    std::shared_ptr<platform::ui::Image> lkTVControllerCustomImageForButtonState(std::int32_t type, unsigned state) override {
        // Type 22 in state 0 gives "customImage 22 0", the entry the button test searches for.
        heard.push_back("customImage " + std::to_string(type) + " " + std::to_string(state));
        return nullptr;
    }
    void tvModeControllerDidFinish(LMTVModeController&) override { heard.push_back("tvModeControllerDidFinish"); }
    std::vector<std::string> heard;
};

// Shows alerts as records.
class TestTVController : public LKTVController {
public:
    using LKTVController::LKTVController;
    void showErrorAlert(const std::string& message) override { alerts.push_back(message); }
    std::vector<std::string> bubbles;
    // Builds the text with the production function but shows nothing, so the tests compare the
    // exact wording without a bubble view or its timing.
    void showTalkBubbleForNewNimboCurrentlyShowing(const LKNimbo& nimbo, bool currentlyShowing) override {
        bubbles.push_back(talkBubbleTextForNimbo(nimbo, currentlyShowing));
    }
    std::vector<std::string> alerts;
    // Unlike the alerts and bubbles, the end of a video is recorded and then passed on, because
    // the base class still has to handle it for playback to go on.
    void backgroundVideoLeadInFinished() override {
        videoEnds.push_back("lead-in");
        LKTVController::backgroundVideoLeadInFinished();
    }
    void backgroundVideoFinished() override {
        videoEnds.push_back("loop");
        LKTVController::backgroundVideoFinished();
    }
    std::vector<std::string> videoEnds;
};

// A WAV of 16-bit silence.
void writeSilentWav(const std::string& path, int frames, int rate) {
    std::ofstream out(path, std::ios::binary);
    // The integers are written in the machine's own byte order. WAV fields are little-endian, so
    // this writer relies on a little-endian host.
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // The RIFF size leaves out its own 8-byte header: 4 bytes of "WAVE", 24 for the format chunk
    // and 8 for the data header make 36, plus 2 bytes per frame. 44100 frames give 36 + 88200 =
    // 88236.
    u32(36 + frames * 2);
    out.write("WAVEfmt ", 8);
    // Format chunk: 16 bytes long, PCM, one channel, the rate, bytes per second, 2 bytes per
    // frame, 16 bits per sample. At 44100 Hz the byte rate is 88200.
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    out.write("data", 4);
    // With 0 frames the file has a complete, valid header and an empty data chunk, which is the
    // "no sound in the file" case.
    u32(frames * 2);
    for (int i = 0; i < frames; ++i)
        u16(0);
}

// The path is copied into the factory because the source is built when the factory is called,
// which may be after the caller's string is gone. This function does not open the file itself, so
// a missing or unreadable one can be given to a capture like any other.
std::shared_ptr<platform::media::CaptureDevice> wavDevice(const std::string& path) {
    return platform::media::CaptureDevice::deviceWithSourceFactory(path, platform::media::MediaType::Audio, [path] {
        return std::make_shared<platform::media::WavAudioSource>(path, platform::media::WavAudioSource::Options{false});
    });
}

// A real data manager surrounded by recording doubles. A test normally calls only
// makeController(), which adds a capture over the tone file; a test that wants another sound
// source calls makeCapture() first. Stored events are read through usageEvents(), which moves a
// cursor forward so that each call reports only what is new.
class LKTVControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        useDrawnKitResources();
        LKDataManagerMakers makers;
        makers.tracker = [](const std::string&, bool) { return std::make_shared<lmtest::RecordingTracker>(); };
        // Has to come before open(), so that the manager is opened with the recording tracker in
        // place. TearDown puts the default makers back for the tests that follow.
        LKDataManager::setMakers(makers);
        m_dm = LKDataManager::open();
        // Creating a controller returns null until the manager is fully loaded, so no test body
        // may begin before this holds.
        ASSERT_TRUE(pumpUntil([&] { return m_dm->fullyLoaded(); }));
        // Starts the cursor just past whatever opening the manager has stored: if the highest id
        // is 7, the cursor becomes 8 and usageEvents() ignores everything up to 7.
        for (const auto& event : storedEvents())
            m_firstEventId = std::max(m_firstEventId, event->eventId + 1);
        m_tracker = std::make_shared<ScriptedCameraTracker>();
        m_idle = std::make_shared<RecordingIdleTimer>();
        m_audio = std::make_shared<RecordingAudioSession>();
        m_links = std::make_shared<RecordingLinks>();
        m_delegate = std::make_shared<RecordingTVDelegate>();
        m_sound = m_root.path().string() + "/tone.wav";
        platform::media::testing::writeWav(m_sound, 44100, 44100, 1);
    }
    void TearDown() override {
        if (m_controller) {
            // The service is stopped while the tracker, capture and data manager it works with are
            // all still alive; the controller reference is dropped only afterwards.
            m_controller->stopService();
            m_controller.reset();
        }
        if (m_capture) {
            // The delegate is cleared before the session is torn down, so that the clean-up
            // reports nothing to a controller that has just been released.
            m_capture->setDelegate(nullptr);
            m_capture->cleanupSession();
        }
        m_capture.reset();
        // Gives work already posted to the main loop a chance to run before the data manager it
        // may use is closed.
        pumpFor(20);
        LKDataManager::closeShared();
        m_dm.reset();
        LKDataManager::setMakers({});
        // The application object is shared by all tests. A test that stops early on a failed
        // assertion could leave it in the background, where the next test's service would refuse
        // to start.
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    }
    // Runs a fixed number of short turns. It suits the places with no condition to wait for, such
    // as giving an unwanted second event time to show up; where a condition exists, pumpUntil() is
    // used instead.
    static void pumpFor(int turns) {
        for (int i = 0; i < turns; ++i)
            platform::RunLoop::current()->runOnce(0.001);
    }
    // The capture over a grey test camera and the given sound device (none: no sound input at all).
    void makeCapture(std::shared_ptr<platform::media::CaptureDevice> sound) {
        // The camera delivers real frames even though the mode wants only sound. Without them the
        // checks that the tracker received 0 frames would prove nothing.
        m_capture = LMAVCapture::create(
            platform::media::CaptureDevice::deviceWithSourceFactory(
                "test-camera", platform::media::MediaType::Video,
                [] { return std::make_shared<platform::media::testing::GreyCameraSource>(100, 0.005); }),
            std::move(sound));
    }
    // Reads the fixture's members at the moment of the call, so the capture has to exist by then;
    // makeController() sees to that.
    LKTVControllerServices services() { return {{m_dm, m_tracker, m_capture, m_idle, m_audio}, m_links}; }
    std::shared_ptr<TestTVController> makeController(bool showsCloseButton = true) {
        // Keeps a capture the test has already made and falls back to the tone file otherwise.
        if (!m_capture)
            makeCapture(wavDevice(m_sound));
        auto controller = LKTVController::create<TestTVController>(m_delegate, showsCloseButton, services());
        // An EXPECT rather than an ASSERT, since a fatal assertion can only be used in a function
        // that returns void.
        EXPECT_NE(controller, nullptr);
        // The fixture holds just the newest controller for TearDown. After a second call the
        // earlier one lives on only through the test's own pointer.
        m_controller = controller;
        return controller;
    }
    std::vector<LMLoggedEventPointer> storedEvents() {
        // Waits for running actions as well as the database queue, a stricter condition than the
        // one in usageEvents(). SetUp can use it because no controller has started anything yet.
        EXPECT_TRUE(pumpUntil([&] { return m_dm->dbOpQueue().operationCount() == 0 && m_dm->runningActionCount() == 0; }));
        auto events = m_dm->database()->getAllLoggedEvents();
        std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a->eventId < b->eventId; });
        return events;
    }
    // The usage events stored since the last call, once at least `expected` have arrived (the syncs and uploads the
    // mode starts may run on: only the database's own queue is waited for).
    std::vector<std::pair<std::int32_t, json>> usageEvents(std::size_t expected = 0) {
        pumpFor(10); // posts under way reach the database's queue
        std::vector<LMLoggedEventPointer> fresh;
        std::uint64_t next = m_firstEventId;
        // The condition reads the database afresh on each attempt, which is why the list is
        // cleared first; otherwise an event found on one attempt would be added again on the next.
        EXPECT_TRUE(pumpUntil([&] {
            // A queue that is not empty may still be writing an event, so reading now could miss
            // it.
            if (m_dm->dbOpQueue().operationCount() != 0)
                return false;
            fresh.clear();
            for (const auto& event : m_dm->database()->getAllLoggedEvents()) {
                // Moves past events of every class, not only usage events, so an error event
                // stored in between is neither returned now nor looked at again later.
                next = std::max(next, event->eventId + 1);
                if (event->eventClass() == kLMEventClassUsage && event->eventId >= m_firstEventId)
                    fresh.push_back(event);
            }
            // This is a minimum, not an exact count. With 0 the first read on an empty queue is
            // enough; with 1 it waits for an event to arrive. Surplus events are returned too, so
            // a comparison with a one-element list fails if a second was stored.
            return fresh.size() >= expected;
        }));
        std::sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) { return a->eventId < b->eventId; });
        std::vector<std::pair<std::int32_t, json>> usage;
        // An event stored without data appears as a JSON null, so the pair can still be compared.
        for (const auto& event : fresh)
            usage.emplace_back(event->eventType, event->eventData.value_or(json()));
        // Updated only after the wait, because the condition above filters by the old value. If
        // events 5 and 6 were returned, the next call starts at 7.
        m_firstEventId = next;
        return usage;
    }
    // Plays the steps on a thread of its own (as the engine's drawing thread does) and waits for main to handle them.
    void playOnAnotherThread(const std::vector<ScriptStep>& steps) {
        // The join holds up the main thread until all steps have been played. Whatever they post
        // to main therefore waits for pumpFor(), and no handler there runs between two steps of
        // the same row.
        std::thread([&] { m_tracker->play(steps); }).join();
        pumpFor(5);
    }

    // Declared first, so it is built before and destroyed after the members below. Naming it after
    // the running test keeps the folders of different tests apart.
    lmtest::TestRoot m_root{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::shared_ptr<LKDataManager> m_dm;
    std::shared_ptr<ScriptedCameraTracker> m_tracker;
    std::shared_ptr<RecordingIdleTimer> m_idle;
    std::shared_ptr<RecordingAudioSession> m_audio;
    std::shared_ptr<RecordingLinks> m_links;
    std::shared_ptr<RecordingTVDelegate> m_delegate;
    std::shared_ptr<LMAVCapture> m_capture;
    std::shared_ptr<TestTVController> m_controller;
    std::string m_sound;
    // The lowest event id the next usageEvents() call will report. It only ever grows.
    std::uint64_t m_firstEventId = 0;
};

TEST_F(LKTVControllerTest, CreationWaitsForTheLoadedDataManagerAndATracker) {
    // Made by hand because the first two attempts build their services directly instead of through
    // makeController().
    makeCapture(wavDevice(m_sound));
    // A manager that was created but not opened, so it is not fully loaded. Its refusal has to be
    // told apart from the one for the missing tracker, hence the check on the logged message.
    auto closed = LKDataManager::create();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(LKTVController::tvControllerWithDelegateAndShowingCloseButton(
                  m_delegate, true, {{closed, m_tracker, m_capture, m_idle, m_audio}, m_links}),
              nullptr);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("Cannot create a tvController until the shared DataManager is fully loaded"), std::string::npos);
    // The loaded manager's tracker is a recording one, which the mode cannot drive.
    EXPECT_EQ(LKTVController::tvControllerWithDelegateAndShowingCloseButton(
                  m_delegate, true, {{m_dm, nullptr, m_capture, m_idle, m_audio}, m_links}),
              nullptr);
    // Everything needed is now present and creation succeeds, which shows that the two refusals
    // came from the inputs that were changed.
    auto controller = makeController();
    EXPECT_FALSE(controller->presentWebControllerModally());
    EXPECT_TRUE(controller->showsCloseButton());
    EXPECT_FALSE(controller->isRunning());
    // Creating the controller must not touch the tracker. Calls to it are expected only once the
    // view is about to appear.
    EXPECT_TRUE(m_tracker->calls().empty());
}

// Start and stop: once per cycle; the capture in audio-only mode and the tracker in mode 4, so that the camera runs
// on and not one of its frames reaches the tracker while sound does; the audio session recording; the application's
// background and foreground; leaving the screen.
TEST_F(LKTVControllerTest, TheServiceRunsOncePerCycleAndNoCameraFrameReachesTheTracker) {
    auto controller = makeController();
    controller->view();
    // Drops anything recorded while the view was loading, so that the list below holds the calls
    // of the start alone.
    m_tracker->clearCalls();
    controller->viewWillAppear(false);
    EXPECT_TRUE(controller->isRunning());
    // isRunning() tells the present state, okToStart() whether a start is allowed. Leaving the
    // screen turns both false, and that is what keeps a later return to the foreground from
    // starting the service.
    EXPECT_TRUE(controller->okToStart());
    // The comparison is exact in content and order. The delegate is in place before startTracking,
    // so the tracker's first events already have a receiver.
    EXPECT_EQ(m_tracker->calls(), (std::vector<std::string>{"resetAudioPositioning", "setDelegate", "setTrackerMode 4",
                                                            "startTracking"}));
    EXPECT_EQ(m_tracker->delegate(), controller.get());
    EXPECT_EQ(m_capture->delegate(), controller);
    EXPECT_EQ(m_capture->mediaTypeFlags(), kLMAVCaptureMediaTypeAudio);
    EXPECT_EQ(m_dm->arTrackingState(), kLKTrackingSearching);
    EXPECT_EQ(m_audio->categories, (std::vector<std::string>{platform::kAudioSessionCategoryRecord}));
    EXPECT_TRUE(controller->trackingView()->displayLink().isPaused()) << "the tracking view is not updating";

    // Sound goes to the tracker; the camera keeps running but its frames stop at the capture.
    ASSERT_TRUE(pumpUntil([&] { return m_tracker->audioBuffers() > 20 && m_capture->session()->deliveredVideoSamples() > 20; }));
    // The zero only means something because the wait above required more than 20 camera samples
    // from the session. Checked earlier, it could simply mean that the camera had not begun.
    EXPECT_EQ(m_tracker->frames(), 0u);
    EXPECT_TRUE(controller->alerts.empty());

    // A second start changes nothing.
    m_tracker->clearCalls();
    controller->startService();
    EXPECT_TRUE(m_tracker->calls().empty());

    // The background stops it (then the diagnostics); becoming active starts it (after the diagnostics).
    auto& application = platform::Application::sharedApplication();
    // The controller reacts within this call, so the checks follow without pumping the loop.
    application.setApplicationState(platform::ApplicationState::Background);
    EXPECT_FALSE(controller->isRunning());
    EXPECT_EQ(m_tracker->calls(), (std::vector<std::string>{"stopTracking", "setDelegate null", "stopAudioDiagnostics"}));
    EXPECT_EQ(m_dm->arTrackingState(), kLKTrackingStopped);
    // Stopping undoes what the start set up: the capture goes back to video and, as checked next,
    // the audio session leaves the record category.
    EXPECT_EQ(m_capture->mediaTypeFlags(), kLMAVCaptureMediaTypeVideo);
    EXPECT_EQ(m_audio->categories, (std::vector<std::string>{platform::kAudioSessionCategoryRecord,
                                                             platform::kAudioSessionCategoryAmbient}));
    // A second stop changes nothing; a start while in the background does nothing.
    m_tracker->clearCalls();
    // One empty list covers both calls: the stop finds nothing running, and the start is refused
    // while the application is in the background. Neither may reach the tracker.
    controller->stopService();
    controller->startService();
    EXPECT_TRUE(m_tracker->calls().empty());
    application.setApplicationState(platform::ApplicationState::Active);
    EXPECT_TRUE(controller->isRunning());
    EXPECT_EQ(m_tracker->calls(), (std::vector<std::string>{"startAudioDiagnostics", "resetAudioPositioning", "setDelegate",
                                                            "setTrackerMode 4", "startTracking"}));
    // Sound again; still no frame (the restarted session has the sound input alone).
    const int soundBefore = m_tracker->audioBuffers();
    // The count includes buffers from before the background stop, so it is compared with a value
    // taken after the restart. If that was 25, at least 46 are needed.
    ASSERT_TRUE(pumpUntil([&] { return m_tracker->audioBuffers() > soundBefore + 20; }));
    EXPECT_EQ(m_tracker->frames(), 0u);

    // Leaving the screen stops it for good: becoming active again does not start it.
    controller->viewWillDisappear(false);
    EXPECT_FALSE(controller->isRunning());
    EXPECT_FALSE(controller->okToStart());
    // The same background and foreground pair that restarted the service earlier in the test. Now
    // okToStart() is false and it has no effect.
    application.setApplicationState(platform::ApplicationState::Background);
    application.setApplicationState(platform::ApplicationState::Active);
    EXPECT_FALSE(controller->isRunning());
    EXPECT_EQ(m_tracker->frames(), 0u);
}

// The event table: each row is played from another thread, handled on main in order; its effects are checked
// before the next row. Rows were chosen before the code ran.
TEST_F(LKTVControllerTest, TrackerAndAugmentationEventTable) {
    auto controller = makeController();
    controller->view();
    controller->viewWillAppear(false);
    controller->viewDidAppear(false);
    ASSERT_TRUE(controller->isRunning());
    usageEvents(); // none of the start's
    std::string period;

    // The rows are not independent. Each check builds on the page, alerts, links and period id
    // left by the rows before it, so moving or removing a row changes what later ones should
    // expect.
    struct Row {
        std::string name;
        std::vector<ScriptStep> steps;
        std::function<void()> check;
    };
    const std::vector<Row> rows = {
        {"8 tracking started",
         {TrackerEventStep{8, nullptr}},
         [&] {
             EXPECT_EQ(m_dm->arTrackingState(), kLKTrackingNimboAttached);
             EXPECT_EQ(m_idle->changes, (std::vector<bool>{true}));
             // Syncing is held back while something is being tracked and resumes with event 9,
             // where the opposite is checked.
             EXPECT_FALSE(m_dm->isSyncing());
             // Guards the dereference on the next line. In a lambda a failed ASSERT leaves only
             // that lambda, so the remaining rows still run.
             ASSERT_TRUE(controller->triggerEventId().has_value());
             period = *controller->triggerEventId();
             // The id is 32 lowercase hexadecimal digits without dashes. find_first_not_of()
             // returns npos when no other character occurs.
             EXPECT_EQ(period.size(), 32u);
             EXPECT_EQ(period.find_first_not_of("0123456789abcdef"), std::string::npos) << period;
             EXPECT_FALSE(controller->trackingView()->displayLink().isPaused());
             // Starting a period stores nothing by itself; the id is seen in the database only
             // with the next events, all of which carry it.
             EXPECT_TRUE(usageEvents().empty());
         }},
        {"4 world found",
         {TrackerEventStep{4, "wA"}},
         [&] {
             // The id captured in the first row must come back here. It ties the world, link and
             // nimbo events of one tracking period together.
             EXPECT_EQ(usageEvents(1), (std::vector<std::pair<std::int32_t, json>>{
                                          {1005, {{"worldId", "wA"}, {"triggerEventId", period}}}}));
         }},
        {"aug 2 started",
         {AugmentationEventStep{2, "l1", 10, "wA"}},
         [&] {
             EXPECT_EQ(usageEvents(1), (std::vector<std::pair<std::int32_t, json>>{
                                          {2, {{"linkId", "l1"}, {"triggerEventId", period}}}}));
         }},
        {"11 nimbo started",
         {TrackerEventStep{11, {{"worldId", "wA"}, {"nimboId", "n1"}}}},
         [&] {
             EXPECT_EQ(usageEvents(1), (std::vector<std::pair<std::int32_t, json>>{
                                          {1007, {{"nimboId", "n1"}, {"triggerEventId", period}}}}));
             EXPECT_EQ(controller->closeButtonA()->alpha(), 0) << "the buttons fade out";
         }},
        {"aug 21 web view (the engine's \"URL\")",
         {AugmentationEventStep{21, "l1", 10, {{"URL", "https://tv.example/p1"}, {"frame", "{{0,0},{1,1}}"}}}},
         [&] {
             // Code 21 names its address "URL", while codes 8 and 22 use "urlStr". Checking the
             // size with ASSERT keeps the index on the next line valid.
             ASSERT_EQ(m_links->browsers.size(), 1u);
             EXPECT_EQ(m_links->browsers[0]->loads, (std::vector<std::string>{"https://tv.example/p1"}));
             EXPECT_EQ(controller->currentlyShowingLinkId(), "l1");
             EXPECT_EQ(controller->currentAugURL(), "https://tv.example/p1");
         }},
        {"aug 8 load URL while a page is up",
         {AugmentationEventStep{8, "l2", 10, {{"urlStr", "https://tv.example/p2"}, {"worldID", "wA"}}}},
         [&] {
             // With a page already up, a new address is only remembered. The shown link stays l1
             // while the current address becomes p2, and that difference decides what "Done" does
             // in PageRules.
             EXPECT_EQ(m_links->browsers.size(), 1u) << "one page at a time";
             EXPECT_EQ(controller->currentlyShowingLinkId(), "l1");
             EXPECT_EQ(controller->currentAugURL(), "https://tv.example/p2");
         }},
        {"aug 22 mail link",
         {AugmentationEventStep{22, "l3", 10, {{"urlStr", "mailto:news@tv.example"}, {"worldID", "wA"}}}},
         [&] {
             EXPECT_EQ(m_links->opened, (std::vector<std::string>{"mailto:news@tv.example"}));
             EXPECT_EQ(controller->currentAugURL(), "https://tv.example/p2");
         }},
        {"aug 8 kit link",
         {AugmentationEventStep{8, "l3", 10, {{"urlStr", "lumora://?channelid=c1&action=subscribe"}}}},
         [&] {
             EXPECT_EQ(m_links->handled, (std::vector<std::string>{"lumora://?channelid=c1&action=subscribe"}));
         }},
        {"aug 8 a scheme outside the allowlist",
         {AugmentationEventStep{8, "l3", 10, {{"urlStr", "foo:bar"}}}},
         [&] {
             EXPECT_EQ(controller->alerts,
                       (std::vector<std::string>{"Sorry, this content is not available on this device"}));
             // Both counts are still 1 from the two rows before, so the refused address reached
             // neither the system opener nor the link handler.
             EXPECT_EQ(m_links->opened.size(), 1u);
             EXPECT_EQ(m_links->handled.size(), 1u);
         }},
        {"ignored codes",
         {TrackerEventStep{1, nullptr}, TrackerEventStep{6, true}, TrackerEventStep{7, nullptr},
          TrackerEventStep{10, 3}, TrackerEventStep{12, {{"nimboId", "n1"}}}, TrackerEventStep{13, {{"nimboId", "n1"}}},
          TrackerEventStep{16, {{"nimboId", "n1"}}}, AugmentationEventStep{4, "l1", 10, nullptr},
          AugmentationEventStep{18, "l1", 10, nullptr}, AugmentationEventStep{19, "l1", 10, 5.0},
          AugmentationEventStep{20, "l1", 10, {{"errorString", "x"}, {"permanent", true}}}},
         [&] {
             EXPECT_TRUE(usageEvents().empty());
             EXPECT_EQ(m_dm->arTrackingState(), kLKTrackingNimboAttached);
             EXPECT_EQ(controller->trackingView()->numGLViews(), 1u);
             // The one alert comes from the previous row and the p2 address from the earlier load
             // row. The ignored codes must leave both as they were, besides storing no event.
             EXPECT_EQ(controller->alerts.size(), 1u);
             EXPECT_EQ(controller->currentAugURL(), "https://tv.example/p2");
         }},
        {"aug 3 stopped",
         {AugmentationEventStep{3, "l1", 10, nullptr}},
         [&] {
             // The remembered address is dropped even though it was set for l2 and the event names
             // l1.
             EXPECT_FALSE(controller->currentAugURL().has_value());
             EXPECT_EQ(controller->currentNimbo(), nullptr);
             EXPECT_TRUE(controller->isShowingWebView()) << "the page stays until the user closes it";
         }},
        {"5 world dropped",
         {TrackerEventStep{5, "wA"}},
         [&] {
             EXPECT_EQ(usageEvents(1), (std::vector<std::pair<std::int32_t, json>>{
                                          {1006, {{"worldId", "wA"}, {"triggerEventId", period}}}}));
         }},
        {"9 tracking finished",
         {TrackerEventStep{9, nullptr}},
         [&] {
             EXPECT_EQ(m_dm->arTrackingState(), kLKTrackingSearching);
             EXPECT_EQ(m_idle->changes, (std::vector<bool>{true, false}));
             EXPECT_TRUE(m_dm->isSyncing());
             const auto calls = m_tracker->calls();
             // The calls are not cleared in this test, so the count of 1 covers everything since
             // the start: the clean-up belongs to the end of a period and may not have happened
             // before.
             EXPECT_EQ(std::count(calls.begin(), calls.end(), "cleanUpAugmentationsIfNoActiveModel"), 1);
             EXPECT_EQ(controller->trackingView()->numGLViews(), 1u);
             EXPECT_TRUE(controller->trackingView()->displayLink().isPaused());
             EXPECT_EQ(controller->closeButtonA()->alpha(), 1) << "the buttons fade in";
         }},
        {"8 again: a new period's id",
         {TrackerEventStep{8, nullptr}, TrackerEventStep{4, "wB"}},
         [&] {
             // Two steps in one row: the new period has to have its own id before the world event
             // is handled, otherwise that event would carry the old id or none.
             ASSERT_TRUE(controller->triggerEventId().has_value());
             EXPECT_NE(*controller->triggerEventId(), period);
             EXPECT_EQ(usageEvents(1), (std::vector<std::pair<std::int32_t, json>>{
                                          {1005, {{"worldId", "wB"}, {"triggerEventId", *controller->triggerEventId()}}}}));
         }},
    };
    for (const Row& row : rows) {
        // Adds the row's name to any failure inside the check, whose line alone would not tell
        // which step led there.
        SCOPED_TRACE(row.name);
        playOnAnotherThread(row.steps);
        row.check();
    }

    // An engine error becomes a stored error event of its type.
    std::thread([&] { m_tracker->delegate()->didReceiveErrorEventWithInfo(40008, {{"message", "no context"}}); }).join();
    pumpFor(5);
    // An error event is not of the usage class, so usageEvents() would skip it; the database is
    // searched directly. Reading waits until the queue is empty, as it does there.
    EXPECT_TRUE(pumpUntil([&] {
        if (m_dm->dbOpQueue().operationCount() != 0)
            return false;
        for (const auto& event : m_dm->database()->getAllLoggedEvents())
            if (event->eventClass() != kLMEventClassUsage && event->eventType == 40008)
                return true;
        return false;
    }));
}

// The pages: one at a time as a subview; a new programme's page replaces a closed page at once; 1004 only for a
// click away from the first page; modal pages for the plain screen.
TEST_F(LKTVControllerTest, PageRules) {
    auto controller = makeController();
    controller->view();
    controller->viewWillAppear(false);
    usageEvents();

    controller->handleTrackStartedWithUrlForAugmentation("https://tv.example/news", "l1");
    ASSERT_EQ(m_links->browsers.size(), 1u);
    auto first = m_links->browsers[0];
    EXPECT_EQ(first->view()->superview(), controller->view().get()) << "a subview, not a modal screen";
    EXPECT_EQ(controller->presentedViewController(), nullptr);
    EXPECT_EQ(first->view()->frame(), controller->view()->bounds());
    // Two requests while l1 is showing have different effects. The augmentation's address is
    // remembered for later, whereas the one given to showWebViewForURL() is dropped: the current
    // address stays "sport", not "other".
    controller->handleTrackStartedWithUrlForAugmentation("https://tv.example/sport", "l2");
    controller->showWebViewForURL("https://tv.example/other");
    EXPECT_EQ(m_links->browsers.size(), 1u);
    EXPECT_EQ(controller->currentlyShowingLinkId(), "l1");
    EXPECT_EQ(controller->currentAugURL(), "https://tv.example/sport");

    // 1004: a click on the first page; not another kind of navigation; not from a later page.
    EXPECT_TRUE(first->askToLoad("https://tv.example/more", 0));
    EXPECT_TRUE(first->askToLoad("https://tv.example/reload", 3));
    // Moves the current page away from the original one. The next click, though of the same type
    // 0, then comes from a later page; it is allowed but not recorded. Of the three requests only
    // the first yields an event.
    first->showPage("https://tv.example/more");
    EXPECT_TRUE(first->askToLoad("https://tv.example/further", 0));
    EXPECT_EQ(usageEvents(1), (std::vector<std::pair<std::int32_t, json>>{
                                 {1004,
                                  {{"linkId", "l1"}, {"fromURL", "https://tv.example/news"},
                                   {"toURL", "https://tv.example/more"}}}}));

    // The programme changed (its nimbo holds l2, not the shown l1): "Done" brings its page at once.
    auto nimbo = std::make_shared<LKNimbo>();
    nimbo->uuid = "n2";
    nimbo->name = "Match of the Day";
    // Holding l2, the link that was remembered but not shown, is what makes this a change of
    // programme. The shown l1 is missing from the list.
    nimbo->linkIds = {"l2", "l5"};
    auto action = std::make_shared<LKAction>();
    // Results count only when they come from the action registered here, so each simulated fetch
    // registers its action first.
    controller->setGetNimboAction(action);
    controller->actionDidFinishWithResult(action, std::any(nimbo));
    EXPECT_EQ(controller->currentNimbo(), nimbo);
    // The last line of the text appears because the page on screen does not belong to the new
    // programme. When the page does belong, as with "Evening News" further down, the hint is left
    // out.
    EXPECT_EQ(controller->bubbles, (std::vector<std::string>{"Now watching:\nMatch of the Day\n- click done button to view"}));
    first->done();
    // "Done" on l1 opens the remembered address in a new browser, since the current programme
    // holds l2 but not l1.
    ASSERT_EQ(m_links->browsers.size(), 2u);
    EXPECT_EQ(first->view()->superview(), nullptr) << "the old page goes at once";
    EXPECT_EQ(m_links->browsers[1]->loads, (std::vector<std::string>{"https://tv.example/sport"}));
    EXPECT_EQ(controller->currentlyShowingLinkId(), "l2");
    EXPECT_EQ(controller->webViewController(), m_links->browsers[1]);

    // Closing the page of the programme on now: closed (faded), nothing shown in its place.
    m_links->browsers[1]->done();
    // l2 is one of the current programme's links, so this time "Done" simply closes the page. The
    // browser count staying at 2 shows that none was opened in its place.
    EXPECT_FALSE(controller->isShowingWebView());
    EXPECT_FALSE(controller->currentlyShowingLinkId().has_value());
    EXPECT_EQ(m_links->browsers.size(), 2u);
    // The state is cleared at once, but the view leaves its parent only after the fade, so this
    // has to be waited for. The replaced page above was removed without any wait.
    ASSERT_TRUE(pumpUntil([&] { return m_links->browsers[1]->view()->superview() == nullptr; }));

    // The bubble: the same programme after its end is not announced again, unless the fetch asks; a programme
    // whose page is up says so.
    controller->handleTrackEnd();
    // The end of a track moves the current programme to previousNimbo(), and the next result is
    // compared with it to avoid a second announcement.
    EXPECT_EQ(controller->previousNimbo(), nimbo);
    auto again = std::make_shared<LKAction>();
    controller->setGetNimboAction(again);
    controller->actionDidFinishWithResult(again, std::any(nimbo));
    EXPECT_EQ(controller->bubbles.size(), 1u);
    auto forced = std::make_shared<LKAction>();
    // The user data marks this fetch as one that wants its result announced anyway. The count goes
    // from 1 to 2 for the same programme.
    forced->setUserData(true);
    controller->setGetNimboAction(forced);
    controller->actionDidFinishWithResult(forced, std::any(nimbo));
    EXPECT_EQ(controller->bubbles.size(), 2u);
    controller->handleTrackStartedWithUrlForAugmentation("https://tv.example/news", "l1");
    auto shown = std::make_shared<LKNimbo>();
    shown->uuid = "n1";
    shown->name = "Evening News";
    shown->linkIds = {"l1"};
    auto third = std::make_shared<LKAction>();
    controller->setGetNimboAction(third);
    controller->actionDidFinishWithResult(third, std::any(shown));
    EXPECT_EQ(controller->bubbles.back(), "Now watching:\nEvening News");
    // A result of an action that is not the fetch changes nothing.
    controller->actionDidFinishWithResult(std::make_shared<LKAction>(), std::any(nimbo));
    EXPECT_EQ(controller->currentNimbo(), shown);

    // The plain screen shows its pages modally, cross-dissolved.
    LMTVModeController plain(m_links, m_dm);
    // The object lives on the stack, so the deleter must do nothing. This pointer is declared
    // after the object and is therefore gone before it.
    auto plainOwner = std::shared_ptr<LMTVModeController>(&plain, [](LMTVModeController*) {});
    plain.view();
    plain.showWebViewForURLAnimated("https://tv.example/modal", false);
    auto modal = m_links->browsers.back();
    EXPECT_EQ(plain.presentedViewController(), modal);
    EXPECT_EQ(modal->modalTransitionStyle, 2);
    // Without animation the screen is dismissed within the call, so the checks need no pumping.
    plain.closeWebViewAnimated(false);
    EXPECT_EQ(plain.presentedViewController(), nullptr);
    EXPECT_FALSE(plain.isShowingWebView());
}

// Bad sound sources end the mode with a message and the delegate's close; a good one runs on. Cases chosen before
// running.
TEST_F(LKTVControllerTest, BadSoundSourcesEndTheModeWithAMessage) {
    const std::string notSound = m_root.path().string() + "/notsound.wav";
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // device reads it.
    std::ofstream(notSound) << "this is text, not sound\n";
    const std::string silent = m_root.path().string() + "/silent.wav";
    // A well-formed file with one second of zeros. It can be read without trouble, so it must lead
    // to the message about silence and not to the one about an unusable source.
    writeSilentWav(silent, 44100, 44100);
    const std::string empty = m_root.path().string() + "/empty.wav";
    writeSilentWav(empty, 0, 44100);
    struct Case {
        std::string name;
        // A function rather than a device, so that each device is made when its case runs and not
        // when the table is built.
        std::function<std::shared_ptr<platform::media::CaptureDevice>()> device;
        const char* message; // null: runs on
    };
    const std::vector<Case> cases = {
        {"not sound", [&] { return wavDevice(notSound); }, LKTVController::kSourceUnusableText},
        {"missing file", [&] { return wavDevice(m_root.path().string() + "/missing.wav"); }, LKTVController::kSourceUnusableText},
        {"no sound in the file", [&] { return wavDevice(empty); }, LKTVController::kSourceUnusableText},
        {"no sound input at all", [] { return nullptr; }, LKTVController::kSourceUnusableText},
        {"silent", [&] { return wavDevice(silent); }, LKTVController::kSourceSilentText},
        {"ends early",
         [] {
             return platform::media::CaptureDevice::deviceWithSourceFactory(
                 "scripted-sound", platform::media::MediaType::Audio, [] {
                     auto source = std::make_shared<platform::media::testing::ScriptedSource>(platform::media::MediaType::Audio);
                     // Five buffers of 1024 samples at 44100 Hz are about 0.12 s of sound before
                     // the device is lost. Because sound did arrive first, the expected message is
                     // the one for a source that ended, not the one for an unusable source.
                     for (int i = 0; i < 5; ++i)
                         source->push({[](platform::media::SampleBuffer& sample) {
                                           // A constant value well away from zero, so the buffers
                                           // do not count as silence.
                                           sample.mutableSamples().assign(1024, 4000);
                                           sample.setAudioFormat(44100, 1);
                                       },
                                       {}});
                     source->pushFailure(platform::media::kCaptureErrorDeviceLost, "unplugged");
                     return source;
                 });
         },
         LKTVController::kSourceEndedText},
        {"a tone", [&] { return wavDevice(m_sound); }, nullptr},
    };
    // What the delegate heard besides the buttons' pictures.
    auto closes = [&] {
        std::vector<std::string> heard;
        // A search that may only begin at position 0 is a test for a prefix: "customImage 22 0" is
        // skipped and "audioControllerDidClose" is kept.
        for (const auto& h : m_delegate->heard)
            if (h.rfind("customImage", 0) != 0)
                heard.push_back(h);
        return heard;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_delegate->heard.clear();
        // Has to come before makeController(), which would otherwise make a capture over the tone
        // file.
        makeCapture(c.device());
        auto controller = makeController();
        controller->view();
        controller->viewWillAppear(false);
        if (c.message) {
            ASSERT_TRUE(pumpUntil([&] { return !controller->alerts.empty(); }));
            // Further turns after the first alert let a repeated alert or close arrive. The
            // comparisons with one-element lists would then fail.
            pumpFor(10);
            EXPECT_EQ(controller->alerts, (std::vector<std::string>{c.message}));
            EXPECT_EQ(closes(), (std::vector<std::string>{"audioControllerDidClose"}));
            EXPECT_FALSE(controller->isRunning());
            // The mode is not merely stopped: with this false, a return to the foreground does not
            // start it again on the same source.
            EXPECT_FALSE(controller->okToStart());
            EXPECT_EQ(m_dm->arTrackingState(), kLKTrackingStopped);
        } else {
            ASSERT_TRUE(pumpUntil([&] { return m_tracker->audioBuffers() > 500; })) << "more than 10 s of sound";
            pumpFor(10);
            EXPECT_TRUE(controller->alerts.empty());
            EXPECT_TRUE(closes().empty());
            EXPECT_TRUE(controller->isRunning());
        }
        EXPECT_EQ(m_tracker->frames(), 0u);
        // Takes the case apart in the same order as TearDown, because the next one needs its own
        // capture and controller.
        controller->stopService();
        m_controller.reset();
        m_capture->setDelegate(nullptr);
        m_capture->cleanupSession();
        m_capture.reset();
        // Lets late posts run out now, so that a close from this case is not counted in the next,
        // which clears the delegate's list at its beginning.
        pumpFor(5);
    }
}

// The buttons: the close button and, with the content-button feature, the button back to the camera; each fades the
// screen out and then tells the delegate; custom pictures come from the delegate. The screen's picture is kept.
TEST_F(LKTVControllerTest, ButtonsAndScreenPicture) {
    auto controller = makeController();
    controller->view();
    ASSERT_NE(controller->closeButtonA(), nullptr);
    ASSERT_NE(controller->visualTrackingButton(), nullptr) << "the content-button feature is on at start";
    // The type numbers are the ones handed to the delegate when a custom picture is asked for, so
    // 22 here matches "customImage 22 0" below.
    EXPECT_EQ(controller->closeButtonA()->lkButtonType(), 22);
    EXPECT_EQ(controller->visualTrackingButton()->lkButtonType(), 1);
    EXPECT_EQ(controller->closeButtonA()->frame().x(), 5);
    const auto visual = controller->visualTrackingButton()->frame();
    // A margin of 5 points from the bottom: in a view 480 high the button's lower edge would be at
    // 475.
    EXPECT_EQ(visual.maxY(), controller->view()->bounds().height() - 5);
    EXPECT_EQ(visual.midX(), controller->view()->bounds().width() / 2);
    EXPECT_EQ(controller->transitionView()->alpha(), 1);
    // The holder's width equals the view's height, so the tracking view is laid out turned by a
    // quarter against the screen.
    EXPECT_EQ(controller->trackingViewHolder()->bounds().width(), controller->view()->bounds().height());
    EXPECT_NE(std::find(m_delegate->heard.begin(), m_delegate->heard.end(), "customImage 22 0"), m_delegate->heard.end());
    m_delegate->heard.clear();

    // Any picture would do; the bubble's own drawing code provides one without a file.
    controller->setBackgroundImage(TalkBubble::imageForTalkBubbleWithOrientationTextSize(4, "Lumora TV", {200, 120}));
    EXPECT_EQ(controller->backdropAnimationKey(), "pretty animation");
    controller->viewWillAppear(false);
    controller->viewDidAppear(false);
    // Waits for the value as it is on screen, which follows the animation. The snapshot below
    // would otherwise still show the transition view.
    ASSERT_TRUE(pumpUntil([&] { return controller->transitionView()->presentationAlpha() == 0; }));
    // The screen as a person sees it with a programme announced.
    LKNimbo news;
    news.name = "Evening News";
    auto bubble = TalkBubble::showTalkBubbleOrientationRotationAutoHideIntervalViewFrameUserInfoDelegate(
        LMTVModeController::talkBubbleTextForNimbo(news, false), 3, platform::ui::AffineTransform(), 0,
        *controller->view(), {40, 330, 240, 150}, {}, {});
    // Pumps the loop for 300 ms instead of sleeping, since the bubble's animation needs the main
    // loop to advance.
    const auto grown = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    ASSERT_TRUE(pumpUntil([&] { return std::chrono::steady_clock::now() > grown; }));
    EXPECT_EQ(bubble->presentationAlpha(), 1);
    ASSERT_TRUE(controller->view()->snapshotToPng(platform::ui::testing::screensFolder("tv") + "/audiomode.png"));
    bubble->dismiss(false);

    // The background stops the pulse and hides the picture; the foreground brings it back.
    auto& application = platform::Application::sharedApplication();
    application.setApplicationState(platform::ApplicationState::Background);
    EXPECT_FALSE(controller->backdropAnimationKey().has_value());
    EXPECT_EQ(controller->topBackgroundImageView()->alpha(), 0);
    application.setApplicationState(platform::ApplicationState::Active);
    EXPECT_EQ(controller->backdropAnimationKey(), "pretty animation");

    controller->buttonPressed(*controller->visualTrackingButton());
    // Pressing a button only starts the fade. The delegate must not hear of it before the fade is
    // over, so the list is still empty at this point.
    EXPECT_TRUE(m_delegate->heard.empty()) << "after the fade";
    ASSERT_TRUE(pumpUntil([&] { return !m_delegate->heard.empty(); }));
    EXPECT_EQ(m_delegate->heard, (std::vector<std::string>{"switchToVisualTracking"}));
    EXPECT_EQ(controller->transitionView()->alpha(), 1);
    EXPECT_EQ(controller->trackingView()->alpha(), 0);
    m_delegate->heard.clear();
    controller->buttonPressed(*controller->closeButtonA());
    ASSERT_TRUE(pumpUntil([&] { return !m_delegate->heard.empty(); }));
    EXPECT_EQ(m_delegate->heard, (std::vector<std::string>{"audioControllerDidClose"}));

    // Without the feature bit there is no button back to the camera; without the close button, none either.
    const auto features = LKDataManager::enabledFeaturesSwitch();
    // Clears bit 0 and keeps the rest: 0x7 would become 0x6. The setting is shared by the whole
    // process, so the old value is put back at the end.
    LKDataManager::setEnabledFeatures(features & ~0x1u);
    auto bare = makeController(false);
    bare->view();
    // The two buttons are missing for different reasons: this one because of the feature bit, the
    // close button because the controller was created with false.
    EXPECT_EQ(bare->visualTrackingButton(), nullptr);
    EXPECT_EQ(bare->closeButtonA(), nullptr);
    LKDataManager::setEnabledFeatures(features);
}

} // namespace

namespace {

// The backdrop video: the lead-in plays once, then the loop again and again; a page pauses it, closing the page
// plays it again.
TEST_F(LKTVControllerTest, BackdropVideoLeadInThenLoopPausedUnderAPage) {
    const std::string leadIn = m_root.path().string() + "/leadin.mp4";
    const std::string loop = m_root.path().string() + "/loop.mp4";
    using platform::media::testing::Rgb;
    platform::media::testing::writeVideo(leadIn, 6, 30, 160, 120, [](int) { return Rgb{200, 40, 40}; });
    platform::media::testing::writeVideo(loop, 6, 30, 160, 120, [](int) { return Rgb{40, 40, 200}; });
    auto controller = makeController();
    // Given before the view is loaded, so that the player's layer is already there when view()
    // returns.
    controller->setBackgroundVideo(leadIn, loop);
    controller->view();
    ASSERT_NE(controller->backgroundVideoPlayerLayer(), nullptr);
    EXPECT_EQ(controller->backgroundVideoPlayerLayer()->superview(), controller->view().get());
    EXPECT_FALSE(controller->backgroundVideoPlayer()->isPlaying()) << "it plays once the screen is up";
    controller->viewWillAppear(false);
    controller->viewDidAppear(false);
    EXPECT_TRUE(controller->backgroundVideoPlayer()->isPlaying());
    EXPECT_EQ(controller->backgroundVideoPlayerLayer()->bounds(), controller->view()->bounds());
    EXPECT_EQ(controller->backgroundVideoPlayer()->currentItem(), leadIn);
    // Three ends are the least that prove the repeat: the lead-in once, then the loop twice, which
    // means it began again by itself.
    ASSERT_TRUE(pumpUntil([&] { return controller->videoEnds.size() >= 3; }));
    EXPECT_EQ(controller->videoEnds, (std::vector<std::string>{"lead-in", "loop", "loop"}));
    EXPECT_EQ(controller->backgroundVideoPlayer()->currentItem(), loop);

    controller->handleTrackStartedWithUrlForAugmentation("https://tv.example/news", "l1");
    // The page covers the video, so it pauses as soon as the page is opened. Closing without
    // animation starts it again within the call.
    EXPECT_FALSE(controller->backgroundVideoPlayer()->isPlaying());
    controller->closeWebViewAnimated(false);
    EXPECT_TRUE(controller->backgroundVideoPlayer()->isPlaying());
}

} // namespace
