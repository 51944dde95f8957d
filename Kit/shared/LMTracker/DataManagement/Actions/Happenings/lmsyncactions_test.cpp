// The nimbo and trigger sync against the local content service, started by the data manager's own timer: a fresh
// install near 60 nimbos fills the database and the tracker in batches of 20, the next sync sends what is held and
// gets almost nothing back, and through the bridge each of the 60 is recognised in a rendered camera frame; the day
// of protection of matched nimbos as a table on the manual clock.
#include <gtest/gtest.h>

#include <iostream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "Kit/shared/LMTracker/DataManagement/Actions/Happenings/lmdataactionmakers.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/Happenings/lmsyncactions.h"
#include "Kit/shared/LMTracker/DataManagement/Actions/lmactioncatalogue.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lkaccountactions.h"
#include "Kit/shared/LMTracker/DataManagement/Manager/lmnetworkservices.h"
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/testsupport/lmhttpservicetesting.h"
#include "Kit/shared/LMTracker/Models/lmsettings.h"
#include "Kit/shared/LMTracker/Tracker/tracker.h"
#include "Kit/shared/LMTracker/testsupport/recordingtracker.h"
#include "core/lumora/worldmodel/datasignature.h"
#include "tools/contentservice/seed.h"
#include "tools/modelbuilder/trainer.h"
#include "vision/visualtracking/testsupport/detectiontestscenes.h"
#include "platform/foundation/application.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/locationprovider.h"
#include "platform/foundation/notificationcenter.h"
#include "platform/foundation/runloop.h"

namespace {

// Tracking opens OpenAL's silent device in tests; set before the library's first call, which reads it.
const bool kSilentAudio = (setenv("ALSOFT_DRIVERS", "null", 0), true);

using platform::testing::pumpUntil;

class Outcomes : public LKActionDelegate {
public:
    void actionDidFinishWithResult(const std::shared_ptr<LKAction>&, const std::any& result) override {
        last = result;
        error.reset();
        ++finished;
    }
    void actionDidFailWithError(const std::shared_ptr<LKAction>&, const platform::Error& e) override { error = e; }
    std::any last;
    std::optional<platform::Error> error;
    int finished = 0;
};

std::size_t countFieldsStartingWith(const lmhttptest::LoggedRequest& request, const std::string& prefix) {
    return std::count_if(request.fields.begin(), request.fields.end(),
                         [&](const auto& field) { return field.first.rfind(prefix, 0) == 0; });
}

class LMSyncActionsTest : public lmhttptest::ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Background);
        LMGlobalOptions::sharedOptions().setOnlyGuestAccounts(false);
        LMLocationManager::sharedManager().resetForTesting();
        LKDataManager::setServiceConfiguration({kDomain, pki().pinnedCA().der(), content().options().clientId,
                                                content().options().clientPassword, std::nullopt});
        LKDataManagerMakers base;
        if (m_useBridge) {
            // The real bridge: its world-model store verifies each model with the service's content key.
            orvanta::lumora::setContentVerificationKey(content().contentKeyPem());
            base.tracker = [this](const std::string& diskPath, bool clear) {
                auto tracker = std::make_shared<Tracker>(diskPath, clear);
                m_stores = tracker;
                m_bridge = tracker;
                return std::static_pointer_cast<LMTrackerContentStores>(tracker);
            };
        } else {
            m_stores = m_tracker;
            base.tracker = [this](const std::string&, bool) { return m_tracker; };
        }
        LKDataManager::setMakers(LMDataActionMakers(base));
        m_dataManager = LKDataManager::create();
        m_dataManager->openWithAppLoader(nullptr);
        ASSERT_TRUE(pumpUntil([&] { return m_dataManager->fullyLoaded(); }));
        platform::NotificationCenter::defaultCenter().addObserver(
            this, kLKNimbosChangedNotification, nullptr, [this](const platform::Notification& note) {
                auto state = note.userInfo.find("syncState");
                if (state != note.userInfo.end())
                    m_syncStates.push_back(std::any_cast<std::int32_t>(state->second));
                if (m_bridge && m_timerFired > 0)
                    noteDetectableNimbos();
            });
        // A guest of the service, as on a fresh install.
        auto guest = LMActionRegisterGuest::create(*m_dataManager, m_outcomes, std::nullopt);
        ASSERT_TRUE(runAction(guest));
        m_userId = content().userIdForName(m_dataManager->localUser()->userName());
        ASSERT_FALSE(m_userId.empty());
    }
    void TearDown() override {
        platform::NotificationCenter::defaultCenter().removeObserver(this);
        if (m_dataManager)
            m_dataManager->close();
        m_dataManager.reset();
        LKDataManager::setMakers({});
        LKDataManager::setServiceConfiguration({});
        LMLocationManager::sharedManager().resetForTesting();
        LMGlobalOptions::sharedOptions().setOnlyGuestAccounts(true);
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
        ClientTest::TearDown();
    }
    bool runAction(const std::shared_ptr<LKAction>& action) {
        if (!action)
            return false;
        m_outcomes->error.reset();
        EXPECT_NE(m_dataManager->startAction(action), nullptr);
        EXPECT_TRUE(pumpUntil([&] { return action->isFinished(); })) << action->className();
        return !m_outcomes->error.has_value();
    }
    std::vector<lmhttptest::LoggedRequest> syncRequests() const {
        std::vector<lmhttptest::LoggedRequest> found;
        for (auto& request : log())
            if (request.path == "/phone/activeData")
                found.push_back(request);
        return found;
    }
    std::size_t finishedSyncs() const { return std::count(m_syncStates.begin(), m_syncStates.end(), 3); }

    // Called with the placed nimbos (nearest first): before the timer fires, and as soon as the first sync has
    // finished (before anything is checked).
    struct SixtyNimbosHooks {
        std::function<void(const std::vector<std::string>&)> placed;
        std::function<void(const std::vector<std::string>&)> synced;
    };
    // With ownTriggers each nimbo has a trigger of its own at its place (60 triggers), else they share the seed's 20.
    void freshInstallNearSixtyNimbos(bool ownTriggers = false, const SixtyNimbosHooks& hooks = {});

    bool m_useBridge = false;
    // The nimbos the bridge now holds with their trigger's model searchable, each noted the first time with the
    // seconds since the timer fired.
    void noteDetectableNimbos() {
        const auto worlds = m_bridge->getDetectableModels();
        const double now = platform::steadySeconds() - m_timerFired;
        for (const auto& nimbo : m_bridge->getNimbos())
            if (nimbo->nimboId && nimbo->worldId && worlds.count(*nimbo->worldId))
                m_detectableAt.emplace(*nimbo->nimboId, now);
    }

    std::shared_ptr<Tracker> m_bridge; // the bridge's Tracker, when it is the engine
    double m_timerFired = 0;           // steady seconds when the nimbo timer fired
    std::map<std::string, double> m_detectableAt;
    std::shared_ptr<lmtest::RecordingTracker> m_tracker = std::make_shared<lmtest::RecordingTracker>();
    std::shared_ptr<LMTrackerContentStores> m_stores; // the recording tracker, or the bridge's Tracker
    std::shared_ptr<LKDataManager> m_dataManager;
    std::shared_ptr<Outcomes> m_outcomes = std::make_shared<Outcomes>();
    std::vector<std::int32_t> m_syncStates;
    std::string m_userId;
};

