/*
 * Generates textured pictures from seeded random numbers and runs the wavelet transform and the
 * watermark check on them. For a marked picture, the texture is transformed forward, 200 chosen
 * coefficients are overwritten, and the inverse transform rounded to bytes gives the image that
 * the check reads back. The same step records the bits, factors and positions as three parallel
 * lists, so entry k of each describes one element. The negative cases alter a copy of one list or
 * swap in another layout, and the seeds are fixed, so a failure can be repeated.
 */
#include "vision/visualtracking/matching/waveletwatermarking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

#include "vision/visualtracking/matching/wavelet.h"

namespace orvanta::vision::tracking {
namespace {

using imageprocessing::ImageDimensions;
using imageprocessing::ViewF;

// Six halvings divide both sides without remainder: 1280 / 64 = 20 and 960 / 64 = 15. The band
// sizes in makeWatermarkedPicture rest on these values.
constexpr int W = 1280;
constexpr int H = 960;

// Values stay between 78 and 178 (128 plus or minus 30 plus or minus 20), so rounding the bare
// texture to bytes cuts nothing off. The noise gives the picture detail at fine scales as well as
// the smooth waves.
std::vector<float> watermarkTexture(int width, int height, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-20.0f, 20.0f);
    std::vector<float> pixels(size_t(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels[size_t(y) * width + x] = 128.0f + 30.0f * std::sin(x * 0.05f) * std::cos(y * 0.03f) + value(rng);
    return pixels;
}

TEST(Wavelet, ForwardThenInverseReproducesTheInput) {
    const int width = 128, height = 96, levels = 4;
    const std::vector<float> input = watermarkTexture(width, height, 1);
    // dwt2d takes its source through a non-const pointer, so it gets a copy and input stays
    // available for the comparison at the end.
    std::vector<float> buffer = input;
    std::vector<float> coefficients(input.size());
    // Scratch space of one float per pixel plus one row and one column, here 12288 + 224 = 12512
    // floats.
    std::vector<float> work(input.size() + width + height);
    dwt2d(coefficients.data(), buffer.data(), width, height, levels, work.data(), kWaveletForward);
    std::vector<float> reconstructed(input.size());
    buffer = coefficients;
    dwt2d(reconstructed.data(), buffer.data(), width, height, levels, work.data(), kWaveletInverse);
    for (size_t i = 0; i < input.size(); ++i)
        ASSERT_NEAR(reconstructed[i], input[i], 1e-3) << i;
}

TEST(Wavelet, ConstantImageHasNoDetail) {
    const int width = 64, height = 32, levels = 3;
    std::vector<float> buffer(size_t(width) * height, 77.0f);
    std::vector<float> coefficients(buffer.size());
    std::vector<float> work(buffer.size() + width + height);
    dwt2d(coefficients.data(), buffer.data(), width, height, levels, work.data(), kWaveletForward);
    // After three levels the low-pass block is the top left 8 x 4 corner. Each level doubles a
    // constant, so 77 becomes 77 * 8 = 616 there, while the detail bands around it must vanish.
    const int lowWidth = width >> levels, lowHeight = height >> levels;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const float c = coefficients[size_t(y) * width + x];
            if (x < lowWidth && y < lowHeight)
                EXPECT_NEAR(c, 77.0f * (1 << levels), 1e-2);
            else
                EXPECT_NEAR(c, 0.0f, 1e-3);
        }
}

// A rectified picture that carries a watermark: 100 elements at level 6 and
// 100 at level 5, embedded into the coefficients of a textured image.
struct Watermarked {
    // One byte per pixel, rows packed without padding.
    std::vector<uint8_t> pixels;
    std::vector<int32_t> bits, factors, positions;
};

Watermarked makeWatermarkedPicture() {
    Watermarked w;
    std::vector<float> buffer = watermarkTexture(W, H, 7);
    std::vector<float> coefficients(buffer.size());
    std::vector<float> work(buffer.size() + W + H);
    dwt2d(coefficients.data(), buffer.data(), W, H, 6, work.data(), kWaveletForward);
    std::mt19937 rng(3);
    // The bit lies in the magnitude alone, since the sign is drawn separately. At level 6 a one is
    // stored as 400 + 120 = 520 and a zero as 280; at level 5 they are 280 and 120. The factor
    // also tells the level: 400 stands for level 6, 2200 for level 5 with 200.
    auto place = [&](int32_t position, bool levelSix, int row, int column) {
        const int32_t g = levelSix ? 400 : 200;
        const int32_t K = levelSix ? 120 : 80;
        const int32_t bit = int32_t(rng() & 1);
        coefficients[size_t(row) * W + column] = float(bit ? g + K : g - K) * ((rng() & 1) ? 1.0f : -1.0f);
        w.bits.push_back(bit);
        w.factors.push_back(levelSix ? g : 2000 + g);
        w.positions.push_back(position);
    };
    // Level 6, every ninth position of the three bands, the last one included.
    for (int32_t p = 899; w.positions.size() < 100; p -= 9) {
        // A level 6 band is 20 wide and 15 high, so 300 positions each. Band 0 lies right of the
        // low-pass block, band 1 below it and band 2 diagonally. Position 899 gives band 2, q =
        // 299, thus row 14 + 15 = 29 and column 19 + 20 = 39. The hundredth position is 899 - 99 *
        // 9 = 8, so p stays valid.
        const int band = p / 300, q = p % 300;
        place(p, true, q / 20 + (band ? 15 : 0), q % 20 + (band == 1 ? 0 : 20));
    }
    // The same scheme at level 5 with bands of 40 x 30 = 1200 positions. The step of 36 spreads
    // the hundred elements from 3599 down to 35.
    for (int32_t p = 3599; w.positions.size() < 200; p -= 36) {
        const int band = p / 1200, q = p % 1200;
        place(p, false, q / 40 + (band ? 30 : 0), q % 40 + (band == 1 ? 0 : 40));
    }
    std::vector<float> image(buffer.size());
    buffer = coefficients;
    // The level count must equal that of the forward call, or the coefficients would be read in
    // another layout.
    dwt2d(image.data(), buffer.data(), W, H, 6, work.data(), kWaveletInverse);
    w.pixels.resize(image.size());
    for (size_t i = 0; i < image.size(); ++i)
        w.pixels[i] = uint8_t(std::clamp(std::lround(image[i]), 0L, 255L));
    return w;
}

// Only for W x H pictures: 8 bits per pixel and W bytes from one row to the next.
ViewF<0> viewOf(const std::vector<uint8_t>& pixels) {
    return ViewF<0>(ImageDimensions{W, H, 0, 0}, 8, W, pixels.data());
}

TEST(WaveletWatermarkTest, FindsTheEmbeddedWatermark) {
    const Watermarked w = makeWatermarkedPicture();
    EXPECT_TRUE(waveletWatermarkTest(viewOf(w.pixels), w.bits, w.factors, w.positions));
}

TEST(WaveletWatermarkTest, RejectsAWatermarkThatDoesNotMatch) {
    const Watermarked w = makeWatermarkedPicture();
    std::vector<int32_t> flipped = w.bits;
    for (int32_t& b : flipped)
        b = 1 - b;
    EXPECT_FALSE(waveletWatermarkTest(viewOf(w.pixels), flipped, w.factors, w.positions));
}

TEST(WaveletWatermarkTest, AFewWrongBitsPassManyFail) {
    const Watermarked w = makeWatermarkedPicture();
    // Flips the first count elements. As level 6 was placed first, 10 flips touch that level
    // alone, while 120 cover all of it and 20 elements of level 5.
    auto flipSome = [&](int count) {
        std::vector<int32_t> bits = w.bits;
        int flipped = 0;
        for (size_t k = 0; k < bits.size() && flipped < count; ++k) {
            // Only elements whose denominator stays non-zero after the flip.
            const int32_t g = w.factors[k] < 2000 ? w.factors[k] : w.factors[k] - 2000;
            if (g == 0)
                continue;
            bits[k] = 1 - bits[k];
            ++flipped;
        }
        return bits;
    };
    const ViewF<0> view = viewOf(w.pixels);
    // Flipping changes the gain estimate too; the verdict must follow the
    // error count the test itself reads, so only the extremes are pinned here.
    EXPECT_TRUE(waveletWatermarkTest(view, flipSome(10), w.factors, w.positions));
    EXPECT_FALSE(waveletWatermarkTest(view, flipSome(120), w.factors, w.positions));
}

TEST(WaveletWatermarkTest, AllOneLayoutPassesAnyTexturedImage) {
    // A different seed and no embedding step: this picture holds texture only.
    const std::vector<uint8_t> pixels = [] {
        const std::vector<float> t = watermarkTexture(W, H, 11);
        std::vector<uint8_t> p(t.size());
        for (size_t i = 0; i < t.size(); ++i)
            p[i] = uint8_t(std::clamp(std::lround(t[i]), 0L, 255L));
        return p;
    }();
    // Factor 500 is below 2000 and so means level 6, where positions 0 to 199 all fall into the
    // first band of 300. With each bit one, the denominator is 500 + 120 = 620 for every element.
    std::vector<int32_t> bits(200, 1), factors(200, 500), positions(200);
    for (int i = 0; i < 200; ++i)
        positions[i] = i;
    EXPECT_TRUE(waveletWatermarkTest(viewOf(pixels), bits, factors, positions));
}

TEST(WaveletWatermarkTest, ZeroDenominatorFailsInsteadOfDividing) {
    const Watermarked w = makeWatermarkedPicture();
    std::vector<int32_t> bits = w.bits, factors = w.factors;
    // The first element belongs to level 6. Its bit must be zero, because a one would give 120 +
    // 120 = 240 and no zero denominator.
    bits[0] = 0;
    factors[0] = 120; // g - K = 0 at level 6
    EXPECT_FALSE(waveletWatermarkTest(viewOf(w.pixels), bits, factors, w.positions));
}

TEST(WaveletWatermarkTest, InvalidLayoutsThrow) {
    const Watermarked w = makeWatermarkedPicture();
    const ViewF<0> view = viewOf(w.pixels);
    std::vector<int32_t> positions = w.positions;
    positions[0] = 900; // level 6 holds positions below 900
    EXPECT_THROW(waveletWatermarkTest(view, w.bits, w.factors, positions), std::runtime_error);
    // Overwrites the 900 in the same copy, so again a single entry is out of range.
    positions[0] = -1;
    EXPECT_THROW(waveletWatermarkTest(view, w.bits, w.factors, positions), std::runtime_error);
    std::vector<int32_t> shortBits(w.bits.begin(), w.bits.end() - 1);
    EXPECT_THROW(waveletWatermarkTest(view, shortBits, w.factors, w.positions), std::runtime_error);
}

TEST(WaveletWatermarkTest, SmallerPicturesAreResizedFirst) {
    const Watermarked w = makeWatermarkedPicture();
    // Every second pixel of every second row: the resize back to 1280 x 960
    // keeps the coarse levels that carry the watermark.
    std::vector<uint8_t> half(size_t(W / 2) * (H / 2));
    for (int y = 0; y < H / 2; ++y)
        for (int x = 0; x < W / 2; ++x)
            half[size_t(y) * (W / 2) + x] = w.pixels[size_t(2 * y) * W + 2 * x];
    // Width, height and row step are all halved, which is why viewOf, fixed to W x H, does not
    // serve here.
    const ViewF<0> view(ImageDimensions{W / 2, H / 2, 0, 0}, 8, W / 2, half.data());
    EXPECT_TRUE(waveletWatermarkTest(view, w.bits, w.factors, w.positions));
}

TEST(WaveletWatermarkTest, ImageConversionRefusesOtherFormats) {
    // Three bytes for each of 8 x 2 pixels, so a row takes 24 bytes at 24 bits per pixel; out has
    // room for the 16 results.
    std::vector<uint8_t> rgb(3 * 8 * 2);
    std::vector<float> out(16);
    EXPECT_THROW(imgToFloatBuff(ViewF<0>(ImageDimensions{8, 2, 0, 0}, 24, 24, rgb.data()), out.data()),
                 std::runtime_error);
}

} // namespace
} // namespace orvanta::vision::tracking
