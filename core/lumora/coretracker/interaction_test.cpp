// What a person does with the augmented view, driven through the core tracker with scripted recognition on the
// manual clock: a nimbo detached when its picture is lost and flown back, an overlay flown onto the camera and
// faded off it, taps and gestures on drawn overlays, and a fixed placement on a trained picture.

#include "core/lumora/coretracker/tracker.h"

#include "core/augmentations/augmentationmovable.h"
#include "core/augmentations/media/animationvideoloader.h"
#include "core/lumora/drawing/augmentationstore.h"
#include "core/lumora/drawing/yccbackgrounddrawing.h"
#include "core/lumora/testsupport/fakeaugmentation.h"
#include "core/lumora/testsupport/scriptedvisualtracker.h"
#include "core/lumora/testsupport/tempdirectory.h"
#include "core/lumora/worldmodel/nimbostore.h"
#include "core/lumora/worldmodel/overlaystore.h"
#include "core/lumora/worldmodel/resourcestore.h"
#include "core/lumora/worldmodel/worldmodelstore.h"
#include "platform/foundation/clock.h"
#include "platform/gl/testsupport/gltestsupport.h"
#include "vision/graphics/render/rendertestsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <numbers>
#include <typeinfo>

namespace orvanta::lumora {
namespace {

using augmentations::SE3d;
using augmentations::Vector3d;
using testsupport::ScriptedModel;
using testsupport::ScriptedSource;
using testsupport::TempDirectory;

// Drives the tracker frame by frame and compares its events, state and nimbo poses with values
// worked out beforehand. A test fills source->script with what recognition will see, calls frame()
// to deliver a camera image, then runs updateState on the GL thread so that the tracker acts on
// it. Flights and fades progress only as the test advances the manual clock. EventLog gathers
// event names under a lock, and take() empties it, so a comparison covers just what was sent since
// the previous take(). QuadFactory supplies the overlays, which can be hit by a ray and record
// their touches and the pose they were drawn at.
struct EventLog : TrackerCallback {
    void onTrackerEvent(const TrackerEvent& event) override {
        std::lock_guard lock(mutex);
        // The run-time type name is compiler-specific and may carry namespaces and length digits,
        // so it is searched for a known kind instead of being compared whole. An event of an
        // unlisted kind keeps its raw name, which then makes an exact comparison in a test fail
        // instead of passing unnoticed.
        std::string name = typeid(event).name();
        // The first match wins, so a kind that contains another must stand before it:
        // AnyNimboStarted contains NimboStarted and would be logged under the shorter name if the
        // two were swapped.
        for (const char* kind :
             {"TrackingAnythingStarted", "TrackingAnythingFinished", "WorldFoundEvent", "WorldDroppedEvent",
              "AnyNimboStarted", "NimboStarted", "EveryNimboFinished", "GLViewsRequiredEvent", "NimboStateChangeEvent",
              "StartedDetachingNimbo", "FinishedDetachingNimbo", "StartedReattachingNimbo", "FinishedReattachingNimbo",
              "FinishedAttachingAugmentationToCameraEvent", "StartedDetatchingAugmentationFromCameraEvent"})
            if (name.find(kind) != std::string::npos) {
                name = kind;
                break;
            }
        // These two kinds are left out so that the expected lists in the tests need not say when
        // they occur.
        if (name != "NimboStateChangeEvent" && name != "GLViewsRequiredEvent")
            names.push_back(name);
    }
    // Moves the names out and leaves an empty list under one lock, so no event can fall between
    // reading and clearing.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(names, {});
    }
    std::mutex mutex;
    std::vector<std::string> names;
};

// A fake overlay that is hit where its quad is, and remembers the touches it handled and the pose it was drawn at.
class QuadOverlay : public testsupport::FakeAugmentation {
public:
    using FakeAugmentation::FakeAugmentation;
    std::vector<std::string> touches;
    SE3d lastPose;

protected:
    bool intersect(const augmentations::TouchEventBase& touch, double* distance) override {
        // Without four corners there is no quad to test, so the touch counts as a miss.
        if (m_anchorPoints.size() != 4)
            return false;
        augmentations::AnchorQuad quad;
        // Three corners define the quad. The corners run around it, so the neighbours of corner 0
        // are 1 and 3, and corner 2, opposite it, follows from them.
        quad.set(m_anchorPoints[0], m_anchorPoints[1], m_anchorPoints[3]);
        return quad.intersect(touch.m_rayOrigin, touch.m_rayDirection, distance);
    }
    void onTouch(const augmentations::TouchEventBase& touch, double) override {
        std::string name = typeid(touch).name();
        // DoubleTap has to come before Tap, which it contains; otherwise a double tap would be
        // recorded as a tap.
        for (const char* kind : {"DoubleTap", "Tap", "Touch", "Swipe", "Pinch", "Rotate"})
            if (name.find(kind) != std::string::npos) {
                name = kind;
                break;
            }
        touches.push_back(name);
    }
    void onDraw(const SE3d& pose, const augmentations::Matrix4d& projection, double opacity) override {
        // Kept before the base class draws, so a test can compare the pose that reached the
        // overlay with the one the tracker reports.
        lastPose = pose;
        FakeAugmentation::onDraw(pose, projection, opacity);
    }
};

// Makes quad overlays, wrapped in the movable augmentation for movable links as the product's factory does.
class QuadFactory : public testsupport::FakeAugmentationFactory {
public:
    // Builds the overlay from the link's metadata alone; the string argument is ignored. Ownership
    // goes to the caller, while made keeps a plain pointer for the tests.
    std::unique_ptr<augmentations::Augmentation> loadAugmentation(const augmentations::AugmentationMetaDataProvider& p,
                                                                  const std::string&,
                                                                  augmentations::AugmentationEventQueue* q) override {
        auto overlay = std::make_unique<QuadOverlay>(p.getLinkId());
        p.configure(*overlay);
        overlay->m_eventQueue = q;
        std::lock_guard lock(mutex);
        // Recorded before the overlay may be moved into the wrapper, so for a movable link the map
        // still gives the inner QuadOverlay, the object that records touches. Loading the same
        // link again replaces the entry.
        made[p.getLinkId()] = overlay.get();
        if (!p.isMovable())
            return overlay;
        // The wrapper takes over the overlay and is configured separately, with its own pointer to
        // the same event queue.
        auto movable = std::make_unique<augmentations::AugmentationMovable>(std::move(overlay));
        p.configureMovable(*movable);
        movable->m_eventQueue = q;
        return movable;
    }
    // Gives null for a link that was never loaded. The pointer is not an owning one and may be
    // used only while the augmentation that was handed out is alive.
    QuadOverlay* overlay(const std::string& link) {
        std::lock_guard lock(mutex);
        return made.count(link) ? made.at(link) : nullptr;
    }
    std::map<std::string, QuadOverlay*> made;
};

// Compares the three translation components and the nine rotation matrix entries by their largest
// absolute difference, so a tolerance of 0 demands exactly equal numbers. If worst is given it is
// raised but never lowered, which lets a loop gather the largest error over many calls; the caller
// has to initialise it.
bool samePose(const SE3d& a, const SE3d& b, double tolerance, double* worst = nullptr) {
    double error = 0;
    for (int i = 0; i < 3; ++i) {
        error = std::max(error, std::abs(a.translation()[i] - b.translation()[i]));
        for (int j = 0; j < 3; ++j)
            error = std::max(error, std::abs(a.rotation().matrix()(i, j) - b.rotation().matrix()(i, j)));
    }
    if (worst)
        *worst = std::max(*worst, error);
    return error <= tolerance;
}

// The rotation is a vector along the axis whose length is the angle in radians: (0, 0, -pi / 4)
// turns by -45 degrees about z.
SE3d rotated(const Vector3d& rotation, const Vector3d& translation) {
    return SE3d(numerics::SO3<double>::exp(rotation), translation);
}

// The picture is 2 x 2 world units at (0, 0, 4) in front of a 64 x 48 camera with f = 60: its quad covers the
// pixels 17..47 across and 9..39 down.
const std::vector<Vector3d> kLinkPoints{Vector3d(-1, 1, 0), Vector3d(1, 1, 0), Vector3d(-1, -1, 0)};
// At distance 4 a world unit spans 60 / 4 = 15 pixels, so the edges one unit from the middle land
// at 32 - 15 = 17 and 32 + 15 = 47 across, and at 24 - 15 = 9 and 24 + 15 = 39 down.
const vision::tracking::Camera kCamera{60, 60, 32, 24};

class InteractionTest : public platform::gl::testing::GLTest {
protected:
    // Declared first, hence destroyed last, after the stores that were given paths inside it.
    TempDirectory disk;
    NimboStore nimbos{std::make_shared<FileResourceStore>(disk / "nimbos"), false};
    OverlayStore overlays{std::make_shared<FileResourceStore>(disk / "overlays"), disk / "data", false};
    struct NullDownloads : DownloadCallback {
        // The callback owns the event it is handed, so it must delete it even though the tests
        // have no interest in downloads.
        void onDownloadEvent(DownloadEvent* event) override { delete event; }
    } downloads;
    std::shared_ptr<QuadFactory> factory = std::make_shared<QuadFactory>();
    std::unique_ptr<AugmentationStore> store;
    std::unique_ptr<YCCBackgroundDrawingManager> background;
    // Holds plain pointers to nimbos, store and background, so these are declared before it and
    // must outlive it.
    std::unique_ptr<Tracker> tracker;
    // Owned by the tracker and valid only as long as the tracker is. Tests change its script and
    // pose between frames.
    ScriptedSource* source = nullptr;
    EventLog events;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(5000.0);
    // Its id is the world that addNimbo puts its nimbos on, which is what links a recognised
    // picture to a nimbo.
    std::shared_ptr<ScriptedModel> picture = std::make_shared<ScriptedModel>("world-1");
    // One luma byte per pixel, and chroma at half the resolution both ways with two bytes per
    // sample: 32 x 24 x 2 = 64 x 24 bytes. Chroma 128 is neutral, so the camera image is a plain
    // mid grey.
    std::vector<uint8_t> luma = std::vector<uint8_t>(64 * 48, 120), chroma = std::vector<uint8_t>(64 * 24, 128);
    double frameTime = 0;

