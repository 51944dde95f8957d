// A stored picture seen by the camera is drawn with its overlay in place: the real engine, a signed model, a nimbo
// whose link covers the picture with an image overlay, rendered NV12 camera frames in, the tracker's own GL thread
// drawing into an offscreen view. The frames are written as PNG files to look at, into build/tracker-overlay-frames.

#include "Kit/shared/LMTracker/Tracker/tracker.h"
#include "Kit/shared/LMTracker/testsupport/onelinknimbo.h"

#include "core/lumora/testsupport/contentkeys.h"
#include "core/lumora/worldmodel/contentrecords.h"
#include "core/lumora/testsupport/tempdirectory.h"
#include "platform/gl/glthread.h"
#include "tools/detect/pngwrite.h"
#include "tools/modelbuilder/trainer.h"
#include "vision/graphics/render/rendertestsupport.h"
#include "vision/visualtracking/testsupport/detectiontestscenes.h"
#include "vision/visualtracking/testsupport/modeldetection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace {

namespace lm = orvanta::lumora;
namespace vt = orvanta::vision::tracking;
using lm::testsupport::TempDirectory;

const bool kDrawingSilentAudio = (setenv("ALSOFT_DRIVERS", "null", 0), true);

bool isOverlay(const uint8_t* rgba) { return rgba[0] > 200 && rgba[1] < 80 && rgba[2] > 200; }

TEST(TrackerDrawingTest, ARecognisedPictureIsDrawnWithItsOverlayInPlace) {
    TempDirectory disk;
    Tracker tracker(disk.path(), false);
    platform::gl::GLThread* gl = tracker.graphicsContext();
    if (!gl) {
        const char* required = std::getenv("LUMORA_REQUIRE_GL");
        if (required && std::string(required) == "1")
            FAIL() << "no GL context";
        GTEST_SKIP() << "no GL context";
    }

    const auto picture = ::lumora::tools::makeTestPicture(320, 240, 7);
    const auto background = ::lumora::tools::makeTestPicture(640, 480, 99);
    // A picture one unit wide: the GL camera sees 0.01 to 50 units far.
    const auto model = vt::testsupport::trainPictureModel(picture, true, 1.0 / 320);
    LKTrigger trigger;
    trigger.uuid = "w1";
    trigger.revisionId = "1";
    trigger.serialization = model;
    trigger.serializationSignature = lm::testsupport::installTestContentKey().signBase64(model);
    tracker.addModel(trigger);

    // A magenta picture covering the trained one (unit-square corners are the model's corners).
    LKOverlay overlay;
    overlay.uuid = "o1";
    overlay.revisionId = "1";
    overlay.augType = lm::AugmentationTypeImage;
    overlay.noPreload = true;
    tracker.addOverlay(overlay);
    std::vector<uint8_t> magenta(64 * 48 * 3);
    for (size_t i = 0; i < magenta.size(); i += 3) {
        magenta[i] = 255;
        magenta[i + 2] = 255;
    }
    tracker.insertDataForOverlayWithRevisionTarred(::lumora::tools::encodePng(64, 48, 3, magenta), "o1", "1", false);
    tracker.addNimbo(lmtest::oneLinkNimbo("n1", "w1", "o1"));
    tracker.setScreenBufferSize(640, 480);
    tracker.startTracking();

    const auto rendered = vt::testsupport::renderFrame(picture, background, 1.1, 0.2, 0.5, 1);
    std::vector<uint8_t> chroma(640 * 240, 128);
    std::unique_ptr<orvanta::graphics::render::testing::OffscreenTarget> target;
    gl->run(
        [&] {
            target = std::make_unique<orvanta::graphics::render::testing::OffscreenTarget>(640, 480);
            tracker.setupGlCameraWithScreenSizeWithCameraSize(640, 480, 640, 480);
        },
        true);

    const std::filesystem::path out = LUMORA_TRACKER_FRAMES_DIR;
    std::filesystem::create_directories(out);
    int drawnFrom = -1, trackedFrom = -1;
    bool drew = false;
    std::vector<uint8_t> rgba;
    for (int i = 0; i < 60 && drawnFrom < 0; ++i) {
        tracker.useImageWithGyro({TrackerCameraFrame::kPixelFormat420v, 640, 480, rendered.image.pixels.data(), 640,
                                  chroma.data(), 640, i / 30.0},
                                 nullptr);
        gl->run(
            [&] {
                glClearColor(0, 0, 0, 1);
                glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
                tracker.updateState();
                drew = tracker.drawWithViewNumber(0);
                rgba = target->read();

            },
            true);
        // GL reads rows from the bottom; the camera's first row is at the top of the view.
        for (unsigned y = 0; y < 240; ++y)
            std::swap_ranges(rgba.begin() + y * 640 * 4, rgba.begin() + (y + 1) * 640 * 4,
                             rgba.begin() + (479 - y) * 640 * 4);
        if (trackedFrom < 0 && tracker.getTrackedNimboIds() == std::vector<std::string>{"n1"})
            trackedFrom = i;
        std::vector<uint8_t> rgb(640 * 480 * 3);
        for (size_t p = 0; p < 640 * 480; ++p)
            for (int c = 0; c < 3; ++c)
                rgb[3 * p + c] = rgba[4 * p + c];
        char name[32];
        std::snprintf(name, sizeof name, "frame-%03d.png", i);
        ::lumora::tools::writePng((out / name).string(), 640, 480, 3, rgb);

        double cx = 0, cy = 0;
        for (const auto& corner : rendered.corners) {
            cx += corner[0] / 4;
            cy += corner[1] / 4;
        }
        if (drew && isOverlay(&rgba[(size_t(std::lround(cy)) * 640 + size_t(std::lround(cx))) * 4]))
            drawnFrom = i;
    }
    RecordProperty("tracked_from_frame", trackedFrom);
    RecordProperty("overlay_drawn_from_frame", drawnFrom);
    RecordProperty("frames_folder", out.string());
    ASSERT_GE(trackedFrom, 0) << "never tracked";
    EXPECT_LT(trackedFrom, 10);
    ASSERT_GE(drawnFrom, 0) << "the overlay was never drawn at the picture's centre";

    // In place: just inside each corner of the picture is overlay, just outside is camera image.
    double cx = 0, cy = 0;
    for (const auto& corner : rendered.corners) {
        cx += corner[0] / 4;
        cy += corner[1] / 4;
    }
    for (int k = 0; k < 4; ++k) {
        const double* corner = rendered.corners[k];
        for (const auto& [towards, inside] : {std::pair{0.85, true}, std::pair{1.15, false}}) {
            const long x = std::lround(cx + (corner[0] - cx) * towards);
            const long y = std::lround(cy + (corner[1] - cy) * towards);
            if (x < 0 || y < 0 || x >= 640 || y >= 480)
                continue;
            EXPECT_EQ(isOverlay(&rgba[(size_t(y) * 640 + size_t(x)) * 4]), inside)
                << "corner " << k << " at " << towards << " of the way: (" << x << ", " << y << ")";
        }
    }

    tracker.stopTracking();
    gl->run([&] { target.reset(); }, true);
}

} // namespace
