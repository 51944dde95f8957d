// The core tracker driven by scripted visual-tracker results: frames on a capture thread, update and draw on the
// GL thread, the events in order, a stored nimbo's overlay loaded into its slot and drawn over the camera
// background, stopping, and the projection.

#include "core/lumora/coretracker/tracker.h"

#include "core/augmentations/augmentationfactory.h"
#include "core/augmentations/media/audioplayer.h"
#include "core/lumora/coretracker/enginevisualtracker.h"
#include "vision/visualtracking/tracker/visualtracker.h"
#include "vision/visualtracking/visualtrackingmodel/visualtrackingmodeldatabase.h"

#include "core/lumora/drawing/augmentationstore.h"
#include "core/lumora/drawing/yccbackgrounddrawing.h"
#include "core/lumora/testsupport/fakeaugmentation.h"
#include "core/lumora/testsupport/glcallcounter.h"
#include "core/lumora/testsupport/logcapture.h"
#include "core/lumora/testsupport/scriptedvisualtracker.h"
#include "core/lumora/testsupport/tempdirectory.h"
#include "core/lumora/worldmodel/nimbostore.h"
#include "core/lumora/worldmodel/overlaystore.h"
#include "core/lumora/worldmodel/resourcestore.h"
#include "core/lumora/worldmodel/modelrecognition.h"
#include "core/lumora/worldmodel/serialisedrecords.h"
#include "core/lumora/worldmodel/worldmodelstore.h"
#include "platform/foundation/clock.h"
#include "platform/gl/testsupport/gltestsupport.h"
#include "vision/graphics/render/rendertestsupport.h"
#include "vision/visualtracking/matching/visualtrackingmodel.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <iterator>
#include <iostream>
#include <sstream>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <typeinfo>

namespace orvanta::lumora {
namespace {

using augmentations::SE3d;
using testsupport::FakeAugmentationFactory;
using testsupport::ScriptedModel;
using testsupport::ScriptedSource;
using testsupport::TempDirectory;
using vision::tracking::TrackingResult;

struct EventLog : TrackerCallback {
    void onTrackerEvent(const TrackerEvent& event) override {
        std::lock_guard lock(mutex);
        std::string name = typeid(event).name();
        for (const char* kind : {"TrackingAnythingStarted", "TrackingAnythingFinished", "WorldFoundEvent",
                                 "WorldDroppedEvent", "AnyNimboStarted", "NimboStarted", "EveryNimboFinished",
                                 "GLViewsRequiredEvent", "NimboStateChangeEvent"})
            if (name.find(kind) != std::string::npos) {
                name = kind;
                break;
            }
        names.push_back(name);
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(names, {});
    }
    std::mutex mutex;
    std::vector<std::string> names;
};

// A 64 x 48 NV12 frame of one flat colour.
struct FlatFrame {
    FlatFrame(uint8_t y, uint8_t cb, uint8_t cr) : luma(64 * 48, y), chroma(64 * 24) {
        for (size_t i = 0; i < chroma.size(); i += 2) {
            chroma[i] = cb;
            chroma[i + 1] = cr;
        }
    }
    std::vector<uint8_t> luma, chroma;
};

// What the host does with the actions the tracker leaves to it (web pages and info panes): notes them.
struct HostActions : augmentations::AugmentationCallback {
    void processEvent(augmentations::AugmentationEvent* event) override {
        auto* action = dynamic_cast<augmentations::AugmentationEvents::AugmentationAction*>(event);
        if (!action || !action->m_action)
            return;
        if (auto* url = dynamic_cast<augmentations::CTA::ActionLoadURL*>(action->m_action.get()))
            seen.push_back("url " + url->m_url);
        else if (auto* pane = dynamic_cast<augmentations::CTA::ActionInfoPane*>(action->m_action.get()))
            seen.push_back("pane " + pane->m_url);
    }
    std::vector<std::string> seen;
};

class TrackerTest : public platform::gl::testing::GLTest {
protected:
    HostActions hostActions; // outlives the tracker, whose queue keeps it once added
    TempDirectory disk;
    NimboStore nimbos{std::make_shared<FileResourceStore>(disk / "nimbos"), false};
    OverlayStore overlays{std::make_shared<FileResourceStore>(disk / "overlays"), disk / "data", false};
    struct NullDownloads : DownloadCallback {
        void onDownloadEvent(DownloadEvent* event) override { delete event; }
    } downloads;
    std::shared_ptr<FakeAugmentationFactory> factory = std::make_shared<FakeAugmentationFactory>();
    std::unique_ptr<AugmentationStore> store;
    std::unique_ptr<YCCBackgroundDrawingManager> background;
    std::unique_ptr<Tracker> tracker;
    ScriptedSource* source = nullptr;
    EventLog events;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(5000.0);
    std::shared_ptr<ScriptedModel> picture = std::make_shared<ScriptedModel>("world-1");

