// The timed flight between two poses and the pose that shows a quad in a screen rectangle.

#include "core/lumora/tracker/poseinterpolator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace orvanta::lumora {
namespace {

using augmentations::Vector3d;
using SE3d = numerics::SE3<double>;
using Log = numerics::Vector<6, double>;

// The first three numbers are a rotation vector in radians, the last three the translation.
SE3d pose(double rx, double ry, double rz, double tx, double ty, double tz) {
    return SE3d(numerics::SO3<double>::exp(Vector3d(rx, ry, rz)), Vector3d(tx, ty, tz));
}

// Rotations are compared entry by entry as matrices, so the one tolerance applies directly to each
// number.
void expectPose(const SE3d& got, const SE3d& want, double tolerance, const std::string& what) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(got.translation()[i], want.translation()[i], tolerance) << what;
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(got.rotation().matrix()(i, j), want.rotation().matrix()(i, j), tolerance) << what;
    }
}

TEST(PoseInterpolator, EasesAlongTheLogarithmFromStartToEnd) {
    const SE3d start = pose(0.1, -0.2, 0.3, 0.05, -0.02, 0.4);
    const SE3d end = pose(0.0, 0.0, 1.2, 0.0, 0.01, 0.9);
    // The flight lasts from 10 to 12, so time 10.5 is the elapsed fraction 0.5 / 2 = 0.25.
    const PoseInterpolator flight(start, end, 10.0, 2.0);
    // Exact equality is meant here and below: at and beyond the ends the stored poses come back,
    // whereas a pose rebuilt from its logarithm could differ in the last digits.
    EXPECT_TRUE(flight.getPose(10.0) == start) << "the start pose exactly at the start";
    EXPECT_TRUE(flight.getPose(9.0) == start) << "and before it";
    EXPECT_TRUE(flight.getPose(12.0) == end) << "the end pose exactly at the end";
    EXPECT_TRUE(flight.getPose(20.0) == end) << "and after it";
    // A quarter of the duration in, the logarithm is halfway (sqrt(0.25) = 0.5).
    const Log a = SE3d::ln(start), b = SE3d::ln(end);
    Log half;
    for (int i = 0; i < 6; ++i)
        half[i] = 0.5 * a[i] + 0.5 * b[i];
    expectPose(flight.getPose(10.5), SE3d::exp(half), 1e-12, "a quarter in");
}

TEST(CameraAttachmentPose, ShowsTheQuadCentredAndAsLargeAsFits) {
    // The principal point lies half a pixel off the centre (320, 240) of the 640 by 480 rectangle,
    // which is why the expected x and y are small but not zero.
    const vision::tracking::Camera camera{600, 600, 319.5, 239.5};
    const std::vector<Vector3d> square{Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(1, 1, 0), Vector3d(0, 1, 0)};
    const SE3d p = cameraAttachmentPose(camera, square, ScreenRect{0, 0, 640, 480}, 0);
    // z = max(600 / 640, 600 / 480) = 1.25; the centre goes to (1.25 * 0.5 / 600, 1.25 * 0.5 / 600, 1.25).
    const Vector3d centre = p * Vector3d(0.5, 0.5, 0);
    EXPECT_NEAR(centre[0], 1.25 * 0.5 / 600, 1e-12);
    EXPECT_NEAR(centre[1], 1.25 * 0.5 / 600, 1e-12);
    EXPECT_NEAR(centre[2], 1.25, 1e-12);
    // Every corner projects inside the rectangle and the tighter side fills it.
    for (const Vector3d& c : square) {
        const Vector3d q = p * c;
        const double u = camera.fx * q[0] / q[2] + camera.cx, v = camera.fy * q[1] / q[2] + camera.cy;
        // At z = 1.25 the unit side spans 600 / 1.25 = 480 pixels, so v touches both 0 and 480 and
        // needs room for rounding. Horizontally the quad runs from about 80 to 560, well inside,
        // so u needs none.
        EXPECT_GE(v, -1e-9);
        EXPECT_LE(v, 480 + 1e-9);
        EXPECT_GE(u, 0);
        EXPECT_LE(u, 640);
    }

    // An odd rectangle truncates its centre: 100.5 gives 100.
    const SE3d odd = cameraAttachmentPose(camera, square, ScreenRect{50, 50, 101, 101}, 0);
    const Vector3d oddCentre = odd * Vector3d(0.5, 0.5, 0);
    // Projecting the centre back gives the pixel that was aimed at, whatever distance was chosen.
    EXPECT_NEAR(camera.fx * oddCentre[0] / oddCentre[2] + camera.cx, 100.0, 1e-9);
    EXPECT_NEAR(camera.fy * oddCentre[1] / oddCentre[2] + camera.cy, 100.0, 1e-9);

    // Rotation 90 swaps the roles of the sides: a 2 x 1 quad in a tall rectangle.
    const std::vector<Vector3d> wide{Vector3d(0, 0, 0), Vector3d(2, 0, 0), Vector3d(2, 1, 0), Vector3d(0, 1, 0)};
    const SE3d upright = cameraAttachmentPose(camera, wide, ScreenRect{0, 0, 300, 600}, 0);
    const SE3d turned = cameraAttachmentPose(camera, wide, ScreenRect{0, 0, 300, 600}, 90);
    // (1, 0.5, 0) is the centre of the 2 by 1 quad. The pose puts the centre at the chosen
    // distance, so its z can be read off directly, turned or not.
    EXPECT_NEAR((upright * Vector3d(1, 0.5, 0))[2], 4.0, 1e-9)
        << "upright: z = max(2 * 600 / 300, 1 * 600 / 600) = 4";
    EXPECT_NEAR((turned * Vector3d(1, 0.5, 0))[2], 2.0, 1e-9) << "turned: z = max(1 * 600 / 300, 2 * 600 / 600) = 2";

    // Each of these calls breaks one rule and keeps the others, so the exception can come only
    // from the check meant. The rotation has a different exception type from the rest.
    EXPECT_THROW(cameraAttachmentPose(camera, square, ScreenRect{0, 0, 640, 480}, 45), std::logic_error);
    EXPECT_THROW(cameraAttachmentPose(camera, square, ScreenRect{0, 0, 0, 480}, 0), std::invalid_argument);
    // Four equal points pass the count of corners but give sides of zero length, so this reaches
    // the degenerate quad check.
    EXPECT_THROW(cameraAttachmentPose(camera, std::vector<Vector3d>(4, Vector3d(1, 1, 1)), ScreenRect{0, 0, 640, 480},
                                      0),
                 std::invalid_argument);
}

// The function only picks one of the two angles it is handed; 90 and 270 are returned as they are,
// and the lengths of the sides decide which.
TEST(CameraAttachmentPose, WideAndSquareQuadsTakeTheLandscapeRotation) {
    const std::vector<Vector3d> wide{Vector3d(0, 0, 0), Vector3d(2, 0, 0), Vector3d(2, 1, 0), Vector3d(0, 1, 0)};
    const std::vector<Vector3d> square{Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(1, 1, 0), Vector3d(0, 1, 0)};
    const std::vector<Vector3d> tall{Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(1, 2, 0), Vector3d(0, 2, 0)};
    EXPECT_EQ(attachmentRotationFor(wide, 90, 270), 90);
    // The tie: sides 1 and 1 satisfy >=, so a square counts as landscape.
    EXPECT_EQ(attachmentRotationFor(square, 90, 270), 90);
    EXPECT_EQ(attachmentRotationFor(tall, 90, 270), 270);
}

} // namespace
} // namespace orvanta::lumora
