/*
 * Judges whether an image suits training and appends coded advice to the caller's list, which is
 * not cleared. The image and its mask are brought to one size as tightly packed grey copies,
 * corners are detected and filtered by border and mask, and the strongest are described and
 * compared with one another. From this come measures of repetition, density, balance and
 * brightness, which are held against fixed limits at the end. Undefined measures are NaN, fail the
 * comparisons and so give no advice.
 */
#include "vision/visualtracking/matching/trainingassessment.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "vision/imageprocess/imageconvert.h"
#include "vision/imageprocess/scale.h"
#include "vision/visualtracking/features/featurepointkernels.h"
#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/common/visionassert.h"
#include "vision/visualtracking/matching/hipfeature.h"
#include "vision/visualtracking/features/fast9.h"

namespace orvanta::vision::tracking {

namespace ip = imageprocessing;

namespace {

// Corners nearer than this to an edge are dropped before describe() reads the pixels around them.
constexpr int kBorder = 11;
// Bounds the pairwise comparison to 201 * 201 = 40401 pairs.
constexpr size_t kMaxSubFeatures = 201;

struct SubFeature {
    int x, y;
    double theta;
    int dark;
    HIPFeature descriptor;
};

// A packed grey copy: width bytes per row.
struct Grey {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> pixels;
    ip::ViewF<8> view() const {
        return ip::ViewF<8>(ip::ImageDimensions{width, height, 0, 0}, static_cast<int32_t>(width), pixels.data());
    }
};

Grey packedCopy(const ip::ViewF<8>& view) {
    Grey out;
    out.width = view.width();
    out.height = view.height();
    // Rows are copied one by one because the source stride may differ from the width. The result
    // has no padding, so y * width + x addresses a pixel throughout this code.
    out.pixels.resize(size_t(out.width) * out.height);
    for (unsigned y = 0; y < out.height; ++y)
        std::memcpy(out.pixels.data() + size_t(y) * out.width, view.data() + size_t(y) * view.stride(), out.width);
    return out;
}

Grey scaledCopy(const ip::ViewF<8>& view, double factor) {
    const ip::SharedImage<0, 0> scaled = ip::scaleImage(ip::ViewF<0>(view), factor, factor, ip::SCALE_AREA_OR_BILINEAR);
    return packedCopy(ip::ViewF<8>(scaled));
}

// Orientation, polarity and HIP descriptor of a corner; the descriptor is
// sampled from a packed window, so images of any width are described right.
void describe(const Grey& image, SubFeature& f) {
    // The caller must have set f.x and f.y, far enough from the edges for the sampling below.
    const uint8_t* pixel = image.pixels.data() + size_t(f.y) * image.width + f.x;
    const int stride = static_cast<int>(image.width);
    f.theta = computeOrientation(pixel, stride);
    // Folds the angle into the half-open range from -pi to pi, so that pi itself becomes -pi. One
    // turn is enough for angles less than a full turn outside the range.
    if (f.theta >= std::numbers::pi)
        f.theta -= 2 * std::numbers::pi;
    else if (f.theta < -std::numbers::pi)
        f.theta += 2 * std::numbers::pi;
    VISION_ASSERT(f.theta >= -M_PI && f.theta < M_PI);
    f.dark = isDarkCorner(pixel, stride) ? 1 : 0;
    computeHIPFeatureInWindow(f.descriptor, pixel, stride, static_cast<float>(f.theta), 0);
}

// Counts the bit positions at which at least one of the five bands differs. A position that
// differs in two bands counts once, so the result lies between 0 and 64.
unsigned descriptorDifference(const HIPFeature& a, const HIPFeature& b) {
    uint64_t any = 0;
    for (int w = 0; w < 5; ++w)
        any |= a.bands[w] ^ b.bands[w];
    return static_cast<unsigned>(__builtin_popcountll(any));
}

} // namespace

double scaleForPixelCount(unsigned width, unsigned height, int target) {
    const double pixels = double(width) * double(height);
    if (target <= 0 || double(target) == pixels || pixels == 0)
        return 1.0;
    // The factor applies to both sides, hence the square root: 400 x 300 pixels with a target of
    // 30000 gives sqrt(0.25) = 0.5, that is 200 x 150.
    return std::sqrt(double(target) / pixels);
}

void assessImage8(std::vector<TrainingAdvice>& advice, const ip::ViewF<8>& imageIn, const ip::ViewF<8>* maskIn,
                  int cornerThreshold, int targetPixelCount) {
    const double factor =
        targetPixelCount >= 1 ? scaleForPixelCount(imageIn.width(), imageIn.height(), targetPixelCount) : 1.0;
    const Grey image = factor != 1.0 ? scaledCopy(imageIn, factor) : packedCopy(imageIn);
    Grey mask;
    if (maskIn)
        mask = factor != 1.0 ? scaledCopy(*maskIn, factor) : packedCopy(*maskIn);
    else {
        mask.width = image.width;
        mask.height = image.height;
        // Without a mask every pixel counts as inside, which spares the loops below a special
        // case.
        mask.pixels.assign(image.pixels.size(), 255);
    }
    // Checked after scaling, because the loops use the same coordinates for both. A mask of
    // another size would be read at the wrong place or past its end.
    if (mask.width != image.width || mask.height != image.height)
        throw std::invalid_argument("Mask not correct size.");
    const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);