    void SetUp() override {
        GLTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        store = std::make_unique<AugmentationStore>(&overlays, &downloads, factory);
        background = std::make_unique<YCCBackgroundDrawingManager>(64, 48);
        tracker = std::make_unique<Tracker>(vision::tracking::Camera{60, 60, 31.5, 23.5}, &nimbos, store.get(),
                                            background.get(), [&](LumoraDetectionManager& manager) {
                                                auto scripted = std::make_unique<ScriptedSource>();
                                                scripted->manager = &manager;
                                                source = scripted.get();
                                                return scripted;
                                            });
        tracker->addTrackerCallback(&events);
        LinkPlacement placement{{Vector3d(-1, 1, 0), Vector3d(1, 1, 0), Vector3d(-1, -1, 0)}, false, std::nullopt};
        nimbos.add(std::make_shared<Nimbo>("nimbo-1", "p", "world-1", "1",
                                           std::vector<NimboLinkPtr>{std::make_shared<NimboLink>(
                                               "link-1", "overlay-1", "", 1, placement, std::make_pair(false, false))},
                                           1, 1, std::nullopt));
        overlays.add(std::make_shared<Overlay>("overlay-1", "1", AugmentationTypeImage, "u", "", false, false, true));
        overlays.insertData("overlay-1", "1", reinterpret_cast<const uint8_t*>("x"), 1, false);
    }
    void TearDown() override {
        if (tracker) {
            onGL([&] {
                tracker->stopTracking();
                tracker->updateState();
                store->destroyPendingAugmentations();
                background->cleanUpGL();
            });
            tracker.reset();
        }
    }
    void feed(const FlatFrame& frame, int count) {
        std::thread capture([&] {
            for (int i = 0; i < count; ++i)
                tracker->useImageWithGyro(frame.luma.data(), frame.chroma.data(), 64, 48, 64, 8, i / 30.0, nullptr);
        });
        capture.join();
    }
};

TEST_F(TrackerTest, PictureFoundLoadedDrawnAndStopped) {
    source->script.assign(100, {picture});
    const FlatFrame camera(126, 128, 128);
    feed(camera, 1);
    EXPECT_EQ(events.take(), (std::vector<std::string>{"TrackingAnythingStarted"}));
    std::shared_ptr<augmentations::Augmentation> shown;
    onGL([&] {
        graphics::render::testing::OffscreenTarget target(64, 48);
        tracker->setupGLCamera(64, 48, 64, 48, 3);
        tracker->updateState();
        EXPECT_EQ(events.take(), (std::vector<std::string>{"WorldFoundEvent", "AnyNimboStarted", "NimboStarted",
                                                           "GLViewsRequiredEvent"}));
        EXPECT_EQ(tracker->getTrackedNimboIds(), (std::vector<std::string>{"nimbo-1"}));
        EXPECT_TRUE(tracker->draw(0)) << "the camera background";
        // The background is the camera frame (mid grey in video range).
        const auto pixel = target.pixel(5, 5);
        EXPECT_NEAR(pixel[0], 128, 2);
        tracker->updateState();
        tracker->updateState();
        EXPECT_EQ(events.take(), (std::vector<std::string>{"NimboStateChangeEvent"}));
        EXPECT_TRUE(tracker->draw(0));
        EXPECT_EQ(tracker->draw(1), false) << "nothing is assigned to view 1";
    });
    EXPECT_EQ(factory->callsFor("link-1"), 1);

    tracker->stopTracking();
    EXPECT_FALSE(tracker->isRunning());
    EXPECT_EQ(events.take(), (std::vector<std::string>{"WorldDroppedEvent", "TrackingAnythingFinished"}));
    feed(camera, 3); // frames after stopping only feed the background
    onGL([&] { tracker->updateState(); });
    EXPECT_EQ(events.take(), (std::vector<std::string>{"EveryNimboFinished"}));
    onGL([&] {
        tracker->updateState();
        store->destroyPendingAugmentations();
    });
    EXPECT_EQ(testsupport::FakeAugmentation::live(), 0) << "the overlay was destroyed on the GL thread";
    EXPECT_TRUE(events.take().empty());
    tracker->startTracking();
    EXPECT_TRUE(tracker->isRunning());
}

// A handler of the nimbo's state changes may call the tracker's locked queries: the change is sent after the
// tracking mutex is released (a handler run under it would deadlock on the non-recursive mutex).
TEST_F(TrackerTest, StateChangeHandlerMayQueryTheTracker) {
    struct Querying : TrackerCallback {
        void onTrackerEvent(const TrackerEvent& event) override {
            if (!dynamic_cast<const NimboStateChangeEvent*>(&event))
                return;
            ids = tracker->getTrackedNimboIds();
            running = tracker->isRunning();
            ++changes;
        }
        Tracker* tracker = nullptr;
        std::vector<std::string> ids;
        bool running = false;
        int changes = 0;
    } querying;
    querying.tracker = tracker.get();
    tracker->addTrackerCallback(&querying);
    source->script.assign(10, {picture});
    feed(FlatFrame(126, 128, 128), 1);
    onGL([&] {
        for (int i = 0; i < 3; ++i)
            tracker->updateState();
    });
    EXPECT_EQ(querying.changes, 1);
    EXPECT_EQ(querying.ids, (std::vector<std::string>{"nimbo-1"}));
    EXPECT_TRUE(querying.running);
    // The change comes after NimboStarted and before the frame's GL view count.
    const auto names = events.take();
    const auto at = [&](const char* name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
    EXPECT_LT(at("NimboStarted"), at("NimboStateChangeEvent"));
    // Callbacks cannot be removed: the tracker goes before this one does.
    onGL([&] {
        tracker->stopTracking();
        tracker->updateState();
        store->destroyPendingAugmentations();
        background->cleanUpGL();
    });
    tracker.reset();
}

TEST_F(TrackerTest, WorldDroppedBeforeFoundAndUnknownWorldWaits) {
    auto other = std::make_shared<ScriptedModel>("world-0");
    source->script = {{picture}, {other}, {other}};
    const FlatFrame camera(80, 128, 128);
    feed(camera, 1);
    onGL([&] { tracker->updateState(); });
    events.take();
    feed(camera, 1);
    onGL([&] {
        tracker->updateState();
        // world-0 has no stored nimbo: tracked, never started, tried again each frame.
        EXPECT_EQ(events.take(), (std::vector<std::string>{"WorldDroppedEvent", "WorldFoundEvent"}));
        tracker->updateState();
        EXPECT_TRUE(events.take().empty());
        EXPECT_EQ(tracker->getTrackedNimboIds(), (std::vector<std::string>{""}));
    });
}

TEST_F(TrackerTest, CallsToActionStartStopPauseLoadAndUnload) {
    using namespace augmentations::CTA;
    platform::Clock::setCurrent(clock);
    LinkPlacement placement{{Vector3d(-1, 1, 0), Vector3d(1, 1, 0), Vector3d(-1, -1, 0)}, false, std::nullopt};
    std::vector<NimboLinkPtr> links;
    for (const char* id : {"A", "B", "C", "D"}) {
        const bool hidden = std::string(id) != "A";
        links.push_back(std::make_shared<NimboLink>(id, "overlay-1", "", 1, placement, std::make_pair(false, hidden)));
    }
    // A starts D 2.5 s after it starts.
    links[0]->addTimedCallToAction(2.5, std::make_shared<ActionStartLink>("D"));
    nimbos.add(std::make_shared<Nimbo>("nimbo-2", "p", "world-2", "1", links, 1, 1, std::nullopt));
    auto model = std::make_shared<ScriptedModel>("world-2");
    source->script.assign(1000, {model});
    const FlatFrame camera(126, 128, 128);
    feed(camera, 1);

    std::map<std::string, std::shared_ptr<AugmentationSlot>> slots;
    auto fire = [&](augmentations::CallToActionPtr action) {
        tracker->eventQueue().postEvent(new augmentations::AugmentationEvents::AugmentationAction("A", action));
        onGL([&] { tracker->updateState(); });
    };
    auto state = [&](const std::string& id) {
        auto& slot = slots.at(id);
        return std::string(slot->isActive() ? "on" : "off") + "/" + std::to_string(slot->getPlayState()) +
               (slot->isLoadRequested() ? "/asked" : "") + (slot->getAugmentation() ? "/loaded" : "");
    };
    onGL([&] {
        tracker->updateState();
        tracker->updateState();
        tracker->updateState();
    });
    for (const auto& id : tracker->getTrackedNimboIds())
        EXPECT_EQ(id, "nimbo-2");
    slots = tracker->slotsForTesting();
    ASSERT_EQ(slots.size(), 4u);
    EXPECT_EQ(state("A"), "on/1/loaded");
    EXPECT_EQ(state("B"), "off/3");

    struct Case {
        const char* what;
        augmentations::CallToActionPtr action;
        const char* slot;
        const char* expected;
    };
    auto start = [](const char* id) { return std::make_shared<ActionStartLink>(id); };
    auto nested = std::make_shared<ActionRandom>(std::vector<augmentations::CallToActionPtr>{
        std::make_shared<ActionRandom>(std::vector<augmentations::CallToActionPtr>{start("C")})});
    const std::vector<Case> cases = {
        // No start chain reaches B: automatic loading lets go of what an explicit load made, the next frame.
        {"load B", std::make_shared<ActionLoadLink>("B"), "B", "off/3"},
        {"start B", start("B"), "B", "on/1/loaded"},
        {"pause B", std::make_shared<ActionPauseLink>("B"), "B", "on/2/loaded"},
        {"start a paused B", start("B"), "B", "on/1/loaded"},
        {"stop B", std::make_shared<ActionStopLink>("B"), "B", "off/0"},
        {"unload B", std::make_shared<ActionDeleteLink>("B"), "B", "off/0"},
        {"empty random", std::make_shared<ActionRandom>(std::vector<augmentations::CallToActionPtr>{}), "C", "off/3"},
        {"nested random starting C", nested, "C", "on/1/loaded"},
        {"start a link nobody has", start("Z"), "A", "on/1/loaded"},
        {"full screen without an attachment rectangle (refused)", std::make_shared<ActionFullscreen>("A", true), "A",
         "on/1/loaded"},
        {"full-screen cancel", std::make_shared<ActionFullscreenCancel>("A"), "A", "on/1/loaded"},
        {"custom", std::make_shared<ActionCustom>("A", "payload"), "A", "on/1/loaded"},
    };
    for (const Case& c : cases) {
        fire(c.action);
        onGL([&] {
            tracker->updateState();
            tracker->updateState();
        });
        EXPECT_EQ(state(c.slot), c.expected) << c.what;
    }
    // D, started by A, is loaded ahead; its timed start fires 2.5 s after A started.
    EXPECT_EQ(state("D"), "off/3/loaded");
    for (int step = 0; step < 6; ++step) {
        clock->advance(0.5);
        onGL([&] { tracker->updateState(); });
    }
    onGL([&] {
        tracker->updateState();
        tracker->updateState();
    });
    EXPECT_EQ(state("D"), "on/1/loaded");
    platform::Clock::setCurrent(nullptr);
}

// The calls to action as content brings them: written to the nimbo store, read back from disk, fired by their
// links' start triggers. Each trigger link is started in turn (as a tap would), and its stored action acts on the
// target links; the page and info-pane actions pass through to the host; with an attachment rectangle a stored
// full-screen action attaches A to the camera and a stored cancel fades it out. (Custom and full-screen asset actions
// come only from scripts.)
TEST_F(TrackerTest, CallsToActionFromStoredRecords) {
    using namespace augmentations::CTA;
    platform::Clock::setCurrent(clock);
    tracker->eventQueue().callbacks().add(&hostActions);
    LinkPlacement placement{{Vector3d(-1, 1, 0), Vector3d(1, 1, 0), Vector3d(-1, -1, 0)}, false, std::nullopt};
    const auto start = [](const char* id) { return std::make_shared<ActionStartLink>(id); };
    struct Case {
        const char* trigger;
        augmentations::CallToActionPtr action;
        const char* slot;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"t-start", start("B"), "B", "on/1/loaded"},
        {"t-pause", std::make_shared<ActionPauseLink>("B"), "B", "on/2/loaded"},
        {"t-stop", std::make_shared<ActionStopLink>("B"), "B", "off/0"},
        {"t-delete", std::make_shared<ActionDeleteLink>("B"), "B", "off/0"},
        {"t-load", std::make_shared<ActionLoadLink>("C"), "C", "off/3"},
        {"t-empty-random", std::make_shared<ActionRandom>(std::vector<augmentations::CallToActionPtr>{}), "C",
         "off/3"},
        {"t-nested-random",
         std::make_shared<ActionRandom>(std::vector<augmentations::CallToActionPtr>{
             std::make_shared<ActionRandom>(std::vector<augmentations::CallToActionPtr>{start("C")})}),
         "C", "on/1/loaded"},
        {"t-url", std::make_shared<ActionLoadURL>("https://example.invalid/page"), "A", "on/1/loaded"},
        {"t-pane", std::make_shared<ActionInfoPane>("https://example.invalid/pane"), "A", "on/1/loaded"},
    };
    std::vector<NimboLinkPtr> links;
    auto a = std::make_shared<NimboLink>("A", "overlay-1", "", 1, placement, std::make_pair(false, false));
    a->addTimedCallToAction(2.5, start("D")); // D starts 2.5 s after A
    links.push_back(a);
    for (const char* id : {"B", "C", "D"})
        links.push_back(std::make_shared<NimboLink>(id, "overlay-1", "", 1, placement, std::make_pair(false, true)));
    for (const Case& c : cases) {
        auto trigger = std::make_shared<NimboLink>(c.trigger, "overlay-1", "", 1, placement, std::make_pair(false, true));
        trigger->addCallToAction(CTATriggerOnStart, c.action);
        links.push_back(trigger);
    }
    const std::vector<std::pair<const char*, augmentations::CallToActionPtr>> fullscreenTriggers = {
        {"t-fullscreen", std::make_shared<ActionFullscreen>("A", false)},
        {"t-fullscreen-cancel", std::make_shared<ActionFullscreenCancel>("A")}};
    for (const auto& [id, action] : fullscreenTriggers) {
        auto trigger = std::make_shared<NimboLink>(id, "overlay-1", "", 1, placement, std::make_pair(false, true));
        trigger->addCallToAction(CTATriggerOnStart, action);
        links.push_back(trigger);
    }
    {
        NimboStore writer(std::make_shared<FileResourceStore>(disk / "stored"), true);
        writer.add(std::make_shared<Nimbo>("nimbo-s", "p", "world-s", "1", links, 1, 1, std::nullopt));
    }
    NimboStore reader(std::make_shared<FileResourceStore>(disk / "stored"), false);
    const NimboPtr stored = reader.get("nimbo-s");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->links.size(), links.size());
    nimbos.add(stored);