    void SetUp() override {
        GLTest::SetUp();
        // The base class may have skipped or failed the test. Nothing is built then, and TearDown,
        // which still runs, finds tracker null.
        if (IsSkipped() || HasFatalFailure())
            return;
        // Installed before the tracker is built, so that time read from here on is under the
        // test's control.
        platform::Clock::setCurrent(clock);
        store = std::make_unique<AugmentationStore>(&overlays, &downloads, factory);
        background = std::make_unique<YCCBackgroundDrawingManager>(64, 48);
        tracker = std::make_unique<Tracker>(kCamera, &nimbos, store.get(), background.get(),
                                            [&](LumoraDetectionManager& manager) {
                                                auto scripted = std::make_unique<ScriptedSource>();
                                                scripted->manager = &manager;
                                                // The plain pointer is taken before ownership passes
                                                // to the tracker with the return.
                                                source = scripted.get();
                                                return scripted;
                                            });
        tracker->addTrackerCallback(&events);
        overlays.add(std::make_shared<Overlay>("overlay-1", "1", AugmentationTypeImage, "u", "", false, false, true));
        // One byte is enough, because QuadFactory does not look at the content.
        overlays.insertData("overlay-1", "1", reinterpret_cast<const uint8_t*>("x"), 1, false);
        // Both sizes are 64 x 48, so the tests can give touch positions in camera pixels.
        onGL([&] { tracker->setupGLCamera(64, 48, 64, 48, 3); });
    }
    void TearDown() override {
        if (tracker) {
            // GL resources have to be released on the GL thread. The update after stopTracking
            // lets the stop take effect before the store destroys the augmentations that are
            // waiting for it.
            onGL([&] {
                tracker->stopTracking();
                tracker->updateState();
                store->destroyPendingAugmentations();
                background->cleanUpGL();
            });
            // Done by hand because events is declared after tracker and would otherwise be
            // destroyed first, while the tracker still has it registered as a callback.
            tracker.reset();
        }
        // The current clock is global, so it is put back for whatever runs next in this process.
        platform::Clock::setCurrent(nullptr);
    }
    // Stores a nimbo on world-1 with a single link that shows overlay-1 at kLinkPoints. The
    // viewport names the link whose corners define the detached pose; without a viewport the nimbo
    // cannot be detached.
    NimboLinkPtr addNimbo(const std::string& id, std::optional<std::string> viewport, bool movable = false) {
        auto link = std::make_shared<NimboLink>("link-1", "overlay-1", "", 1,
                                                LinkPlacement{kLinkPoints, false, std::nullopt},
                                                std::make_pair(false, false));
        link->movable = movable;
        nimbos.add(std::make_shared<Nimbo>(id, "p", "world-1", "1", std::vector<NimboLinkPtr>{link}, 1, 1,
                                           std::move(viewport)));
        return link;
    }
    // One camera frame on the capture thread, then the clock moves on by a 30th of a second.
    void frame() {
        // A separate thread stands for the camera's, and joining it at once keeps the order fixed:
        // the image has been handed over when frame() returns. Its effects are seen after a later
        // updateState on the GL thread.
        std::thread capture([&] {
            tracker->useImageWithGyro(luma.data(), chroma.data(), 64, 48, 64, 8, frameTime, nullptr);
        });
        capture.join();
        // Only the timestamp passed with the next image moves here. The manual clock stays where
        // it is, so a test that needs time to pass calls clock->advance itself.
        frameTime += 1 / 30.0;
    }
    // Updates until the overlay of link-1 is loaded and started.
    augmentations::Augmentation* waitForOverlay(const std::string& link = "link-1") {
        // Sleeps in real time because loading does not depend on the manual clock: at most 200
        // rounds of 2 ms, about 0.4 s plus the updates, then null. The updates can send events, so
        // tests usually call events.take() afterwards.
        for (int i = 0; i < 200; ++i) {
            onGL([&] { tracker->updateState(); });
            const auto slots = tracker->slotsForTesting();
            // A slot can exist before its augmentation does, and an augmentation before it is
            // started, so the three are checked in this order.
            if (slots.count(link) && slots.at(link)->getAugmentation() && slots.at(link)->getAugmentation()->isStarted())
                return slots.at(link)->getAugmentation().get();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return nullptr;
    }
    // Expects exactly one tracked nimbo. With none it records a failure and returns the identity
    // pose, so the test carries on without reading an empty list.
    SE3d nimboPose() {
        const auto poses = tracker->nimboPosesForTesting();
        EXPECT_EQ(poses.size(), 1u);
        return poses.empty() ? SE3d() : poses[0].pose;
    }
    // The time base of the flights. Its zero differs from the manual clock's 5000, so only
    // differences between two calls mean anything.
    double now() { return augmentations::nimboTime(); }
};

// ---- detaching

TEST_F(InteractionTest, ALostPictureDetachesTheNimboOnTheNextFrameForHalfASecondStillDrawn) {
    addNimbo("nimbo-1", std::string("link-1"));
    // Centred in the view: 8 + 48 / 2 = 32 and 6 + 36 / 2 = 24. The detached pose expected below
    // is computed from the same numbers.
    tracker->setCameraAttachment(8, 6, 48, 36, 0, 0);
    tracker->setDetachingEnabled(true);
    // One entry is used up per frame and a frame past the end sees nothing, so the fourth call of
    // frame() is the one that loses the picture.
    source->script.assign(3, {picture}); // then the picture is gone
    frame();
    ASSERT_TRUE(waitForOverlay());
    frame();
    onGL([&] { tracker->updateState(); });
    frame(); // the last frame with the picture
    onGL([&] { tracker->updateState(); });
    events.take();
    const SE3d tracked = source->pose;
    QuadOverlay* overlay = factory->overlay("link-1");
    ASSERT_NE(overlay, nullptr);
    // Corners in order around the quad, as cameraAttachmentPose is given them. The missing one
    // completes the parallelogram: (1, 1) + (-1, -1) - (-1, 1) = (1, -1).
    const std::vector<Vector3d> corners{kLinkPoints[0], kLinkPoints[1], kLinkPoints[1] + kLinkPoints[2] - kLinkPoints[0],
                                        kLinkPoints[2]};
    const SE3d detached = cameraAttachmentPose(kCamera, corners, ScreenRect{8, 6, 48, 36}, 0);

    // The frame of the loss: nothing is sent, the nimbo stays where it was and the tracker is detached.
    clock->advance(1 / 30.0);
    frame();
    const double lossTime = now();
    onGL([&] {
        tracker->updateState();
        EXPECT_TRUE(tracker->draw(0));
    });
    EXPECT_EQ(events.take(), std::vector<std::string>{"TrackingAnythingFinished"}) << "no detach event yet";
    EXPECT_EQ(tracker->getState(), Tracker::NimboDetached);
    EXPECT_TRUE(samePose(nimboPose(), tracked, 0));

    double startedAt = -1, finishedAt = -1;
    int draws = overlay->draws;
    // Twenty steps last 0.67 s, longer than the flight of half a second, so the last ones also
    // show that the nimbo stays at the detached pose and sends nothing more.
    for (int step = 1; step <= 20; ++step) {
        clock->advance(1 / 30.0);
        frame();
        onGL([&] {
            tracker->updateState();
            EXPECT_TRUE(tracker->draw(0)) << "step " << step;
        });
        // The count has to grow at every step: the overlay may not vanish for even one frame
        // during the flight.
        EXPECT_GT(overlay->draws, draws) << "drawn at step " << step;
        draws = overlay->draws;
        for (const std::string& name : events.take()) {
            if (name == "StartedDetachingNimbo")
                startedAt = now() - lossTime;
            else if (name == "FinishedDetachingNimbo")
                finishedAt = now() - lossTime;
            else
                ADD_FAILURE() << name << " at step " << step;
        }
        // Between the two events the pose must not have arrived yet, which rules out a jump
        // straight to the end.
        if (finishedAt < 0 && startedAt > 0) {
            EXPECT_FALSE(samePose(nimboPose(), detached, 1e-9)) << "on the way at step " << step;
        }
    }
    // The nimbo time counts from its first use, possibly on the system clock: differences carry its rounding.
    EXPECT_NEAR(startedAt, 1 / 30.0, 1e-6) << "the next frame";
    // Fifteen steps of 2/30 make 1 up to rounding, so the 15th or 16th step ends it.
    EXPECT_TRUE(std::abs(finishedAt - 0.5) < 1e-6 || std::abs(finishedAt - 16 / 30.0) < 1e-6) << finishedAt;
    RecordProperty("detach_started_after", std::to_string(startedAt));
    RecordProperty("detach_finished_after", std::to_string(finishedAt));
    EXPECT_TRUE(samePose(nimboPose(), detached, 1e-12));
    EXPECT_TRUE(samePose(overlay->lastPose, detached, 1e-12)) << "drawn at the detached pose";

    // Seen again: the flight back starts on that frame and ends 0.5 s later on the picture.
    source->script.assign(source->frame + 100, {picture});
    clock->advance(1 / 30.0);
    frame();
    onGL([&] { tracker->updateState(); });
    EXPECT_EQ(events.take(), std::vector<std::string>{"StartedReattachingNimbo"});
    const double backFrom = now();
    double backAt = -1;
    for (int step = 1; step <= 20 && backAt < 0; ++step) {
        clock->advance(1 / 30.0);
        frame();
        onGL([&] { tracker->updateState(); });
        // The whole list has to match. If another event came along with this one, backAt would
        // stay -1 and the check after the loop would fail.
        if (events.take() == std::vector<std::string>{"FinishedReattachingNimbo"})
            backAt = now() - backFrom;
    }
    RecordProperty("reattach_finished_after", std::to_string(backAt));
    EXPECT_TRUE(std::abs(backAt - 0.5) < 1e-6 || std::abs(backAt - 16 / 30.0) < 1e-6) << backAt;
    EXPECT_TRUE(samePose(nimboPose(), tracked, 1e-12));

    // Stopped while detached: dropped on the next frame without its picture.
    source->script.resize(source->frame);
    clock->advance(1 / 30.0);
    frame();
    onGL([&] { tracker->updateState(); });
    clock->advance(1 / 30.0);
    frame();
    onGL([&] { tracker->updateState(); });
    // The list is complete: unlike the first loss, this one sends no TrackingAnythingFinished.
    EXPECT_EQ(events.take(), std::vector<std::string>{"StartedDetachingNimbo"});
    tracker->stopDetachedNimbo();
    // The state changes inside the call itself, while the events about the drop wait for the next
    // update.
    EXPECT_EQ(tracker->getState(), Tracker::Tracking);
    clock->advance(1 / 30.0);
    frame();
    onGL([&] { tracker->updateState(); });
    EXPECT_EQ(events.take(), (std::vector<std::string>{"WorldDroppedEvent", "EveryNimboFinished"}));
}

TEST_F(InteractionTest, WithoutDetachingOrAViewportALostPictureDropsItsNimbo) {
    struct Case {
        const char* what;
        bool enabled;
        std::optional<std::string> viewport;
    };
    const Case cases[] = {
        {"detaching disabled", false, std::string("link-1")},
        {"no viewport", true, std::nullopt},
        {"viewport naming no link", true, std::string("link-9")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one tracker and one store, so the previous case's nimbo has to go first.
        // In the first case there is none yet.
        nimbos.remove("nimbo-1");
        addNimbo("nimbo-1", c.viewport);
        tracker->setCameraAttachment(8, 6, 48, 36, 0, 0);
        tracker->setDetachingEnabled(c.enabled);
        // Each case ends with stopTracking, so the next has to start tracking again.
        tracker->startTracking();
        // Two more frames with the picture, counted from the source's current frame number; the
        // third frame() of the case loses it.
        source->script.assign(source->frame + 2, {picture});
        frame();
        ASSERT_TRUE(waitForOverlay());
        events.take();
        frame();
        frame();
        onGL([&] { tracker->updateState(); });
        if (c.viewport && *c.viewport == "link-9") {
            // Detachable, to an identity pose: it detaches rather than drops.
            EXPECT_EQ(tracker->getState(), Tracker::NimboDetached);
            // Stopped before another frame arrives, so StartedDetachingNimbo is never sent and the
            // checks shared by the three cases hold here as well.
            tracker->stopDetachedNimbo();
            onGL([&] { tracker->updateState(); });
        }
        const auto sent = events.take();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "WorldDroppedEvent"), 1);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "StartedDetachingNimbo"), 0);
        EXPECT_EQ(tracker->getState(), Tracker::Tracking);
        tracker->stopTracking();
        onGL([&] { tracker->updateState(); });
        events.take();
    }
}