    std::vector<CornerPoint> corners;
    std::vector<int> scores;
    std::vector<ScoredCorner> suppressed;
    // The order matters: scoring works on the detected corners, and suppression needs both the
    // corners and their scores.
    fast9Detect(image.view(), corners, cornerThreshold);
    fastCornerScores(image.view(), corners, cornerThreshold, scores);
    fastNonMaxSuppressionWithScores(corners, scores, suppressed);

    std::vector<ScoredCorner> kept;
    double sumX = 0, sumY = 0;
    for (const ScoredCorner& c : suppressed) {
        if (c.x < kBorder || c.x >= w - kBorder || c.y < kBorder || c.y >= h - kBorder)
            continue;
        if (mask.pixels[size_t(c.y) * mask.width + c.x] == 0)
            continue;
        kept.push_back(c);
        // The sums cover all kept corners, not just the strongest ones chosen below, so the
        // balance measures describe the whole image.
        sumX += c.x;
        sumY += c.y;
    }
    const size_t n = kept.size();

    // The strongest corners, ties in detection order.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const ScoredCorner& a, const ScoredCorner& b) { return a.score > b.score; });
    std::vector<SubFeature> subs(std::min(n, kMaxSubFeatures));
    for (size_t i = 0; i < subs.size(); ++i) {
        subs[i].x = kept[i].x;
        subs[i].y = kept[i].y;
        describe(image, subs[i]);
    }
    // A feature is also paired with itself, so similar is at least the number of features and the
    // ratio F is at most 1. Ten lookalikes with the same angle give 100 pairs and F = 0.1, which
    // is below the limit of 0.15.
    unsigned similar = 0;
    for (const SubFeature& a : subs)
        for (const SubFeature& b : subs) {
            const double d = a.theta - b.theta;
            if ((std::fabs(d) < 0.6 || std::fabs(d - 2 * std::numbers::pi) < 0.6) &&
                descriptorDifference(a.descriptor, b.descriptor) < 6)
                ++similar;
        }
    const double m = double(subs.size());
    const double F = m / double(similar);
    visualTrackingLogger.getStream(LOG_SPAM, 0)
        << "proportion inliers:   " << F << "  " << similar << "  " << subs.size() << std::endl;

    // Corners per unit of image side, which makes images of different sizes comparable: 56 corners
    // in 400 x 400 pixels give 0.14, a very sparse image.
    const double H = double(n) / std::sqrt(double(w) * double(h));
    // Offset of the mean corner from the centre as a fraction of the width, negative to the left;
    // L does the same for the height, negative towards the top. With no corners both are NaN and
    // no uneven-distribution advice follows, while H is 0 and reports a sparse image.
    const double J = (sumX / double(n) - double(w / 2)) / double(w);
    const double L = (sumY / double(n) - double(h / 2)) / double(h);
    visualTrackingLogger.getStream(LOG_SPAM, 0) << H << "  " << J << ", " << L << std::endl;