    source->script.assign(1000, {std::make_shared<ScriptedModel>("world-s")});
    feed(FlatFrame(126, 128, 128), 1);
    onGL([&] {
        for (int i = 0; i < 3; ++i)
            tracker->updateState();
    });
    auto slots = tracker->slotsForTesting();
    auto state = [&](const std::string& id) {
        auto& slot = slots.at(id);
        return std::string(slot->isActive() ? "on" : "off") + "/" + std::to_string(slot->getPlayState()) +
               (slot->isLoadRequested() ? "/asked" : "") + (slot->getAugmentation() ? "/loaded" : "");
    };
    ASSERT_EQ(slots.size(), 4u + cases.size() + fullscreenTriggers.size());
    EXPECT_EQ(state("A"), "on/1/loaded");
    for (const Case& c : cases) {
        tracker->eventQueue().postEvent(
            new augmentations::AugmentationEvents::AugmentationAction("test", start(c.trigger)));
        onGL([&] {
            for (int i = 0; i < 4; ++i)
                tracker->updateState();
        });
        EXPECT_EQ(state(c.slot), c.expected) << c.trigger;
        // A running trigger keeps the links it starts loaded ahead; once it has fired it is stopped.
        tracker->eventQueue().postEvent(
            new augmentations::AugmentationEvents::AugmentationAction("test", std::make_shared<ActionStopLink>(c.trigger)));
        onGL([&] { tracker->updateState(); });
    }
    EXPECT_EQ(hostActions.seen,
              (std::vector<std::string>{"url https://example.invalid/page", "pane https://example.invalid/pane"}));
    // A's stored timed action starts D 2.5 s after A started.
    EXPECT_EQ(state("D").substr(0, 3), "off");
    for (int step = 0; step < 6; ++step) {
        clock->advance(0.5);
        onGL([&] { tracker->updateState(); });
    }
    onGL([&] {
        tracker->updateState();
        tracker->updateState();
    });
    EXPECT_EQ(state("D"), "on/1/loaded");