// The world model removed while its nimbo is tracked: the detach fails and the nimbo is dropped as without
// detaching, with nothing restricted.
TEST_F(InteractionTest, AWorldModelRemovedMeanwhileFailsTheDetach) {
    struct NoRecognition : ModelRecognition {
        std::shared_ptr<const vision::tracking::VisualTrackingModel>
        createModel(const uint8_t*, uint32_t, const std::shared_ptr<vision::tracking::ModelMetaData>&) override {
            // Throws so that a test reaching model creation by mistake would show it.
            throw std::runtime_error("not used");
        }
        std::shared_ptr<RecognitionLookup> add(const std::shared_ptr<const vision::tracking::VisualTrackingModel>&,
                                               bool) override {
            return nullptr;
        }
        void removeModel(const std::shared_ptr<RecognitionLookup>&) override {}
    };
    WorldModelStore worldModels(std::make_shared<FileResourceStore>(disk / "worldmodels"),
                                std::make_shared<NoRecognition>(), false);
    // The other tests set no world model store, and there detaching works without one. With a
    // store set, the nimbo's world has to be found in it.
    tracker->setWorldModelStore(&worldModels); // holds no model of world-1
    addNimbo("nimbo-1", std::string("link-1"));
    tracker->setCameraAttachment(8, 6, 48, 36, 0, 0);
    tracker->setDetachingEnabled(true);
    source->script.assign(2, {picture});
    frame();
    ASSERT_TRUE(waitForOverlay());
    frame();
    onGL([&] { tracker->updateState(); });
    events.take();
    frame();
    onGL([&] { tracker->updateState(); });
    // One update carries both the loss and the drop, and the state is Tracking afterwards, not
    // NimboDetached.
    EXPECT_EQ(events.take(), (std::vector<std::string>{"TrackingAnythingFinished", "WorldDroppedEvent",
                                                       "EveryNimboFinished"}));
    EXPECT_EQ(tracker->getState(), Tracker::Tracking);
}

