#include "vision/visualtracking/matching/trackinggeometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvanta::vision::tracking {
namespace {

using numerics::SE3;
using numerics::Vector;

TEST(TrackingGeometry, RayMeetsThePlane) {
    const SE3<float> identity;
    PlaneRecord plane;
    plane.point[2] = 2.0f;
    auto hit = intersectRayWithPlane(0.5f, -0.25f, identity, identity, plane);
    EXPECT_FLOAT_EQ(hit[0], 1.0f);
    EXPECT_FLOAT_EQ(hit[1], -0.5f);
    EXPECT_FLOAT_EQ(hit[2], 2.0f);
    plane.point[2] = 4.0f;
    plane.point[3] = 2.0f; // the same point in homogeneous form
    hit = intersectRayWithPlane(0.5f, -0.25f, identity, identity, plane);
    EXPECT_FLOAT_EQ(hit[0], 1.0f);
    // A ray parallel to the plane lies outside every bound.
    PlaneRecord vertical;
    vertical.normal[0] = 1.0f;
    vertical.normal[2] = 0.0f;
    vertical.point[0] = 1.0f;
    hit = intersectRayWithPlane(0.0f, 0.3f, identity, identity, vertical);
    EXPECT_FALSE(std::isfinite(hit[0]) && std::isfinite(hit[1]));
}

TEST(TrackingGeometry, LocalWarpBetweenViews) {
    const Vector<4, float> c(0.1f, -0.2f, 4.0f, 1.0f);
    const SE3<float> a;
    auto J = localWarpBetweenViews(c, a, a);
    EXPECT_NEAR(J[0][0], 1.0f, 1e-3);
    EXPECT_NEAR(J[1][1], 1.0f, 1e-3);
    EXPECT_NEAR(J[0][1], 0.0f, 1e-3);
    // Moving the camera to half the depth doubles image motion.
    const SE3<float> closer(numerics::SO3<float>(), Vector<3, float>(0.f, 0.f, -2.f));
    J = localWarpBetweenViews(c, a, closer);
    EXPECT_NEAR(J[0][0], 2.0f, 1e-2);
    EXPECT_NEAR(J[1][1], 2.0f, 1e-2);
}

TEST(TrackingGeometry, BestFeatureMatchWithinRadiusAndScore) {
    // Descriptor value v in every byte: the dot product with itself is
    // 128 v^2 modulo 65536; v = 22 gives 61952, v = 20 gives 51200.
    const std::vector<FeaturePosition> positions = {{132, 100}, {132, 101}, {100, 100}};
    std::vector<uint8_t> descriptors(3 * 128, 22);
    std::fill(descriptors.begin() + 256, descriptors.end(), 20);
    std::vector<uint8_t> query(3 * 128, 0);
    std::fill(query.begin() + 128, query.begin() + 256, 22);
    std::vector<OrientationEntry> entries = {{0.1f, 0, 0}, {0.1f, 1, 0}, {0.1f, 2, 0}};
    OrientationBinStarts starts{};
    int32_t best = -1;
    uint16_t score = 0;
    // Level 1: radius squared 1024, so (32, 0) is examined and (32, 1) is not.
    EXPECT_TRUE(findBestFeatureMatch(positions, descriptors.data(), entries, starts, 1, {100, 100}, 0.0f, query.data(),
                                     best, score));
    EXPECT_EQ(best, 0);
    EXPECT_EQ(score, 61952);
    // Wrong orientation: nothing examined; outputs keep their start values.
    EXPECT_FALSE(findBestFeatureMatch(positions, descriptors.data(), entries, starts, 1, {100, 100}, 2.0f, query.data(),
                                      best, score));
    EXPECT_EQ(best, 0);
    EXPECT_EQ(score, 55704);
    EXPECT_FALSE(findBestFeatureMatch(positions, descriptors.data(), {}, starts, 1, {100, 100}, 0.0f, query.data(),
                                      best, score));
}

TEST(TrackingGeometry, BestFeatureMatchNeedsMoreThanTheThreshold) {
    // Query row: 109 bytes of 255, then 56 and 1 (sum 27852). Against a
    // feature of 2s that scores exactly 55704; a 3 facing the 1 adds one.
    std::vector<uint8_t> query(3 * 128, 0);
    std::fill(query.begin(), query.begin() + 109, 255);
    query[109] = 56;
    query[110] = 1;
    std::vector<uint8_t> descriptors(2 * 128, 2);
    descriptors[128 + 110] = 3;
    const std::vector<FeaturePosition> positions = {{100, 100}, {100, 100}};
    const std::vector<OrientationEntry> entries = {{0.0f, 0, 0}, {0.0f, 1, 0}};
    OrientationBinStarts starts{};
    int32_t best = -1;
    uint16_t score = 0;
    EXPECT_FALSE(findBestFeatureMatch(positions, descriptors.data(), {entries[0]}, starts, 1, {100, 100}, 0.0f,
                                      query.data(), best, score));
    EXPECT_EQ(score, 55704);
    EXPECT_TRUE(findBestFeatureMatch(positions, descriptors.data(), entries, starts, 1, {100, 100}, 0.0f, query.data(),
                                     best, score));
    EXPECT_EQ(best, 1);
    EXPECT_EQ(score, 55705);
}

TEST(TrackingGeometry, BestFeatureMatchWrapsWithinThePolarityGroup) {
    // Six dark entries (score 59136 against the query) and six bright ones
    // (61952), all at the predicted point. A window wrapping past +-pi for the
    // dark group must not reach into the bright group, however well it scores.
    const std::vector<float> orientations = {-3.0f,  -1.0f, 0.0f,  1.0f, 2.0f, 3.0f,
                                             -3.05f, -2.0f, -1.0f, 0.0f, 1.0f, 3.05f};
    const std::vector<FeaturePosition> positions(orientations.size(), FeaturePosition{100, 100});
    std::vector<uint8_t> descriptors(orientations.size() * 128, 21);
    std::fill(descriptors.begin() + 6 * 128, descriptors.end(), 22);
    std::vector<uint8_t> query(3 * 128, 0);
    std::fill(query.begin() + 128, query.begin() + 256, 22);
    std::vector<OrientationEntry> entries;
    sortFeaturesByOrientation(orientations, 6, entries);
    OrientationBinStarts dark{}, bright{};
    countOrientationBins(entries, 0, 6, dark);
    countOrientationBins(entries, 6, 12, bright);
    int32_t best = -1;
    uint16_t score = 0;
    ASSERT_TRUE(findBestFeatureMatch(positions, descriptors.data(), entries, dark, 1, {100, 100}, 3.1f, query.data(),
                                     best, score));
    EXPECT_LT(best, 6);
    EXPECT_EQ(score, 59136);
    ASSERT_TRUE(findBestFeatureMatch(positions, descriptors.data(), entries, bright, 1, {100, 100}, 3.1f, query.data(),
                                     best, score));
    EXPECT_GE(best, 6);
    EXPECT_EQ(score, 61952);
}

} // namespace
} // namespace orvanta::vision::tracking
