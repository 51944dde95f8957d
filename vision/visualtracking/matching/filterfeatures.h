#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace orvanta::vision::tracking {

struct FeaturePosition {
    int x;
    int y;
};

// One feature in a list sorted by orientation.
struct OrientationEntry {
    float orientation; // radians
    int index;         // the feature's position in the caller's list
    int bin;           // 0 .. 11 once counted
};

// Start of each of the 12 orientation bins of 30 degrees within a sorted
// list, and the end of the list.
using OrientationBinStarts = std::array<int, 13>;

// Indices in [featureStart, featureEnd) of the features strictly within the
// radius of the centre, ascending.
void filterFeaturesByPosition(std::vector<unsigned>& out, unsigned featureStart, unsigned featureEnd,
                              FeaturePosition centre, int squaredRadius,
                              const std::vector<FeaturePosition>& featurePositions);

// Bin 0 .. 11 of an orientation, or -1 when it falls in none (NaN).
int binOfOrientation(float orientation);

// One entry per orientation; [0, split) and [split, end) sorted separately.
void sortFeaturesByOrientation(const std::vector<float>& orientations, size_t split,
                               std::vector<OrientationEntry>& out);

// Assigns each entry of [first, end) its bin and fills the start table.
void countOrientationBins(std::vector<OrientationEntry>& entries, int first, int end, OrientationBinStarts& start);

// The entries within pi/6 of the query: [low, high) when low < high; when the
// window wraps past +-pi, [low, start[12]) followed by [start[0], high).
void findFeaturesInOrientationRange(const std::vector<OrientationEntry>& entries, float orientation,
                                    const OrientationBinStarts& start, int& low, int& high, int& bin);

// The orientation of direction theta after mapping by the row-major 2x2 m.
float transformedOrientation(const std::array<float, 4>& m, float theta);

} // namespace orvanta::vision::tracking