    tracker->setCameraAttachment(8, 6, 48, 36, 0, 0);
    tracker->eventQueue().postEvent(
        new augmentations::AugmentationEvents::AugmentationAction("test", start("t-fullscreen")));
    onGL([&] {
        for (int i = 0; i < 4; ++i)
            tracker->updateState();
    });
    EXPECT_EQ(tracker->getState(), Tracker::AttachedToCamera) << "the stored full-screen action attaches A";
    tracker->eventQueue().postEvent(
        new augmentations::AugmentationEvents::AugmentationAction("test", start("t-fullscreen-cancel")));
    for (int step = 0; step < 4; ++step) {
        onGL([&] { tracker->updateState(); });
        clock->advance(0.25);
    }
    onGL([&] { tracker->updateState(); });
    EXPECT_NE(tracker->getState(), Tracker::AttachedToCamera) << "the stored cancel fades it out";
    platform::Clock::setCurrent(nullptr);
}

// Content as a hostile or broken service could send it, and the tracker and stores driven by 5,000 random call
// sequences over it: links attached to each other in a cycle or to a link that is not there, anchor points of the
// wrong count or not finite, overlays unknown or with broken data, a nimbo outside the tracked partition, records
// replaced and removed while tracked, stop, start and clean-up at any point. Nothing crashes, every failure is
// logged, and the tracker ends consistent with everything destroyed on the GL thread.
TEST_F(TrackerTest, HostileContentAndRandomCallSequences) {
    using namespace augmentations::CTA;
    testsupport::LogCapture log(vision::lumoraLogger, vision::LOG_WARNING);
    const LinkPlacement square{{Vector3d(-1, 1, 0), Vector3d(1, 1, 0), Vector3d(-1, -1, 0)}, false, std::nullopt};
    const auto attached = [&](const char* target) {
        LinkPlacement p = square;
        p.attachment = LinkAttachment{target, Vector3d(0, 0, 0), AttachmentAspectFit};
        return p;
    };
    LinkPlacement twoPoints{{Vector3d(0, 0, 0), Vector3d(1, 0, 0)}, false, std::nullopt};
    LinkPlacement notFinite{{Vector3d(0, std::nan(""), 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0)}, false, std::nullopt};
    overlays.add(std::make_shared<Overlay>("broken", "1", AugmentationTypeImage, "u", "", false, false, true));
    const std::vector<uint8_t> garbage{0x1f, 0x8b, 0, 1, 2, 3};
    overlays.insertData("broken", "1", garbage.data(), garbage.size(), true); // not a tar archive
    factory->failures["broken-link"] = 1; // what the factory makes of data it cannot read

    // The hostile nimbo of world-h (partition p, as nimbo-1's world-1): each kind of bad link beside a good one.
    const auto hostileNimbo = [&](const std::string& revision) {
        const auto link = [](const char* id, const char* overlay, LinkPlacement placement) {
            return std::make_shared<NimboLink>(id, overlay, "", 1, placement, std::make_pair(false, false));
        };
        auto good = link("good", "overlay-1", square);
        good->addCallToAction(CTATriggerOnDraw, std::make_shared<ActionStartLink>("cycle-a"));
        return std::make_shared<Nimbo>(
            "nimbo-h", "p", "world-h", revision,
            std::vector<NimboLinkPtr>{good, link("cycle-a", "overlay-1", attached("cycle-b")),
                                      link("cycle-b", "overlay-1", attached("cycle-a")),
                                      link("self", "overlay-1", attached("self")),
                                      link("dangling", "overlay-1", attached("nowhere")),
                                      link("two-points", "overlay-1", twoPoints),
                                      link("not-finite", "overlay-1", notFinite),
                                      link("unknown-overlay", "no-such-overlay", square),
                                      link("broken-link", "broken", square)},
            1, 1, std::nullopt);
    };
    nimbos.add(hostileNimbo("1"));
    // World-q's nimbo lies in another partition: once world-1 or world-h is tracked, world-q is not started.
    nimbos.add(std::make_shared<Nimbo>("nimbo-q", "q", "world-q", "1",
                                       std::vector<NimboLinkPtr>{std::make_shared<NimboLink>(
                                           "q-link", "overlay-1", "", 1, square, std::make_pair(false, false))},
                                       1, 1, std::nullopt));
    const std::vector<std::shared_ptr<ScriptedModel>> models = {
        picture, std::make_shared<ScriptedModel>("world-h"), std::make_shared<ScriptedModel>("world-q"),
        std::make_shared<ScriptedModel>("world-unknown")};

    // First, the partition rule on its own: world-1 then world-q in view.
    source->script = {{picture}, {picture, models[2]}, {picture, models[2]}};
    const FlatFrame camera(126, 128, 128);
    for (int i = 0; i < 3; ++i) {
        feed(camera, 1);
        onGL([&] { tracker->updateState(); });
    }
    EXPECT_EQ(tracker->getTrackedNimboIds(), (std::vector<std::string>{"nimbo-1", ""}))
        << "world-q's nimbo is outside the active partition";
    EXPECT_TRUE(log.contains("world-q")) << "the nimbo that could not be started is logged";

    std::mt19937 random(29);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    int errors = 0, sequences = 0, calls = 0;
    const char* linkIds[] = {"good", "cycle-a", "self", "broken-link", "link-1", "q-link", "missing"};
    onGL([&] { tracker->setupGLCamera(64, 48, 64, 48, 3); });
    // The time is the test's own, moved on before each call by a step of up to 3 s drawn from a generator of its
    // own (the calls drawn stay the same): fades (1.5 s) and load retries (5 s) come at the same
    // calls however loaded the machine is.
    platform::Clock::setCurrent(clock);
    std::mt19937 clockSteps(31);
    for (; sequences < 5000; ++sequences) {
        const int length = 1 + pick(6);
        for (int c = 0; c < length; ++c, ++calls) {
            clock->advance(static_cast<double>(clockSteps() % 100) * 0.03);
            // Store writes are durable (and slow), so they are drawn less often than the tracker's calls.
            static const int kinds[37] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 4, 4, 4, 5, 5, 6, 6, 6, 6, 6, 6, 10, 10, 10};
            const int draw = pick(120);
            try {
                switch (draw >= 117 ? 7 + (draw - 117) : kinds[draw % 37]) {
                case 0: { // the camera sees some of the worlds
                    std::vector<std::shared_ptr<ScriptedModel>> inView;
                    for (const auto& model : models)
                        if (pick(2))
                            inView.push_back(model);
                    {
                        std::lock_guard lock(source->mutex);
                        source->script.resize(source->frame + 1, inView);
                        source->script[source->frame] = inView;
                    }
                    feed(camera, 1);
                    break;
                }
                case 1:
                case 2:
                    onGL([&] {
                        graphics::render::testing::OffscreenTarget target(64, 48);
                        tracker->updateState();
                        tracker->draw(pick(3) - 1);
                    });
                    break;
                case 3:
                    tracker->stopTracking();
                    break;
                case 4:
                    tracker->startTracking();
                    break;
                case 5:
                    tracker->cleanUpAugmentationsIfNoActiveModel();
                    break;
                case 6: { // an action naming any link, or none
                    const std::string id = linkIds[pick(7)];
                    augmentations::CallToActionPtr actions[] = {
                        std::make_shared<ActionStartLink>(id), std::make_shared<ActionStopLink>(id),
                        std::make_shared<ActionPauseLink>(id), std::make_shared<ActionDeleteLink>(id),
                        std::make_shared<ActionLoadLink>(id), std::make_shared<ActionCustom>(id, "x"),
                        std::make_shared<ActionRandom>(std::vector<augmentations::CallToActionPtr>{}), nullptr};
                    tracker->eventQueue().postEvent(
                        new augmentations::AugmentationEvents::AugmentationAction(id, actions[pick(8)]));
                    break;
                }
                case 7: // a newer revision of the hostile nimbo while it may be tracked
                    nimbos.add(hostileNimbo(std::to_string(2 + calls)));
                    break;
                case 8: // removed while it may be tracked, and stored again
                    nimbos.remove(pick(2) ? "nimbo-h" : "nimbo-q");
                    break;
                case 9: // a nimbo whose link id another nimbo holds is refused
                    nimbos.add(std::make_shared<Nimbo>(
                        "nimbo-thief", "p", "world-t", "1",
                        std::vector<NimboLinkPtr>{std::make_shared<NimboLink>("link-1", "overlay-1", "", 1, square,
                                                                              std::make_pair(false, false))},
                        1, 1, std::nullopt));
                    break;
                case 10:
                    (void)tracker->getTrackedNimboIds();
                    (void)tracker->isRunning();
                    break;
                }
            } catch (const std::invalid_argument&) {
                ++errors; // refused records: the caller is told
            }
            if (pick(200) == 0 && !nimbos.get("nimbo-h"))
                nimbos.add(hostileNimbo(std::to_string(100000 + calls)));
        }
    }
    std::printf("%d sequences, %d calls, %d records refused, %zu warnings and errors logged\n", sequences, calls,
                errors, log.records().size());
    EXPECT_EQ(sequences, 5000);
    EXPECT_GT(errors, 0);
    // Each kind of bad link was reported when its load was tried.
    for (const char* reason : {"Attachment target not on this nimbo", "Incorrect number of anchor points on Link",
                               "Non-finite anchor point on Link"})
        EXPECT_TRUE(log.contains(reason)) << reason;

