#include "vision/imageprocess/warp.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "vision/imageprocess/testimages.h"

namespace orvanta::imageprocessing {
namespace {

using testing::Bytes;
using testing::bytesOf;
using testing::imageFromBytes;
using Image = SharedImage<0, 0>;

Image numbered(unsigned w, unsigned h) {
    Bytes pixels(size_t(w) * h);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t(i);
    return imageFromBytes(w, h, 8, pixels);
}

TEST(Projectors, LinearAndPerspectiveSteps) {
    LinearProjector linear({1, 2}, {5, 10});
    EXPECT_EQ(linear.project(0.25), (Point<double>{2, 4}));
    PerspectiveProjector perspective({1, 0}, {3, 0}, {0, 0});
    EXPECT_EQ(perspective.project(0), (Point<double>{1, 0}));
    EXPECT_EQ(perspective.project(1), (Point<double>{3, 0}));
    EXPECT_EQ(perspective.project(0.5), (Point<double>{1.5, 0})); // 3 / (3 - 2 * 0.5)
    perspective.setSegment({0, 2}, {0, 4});                       // the vanishing point stays
    EXPECT_EQ(perspective.project(0.5), (Point<double>{0, 8.0 / 3}));
}

TEST(Warp, TheSourceRectangleCopiesTheImage) {
    Image src = numbered(7, 5);
    Image dst(7, 5, 8);
    warpImage({{{0, 0}, {7, 0}, {7, 5}, {0, 5}}}, src, dst);
    EXPECT_EQ(bytesOf(dst), bytesOf(src));
}

TEST(Warp, OutsideTheSourceIsWhite) {
    Image src = imageFromBytes(2, 2, 24, Bytes(12, 9));
    Image dst(4, 2, 24);
    warpImage({{{-2, 0}, {2, 0}, {2, 2}, {-2, 2}}}, src, dst);
    EXPECT_EQ(bytesOf(dst),
              (Bytes{255, 255, 255, 255, 255, 255, 9, 9, 9, 9, 9, 9, 255, 255, 255, 255, 255, 255, 9, 9, 9, 9, 9, 9}));
}

TEST(Warp, PerspectiveQuadrilateral) {
    // A trapezoid narrowing towards the top: the sides meet at (4, -4), so the
    // side projectors are perspective and the rows linear (top and bottom are
    // parallel). Row 0 runs from (2, 0) to (6, 0).
    Image src = numbered(9, 9);
    Image dst(2, 2, 8);
    warpImage({{{2, 0}, {6, 0}, {8, 4}, {0, 4}}}, src, dst);
    // Row 1 starts at v = 0.5 along the left side: c = 2 / (2 - 0.5) = 4/3 of
    // (2, 0) - (4, -4) from the vanishing point, i.e. (4/3, 4/3) -> (1, 1).
    // Its right end is (20/3, 4/3), so column 1 is (4, 4/3) -> (4, 1).
    EXPECT_EQ(bytesOf(dst), (Bytes{2, 4, 10, 13}));
}

TEST(Warp, RefusesMismatchedDepths) {
    Image grey(2, 2, 8), rgb(2, 2, 24), mono(8, 2, 1);
    EXPECT_THROW(warpImage({{{0, 0}, {2, 0}, {2, 2}, {0, 2}}}, grey, rgb), std::invalid_argument);
    try {
        warpImage({{{0, 0}, {2, 0}, {2, 2}, {0, 2}}}, mono, grey);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "1bpp not supported");
    }
    try {
        warpImage({{{0, 0}, {2, 0}, {2, 2}, {0, 2}}}, grey, rgb);
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Target image must be same bit depth as source");
    }
}

} // namespace
} // namespace orvanta::imageprocessing
