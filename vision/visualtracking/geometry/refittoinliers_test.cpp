#include "vision/visualtracking/geometry/refittoinliers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "vision/numerics/so3.h"

namespace orvanta::vision::tracking {
namespace {

using numerics::SE3;
using numerics::SO3;
using numerics::Vector;

const Camera kCamera{600, 600, 319.5, 239.5};

// A flat picture 160 x 120 units, tilted by `tilt` about its vertical axis
// at depth 1200: 80 pixels wide, so the two tilts look nearly alike.
SE3<float> tiltedPose(float tilt, float turn) {
    const SO3<float> rotation =
        SO3<float>::exp(Vector<3>(0.0f, 0.0f, turn)) * SO3<float>::exp(Vector<3>(0.0f, tilt, 0.0f));
    const Vector<3> centre(80.0f, 60.0f, 0.0f);
    return SE3<float>(rotation, Vector<3>(10.0f, -20.0f, 1200.0f) - rotation * centre);
}

// Seen points of the picture, with up to half a pixel of noise.
std::vector<PointFeatureMatch> observe(const SE3<float>& pose, int count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> x(0.0f, 160.0f), y(0.0f, 120.0f), noise(-0.5f, 0.5f);
    std::vector<PointFeatureMatch> matches(static_cast<size_t>(count));
    for (PointFeatureMatch& m : matches) {
        m.modelPoint[0] = x(rng);
        m.modelPoint[1] = y(rng);
        const Vector<3> q = pose.transform(Vector<3>(m.modelPoint[0], m.modelPoint[1], 0.0f));
        m.imagePoint[0] = q[0] / q[2] + noise(rng) / float(kCamera.fx);
        m.imagePoint[1] = q[1] / q[2] + noise(rng) / float(kCamera.fy);
    }
    return matches;
}

// The largest distance, in pixels, between the picture's corners under two poses.
double cornerDistance(const SE3<float>& a, const SE3<float>& b) {
    double worst = 0;
    for (const auto& [x, y] : {std::pair{0.0f, 0.0f}, {160.0f, 0.0f}, {160.0f, 120.0f}, {0.0f, 120.0f}}) {
        const Vector<3> p = a.transform(Vector<3>(x, y, 0.0f)), q = b.transform(Vector<3>(x, y, 0.0f));
        worst = std::max(worst, kCamera.fx * std::hypot(p[0] / p[2] - q[0] / q[2], p[1] / p[2] - q[1] / q[2]));
    }
    return worst;
}

std::vector<WorldImageCorrespondence> correspondencesOf(const std::vector<PointFeatureMatch>& matches) {
    std::vector<WorldImageCorrespondence> out;
    for (const PointFeatureMatch& m : matches)
        out.push_back({Vector<3>(m.modelPoint[0], m.modelPoint[1], m.modelPoint[2]),
                       numerics::Vector<2>(m.imagePoint[0], m.imagePoint[1])});
    return out;
}

TEST(MirroredPlanarPose, TurnsThePlaneTheOtherWayAboutItsLineOfSight) {
    const SE3<float> truth = tiltedPose(0.6f, 0.4f);
    const std::vector<WorldImageCorrespondence> points = correspondencesOf(observe(truth, 30, 1));
    SE3<float> mirrored;
    ASSERT_TRUE(mirroredPlanarPose(truth, points, mirrored));
    // Tilted the other way: the corners move by several pixels even at this size.
    EXPECT_GT(cornerDistance(truth, mirrored), 3.0);
    // Mirroring twice gives the pose back.
    SE3<float> back;
    ASSERT_TRUE(mirroredPlanarPose(mirrored, points, back));
    EXPECT_LT(cornerDistance(truth, back), 1e-2);

    // No second pose: too few points, points off one plane, a plane seen
    // straight along its normal.
    EXPECT_FALSE(mirroredPlanarPose(truth, {points.begin(), points.begin() + 3}, mirrored));
    std::vector<WorldImageCorrespondence> bent = points;
    bent[5].worldPoint[2] = 1.0f;
    EXPECT_FALSE(mirroredPlanarPose(truth, bent, mirrored));
    const SE3<float> facing(SO3<float>(), Vector<3>(0.0f, 0.0f, 1200.0f));
    const std::vector<WorldImageCorrespondence> centred = {
        {Vector<3>(-1, -1, 0), {}}, {Vector<3>(1, -1, 0), {}}, {Vector<3>(1, 1, 0), {}}, {Vector<3>(-1, 1, 0), {}}};
    EXPECT_FALSE(mirroredPlanarPose(facing, centred, mirrored));
}

// A refit that starts near the wrong one of the two tilts ends at the pose
// that explains the points, wherever it starts.
TEST(RefitSE3ToInliers, FindsTheTiltThatExplainsASmallFlatPicture) {
    for (const float tilt : {0.4f, 0.8f, -0.6f})
        for (const uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << "tilt " << tilt << ", seed " << seed);
            const SE3<float> truth = tiltedPose(tilt, 0.3f * float(seed));
            const std::vector<PointFeatureMatch> matches = observe(truth, 30, seed);
            const std::vector<bool> flags(matches.size(), true);
            const RefitState state{matches, flags, {640, 480}, kCamera};
            SE3<float> wrong;
            ASSERT_TRUE(mirroredPlanarPose(truth, correspondencesOf(matches), wrong));
            for (SE3<float> pose : {truth, wrong}) {
                EXPECT_TRUE(refitSE3ToInliers(state, pose));
                EXPECT_LT(cornerDistance(truth, pose), 2.0);
            }
        }
}

} // namespace
} // namespace orvanta::vision::tracking