    tracker->stopTracking();
    tracker->cleanUpAugmentationsIfNoActiveModel();
    onGL([&] {
        tracker->updateState();
        tracker->updateState();
        store->destroyPendingAugmentations();
    });
    EXPECT_TRUE(tracker->getTrackedNimboIds().empty());
    EXPECT_EQ(testsupport::FakeAugmentation::live(), 0);
    platform::Clock::setCurrent(nullptr);
}

// Frames on a capture thread, update and draw on the GL thread, stop, start and clean-up from the main thread, while
// an overlay posts a full-screen cancel from every draw and the picture comes and goes: nothing hangs (a watchdog
// fails the test), every frame is taken, and the tracker stays consistent.
TEST_F(TrackerTest, ThreeThreadsDoNotDeadlock) {
    using namespace augmentations::CTA;
    LinkPlacement placement{{Vector3d(-1, 1, 0), Vector3d(1, 1, 0), Vector3d(-1, -1, 0)}, false, std::nullopt};
    auto link = std::make_shared<NimboLink>("busy", "overlay-1", "", 1, placement, std::make_pair(false, false));
    link->addCallToAction(CTATriggerOnDraw, std::make_shared<ActionFullscreenCancel>("busy"));
    link->addCallToAction(CTATriggerOnDraw, std::make_shared<ActionFullscreen>("busy", false));
    nimbos.add(std::make_shared<Nimbo>("nimbo-3", "p", "world-3", "1", std::vector<NimboLinkPtr>{link}, 1, 1,
                                       std::nullopt));
    auto model = std::make_shared<ScriptedModel>("world-3");
    // In view for 40 frames, out of view for 10, over and over.
    constexpr int Frames = 10000;
    for (int i = 0; i < Frames; ++i)
        source->script.push_back(i % 50 < 40 ? std::vector<std::shared_ptr<ScriptedModel>>{model}
                                             : std::vector<std::shared_ptr<ScriptedModel>>{});
    std::atomic<bool> captureDone{false};
    std::atomic<int> framesIn{0};
    std::atomic<int> drawn{0};
    std::atomic<bool> hung{false};
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!finished && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!finished) {
            hung = true;
            ADD_FAILURE() << "hang: " << framesIn << " frames in, " << drawn << " draws";
            std::_Exit(1); // a hung test must not wait for the CI time-out
        }
    });
    const FlatFrame camera(126, 128, 128);
    std::atomic<int> stops{0};
    std::thread::id glThread;
    onGL([&] { glThread = std::this_thread::get_id(); });
    testsupport::resetGLCallCounts();
    std::thread capture([&] {
        for (int i = 0; i < Frames; ++i) {
            // Each block of frames waits for the other two threads to have been at work meanwhile.
            if (i % 500 == 0) {
                const int draws = drawn, stopped = stops;
                while (!hung && (drawn == draws || stops == stopped))
                    std::this_thread::yield();
            }
            tracker->useImageWithGyro(camera.luma.data(), camera.chroma.data(), 64, 48, 64, 8, i / 30.0, nullptr);
            ++framesIn;
        }
        captureDone = true;
    });
    std::thread graphics([&] {
        while (!captureDone)
            onGL([&] {
                graphics::render::testing::OffscreenTarget target(64, 48);
                tracker->setupGLCamera(64, 48, 64, 48, 3);
                for (int i = 0; i < 20; ++i) {
                    tracker->updateState();
                    tracker->draw(0);
                    tracker->draw(-1);
                    ++drawn;
                }
            });
    });
    while (!captureDone) {
        tracker->stopTracking();
        tracker->cleanUpAugmentationsIfNoActiveModel();
        tracker->startTracking();
        (void)tracker->getTrackedNimboIds();
        ++stops;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    capture.join();
    graphics.join();
    finished = true;
    watchdog.join();
    EXPECT_FALSE(hung);
    // Every GL call of the run (background, overlays, placeholders, their releases) was made on the GL thread.
    const auto calls = testsupport::glCallsByThread();
    ASSERT_EQ(calls.count(glThread), 1u);
    EXPECT_GT(calls.at(glThread), 0u);
    for (const auto& [thread, count] : calls)
        EXPECT_EQ(thread, glThread) << count << " GL calls on another thread";
    EXPECT_EQ(framesIn, Frames);
    EXPECT_GT(drawn, 0);
    EXPECT_GT(stops, 0);
    EXPECT_TRUE(tracker->isRunning());
}