class LMSyncActionsBridgeTest : public LMSyncActionsTest {
protected:
    void SetUp() override {
        m_useBridge = true;
        LMSyncActionsTest::SetUp();
    }
};

void LMSyncActionsTest::freshInstallNearSixtyNimbos(bool ownTriggers, const SixtyNimbosHooks& hooks) {
    // The service outlives each test: every run places its sixty where no earlier run placed any.
    static int runs = 0;
    const double latitude = 10.0 + 0.5 * runs++, longitude = 20.0;
    const auto placed = ownTriggers ? content().addNimbosOnOwnTriggersNear(m_userId, latitude, longitude, 60, 1000)
                                    : content().addNimbosNear(m_userId, latitude, longitude, 60, 1000);
    ASSERT_EQ(placed.size(), 60u);
    if (hooks.placed)
        hooks.placed(placed);
    LMLocationManager::sharedManager().startUpdatingLocation();
    ASSERT_TRUE(platform::LocationProvider::shared().deliverLocation({latitude, longitude, 10, platform::Clock::currentTime()}));
    clearLog();
    {
        // The nimbo timer starts the first sync 5 s after syncing starts.
        platform::testing::ManualClockScope clock(platform::Clock::currentTime());
        platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
        for (int i = 0; i < 20; ++i)
            platform::RunLoop::current()->runOnce(0.001);
        clock.clock().advance(4.9);
        for (int i = 0; i < 20; ++i)
            platform::RunLoop::current()->runOnce(0.001);
        EXPECT_TRUE(syncRequests().empty());
        m_timerFired = platform::steadySeconds();
        clock.clock().advance(0.1);
        ASSERT_TRUE(pumpUntil([&] { return !m_syncStates.empty(); }));
    }
    ASSERT_TRUE(pumpUntil([&] { return finishedSyncs() == 1; }));
    if (hooks.synced)
        hooks.synced(placed);

    // Three full batches of 20 and a final one that brings nothing new.
    const auto requests = syncRequests();
    ASSERT_EQ(requests.size(), 4u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(countFieldsStartingWith(requests[i], "a_"), 20 * i) << "request " << i;
        EXPECT_EQ(requests[i].field("limit"), "20");
        EXPECT_EQ(requests[i].field("includeModelData"), "true");
    }
    EXPECT_EQ(m_syncStates, (std::vector<std::int32_t>{1, 2, 2, 2, 3}));

    // SQLite holds all 60 with their links; the tracker holds them with their links, trigger models and overlays.
    std::set<std::string> expected(placed.begin(), placed.end());
    std::set<std::string> stored, triggers, overlays;
    for (const auto& nimbo : m_dataManager->database()->getAllNimbos()) {
        if (!nimbo->uuid || !expected.count(*nimbo->uuid))
            continue;
        stored.insert(*nimbo->uuid);
        EXPECT_EQ(nimbo->links().size(), 1u) << *nimbo->uuid;
        ASSERT_TRUE(nimbo->triggerId.has_value());
        triggers.insert(*nimbo->triggerId);
    }
    EXPECT_EQ(stored, expected);
    std::set<std::string> tracked;
    for (const auto& nimbo : m_stores->getNimbos())
        if (nimbo->nimboId && expected.count(*nimbo->nimboId)) {
            tracked.insert(*nimbo->nimboId);
            EXPECT_EQ(nimbo->links.size(), 1u);
            EXPECT_EQ(nimbo->worldId.has_value() && triggers.count(*nimbo->worldId), 1u) << *nimbo->nimboId;
            for (const auto& link : nimbo->links)
                overlays.insert(link.overlayId.value_or(""));
            EXPECT_EQ(m_stores->getOverlayIdsForNimboId(*nimbo->nimboId).size(), 1u);
        }
    EXPECT_EQ(tracked, expected);
    EXPECT_EQ(triggers.size(), ownTriggers ? 60u : 20u);
    EXPECT_EQ(overlays.size(), 30u);
    std::set<std::string> models, heldOverlays;
    for (const auto& model : m_stores->getModels())
        models.insert(model->uuid.value_or(""));
    for (const auto& [id, revision] : m_stores->getOverlaysWithRevision())
        heldOverlays.insert(id);
    for (const auto& trigger : triggers)
        EXPECT_EQ(models.count(trigger), 1u) << trigger;
    for (const auto& overlay : overlays)
        EXPECT_EQ(heldOverlays.count(overlay), 1u) << overlay;

    // The next sync sends the 60 held nimbos as known and gets less than 2 KB back.
    clearLog();
    m_dataManager->syncNimbos();
    ASSERT_TRUE(pumpUntil([&] { return finishedSyncs() == 2; }));
    const auto next = syncRequests();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(countFieldsStartingWith(next[0], "a_"), 60u);
    EXPECT_EQ(countFieldsStartingWith(next[0], "t_"), triggers.size());
    EXPECT_EQ(countFieldsStartingWith(next[0], "o_"), overlays.size());
    EXPECT_LT(next[0].responseBytes, 2048u);
    std::cout << "next sync: " << countFieldsStartingWith(next[0], "a_") << " known nimbos, reply "
              << next[0].responseBytes << " bytes\n";
}

TEST_F(LMSyncActionsTest, AFreshInstallNearSixtyNimbosSyncsThreeFullBatchesAndAFinalOneThenSendsWhatItHolds) {
    freshInstallNearSixtyNimbos();
    // The recording tracker also holds each model's data.
    for (const auto& model : m_tracker->getModels())
        EXPECT_TRUE(model->serialization.has_value() && !model->serialization->empty()) << model->uuid.value_or("");
}

