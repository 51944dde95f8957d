/*
 * Checks quarter-turn rotation on images small enough to read by eye, comparing size, resolution
 * and pixel bytes. Sources come from imageFromBytes and results go back through bytesOf, so row
 * padding stays out of the comparisons. The last test covers refusals: a bad angle raises an
 * exception in two of the functions and ends the process in the third.
 */
#include "vision/imageprocess/rotate.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "vision/imageprocess/testimages.h"

namespace orvanta::imageprocessing {
namespace {

using testing::Bytes;
using testing::bytesOf;
using testing::imageFromBytes;
using Image = SharedImage<0, 0>;

TEST(Rotation, MovesPixelsAndSwapsSizeAndResolution) {
    // a b c
    // d e f
    Image src = imageFromBytes(3, 2, 8, {'a', 'b', 'c', 'd', 'e', 'f'}, ImageDimensions{0, 0, 72, 96});
    struct Case {
        int angle;
        unsigned width, height;
        int xDpi, yDpi;
        Bytes pixels;
    } cases[] = {
        {90, 2, 3, 96, 72, {'c', 'f', 'b', 'e', 'a', 'd'}},  {-270, 2, 3, 96, 72, {'c', 'f', 'b', 'e', 'a', 'd'}},
        {180, 3, 2, 72, 96, {'f', 'e', 'd', 'c', 'b', 'a'}}, {270, 2, 3, 96, 72, {'d', 'a', 'e', 'b', 'f', 'c'}},
        {-90, 2, 3, 96, 72, {'d', 'a', 'e', 'b', 'f', 'c'}}, {360, 3, 2, 72, 96, {'a', 'b', 'c', 'd', 'e', 'f'}},
    };
    // Positive angles turn counter-clockwise: at 90 the right column c, f becomes the top row.
    // Quarter turns also swap 72 x 96 dpi to 96 x 72.
    for (const Case& c : cases) {
        Image r = makeRotatedImage(src, c.angle);
        EXPECT_EQ(r.width(), c.width) << c.angle;
        EXPECT_EQ(r.height(), c.height) << c.angle;
        EXPECT_EQ(r.dimensions().xDpi, c.xDpi) << c.angle;
        EXPECT_EQ(r.dimensions().yDpi, c.yDpi) << c.angle;
        EXPECT_EQ(r.stride(), defaultStride(r.width(), r.format()));
        // Even 360, which leaves the pixels as they were, must give a separate buffer.
        EXPECT_NE(r.data(), src.data());
        EXPECT_EQ(bytesOf(r), c.pixels) << c.angle;
    }
}

TEST(Rotation, WholePixelsAndExpandedBits) {
    Image rgb = imageFromBytes(2, 1, 24, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(bytesOf(makeRotatedImage(rgb, 90)), (Bytes{4, 5, 6, 1, 2, 3}));
    // 0x80 sets the leftmost of the three pixels. Turned clockwise it ends up on top, and the set
    // bit becomes 255.
    Image mono = imageFromBytes(3, 1, 1, {0x80});
    Image r = makeRotatedImage(mono, 270);
    EXPECT_EQ(r.format(), 8);
    EXPECT_EQ(bytesOf(r), (Bytes{255, 0, 0}));
}

TEST(Rotation, RefusesOtherAngles) {
    Image src(4, 4, 8);
    try {
        makeRotatedImage(src, 45);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Rotation only supported for multiples of 90 degrees");
    }
    try {
        // Angle 0 is refused here, although makeRotatedImage accepts a full turn of 360.
        copyRotatedImage(src.data(), src.stride(), src, 0);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Rotation only supported for 90, 180 or 270 degrees");
    }
    Image mono(8, 1, 1);
    EXPECT_DEATH(rotateImage1To8(src.data(), src.stride(), mono, 45), "false");
}

} // namespace
} // namespace orvanta::imageprocessing
