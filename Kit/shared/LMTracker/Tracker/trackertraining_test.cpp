// Training a picture seen by the camera and placing content on it, through the bridge with the real core: the
// crop in whole pixels, the orientation codes, the snapped region of a picture seen at a slant, grey pictures of
// four bytes a pixel, bad pixels, and the movable augmentation's anchors.

#include "Kit/shared/LMTracker/Tracker/tracker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <iostream>
#include <thread>

#include "core/lumora/coretracker/tracker.h"
#include "core/lumora/testsupport/tempdirectory.h"
#include "platform/foundation/error.h"
#include "core/lumora/worldmodel/contentrecords.h"
#include "tools/detect/pngwrite.h"
#include "tools/modelbuilder/trainer.h"
#include "vision/visualtracking/testsupport/detectiontestscenes.h"

namespace {

namespace vt = orvanta::vision::tracking;

const bool kSilentAudio = (setenv("ALSOFT_DRIVERS", "null", 0), true);

TEST(TrackerTraining, CropAndOrientationCodes) {
    EXPECT_EQ(Tracker::integerTrainingCrop({10.4f, 20.6f, 100.2f, 50.5f}), (TrackerRect{10, 21, 101, 50}));
    EXPECT_EQ(Tracker::integerTrainingCrop({0, 0, 640, 480}), (TrackerRect{0, 0, 640, 480}));
    const std::pair<int, int> codes[] = {{1, 0}, {2, 2}, {3, 3}, {4, 1}, {5, 3}, {0, 3}, {6, 3}};
    for (const auto& [device, code] : codes)
        EXPECT_EQ(Tracker::fixedPoseOrientationCode(device), code) << "device orientation " << device;
}

struct SlantedPicture {
    ::lumora::tools::GreyPicture picture = ::lumora::tools::makeTestPicture(320, 240, 7);
    ::lumora::tools::GreyPicture background = ::lumora::tools::makeTestPicture(640, 480, 99);
    vt::testsupport::RenderedFrame rendered = vt::testsupport::renderFrame(picture, background, 1.1, 0.0, 0.3, 1);

