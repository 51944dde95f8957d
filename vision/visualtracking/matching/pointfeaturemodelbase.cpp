/*
 * Cuts points already sorted by orientation into n equal bins by binary search, so that bin i is
 * the index range from out[i] up to out[i + 1].
 */
#include "vision/visualtracking/matching/pointfeaturemodelbase.h"

#include <algorithm>

namespace orvanta::vision::tracking {

void buildOrientationBinIndex(std::vector<unsigned>& out, const ModelFeaturePoint* begin, const ModelFeaturePoint* end,
                              unsigned n) {
    out.assign(n + 1, 0);
    out[n] = static_cast<unsigned>(end - begin);
    if (n < 2)
        return;
    const float step = static_cast<float>(2.0 * 3.141592653589793 / n);
    for (unsigned i = 1; i < n; ++i) {
        const float threshold = step * static_cast<float>(i) - static_cast<float>(3.141592653589793);
        // A point exactly on an edge counts to the bin below, as upper_bound passes equal values.
        // An empty bin repeats its neighbour's start.
        const ModelFeaturePoint* first = std::upper_bound(
            begin, end, threshold, [](float t, const ModelFeaturePoint& p) { return t < p.orientation; });
        out[i] = static_cast<unsigned>(first - begin);
    }
}

} // namespace orvanta::vision::tracking
