// The demo overlay's geometry: pixels of a detected picture back onto its plane, and the frame projection that
// puts camera points on the pixels they are seen at.

#include "tools/overlay/overlayframes.h"

#include "core/lumora/testsupport/tempdirectory.h"
#include "platform/gl/testsupport/gltestsupport.h"
#include "tools/detect/pngwrite.h"
#include "vision/imagelibs/imageload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace lumora::tools {
namespace {

TEST(OverlayFrames, PixelsGoBackToThePointsTheyShowAndTheProjectionPutsThemThere) {
    const PinholeCamera camera{600, 600, 319.5, 239.5};
    // A tilted, turned picture plane half a unit in front of the camera.
    const auto rotation =
        orvanta::numerics::SO3<double>::exp(Vector3d(0.3, -0.2, 0.1));
    const SE3d pose(rotation, Vector3d(0.05, -0.02, 0.5));
    const Matrix4d projection = frameProjection(camera, 640, 480);
    for (const Vector3d& world : {Vector3d(0, 0, 0), Vector3d(0.1, -0.07, 0), Vector3d(-0.12, 0.09, 0)}) {
        const Vector3d c = pose.transform(world);
        const double x = camera.fx * c[0] / c[2] + camera.cx, y = camera.fy * c[1] / c[2] + camera.cy;
        const Vector3d back = pixelOnPicturePlane(pose, camera, x, y);
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(back[i], world[i], 1e-12);
        // Clip space to the pixel grid (pixel centres at i + 0.5 of the viewport).
        double clip[4];
        for (int r = 0; r < 4; ++r)
            clip[r] = projection(r, 0) * c[0] + projection(r, 1) * c[1] + projection(r, 2) * c[2] + projection(r, 3);
        EXPECT_NEAR((clip[0] / clip[3] + 1) / 2 * 640 - 0.5, x, 1e-9);
        EXPECT_NEAR((clip[1] / clip[3] + 1) / 2 * 480 - 0.5, y, 1e-9);
        EXPECT_GT(clip[2] / clip[3], -1);
        EXPECT_LT(clip[2] / clip[3], 1);
    }
    // A pixel whose ray runs away from the plane has no point on it.
    const SE3d away(orvanta::numerics::SO3<double>(), Vector3d(0, 0, -0.5));
    EXPECT_THROW(pixelOnPicturePlane(away, camera, 319.5, 239.5), std::runtime_error);
}

// A scripted overlay in the demo tool: its script starts a named picture asset, which the tool loads like the
// content store would and which is then drawn on the detected quad.
TEST(OverlayFrames, AScriptedOverlayPlaysItsPictureAssetOnTheDetectedQuad) {
    std::string error;
    if (!platform::gl::testing::sharedTestGLThread(&error)) {
        platform::gl::testing::reportMissingGL(error);
        return;
    }
    orvanta::lumora::testsupport::TempDirectory disk;
    const unsigned width = 160, height = 120;
    ASSERT_NO_THROW(writePng(disk / "frame.png", width, height, 3, std::vector<uint8_t>(width * height * 3, 128)));
    std::filesystem::create_directories(disk / "card");
    std::vector<uint8_t> red(8 * 8 * 3, 0);
    for (size_t p = 0; p < red.size(); p += 3)
        red[p] = 255;
    ASSERT_NO_THROW(writePng(disk / "card/card-image", 8, 8, 3, red));
    std::filesystem::create_directories(disk / "script");
    std::ofstream(disk / "script/the-script") << R"(on("start", function () { new Asset("card").start(); });)";

    OverlayFramesJob job;
    job.framePng = disk / "frame.png";
    job.corners = {{{40, 30}, {120, 30}, {120, 90}, {40, 90}}};
    job.pose = SE3d(orvanta::numerics::SO3<double>(), Vector3d(0, 0, 1));
    job.camera = {100, 100, 79.5, 59.5};
    job.overlayType = 13;
    job.dataFolder = disk / "script";
    job.overlayId = "the-script";
    job.outputDirectory = disk / "out";
    job.seconds = 1.0;
    job.assets = {{"card", 1, disk / "card", "card-image"}};
    ASSERT_EQ(drawOverlayFrames(job), 15);

    const auto pixel = [&](const std::string& name, unsigned x, unsigned y) {
        auto image = orvanta::imageprocessing::loadImage(disk / ("out/" + name), {},
                                                         orvanta::imageprocessing::FILETYPE_NONE,
                                                         orvanta::imageprocessing::LOAD_RGB);
        const uint8_t* p = image.data_ + size_t(y) * image.stride_ + 3 * x;
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    EXPECT_EQ(pixel("overlay-0000.png", 80, 60), (std::array<int, 3>{128, 128, 128})) << "not loaded yet";
    const auto centre = pixel("overlay-0014.png", 80, 60);
    EXPECT_GT(centre[0], 170) << "the card fades in over the quad";
    EXPECT_LT(centre[1], 100);
    EXPECT_EQ(pixel("overlay-0014.png", 10, 10), (std::array<int, 3>{128, 128, 128})) << "outside the quad";
}

} // namespace
} // namespace lumora::tools