    double brightness = 0;
    size_t counted = 0;
    for (int y = kBorder; y < h - kBorder; ++y)
        for (int x = kBorder; x < w - kBorder; ++x) {
            const uint8_t v = image.pixels[size_t(y) * image.width + x];
            // Pixels of 200 and above are left out, so M measures how dark the rest is and a white
            // background does not raise it.
            if (v < 200 && mask.pixels[size_t(y) * mask.width + x] != 0) {
                brightness += v;
                ++counted;
            }
        }
    // NaN when no pixel qualifies, which keeps the darkness advice from being given without
    // evidence.
    const double M = counted ? brightness / double(counted) : std::numeric_limits<double>::quiet_NaN();
    visualTrackingLogger.getStream(LOG_SPAM, 0) << M << std::endl;

    // The size after scaling, so a target pixel count also decides the outcome of these two
    // checks.
    const double pixels = double(w) * double(h);
    if (pixels < 20000)
        advice.push_back({10, "The image is too small; try training on an image containing at least 30,000 pixels.\n"});
    if (pixels > 500000)
        advice.push_back({11, "The image is too large; try training on an image containing at most 500,000 pixels.\n"});
    // Integer division rounds down: 403 x 100 passes because 100 is not above 100, while 404 x 100
    // is reported.
    if (w / 4 > h || h / 4 > w)
        advice.push_back({12, "The image has an extreme aspect ratio. The narrowness of the region in which features "
                              "can be found may mean that there are not enough features to constrain tracking "
                              "well.\n"});
    if (F < 0.15)
        advice.push_back({2, "The image contains a high proportion of identical features; these mismatches will slow "
                             "down tracking and make it jittery - consider masking out some features.\n"});
    if ((std::fabs(J) > 0.225 || std::fabs(L) > 0.225) && H < 0.35) {
        // The code is built digit by digit. Bottom gives 30 and top 31; left then appends 2 and
        // right 3. Top left is 312, bottom right 303, and left alone 32. At least one direction
        // applies here, so a bare 3 is not reported.
        int code = 3;
        std::string message = "There is not an even distribution of features in the image: the majority appear in the ";
        if (L > 0.225) {
            message += "bottom ";
            code = 30;
        } else if (L < -0.225) {
            message += "top ";
            code = 31;
        }
        if (J < -0.225) {
            message += "left ";
            code = code * 10 + 2;
        } else if (J > 0.225) {
            message += "right ";
            code = code * 10 + 3;
        }
        advice.push_back({code, message + "of the image.\n"});
    }
    if (H > 6)
        advice.push_back(
            {4, "The image is quite complicated and contains lots of features, which could lead to speed issues in "
                "tracking.\n"});
    if (H < 0.35) {
        if (H < 0.15)
            advice.push_back({50, "This is a very sparse image and will not track well at all.\n"});
        else
            advice.push_back({5, "This is quite a sparse image and may not have enough features to track well.\n"});
        // Darkness is reported for sparse images only; a dark image with enough corners gets no
        // such advice.
        if (M < 65)
            advice.push_back({6, "This image is very dark; consider training in better lighting conditions.\n"});
    }
}

void assessImageAnyFormat(std::vector<TrainingAdvice>& advice, const ip::ViewF<0>& image, const ip::ViewF<0>* mask,
                          int cornerThreshold, int targetPixelCount) {
    // Unlike the image, a mask in another format is refused rather than converted.
    if (mask && mask->format() != 8)
        throw std::runtime_error("Mask must be greyscale format");
    // Stays null without a mask, and get() then passes on that null, which stands for no mask.
    std::unique_ptr<ip::ViewF<8>> greyMask;
    if (mask)
        greyMask = std::make_unique<ip::ViewF<8>>(*mask);
    if (image.format() == 8) {
        assessImage8(advice, ip::ViewF<8>(image), greyMask.get(), cornerThreshold, targetPixelCount);
        return;
    }
    ip::SharedImage<0, 0> grey(image.width(), image.height(), 8);
    ip::copyImageToGreyscale8(ip::MutableViewF<0>(grey), image);
    assessImage8(advice, ip::ViewF<8>(grey), greyMask.get(), cornerThreshold, targetPixelCount);
}

} // namespace orvanta::vision::tracking