    TrackerImage grey() const { return {640, 480, 8, 640, false, rendered.image.pixels}; }
    TrackerImage colour(bool alphaFirst = false) const {
        TrackerImage image{640, 480, 32, 640 * 4, alphaFirst, std::vector<std::uint8_t>(640 * 480 * 4, 255)};
        for (std::size_t i = 0; i < 640 * 480; ++i)
            for (int c = 0; c < 3; ++c)
                image.pixels[i * 4 + std::size_t(alphaFirst ? c + 1 : c)] = rendered.image.pixels[i];
        return image;
    }
    // The picture's bounding box in the frame, a little larger.
    TrackerRect box() const {
        double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
        for (const auto& c : rendered.corners)
            x0 = std::min(x0, c[0]), y0 = std::min(y0, c[1]), x1 = std::max(x1, c[0]), y1 = std::max(y1, c[1]);
        return {float(x0 - 10), float(y0 - 10), float(x1 - x0 + 20), float(y1 - y0 + 20)};
    }
};

TEST(TrackerTraining, APictureSeenAtASlantIsTrainedAndContentPlacedOnIt) {
    orvanta::lumora::testsupport::TempDirectory disk;
    Tracker tracker(disk.path(), false);
    EXPECT_TRUE(tracker.setupImageForFixedPoseWithBackground().pixels.empty()) << "nothing trained yet";

    SlantedPicture scene;
    tracker.setTrainingCropRect(scene.box());
    const TrackerImage snapped =
        tracker.setupFixedPoseGreyImageDeviceOrientationUseDefaultPoseDrawTraining(scene.colour(), scene.grey(), 3, false, false);
    EXPECT_EQ(tracker.trackerMode(), 1);
    ASSERT_FALSE(snapped.pixels.empty());
    EXPECT_EQ(snapped.bitsPerPixel, 32);
    RecordProperty("snapped_region", std::to_string(snapped.width) + "x" + std::to_string(snapped.height));
    // Snapped to the picture's rectangle, or the framed box where none was found.
    const bool wasSnapped = tracker.coreTracker().trainingManager().snapped();
    RecordProperty("snapped", wasSnapped ? 1 : 0);
    std::cout << "snap-to: " << (wasSnapped ? "snapped " : "framed box ") << snapped.width << " x " << snapped.height
              << " (box " << scene.box().width << " x " << scene.box().height << ")" << std::endl;
    ASSERT_TRUE(tracker.trainingPose().has_value());
    EXPECT_GT((*tracker.trainingPose())[11], 0) << "the picture lies in front of the camera";

    // The same picture from a grey image of four bytes a pixel (made grey first) and a colour one stored blue
    // first: the same region.
    const TrackerImage again =
        tracker.setupFixedPoseGreyImageDeviceOrientationUseDefaultPoseDrawTraining(scene.colour(true), scene.colour(), 3, false, false);
    EXPECT_EQ(again.width, snapped.width);
    EXPECT_EQ(again.height, snapped.height);

    // Content on it (an image overlay whose data the tracker holds): the anchors come back as corners 0, 1 and 3,
    // in world and server units, once the placement's augmentation is active.
    LKOverlay overlay;
    overlay.uuid = "overlay-1";
    overlay.revisionId = "1";
    overlay.augType = orvanta::lumora::AugmentationTypeImage;
    overlay.noPreload = true;
    tracker.addOverlay(overlay);
    std::vector<std::uint8_t> magenta(16 * 12 * 3);
    for (std::size_t i = 0; i < magenta.size(); i += 3)
        magenta[i] = magenta[i + 2] = 255;
    tracker.insertDataForOverlayWithRevisionTarred(::lumora::tools::encodePng(16, 12, 3, magenta), "overlay-1", "1", false);
    tracker.setFixedMovableAugmentationWithTypeAugDataURLPreviewAnchorsHasLocalData(
        "overlay-1", orvanta::lumora::AugmentationTypeImage, "", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, true);
    tracker.startTracking();
    tracker.setScreenBufferSize(640, 480);
    tracker.setupGlCameraWithScreenSizeWithCameraSize(640, 480, 640, 480);
    auto waitActive = [&] {
        bool active = false;
        for (int i = 0; i < 200 && !active; ++i) {
            tracker.updateState();
            tracker.drawWithViewNumber(0);
            try {
                tracker.getFixedAugmentationAnchorPointsWorldPositions();
                active = true;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10)); // the augmentation loads on a thread of its own
            }
        }
        return active;
    };
    ASSERT_TRUE(waitActive());
    const auto world = tracker.getFixedAugmentationAnchorPointsWorldPositions();
    const auto server = tracker.getFixedAugmentationAnchorPointsServerUnits();
    ASSERT_EQ(world.size(), 3u);
    ASSERT_EQ(server.size(), 3u);
    // A unit of the anchors is the trained region's shorter side, centred on it.
    EXPECT_NEAR(server[0].x + server[1].x, 1, 1e-6);
    EXPECT_NEAR(server[1].x - server[0].x, double(snapped.height) / snapped.width, 0.01);
    EXPECT_NEAR(std::abs(server[2].y - server[0].y), 1, 0.01) << "corner 3: the other side";
    tracker.setFixedMovableAugmentationWithTypeRotationAndAugDataURLIgnoreGravityAspectRatioPitchHasLocalData(
        "overlay-1", orvanta::lumora::AugmentationTypeImage, 0.5f, "", false, 1.0f, 0, true);
    ASSERT_TRUE(waitActive());
    EXPECT_EQ(tracker.getFixedAugmentationAnchorPointsWorldPositions().size(), 3u);
    tracker.removeFixedAugmentation();

    // The default box: the crop itself, turned by the device orientation.
    const TrackerImage framed =
        tracker.setupFixedPoseGreyImageDeviceOrientationUseDefaultPoseDrawTraining(scene.colour(), scene.grey(), 3, true, false);
    EXPECT_FALSE(framed.pixels.empty());
}

TEST(TrackerTraining, PixelsThatDoNotMakeThePictureAreRefused) {
    orvanta::lumora::testsupport::TempDirectory disk;
    Tracker tracker(disk.path(), false);
    SlantedPicture scene;
    TrackerImage shortGrey = scene.grey();
    shortGrey.pixels.resize(shortGrey.pixels.size() / 2);
    TrackerImage sixteen = scene.grey();
    sixteen.bitsPerPixel = 16;
    for (const TrackerImage& bad : {shortGrey, sixteen, TrackerImage{}}) {
        try {
            tracker.setupFixedPoseGreyImageDeviceOrientationUseDefaultPoseDrawTraining(scene.colour(), bad, 3, true, false);
            ADD_FAILURE() << "accepted";
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.name(), "Invalid Image format");
        }
    }
    EXPECT_TRUE(tracker.setupImageForFixedPoseWithBackground().pixels.empty()) << "nothing trained";
}

} // namespace