// What the bridge reports of a nimbo it starts on a recognised trigger (tracker event 11 with the world and nimbo
// ids, on the graphics thread), with the steady time of each report.
class StartedNimbos : public TrackerDelegate {
public:
    void didReceiveTrackerEventWithInfo(int code, const nlohmann::json& info) override {
        if (code != 11 || !info.is_object() || !info.contains("nimboId"))
            return;
        std::lock_guard lock(m_mutex);
        m_started[info["nimboId"].get<std::string>()].push_back(platform::steadySeconds());
    }
    std::size_t starts(const std::string& nimboId) {
        std::lock_guard lock(m_mutex);
        const auto found = m_started.find(nimboId);
        return found == m_started.end() ? 0 : found->second.size();
    }
    // The time of the nth report (from 0).
    std::optional<double> startedAt(const std::string& nimboId, std::size_t nth = 0) {
        std::lock_guard lock(m_mutex);
        const auto found = m_started.find(nimboId);
        return found == m_started.end() || found->second.size() <= nth ? std::nullopt
                                                                        : std::optional<double>(found->second[nth]);
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::vector<double>> m_started;
};

bool glRequired() {
    const char* required = std::getenv("LUMORA_REQUIRE_GL");
    return required && std::string(required) == "1";
}

// A frame waits at most 200 ms for a running detection; sanitized builds detect (and render) several times slower,
// so there the frames go on without it, more are offered, the frame bound says nothing, and the walk visits every
// sixth nimbo only (all 60 would take minutes).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kDetectionKeepsPaceWithFrames = false;
constexpr int kFramesOffered = 300;
constexpr std::size_t kWalkEvery = 6;
#else
constexpr bool kDetectionKeepsPaceWithFrames = true;
constexpr int kFramesOffered = 30;
constexpr std::size_t kWalkEvery = 1;
#endif
// The longest the standing user's camera waits after the sync.
constexpr double kCameraSeconds = 20 * platform::testing::kSanitizerSlowdown;

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? -1 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The camera's view of a trigger picture at the frame's time: moving, turning and tilting a little, as in a hand.
lumora::tools::GreyPicture cameraView(const lumora::tools::GreyPicture& picture,
                                      const lumora::tools::GreyPicture& background, int frame) {
    const double t = frame / 30.0;
    return orvanta::vision::tracking::testsupport::renderFrame(picture, background, 2.0 + 0.3 * std::sin(2.1 * t),
                                                              0.3 * std::sin(1.3 * t), 0.35 * std::sin(1.7 * t + 0.5),
                                                              unsigned(frame))
        .image;
}

TEST_F(LMSyncActionsBridgeTest, AFreshInstallNearSixtyNimbosFillsTheBridgesStoresAndEachIsRecognisedInACameraFrame) {
    ASSERT_NE(m_bridge, nullptr);
    if (glRequired()) {
        ASSERT_NE(m_bridge->graphicsContext(), nullptr) << "no GL context for the engine";
    }
    StartedNimbos started;
    m_bridge->setDelegate(&started);
    // The camera runs from the start.
    m_bridge->startTracking();
    const auto seed = lumora::contentservice::testSeedOptions();
    const auto background = lumora::tools::makeTestPicture(640, 480, 99);
    const std::vector<uint8_t> chroma(640 * 240, 128);
    const auto pictureOf = [&](const std::string& triggerId) {
        const unsigned index = unsigned(std::atoi(triggerId.substr(triggerId.rfind('-') + 1).c_str()));
        return lumora::contentservice::triggerPicture(index, seed.pictureWidth, seed.pictureHeight);
    };
    const auto feed = [&](const lumora::tools::GreyPicture& frame, double time) {
        m_bridge->useImageWithGyro({TrackerCameraFrame::kPixelFormat420v, 640, 480, frame.pixels.data(), 640,
                                    chroma.data(), 640, time},
                                   nullptr);
        m_bridge->updateState();
    };

    // A user standing at the farthest nimbo, whose content comes with the sync's last batch, points the camera at
    // its picture from before the timer fires: 30 frames a second on a camera thread until the bridge reports it.
    std::string farthest;
    std::atomic<bool> stopCamera{false};
    std::thread camera;
    double cameraTime = 0;
    struct Seen {
        int frames = 0;         // camera frames offered until the bridge reported the nimbo
        double processing = 0;  // seconds the bridge took over them (frame input and per-frame update)
    };
    std::map<std::string, Seen> seen;
    // Each nimbo hangs a trigger picture of its own at its place. A trigger with a place is looked for only within
    // about 110 m of a trusted location, and the 60 lie up to 950 m apart: once the timer's sync has finished (and the
    // user at the farthest one has seen it) the user walks from one to the next, nearest first (a minute of camera
    // time each way), stands at it (the phone's location, 10 m accurate, goes with every frame) and points the moving
    // camera at its picture.
    SixtyNimbosHooks hooks;
    hooks.placed = [&](const std::vector<std::string>& placed) {
        farthest = placed.back();
        const auto trigger = content().triggerOfNimbo(farthest);
        ASSERT_TRUE(trigger);
        m_bridge->setLatestLocation(std::pair(trigger->latitude, trigger->longitude), 10.0);
        std::vector<lumora::tools::GreyPicture> views;
        for (int i = 0; i < 30; ++i)
            views.push_back(cameraView(pictureOf(trigger->triggerId), background, i));
        camera = std::thread([&, views = std::move(views)] {
            const double start = platform::steadySeconds();
            for (int i = 0; !stopCamera && !started.starts(farthest); ++i) {
                cameraTime = i / 30.0;
                feed(views[std::size_t(i) % views.size()], cameraTime);
                const double next = start + (i + 1) / 30.0;
                const double now = platform::steadySeconds();
                if (next > now)
                    std::this_thread::sleep_for(std::chrono::duration<double>(next - now));
                if (now - start > 60 + kCameraSeconds)
                    break;
            }
        });
    };
    hooks.synced = [&](const std::vector<std::string>& placed) {
        noteDetectableNimbos();
        // The standing user's camera ends once the bridge has reported the farthest nimbo.
        const double deadline = platform::steadySeconds() + kCameraSeconds;
        while (!started.starts(farthest) && platform::steadySeconds() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stopCamera = true;
        camera.join();
        double frameTime = cameraTime;
        for (std::size_t i = 0; i < placed.size(); i += kWalkEvery) {
            const std::string& id = placed[i];
            const auto nimbo = m_bridge->getNimboWithId(id);
            ASSERT_TRUE(nimbo && nimbo->worldId) << id;
            const auto trigger = m_bridge->getModelWithId(*nimbo->worldId);
            ASSERT_TRUE(trigger && trigger->location) << *nimbo->worldId;
            m_bridge->setLatestLocation(std::pair(trigger->location->latitude, trigger->location->longitude), 10.0);
            const auto picture = pictureOf(*nimbo->worldId);
            frameTime += 60.0;
            Seen& view = seen[id];
            const std::size_t startsBefore = started.starts(id);
            while (started.starts(id) == startsBefore && view.frames < kFramesOffered) {
                const auto frame = cameraView(picture, background, view.frames);
                const double before = platform::steadySeconds();
                feed(frame, frameTime);
                view.processing += platform::steadySeconds() - before;
                frameTime += 1 / 30.0;
                ++view.frames;
            }
        }
    };
    freshInstallNearSixtyNimbos(true, hooks);
    stopCamera = true;
    if (camera.joinable())
        camera.join();
    m_bridge->stopTracking();
    m_bridge->updateState();
    m_bridge->setDelegate(nullptr);

    // The farthest nimbo, seen by the standing user from the timer on.
    const auto farthestAt = started.startedAt(farthest);
    ASSERT_TRUE(farthestAt.has_value()) << "the standing user's camera never saw " << farthest;
    const double farthestSeconds = *farthestAt - m_timerFired;

    // Every one of the 60 reported as started on its recognised trigger, within 15 frames of the camera's view (three
    // of the tracker's detection offers, one every five frames; half a second at 30 frames a second).
    ASSERT_EQ(seen.size(), (60 + kWalkEvery - 1) / kWalkEvery);
    std::size_t recognised = 0;
    std::vector<double> detectable, standing, frames;
    for (const auto& [id, view] : seen) {
        const std::size_t expectedStarts = id == farthest ? 2 : 1;
        EXPECT_EQ(started.starts(id), expectedStarts) << id << " not recognised in " << view.frames << " frames";
        ASSERT_EQ(m_detectableAt.count(id), 1u) << id;
        if (started.starts(id) != expectedStarts)
            continue;
        ++recognised;
        frames.push_back(view.frames);
        if (kDetectionKeepsPaceWithFrames) {
            EXPECT_LE(view.frames, 15) << id;
        }
        // A user already standing at the nimbo with the camera on its picture: it is recognised once it is searchable
        // and the camera has given the frames it took (at 30 a second, or the bridge's own time over them if longer).
        detectable.push_back(m_detectableAt[id]);
        standing.push_back(m_detectableAt[id] + std::max(view.frames / 30.0, view.processing));
    }
    EXPECT_EQ(recognised, seen.size());
    ASSERT_FALSE(standing.empty());
    std::cout << "recognised " << recognised << " of " << seen.size() << " nimbos on the walk, in "
              << *std::min_element(frames.begin(), frames.end()) << " to "
              << *std::max_element(frames.begin(), frames.end()) << " frames (median " << medianOf(frames)
              << ")\nsearchable after the timer: median " << medianOf(detectable) << " s, last "
              << *std::max_element(detectable.begin(), detectable.end())
              << " s\nrecognised after the timer by a user standing at each (searchable + the walk's frames): median "
              << medianOf(standing) << " s, max " << *std::max_element(standing.begin(), standing.end())
              << " s\nthe farthest nimbo, its camera on from the timer: recognised " << farthestSeconds
              << " s after the timer (searchable at " << m_detectableAt[farthest] << " s)\n";
    RecordProperty("recognised", int(recognised));
    RecordProperty("standing_median_ms", int(std::lround(medianOf(standing) * 1000)));
    RecordProperty("standing_max_ms", int(std::lround(*std::max_element(standing.begin(), standing.end()) * 1000)));
    RecordProperty("farthest_from_timer_ms", int(std::lround(farthestSeconds * 1000)));
}

TEST_F(LMSyncActionsTest, ADayOfProtectionKeepsMatchedNimbosTheirTriggersAndOverlays) {
    // Four nimbos synced, then the place changes so the service lists all four (and their triggers and overlays)
    // as no longer active. Each is stamped at a different time before that sync.
    const auto placed = content().addNimbosNear(m_userId, -30.0, 100.0, 4, 200);
    ASSERT_EQ(placed.size(), 4u);
    auto sync = [&](double latitude, double longitude) {
        auto action = LMMakeSyncTriggersAndNimbos(*m_dataManager);
        auto typed = std::static_pointer_cast<LMActionSyncTriggersAndNimbos>(action);
        std::optional<LKLocation> place = LKLocation{latitude, longitude};
        auto fresh = LMActionSyncTriggersAndNimbos::actionWithLocationAndDistanceWithAlreadyHadTriggersNimbosOverlaysLimitLocalJSONURLDelegate(
            place, 1000, typed->triggers(), typed->nimbos(), typed->overlays(), 20, std::nullopt, m_outcomes);
        return runAction(fresh);
    };
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    ASSERT_TRUE(sync(-30.0, 100.0));
    ASSERT_EQ(m_tracker->getNimbos().size(), 4u);

    struct Case {
        const char* label;
        std::optional<double> stampedSecondsAgo; // negative: in the future; none: never
        bool kept;
    };
    const Case cases[] = {
        {"stamped 86,399.9 s ago", 86399.9, true},
        {"stamped 86,400 s ago", 86400.0, false},
        {"stamped in the future", -3600.0, true},
        {"never stamped", std::nullopt, false},
    };
    // The stamps are written on the platform clock, which the test sets.
    m_dataManager->database()->setClock([] { return platform::Clock::currentTime(); });
    // A whole second, so that the ages are exact.
    const double now = std::floor(platform::Clock::currentTime());
    for (std::size_t i = 0; i < 4; ++i)
        if (cases[i].stampedSecondsAgo) {
            platform::testing::ManualClockScope at(now - *cases[i].stampedSecondsAgo);
            ASSERT_TRUE(runAction(LMActionTimestampSuperNimbo::actionWithNimboIdsDelegate({placed[i]}, m_outcomes)));
        }

    std::map<std::string, std::string> triggerOf, overlayOf;
    for (const auto& nimbo : m_tracker->getNimbos()) {
        triggerOf[*nimbo->nimboId] = nimbo->worldId.value_or("");
        overlayOf[*nimbo->nimboId] = nimbo->links.at(0).overlayId.value_or("");
    }
    {
        platform::testing::ManualClockScope at(now);
        ASSERT_TRUE(sync(40.0, -170.0)) << m_outcomes->error->domain;
    }
    const auto* result = std::any_cast<LMTrackerPutNimboInput>(&m_outcomes->last);
    ASSERT_NE(result, nullptr);
    std::set<std::string> stored;
    for (const auto& nimbo : m_dataManager->database()->getAllNimbos())
        stored.insert(nimbo->uuid.value_or(""));
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& id = placed[i];
        const auto deletedNimbo = std::count(result->deletedNimbos.begin(), result->deletedNimbos.end(), id);
        EXPECT_EQ(stored.count(id) == 1, cases[i].kept) << cases[i].label;
        EXPECT_EQ(m_tracker->getNimboWithId(id) != nullptr, cases[i].kept) << cases[i].label;
        EXPECT_EQ(deletedNimbo == 0, cases[i].kept) << cases[i].label;
        EXPECT_EQ(m_tracker->hasWorld(triggerOf[id]), cases[i].kept) << cases[i].label;
        EXPECT_EQ(m_tracker->hasOverlay(overlayOf[id]), cases[i].kept) << cases[i].label;
        std::cout << cases[i].label << ": " << (stored.count(id) ? "kept" : "removed") << " trigger "
                  << triggerOf[id] << " overlay " << overlayOf[id] << "\n";
    }
}

TEST_F(LMSyncActionsTest, TheSyncActionsMatchTheCatalogue) {
    std::vector<std::shared_ptr<LKAction>> actions = {
        LMActionSyncTriggersAndNimbos::actionWithLocationAndDistanceWithAlreadyHadTriggersNimbosOverlaysLimitLocalJSONURLDelegate(
            std::nullopt, 1000, {}, {}, {}, 20, std::nullopt, m_outcomes),
        LMActionSyncNimbo::actionWithIdDelegate("n", m_outcomes),
        LMActionSyncTrigger::actionWithIdDelegate("t", m_outcomes),
        LMActionSyncOverlay::actionWithIdDelegate("o", m_outcomes),
        LMActionTimestampSuperNimbo::actionWithNimboIdsDelegate({"n"}, m_outcomes),
        LMActionMatchImage::actionWithRequestLocationDelegate(nullptr, std::nullopt, m_outcomes),
    };
    for (const auto& action : actions) {
        const auto* entry = LMActionCatalogueEntryNamed(action->className());
        ASSERT_NE(entry, nullptr) << action->className();
        EXPECT_EQ(action->priority(), entry->priority) << action->className();
        EXPECT_EQ(action->isNetworkConnectionRequired(), entry->network == LMActionNetwork::Yes)
            << action->className();
    }
}

TEST_F(LMSyncActionsTest, OneNimboTheServiceNoLongerHasEndsWithNothingAndStartsNoOverlayFetch) {
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    clearLog();
    ASSERT_TRUE(runAction(LMActionSyncNimbo::actionWithIdDelegate("nimbo-unknown", m_outcomes)));
    EXPECT_FALSE(m_outcomes->last.has_value());
    for (const auto& request : log())
        EXPECT_NE(request.path, "/augmentation/get");

    // A known one comes with its overlay.
    const auto placed = content().addNimbosNear(m_userId, 5.0, 5.0, 1, 100);
    ASSERT_TRUE(runAction(LMActionSyncNimbo::actionWithIdDelegate(placed[0], m_outcomes)));
    ASSERT_NE(m_tracker->getNimboWithId(placed[0]), nullptr);
    const auto overlay = m_tracker->getNimboWithId(placed[0])->links.at(0).overlayId.value_or("");
    EXPECT_TRUE(m_tracker->hasOverlay(overlay)) << overlay;
}

} // namespace

