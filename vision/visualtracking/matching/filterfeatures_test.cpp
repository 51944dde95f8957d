/*
 * Checks the position and orientation filters against small hand-worked inputs. For the
 * orientation window, evenlySpread sorts a list and then fills its bin start table, which the
 * query needs, and candidates flattens the returned bounds into entry positions, so the test need
 * not handle the wrap past pi itself.
 */
#include "vision/visualtracking/matching/filterfeatures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvanta::vision::tracking {
namespace {

TEST(FilterFeatures, PositionFilterKeepsFeaturesStrictlyInsideTheRadius) {
    const std::vector<FeaturePosition> positions = {{0, 0}, {3, 4}, {2, 2}, {10, 0}, {-1, 1}};
    // The stale 99 must vanish: the filter replaces the output rather than appending.
    std::vector<unsigned> out = {99};
    filterFeaturesByPosition(out, 0, 5, {0, 0}, 25, positions);
    EXPECT_EQ(out, (std::vector<unsigned>{0, 2, 4})); // (3, 4) lies on the radius
    filterFeaturesByPosition(out, 1, 3, {0, 0}, 26, positions);
    EXPECT_EQ(out, (std::vector<unsigned>{1, 2}));
    filterFeaturesByPosition(out, 2, 2, {0, 0}, 100, positions);
    EXPECT_TRUE(out.empty());
}

TEST(FilterFeatures, OrientationBins) {
    EXPECT_EQ(binOfOrientation(0.0f), 6);
    // Counted from -pi in steps of pi / 6, pi is step 12, which is the same direction as -pi and
    // so belongs to bin 0.
    EXPECT_EQ(binOfOrientation(3.1415927f), 0);
    EXPECT_EQ(binOfOrientation(-3.1415927f), 0);
    EXPECT_EQ(binOfOrientation(3.0f), 11);
    EXPECT_EQ(binOfOrientation(-0.1f), 5);
    EXPECT_EQ(binOfOrientation(std::nanf("")), -1);
}

// Entries evenly spread over the circle, sorted and counted.
struct Sorted {
    std::vector<OrientationEntry> entries;
    OrientationBinStarts start{};
};

Sorted evenlySpread(int n) {
    std::vector<float> orientations;
    // The half step keeps angles off the bin edges: 72 of them run from -177.5 to 177.5 degrees,
    // six to a bin.
    for (int i = 0; i < n; ++i)
        orientations.push_back(static_cast<float>(-M_PI + (i + 0.5) * 2 * M_PI / n));
    Sorted s;
    sortFeaturesByOrientation(orientations, orientations.size(), s.entries);
    countOrientationBins(s.entries, 0, n, s.start);
    return s;
}

std::vector<int> candidates(const Sorted& s, float theta) {
    int low = 0, high = 0, bin = 0;
    findFeaturesInOrientationRange(s.entries, theta, s.start, low, high, bin);
    std::vector<int> out;
    // Equal bounds give an empty list, not a wrap.
    if (low <= high) {
        for (int i = low; i < high; ++i)
            out.push_back(i);
    } else {
        for (int i = low; i < s.start[12]; ++i)
            out.push_back(i);
        for (int i = s.start[0]; i < high; ++i)
            out.push_back(i);
    }
    return out;
}

TEST(FilterFeatures, OrientationRangeWithoutAndWithWrap) {
    const Sorted s = evenlySpread(72); // 5 degrees apart
    EXPECT_EQ(s.start[0], 0);
    EXPECT_EQ(s.start[12], 72);
    // Bins 0 to 10 are compared here; the two checks above leave 72 - 66 = 6 entries for bin 11.
    for (int i = 1; i < 12; ++i)
        EXPECT_EQ(s.start[i] - s.start[i - 1], 6) << i;

    const auto middle = candidates(s, 0.0f);
    ASSERT_FALSE(middle.empty());
    for (int i : middle)
        EXPECT_LE(std::fabs(s.entries[i].orientation), M_PI / 6 + 1e-6);
    // Positions 30 to 41, from -27.5 to 27.5 degrees.
    EXPECT_EQ(middle.size(), 12u);

    // Near +pi the window wraps: entries just below pi and just above -pi,
    // plus one entry more at the end.
    const auto wrapped = candidates(s, static_cast<float>(M_PI - 0.1));
    EXPECT_EQ(wrapped.front(), 65); // 147.5 degrees, the first at or above 144.3
    EXPECT_EQ(wrapped.back(), 5);   // -152.5 degrees, one past the window's end at -155.7
}

TEST(FilterFeatures, TransformedOrientationWithIdentityKeepsTheAngle) {
    const std::array<float, 4> identity = {1, 0, 0, 1};
    for (float theta : {-3.0f, -1.5707964f, -0.5f, 0.0f, 1.0f, 1.5707964f, 3.1f})
        EXPECT_NEAR(transformedOrientation(identity, theta), theta, 1e-6) << theta;
    // Read row by row, this maps (1, 0) to (0, 1); read by columns it would give -pi / 2.
    const std::array<float, 4> quarterTurn = {0, -1, 1, 0};
    EXPECT_NEAR(transformedOrientation(quarterTurn, 0.0f), M_PI / 2, 1e-6);
}

} // namespace
} // namespace orvanta::vision::tracking
