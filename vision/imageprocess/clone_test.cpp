/*
 * Checks the clone, sub-image, copy and fill functions on tiny images whose expected bytes can be
 * worked out by hand. Images are built from packed byte lists and read back the same way, so
 * stride and padding are tested apart from pixel content. The death tests match assertion text and
 * therefore need a build with assertions enabled.
 */
#include "vision/imageprocess/clone.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "vision/imageprocess/testimages.h"

namespace orvanta::imageprocessing {
namespace {

using testing::Bytes;
using testing::bytesOf;
using testing::imageFromBytes;
using Image = SharedImage<0, 0>;

TEST(Clone, ViewsGetTheDefaultStrideAndImagesArePacked) {
    Image src = imageFromBytes(5, 2, 24, Bytes(30, 0), ImageDimensions{0, 0, 72, 96});
    for (int i = 0; i < 30; ++i)
        src.row(i / 15)[i % 15] = uint8_t(i);
    Image fromView = cloneImage(ViewF<0>(src));
    // A row is 5 * 3 = 15 bytes; the view overload pads it to 16, while the image overload below
    // keeps 15.
    EXPECT_EQ(fromView.stride(), 16);
    EXPECT_NE(fromView.data(), src.data());
    EXPECT_EQ(bytesOf(fromView), bytesOf(src));
    EXPECT_EQ(fromView.dimensions().yDpi, 96);

    Image fromImage = cloneImage(src);
    EXPECT_EQ(fromImage.stride(), 15);
    EXPECT_EQ(bytesOf(fromImage), bytesOf(src));
    EXPECT_EQ(fromImage.dimensions().xDpi, 72);

    // Six rows of 4 bytes: a copy that stopped at the image height would lose the last 8.
    Bytes planarBytes(4 * 6);
    for (size_t i = 0; i < planarBytes.size(); ++i)
        planarBytes[i] = uint8_t(i + 1);
    Image planar = imageFromBytes(4, 4, 8200, planarBytes); // 4 luma rows, 2 chroma rows
    EXPECT_EQ(bytesOf(cloneImage(planar)), planarBytes);
    EXPECT_EQ(bytesOf(cloneImage(ViewF<0>(planar))), planarBytes);
}

TEST(Clone, SubImagesCopyTheRectangle) {
    Image src = imageFromBytes(3, 3, 8, {1, 2, 3, 4, 5, 6, 7, 8, 9}, ImageDimensions{0, 0, 300, 200});
    Image sub = cloneSubImage(src, ImageRect{1, 1, 2, 2});
    EXPECT_EQ(bytesOf(sub), (Bytes{5, 6, 8, 9}));
    EXPECT_EQ(sub.dimensions().xDpi, 300);

    Image rgb = imageFromBytes(2, 1, 24, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(bytesOf(cloneSubImage(rgb, ImageRect{1, 0, 1, 1})), (Bytes{4, 5, 6}));

    // On the 3 x 3 source these fail in turn by column 2 + 2 = 4, negative x, row 2 + 2 = 4, and
    // negative width.
    struct Bad {
        ImageRect rect;
    } outside[] = {{{2, 0, 2, 1}}, {{-1, 0, 1, 1}}, {{0, 2, 1, 2}}, {{0, 0, -1, 1}}};
    for (const Bad& b : outside) {
        try {
            cloneSubImage(src, b.rect);
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "The bounding box is not within the image");
        }
    }
    // The rectangle lies inside the image, so only the format can cause the error.
    Image planar(4, 4, 8200);
    try {
        cloneSubImage(planar, ImageRect{0, 0, 2, 2});
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Subimages not implemented for non-interleaved format");
    }
}

TEST(Clone, MonoSubImagesShiftTheBits) {
    Image mono = imageFromBytes(16, 1, 1, {0x16, 0x81});
    // Column 3 becomes the most significant bit: (0x16 << 3) | (0x81 >> 5).
    EXPECT_EQ(bytesOf(cloneSubImage(mono, ImageRect{3, 0, 8, 1})), (Bytes{0xB4}));
    // Byte-aligned rectangles are copied.
    EXPECT_EQ(bytesOf(cloneSubImage(mono, ImageRect{8, 0, 8, 1})), (Bytes{0x81}));
    // The last output byte of a row takes only its first source byte when no
    // further byte of the source row exists.
    Image narrow = imageFromBytes(12, 1, 1, {0x16, 0xF0});
    // The first byte is (0x16 << 3) | (0xF0 >> 5) = 0xB0 | 0x07; the second is 0xF0 << 3 cut to 8
    // bits, 0x80.
    EXPECT_EQ(bytesOf(cloneSubImage(narrow, ImageRect{3, 0, 9, 1})), (Bytes{0xB7, 0x80}));
    // Called directly because cloneSubImage would send an 8-bit image down the byte path.
    EXPECT_DEATH(cloneSubImageMonoInternal(Image(4, 4, 8), ImageRect{0, 0, 1, 1}), "image.format\\(\\) == 1");
}

TEST(CopyPixels, CopiesAtTheOffsetWithinBounds) {
    Image dst = imageFromBytes(4, 3, 8, Bytes(12, 0));
    Image src = imageFromBytes(2, 2, 8, {1, 2, 3, 4});
    copyPixels(dst, 2, 1, src);
    EXPECT_EQ(bytesOf(dst), (Bytes{0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 3, 4}));
    // Column 3 plus width 2 makes 5, one more than the destination has.
    EXPECT_DEATH(copyPixels(dst, 3, 1, src), "\\(unsigned int\\)dstx \\+ src.width\\(\\) <= dst.width\\(\\)");
    EXPECT_DEATH(copyPixels(dst, 0, 0, Image(2, 2, 24)), "src.bytespp\\(\\) == bytespp && bytespp > 0");
}

TEST(FillImage, FillsPixelsButNotPadding) {
    Image padded = imageFromBytes(3, 2, 24, Bytes(18, 0));
    fillImage(padded, 0x5A);
    EXPECT_EQ(bytesOf(padded), Bytes(18, 0x5A));
    // Three 3-byte pixels fill bytes 0 to 8, so byte 9 is the first padding byte.
    EXPECT_EQ(padded.row(0)[9], 0xEE); // padding keeps its marker
    // Nine 1-bit pixels need 2 bytes, equal to the packed stride, so this takes the single memset
    // path.
    Image packed = Image::createPacked(ImageDimensions{9, 3}, 1);
    fillImage(packed, 0xFF);
    EXPECT_EQ(bytesOf(packed), Bytes(6, 0xFF));
}

} // namespace
} // namespace orvanta::imageprocessing