// The host's hooks: detection handlers reach the visual tracker, the detectable worlds come from the world-model
// store (the list handed in is emptied first).
TEST_F(TrackerTest, DetectionHandlersAndDetectableWorlds) {
    struct Server : vision::tracking::ServerDetectionRequestHandler {
        void requestServerDetection(const imageprocessing::ViewF<8>&) override {}
    } server;
    struct Native : vision::tracking::NativeDetectionRequestHandler {
        void requestDetection(const imageprocessing::ViewF<32>&) override {}
        double timeout() override { return 1.0; }
    } native;
    // An empty store recognises nothing.
    struct NoRecognition : ModelRecognition {
        std::shared_ptr<const vision::tracking::VisualTrackingModel>
        createModel(const uint8_t*, uint32_t, const std::shared_ptr<vision::tracking::ModelMetaData>&) override {
            return nullptr;
        }
        std::shared_ptr<RecognitionLookup> add(const std::shared_ptr<const vision::tracking::VisualTrackingModel>&,
                                               bool) override {
            return nullptr;
        }
        void removeModel(const std::shared_ptr<RecognitionLookup>&) override {}
    };
    tracker->setServerDetectionRequestHandler(&server);
    tracker->setDetectionCallback(&native);
    EXPECT_EQ(source->serverHandler, &server);
    EXPECT_EQ(source->nativeHandler, &native);

    std::vector<std::string> worlds{"left over"};
    tracker->getDetectableWorlds(worlds);
    EXPECT_TRUE(worlds.empty()) << "no world-model store";
    WorldModelStore store(std::make_shared<FileResourceStore>(disk / "worldmodels", worldModelItemSuffixes()),
                          std::make_shared<NoRecognition>(), false);
    tracker->setWorldModelStore(&store);
    worlds = {"left over"};
    tracker->getDetectableWorlds(worlds);
    EXPECT_TRUE(worlds.empty()) << "an empty store";
}

// The five core channels, in their order, share one event callback and one output.
TEST(TrackerLogChannels, CallbackAndOutputReachEveryCoreChannel) {
    struct Codes : vision::LoggerEventCallback {
        void onLogEvent(int code, int, const std::string&, const std::string&) override { codes.push_back(code); }
        std::vector<int> codes;
    } codes;
    vision::Logger* channels[] = {&vision::lumoraLogger, &vision::visualTrackingLogger, &vision::graphicsLogger,
                                  &vision::lumoraGraphicsLogger, &vision::augmentationsLogger};
    addLoggerEventCallbackToCoreChannels(&codes, vision::LOG_WARNING);
    for (vision::Logger* channel : channels) {
        channel->log("heard", vision::LOG_ERROR, 7);
        channel->log("too quiet", vision::LOG_DEBUG, 8);
    }
    EXPECT_EQ(codes.codes, (std::vector<int>{7, 7, 7, 7, 7}));
    removeLoggerEventCallbackFromCoreChannels(&codes);
    vision::lumoraLogger.log("after removal", vision::LOG_ERROR, 9);
    EXPECT_EQ(codes.codes.size(), 5u);

    std::ostringstream out;
    setCoreChannelsOutput(out, vision::LOG_WARNING);
    for (vision::Logger* channel : channels)
        channel->log("to the stream", vision::LOG_ERROR, 10);
    vision::graphicsLogger.log("below the level", vision::LOG_DEBUG, 11);
    setCoreChannelsOutput(std::cerr, vision::LOG_WARNING);
    const std::string text = out.str();
    size_t lines = 0;
    for (size_t at = text.find("to the stream"); at != std::string::npos; at = text.find("to the stream", at + 1))
        ++lines;
    EXPECT_EQ(lines, 5u);
    EXPECT_EQ(text.find("below the level"), std::string::npos);
}