namespace {

TEST_F(LMSyncActionsTest, TheSyncRequestAsksForWhatItsInputsSay) {
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    auto trigger = std::make_shared<LKTrigger>();
    trigger->uuid = "trigger-held";
    trigger->revisionId = "1-t";
    auto nimbo = LKNimbo::nimboWithNameAndId("", "nimbo-held");
    nimbo->revisionId = "1-n";
    struct Case {
        const char* label;
        std::optional<LKLocation> location;
        bool held;
        bool separate;
        bool serverSideMatching;
        // expected
        std::string latitude, distance, docs, supers;
    };
    // At 60 degrees north a degree of longitude is half as long, so 1000 m is about 0.018 degrees east-west.
    const Case cases[] = {
        {"no location, nothing held", std::nullopt, false, false, false, "", "", "true", "true"},
        {"at 60 N with held items", LKLocation{60.0, 10.0}, true, false, false, "60.000000", "0.017986", "true", "true"},
        {"separate gets", LKLocation{-45.0, 170.0}, false, true, false, "-45.000000", "0.012718", "false", "true"},
        {"server-side matching on", std::nullopt, false, false, true, "", "", "true", "false"},
    };
    for (const auto& c : cases) {
        LMGlobalOptions::sharedOptions().setServerSideMatchingEnabled(c.serverSideMatching);
        auto action = LMActionSyncTriggersAndNimbos::actionWithLocationAndDistanceWithAlreadyHadTriggersNimbosOverlaysLimitLocalJSONURLDelegate(
            c.location, 1000, c.held ? std::vector<std::shared_ptr<LKTrigger>>{trigger, trigger}
                                     : std::vector<std::shared_ptr<LKTrigger>>{},
            c.held ? std::vector<std::shared_ptr<LKNimbo>>{nimbo} : std::vector<std::shared_ptr<LKNimbo>>{},
            c.held ? std::map<std::string, std::string>{{"overlay-held", "1-o"}} : std::map<std::string, std::string>{},
            7, std::nullopt, m_outcomes);
        action->setSeperateNimboGets(c.separate);
        clearLog();
        ASSERT_TRUE(runAction(action)) << c.label;
        // On a slow machine the manager's own timed sync (at its batch limit) can run meanwhile: only this
        // action's request, at its limit of 7, counts.
        auto requests = syncRequests();
        std::erase_if(requests, [](const auto& r) { return r.field("limit") != "7"; });
        ASSERT_EQ(requests.size(), 1u) << c.label;
        const auto& r = requests[0];
        EXPECT_EQ(r.hasField("latitude"), c.location.has_value()) << c.label;
        EXPECT_EQ(r.hasField("longitude"), c.location.has_value()) << c.label;
        EXPECT_EQ(r.field("latitude"), c.latitude) << c.label;
        EXPECT_EQ(r.field("distance"), c.distance) << c.label;
        EXPECT_EQ(r.field("limit"), "7") << c.label;
        EXPECT_EQ(r.field("includeModelData"), c.docs) << c.label;
        EXPECT_EQ(r.field("includeDocs"), c.docs) << c.label;
        EXPECT_EQ(r.field("includeOverlays"), c.docs) << c.label;
        EXPECT_EQ(r.field("includeThumbnails"), "true") << c.label;
        EXPECT_EQ(r.field("includeSupers"), c.supers) << c.label;
        EXPECT_EQ(countFieldsStartingWith(r, "t_"), c.held ? 1u : 0u) << c.label; // one per trigger id
        EXPECT_EQ(countFieldsStartingWith(r, "a_"), c.held ? 1u : 0u) << c.label;
        EXPECT_EQ(countFieldsStartingWith(r, "o_"), c.held ? 1u : 0u) << c.label;
        if (c.held) {
            EXPECT_EQ(r.field("t_trigger-held"), "1-t");
            EXPECT_EQ(r.field("a_nimbo-held"), "1-n");
            EXPECT_EQ(r.field("o_overlay-held"), "1-o");
        }
    }
    LMGlobalOptions::sharedOptions().setServerSideMatchingEnabled(false);
}

TEST_F(LMSyncActionsTest, SeparateGetsFetchEachNimboAndTriggerOnItsOwn) {
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    const auto placed = content().addNimbosNear(m_userId, 30.0, 30.0, 3, 300);
    auto action = LMActionSyncTriggersAndNimbos::actionWithLocationAndDistanceWithAlreadyHadTriggersNimbosOverlaysLimitLocalJSONURLDelegate(
        LKLocation{30.0, 30.0}, 1000, {}, {}, {}, 20, std::nullopt, m_outcomes);
    action->setSeperateNimboGets(true);
    clearLog();
    ASSERT_TRUE(runAction(action));
    std::size_t nimboGets = 0, triggerGets = 0;
    for (const auto& request : log()) {
        nimboGets += request.path == "/nimbo/get";
        triggerGets += request.path == "/world/get";
    }
    EXPECT_EQ(nimboGets, 3u);
    EXPECT_EQ(triggerGets, 3u);
    for (const auto& id : placed) {
        auto held = m_tracker->getNimboWithId(id);
        ASSERT_NE(held, nullptr) << id;
        EXPECT_TRUE(m_tracker->hasWorld(held->worldId.value_or(""))) << id;
        EXPECT_TRUE(m_tracker->hasOverlay(held->links.at(0).overlayId.value_or(""))) << id;
    }
    // Nothing in reach: the sync reports once the tracker has been told, with no sub-action.
    auto empty = LMActionSyncTriggersAndNimbos::actionWithLocationAndDistanceWithAlreadyHadTriggersNimbosOverlaysLimitLocalJSONURLDelegate(
        LKLocation{-60.0, -60.0}, 1000, {}, {}, {}, 20, std::nullopt, m_outcomes);
    empty->setSeperateNimboGets(true);
    ASSERT_TRUE(runAction(empty));
    EXPECT_EQ(empty->runningSubActionCount(), 0u);
}

TEST_F(LMSyncActionsTest, AnOfflineDataFileStandsInForTheServiceWithoutWhatIsHeld) {
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    const std::string path = (m_root->path() / "data.json").string();
    const nlohmann::json file = {
        {"triggers", nlohmann::json::array()},
        {"nimbos", {{{"id", "nimbo-file-1"}, {"rev", "1-a"}, {"name", "One"}, {"worldId", "trigger-00000"}},
                    {{"id", "nimbo-file-2"}, {"rev", "1-b"}, {"name", "Two"}, {"worldId", "trigger-00001"}}}},
        {"overlays", nlohmann::json::array()},
        {"deleted", {{"nimbos", {"nimbo-gone"}}}},
    };
    {
        std::ofstream out(path);
        out << file.dump();
    }
    auto held = LKNimbo::nimboWithNameAndId("", "nimbo-file-2");
    held->revisionId = "1-b";
    clearLog();
    auto action = LMActionSyncTriggersAndNimbos::actionWithLocationAndDistanceWithAlreadyHadTriggersNimbosOverlaysLimitLocalJSONURLDelegate(
        std::nullopt, 1000, {}, {held}, {}, 20, "file://" + path, m_outcomes);
    ASSERT_TRUE(runAction(action)) << m_outcomes->error->localizedDescription();
    EXPECT_TRUE(syncRequests().empty());
    const auto* result = std::any_cast<LMTrackerPutNimboInput>(&m_outcomes->last);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->nimbos.size(), 1u);
    EXPECT_EQ(result->nimbos[0]->uuid, "nimbo-file-1");
    EXPECT_EQ(result->deletedNimbos, std::vector<std::string>{"nimbo-gone"});

