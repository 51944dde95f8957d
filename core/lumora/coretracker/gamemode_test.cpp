// The game tracker's mode through the core tracker: an overlay that asks for camera frames gets the masks of a
// hand entering its picture, and none in a still scene.

#include "core/lumora/coretracker/tracker.h"

#include "core/lumora/drawing/augmentationstore.h"
#include "core/lumora/drawing/yccbackgrounddrawing.h"
#include "core/lumora/testsupport/fakeaugmentation.h"
#include "core/lumora/testsupport/tempdirectory.h"
#include "core/lumora/worldmodel/nimbostore.h"
#include "core/lumora/worldmodel/overlaystore.h"
#include "core/lumora/worldmodel/resourcestore.h"
#include "core/lumora/worldmodel/worldmodelmetadata.h"
#include "platform/gl/testsupport/gltestsupport.h"
#include "vision/visualtracking/building/gametracker.h"
#include "vision/visualtracking/matching/visualtrackingmodel.h"
#include "vision/visualtracking/testsupport/planetestscene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>

namespace orvanta::lumora {
namespace {

using testsupport::TempDirectory;
using vision::tracking::testsupport::PlaneFrame;
using vision::tracking::testsupport::YCbCr;

// The game board: a 1 x 0.75 picture.
class BoardModel : public vision::tracking::TrackableModel {
public:
    // The id "board" and version "1" are the ones the nimbo in play() names; with another pair the
    // nimbo would not belong to this model.
    BoardModel()
        : m_meta(std::make_shared<LumoraVisualTrackingModelMetaData>(std::make_shared<WorldModelMetaData>("board", "1"))) {
        const auto corners = vision::tracking::testsupport::planeCorners();
        // The geometry takes three of the plane's corners, enough to fix a rectangle.
        for (int i = 0; i < 3; ++i)
            m_geometry.points[i] = corners[size_t(i)];
    }
    std::shared_ptr<vision::tracking::ModelMetaData> getMetaData() const override { return m_meta; }
    const vision::tracking::ModelGeometry& getModelGeometry() const override { return m_geometry; }

private:
    std::shared_ptr<vision::tracking::ModelMetaData> m_meta;
    vision::tracking::ModelGeometry m_geometry;
};

// The board always in view at one pose.
class BoardSource : public VisualTrackerSource {
public:
    // Images and sensor readings are ignored because the pose is fixed. The pictures matter only
    // to the code that makes the masks.
    void setImage(const vision::tracking::Frame&, double) override {}
    void setGyro(const double*, double) override {}
    void setAcceleration(const double*, double) override {}
    // Tells the detection manager that tracking started, as the engine's tracker does.
    void processFrame(double) override {
        // Reports the start once, on the first frame. The flag is set even without a manager, so
        // manager must be assigned before that frame.
        if (!started && manager)
            manager->trackingStarted(model->getMetaData());
        started = true;
    }
    // The result is the same at each call, whether or not a frame has been processed.
    std::vector<vision::tracking::TrackingResult> getTrackingResults() const override { return {{model, pose, true}}; }
    LumoraDetectionManager* manager = nullptr;
    bool started = false;
    void reset() override {}
    std::shared_ptr<BoardModel> model = std::make_shared<BoardModel>();
    // play() renders its pictures from this same pose, so the tracked pose and the image agree
    // exactly.
    numerics::SE3<double> pose = vision::tracking::testsupport::planePose(0.3);
};

// An overlay of the game: counts the covered pixels of each mask it is given.
class HandWatcher : public testsupport::FakeAugmentation {
public:
    using FakeAugmentation::FakeAugmentation;
    // This is the request that brings the overlay its camera frames; the test depends on it.
    bool wantsCameraFrames() override { return true; }
    void onCameraFrame(const vision::tracking::GameTracker& tracker, double) override {
        unsigned covered = 0;
        // The mask is counted inside the callback, so its pointer is not kept after the call. The
        // lock is taken only afterwards, to store the finished count.
        tracker.readMask([&](const uint8_t* mask, unsigned w, unsigned h) {
            for (size_t i = 0; i < size_t(w) * h; ++i)
                covered += mask[i] != 0;
        });
        std::lock_guard lock(mutex);
        masks.push_back(covered);
    }
    // Hands over the counts and leaves the list empty, so no mask is reported for two frames.
    std::vector<unsigned> take() {
        std::lock_guard lock(mutex);
        return std::exchange(masks, {});
    }
    std::mutex mutex;
    std::vector<unsigned> masks;
};

// Makes watchers in place of the plain fakes and keeps a pointer to the latest one, through which
// play() reads the counts.
class HandWatcherFactory : public testsupport::FakeAugmentationFactory {
public:
    std::unique_ptr<augmentations::Augmentation> loadAugmentation(const augmentations::AugmentationMetaDataProvider& p,
                                                                  const std::string&,
                                                                  augmentations::AugmentationEventQueue* q) override {
        auto watcher = std::make_unique<HandWatcher>(p.getLinkId());
        p.configure(*watcher);
        watcher->m_eventQueue = q;
        std::lock_guard lock(mutex);
        made = watcher.get();
        return watcher;
    }
    // Null until the overlay is loaded. The watcher belongs to whoever received it from
    // loadAugmentation, so this pointer must not be used after the teardown.
    HandWatcher* made = nullptr;
};

// A bluish printed board (its chroma outside the skin table) and a hand-coloured disc entering it.
PlaneFrame render(const numerics::SE3<double>& pose, double handX, uint32_t seed) {
    constexpr double twoPi = 2 * std::numbers::pi;
    return vision::tracking::testsupport::renderPlaneFrame(
        pose, vision::tracking::testsupport::testCamera(), 1.0, 0.75,
        [&](double x, double y) {
            // The disc has radius 0.12 around (handX, 0.4). At handX = -1 it ends at x = -0.88,
            // well off the board, so that value means no hand.
            if (std::hypot(x - handX, y - 0.4) < 0.12)
                return YCbCr{120, 113, 155};
            // The print stays far from the hand's colour: its second value runs from 138 to 162
            // against 113, and its third from 94 to 106 against 155. Its brightness, 40 to 180,
            // does include the hand's 120, so chroma has to tell them apart.
            return YCbCr{110 + 70 * std::sin(twoPi * 4 * x + 1) * std::cos(twoPi * 3 * y),
                         150 + 12 * std::sin(twoPi * 2 * y), 100 + 6 * std::cos(twoPi * 3 * x)};
        },
        YCbCr{40, 128, 128}, 2, seed);
}

// The result of one run, with an entry for each mask received; a frame without a mask has no
// entry.
struct Played {
    std::vector<std::pair<int, unsigned>> masks; // frame, covered pixels
};

class GameMode : public platform::gl::testing::GLTest {
protected:
    // 90 frames of the board; with a hand, it enters from the left at frame 65 and stops at 0.45 at frame 80.
    Played play(bool hand) {
        TempDirectory disk;
        NimboStore nimbos{std::make_shared<FileResourceStore>(disk / "nimbos"), false};
        OverlayStore overlays{std::make_shared<FileResourceStore>(disk / "overlays"), disk / "data", false};
        struct NullDownloads : DownloadCallback {
            void onDownloadEvent(DownloadEvent* event) override { delete event; }
        } downloads;
        overlays.add(std::make_shared<Overlay>("game", "1", AugmentationTypeImage, "u", "", false, false, true));
        // One byte is enough, as the factory above ignores the string it is given and reads no
        // data.
        overlays.insertData("game", "1", reinterpret_cast<const uint8_t*>("x"), 1, false);
        // The corners span 1 x 0.75, so the overlay covers the whole board and the hand enters its
        // picture at the left edge.
        LinkPlacement placement{{Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 0.75, 0)}, false, std::nullopt};
        nimbos.add(std::make_shared<Nimbo>(
            "game-nimbo", "p", "board", "1",
            std::vector<NimboLinkPtr>{std::make_shared<NimboLink>("game-link", "game", "", 1, placement,
                                                                  std::make_pair(false, false))},
            1, 1, std::nullopt));
        auto factory = std::make_shared<HandWatcherFactory>();
        AugmentationStore store(&overlays, &downloads, factory);
        YCCBackgroundDrawingManager background(640, 480);
        // Filled when the tracker calls the function below. The tracker owns the source, so the
        // pointer ends with it.
        BoardSource* source = nullptr;
        auto tracker = std::make_unique<Tracker>(vision::tracking::testsupport::testCamera(), &nimbos, &store,
                                                 &background, [&](LumoraDetectionManager& manager) {
                                                     auto made = std::make_unique<BoardSource>();
                                                     made->manager = &manager;
                                                     source = made.get();
                                                     return made;
                                                 });
        // Pictures without a hand differ only by seed, so three renderings serve all such frames.
        std::map<uint32_t, std::vector<uint8_t>> still;
        Played run;
        for (int n = 1; n <= 90; ++n) {
            // At frame 65 the centre is at -0.12, so the disc just touches the board's edge. It
            // moves 0.038 a frame, reaching 0.45 at frame 80, where min holds it.
            const double handX = hand && n >= 65 ? std::min(0.45, -0.12 + (n - 65) * 0.57 / 15) : -1.0;
            std::vector<uint8_t> packed;
            // Copies the rows without their padding, so the stride becomes the width. Luma and
            // half-height chroma make 720 rows at 640 x 480, 460,800 bytes in all.
            auto pack = [](const PlaneFrame& f) {
                std::vector<uint8_t> out(size_t(f.width) * f.height * 3 / 2);
                for (unsigned y = 0; y < f.height * 3 / 2; ++y)
                    std::memcpy(out.data() + size_t(y) * f.width, f.bytes.data() + size_t(y) * f.stride, f.width);
                return out;
            };
            if (handX < -0.5) {
                // The seed cycles through 1, 2 and 3, with and without a hand, so the still scene
                // is not one identical picture repeated.
                const uint32_t seed = uint32_t(n % 3) + 1;
                if (!still.count(seed))
                    still[seed] = pack(render(source->pose, -1.0, seed));
                packed = still[seed];
            } else {
                packed = pack(render(source->pose, handX, uint32_t(n % 3) + 1));
            }
            // The chroma begins right after the 307,200 luma bytes, and time advances by a
            // thirtieth of a second a frame.
            tracker->useImageWithGyro(packed.data(), packed.data() + 640 * 480, 640, 480, 640, 8, n / 30.0, nullptr);
            onGL([&] { tracker->updateState(); });
            // Emptying the watcher after each update ties its counts to frame n. Until the overlay
            // has loaded there is no watcher, so early frames may add nothing.
            if (factory->made)
                for (unsigned covered : factory->made->take())
                    run.masks.emplace_back(n, covered);
        }
        // The overlays and the background are taken down on the GL thread, while the context
        // exists.
        onGL([&] {
            tracker->stopTracking();
            tracker->updateState();
            store.destroyPendingAugmentations();
            background.cleanUpGL();
        });
        // The tracker holds pointers to the stores and the background, so it goes before any of
        // them.
        tracker.reset();
        return run;
    }
};

TEST_F(GameMode, AHandEnteringThePictureGivesItsMasksAndAStillSceneNone) {
    const Played stillRun = play(false);
    const Played handRun = play(true);
    unsigned stillCovered = 0;
    for (const auto& [frame, covered] : stillRun.masks)
        stillCovered += covered;
    // Without this lower bound, a run that delivered no masks at all would pass the check for zero
    // coverage.
    EXPECT_GE(stillRun.masks.size(), 30u) << "the overlay was given the masks";
    EXPECT_EQ(stillCovered, 0u) << "a still scene masks nothing";

    int firstMasked = -1, maskedFrames = 0, handFrames = 0;
    for (const auto& [frame, covered] : handRun.masks) {
        // Up to here both runs see the same pictures, so any covered pixel would be a false one.
        if (frame < 65) {
            EXPECT_EQ(covered, 0u) << "frame " << frame << " before the hand";
        }
        if (covered > 0 && firstMasked < 0)
            firstMasked = frame;
        // At frame 68 the centre is at -0.006, with nearly half the disc on the board. The three
        // frames before it are not required to show a mask.
        if (frame >= 68) {
            ++handFrames;
            maskedFrames += covered > 0;
        }
    }
    std::printf("still: %zu masks, none covered; hand: first covered mask at frame %d, %d of %d frames from 68 on "
                "covered\n",
                stillRun.masks.size(), firstMasked, maskedFrames, handFrames);
    // If no mask is ever covered, firstMasked stays -1 and fails here.
    EXPECT_GE(firstMasked, 65);
    // Frame 70 is the latest accepted start: the centre is then at 0.07, and more than half the
    // disc is on the board.
    EXPECT_LE(firstMasked, 70);
    // Each mask from frame 68 on must show the hand, including those after it stops at frame 80; a
    // hand at rest must not fade into the background.
    EXPECT_EQ(maskedFrames, handFrames);
    // Frames 68 to 90 are 23, so with one mask a frame up to three may be missing.
    EXPECT_GE(handFrames, 20);
}

} // namespace
} // namespace orvanta::lumora
