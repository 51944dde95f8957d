/*
 * Checks the homography estimators, the focal length recovery, the DLT refiner and the inlier
 * refits against synthetic views whose answer is known. Most cases build a tilted plane under a
 * fixed pose, project seeded random points through it and compare the result with the homography
 * of that same pose. Others feed in data that a model cannot explain, or too few points, and check
 * that the caller's hypothesis stays as it was. Image points are mostly in units where the focal
 * length is near 1, while the focal length recovery uses pixel-sized values.
 */
#include "vision/visualtracking/geometry/homographyestimation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <stdexcept>

#include "vision/numerics/se3.h"
#include "vision/numerics/so3.h"
#include "vision/visualtracking/geometry/refittoinliers.h"
#include "vision/visualtracking/posetracker/dlthomographyrefiner.h"

namespace orvanta::vision::tracking {
namespace {

using numerics::Homography;
using numerics::Matrix;
using numerics::SE3;
using numerics::SO3;
using numerics::Vector;

// A tilted plane seen by a pinhole camera of focal length f: the image points
// are diag(f, f, 1) [r1 r2 t] (X, Y, 1).
struct TiltedPlane {
    // The plane lies about 3 units away and is turned by less than half a radian, so the points
    // drawn from the unit square below stay in front of the camera.
    SE3<float> pose{SO3<float>::exp(Vector<3>(0.35f, -0.25f, 0.1f)), Vector<3>(0.1f, -0.15f, 3.0f)};
    float focal;
    std::vector<WorldImageCorrespondence> correspondences;

    TiltedPlane(float f, int n) : focal(f) {
        // The fixed seed repeats the same points on each run, so the tolerances below are tested
        // on unchanging data.
        std::mt19937 rng(13);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        for (int i = 0; i < n; ++i) {
            const Vector<3> X(unit(rng), unit(rng), 0.0f);
            const Vector<3> q = pose.transform(X);
            correspondences.push_back({X, Vector<2>(f * q[0] / q[2], f * q[1] / q[2])});
        }
    }