    // An unreadable file fails the sync and changes nothing.
    const auto before = m_tracker->calls().size();
    auto missing = LMActionSyncTriggersAndNimbos::actionWithLocationAndDistanceWithAlreadyHadTriggersNimbosOverlaysLimitLocalJSONURLDelegate(
        std::nullopt, 1000, {}, {}, {}, 20, (m_root->path() / "none.json").string(), m_outcomes);
    EXPECT_FALSE(runAction(missing));
    EXPECT_EQ(m_tracker->calls().size(), before);
}

TEST_F(LMSyncActionsTest, ACancelledSyncReportsNothing) {
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    int notes = 0;
    platform::NotificationCenter::defaultCenter().addObserver(
        &notes, "LMActionSyncTriggersAndNimbos_SUCCESS", nullptr, [&](const platform::Notification&) { ++notes; });
    content().stall("/phone/activeData", 500);
    auto action = LMActionSyncTriggersAndNimbos::actionWithLocationAndDistanceWithAlreadyHadTriggersNimbosOverlaysLimitLocalJSONURLDelegate(
        std::nullopt, 1000, {}, {}, {}, 20, std::nullopt, m_outcomes);
    m_outcomes->finished = 0;
    m_dataManager->startAction(action);
    ASSERT_TRUE(pumpUntil([&] { return !syncRequests().empty() || action->isFinished(); }));
    action->cancel();
    for (int i = 0; i < 100; ++i)
        platform::RunLoop::current()->runOnce(0.01);
    EXPECT_EQ(m_outcomes->finished, 0);
    EXPECT_FALSE(m_outcomes->error.has_value());
    EXPECT_EQ(notes, 0);
    platform::NotificationCenter::defaultCenter().removeObserver(&notes);
}

} // namespace