// A flat colour picture as a binary PPM (the image overlays read it as they read PNG).
std::vector<uint8_t> flatPpm(uint8_t r, uint8_t g, uint8_t b) {
    const std::string header = "P6\n32 32\n255\n";
    std::vector<uint8_t> bytes(header.begin(), header.end());
    for (int i = 0; i < 32 * 32; ++i)
        bytes.insert(bytes.end(), {r, g, b});
    return bytes;
}

std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A scripted nimbo as content brings it, through the stores and the factory's real kinds: its script starts a
// video asset and an image asset, moves the image across the picture and hears the video's end; a link of a higher
// layer than the script draws over the moved image, and a tap on the moved image reaches the script's tap handler.
TEST_F(TrackerTest, ScriptedNimboFromTheStores) {
    platform::Clock::setCurrent(clock);
    auto realFactory = std::make_shared<augmentations::AugmentationFactoryCommonImpl>(
        std::make_shared<augmentations::AugmentationAudioFactory>(), nullptr, nullptr);
    AugmentationStore realStore(&overlays, &downloads, realFactory);
    YCCBackgroundDrawingManager realBackground(64, 48);
    ScriptedSource* realSource = nullptr;
    auto scripted = std::make_unique<Tracker>(vision::tracking::Camera{60, 60, 31.5, 23.5}, &nimbos, &realStore,
                                              &realBackground, [&](LumoraDetectionManager& manager) {
                                                  auto made = std::make_unique<ScriptedSource>();
                                                  made->manager = &manager;
                                                  realSource = made.get();
                                                  return made;
                                              });
    const std::string script = R"(
        var clip, card, moved = false;
        on("start", function () {
            clip = new Asset("clip");
            clip.on("end", function () { log("clip ended"); });
            clip.start();
            card = new Asset("card");
            card.on("load", function () { log("card loaded"); });
            card.on("tap", function () { log("card tapped"); });
            card.start();
        });
        on("tick", function () {
            if (moved || !card.anchors || card.anchors.length != 3)
                return;
            card.anchors = card.anchors.map(function (p) { return {x: p.x + 2.5, y: p.y, z: p.z}; });
            moved = true;
            log("card moved");
        });
    )";
    const auto store = [&](const char* id, int type, bool loops, const std::vector<uint8_t>& data) {
        overlays.add(std::make_shared<Overlay>(id, "1", type, "u", "", loops, false, true));
        overlays.insertData(id, "1", data.data(), data.size(), false);
    };
    store("script-ov", AugmentationTypeJavascript, false, std::vector<uint8_t>(script.begin(), script.end()));
    store("clip-ov", AugmentationTypeVideo, false, fileBytes(std::string(LUMORA_MEDIA_FIXTURES_DIR) + "/odd-size.mkv"));
    ASSERT_GT(fileBytes(std::string(LUMORA_MEDIA_FIXTURES_DIR) + "/odd-size.mkv").size(), 100u);
    store("card-ov", AugmentationTypeImage, false, flatPpm(0, 0, 255));
    store("top-ov", AugmentationTypeImage, false, flatPpm(255, 255, 0));
    // At the scripted pose (4 units ahead, 15 pixels a unit) x from -2 to -0.5 is the view's left, the card moves
    // 2.5 to the right, where the top link covers part of it.
    const auto quad = [](double x0, double x1, double y0, double y1) {
        return LinkPlacement{{Vector3d(x0, y0, 0), Vector3d(x1, y0, 0), Vector3d(x0, y1, 0)}, false, std::nullopt};
    };
    const auto link = [](const char* id, const char* overlay, const char* asset, int layer, LinkPlacement placement) {
        return std::make_shared<NimboLink>(id, overlay, asset, layer, placement, std::make_pair(false, false));
    };
    {
        NimboStore writer(std::make_shared<FileResourceStore>(disk / "scripted"), true);
        writer.add(std::make_shared<Nimbo>(
            "nimbo-js", "p", "world-js", "1",
            std::vector<NimboLinkPtr>{link("js", "script-ov", "", 1, quad(-2, 2, -1, 1)),
                                      link("clip", "clip-ov", "clip", 1, quad(-2, -0.5, -1, 0)),
                                      link("card", "card-ov", "card", 1, quad(-2, -0.5, 0, 1)),
                                      link("top", "top-ov", "", 5, quad(1.25, 2.5, 0, 1))},
            1, 1, std::nullopt));
    }
    NimboStore reader(std::make_shared<FileResourceStore>(disk / "scripted"), false);
    ASSERT_TRUE(reader.get("nimbo-js"));
    nimbos.add(reader.get("nimbo-js"));

    testsupport::LogCapture scriptLog(vision::augmentationsLogger);
    realSource->script.assign(10, {std::make_shared<ScriptedModel>("world-js")});
    std::thread capture([&] {
        const FlatFrame camera(126, 128, 128);
        scripted->useImageWithGyro(camera.luma.data(), camera.chroma.data(), 64, 48, 64, 8, 0, nullptr);
    });
    capture.join();
    std::array<int, 4> cardPixel{}, overlapPixel{}, oldCardPixel{};
    bool ended = false, tappedBeside = false, tappedOn = false;
    onGL([&] {
        graphics::render::testing::OffscreenTarget target(64, 48);
        scripted->setupGLCamera(64, 48, 64, 48, 3);
        // Frames until the script has moved the card and heard the end of the clip (one second long), each given a
        // little real time for the decoder thread; a slow machine only takes more frames.
        // A bound in real time too, so that a very slow build (a sanitizer's) fails instead of hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int frame = 0; frame < 3000 && !(ended && scriptLog.contains("card moved")) &&
                            std::chrono::steady_clock::now() < deadline;
             ++frame) {
            clock->advance(1.0 / 30);
            scripted->updateState();
            target.clear();
            scripted->draw(0);
            ended = scriptLog.contains("clip ended");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        scripted->updateState();
        target.clear();
        scripted->draw(0);
        // GL rows count from the bottom; the projection puts the camera's first row at the top.
        cardPixel = target.pixel(31 + 15, 48 - 1 - (23 + 3));   // the moved card, below the top link
        overlapPixel = target.pixel(31 + 22, 48 - 1 - (23 + 12)); // card and top link both
        oldCardPixel = target.pixel(31 - 20, 48 - 1 - (23 + 8)); // where the card was
        // Taps in camera pixels, first row at the top: below every link, then on the moved card. Asset events
        // reach the script in its next update.
        const auto tapThenUpdate = [&](int x, int y) {
            scripted->processTap(x, y);
            clock->advance(1.0 / 30);
            scripted->updateState();
            return scriptLog.contains("card tapped");
        };
        tappedBeside = tapThenUpdate(31, 44);
        tappedOn = tapThenUpdate(31 + 15, 23 + 3);
        scripted->stopTracking();
        scripted->updateState();
        scripted->updateState();
        realStore.destroyPendingAugmentations();
        realBackground.cleanUpGL();
    });
    std::printf("moved card %d %d %d, under the top link %d %d %d, where the card was %d %d %d\n", cardPixel[0],
                cardPixel[1], cardPixel[2], overlapPixel[0], overlapPixel[1], overlapPixel[2], oldCardPixel[0],
                oldCardPixel[1], oldCardPixel[2]);
    for (const auto& record : scriptLog.records())
        if (record.code == 0)
            std::printf("script: %s\n", record.message.c_str());
    EXPECT_TRUE(scriptLog.contains("card loaded"));
    EXPECT_TRUE(scriptLog.contains("card moved"));
    EXPECT_TRUE(ended) << "the script heard the clip's end";
    EXPECT_FALSE(tappedBeside) << "a tap below every link reaches no handler";
    EXPECT_TRUE(tappedOn) << "a tap on the moved card reaches the script's tap handler";
    EXPECT_GT(cardPixel[2], 200) << "the card, moved right, is blue there";
    EXPECT_LT(cardPixel[0], 60);
    EXPECT_GT(overlapPixel[0], 200) << "the higher layer's yellow covers the card";
    EXPECT_GT(overlapPixel[1], 200);
    EXPECT_LT(overlapPixel[2], 60);
    EXPECT_LT(oldCardPixel[2], 200) << "nothing blue is left where the card started";
    scripted.reset();
    platform::Clock::setCurrent(nullptr);
}

