// Training a new trigger from a rendered camera frame, end to end: the rectangle snapped to and deskewed on the
// GPU, the training image assessed, a model built from it by the project's model builder (as the service would)
// and recognised by the engine in the next frames, and the fixed pose placing the overlay on the picture.

#include "core/lumora/coretracker/tracker.h"

#include "core/lumora/coretracker/enginevisualtracker.h"
#include "core/lumora/drawing/augmentationstore.h"
#include "core/lumora/drawing/yccbackgrounddrawing.h"
#include "core/lumora/testsupport/fakeaugmentation.h"
#include "core/lumora/testsupport/scriptedvisualtracker.h"
#include "core/lumora/testsupport/tempdirectory.h"
#include "core/lumora/worldmodel/nimbostore.h"
#include "core/lumora/worldmodel/overlaystore.h"
#include "core/lumora/worldmodel/resourcestore.h"
#include "core/lumora/worldmodel/worldmodelmetadata.h"
#include "platform/gl/testsupport/gltestsupport.h"
#include "tools/modelbuilder/trainer.h"
#include "vision/imageprocess/imageconvert.h"
#include "vision/visualtracking/building/glscheduler.h"
#include "vision/visualtracking/testsupport/detectiontestscenes.h"
#include "vision/visualtracking/testsupport/rectscenes.h"
#include "vision/visualtracking/tracker/visualtracker.h"
#include "vision/visualtracking/visualtrackingmodel/modelfactory.h"
#include "vision/visualtracking/visualtrackingmodel/visualtrackingmodeldatabase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace orvanta::lumora {
namespace {

using augmentations::SE3d;
using augmentations::Vector3d;
using testsupport::TempDirectory;
using vision::tracking::testsupport::RectScene;
using vision::tracking::testsupport::RectSceneSpec;

// Projects the first four model points through the pose and the pinhole camera, and returns the
// largest pixel distance to the wanted corners. Points are paired by index, so both lists must
// start at the same corner and run the same way round; a right pose with the corners listed from
// another start would still give a large error.
double worstCornerError(const SE3d& pose, const vision::tracking::Camera& camera, const std::vector<Vector3d>& model,
                        const double want[4][2]) {
    double worst = 0;
    for (int k = 0; k < 4; ++k) {
        const Vector3d c = pose * model[size_t(k)];
        const double u = camera.fx * c[0] / c[2] + camera.cx, v = camera.fy * c[1] / c[2] + camera.cy;
        worst = std::max(worst, std::hypot(u - want[k][0], v - want[k][1]));
    }
    return worst;
}

// The base fixture supplies the GL context and this one adds a scheduler built on it, which the
// tracker and its engine share.
class TrainingFromAFrame : public platform::gl::testing::GLTest {
protected:
    void SetUp() override {
        GLTest::SetUp();
        // A skip or fatal failure inside the base SetUp only returns from that function, so it has
        // to be asked for here before gl() is dereferenced.
        if (IsSkipped() || HasFatalFailure())
            return;
        scheduler = std::make_unique<vision::tracking::GLScheduler>(*gl());
    }
    void TearDown() override { scheduler.reset(); }
    std::unique_ptr<vision::tracking::GLScheduler> scheduler;
};

// Runs the whole chain once per case with fresh stores, database and tracker, so nothing learnt at
// one tilt helps the next. Each stage feeds the following one: the snapped pose checks the
// overlay, the cut picture becomes the model, and the model rectangle gives the corners that
// tracking is measured against.
TEST_F(TrainingFromAFrame, SnapsDeskewsAssessesAndTheTrainedModelIsRecognised) {
    struct Case {
        double tilt, rotation;
    };
    // Face on first, then two views where the deskewing has real work to do. The seed stays the
    // same for all three, so only the viewing angle differs.
    const Case cases[] = {{0, 0}, {30, -5}, {45, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "tilt " << c.tilt << " rotation " << c.rotation);
        RectSceneSpec spec;
        spec.seed = 31;
        spec.tiltDegrees = c.tilt;
        spec.rotationDegrees = c.rotation;
        spec.blurSigma = 0.8;
        const RectScene scene = vision::tracking::testsupport::renderRectScene(spec);

        // Declared before the stores that write into it, so it is destroyed after them.
        TempDirectory disk;
        NimboStore nimbos{std::make_shared<FileResourceStore>(disk / "nimbos"), false};
        OverlayStore overlays{std::make_shared<FileResourceStore>(disk / "overlays"), disk / "data", false};
        // The callback owns the event it is given, so even a listener that ignores downloads has
        // to delete it.
        struct NullDownloads : DownloadCallback {
            void onDownloadEvent(DownloadEvent* event) override { delete event; }
        } downloads;
        overlays.add(std::make_shared<Overlay>("overlay-1", "1", AugmentationTypeImage, "u", "", false, false, true));
        overlays.insertData("overlay-1", "1", reinterpret_cast<const uint8_t*>("x"), 1, false);
        AugmentationStore store(&overlays, &downloads, std::make_shared<testsupport::FakeAugmentationFactory>());
        YCCBackgroundDrawingManager background(scene.width, scene.height);
        vision::tracking::VisualTrackingModelDatabase database;
        vision::tracking::VisualTrackerOptions options;
        options.detectionWait = std::chrono::nanoseconds(-1);
        // The tracker gets plain pointers to the stores and the background, and the factory
        // captures locals by reference. All of them are therefore declared before the tracker and
        // outlive it.
        auto tracker = std::make_unique<Tracker>(scene.camera, &nimbos, &store, &background,
                                                 [&](LumoraDetectionManager& manager) {
                                                     return std::make_unique<EngineVisualTracker>(
                                                         scene.camera, &database, manager, scheduler.get(), options);
                                                 });
        tracker->setScheduler(scheduler.get());

        // The frame as the camera gives it: colour and grey.
        Image colour(scene.width, scene.height, 32);
        Image grey(scene.width, scene.height, 8);
        for (unsigned y = 0; y < scene.height; ++y) {
            // Copied row by row because the scene's pixels are tightly packed, while an Image row
            // is reached through row() and may be padded.
            std::memcpy(colour.row(y), scene.rgba.data() + size_t(y) * scene.width * 4, size_t(scene.width) * 4);
            std::memcpy(grey.row(y), scene.grey.data() + size_t(y) * scene.width, scene.width);
        }
        tracker->setupFixedPoseFromImage(colour, grey, scene.box, 3, true);
        // The default training also leaves the manager trained, so without this check a missed
        // rectangle would go on and be measured as if it had been snapped to.
        ASSERT_TRUE(tracker->trainingManager().snapped()) << "the rectangle was found";
        const SE3d fixedPose = tracker->getTrainingPose();
        const double rotationError =
            vision::tracking::testsupport::rotationAngleDegrees(fixedPose.rotation(), scene.pose.rotation());
        EXPECT_LE(rotationError, 3.0);
        const TrainingBox rect = tracker->getTrainingImageDimensions();
        EXPECT_NEAR(double(rect.width) / rect.height, scene.aspect, 0.04 * scene.aspect);
        // Centred where the deskewer puts the rectangle's centre, so that the trained picture and the pose agree.
        EXPECT_EQ(2 * rect.x + rect.width, int(scene.width));
        // Exact equality can be asked for because the manager builds the rectangle from whole half
        // sides: x = W/2 - half and width = 2 * half give 2x + width = W for an even W, and
        // likewise for the height.
        EXPECT_EQ(2 * rect.y + rect.height, int(scene.height));
        const Image cut = tracker->getShownTrainingImage();
        ASSERT_EQ(cut.width(), unsigned(rect.width));
        const int rating = tracker->assessImage(cut);
        // The rendered picture is printed at half contrast on the wall: its advice is 50, very sparse, which
        // makes it unsuitable.
        EXPECT_EQ(rating, 0);

        // The overlay placed over the whole trained picture sits on the picture in the training frame.
        tracker->setFixedMovableAugmentationWithRotation("overlay-1", 1, 0.0, "", false, -1.0, 0);
        std::vector<Vector3d> placed;
        // The anchor points are not there at once, so the state is updated until they are. A
        // std::runtime_error is taken as not ready yet and followed by a 2 ms pause; after 200
        // rounds the size check below fails the test instead of letting it hang.
        for (int i = 0; i < 200 && placed.empty(); ++i) {
            onGL([&] { tracker->updateState(); });
            try {
                placed = tracker->getFixedAugmentationAnchorPointsWorldPositions();
            } catch (const std::runtime_error&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        ASSERT_EQ(placed.size(), 4u);
        const std::vector<Vector3d> placedCorners{placed[0], placed[1], placed[2], placed[3]};
        // The pose from the training step is used here, not one from tracking, so this checks the
        // fixed placement alone.
        const double placementError = worstCornerError(fixedPose, scene.camera, placedCorners, scene.corners);
        EXPECT_LE(placementError, 3.0) << "the fixed pose places the overlay on the picture";

        // The service's model of the training image: the model builder at 2000 pixels a unit, the training scale.
        Image greyCut(cut.width(), cut.height(), 8);
        // The builder takes one grey byte a pixel, so the colour cut is converted first, then
        // appended row by row to leave out any padding.
        imageprocessing::copyImageToGreyscale8(greyCut, imageprocessing::ViewF<0>(cut));
        ::lumora::tools::GreyPicture picture;
        picture.width = cut.width();
        picture.height = cut.height();
        for (unsigned y = 0; y < cut.height(); ++y)
            picture.pixels.insert(picture.pixels.end(), greyCut.row(y), greyCut.row(y) + cut.width());
        // The last argument is units per pixel, the inverse of the training scale: a cut 800
        // pixels wide becomes a model 0.4 units wide. Another value here would put the tracked
        // corners in the wrong place.
        const std::vector<uint8_t> bytes =
            vision::tracking::testsupport::trainPictureModel(picture, true, 1.0 / 2000.0);
        // The name and version tie three things together: the model's metadata, the nimbo added
        // below that refers to the same world, and the filter on tracked poses in the frame loop.
        const auto world = std::make_shared<WorldModelMetaData>("trained", "1");
        std::shared_ptr<const vision::tracking::VisualTrackingModel> model =
            vision::tracking::createVisualTrackingModel(bytes.data(), uint32_t(bytes.size()),
                                                        std::make_shared<LumoraVisualTrackingModelMetaData>(world));
        const auto lookup = database.add(model, false);
        nimbos.add(std::make_shared<Nimbo>("nimbo-t", "p", "trained", "1", std::vector<NimboLinkPtr>{}, 1, 1,
                                           std::nullopt));

        // The next frames of the sequence: the picture moving on a little.
        tracker->removeFixedAugmentation();
        tracker->startTracking();
        const double w = double(rect.width) / 2000.0, h = double(rect.height) / 2000.0;
        // The model's origin is the middle of the trained picture, and y grows downwards as in the
        // image, so the list starts at the upper left corner, the order the scene's corners are
        // compared in.
        const std::vector<Vector3d> modelCorners{Vector3d(-w / 2, -h / 2, 0), Vector3d(w / 2, -h / 2, 0),
                                                 Vector3d(w / 2, h / 2, 0), Vector3d(-w / 2, h / 2, 0)};
        int recognised = 0, firstRecognised = -1;
        double worstTracked = 0;
        // Neutral chroma, as 128 means no colour, at half the size of the grey plane: a 640 by 480
        // frame takes 153600 bytes.
        std::vector<uint8_t> chroma(size_t(scene.width) * scene.height / 2, 128);
        const int frames = 15;
        for (int i = 1; i <= frames; ++i) {
            // Each frame starts again from the training spec, so the motion is a function of i
            // alone: at i = 15 the tilt has grown by 7.5 degrees and the shift is 22.8.
            RectSceneSpec next = spec;
            next.tiltDegrees = c.tilt + 0.5 * i;
            next.shift = 0.3 + 1.5 * i;
            const RectScene frame = vision::tracking::testsupport::renderRectScene(next);
            // The time stamp is divided by 30.0 because integer division would give 0 for all
            // fifteen frames.
            tracker->useImageWithGyro(frame.grey.data(), chroma.data(), frame.width, frame.height, frame.width, 8,
                                      i / 30.0, nullptr);
            onGL([&] { tracker->updateState(); });
            for (const auto& tracked : tracker->nimboPosesForTesting()) {
                if (tracked.worldId != "trained" || !tracked.visible)
                    continue;
                // Counts poses, not frames, so a picture reported twice in one frame would also
                // break the equality checked after the loop.
                ++recognised;
                if (firstRecognised < 0)
                    firstRecognised = i;
                worstTracked =
                    std::max(worstTracked, worstCornerError(tracked.pose, frame.camera, modelCorners, frame.corners));
            }
        }
        // Printed ahead of the last expectations so that the measured numbers are in the log
        // whether they pass or fail.
        std::printf("tilt %2.0f rotation %2.0f: snapped, rotation error %.2f degrees, model rect %dx%d, rating %d, "
                    "placement corners %.2f px, recognised in %d of %d next frames (first %d), tracked corners "
                    "%.2f px\n",
                    c.tilt, c.rotation, rotationError, rect.width, rect.height, rating, placementError, recognised,
                    frames, firstRecognised, worstTracked);
        // The engine reports its first detection some frames in; from then on the picture stays recognised.
        EXPECT_GE(firstRecognised, 1);
        EXPECT_LE(firstRecognised, 8);
        // With a first detection in frame 3, 15 - 3 + 1 = 13 poses are wanted; one lost frame
        // gives 12. If nothing was recognised the count is 0 against 17, so this fails too.
        EXPECT_EQ(recognised, frames - firstRecognised + 1) << "recognised in every frame from the first on";
        EXPECT_LE(worstTracked, 5.0);

        // GL objects have to be released with the context current, so the stop, a last update and
        // the clean-up run together on the GL side, before the tracker and then the stores go
        // away.
        onGL([&] {
            tracker->stopTracking();
            tracker->updateState();
            store.destroyPendingAugmentations();
            background.cleanUpGL();
        });
        tracker.reset();
    }
}

// Checks the refusal of bad input only, so a scripted source stands in for the engine and the
// frame is flat grey. The one crop that is accepted, 40.9, 20.5, 100.99, 50.2, becomes 40, 20,
// 100, 50 and keeps 24 by 28 pixels of the 64 by 48 frame.
TEST_F(TrainingFromAFrame, BadCropsAreRefused) {
    TempDirectory disk;
    NimboStore nimbos{std::make_shared<FileResourceStore>(disk / "nimbos"), false};
    OverlayStore overlays{std::make_shared<FileResourceStore>(disk / "overlays"), disk / "data", false};
    struct NullDownloads : DownloadCallback {
        void onDownloadEvent(DownloadEvent* event) override { delete event; }
    } downloads;
    AugmentationStore store(&overlays, &downloads, std::make_shared<testsupport::FakeAugmentationFactory>());
    YCCBackgroundDrawingManager background(64, 48);
    Tracker tracker({60, 60, 32, 24}, &nimbos, &store, &background, [](LumoraDetectionManager&) {
        return std::make_unique<testsupport::ScriptedSource>();
    });
    std::vector<uint8_t> frame(64 * 48, 90);
    struct Case {
        const char* what;
        float x, y, w, h;
    };
    // The cases sit on the borders of what a check can miss: y = 48 is the first row past the end,
    // NaN makes every ordered comparison false, and 3e9 does not fit an int, so converting it
    // unchecked would be undefined.
    const Case cases[] = {
        {"empty", 10, 10, 0, 20},          {"negative width", 10, 10, -5, 20}, {"right of the image", 70, 0, 10, 10},
        {"below the image", 0, 48, 10, 10}, {"not a number", NAN, 0, 10, 10},   {"huge", 0, 0, 3e9f, 10},
    };
    for (const Case& c : cases)
        EXPECT_THROW(tracker.assessCameraFrame(64, 48, 8, 64, frame.data(), c.x, c.y, c.w, c.h), std::invalid_argument)
            << c.what;
    // A crop reaching past the edge is clipped; truncation toward zero as the camera frame's floats are.
    EXPECT_NO_THROW(tracker.assessCameraFrame(64, 48, 8, 64, frame.data(), 40.9f, 20.5f, 100.99f, 50.2f));
    EXPECT_THROW(tracker.assessImage(Image()), std::invalid_argument);
    // A row needs 64 bytes at 8 bits a pixel, so a stride of 32 would make neighbouring rows
    // overlap.
    EXPECT_THROW(tracker.assessCameraFrame(64, 48, 8, 32, frame.data(), 0, 0, 10, 10), std::invalid_argument)
        << "a stride shorter than a row";
}

} // namespace
} // namespace orvanta::lumora