// ---- attaching to the camera

TEST_F(InteractionTest, TheOneSecondCameraFlightFollowsThePoseInterpolationThereAndBack) {
    // No viewport is given: attaching to the camera, unlike detaching, does not need one.
    addNimbo("nimbo-1", std::nullopt);
    const ScreenRect rect{8, 6, 48, 36};
    tracker->setCameraAttachment(rect.x, rect.y, rect.width, rect.height, 0, 0);
    // Far more frames than the test uses, so the picture stays visible and the nimbo has to follow
    // the flight although its tracked pose is still being reported.
    source->script.assign(1000, {picture});
    frame();
    augmentations::Augmentation* overlay = waitForOverlay();
    ASSERT_TRUE(overlay);
    events.take();
    const SE3d tracked = nimboPose();
    // Held so that it outlives its nimbo's removal at the end of the fade-out.
    auto held = tracker->slotsForTesting().at("link-1")->getAugmentation();
    const SE3d onCamera = cameraAttachmentPose(kCamera, overlay->getAnchorPoints(), rect, 0);

    // The queue takes over the event, which is handled in the next updateState.
    tracker->eventQueue().postEvent(new augmentations::AugmentationEvents::AugmentationAction(
        "link-1", std::make_shared<augmentations::CTA::ActionFullscreen>("link-1", false)));
    // Read before the update that attaches. The clock stands still in between, so this is exactly
    // the time at which the flight starts.
    const double start = now();
    onGL([&] { tracker->updateState(); }); // the action attaches during this update
    EXPECT_EQ(tracker->getState(), Tracker::AttachedToCamera);
    EXPECT_TRUE(overlay->isAttachedToCamera());
    // Changing the rectangle while attached is refused and changes nothing.
    EXPECT_THROW(tracker->setCameraAttachment(0, 0, 10, 10, 0, 0), std::logic_error);

    // Built from the same two poses, start time and duration of one second, then asked for the
    // same instants as the tracker.
    const PoseInterpolator expected(tracked, onCamera, start, 1.0);
    double worst = 0;
    for (double at : {0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0, 1.5}) {
        const double target = start + at;
        // The step is taken from the current time to the target, so rounding errors do not add up
        // over the loop and 1.0 really reaches the end of the flight.
        clock->advance(target - now());
        frame();
        onGL([&] {
            tracker->updateState();
            tracker->draw(0);
        });
        EXPECT_TRUE(samePose(nimboPose(), expected.getPose(now()), 1e-9, &worst)) << "at " << at << " s";
        const auto sent = events.take();
        // The end is announced once, at the step that reaches one second; the step at 1.5 s must
        // stay silent.
        if (at == 1.0)
            EXPECT_EQ(sent, std::vector<std::string>{"FinishedAttachingAugmentationToCameraEvent"});
        else
            EXPECT_EQ(sent, std::vector<std::string>{}) << "at " << at << " s";
    }
    EXPECT_TRUE(samePose(nimboPose(), onCamera, 0)) << "exactly on the camera at the end";
    RecordProperty("flight_worst_error", std::to_string(worst));

    // Back: a double tap fades it out in 0.5 s, the world is dropped, tracking restarts and finds the picture
    // again at its tracked pose.
    onGL([&] { tracker->processDoubleTap(32, 24); });
    // Sent from within processDoubleTap, with no update in between.
    EXPECT_EQ(events.take(), std::vector<std::string>{"StartedDetatchingAugmentationFromCameraEvent"});
    onGL([&] { tracker->processDoubleTap(32, 24); });
    EXPECT_EQ(events.take(), std::vector<std::string>{}) << "a second double tap changes nothing";
    // No frame is delivered during the fade: the clock and updateState alone carry it through,
    // half of it here and the rest in the next step.
    clock->advance(0.25);
    onGL([&] { tracker->updateState(); });
    EXPECT_TRUE(samePose(nimboPose(), onCamera, 0)) << "fading out on the camera";
    EXPECT_EQ(events.take(), std::vector<std::string>{});
    clock->advance(0.25);
    onGL([&] { tracker->updateState(); });
    EXPECT_EQ(events.take(), (std::vector<std::string>{"WorldDroppedEvent", "TrackingAnythingFinished",
                                                       "EveryNimboFinished"}));
    EXPECT_EQ(tracker->getState(), Tracker::Tracking);
    // Readable only because held keeps the augmentation alive after its nimbo was dropped.
    EXPECT_FALSE(held->isAttachedToCamera());
    held.reset();
    frame();
    onGL([&] { tracker->updateState(); });
    EXPECT_TRUE(samePose(nimboPose(), tracked, 0)) << "back on the picture";
}

