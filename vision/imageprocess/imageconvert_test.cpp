/*
 * Checks the format conversions, the 32-bit row kernels and the camera frame converters from
 * arm/conversion.h. Format tests send a few literal pixels through the convert helper and compare
 * the packed result with values worked out from the formulas. The camera tests fill a seeded
 * random frame and compare each output pixel with cameraPixel, a one-pixel reference version of
 * the same arithmetic. Other cases cover in-place and bottom-up output, padding that must stay
 * untouched, and arguments that must abort.
 */
#include "vision/imageprocess/imageconvert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "vision/imageprocess/arm/conversion.h"
#include "vision/imageprocess/testimages.h"

namespace orvanta::imageprocessing {
namespace {

using testing::Bytes;
using testing::bytesOf;
using testing::imageFromBytes;
using Image = SharedImage<0, 0>;

using Convert = void (*)(const MutableViewF<0>&, const ViewF<0>&);

// The destination is a separate image of the source's size, so in-place behaviour needs tests of
// its own.
Bytes convert(Convert f, int dstFormat, const Image& src) {
    Image dst(src.width(), src.height(), dstFormat);
    f(dst, src);
    return bytesOf(dst);
}

TEST(ConvertToGrey, WeightsTheColourChannelsInEveryByteOrder) {
    // Pure red, green and blue in each colour layout.
    struct Case {
        // In these numbers 24 and 32 are the bits per pixel, 256 marks BGR order and 1024 puts
        // alpha first. The 9s in the pixel data are alpha and must not affect the grey value.
        int format;
        Bytes pixels;
    } cases[] = {
        {24, {255, 0, 0, 0, 255, 0, 0, 0, 255}},
        {280, {0, 0, 255, 0, 255, 0, 255, 0, 0}},
        {32, {255, 0, 0, 9, 0, 255, 0, 9, 0, 0, 255, 9}},
        {288, {0, 0, 255, 9, 0, 255, 0, 9, 255, 0, 0, 9}},
        {1056, {9, 255, 0, 0, 9, 0, 255, 0, 9, 0, 0, 255}},
        {1312, {9, 0, 0, 255, 9, 0, 255, 0, 9, 255, 0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(convert(copyImageToGreyscale8, 8, imageFromBytes(3, 1, c.format, c.pixels)), (Bytes{76, 150, 29}))
            << c.format;
    // YCbCr gives its Y byte unchanged, whatever the chroma.
    EXPECT_EQ(convert(copyImageToGreyscale8, 8, imageFromBytes(2, 1, 536, {17, 1, 2, 200, 3, 4})), (Bytes{17, 200}));
    // Ten pixels span two bytes, so pixel 9 is the second-highest bit of 0x40.
    EXPECT_EQ(convert(copyImageToGreyscale8, 8, imageFromBytes(10, 1, 1, {0xA0, 0x40})),
              (Bytes{255, 0, 255, 0, 0, 0, 0, 0, 0, 255}));
}

TEST(ConvertYCbCr, FormulasAtTheEdgesOfTheRange) {
    // Y, Cb, Cr -> R, G, B (values worked out by hand from the JPEG formulas).
    EXPECT_EQ(
        convert(copyImageToRGB, 24, imageFromBytes(4, 1, 536, {128, 128, 128, 255, 128, 128, 0, 0, 255, 255, 255, 0})),
        (Bytes{128, 128, 128, 255, 255, 255, 178, 0, 0, 76, 255, 255}));
    // Green and blue fall below zero and clamp, while red is 0 + 178 and lands in the last byte.
    // The fourth source byte, 7, is dropped.
    EXPECT_EQ(convert(copyImageToBGR, 280, imageFromBytes(1, 1, 544, {0, 0, 255, 7})), (Bytes{0, 0, 178}));
    // R, G, B -> Y, Cb, Cr.
    EXPECT_EQ(convert(copyImageToYCC, 536, imageFromBytes(3, 1, 24, {128, 128, 128, 255, 0, 0, 0, 0, 255})),
              (Bytes{128, 128, 128, 76, 85, 255, 29, 255, 107}));
    // Pure blue stored in BGR order. Its Cb reaches exactly 255, the value that would wrap to 0 if
    // the rounding constant were one larger.
    EXPECT_EQ(convert(copyImageToYCC, 536, imageFromBytes(1, 1, 288, {255, 0, 0, 1})), (Bytes{29, 255, 107}));
    EXPECT_EQ(convert(copyImageToYCC, 536, imageFromBytes(2, 1, 544, {1, 2, 3, 4, 5, 6, 7, 8})),
              (Bytes{1, 2, 3, 5, 6, 7}));
    // Nine pixels put the last one in a second byte; only pixels 0 and 8 are set.
    EXPECT_EQ(convert(copyImageToYCC, 536, imageFromBytes(9, 1, 1, {0x80, 0x80})),
              (Bytes{255, 128, 128, 0,   128, 128, 0,   128, 128, 0,   128, 128, 0,  128,
                     128, 0,   128, 128, 0,   128, 128, 0,   128, 128, 255, 128, 128}));
    // The fourth byte of a 544 pixel is carried over as alpha, while the three-byte 536 source
    // below gets 255.
    EXPECT_EQ(convert(copyImageToRGBA, 32, imageFromBytes(2, 1, 544, {255, 128, 128, 7, 128, 128, 128, 9})),
              (Bytes{255, 255, 255, 7, 128, 128, 128, 9}));
    EXPECT_EQ(convert(copyImageToRGBA, 32, imageFromBytes(1, 1, 536, {255, 128, 128})), (Bytes{255, 255, 255, 255}));
}

TEST(ConvertColour, ReordersAndFillsAlpha) {
    // Alpha moves from the first byte to the last while the colour bytes keep their order.
    EXPECT_EQ(convert(copyImageToRGBA, 32, imageFromBytes(1, 1, 1056, {10, 20, 30, 40})), (Bytes{20, 30, 40, 10}));
    EXPECT_EQ(convert(copyImageToBGRA, 288, imageFromBytes(1, 1, 1312, {10, 20, 30, 40})), (Bytes{20, 30, 40, 10}));
    EXPECT_EQ(convert(copyImageToRGBA, 32, imageFromBytes(1, 1, 280, {1, 2, 3})), (Bytes{3, 2, 1, 255}));
    EXPECT_EQ(convert(copyImageToBGRA, 288, imageFromBytes(1, 1, 32, {1, 2, 3, 4})), (Bytes{3, 2, 1, 4}));
    EXPECT_EQ(convert(copyImageToRGB, 24, imageFromBytes(1, 1, 288, {1, 2, 3, 4})), (Bytes{3, 2, 1}));
    EXPECT_EQ(convert(copyImageToBGR, 280, imageFromBytes(1, 1, 1056, {9, 1, 2, 3})), (Bytes{3, 2, 1}));
    EXPECT_EQ(convert(copyImageToRGB, 24, imageFromBytes(2, 1, 8, {5, 250})), (Bytes{5, 5, 5, 250, 250, 250}));
    EXPECT_EQ(convert(copyImageToBGRA, 288, imageFromBytes(2, 1, 8, {5, 250})),
              (Bytes{5, 5, 5, 255, 250, 250, 250, 255}));
    EXPECT_EQ(convert(copyImageToRGBA, 32, imageFromBytes(2, 1, 1, {0x40})), (Bytes{0, 0, 0, 255, 255, 255, 255, 255}));
    // Each 1-bit row starts on a new byte: 0xA0 begins 1, 0, 1 and 0x60 begins 0, 1, 1.
    EXPECT_EQ(convert(copyImage1to8bpp, 8, imageFromBytes(3, 2, 1, {0xA0, 0x60})), (Bytes{255, 0, 255, 0, 255, 255}));
}

TEST(ConvertColour, InPlaceAndBottomUp) {
    Image image = imageFromBytes(2, 2, 280, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    // Works because both layouts use three bytes per pixel and the same stride. The image object
    // still carries format 280 afterwards, although its bytes are now in RGB order.
    copyImageToRGB(image, image);
    EXPECT_EQ(bytesOf(image), (Bytes{3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}));

    // A destination with negative stride receives the rows bottom-up.
    Image src = imageFromBytes(1, 3, 8, {10, 20, 30});
    Bytes buffer(3 * 3, 0);
    // The view starts at the last row, offset 6, and steps back 3 bytes per row, so source row 0
    // ends up at the end of the buffer.
    MutableViewF<0> bottomUp(ImageDimensions{1, 3}, 24, -3, buffer.data() + 6);
    copyImageToRGB(bottomUp, src);
    EXPECT_EQ(buffer, (Bytes{30, 30, 30, 20, 20, 20, 10, 10, 10}));

    // A pitch of 5 for 3-byte rows: the second pixel must start at byte 5, and the two bytes after
    // each row stay 0.
    Bytes raw(2 * 5, 0);
    copyYCCtoRGB(raw.data(), 5, imageFromBytes(1, 2, 536, {255, 128, 128, 0, 128, 128}));
    EXPECT_EQ(raw, (Bytes{255, 255, 255, 0, 0, 0, 0, 0, 0, 0}));
}

// The expected strings are regular expressions over the assertion text, so rewording a condition
// in the converters breaks these cases. Each call meets the checks that come before the one it
// targets.
TEST(ConvertColour, ArgumentErrorsAreFatal) {
    Image rgb(4, 2, 24), grey(4, 2, 8), small(3, 2, 24), rgba(4, 2, 32);
    EXPECT_DEATH(copyImageToRGB(small, grey), "dst.size\\(\\) == src.size\\(\\)");
    // Same buffer, but three bytes per pixel instead of one.
    EXPECT_DEATH(copyImageToGreyscale8(rgb, rgb), "dst.data\\(\\) != src.data\\(\\) \\|\\|");
    // Four pixels of four bytes need 16 bytes per row, and this view offers 12.
    Bytes narrow(12 * 2);
    MutableViewF<0> tight(ImageDimensions{4, 2}, 32, 12, narrow.data());
    EXPECT_DEATH(copyImageToRGBA(tight, grey),
                 "std::abs\\(dst.stride\\(\\)\\) >= static_cast<int>\\(dst.width\\(\\) \\* 4\\)");
    EXPECT_DEATH(copyImage1to8bpp(grey, grey), "dst.data\\(\\) != src.data\\(\\)");
    EXPECT_DEATH(copyYCCtoRGB(rgb.data(), 12, rgba), "src.format\\(\\) == \\(24\\|IMG_YCC\\)");
    EXPECT_DEATH(copyYCCtoBGR(nullptr, 12, rgba), "pcBGR && src.data\\(\\)");
    // Format 2072 carries a flag that describe does not know, so the conversion ends at the
    // unsupported case.
    Image unusual(2, 2, 2072);
    EXPECT_DEATH(copyImageToRGB(Image(2, 2, 24), unusual), "false");
}

TEST(RowKernels, ThirtyTwoBitRows) {
    // Four pixels, with a white one to show that the weights reach 255 without overflow. The third
    // gives (19 + 366 + 162 + 128) >> 8 = 2, and the half-width kernel must pick the first and
    // third.
    const Bytes src = {10, 20, 30, 40, 255, 255, 255, 0, 1, 2, 3, 4, 0, 0, 0, 0};
    Bytes grey(4), half(2), rev24(12), rev32(16);
    grey8FromBytes32(src.data(), 16, grey.data(), 4, 16, 1);
    EXPECT_EQ(grey, (Bytes{(19 * 10 + 183 * 20 + 54 * 30 + 128) >> 8, 255, 2, 0}));
    grey8FromBytes32HalfWidth(src.data(), 16, half.data(), 2, 16, 1);
    EXPECT_EQ(half, (Bytes{grey[0], grey[2]}));
    bytes24ReversedFrom32(src.data(), 16, rev24.data(), 12, 16, 1);
    EXPECT_EQ(rev24, (Bytes{30, 20, 10, 255, 255, 255, 3, 2, 1, 0, 0, 0}));
    bytes32Reversed(src.data(), 16, rev32.data(), 16, 16, 1);
    EXPECT_EQ(rev32, (Bytes{40, 30, 20, 10, 0, 255, 255, 255, 4, 3, 2, 1, 0, 0, 0, 0}));
}

// The camera formulas written out per pixel.
uint8_t sat(int v) { return uint8_t(std::clamp(v, 0, 255)); }
// Fixed point with 6 fraction bits: 64 * y is the brightness, 32 rounds, and chroma is centred on
// 128 first. Saturation comes after the shift.
void cameraPixel(int y, int cb, int cr, uint8_t* out) {
    const int cbs = cb - 128, crs = cr - 128;
    out[0] = sat((64 * y + 32 + 101 * crs) >> 6);
    out[1] = sat((64 * y + 32 - 12 * cbs - 30 * crs) >> 6);
    out[2] = sat((64 * y + 32 + 119 * cbs) >> 6);
}

// Full-resolution luma plus a chroma plane with one row per two luma rows. Each Cb, Cr byte pair
// covers a 2x2 block, so both planes can share one stride.
struct CameraFrame {
    int width, height, stride;
    Bytes luma, chroma;
};

// Height must be even for the chroma plane to cover every row. A fixed seed makes failures
// repeatable.
CameraFrame randomFrame(int width, int height, int stride, unsigned seed) {
    std::mt19937 rng(seed);
    CameraFrame f{width, height, stride, Bytes(size_t(stride) * height), Bytes(size_t(stride) * height / 2)};
    for (auto& b : f.luma)
        b = uint8_t(rng());
    for (auto& b : f.chroma)
        b = uint8_t(rng());
    // Extremes in the first block of every row pair.
    for (int y = 0; y < height; y += 2) {
        uint8_t* l = &f.luma[size_t(y) * stride];
        uint8_t* c = &f.chroma[size_t(y / 2) * stride];
        // Opposite extremes in luma and chroma push the sums past both ends of the byte range,
        // which random data might miss.
        l[0] = 0, l[1] = 255, c[0] = 0, c[1] = 255;
        l[2] = 255, l[3] = 0, c[2] = 255, c[3] = 0;
    }
    return f;
}

TEST(CameraConversion, MatchesTheIntegerFormulasEverywhere) {
    for (int outBytes : {3, 4}) {
        const CameraFrame f = randomFrame(64, 6, 67, 7u + outBytes); // odd source stride
        const int dstStride = 64 * outBytes + 5;                     // odd destination stride
        Bytes out(size_t(dstStride) * f.height, 0xCD);
        if (outBytes == 3)
            convertYccIphoneFormatToRgb(out.data(), dstStride, f.luma.data(), f.chroma.data(), f.width, f.height,
                                        f.stride);
        else
            convertYccIphoneFormatToRgba(out.data(), dstStride, f.luma.data(), f.chroma.data(), f.width, f.height,
                                         f.stride);
        for (int y = 0; y < f.height; ++y) {
            for (int x = 0; x < f.width; ++x) {
                // Halving and doubling x selects the pair: pixels 4 and 5 both use chroma bytes 4
                // and 5.
                const uint8_t* c = &f.chroma[size_t(y / 2) * f.stride + 2 * (x / 2)];
                // The reference fills three colours; the fourth entry is the opaque alpha expected
                // from the four-byte converter and is not compared for three bytes.
                uint8_t expect[4] = {0, 0, 0, 255};
                cameraPixel(f.luma[size_t(y) * f.stride + x], c[0], c[1], expect);
                const uint8_t* got = &out[size_t(y) * dstStride + size_t(x) * outBytes];
                ASSERT_EQ(Bytes(got, got + outBytes), Bytes(expect, expect + outBytes)) << x << "," << y;
            }
            // Row padding is left alone.
            EXPECT_EQ(out[size_t(y) * dstStride + 64 * outBytes], 0xCD);
        }
    }
}

TEST(CameraConversion, KnownValues) {
    const int w = 32, h = 2;
    Bytes luma(w * h, 255), chroma(w, 128);
    // With Y = 0, Cb = 0 and Cr = 255, red is (32 + 101 * 127) >> 6 = 200, while green and blue
    // are negative and clamp to 0.
    luma[2] = 0; // pixel 2 shares chroma pair 1
    chroma[2] = 0;
    chroma[3] = 255;
    Bytes out(w * h * 3);
    convertYccIphoneFormatToRgb(out.data(), w * 3, luma.data(), chroma.data(), w, h, w);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{255, 255, 255}));
    EXPECT_EQ(Bytes(out.begin() + 6, out.begin() + 9), (Bytes{200, 0, 0}));
}

// Width must be a multiple of 32 and height even. 640x480 passes, 650 leaves a remainder of 10 and
// 479 is odd. The buffers are sized for 650 so that the larger calls are described by real memory.
TEST(CameraConversion, FrameShapeIsChecked) {
    Bytes luma(650 * 480), chroma(650 * 240), out(650 * 480 * 4);
    convertYccIphoneFormatToRgba(out.data(), 640 * 4, luma.data(), chroma.data(), 640, 480, 640);
    EXPECT_DEATH(convertYccIphoneFormatToRgba(out.data(), 650 * 4, luma.data(), chroma.data(), 650, 480, 650),
                 "!\\(imgWidth & 31\\)");
    EXPECT_DEATH(convertYccIphoneFormatToRgb(out.data(), 640 * 3, luma.data(), chroma.data(), 640, 479, 640),
                 "!\\(imgHeight & 1\\)");
}

} // namespace
} // namespace orvanta::imageprocessing
