// The demo overlay's geometry: pixels of a detected picture back onto its plane, and the frame projection that
// puts camera points on the pixels they are seen at.

#include "tools/overlay/overlayframes.h"

#include <gtest/gtest.h>

#include <cmath>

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

} // namespace
} // namespace lumora::tools