// The stores of a tracker that has no content, on a disk of its own.
struct EmptyContent {
    TempDirectory disk;
    NimboStore nimbos{std::make_shared<FileResourceStore>(disk / "nimbos"), false};
    OverlayStore overlays{std::make_shared<FileResourceStore>(disk / "overlays"), disk / "data", false};
    struct NullDownloads : DownloadCallback {
        void onDownloadEvent(DownloadEvent* event) override { delete event; }
    } downloads;
    AugmentationStore store{&overlays, &downloads, std::make_shared<FakeAugmentationFactory>()};
};

TEST(TrackerWithEngine, FramesOfAnEmptyDatabaseTrackNothing) {
    EmptyContent content;
    YCCBackgroundDrawingManager background(64, 48);
    vision::tracking::VisualTrackingModelDatabase database;
    vision::tracking::VisualTrackerOptions options;
    options.detectionWait = std::chrono::nanoseconds(-1);
    const vision::tracking::Camera camera{60, 60, 31.5, 23.5};
    Tracker tracker(camera, &content.nimbos, &content.store, &background, [&](LumoraDetectionManager& manager) {
        return std::make_unique<EngineVisualTracker>(camera, &database, manager, nullptr, options);
    });
    EventLog events;
    tracker.addTrackerCallback(&events);
    const FlatFrame frame(100, 128, 128);
    for (int i = 0; i < 5; ++i)
        tracker.useImageWithGyro(frame.luma.data(), frame.chroma.data(), 64, 48, 64, 8, i / 30.0, nullptr);
    tracker.updateState();
    EXPECT_EQ(events.take(), (std::vector<std::string>{"GLViewsRequiredEvent"}));
    EXPECT_TRUE(tracker.getTrackedNimboIds().empty());
    EXPECT_FALSE(tracker.draw(0)) << "no tracked picture: no camera image either";
}

TEST(TrackerProjection, MatchesTheCameraIntrinsics) {
    EmptyContent content;
    YCCBackgroundDrawingManager background(640, 480);
    Tracker tracker({600, 600, 319.5, 239.5}, &content.nimbos, &content.store, &background,
                    [](LumoraDetectionManager&) { return std::make_unique<ScriptedSource>(); });
    tracker.setupGLCamera(640, 480, 640, 480, 3);
    const auto& p = tracker.projection();
    // The principal point is the frame's centre: no shift of the view.
    const double expected[4][4] = {{1.875, 0, 0, 0},
                                   {0, -2.5, 0, 0},
                                   {0, 0, 1.0004000800160031, -0.020004000800160033},
                                   {0, 0, 1, 0}};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(p(i, j), expected[i][j], 1e-12) << i << "," << j;
}

// A point the camera sees at pixel (u, v) is drawn on that pixel's centre,
// (u + 0.5, v + 0.5) from the view's top left corner, for a principal point
// off the frame's centre too: overlays sit on the picture, not half a pixel
// up and to the left of it.
TEST(TrackerProjection, DrawsACameraPixelOnItsCentre) {
    EmptyContent content;
    YCCBackgroundDrawingManager background(640, 480);
    const double fx = 600, fy = 610, cx = 310.25, cy = 247.75;
    Tracker tracker({fx, fy, cx, cy}, &content.nimbos, &content.store, &background,
                    [](LumoraDetectionManager&) { return std::make_unique<ScriptedSource>(); });
    tracker.setupGLCamera(640, 480, 640, 480, 3);
    const auto& p = tracker.projection();
    const double pixels[][2] = {{0, 0}, {639, 479}, {319.5, 239.5}, {100, 50}, {cx, cy}, {600.25, 12.75}};
    for (const auto& pixel : pixels) {
        SCOPED_TRACE(::testing::Message() << "pixel " << pixel[0] << ", " << pixel[1]);
        const double z = 2.0;
        const double point[4] = {(pixel[0] - cx) / fx * z, (pixel[1] - cy) / fy * z, z, 1};
        double clip[4] = {0, 0, 0, 0};
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                clip[i] += p(i, j) * point[j];
        const double x = (clip[0] / clip[3] + 1) / 2 * 640, yFromTop = (1 - clip[1] / clip[3]) / 2 * 480;
        EXPECT_NEAR(x, pixel[0] + 0.5, 1e-9);
        EXPECT_NEAR(yFromTop, pixel[1] + 0.5, 1e-9);
    }
}

} // namespace
} // namespace orvanta::lumora
