/*
 * Decides whether a picture carries a given bit pattern in the magnitudes of its wavelet
 * coefficients. The picture is brought to a fixed size, converted to floats and transformed; the
 * layout's three parallel lists then name each coefficient, its gain and its expected bit. A first
 * pass over them derives a threshold from the picture itself, and a second reads the bits with it
 * and counts mismatches.
 */
#include "vision/visualtracking/matching/waveletwatermarking.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <stdexcept>

#include "vision/imageprocess/scale.h"
#include "vision/visualtracking/matching/wavelet.h"

namespace orvanta::vision::tracking {

namespace {

// Both sides must halve evenly through all levels: 1280 x 960 ends in bands of 20 x 15. The band
// sizes in locate depend on these values.
constexpr int kWidth = 1280;
constexpr int kHeight = 960;
constexpr int kLevels = 6;
constexpr float kMaxErrors = 75.0f;

struct CoefficientIndex {
    int row;
    int column;
};

// Where an element of the layout sits in the coefficient array, and whether it
// belongs to level 6 (true) or level 5.
CoefficientIndex locate(int32_t position, bool levelSix) {
    const int32_t bandSize = levelSix ? 300 : 1200;
    const int32_t bandWidth = levelSix ? 20 : 40;
    const int32_t bandHeight = levelSix ? 15 : 30;
    if (position < 0 || position >= 3 * bandSize)
        throw std::runtime_error("Invalid watermark data");
    // The three detail bands follow one another: top right, bottom left, bottom right. On level 6,
    // position 325 is in band 1 with p = 25, giving row 1 + 15 = 16 and column 5.
    const int32_t band = position / bandSize;
    const int32_t p = position - band * bandSize;
    const int32_t row = p / bandWidth + (band == 0 ? 0 : bandHeight);
    const int32_t column = p % bandWidth + (band == 1 ? 0 : bandWidth);
    return {row, column};
}

} // namespace

void imgToFloatBuff(const imageprocessing::ViewF<0>& img, float* buff) {
    if (img.format() == 8) {
        for (unsigned y = 0; y < img.height(); ++y) {
            const uint8_t* row = img.row(y);
            for (unsigned x = 0; x < img.width(); ++x)
                *buff++ = static_cast<float>(row[x]);
        }
        return;
    }
    if (img.format() == (IMG_YCC | 32)) {
        // The loop below treats the picture as one unbroken run of four-byte pixels, so rows may
        // have no padding. It keeps the first byte of each pixel.
        assert(img.stride() == (int)img.width() * 4 && !((img.width() * img.height()) & 7) &&
               !(((size_t)(img.data()) | (size_t)(buff)) & 15));
        const uint8_t* pixel = img.data();
        const size_t count = size_t(img.width()) * img.height();
        for (size_t i = 0; i < count; ++i)
            buff[i] = static_cast<float>(pixel[4 * i]);
        return;
    }
    throw std::runtime_error("Unsupported image format");
}

bool waveletWatermarkTest(const imageprocessing::ViewF<0>& image, const std::vector<int32_t>& bits,
                          const std::vector<int32_t>& factors, const std::vector<int32_t>& positions) {
    if (bits.size() != factors.size() || bits.size() != positions.size())
        throw std::runtime_error("Invalid watermark data");
    // Declared outside the branch so that the resized pixels outlive the view taken of them.
    imageprocessing::SharedImage<0, 0> resized;
    const bool fits = image.width() == kWidth && image.height() == kHeight;
    if (!fits)
        resized = imageprocessing::resizeImage(image, kWidth, kHeight, imageprocessing::SCALE_AREA_OR_BILINEAR);
    const imageprocessing::ViewF<0> picture = fits ? image : imageprocessing::ViewF<0>(resized);

    std::vector<float> imageBuffer(size_t(kWidth) * kHeight);
    std::vector<float> coefficients(size_t(kWidth) * kHeight);
    std::vector<float> work(size_t(kWidth) * kHeight + kWidth + kHeight);
    imgToFloatBuff(picture, imageBuffer.data());
    dwt2d(coefficients.data(), imageBuffer.data(), kWidth, kHeight, kLevels, work.data(), kWaveletForward);

    struct Element {
        float magnitude;
        float gain;
    };
    std::vector<Element> elements;
    elements.reserve(bits.size());
    std::vector<float> ones;
    std::vector<float> zeros;
    for (size_t k = 0; k < bits.size(); ++k) {
        // The factor carries both level and gain: 2300 means level 5 with gain 300, while 300
        // means level 6 with the same gain.
        const bool levelSix = factors[k] < 2000;
        const int32_t g = levelSix ? factors[k] : factors[k] - 2000;
        const int32_t K = levelSix ? 120 : 80;
        const CoefficientIndex at = locate(positions[k], levelSix);
        const float c = std::fabs(coefficients[size_t(at.row) * kWidth + size_t(at.column)]);
        // The divisor is g + K for a one and g - K for a zero, so for gain 300 on level 5 it is
        // 380 or 220. 64-bit arithmetic keeps the sum from overflowing.
        const int64_t denominator = int64_t(g) + int64_t(K) * (2 * int64_t(bits[k]) - 1);
        // A layout that would divide by zero cannot be read.
        if (denominator == 0)
            return false;
        const float normalised = c / static_cast<float>(denominator);
        (bits[k] == 1 ? ones : zeros).push_back(normalised);
        elements.push_back({c, static_cast<float>(g)});
    }

    // Sorting serves only the medians; elements keeps the layout's order for comparison with bits.
    std::sort(ones.begin(), ones.end());
    std::sort(zeros.begin(), zeros.end());
    float threshold = 0.0f;
    // The midpoint of the two medians estimates the picture's common scale, and outliers move it
    // little. If either group is empty the threshold stays 0 and any non-zero magnitude reads as a
    // one.
    if (!ones.empty() && !zeros.empty())
        threshold = 0.5f * (ones[ones.size() / 2] + zeros[zeros.size() / 2]);

    int errors = 0;
    for (size_t k = 0; k < elements.size(); ++k) {
        // At a common scale of 2, gain 300 on level 5 would give 760 for a one and 440 for a zero,
        // with the limit at 600 between them.
        const int32_t readBit = elements[k].magnitude > threshold * elements[k].gain ? 1 : 0;
        if (readBit != bits[k])
            ++errors;
    }
    // The limit is an absolute count, whatever the layout's length: 75 mismatches pass, 76 fail.
    return static_cast<float>(errors) <= kMaxErrors;
}

} // namespace orvanta::vision::tracking
