/*
 * Checks skewGridCPU against frames rendered from a known pattern on a plane in a known pose. Most
 * tests render a frame, pass it through rectify with the same pose, and compare the result with
 * the pattern evaluated directly at each output pixel's plane point. The others cover points
 * outside the view, row padding and refused arguments. The cases share no mutable state, so their
 * order does not matter.
 */
#include "vision/visualtracking/building/planewarp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "vision/visualtracking/testsupport/planetestscene.h"

namespace orvanta::vision::tracking {
namespace {

using imageprocessing::ImageDimensions;
using imageprocessing::MutableViewF;
using imageprocessing::ViewF;
using testsupport::YCbCr;

constexpr double kWarpTwoPi = 2 * std::numbers::pi;

// Cb varies only with x and Cr only with y, so exchanged axes or chroma channels show up as large
// errors. The values stay within 68 to 188, 120 to 160 and 85 to 115, so nothing is cut off at the
// byte range.
YCbCr texture(double x, double y) {
    return {128 + 60 * std::sin(kWarpTwoPi * 3 * x) * std::cos(kWarpTwoPi * 2 * y), 140 + 20 * std::sin(kWarpTwoPi * x),
            100 + 15 * std::cos(kWarpTwoPi * y)};
}

struct Rectified {
    unsigned width = 160, height = 120;
    // The fill of 77 can't pass for an alpha the warp writes, which is 0 or 255, so a skipped
    // pixel is noticed. The 160 x 120 size matches the 1 x 0.75 plane, making each pixel a square
    // of 1/160.
    std::vector<uint8_t> pixels = std::vector<uint8_t>(160 * 120 * 4, 77);
    bool ok = false;
    const uint8_t* at(unsigned i, unsigned j) const { return pixels.data() + 4 * (size_t(j) * width + i); }
};

// Luma and chroma rows share the frame's one stride. The views only point into the frame and
// r.pixels, so both must outlive the call.
Rectified rectify(const testsupport::PlaneFrame& frame, const numerics::SE3<double>& pose) {
    Rectified r;
    const ViewF<0> luma(ImageDimensions{frame.width, frame.height, 0, 0}, 8, int32_t(frame.stride), frame.luma());
    const MutableViewF<0> out(ImageDimensions{r.width, r.height, 0, 0}, 32, int32_t(4 * r.width), r.pixels.data());
    r.ok = skewGridCPU(luma, frame.chroma(), int(frame.stride), pose, out, testsupport::planeCorners().data(),
                       testsupport::testCamera());
    return r;
}

TEST(SkewGridCPU, ShowsThePlaneFaceOnWithRowZeroAtTheOriginCorner) {
    for (double tilt : {0.0, 0.4, -0.7}) {
        const numerics::SE3<double> pose = testsupport::planePose(tilt);
        const auto frame = testsupport::renderPlaneFrame(pose, testsupport::testCamera(), 1.0, 0.75, texture,
                                                         YCbCr{0, 128, 128}, 0, 1);
        const Rectified r = rectify(frame, pose);
        ASSERT_TRUE(r.ok);
        int worst[3] = {};
        // The outermost ring is left out: sampling there can blend in what surrounds the rectangle
        // in the frame.
        for (unsigned j = 1; j + 1 < r.height; ++j)
            for (unsigned i = 1; i + 1 < r.width; ++i) {
                const YCbCr expected = texture((i + 0.5) / r.width, 0.75 * (j + 0.5) / r.height);
                const uint8_t* p = r.at(i, j);
                ASSERT_EQ(p[3], 255);
                // The conversion to int drops the fraction, so a limit of 6 admits errors just
                // under 7.
                worst[0] = std::max(worst[0], int(std::abs(p[0] - expected.y)));
                worst[1] = std::max(worst[1], int(std::abs(p[1] - expected.cb)));
                worst[2] = std::max(worst[2], int(std::abs(p[2] - expected.cr)));
            }
        // Two resamplings of a texture with up to 11 levels per frame pixel.
        EXPECT_LE(worst[0], 6) << "tilt " << tilt;
        // Chroma gets a tighter limit because its pattern is slower and weaker than luma's: one
        // period with amplitude 20 or 15, against three across with 60.
        EXPECT_LE(worst[1], 2) << "tilt " << tilt;
        EXPECT_LE(worst[2], 2) << "tilt " << tilt;
    }
}

// Projects each pixel's plane point separately through pose.transform and expects the warp to
// agree on which side of the frame's right edge it falls.
TEST(SkewGridCPU, UnseenPointsAreAllZeroAndSeenOnesOpaque) {
    // Half the picture lies right of the frame.
    const numerics::SE3<double> pose = testsupport::planePose(0.2, 0.75);
    const auto frame =
        testsupport::renderPlaneFrame(pose, testsupport::testCamera(), 1.0, 0.75, texture, YCbCr{50, 128, 128}, 0, 1);
    const Rectified r = rectify(frame, pose);
    ASSERT_TRUE(r.ok);
    const Camera camera = testsupport::testCamera();
    unsigned seenCount = 0, unseenCount = 0;
    for (unsigned j = 0; j < r.height; ++j)
        for (unsigned i = 0; i < r.width; ++i) {
            const numerics::Vector<3, double> c =
                pose.transform(numerics::Vector<3, double>((i + 0.5) / r.width, 0.75 * (j + 0.5) / r.height, 0.0));
            const double u = camera.fx * c[0] / c[2] + camera.cx;
            const uint8_t* p = r.at(i, j);
            // Points within half a pixel of the edge at 640 are not judged, so rounding there
            // can't fail the test.
            if (u > 640.5) {
                ++unseenCount;
                EXPECT_EQ(p[0] | p[1] | p[2] | p[3], 0) << i << ", " << j;
            } else if (u < 639.5) {
                ++seenCount;
                EXPECT_EQ(p[3], 255) << i << ", " << j;
            }
        }
    // Keeps the test from passing with one side empty; the picture has 19200 pixels in all.
    EXPECT_GT(seenCount, 1000u);
    EXPECT_GT(unseenCount, 1000u);
}

// Blending equal bytes gives exactly that byte, so the grey comparison can be exact. It also
// requires the whole rectangle to be in view, since an unseen pixel would read 0.
TEST(SkewGridCPU, EdgeCases) {
    const numerics::SE3<double> pose = testsupport::planePose(0.3);
    // A grey frame reads back unchanged where seen.
    const auto grey = testsupport::renderPlaneFrame(
        pose, testsupport::testCamera(), 1.0, 0.75,
        [](double, double) {
            return YCbCr{128, 128, 128};
        },
        YCbCr{128, 128, 128}, 0, 1);
    const Rectified g = rectify(grey, pose);
    ASSERT_TRUE(g.ok);
    for (size_t k = 0; k < g.pixels.size(); k += 4)
        ASSERT_EQ((std::array<uint8_t, 4>{g.pixels[k], g.pixels[k + 1], g.pixels[k + 2], g.pixels[k + 3]}),
                  (std::array<uint8_t, 4>{128, 128, 128, 255}));
    // A rectangle entirely behind the camera or beside the view is all zero.
    for (const numerics::SE3<double>& away :
         {testsupport::planePose(0.0, 5.0),
          numerics::SE3<double>(pose.m_rotation, numerics::Vector<3, double>(0.0, 0.0, -2.0))}) {
        // Seeing nothing is still a success. In the second pose the tilt adds at most 1.25 to a
        // depth of -2, so every point stays behind the camera.
        const Rectified r = rectify(grey, away);
        ASSERT_TRUE(r.ok);
        for (uint8_t b : r.pixels)
            ASSERT_EQ(b, 0);
    }
    // Padded rows give what packed rows give.
    const auto textured =
        testsupport::renderPlaneFrame(pose, testsupport::testCamera(), 1.0, 0.75, texture, YCbCr{30, 120, 120}, 2, 3);
    // Takes its size from the defaults of PlaneFrame, which must match the rendered frame for the
    // comparison to hold.
    testsupport::PlaneFrame packed;
    packed.stride = packed.width;
    packed.bytes.resize(size_t(packed.width) * packed.height * 3 / 2);
    // Luma rows are followed by half as many chroma rows of the same byte width, so one loop
    // copies both: a height of 480 means 720 rows.
    for (unsigned row = 0; row < packed.height * 3 / 2; ++row)
        std::copy_n(textured.bytes.data() + size_t(row) * textured.stride, packed.width,
                    packed.bytes.data() + size_t(row) * packed.width);
    EXPECT_EQ(rectify(textured, pose).pixels, rectify(packed, pose).pixels);
}

// Each call breaks one condition: no chroma, a chroma stride of 32 where 32 pairs need 64 bytes,
// and a one-byte output. Both output views share one buffer, so the final comparison catches a
// write by any of them.
TEST(SkewGridCPU, RefusesFramesItCannotRead) {
    std::vector<uint8_t> frame(64 * 48 * 3 / 2, 100), out(16 * 12 * 4, 9);
    const ViewF<0> luma(ImageDimensions{64, 48, 0, 0}, 8, 64, frame.data());
    const MutableViewF<0> rgba(ImageDimensions{16, 12, 0, 0}, 32, 64, out.data());
    const MutableViewF<0> grey(ImageDimensions{16, 12, 0, 0}, 8, 64, out.data());
    const numerics::SE3<double> pose = testsupport::planePose(0);
    EXPECT_FALSE(
        skewGridCPU(luma, nullptr, 64, pose, rgba, testsupport::planeCorners().data(), testsupport::testCamera()));
    EXPECT_FALSE(skewGridCPU(luma, frame.data() + 64 * 48, 32, pose, rgba, testsupport::planeCorners().data(),
                             testsupport::testCamera()));
    EXPECT_FALSE(skewGridCPU(luma, frame.data() + 64 * 48, 64, pose, grey, testsupport::planeCorners().data(),
                             testsupport::testCamera()));
    EXPECT_EQ(out, std::vector<uint8_t>(16 * 12 * 4, 9));
}

} // namespace
} // namespace orvanta::vision::tracking
