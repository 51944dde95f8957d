/*
 * Drives the histogram matcher with descriptors built to hit chosen similarities, around the
 * threshold and around the 16-bit limit. A callback records the reports in call order, so the
 * comparisons check indices, errors and order together, for the full scan as well as for the index
 * list.
 */
#include "vision/visualtracking/matching/featurearraymatchers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace orvanta::vision::tracking {
namespace {

using Reports = std::vector<std::pair<unsigned, unsigned>>;

struct Collect : PointFeatureArrayMatchCallback {
    Reports reported;
    void match(unsigned index, unsigned error) override { reported.emplace_back(index, error); }
};

// Against the query, a descriptor's similarity is d0 + 255 (d1 + d2).
HistogramFeature query() {
    HistogramFeature q{};
    q.data[0] = 1;
    q.data[1] = 255;
    q.data[2] = 255;
    return q;
}

// Splits the value into a remainder and a multiple of 255 spread over two bytes: 60620 becomes
// 185, 237, 0, and 65536 becomes 1, 255, 2.
HistogramFeature withSimilarity(unsigned similarity) {
    HistogramFeature d{};
    const unsigned multiple = similarity / 255;
    d.data[0] = uint8_t(similarity % 255);
    d.data[1] = uint8_t(std::min(multiple, 255u));
    d.data[2] = uint8_t(multiple - d.data[1]);
    return d;
}

TEST(HistogramFeatureArrayMatcher, ReportsSimilaritiesAboveTheThresholdWithTheirErrors) {
    // 65536 wraps to 0 in the 16-bit dot product.
    const std::vector<unsigned> similarities = {65535, 55704, 55705, 65536, 60620, 100};
    std::vector<HistogramFeature> descriptors;
    for (const unsigned s : similarities)
        descriptors.push_back(withSimilarity(s));
    // Index 1 equals the threshold and must be left out because the comparison is strict; index 2,
    // one above it, gets the largest error.
    HistogramFeatureArrayMatcher matcher(55704);
    const HistogramDescriptorArray array(descriptors);
    Collect all;
    matcher.match(query(), array, all);
    // int((65535 - s) * 30 / 9831): 0, 29 and 14.
    EXPECT_EQ(all.reported, (Reports{{0, 0}, {2, 29}, {4, 14}}));

    Collect listed;
    // Reports follow the list, not the array, and index 1 is dropped even though it is listed.
    matcher.matchIndices(query(), array, {4, 1, 0}, listed);
    EXPECT_EQ(listed.reported, (Reports{{4, 14}, {0, 0}}));
    Collect none;
    matcher.matchIndices(query(), array, {}, none);
    matcher.match(query(), HistogramDescriptorArray(), none);
    EXPECT_TRUE(none.reported.empty());
}

} // namespace
} // namespace orvanta::vision::tracking
