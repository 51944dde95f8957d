/*
 * Decides whether a camera image shows a reference picture by correlating their blurred Sobel
 * gradients. The similarity object prepares the mask and the reference gradients once, then
 * filters each candidate image and correlates it over the unmasked pixels. The final test builds
 * that object, converts the camera image to grey and lets the corner refinement call compare
 * repeatedly until the score passes the target or the search ends. In the mask, a set bit means
 * that the pixel is ignored, and each source of masking can add bits but not clear them.
 */
#include "vision/visualtracking/verification/gradientcorrelation.h"

#include <algorithm>
#include <cmath>

#include "vision/imageprocess/filter.h"
#include "vision/imageprocess/imageconvert.h"
#include "vision/visualtracking/common/visionassert.h"
#include "vision/visualtracking/verification/cornerrefinement.h"

namespace orvanta::vision::tracking {

using imageprocessing::ImageDimensions;
using imageprocessing::MutableViewF;
using imageprocessing::SharedImage;
using imageprocessing::ViewF;

namespace {

SharedImage<0, 0> copyOf(const ViewF<0>& source) {
    SharedImage<0, 0> copy(source.dimensions(), source.format());
    // Copies by row, width bytes each, because the two images may differ in stride.
    for (unsigned y = 0; y < source.height(); ++y)
        std::copy(source.row(y), source.row(y) + source.width(), copy.row(y));
    return copy;
}

// Pixels equal to (or, with keepNonZero, different from) the reference value
// become 255, the others 0.
void binarise(SharedImage<0, 0>& image, bool keepNonZero) {
    for (unsigned y = 0; y < image.height(); ++y) {
        uint8_t* row = image.row(y);
        for (unsigned x = 0; x < image.width(); ++x)
            row[x] = (keepNonZero ? row[x] != 0 : row[x] == 255) ? 255 : 0;
    }
}

// Ignores each pixel whose blurred mask value is below 255, so the counted area shrinks away from
// mask edges. One zero among the 49 pixels of a 7x7 window already lowers the mean to about 249.8.
// Binarising first makes any non-zero mask value count fully.
void orMaskDataWithMaskImage(const ViewF<0>* mask, std::vector<bool>& maskdata) {
    VISION_ASSERT(mask->area() == maskdata.size());
    SharedImage<0, 0> copy = copyOf(*mask);
    binarise(copy, true);
    const SharedImage<0, 0> blurred = imageprocessing::makeBlurred(copy, 7);
    orMaskDataWithImage(blurred, maskdata, 255);
}

// Works the other way round from the mask image: with limit 1, a pixel is ignored only where the
// blur leaves 0. One opaque pixel in a 7x7 window gives about 5.2, so the counted area extends
// slightly beyond the opaque part and keeps its outline.
void orMaskDataWithAlphaChannelImage(const ViewF<0>& alphaChannelImage, std::vector<bool>& maskdata) {
    VISION_ASSERT(alphaChannelImage.area() == maskdata.size());
    SharedImage<0, 0> copy = copyOf(alphaChannelImage);
    binarise(copy, false);
    const SharedImage<0, 0> blurred = imageprocessing::makeBlurred(copy, 7);
    orMaskDataWithImage(blurred, maskdata, 1);
}

void formAlphaBlendedImages(const ViewF<0>& image, const ViewF<0>& alphaChannelImage, SharedImage<0, 0>& overWhite,
                            SharedImage<0, 0>& overBlack) {
    VISION_ASSERT(image.size() == alphaChannelImage.size());
    overWhite = copyOf(image);
    overBlack = copyOf(image);
    for (unsigned y = 0; y < image.height(); ++y) {
        const uint8_t* alpha = alphaChannelImage.row(y);
        const uint8_t* training = image.row(y);
        uint8_t* white = overWhite.row(y);
        uint8_t* black = overBlack.row(y);
        for (unsigned x = 0; x < image.width(); ++x) {
            const int a = alpha[x];
            if (a == 255)
                continue;
            // With value 100 and alpha 128, t is 50, giving 50 over black and 127 + 50 = 177 over
            // white. As t is at most a, the white sum cannot exceed 255.
            const int t = training[x] * a / 255;
            black[x] = static_cast<uint8_t>(t);
            white[x] = static_cast<uint8_t>((255 - a) + t);
        }
    }
}

} // namespace

GradientField applySobelFilter(const ViewF<0>& source) {
    const SharedImage<0, 0> image = imageprocessing::makeBlurred(source, 5);
    VISION_ASSERT(image.width() >= 2 && image.height() >= 3);
    const unsigned width = image.width();
    const unsigned height = image.height();
    // Both planes are packed at width entries per row, whatever the image stride, so their indices
    // line up with the mask bits.
    std::vector<int16_t> gx(size_t(width) * height);
    std::vector<int16_t> gy(size_t(width) * height);
    imageprocessing::copySobelX(gx.data(), static_cast<int>(width), image);
    imageprocessing::copySobelY(gy.data(), static_cast<int>(width), image);
    GradientField gradients(gx.size());
    for (size_t i = 0; i < gradients.size(); ++i)
        gradients[i] = {static_cast<double>(gx[i]), static_cast<double>(gy[i])};
    return gradients;
}

// Gathers all sums in one pass and derives covariance and variances from them, treating x and y as
// parts of one vector sample. Subtracting the means and dividing by the spread makes the result
// independent of a positive contrast factor: x gradients 1, 3 against 2, 6 (y zero) give
// covariance 2, variances 1 and 4, and so 2 / sqrt(4) = 1.
float getTwoDimensionalCorrelation(const GradientField& gradfilter1, const GradientField& gradfilter2,
                                   const std::vector<bool>& maskdata) {
    const size_t size = gradfilter1.size();
    VISION_ASSERT(gradfilter2.size() == size && maskdata.size() == size);
    double sa[2] = {0.0, 0.0};
    double sb[2] = {0.0, 0.0};
    double saa = 0.0, sbb = 0.0, sab = 0.0;
    size_t n = 0;
    for (size_t i = 0; i < size; ++i) {
        if (maskdata[i])
            continue;
        const Gradient& a = gradfilter1[i];
        const Gradient& b = gradfilter2[i];
        sa[0] += a[0];
        sa[1] += a[1];
        sb[0] += b[0];
        sb[1] += b[1];
        saa += a[0] * a[0] + a[1] * a[1];
        sbb += b[0] * b[0] + b[1] * b[1];
        sab += a[0] * b[0] + a[1] * b[1];
        ++n;
    }
    if (n == 0)
        return 0.0f;
    const double count = static_cast<double>(n);
    const double count2 = count * count;
    const double variance = (saa / count - (sa[0] * sa[0] + sa[1] * sa[1]) / count2) *
                            (sbb / count - (sb[0] * sb[0] + sb[1] * sb[1]) / count2);
    // This is the product of both variances, so one flat field is enough to end here. It also
    // keeps zero, or a slightly negative rounding result, away from the square root and the
    // division.
    if (variance <= 1e-6)
        return 0.0f;
    return static_cast<float>((sab / count - (sa[0] * sb[0] + sa[1] * sb[1]) / count2) / std::sqrt(variance));
}

float getGradientCorrelationAgainstTrainingImage(const GradientField& gradfilter1, const std::vector<bool>& maskdata,
                                                 const ViewF<0>& testImage) {
    VISION_ASSERT(maskdata.size() == gradfilter1.size() &&
                  gradfilter1.size() == testImage.width() * testImage.height());
    return getTwoDimensionalCorrelation(gradfilter1, applySobelFilter(testImage), maskdata);
}

// The mask is indexed without row padding, so i runs on across rows while row(y) takes care of the
// stride. Bits already set stay set, which lets several images contribute to one mask.
void orMaskDataWithImage(const ViewF<0>& image, std::vector<bool>& maskdata, int limit) {
    VISION_ASSERT(image.area() == maskdata.size());
    size_t i = 0;
    for (unsigned y = 0; y < image.height(); ++y) {
        const uint8_t* row = image.row(y);
        for (unsigned x = 0; x < image.width(); ++x, ++i)
            if (row[x] < limit)
                maskdata[i] = true;
    }
}

// The mask starts all clear, so every pixel counts until an image excludes it. Without alpha one
// gradient field is kept; with alpha the two blended fields are filled instead, and m_hasAlpha
// tells compare which to read.
GradientCorrelationSimilarityFunction::GradientCorrelationSimilarityFunction(const ViewF<0>& trainingImage,
                                                                             const ViewF<0>* maskImage,
                                                                             const ViewF<0>* alphaChannelImage,
                                                                             int alphaMode)
    : m_maskData(trainingImage.area(), false), m_alphaMode(alphaMode) {
    if (maskImage)
        orMaskDataWithMaskImage(maskImage, m_maskData);
    if (!alphaChannelImage) {
        m_trainingGradients = applySobelFilter(trainingImage);
        return;
    }
    m_hasAlpha = true;
    // Mode 3 alone also masks by alpha; the other modes still compare the translucent pixels
    // through the blends.
    if (alphaMode == 3)
        orMaskDataWithAlphaChannelImage(*alphaChannelImage, m_maskData);
    SharedImage<0, 0> overWhite;
    SharedImage<0, 0> overBlack;
    formAlphaBlendedImages(trainingImage, *alphaChannelImage, overWhite, overBlack);
    m_trainingGradientsOverWhite = applySobelFilter(overWhite);
    m_trainingGradientsOverBlack = applySobelFilter(overBlack);
}

// Expects an image with as many pixels as the training image. With alpha, mode 0 compares over
// white and mode 1 over black; any other mode takes the better of the two, which filters the
// candidate twice.
float GradientCorrelationSimilarityFunction::compare(const ViewF<0>& image) const {
    if (!m_hasAlpha)
        return getGradientCorrelationAgainstTrainingImage(m_trainingGradients, m_maskData, image);
    if (m_alphaMode == 0)
        return getGradientCorrelationAgainstTrainingImage(m_trainingGradientsOverWhite, m_maskData, image);
    if (m_alphaMode == 1)
        return getGradientCorrelationAgainstTrainingImage(m_trainingGradientsOverBlack, m_maskData, image);
    return std::max(getGradientCorrelationAgainstTrainingImage(m_trainingGradientsOverWhite, m_maskData, image),
                    getGradientCorrelationAgainstTrainingImage(m_trainingGradientsOverBlack, m_maskData, image));
}

bool performGradientCorrelationTest(const ViewF<0>& cameraImage, const GradientCorrelationReference& reference,
                                    float threshold, int alphaMode) {
    const ViewF<0>& training = reference.image;
    // Model data that cannot be compared fails the test rather than stopping
    // the engine on an assertion.
    if (training.format() != 8 || training.width() < 2 || training.height() < 3)
        return false;
    // Alpha must agree in width and height, not just in area, because blending reads it row by row
    // beside the training picture.
    if ((reference.mask && (reference.mask->area() != training.area() || reference.mask->format() != 8)) ||
        (reference.alpha && (reference.alpha->size() != training.size() || reference.alpha->format() != 8)))
        return false;

    const GradientCorrelationSimilarityFunction similarity(training, reference.mask, reference.alpha, alphaMode);
    const double w = reference.rectifiedWidth;
    const double h = reference.rectifiedHeight;
    const double b = reference.border;
    // The corners follow the QuadCorners order. For W 120, H 90 and B 10 they are (10, 10), (110,
    // 10), (110, 80) and (10, 80).
    const QuadCorners start = {{{b, b}, {w - b, b}, {w - b, h - b}, {b, h - b}}};

    SharedImage<0, 0> grey(cameraImage.dimensions(), 8);
    imageprocessing::copyImageToGreyscale8(grey, cameraImage);
    if (grey.width() < 2 || grey.height() < 3)
        return true;

    float target = threshold;
    if (alphaMode == 3 && reference.alpha) {
        size_t translucent = 0;
        for (unsigned y = 0; y < reference.alpha->height(); ++y) {
            const uint8_t* row = reference.alpha->row(y);
            for (unsigned x = 0; x < reference.alpha->width(); ++x)
                translucent += row[x] != 255;
        }
        // The target drops as the share of pixels that are not fully opaque grows. With half of
        // them translucent k is 0.33, and a threshold of 0.6 becomes 0.27 / 0.67, about 0.40. As k
        // is at most 0.66, the divisor stays clear of zero.
        const float k = 0.66f * static_cast<float>(translucent) / static_cast<float>(training.area());
        target = (threshold - k) / (1.0f - k);
    }
    QuadCorners refined;
    // Warping to the training size gives compare the pixel count it asserts. Passing the target as
    // stop score ends the climb at the first passing score, so the result need not be the best one
    // reachable within 200 one-pixel candidates.
    const float score = refineCornersBySimilarity(training.width(), training.height(), grey, similarity, 200, 1.0,
                                                  start, refined, &target);
    // The strict comparison matches the stop condition: a score equal to the target keeps the
    // search going and, if it ends there, fails. A NaN score fails too.
    return score > target;
}

} // namespace orvanta::vision::tracking
