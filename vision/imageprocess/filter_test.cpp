/*
 * Checks the integer filters against small images whose results can be worked out by hand, and
 * against plain reference loops over seeded random bytes. Inputs are built with imageFromBytes and
 * outputs are flattened with bytesOf or gathered by the sobel helper, so comparisons are on pixel
 * bytes without row padding. Guard values placed after output rows catch writes past the end.
 * Misuse is covered too, mostly as death tests whose regular expressions match the text of the
 * failed check.
 */
#include "vision/imageprocess/filter.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "vision/imageprocess/testimages.h"

namespace orvanta::imageprocessing {
namespace {

using testing::Bytes;
using testing::bytesOf;
using testing::imageFromBytes;
using Image = SharedImage<0, 0>;

Bytes filtered3(const Image& in, std::initializer_list<int32_t> kernel, int32_t factor) {
    Image out(in.dimensions(), in.format());
    copyFiltered3(out.data(), out.stride(), in, kernel.begin(), factor);
    return bytesOf(out);
}

// Worked values for the ramp 10, 20, 30: the kernel -1, 0, 1 is applied unflipped, so the left
// pixel gives 20 - 10 = 10 with its missing neighbour repeated. Negating it gives negative sums,
// which clamp to 0. With nine ones the single row is repeated above and below, so the left pixel
// gives 3 * (10 + 10 + 20) = 120.
TEST(Convolution, RoundsClampsAndReplicatesEdges) {
    Image ramp = imageFromBytes(3, 1, 8, {10, 20, 30});
    EXPECT_EQ(filtered3(ramp, {0, 0, 0, -1, 0, 1, 0, 0, 0}, 1), (Bytes{10, 20, 10}));
    EXPECT_EQ(filtered3(ramp, {0, 0, 0, 1, 0, -1, 0, 0, 0}, 1), (Bytes{0, 0, 0}));
    EXPECT_EQ(filtered3(ramp, {3, 3, 3, 3, 3, 3, 3, 3, 3}, 1), (Bytes{255, 255, 255}));
    EXPECT_EQ(filtered3(ramp, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 1), (Bytes{120, 180, 240}));
    EXPECT_EQ(filtered3(ramp, {0, 0, 0, 0, 1, 0, 0, 0, 0}, 4), (Bytes{3, 5, 8})); // (v + 2) / 4
    // Channels are filtered separately.
    Image rgb = imageFromBytes(2, 1, 24, {0, 100, 200, 60, 100, 0});
    // Each output averages a sample with the same channel of the pixel to its left. Red of the
    // second pixel is (0 + 60 + 1) / 2 = 30; mixing neighbouring bytes instead of neighbouring
    // pixels would give other values.
    EXPECT_EQ(filtered3(rgb, {0, 0, 0, 1, 1, 0, 0, 0, 0}, 2), (Bytes{0, 100, 200, 30, 100, 100}));

    Image constant = imageFromBytes(4, 3, 24, Bytes(36, 200));
    EXPECT_EQ(filtered3(constant, {1, 1, 1, 1, 1, 1, 1, 1, 1}, 9), Bytes(36, 200));

    Image one = imageFromBytes(1, 1, 8, {77});
    Image out(1, 1, 8);
    // In a 1x1 image all 25 taps read the same sample, so the value survives only if the kernel
    // weights agree with the factor.
    copyFiltered5(out.data(), out.stride(), one, kGaussian5x5, kGaussian5x5Factor);
    EXPECT_EQ(out.data()[0], 77);
    EXPECT_DEATH(copyFiltered3(one.data(), 1, one, kOnes3x3, 9), "pDataOut != in.data\\(\\)");
}

TEST(Convolution, GeneralSizeAgreesWithTheFiveByFive) {
    std::mt19937 rng(3);
    Bytes pixels(9 * 7 * 3);
    for (auto& b : pixels)
        b = uint8_t(rng());
    Image image = imageFromBytes(9, 7, 24, pixels);
    int32_t padded[49] = {};
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x)
            padded[(y + 1) * 7 + x + 1] = kGaussian5x5[y * 5 + x];
    // A 7x7 kernel with a zero border reads the same samples as the 5x5.
    EXPECT_EQ(bytesOf(makeFilteredN(image, padded, kGaussian5x5Factor, 7)),
              bytesOf(makeFilteredN(image, kGaussian5x5, kGaussian5x5Factor, 5)));