TEST_F(InteractionTest, AnEmptyRectangleOrABadAttachmentChangesNothing) {
    addNimbo("nimbo-1", std::nullopt);
    // Both calls must throw before storing anything. The fullscreen action further down shows it:
    // had a rectangle been kept, the state would become AttachedToCamera.
    EXPECT_THROW(tracker->setCameraAttachment(0, 0, 0, 36, 0, 0), std::invalid_argument);
    EXPECT_THROW(tracker->setCameraAttachment(0, 0, 48, 36, 45, 0), std::invalid_argument);
    source->script.assign(1000, {picture});
    frame();
    augmentations::Augmentation* overlay = waitForOverlay();
    ASSERT_TRUE(overlay);
    tracker->eventQueue().postEvent(new augmentations::AugmentationEvents::AugmentationAction(
        "link-1", std::make_shared<augmentations::CTA::ActionFullscreen>("link-1", true)));
    onGL([&] { tracker->updateState(); });
    EXPECT_EQ(tracker->getState(), Tracker::Tracking) << "no rectangle was ever set";
    EXPECT_FALSE(overlay->isAttachedToCamera());
}

// ---- touches and gestures

TEST_F(InteractionTest, TapsReachTheOverlayUnderThemOnly) {
    addNimbo("nimbo-1", std::nullopt);
    source->script.assign(1000, {picture});
    frame();
    ASSERT_TRUE(waitForOverlay());
    QuadOverlay* overlay = factory->overlay("link-1");
    struct Case {
        const char* what;
        int x, y;
        bool hit;
    };
    // The picture covers 17..47 by 9..39, so (18, 10) and (46, 38) lie one pixel inside opposite
    // corners, while 49 is two pixels past the right edge.
    const Case cases[] = {
        {"centre", 32, 24, true},     {"near the top-left corner", 18, 10, true},
        {"beside it", 8, 24, false}, {"above it", 32, 4, false},
        {"near the bottom-right corner", 46, 38, true}, {"just right of it", 49, 24, false},
    };
    for (const Case& c : cases) {
        // Emptied for each case, so a miss shows as an empty list and a hit as exactly one tap.
        overlay->touches.clear();
        onGL([&] { tracker->processTap(c.x, c.y); });
        EXPECT_EQ(overlay->touches, c.hit ? std::vector<std::string>{"Tap"} : std::vector<std::string>{}) << c.what;
    }
}

