/*
 * Drives the scaling functions with tiny images whose results can be worked out by hand, plus one
 * larger image for size alone. The cases are grouped by the path scaleImage takes: integral
 * reductions, bilinear interpolation and nearest sampling. Refusals are compared by message
 * through scaleError, which shows which check rejected the request. Assertions are tested by
 * calling the reductions directly.
 */
#include "vision/imageprocess/scale.h"

#include <gtest/gtest.h>

#include <boost/numeric/conversion/cast.hpp>
#include <stdexcept>

#include "vision/imageprocess/testimages.h"

namespace orvanta::imageprocessing {
namespace {

using testing::Bytes;
using testing::bytesOf;
using testing::imageFromBytes;
using Image = SharedImage<0, 0>;

// Returns the refusal's message, or a fixed text when the call succeeds, so one string comparison
// covers both outcomes. Other exception types, such as a failed numeric cast, pass through and
// fail the test.
std::string scaleError(const Image& image, double fx, double fy, int mode) {
    try {
        scaleImage(image, fx, fy, mode);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no error";
}

TEST(Scaling, IntegralReductionsByMode) {
    // The left block 0, 4, 1, 3 sums to 8 and averages 2. The right block 8, 9, 10, 10 averages
    // 9.25 and gives 9.
    Image src = imageFromBytes(4, 2, 8, {0, 4, 8, 9, 1, 3, 10, 10}, ImageDimensions{0, 0, 72, 96});
    Image area = scaleImage(src, 0.5, 0.5, SCALE_AREA_OR_BILINEAR);
    EXPECT_EQ(bytesOf(area), (Bytes{2, 9})); // truncated block means
    EXPECT_EQ(area.dimensions().xDpi, 36);
    EXPECT_EQ(area.dimensions().yDpi, 48);
    // Takes the top-left pixel of each block instead of a mean.
    EXPECT_EQ(bytesOf(scaleImage(src, 0.5, 0.5, SCALE_NEAREST)), (Bytes{0, 8}));
    EXPECT_EQ(bytesOf(scaleImage(src, 0.5, 0.5, SCALE_AREA)), (Bytes{2, 9}));

    // The two set pixels lie on a diagonal: 2 * 255 / 4 is 127.5, and 127 shows that the mean is
    // cut off, not rounded.
    Image mono = imageFromBytes(2, 2, 1, {0x80, 0x40}); // half of the block set
    Image fromMono = scaleImage(mono, 0.5, 0.5, SCALE_AREA);
    EXPECT_EQ(fromMono.format(), 8);
    EXPECT_EQ(bytesOf(fromMono), (Bytes{127}));
    EXPECT_EQ(scaleError(mono, 0.5, 0.5, SCALE_NEAREST), "Downsampling unavailable for 1bpp");
    EXPECT_EQ(scaleError(mono, 0.5, 0.5, SCALE_BILINEAR), "The image must have a integral number of bytes per pixel");
    EXPECT_EQ(scaleError(src, 0.5, 0.5, 9), "Scaling mode not supported");

    Image rgb = imageFromBytes(2, 2, 24, {10, 20, 30, 11, 21, 31, 12, 22, 32, 13, 23, 33});
    EXPECT_EQ(bytesOf(downsizeImage(rgb, 2)), (Bytes{11, 21, 31}));
    EXPECT_EQ(bytesOf(downsampleImage(rgb, 2)), (Bytes{10, 20, 30}));
    // 4096 is the first factor beyond the permitted range. The next case reaches an assertion that
    // scaleImage forestalls with an exception.
    EXPECT_DEATH(downsizeImage(rgb, 4096), "factor < 4096");
    EXPECT_DEATH(downsampleImage(mono, 2), "imageIn.format\\(\\) != 1");
}

TEST(Scaling, BilinearFollowsPixelCentresAndRoundsToEven) {
    // 0 and 2 doubled: centres at -0.25, 0.25, 0.75, 1.25; 0.5 and 1.5 round to even.
    EXPECT_EQ(bytesOf(scaleImage(imageFromBytes(2, 1, 8, {0, 2}), 2, 1, SCALE_BILINEAR)), (Bytes{0, 0, 2, 2}));
    // The second centre is 0.25, so it takes a quarter of 100; the outer two are border columns.
    EXPECT_EQ(bytesOf(scaleImage(imageFromBytes(2, 1, 8, {0, 100}), 2, 1, SCALE_AREA_OR_BILINEAR)),
              (Bytes{0, 25, 75, 100}));
    // Vertical weights, and the border rows.
    EXPECT_EQ(bytesOf(scaleImage(imageFromBytes(1, 2, 8, {0, 100}), 1, 2, SCALE_BILINEAR)), (Bytes{0, 25, 75, 100}));

    // Blending equal values must return the same value, so any other byte would mean that the
    // weights do not sum to 1.
    Image src = imageFromBytes(5, 5, 8, Bytes(25, 50));
    Image scaled = scaleImage(src, 0.4, 0.4, SCALE_AREA_OR_BILINEAR); // not integral: bilinear
    EXPECT_EQ(scaled.width(), 2u);
    EXPECT_EQ(bytesOf(scaled), Bytes(4, 50));
    // Both factors have whole reciprocals but differ, which rules out the block reduction.
    EXPECT_EQ(scaleError(src, 0.5, 0.25, SCALE_AREA), "Area super-sampling only available for integral reduction");
    EXPECT_EQ(scaleError(src, 0, 1, SCALE_NEAREST), "Scaling factor must be positive");
    EXPECT_EQ(scaleError(src, 1, -2, SCALE_NEAREST), "Scaling factor must be positive");

    // The pixels are never set, so only the size and the cleared resolution are checked.
    Image big(640, 480, 8);
    Image resized = resizeImage(big, 1280, 960, SCALE_AREA_OR_BILINEAR);
    EXPECT_EQ(resized.width(), 1280u);
    EXPECT_EQ(resized.height(), 960u);
    EXPECT_EQ(resized.dimensions().xDpi, 0);
    Image same = resizeImage(src, 5, 5, SCALE_NEAREST);
    EXPECT_NE(same.data(), src.data());
    EXPECT_EQ(bytesOf(same), bytesOf(src));
}

TEST(Scaling, NearestStepsThroughTheSource) {
    Image src = imageFromBytes(3, 1, 24, {1, 1, 1, 2, 2, 2, 3, 3, 3});
    // Positions advance by about 0.6667, so the first source pixel appears twice and the others
    // once.
    EXPECT_EQ(bytesOf(scaleImage(src, 1.5, 1, SCALE_NEAREST)), (Bytes{1, 1, 1, 1, 1, 1, 2, 2, 2, 3, 3, 3}));
    try {
        // 3 * 1e10 columns exceed 32 bits. Boost throws a class derived from bad_numeric_cast,
        // hence the overflow text from what().
        scaleImage(src, 1e10, 1, SCALE_NEAREST);
        ADD_FAILURE();
    } catch (const boost::numeric::bad_numeric_cast& e) {
        EXPECT_STREQ(e.what(), "bad numeric conversion: positive overflow");
    }
}

} // namespace
} // namespace orvanta::imageprocessing
