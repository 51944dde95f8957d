/*
 * Selects features by position and by orientation. For orientation, entries are sorted by angle,
 * then counted into 12 bins of 30 degrees whose start offsets let a range query scan only the bins
 * around the wanted angle. Sorting must come before counting, and the query needs the offsets that
 * counting wrote. The query window reaches 30 degrees to either side and may cross the seam at
 * plus or minus pi. A separate helper carries an angle through a 2 x 2 linear map.
 */
#include "vision/visualtracking/matching/filterfeatures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "vision/visualtracking/common/visionassert.h"

namespace orvanta::vision::tracking {

namespace {

constexpr float kPiF = 3.1415927f;

// Upper bounds of the 12 bins, built once.
const std::array<float, 12>& binBoundaries() {
    // Bin i ends at -pi + (i + 1) * pi / 6, so bin 0 ends at -150 degrees and bin 5 at 0. The last
    // bound is set directly to the constant that the wrapping code compares with.
    static const std::array<float, 12> boundaries = [] {
        std::array<float, 12> b{};
        for (int i = 0; i < 11; ++i)
            b[i] = static_cast<float>(static_cast<double>(2.0f * static_cast<float>(i + 1) / 12.0f) * M_PI - M_PI);
        b[11] = kPiF;
        return b;
    }();
    return boundaries;
}

} // namespace

void filterFeaturesByPosition(std::vector<unsigned>& out, unsigned featureStart, unsigned featureEnd,
                              FeaturePosition centre, int squaredRadius,
                              const std::vector<FeaturePosition>& featurePositions) {
    VISION_ASSERT((featureStart <= featureEnd && featureEnd <= featurePositions.size()));
    out.clear();
    for (unsigned i = featureStart; i < featureEnd; ++i) {
        const int dx = featurePositions[i].x - centre.x;
        const int dy = featurePositions[i].y - centre.y;
        // The circle itself is excluded: with a squared radius of 25, an offset of (3, 4) is
        // dropped.
        if (dx * dx + dy * dy < squaredRadius)
            out.push_back(i);
    }
}

int binOfOrientation(float orientation) {
    const auto& boundary = binBoundaries();
    float theta = orientation;
    // One turn at most is added or removed, so the angle should be within a turn of the range.
    if (theta < -kPiF)
        theta += 2.0f * kPiF;
    if (theta >= kPiF)
        theta -= 2.0f * kPiF;
    for (int i = 0; i < 12; ++i)
        if (boundary[i] > theta)
            return i;
    // Reached when no bound exceeds the angle, as with NaN or an angle still too large after one
    // turn.
    return -1;
}

void sortFeaturesByOrientation(const std::vector<float>& orientations, size_t split,
                               std::vector<OrientationEntry>& out) {
    out.clear();
    // The original index travels with the angle because sorting loses it; the bin is filled in by
    // countOrientationBins.
    for (size_t i = 0; i < orientations.size(); ++i)
        out.push_back({orientations[i], static_cast<int>(i), 0});
    auto byOrientation = [](const OrientationEntry& a, const OrientationEntry& b) {
        return a.orientation < b.orientation;
    };
    // The two parts are sorted independently and never mix, so each can be binned by its own call.
    // A split past the end leaves the second part empty.
    split = std::min(split, out.size());
    std::sort(out.begin(), out.begin() + static_cast<long>(split), byOrientation);
    std::sort(out.begin() + static_cast<long>(split), out.end(), byOrientation);
}

void countOrientationBins(std::vector<OrientationEntry>& entries, int first, int end, OrientationBinStarts& start) {
    const auto& boundary = binBoundaries();
    int counts[12] = {};
    int current = 0;
    for (int e = first; e < end; ++e) {
        OrientationEntry& entry = entries[e];
        // The search resumes at the previous entry's bin, which relies on the entries from first
        // to end being sorted.
        for (int j = current; j < 12; ++j) {
            if (entry.orientation >= kPiF)
                entry.orientation -= 2.0f * kPiF;
            if (entry.orientation < boundary[j]) {
                entry.bin = j;
                ++counts[j];
                current = j;
                break;
            }
        }
    }
    // Offsets index the whole list, not the part: with first = 10 and counts 3, 0, 2, the starts
    // are 10, 13, 13, 15. Bin i covers start[i] up to start[i + 1], and an empty bin has equal
    // ends.
    start[0] = first;
    int total = first;
    for (int i = 1; i < 12; ++i) {
        total += counts[i - 1];
        start[i] = total;
    }
    start[12] = end;
}

void findFeaturesInOrientationRange(const std::vector<OrientationEntry>& entries, float orientation,
                                    const OrientationBinStarts& start, int& low, int& high, int& bin) {
    const int b = binOfOrientation(orientation);
    bin = b;
    if (b == -1)
        std::printf("Error binning keypoint orientation\n");
    // The window is as wide as a bin on each side, so it touches only the bin and its two
    // neighbours: bin 5 scans start[4] to start[7], bin 0 goes from start[11] round to start[2].
    const int lowStart = start[((b - 1) % 12 + 12) % 12];
    int highEnd = start[((b + 2) % 12 + 12) % 12];
    if (b == 10 && highEnd == 0)
        highEnd = start[12];
    if (lowStart == highEnd && lowStart == static_cast<int>(entries.size())) {
        low = high = lowStart;
        return;
    }
    float hi = static_cast<float>(orientation + M_PI / 6.0);
    float lo = static_cast<float>(orientation - M_PI / 6.0);
    // Set when the window crosses the seam: at 3.0 the upper limit 3.52 becomes -2.76, below the
    // lower limit 2.48, so one ascending scan can't find both ends.
    bool wrapped = false;
    if (hi > kPiF) {
        hi -= 2.0f * kPiF;
        wrapped = true;
    }
    if (lo < -kPiF) {
        lo += 2.0f * kPiF;
        wrapped = true;
    }
    auto firstFrom = [&entries](int from, int to, auto predicate) {
        for (int i = from; i < to; ++i)
            if (predicate(entries[i].orientation))
                return i;
        return to;
    };
    if (!wrapped) {
        if (lowStart == highEnd) {
            low = high = lowStart;
            return;
        }
        // Both angle limits are inclusive, while high is the index after the last hit. With no hit
        // the two indices are equal.
        low = firstFrom(lowStart, highEnd, [lo](float o) { return o >= lo; });
        high = firstFrom(lowStart, highEnd, [hi](float o) { return o > hi; });
        return;
    }
    // Here low is sought towards the end of the part and high from its start, so low can be
    // greater than high.
    low = firstFrom(lowStart, start[12], [lo](float o) { return o >= lo; });
    high = firstFrom(start[0], highEnd, [hi](float o) { return o > hi; }) + 1;
}

float transformedOrientation(const std::array<float, 4>& m, float theta) {
    const double t = theta;
    const float halfPi = static_cast<float>(M_PI / 2);
    double dx, dy;
    // A vertical direction has no finite tangent, so it is set directly.
    if (theta == halfPi) {
        dx = 0.0;
        dy = 1.0;
    } else if (theta == -halfPi) {
        dx = 0.0;
        dy = -1.0;
    } else if (t > -M_PI / 2 && t < M_PI / 2) {
        dx = 1.0;
        dy = std::tan(t);
    } else {
        // The tangent is the same for opposite directions, so the left half plane is restored by
        // dx = -1: 135 degrees gives (-1, 1). Theta is expected within -pi to pi. The vector's
        // length doesn't matter, as atan2 uses only its direction.
        dx = -1.0;
        dy = -std::tan(t);
    }
    const double x = m[0] * dx + m[1] * dy;
    const double y = m[2] * dx + m[3] * dy;
    return static_cast<float>(std::atan2(y, x));
}

} // namespace orvanta::vision::tracking
