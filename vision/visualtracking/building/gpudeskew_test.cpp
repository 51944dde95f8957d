/*
 * Exercises the deskewer through real GL requests and its matrix on the CPU alone. With an
 * identity orientation the output must equal the input byte for byte, which makes an exact check
 * possible; turned, tilted and coloured inputs are then compared with a CPU rotation or with each
 * other. The GL tests go through skewGridGPU, so the first request on each deskewer also triggers
 * the warm-up.
 */
#include "vision/visualtracking/building/gpudeskew.h"

#include "vision/imageprocess/rotate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vision/visualtracking/building/testsupport/glschedulertest.h"

namespace orvanta::vision::tracking {
namespace {

using imageprocessing::ImageDimensions;
using imageprocessing::SharedImage;

const double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// The weights differ for x and y and the product term breaks the regularity, so a shifted,
// mirrored or transposed result shows up. Pixel (3, 2) is 21 + 26 + 6 = 53.
SharedImage<0, 0> greyPicture(unsigned width, unsigned height) {
    SharedImage<0, 0> image(ImageDimensions{width, height, 0, 0}, 8);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x)
            image.row(y)[x] = uint8_t((x * 7 + y * 13 + (x * y) % 23) & 0xFF);
    return image;
}

// Alpha is 255 because a luminance texture samples with alpha 1; only then can grey and RGBA
// requests match in all four bytes.
SharedImage<0, 0> asRGBA(const SharedImage<0, 0>& grey) {
    SharedImage<0, 0> image(grey.dimensions(), 32);
    for (unsigned y = 0; y < grey.height(); ++y)
        for (unsigned x = 0; x < grey.width(); ++x)
            for (int k = 0; k < 4; ++k)
                image.row(y)[4 * x + k] = k == 3 ? 255 : grey.row(y)[x];
    return image;
}

class GPUDeskew : public testsupport::GLSchedulerTest {};

TEST_F(GPUDeskew, IdentityReproducesTheInputAndWarmsUpOnce) {
    // The principal point and the requested centre are both the middle of the 200 x 150 image, so
    // the map is the identity on pixels.
    const Camera camera{400.0, 400.0, 100.0, 75.0};
    const auto input = greyPicture(200, 150);
    GPUDeskewer deskewer(m_scheduler.get());
    SharedImage<0, 0> output(ImageDimensions{200, 150, 0, 0}, 32);
    ASSERT_TRUE(skewGridGPU(deskewer, input, 100, 75, kIdentity, output, camera, 0, false));
    EXPECT_EQ(deskewer.warmUps(), 1);
    EXPECT_EQ(deskewer.textureSize(), 2048u); // grown for the 1028 x 1028 warm-up
    for (unsigned y = 0; y < 150; ++y)
        for (unsigned x = 0; x < 200; ++x) {
            const uint8_t* p = output.row(y) + 4 * x;
            // Exact equality holds because output pixel centres fall on texel centres, where the
            // bilinear filter has nothing to blend.
            ASSERT_EQ(p[0], input.row(y)[x]) << x << "," << y;
            ASSERT_EQ(p[1], input.row(y)[x]);
            ASSERT_EQ(p[3], 255);
        }
    ASSERT_TRUE(skewGridGPU(deskewer, input, 100, 75, kIdentity, output, camera, 0, false));
    // Still one: the pending flag was cleared by the first call.
    EXPECT_EQ(deskewer.warmUps(), 1);
}

TEST_F(GPUDeskew, AQuarterTurnEqualsTurningTheImage) {
    // A square image with the principal point in its middle keeps pixel centres on pixel centres
    // after the turn, so no interpolation blurs the comparison.
    const Camera camera{300.0, 300.0, 64.0, 64.0};
    const auto input = greyPicture(128, 128);
    GPUDeskewer deskewer(m_scheduler.get());
    SharedImage<0, 0> output(ImageDimensions{128, 128, 0, 0}, 32);
    ASSERT_TRUE(skewGridGPU(deskewer, input, 64, 64, kIdentity, output, camera, 1, false));
    // The CPU rotation also fixes the direction, since a turn the other way would give a different
    // image.
    const auto turned = imageprocessing::makeRotatedImage(input, 90);
    for (unsigned y = 0; y < 128; ++y)
        for (unsigned x = 0; x < 128; ++x)
            ASSERT_EQ(output.row(y)[4 * x], turned.row(y)[x]) << x << "," << y;
}

TEST_F(GPUDeskew, GreyAndRGBAInputsAgreeAndUncoveredPixelsAreZero) {
    const Camera camera{350.0, 350.0, 160.0, 120.0};
    const auto grey = greyPicture(320, 240);
    const auto rgba = asRGBA(grey);
    // The picture tilted by 30 degrees about x: M is the transpose of its rotation.
    const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
    const double M[9] = {1, 0, 0, 0, c, s, 0, -s, c};
    GPUDeskewer deskewer(m_scheduler.get());
    SharedImage<0, 0> fromGrey(ImageDimensions{320, 240, 0, 0}, 32), fromColour(ImageDimensions{320, 240, 0, 0}, 32);
    // The centre (170, 110) differs from the principal point (160, 120), so the shift to the
    // picture's centre takes part in the map.
    ASSERT_TRUE(skewGridGPU(deskewer, grey, 170, 110, M, fromGrey, camera, 0, false));
    ASSERT_TRUE(skewGridGPU(deskewer, rgba, 170, 110, M, fromColour, camera, 0, true));
    size_t uncovered = 0;
    for (unsigned y = 0; y < 240; ++y) {
        // The two requests use different textures and upload formats but the same matrix, so whole
        // rows of 1280 bytes must agree.
        ASSERT_EQ(std::memcmp(fromGrey.row(y), fromColour.row(y), 320 * 4), 0) << y;
        for (unsigned x = 0; x < 320; ++x) {
            const uint8_t* p = fromGrey.row(y) + 4 * x;
            // Alpha tells coverage: the quad writes 255 and the clear leaves 0.
            if (p[3] == 0) {
                ++uncovered;
                EXPECT_EQ(p[0] | p[1] | p[2], 0);
            }
        }
    }
    EXPECT_GT(uncovered, 0u); // the tilted picture no longer fills the output
    // The colour flag must match the input.
    EXPECT_FALSE(skewGridGPU(deskewer, grey, 170, 110, M, fromGrey, camera, 0, true));
}

TEST(DeskewMatrix, IdentityMapsPixelCentresOntoThemselves) {
    // Unequal focal lengths expose a mix-up of the two axes, which equal ones would hide.
    const Camera camera{400.0, 380.0, 100.0, 75.0};
    float mvp[16];
    ASSERT_TRUE(deskewMatrix(kIdentity, 100, 75, 200, 150, camera, 0, mvp));
    // Two opposite image corners and one inner point; u = 37.5 of 200 must land at 2 * 37.5 / 200
    // - 1 = -0.625.
    for (const auto& [u, v] : std::vector<std::pair<double, double>>{{0, 0}, {200, 150}, {37.5, 110.5}}) {
        const double q[4] = {(u - camera.cx) / camera.fx, (v - camera.cy) / camera.fy, 1, 1};
        double clip[4] = {};
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k)
                clip[r] += double(mvp[4 * k + r]) * q[k];
        EXPECT_NEAR(clip[0] / clip[3], 2 * u / 200 - 1, 1e-5);
        EXPECT_NEAR(clip[1] / clip[3], 2 * v / 150 - 1, 1e-5);
    }
    // The third row (0, 1, 0) is the normal. Its z component is zero, so the picture is a line to
    // the camera.
    const double edgeOn[9] = {1, 0, 0, 0, 0, 1, 0, 1, 0};
    EXPECT_FALSE(deskewMatrix(edgeOn, 100, 75, 200, 150, camera, 0, mvp));
}

} // namespace
} // namespace orvanta::vision::tracking
