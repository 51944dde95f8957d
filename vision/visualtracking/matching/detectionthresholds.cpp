/*
 * Prepares a model's viewpoint bins, converts image and model sizes to steps of scale, and works
 * out how many inliers a detection needs. The sizes are measured against 640 x 480, whose area is
 * 307200 pixels. For the inlier count, a record is picked from a table laid out by number of
 * levels and by octave, threshold2 values are summed over the levels, and a closed formula turns
 * such numbers into a minimum that is not below 6 unless the model is undetectable.
 */
#include "vision/visualtracking/matching/detectionthresholds.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::vision::tracking {

void validateViewpointBins(CommonModelData& data, unsigned n) {
    std::vector<ViewpointBin>& bins = data.viewpointBins;
    if (data.flags & kModelFlagGeometryMask) {
        if (bins.size() != n)
            throw std::runtime_error("Mismatch between the number of bins and the number of viewpoint locations");
        // The cast to unsigned turns -1 into 4294967295, so one comparison rejects negative
        // neighbours as well as those past the end.
        for (const ViewpointBin& bin : bins)
            for (int32_t neighbour : bin.neighbours)
                if (static_cast<uint32_t>(neighbour) >= n)
                    throw std::runtime_error("Bin neighbour out of range");
        return;
    }
    bins.resize(n);
    for (unsigned m = 0; m < n; ++m) {
        ViewpointBin& bin = bins[m];
        // resize keeps bins that were already there, so their old neighbours must go before the
        // chain is built.
        bin.neighbours.clear();
        if (m > 0)
            bin.neighbours.push_back(static_cast<int32_t>(m - 1));
        bin.neighbours.push_back(static_cast<int32_t>(m));
        if (m + 1 < n)
            bin.neighbours.push_back(static_cast<int32_t>(m + 1));
        bin.scale = static_cast<float>(m) / 3.0f;
        bin.viewDirection = Point3f(0.0f, 0.0f, -1.0f);
        bin.upDirection = Point3f(0.0f, -1.0f, 0.0f);
    }
}

// The factor is -3 / ln 2, so c is minus three times the base-2 logarithm of sqrt(2 * area /
// 307200). For 640 x 480 c is -1.5, r is 3.5 and the result 4; doubling both sides gives 1. The
// product is taken in float so that large sides do not wrap in unsigned arithmetic.
int computeImageScaleOffset(unsigned width, unsigned height) {
    if (width == 0 || height == 0)
        return 0;
    const float p = static_cast<float>(width) * static_cast<float>(height);
    const double c = std::log(std::sqrt(2.0 * static_cast<double>(p) / 307200.0)) * -4.328085122666891;
    const double r = c + 5.0;
    const int truncated = static_cast<int>(std::trunc(r));
    // Truncation goes towards zero, so it already rounds up when r is negative: 2560 x 1920 has r
    // = -2.5 and gives -2, three below the 1 of 1280 x 960.
    return c > -5.0 ? truncated + 1 : truncated;
}

// Any option other than 0 and 1 derives the offset from the image size and sets mode 2.
void makeScaleOffset(ScaleOffset& out, imageprocessing::ImageSize size, int option) {
    if (option == 1)
        out = ScaleOffset{0, 1};
    else if (option == 0)
        out = ScaleOffset{0, 0};
    else
        out = ScaleOffset{computeImageScaleOffset(size.width, size.height), 2};
}

float computeModelSizeLevel(const CommonModelData& data) {
    const Point3f* c = data.boundingBoxCorners;
    const double s = data.modelScale;
    const float width = static_cast<float>((c[1][0] - c[0][0]) * s);
    const float height = static_cast<float>((c[3][1] - c[0][1]) * s);
    // The divisor is ln 4: an area four times as large is one octave in side length.
    return static_cast<float>(logf(width * height / 307200.0f) / 1.3862943611198906);
}

float sumThreshold2(const std::vector<ScaleThresholds>& table, int levels, int offset, int scaleCount) {
    // True when even the last index, offset + 3 * (levels - 1), is negative; the first record then
    // stands in for the sum. The table must not be empty, and scaleCount must not exceed its size.
    if (3 * (1 - levels) > offset)
        return table[0].threshold2;
    float sum = 0.0f;
    for (int k = 0; k < levels; ++k) {
        const int index = offset + 3 * k;
        if (index >= 0 && index < scaleCount)
            sum += table[index].threshold2;
    }
    return sum;
}

void selectThresholdRecord(const std::vector<ScaleThresholds>& table, int levels, int offset, int scaleCount, float& a,
                           float& b, float& d) {
    VISION_ASSERT(!table.empty());
    // Octaves covered by scaleCount, rounded up: 9 gives 3. The table has w records per level
    // count, one for each starting octave.
    const int w = (scaleCount - 1) / 3 + 1;
    int normalisedLevels = levels;
    int normalisedOffset = offset;
    // Levels that start below index 0 are dropped, and the offset moves up to 0, 1 or 2. Offset -4
    // with 3 levels has q = 1 and becomes offset 2 with 1 level.
    if (offset < 0) {
        const unsigned q = static_cast<unsigned>(-offset - 1) / 3;
        normalisedLevels = levels - 1 - static_cast<int>(q);
        normalisedOffset = offset + 3 * static_cast<int>(q) + 3;
    }
    const int n = static_cast<int>(table.size());
    int i = (std::min(std::max(normalisedLevels, 1), w) - 1) * w + normalisedOffset / 3;
    // A negative threshold6 marks a record as not set.
    if (!(i < n && table[i].threshold6 >= 0.0f)) {
        visualTrackingLogger.getStream(LOG_WARNING, 0)
            << "model has not had thresholds set to this number of levels, threshold from "
               "highest number of levels stored will be used which may increase chance of a "
               "false positive"
            << std::endl;
        // Each step back by w keeps the octave and takes one level fewer; if no record is set,
        // record 0 is used as it stands.
        while (i >= 0 && !(i < n && table[i].threshold6 >= 0.0f))
            i -= w;
        if (i < 0)
            i = 0;
    }
    b = std::max(table[i].threshold4, 6.0f);
    d = table[i].threshold6;
    // The original levels and offset go in here, because sumThreshold2 skips negative indices
    // itself.
    a = 5.0f * sumThreshold2(table, levels, offset, scaleCount);
}

int inlierThresholdFromGaussians(float a, float b, float c, float d, float e, float f) {
    // Written as a negation so that NaN also ends here; the test of W below does the same.
    if (!(e > 0.0f))
        return 6;
    const double D = static_cast<double>(a - b);
    if (D <= 1e-9) {
        visualTrackingLogger.getStream(LOG_WARNING, 0) << "Model undetectable" << std::endl;
        return -1;
    }
    const float t1 = logf(d * f / c);
    const float t2 = logf(a / b);
    const float u = (t1 + e) + -50.0f;
    const float W = static_cast<float>(static_cast<double>(a) * (D + static_cast<double>(u + 5.0f * t2)) *
                                       static_cast<double>(b) / D);
    if (!(W > 0.0f))
        return 6;
    // Takes the next whole number above the root: a = 50, b = 10, c = d = 1, e = 40 and f = 2000
    // give W of about 570.6, a root of 23.9 and so 24.
    const int T = static_cast<int>(std::trunc(std::sqrt(W))) + 1;
    return std::max(T, 6);
}

} // namespace orvanta::vision::tracking