TEST_F(InteractionTest, GesturesMoveScaleAndTurnAMovableOverlayInThePicturesPlane) {
    addNimbo("nimbo-1", std::nullopt, true);
    source->script.assign(1000, {picture});
    frame();
    augmentations::Augmentation* augmentation = waitForOverlay();
    // The link is movable, so the slot holds the wrapper made by QuadFactory and not the
    // QuadOverlay itself.
    auto* movable = dynamic_cast<augmentations::AugmentationMovable*>(augmentation);
    ASSERT_TRUE(movable);
    using augmentations::TouchPhaseBegan;
    using augmentations::TouchPhaseChanged;
    using augmentations::TouchPhaseEnded;
    constexpr double pi = std::numbers::pi;
    const SE3d faceOn = rotated(Vector3d(0, 0, 0), Vector3d(0, 0, 4));
    struct Case {
        const char* what;
        SE3d pose;
        int dragMode;
        std::function<void()> gesture;
        std::vector<Vector3d> expected; // the three anchor points after the gesture
    };
    const std::vector<Case> cases = {
        {"drag 6 px right moves it 0.4 along the plane", faceOn, 1,
         [&] {
             // At distance 4 with f = 60, 6 pixels are 6 * 4 / 60 = 0.4 units, so x goes from -1
             // to -0.6 and from 1 to 1.4. The final phase repeats the position and must add
             // nothing.
             tracker->processSwipe(32, 24, TouchPhaseBegan);
             tracker->processSwipe(38, 24, TouchPhaseChanged);
             tracker->processSwipe(38, 24, TouchPhaseEnded);
         },
         {Vector3d(-0.6, 1, 0), Vector3d(1.4, 1, 0), Vector3d(-0.6, -1, 0)}},
        {"drag on a tilted picture stays in its plane", rotated(Vector3d(0.5, 0, 0), Vector3d(0, 0, 4)), 1,
         [&] {
             tracker->processSwipe(32, 24, TouchPhaseBegan);
             tracker->processSwipe(32, 30, TouchPhaseChanged);
             tracker->processSwipe(32, 30, TouchPhaseEnded);
         },
         {}}, // checked below: every z stays 0
        {"pinch to twice the size along the diagonal", faceOn, 1,
         [&] {
             // Scales count from the start of the gesture and do not multiply up: 2.0 is passed
             // twice, yet the corner (-1, 1) ends at (-2, 2) and not at (-4, 4).
             tracker->processPinch(32, 24, TouchPhaseBegan, pi / 4, 1.0);
             tracker->processPinch(32, 24, TouchPhaseChanged, pi / 4, 2.0);
             tracker->processPinch(32, 24, TouchPhaseEnded, pi / 4, 2.0);
         },
         {Vector3d(-2, 2, 0), Vector3d(2, 2, 0), Vector3d(-2, -2, 0)}},
        {"a pinch angle is measured in the picture's plane", rotated(Vector3d(0, 0, -pi / 4), Vector3d(0, 0, 4)), 1,
         [&] {
             // 0 on the screen is 45 degrees on a picture turned by -45 degrees: both axes scale.
             tracker->processPinch(32, 24, TouchPhaseBegan, 0.0, 1.0);
             tracker->processPinch(32, 24, TouchPhaseChanged, 0.0, 2.0);
             tracker->processPinch(32, 24, TouchPhaseEnded, 0.0, 2.0);
         },
         {Vector3d(-2, 2, 0), Vector3d(2, 2, 0), Vector3d(-2, -2, 0)}},
        {"turn by a quarter", faceOn, 1,
         [&] {
             // A positive angle turns counterclockwise in the picture's plane, (x, y) to (-y, x):
             // the corner (-1, 1) goes to (-1, -1).
             tracker->processRotate(32, 24, TouchPhaseBegan, 0.0);
             tracker->processRotate(32, 24, TouchPhaseChanged, pi / 2);
             tracker->processRotate(32, 24, TouchPhaseEnded, pi / 2);
         },
         {Vector3d(-1, -1, 0), Vector3d(-1, 1, 0), Vector3d(1, -1, 0)}},
        // The picture seen edge-on: the ray through the centre runs parallel to its plane.
        {"drag parallel to the plane is ignored", rotated(Vector3d(pi / 2, 0, 0), Vector3d(0, 1, 4)), 1,
         [&] {
             // A quarter turn about x puts the picture in the plane y = 1. The centre ray runs
             // along z from the origin and never meets it, so there is no point to drag to and the
             // corners stay put.
             tracker->processSwipe(32, 30, TouchPhaseBegan);
             tracker->processSwipe(32, 24, TouchPhaseChanged);
         },
         kLinkPoints},
        {"drag mode 7 does nothing", faceOn, 7,
         [&] {
             tracker->processSwipe(32, 24, TouchPhaseBegan);
             tracker->processSwipe(40, 30, TouchPhaseChanged);
         },
         kLinkPoints},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        onGL([&] {
            // Points and drag mode are set afresh because the cases share one overlay and each
            // expects to start from kLinkPoints.
            movable->setAnchorPoints(kLinkPoints);
            movable->setDragMode(c.dragMode);
        });
        source->pose = c.pose;
        frame();
        // The update comes first so that the gesture is worked out against the pose of this case
        // and not the previous one.
        onGL([&] {
            tracker->updateState();
            c.gesture();
        });
        const std::vector<Vector3d> corners = movable->getAnchorPoints();
        ASSERT_EQ(corners.size(), 4u);
        // The movable reports four corners in order around the quad; the third link point, bottom
        // left, is corner 3.
        const std::vector<Vector3d> got{corners[0], corners[1], corners[3]};
        if (c.expected.empty()) {
            for (const Vector3d& p : got)
                EXPECT_NEAR(p[2], 0.0, 1e-9);
            // The tilt changes how far the drag goes, so only a lower bound is checked, to make
            // sure that z staying at 0 is not just the result of nothing moving.
            EXPECT_GT(std::abs(got[0][1] - kLinkPoints[0][1]), 0.1) << "it moved";
            continue;
        }
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(got[i][k], c.expected[i][k], 1e-9) << "point " << i << " axis " << k;
    }
}