namespace {

// A 640 x 480 camera frame showing seeded trigger 0 tilted.
lumora::tools::GreyPicture triggerZeroSeen() {
    using lumora::tools::PlaneHomography;
    const auto picture = lumora::contentservice::triggerPicture(0, 160, 120);
    const PlaneHomography h = PlaneHomography::translation(-0.5 * picture.width, -0.5 * picture.height)
                                  .then(PlaneHomography::tilt(0.35, 0.15, 2.0, picture.width))
                                  .then(PlaneHomography::scaling(2.0))
                                  .then(PlaneHomography::translation(320, 240));
    return lumora::tools::renderView(picture, h, 640, 480, 100);
}

// The same as JPEG.
std::shared_ptr<LMMatchRequest> frameOfTriggerZero() {
    return LMMatchRequest::requestWithJPEGData(lumora::contentservice::encodeJpeg(triggerZeroSeen(), 70));
}

TEST_F(LMSyncActionsTest, MatchedNimbosGoIntoTheTrackerAndTheDatabaseAndAreKeptByTheNextSync) {
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    m_dataManager->database()->setClock([] { return platform::Clock::currentTime(); });
    ASSERT_TRUE(runAction(LMActionMatchImage::actionWithRequestLocationDelegate(frameOfTriggerZero(),
                                                                                LKLocation{51.5, -0.12}, m_outcomes)))
        << m_outcomes->error->domain;
    const auto* matched = std::any_cast<std::vector<std::shared_ptr<LKNimbo>>>(&m_outcomes->last);
    ASSERT_TRUE(matched && !matched->empty());
    std::set<std::string> ids;
    for (const auto& nimbo : *matched) {
        EXPECT_EQ(nimbo->triggerId, "trigger-00000");
        ids.insert(nimbo->uuid.value_or(""));
        EXPECT_NE(m_tracker->getNimboWithId(*nimbo->uuid), nullptr);
    }
    EXPECT_TRUE(m_tracker->hasWorld("trigger-00000"));
    std::size_t stamped = 0;
    for (const auto& row : m_dataManager->database()->getTriggerIdsAndNimboIds())
        if (ids.count(row["nimboId"].get<std::string>()) && row["timestamp"].get<double>() > 0)
            ++stamped;
    EXPECT_EQ(stamped, ids.size());

    // A sync somewhere else lists them as no longer active; their stamps keep them.
    std::vector<std::shared_ptr<LKNimbo>> held;
    for (const auto& id : ids) {
        auto nimbo = LKNimbo::nimboWithNameAndId("", id);
        nimbo->revisionId = "held";
        held.push_back(nimbo);
    }
    auto trigger = std::make_shared<LKTrigger>();
    trigger->uuid = "trigger-00000";
    trigger->revisionId = "held";
    auto away = LMActionSyncTriggersAndNimbos::actionWithLocationAndDistanceWithAlreadyHadTriggersNimbosOverlaysLimitLocalJSONURLDelegate(
        LKLocation{-10.0, -10.0}, 1000, {trigger}, held, {}, 20, std::nullopt, m_outcomes);
    ASSERT_TRUE(runAction(away));
    const auto* result = std::any_cast<LMTrackerPutNimboInput>(&m_outcomes->last);
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(result->deletedNimbos.empty());
    EXPECT_TRUE(result->deletedTriggers.empty());
    for (const auto& id : ids)
        EXPECT_NE(m_tracker->getNimboWithId(id), nullptr) << id;
}

TEST_F(LMSyncActionsTest, MatchRepliesTable) {
    // What a match request comes back with, reply by reply: nimbos only for a match; a cut reply, a late one (the
    // request timed out first) and a service that is gone end the action with an error and add nothing.
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    lumora::tools::GreyPicture blank;
    blank.width = 640;
    blank.height = 480;
    blank.pixels.assign(640 * 480, 118);
    const auto nothing = LMMatchRequest::requestWithJPEGData(lumora::contentservice::encodeJpeg(blank, 70));
    struct Case {
        const char* label;
        std::shared_ptr<LMMatchRequest> request;
        std::function<void()> arrange;
        double advance; // seconds of the clock moved while the reply is held back
        bool ok;
        bool nimbos;
    };
    const Case cases[] = {
        {"match", frameOfTriggerZero(), [] {}, 0, true, true},
        {"no match", nothing, [] {}, 0, true, false},
        {"malformed (cut reply)", frameOfTriggerZero(), [this] { content().cutReplyAfter("/", 40); }, 0, false, false},
        // The service holds the late reply for a minute of real time (the next case's stop lets it go): a shorter
        // hold could end before the moved clock's time-out is seen, on a machine slow enough (a sanitizer under load).
        {"late (after the time-out)", frameOfTriggerZero(), [this] { content().stall("/", 60000); }, 70, false, false},
        {"service down", frameOfTriggerZero(), [this] { content().stop(); }, 0, false, false},
    };
    // The late case moves the clock past the nimbo sync's interval: its sync would add nimbos while a later case
    // counts them (under a sanitizer it ran into the case of the service being down). Only matching runs here.
    ASSERT_TRUE(pumpUntil([&] { return m_dataManager->runningActionCount() == 0; }));
    if (const auto& sync = m_dataManager->augTimer())
        sync->invalidate();
    for (const auto& c : cases) {
        platform::testing::ManualClockScope clock(platform::Clock::currentTime());
        const auto nimbosBefore = m_tracker->getNimbos().size();
        c.arrange();
        auto action = LMActionMatchImage::actionWithRequestLocationDelegate(c.request, std::nullopt, m_outcomes);
        m_outcomes->error.reset();
        m_outcomes->last.reset();
        ASSERT_NE(m_dataManager->startAction(action), nullptr) << c.label;
        if (c.advance > 0) {
            // The request reaches the service and waits there; then its time-out passes. The upload's last progress
            // report can reach the call after the service has taken the request, and it restarts the call's idle
            // timers from the moved clock: the clock moves on again every half second until the call has ended.
            ASSERT_TRUE(pumpUntil([&] { return !content().hasPendingStall("/"); })) << c.label;
            double lastMove = -1;
            ASSERT_TRUE(pumpUntil([&] {
                if (action->isFinished())
                    return true;
                if (lastMove < 0 || platform::steadySeconds() - lastMove >= 0.5) {
                    clock.clock().advance(c.advance);
                    lastMove = platform::steadySeconds();
                }
                return false;
            })) << c.label;
        }
        ASSERT_TRUE(pumpUntil([&] { return action->isFinished(); })) << c.label;
        const auto* matched = std::any_cast<std::vector<std::shared_ptr<LKNimbo>>>(&m_outcomes->last);
        const bool gotNimbos = matched && !matched->empty();
        std::cout << "| " << c.label << " | " << (m_outcomes->error ? "error " + std::to_string(m_outcomes->error->code) : "ok")
                  << " | nimbos " << (matched ? matched->size() : 0) << " |" << std::endl;
        EXPECT_EQ(!m_outcomes->error.has_value(), c.ok) << c.label;
        EXPECT_EQ(gotNimbos, c.nimbos) << c.label;
        if (!c.nimbos) {
            EXPECT_EQ(m_tracker->getNimbos().size(), nimbosBefore) << c.label << ": nothing added";
        }
        EXPECT_EQ(m_dataManager->ssmState(), 1) << c.label << ": matching goes on";
    }
}

TEST_F(LMSyncActionsBridgeTest, TheEnginesUnplacedFramesReachTheMatchingServerAtMostOnceASecond) {
    // Frames the engine cannot place go through the data manager to the service's matching command, one a second
    // of frame time: a picture the service does not know gets "no match" each time; seeded trigger 0 matches, and
    // its nimbos and model come into the engine.
    ASSERT_NE(m_bridge, nullptr);
    // The clock stands still: the nimbo timer's first sync (5 s after coming to the front) would bring nimbos of
    // its own whenever feeding the frames takes that long, as under a sanitizer.
    platform::testing::ManualClockScope clock(platform::Clock::currentTime());
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    const auto triggerFrame = triggerZeroSeen();
    const auto unknownFrame = lumora::tools::makeTestPicture(640, 480, 31);
    const std::vector<std::uint8_t> chroma(640 * 240, 128);
    auto matchCalls = [&] {
        std::vector<int> statuses;
        for (const auto& request : log())
            if (request.method == "POST" && request.path == "/")
                statuses.push_back(request.status);
        return statuses;
    };
    // Each call is answered before the next frame, so that none is dropped for the one still running: what the
    // service sees is what the engine asked.
    auto feed = [&](const lumora::tools::GreyPicture& frame, double from, double seconds) {
        for (double t = from; t < from + seconds - 1e-9; t += 1.0 / 30) {
            m_bridge->useImageWithGyro({TrackerCameraFrame::kPixelFormat420v, 640, 480, frame.pixels.data(), 640,
                                        chroma.data(), 640, t},
                                       nullptr);
            platform::RunLoop::main()->runOnce(0);
            ASSERT_TRUE(pumpUntil([&] { return m_dataManager->runningActionCount() == 0; }));
        }
    };
    m_bridge->setServerSideMatching(false);
    m_bridge->startTracking();
    feed(unknownFrame, 0, 2);
    EXPECT_TRUE(matchCalls().empty()) << "matching off";

    m_bridge->setServerSideMatching(true);
    feed(unknownFrame, 10, 5);
    const std::size_t unknownCalls = matchCalls().size();
    std::cout << "match calls for an unknown picture in 5 s of frames: " << unknownCalls << std::endl;
    RecordProperty("match_calls_in_5_seconds", int(unknownCalls));
    EXPECT_GE(unknownCalls, 4u);
    EXPECT_LE(unknownCalls, 5u) << "at most one a second";
    for (int status : matchCalls())
        EXPECT_EQ(status, 200);
    EXPECT_TRUE(m_bridge->getNimbos().empty()) << "no match, nothing added";

    feed(triggerFrame, 20, 5);
    const std::size_t triggerCalls = matchCalls().size() - unknownCalls;
    std::cout << "match calls for trigger 0 in 5 s of frames: " << triggerCalls << std::endl;
    EXPECT_GE(triggerCalls, 1u);
    EXPECT_LE(triggerCalls, 5u) << "at most one a second";
    bool matched = false;
    for (const auto& nimbo : m_bridge->getNimbos())
        matched = matched || nimbo->worldId == std::optional<std::string>("trigger-00000");
    EXPECT_TRUE(matched) << "the match's nimbos are the engine's";
    EXPECT_NE(m_bridge->getModelWithId("trigger-00000"), nullptr) << "and so is its trigger's model";
    EXPECT_EQ(m_dataManager->ssmState(), 1);
    m_bridge->stopTracking();
}

TEST_F(LMSyncActionsTest, AMatchingServerThatIsBusyPausesMatchingForItsRetryAfterTime) {
    platform::Application::sharedApplication().setApplicationState(platform::ApplicationState::Active);
    struct Case {
        const char* label;
        int retryAfter; // negative: no header
        double pause;
    };
    const Case cases[] = {{"Retry-After 30", 30, 30.0}, {"no Retry-After", -1, 120.0}};
    for (const auto& c : cases) {
        platform::testing::ManualClockScope clock(platform::Clock::currentTime());
        content().answer503("/", c.retryAfter);
        EXPECT_FALSE(runAction(LMActionMatchImage::actionWithRequestLocationDelegate(frameOfTriggerZero(),
                                                                                     std::nullopt, m_outcomes)))
            << c.label;
        ASSERT_TRUE(m_outcomes->error.has_value());
        EXPECT_EQ(m_outcomes->error->code, 503) << c.label;
        EXPECT_EQ(m_dataManager->ssmState(), 0) << c.label;
        clock.clock().advance(c.pause - 0.1);
        EXPECT_EQ(m_dataManager->ssmState(), 0) << c.label;
        clock.clock().advance(0.1);
        ASSERT_TRUE(pumpUntil([&] { return m_dataManager->ssmState() == 1; })) << c.label;
    }
}

} // namespace