    // Left at the scale of the pose, with [2][2] equal to the depth 3.0. That is also the form
    // estimateHomography returns when its pose wins, so those two can be compared entry by entry.
    Homography<float> truth() const {
        const Matrix<3, 3>& R = pose.m_rotation.m_matrix;
        const Vector<3>& t = pose.m_translation;
        return Homography<float>(Matrix<3, 3>(focal * R[0][0], focal * R[0][1], focal * t[0], focal * R[1][0],
                                              focal * R[1][1], focal * t[1], R[2][0], R[2][1], t[2]));
    }
};

// Compares where the two maps send a 5 by 5 grid from -0.8 to 0.8. Homographies that differ by a
// constant factor are the same map, so comparing entries would fail for results scaled
// differently.
void expectSameMapping(const Homography<float>& a, const Homography<float>& b, float tolerance) {
    for (int i = -2; i <= 2; ++i)
        for (int j = -2; j <= 2; ++j) {
            const Vector<2> p(0.4f * float(i), 0.4f * float(j));
            const Vector<2> d = a.transformPoint(p) - b.transformPoint(p);
            EXPECT_LT(std::sqrt(d * d), tolerance) << i << "," << j;
        }
}

TEST(EstimateHomography, RefusesFewerThanFourCorrespondences) {
    const TiltedPlane plane(1.0f, 4);
    // One below the limit; the full set of four at the end of the test is the smallest input
    // accepted.
    std::vector<WorldImageCorrespondence> three(plane.correspondences.begin(), plane.correspondences.begin() + 3);
    try {
        estimateHomography(three, 1.0f);
        // Reached only if the call above did not throw.
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Not enough correspondences to estimate homography");
    }
    EXPECT_NO_THROW(estimateHomography(plane.correspondences, 1.0f));
}

TEST(EstimateHomography, FindsThePoseAtAFocalLengthOfTheSweep) {
    const float f0 = 0.8f;
    // Step k = 7 of the sweep, about 1.61, so one of the tried focal lengths matches the data up
    // to rounding and the pose error there can drop to nearly zero.
    const TiltedPlane plane(f0 * std::exp(0.1f * 7), 30);
    const Homography<float> h = estimateHomography(plane.correspondences, f0);
    const Homography<float> truth = plane.truth();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(h.m_matrix[r][c], truth.m_matrix[r][c], 2e-3f) << r << c;
    // Fixed seed: the same input gives the same result.
    EXPECT_EQ(estimateHomography(plane.correspondences, f0), h);
}

TEST(EstimateHomography, AffineDataGivesTheAffineFit) {
    std::vector<WorldImageCorrespondence> correspondences;
    for (int i = 0; i < 12; ++i) {
        // A grid of four columns and three rows, x from -0.2 to 0.25 and y from -0.3 to 0.3.
        const Vector<2> p(0.15f * float(i % 4) - 0.2f, 0.3f * float(i / 4) - 0.3f);
        correspondences.push_back({Vector<3>(p[0], p[1], 0.0f),
                                   Vector<2>(0.5f * p[0] + 0.1f * p[1] + 0.02f, -0.05f * p[0] + 0.6f * p[1] - 0.1f)});
    }
    const Homography<float> h = estimateHomography(correspondences, 1.0f);
    // Exact comparisons, because an affine map has the bottom row (0, 0, 1) by construction. A
    // homography built from a pose would carry rotation entries and a depth here, so this shows
    // which branch returned.
    EXPECT_EQ(h.m_matrix[2][0], 0.0f);
    EXPECT_EQ(h.m_matrix[2][1], 0.0f);
    EXPECT_EQ(h.m_matrix[2][2], 1.0f);
    EXPECT_NEAR(h.m_matrix[0][0], 0.5f, 1e-4f);
    EXPECT_NEAR(h.m_matrix[1][2], -0.1f, 1e-4f);
}

TEST(HomographyFromDLT, ExactPointsAndScale) {
    // Nine points give 18 equations for the nine entries, well above the minimum of five points.
    const TiltedPlane plane(1.1f, 9);
    std::vector<Vector<2>> world, image;
    for (const auto& c : plane.correspondences) {
        world.emplace_back(c.worldPoint[0], c.worldPoint[1]);
        image.push_back(c.imagePoint);
    }
    const Homography<float> h = homographyFromDLT(world, image);
    // Exact, since the last step divides this entry by itself.
    EXPECT_EQ(h.m_matrix[2][2], 1.0f);
    // The truth has 3.0 at [2][2] where the result has 1, hence the comparison by mapping.
    expectSameMapping(h, plane.truth(), 1e-4f);
}

TEST(DLTHomographyRefiner, IgnoresFewerThanFiveCorrespondences) {
    const TiltedPlane plane(1.0f, 8);
    DLTHomographyRefiner refiner;
    // Doubles the coordinates, far from the true view, so a refit that did run would be noticed.
    const Homography<float> start(Matrix<3, 3>(2.0f, 0.0f, 0.0f, 0.0f, 2.0f, 0.0f, 0.0f, 0.0f, 1.0f));
    std::vector<WorldImageCorrespondence> four(plane.correspondences.begin(), plane.correspondences.begin() + 4);
    // Four matches are one short of what the linear method needs: the start pose must come back
    // unchanged and without a distribution.
    refiner.initialise(start, 0.0f, four, Camera{500, 500, 320, 240}, Vector<3>(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(refiner.getPose(), start);
    EXPECT_EQ(refiner.getPoseDistribution(), nullptr);
    // With all eight matches the same refiner must drop the start pose and arrive at the true map.
    refiner.updateFromMatches(plane.correspondences, Camera{500, 500, 320, 240});
    expectSameMapping(refiner.getPose(), plane.truth(), 1e-4f);
}

TEST(DLTHomographyRefinerDeathTest, PoseBeforeAnyIsSet) {
    DLTHomographyRefiner refiner;
    // The call has to end the process, and its error output has to contain this text, so renaming
    // the asserted member breaks the test.
    EXPECT_DEATH(refiner.getPose(), "m_hasPose");
}

// Copies the coordinates as they are, so the matches stay in the units of the synthetic view and
// not in pixels.
PointFeatureMatch matchOf(const WorldImageCorrespondence& c) {
    PointFeatureMatch m;
    m.imagePoint[0] = c.imagePoint[0];
    m.imagePoint[1] = c.imagePoint[1];
    m.modelPoint[0] = c.worldPoint[0];
    m.modelPoint[1] = c.worldPoint[1];
    m.modelPoint[2] = c.worldPoint[2];
    return m;
}

TEST(RefitHomographyToInliers, AcceptsABetterEstimateAndKeepsAnExactHypothesis) {
    // Frame 640x480 with fx 250: sigma = 800 / 500 = 1.6, so the sweep holds
    // the focal length 1.6 e^0.5.
    const float sigma = 1.6f;
    // This is step k = 5 of a sweep that starts at sigma, a focal length of about 2.64.
    const TiltedPlane plane(sigma * std::exp(0.5f), 20);
    std::vector<PointFeatureMatch> matches;
    for (const auto& c : plane.correspondences)
        matches.push_back(matchOf(c));
    std::vector<bool> flags(matches.size(), true);
    // Clears one flag, so the refit works from 19 of the 20 matches.
    flags[3] = false;
    const RefitState state{matches, flags, {640, 480}, Camera{250, 250, 320, 240}};

    // A rough hypothesis is replaced by the estimate.
    Homography<float> rough = plane.truth();
    // Shifts the projected x by roughly 0.05 / 3, or 0.017, since the denominator is close to the
    // plane's depth of 3.
    rough.m_matrix[0][2] += 0.05f;
    EXPECT_TRUE(refitHomographyToInliers(state, rough));
    expectSameMapping(rough, plane.truth(), 1e-3f);

    // An exact hypothesis is compared against count * floor * 1.5. A
    // perspective map with unequal axis scales is neither a pinhole view with
    // square pixels nor affine, so the estimate is worse and the hypothesis stays.
    const Homography<float> general(Matrix<3, 3>(1.0f, 0.3f, 0.1f, 0.0f, 0.5f, -0.1f, 0.3f, 0.2f, 1.0f));
    // The same model points sent through the general map. Its denominator 0.3 X + 0.2 Y + 1 stays
    // at 0.5 or more on the unit square, so no point runs off to infinity.
    std::vector<PointFeatureMatch> offMatches;
    for (const auto& c : plane.correspondences) {
        const Vector<2> model(c.worldPoint[0], c.worldPoint[1]);
        offMatches.push_back(matchOf({c.worldPoint, general.transformPoint(model)}));
    }
    const std::vector<bool> all(offMatches.size(), true);
    const RefitState offState{offMatches, all, {640, 480}, Camera{250, 250, 320, 240}};
    Homography<float> exact = general;
    // A copy taken before the refit, which receives the hypothesis by reference and could
    // overwrite it.
    const Homography<float> kept = exact;
    EXPECT_FALSE(refitHomographyToInliers(offState, exact));
    EXPECT_EQ(exact, kept);

    // Too few inliers for an estimate: the hypothesis stays.
    const std::vector<bool> three = {true, true, true};
    // The flag list is shorter than the match list and marks three inliers, one below the minimum
    // of estimateHomography.
    const RefitState small{offMatches, three, {640, 480}, Camera{250, 250, 320, 240}};
    EXPECT_FALSE(refitHomographyToInliers(small, exact));
    EXPECT_EQ(exact, kept);
}

// Runs three refits on the same 40 model points, each with image points made by its own model: a
// rigid pose with noise, an exact similarity, and an exact pose with unknown focal length.
TEST(RefitToInliers, SE3Sim2AndPoseWithFocalLengthImproveTheirHypotheses) {
    // Noisy SE3 data; the refit moves a perturbed pose towards the truth.
    const TiltedPlane plane(1.0f, 40);
    std::mt19937 rng(8);
    // The noise keeps the best reachable error above zero, so the pose check below asks for a
    // clear improvement and not for an exact match.
    std::normal_distribution<float> noise(0.0f, 0.002f);
    std::vector<PointFeatureMatch> matches;
    for (const auto& c : plane.correspondences) {
        PointFeatureMatch m = matchOf(c);
        m.imagePoint[0] += noise(rng);
        m.imagePoint[1] += noise(rng);
        matches.push_back(m);
    }
    std::vector<bool> flags(matches.size(), true);
    const RefitState state{matches, flags, {640, 480}, Camera{500, 500, 320, 240}};
    // Sums the squared image error over all matches at focal length 1, the one this plane was
    // projected with.
    auto se3Error = [&](const SE3<float>& pose) {
        float e = 0;
        for (const auto& m : matches) {
            const Vector<3> q = pose.transform(Vector<3>(m.modelPoint[0], m.modelPoint[1], m.modelPoint[2]));
            const float dx = q[0] / q[2] - m.imagePoint[0], dy = q[1] / q[2] - m.imagePoint[1];
            e += dx * dx + dy * dy;
        }
        return e;
    };
    // Applies a small rigid motion after the true pose, which gives a start that is wrong in both
    // rotation and translation.
    SE3<float> pose = SE3<float>::exp(numerics::Vector<6>(0.02f, -0.01f, 0.05f, 0.01f, 0.02f, -0.01f)) * plane.pose;
    const float before = se3Error(pose);
    EXPECT_TRUE(refitSE3ToInliers(state, pose));
    // At least a tenfold drop, so a refit that merely nudges the pose does not pass.
    EXPECT_LT(se3Error(pose), before * 0.1f);

    // Sim2 on planar similarity data: replaced by the least-squares fit.
    const float c = std::cos(0.3f), s = std::sin(0.3f);
    // The scale acts on the translation too, as s (R p + t): the model origin lands at 0.5 (0.1,
    // 0.2) = (0.05, 0.1).
    const numerics::Sim2<float> similarity(Matrix<2, 2>(c, -s, s, c), Vector<2>(0.1f, 0.2f), 0.5f);
    std::vector<PointFeatureMatch> planar;
    for (const auto& correspondence : plane.correspondences) {
        const Vector<2> model(correspondence.worldPoint[0], correspondence.worldPoint[1]);
        const Vector<2> image = similarity.transformPoint(model);
        planar.push_back(matchOf({correspondence.worldPoint, image}));
    }
    const RefitState planarState{planar, flags, {640, 480}, Camera{500, 500, 320, 240}};
    numerics::Sim2<float> sim2Pose;
    EXPECT_TRUE(refitSim2ToInliers(planarState, sim2Pose));
    EXPECT_NEAR(sim2Pose.m_scale, 0.5f, 1e-4f);
    // A similarity has four unknowns and one correspondence gives two equations, so the refit must
    // decline.
    const std::vector<bool> one = {true};
    const RefitState oneState{planar, one, {640, 480}, Camera{500, 500, 320, 240}};
    EXPECT_FALSE(refitSim2ToInliers(oneState, sim2Pose));

    // Pose with focal length, from a perturbed start on exact data.
    std::vector<PointFeatureMatch> focalMatches;
    for (const auto& correspondence : plane.correspondences) {
        // Bends the plane into a saddle with Z between -0.2 and 0.2. Depth differences between
        // points help to tell a longer focal length from a closer camera.
        const Vector<3> lifted(correspondence.worldPoint[0], correspondence.worldPoint[1],
                               0.2f * correspondence.worldPoint[0] * correspondence.worldPoint[1]);
        const Vector<3> q = plane.pose.transform(lifted);
        focalMatches.push_back(matchOf({lifted, Vector<2>(1.2f * q[0] / q[2], 1.2f * q[1] / q[2])}));
    }
    const RefitState focalState{focalMatches, flags, {640, 480}, Camera{500, 500, 320, 240}};
    // Starts with focal length 1.0 against the true 1.2, and with rotation and translation off as
    // well.
    PoseAndFocalLength<float> focalPose(
        SE3<float>(SO3<float>::exp(Vector<3>(0.3f, -0.2f, 0.12f)), Vector<3>(0.0f, 0.0f, 2.8f)), 1.0f);
    EXPECT_TRUE(refitPoseAndFocalLengthToInliers(focalState, focalPose));
    EXPECT_NEAR(focalPose.m_focalLength, 1.2f, 2e-2f);
}

} // namespace
} // namespace orvanta::vision::tracking

namespace orvanta::vision::tracking {
namespace {

// A plane at `tilt` about an in-plane axis at `axis`, 4 units away and off
// the axis, seen by a camera of focal length f: the image points from the
// principal point are diag(f, f, 1) [r1 r2 t] (X, Y, 1). Steep enough, the
// focal length comes back; face-on and below the least tilt there is none.
TEST(FocalLengthFromHomography, RecoversTheFocalLengthOfTiltedViews) {
    constexpr double kPi = 3.14159265358979323846;
    // The limit of 8 degrees falls between the tested tilts of 5 and 10, so neither sits on the
    // boundary where rounding would decide.
    const double minTilt = 8.0 * kPi / 180.0;
    for (const double f : {400.0, 800.0, 1500.0, 3000.0}) {
        for (const double degrees : {0.0, 5.0, 10.0, 30.0, 60.0, 75.0}) {
            for (const double axis : {0.0, 0.7, 2.0}) {
                SCOPED_TRACE(testing::Message() << "f " << f << ", tilt " << degrees << ", axis " << axis);
                const double tilt = degrees * kPi / 180.0;
                // The right-hand factor acts first and turns the plane by 0.3 within itself. That
                // mixes the two columns of h but leaves the tilt as set.
                const auto rotation =
                    numerics::SO3<double>::exp(
                        numerics::Vector<3, double>(tilt * std::cos(axis), tilt * std::sin(axis), 0.0)) *
                    numerics::SO3<double>::exp(numerics::Vector<3, double>(0.0, 0.0, 0.3));
                const numerics::Vector<3, double> t(0.2, -0.1, 4.0);
                numerics::Matrix<3, 3, double> h;
                for (int r = 0; r < 3; ++r) {
                    // The focal length multiplies the first two rows only, as diag(f, f, 1) does.
                    const double k = r < 2 ? f : 1.0;
                    h[r][0] = k * rotation.m_matrix[r][0];
                    h[r][1] = k * rotation.m_matrix[r][1];
                    h[r][2] = k * t[r];
                }
                const std::optional<double> found = focalLengthFromHomography(h, minTilt);
                if (degrees < 8.0) {
                    EXPECT_FALSE(found.has_value());
                } else {
                    ASSERT_TRUE(found.has_value());
                    // The tolerance grows with f: 0.0004 at 400 and 0.003 at 3000.
                    EXPECT_NEAR(*found, f, f * 1e-6);
                }
            }
        }
    }
    // A zero matrix has no column scale to divide by, so it must give an empty result and not a
    // NaN.
    EXPECT_FALSE(focalLengthFromHomography(numerics::Matrix<3, 3, double>(0, 0, 0, 0, 0, 0, 0, 0, 0), minTilt).has_value());
}

} // namespace
} // namespace orvanta::vision::tracking