// ---- fixed placement

TEST_F(InteractionTest, FixedPlacementPutsTheNimboWhereThePlacementSays) {
    // Untrained: refused with the training error, nothing changes.
    try {
        // A placement needs the scale and pose that setupDefaultFixedPose works out, so calling it
        // first has to fail without leaving a nimbo or a state change behind.
        tracker->setFixedMovableAugmentation("overlay-1", 1, "", kLinkPoints, false);
        ADD_FAILURE() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Training properties queried when no training has been done");
    }
    EXPECT_EQ(tracker->getState(), Tracker::Tracking);
    EXPECT_FALSE(nimbos.get("FixedNimbo"));
    EXPECT_THROW(tracker->getFixedAugmentationAnchorPointsWorldPositions(), std::logic_error);

    // A 64 x 48 picture with a 40 x 30 box at its centre.
    // The colour picture white, so the training view drawn in place of the camera shows it.
    Image colour(64, 48, 32);
    // Filled row by row because the stride may be larger than the 64 * 4 bytes of pixels in a row.
    for (unsigned y = 0; y < colour.height(); ++y)
        std::fill_n(colour.data() + y * colour.stride(), colour.width() * 4, uint8_t{255});
    Image grey(64, 48, 8);
    // The box is centred on the camera's centre: 12 + 40 / 2 = 32 and 9 + 30 / 2 = 24, so the
    // fixed pose has no sideways shift.
    tracker->setupDefaultFixedPose(colour, grey, TrainingBox{12, 9, 40, 30}, 3, true);
    // With 2000 pixels to a world unit the 40-pixel box is 0.02 wide. At distance 60 / 2000 = 0.03
    // it appears 60 * 0.02 / 0.03 = 40 pixels wide, its own size in the picture.
    EXPECT_TRUE(samePose(tracker->getTrainingPose(), rotated(Vector3d(0, 0, 0), Vector3d(0, 0, 60 / 2000.0)), 1e-15));
    tracker->setFixedMovableAugmentation("overlay-1", 1, "",
                                         {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 0)}, false);
    EXPECT_EQ(tracker->getState(), Tracker::FixedPlacement);
    // Both events are sent by the placement call itself, before any update.
    EXPECT_EQ(events.take(), (std::vector<std::string>{"TrackingAnythingStarted", "WorldFoundEvent"}));
    auto* augmentation = waitForOverlay("FixedLink");
    ASSERT_TRUE(augmentation);
    ASSERT_TRUE(dynamic_cast<augmentations::AugmentationMovable*>(augmentation)) << "the placed overlay is movable";
    EXPECT_TRUE(samePose(nimboPose(), tracker->getTrainingPose(), 0)) << "at the fixed pose";

    // w = 0.02, h = 0.015, m = 0.015: the unit square's corner points scaled by the shorter side.
    const double m = 0.015;
    // Each coordinate becomes (p - 0.5) * m: the point (0, 0) gives -m / 2 on both axes, and (0,
    // 1), the third point passed in, gives corner 3.
    const std::vector<Vector3d> want{Vector3d(-m / 2, -m / 2, 0), Vector3d(m / 2, -m / 2, 0),
                                     Vector3d(m / 2, m / 2, 0), Vector3d(-m / 2, m / 2, 0)};
    const auto corners = tracker->getFixedAugmentationAnchorPointsWorldPositions();
    ASSERT_EQ(corners.size(), 4u);
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(corners[i][k], want[i][k], 1e-12);
    // The same corners as fractions of the box, each axis by its own side. Down the picture
    // -0.0075 * 2000 / 30 + 0.5 = 0, so the square spans the full height but only 0.125 to 0.875
    // of the width.
    const auto server = tracker->getFixedAugmentationAnchorPointsServerUnits();
    EXPECT_NEAR(server[0][0], 0.125, 1e-12); // -0.0075 * 2000 / 40 + 0.5
    EXPECT_NEAR(server[0][1], 0.0, 1e-12);
    EXPECT_NEAR(server[2][0], 0.875, 1e-12);
    EXPECT_NEAR(server[2][1], 1.0, 1e-12);
    tracker->setFixedAugmentationDragMode(0);
    EXPECT_EQ(dynamic_cast<augmentations::AugmentationMovable*>(augmentation)->getDragMode(), 0);
    EXPECT_EQ(tracker->getShownTrainingImage().width(), 40u) << "the model rectangle cut out for the background";
    std::array<int, 4> centre{};
    bool drew = false;
    onGL([&] {
        // Created inside the GL call, and the pixel is read before the target goes out of scope at
        // the end of it.
        graphics::render::testing::OffscreenTarget target(64, 48);
        tracker->updateState();
        target.clear();
        drew = tracker->draw(0);
        centre = target.pixel(32, 24);
    });
    EXPECT_TRUE(drew);
    // The camera image has luma 120, well below 200, so the threshold tells the white training
    // picture from it.
    EXPECT_GT(centre[0], 200) << "the white training picture is drawn where the camera image was";
    EXPECT_GT(centre[1], 200);
    EXPECT_GT(centre[2], 200);

    // A placement with the rotation form covering the whole picture: its corners are the picture's.
    tracker->setFixedMovableAugmentationWithRotation("overlay-1", 1, 0.0, "", false, -1.0, 0);
    auto* whole = waitForOverlay("FixedLink");
    ASSERT_TRUE(whole);
    const auto wholeCorners = tracker->getFixedAugmentationAnchorPointsWorldPositions();
    // Half of the box size in world units: 0.02 / 2 across and 0.015 / 2 down, so here the longer
    // side is filled too, unlike with the square above.
    EXPECT_NEAR(wholeCorners[0][0], -0.01, 1e-12);
    EXPECT_NEAR(wholeCorners[0][1], -0.0075, 1e-12);
    EXPECT_NEAR(wholeCorners[2][0], 0.01, 1e-12);
    EXPECT_NEAR(wholeCorners[2][1], 0.0075, 1e-12);

    tracker->removeFixedAugmentation();
    // The state and the stored nimbo are gone as soon as the call returns; the update after it
    // lets the tracker deal with the removal before the drag mode is tried.
    EXPECT_EQ(tracker->getState(), Tracker::Tracking);
    EXPECT_FALSE(nimbos.get("FixedNimbo"));
    onGL([&] { tracker->updateState(); });
    EXPECT_THROW(tracker->setFixedAugmentationDragMode(1), std::logic_error) << "no nimbo tracked";
}

} // namespace
} // namespace orvanta::lumora