    // A 1x1 kernel must equal its factor, which makes the filter a plain copy: 3 * v / 3 = v.
    // Factor 2 and the even size 2 are fatal, whereas a 1-bit image is reported by an exception.
    const int32_t three[1] = {3};
    Image grey = imageFromBytes(2, 2, 8, {1, 2, 3, 4});
    EXPECT_EQ(bytesOf(makeFilteredN(grey, three, 3, 1)), (Bytes{1, 2, 3, 4}));
    EXPECT_DEATH(makeFilteredN(grey, three, 2, 1), "aFilt\\[0\\] == factor");
    EXPECT_DEATH(makeFilteredN(grey, three, 3, 2), "size % 2 == 1");
    EXPECT_THROW(makeFilteredN(Image(8, 2, 1), three, 3, 1), std::invalid_argument);
    Image rgbConstant = imageFromBytes(3, 3, 24, Bytes(27, 90));
    EXPECT_EQ(bytesOf(makeBlurred(rgbConstant, 7)), Bytes(27, 90));
}

// A flat 200 gives 7 * 9 * 200 / 64 = 196.875, truncated to 196. This slight darkening is expected
// on 8-bit images and must not be rounded away.
TEST(Blur3, EightBitGainIsSixtyThreeSixtyFourths) {
    EXPECT_EQ(bytesOf(makeBlurred3(imageFromBytes(4, 3, 8, Bytes(12, 200)))), Bytes(12, 196));
    // One sample of 64 in the corner: it appears 4, 2 or 1 times in the
    // replicated neighbourhoods around it.
    Bytes corner(12, 0);
    // With 64 in the corner the gain cancels the division, so each output is 7 times the number of
    // appearances: 28, 14 and 7.
    corner[0] = 64;
    EXPECT_EQ(bytesOf(makeBlurred3(imageFromBytes(4, 3, 8, corner))), (Bytes{28, 14, 0, 0, 14, 7, 0, 0, 0, 0, 0, 0}));
    // Multi-byte images use the all-ones kernel with factor 9 instead.
    EXPECT_EQ(bytesOf(makeBlurred3(imageFromBytes(3, 3, 24, Bytes(27, 200)))), Bytes(27, 200));
    EXPECT_DEATH(makeBlurred3(imageFromBytes(2, 3, 8, Bytes(6, 0))), "in.height\\(\\) > 2 && in.width\\(\\) > 2");
}

// For 0, 0, 90 and window 3 the last pixel sees 0, 90, 90 and gives 60. In the column case with
// size 5, the middle row sees 0, 0, 0, 90, 90 and gives 36.
TEST(BoxBlur, MeansOverTheWindowWithReplicatedEdges) {
    EXPECT_EQ(bytesOf(makeBlurredGreyscale(imageFromBytes(6, 5, 8, Bytes(30, 123)), 5)), Bytes(30, 123));
    EXPECT_EQ(bytesOf(makeBlurredGreyscale(imageFromBytes(3, 1, 8, {0, 0, 90}), 3)), (Bytes{0, 30, 60}));
    // Vertical: rows 0, 0, 90 in a column.
    EXPECT_EQ(bytesOf(makeBlurred(imageFromBytes(1, 3, 8, {0, 0, 90}), 3 + 2)), (Bytes{18, 36, 54}));
    EXPECT_DEATH(makeBlurredGreyscale(imageFromBytes(3, 1, 8, {0, 0, 90}), 4), "windowSize % 2 == 1");
}

TEST(Halving, TruncatedMeansOfTwoByTwoBlocks) {
    // A 5x3 image whose fifth column and third row have no partner. The first block is (1 + 2 + 3
    // + 4) / 4 = 2.5, truncated to 2.
    Bytes pixels = {1, 2, 9, 9, 7, 3, 4, 9, 9, 7, 5, 5, 5, 5, 5};
    Bytes out(2, 0xCD);
    halveImage8(pixels.data(), 5, 5, 3, out.data());
    EXPECT_EQ(out, (Bytes{2, 9}));

    // Every width around the 8- and 16-output steps, with an odd source stride.
    std::mt19937 rng(11);
    for (unsigned width = 1; width <= 70; ++width) {
        // The three extra bytes per row hold random data, so a routine that ignored the stride
        // would disagree with the reference.
        const int stride = int(width) + 3;
        const unsigned height = 4;
        Bytes src(size_t(stride) * height);
        for (auto& b : src)
            b = uint8_t(rng());
        // One byte more than the packed output needs, kept at 0xCD as a guard. At width 1 there is
        // no output at all and the guard is the whole buffer.
        Bytes dst(size_t(width / 2) * (height / 2) + 1, 0xCD);
        halveImage8(src.data(), stride, width, height, dst.data());
        for (unsigned y = 0; y < height / 2; ++y)
            for (unsigned x = 0; x < width / 2; ++x) {
                const uint8_t* a = &src[size_t(2 * y) * stride + 2 * x];
                ASSERT_EQ(dst[y * (width / 2) + x], (a[0] + a[1] + a[stride] + a[stride + 1]) >> 2) << width;
            }
        EXPECT_EQ(dst.back(), 0xCD) << width; // nothing past the packed rows
    }
}

// Runs one gradient function into rows two elements longer than needed, then packs the results.
// The filler 0x7777 is far above the largest gradient of 1020, so a stray write to the last
// padding element shows up.
void sobel(void (*f)(int16_t*, int, const ViewF<0>&), const Image& image, std::vector<int16_t>* values) {
    const int outStride = int(image.width()) * image.bytespp() + 2;
    std::vector<int16_t> out(size_t(outStride) * image.height(), 0x7777);
    f(out.data(), outStride, image);
    std::vector<int16_t> all;
    for (unsigned y = 0; y < image.height(); ++y) {
        for (int x = 0; x < int(image.width()) * image.bytespp(); ++x)
            all.push_back(out[y * outStride + x]);
        EXPECT_EQ(out[y * outStride + outStride - 1], 0x7777); // padding untouched
    }
    *values = all;
}

TEST(Sobel, GradientsOfRampsAndASpot) {
    Bytes horizontal, vertical;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            horizontal.push_back(uint8_t(x));
            vertical.push_back(uint8_t(y));
        }
    std::vector<int16_t> gx, gy;
    sobel(copySobelX, imageFromBytes(6, 4, 8, horizontal), &gx);
    sobel(copySobelY, imageFromBytes(6, 4, 8, horizontal), &gy);
    // The weights 1, 2, 1 add up to 4. Inside the ramp the two neighbours differ by 2, giving 8;
    // at an edge the repeated sample leaves a difference of 1, giving 4.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            EXPECT_EQ(gx[y * 6 + x], (x == 0 || x == 5) ? 4 : 8);
            EXPECT_EQ(gy[y * 6 + x], 0);
        }
    sobel(copySobelY, imageFromBytes(6, 4, 8, vertical), &gy);
    sobel(copySobelX, imageFromBytes(6, 4, 8, vertical), &gx);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            EXPECT_EQ(gy[y * 6 + x], (y == 0 || y == 3) ? 4 : 8);
            EXPECT_EQ(gx[y * 6 + x], 0);
        }

    // The spot fixes the sign: X is right minus left and Y is lower minus upper, so pixels left of
    // or above the spot are positive. Direct neighbours get 2 * 10 and diagonal ones 1 * 10.
    Image spot = imageFromBytes(3, 3, 8, {0, 0, 0, 0, 10, 0, 0, 0, 0});
    sobel(copySobelX, spot, &gx);
    EXPECT_EQ(gx, (std::vector<int16_t>{10, 0, -10, 20, 0, -20, 10, 0, -10}));
    sobel(copySobelY, spot, &gy);
    EXPECT_EQ(gy, (std::vector<int16_t>{10, 20, 10, 0, 0, 0, -10, -20, -10}));

    // Extremes: a full-range step reaches 1020.
    Image step = imageFromBytes(2, 3, 8, {0, 255, 0, 255, 0, 255});
    // With two columns, both pixels see 0 on one side and 255 on the other after edge repetition,
    // so each gives 4 * 255 = 1020.
    sobel(copySobelX, step, &gx);
    EXPECT_EQ(gx, (std::vector<int16_t>(6, 1020)));
}

} // namespace
} // namespace orvanta::imageprocessing
