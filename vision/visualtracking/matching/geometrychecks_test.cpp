#include "vision/visualtracking/matching/geometrychecks.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "vision/visualtracking/testsupport/detectiontestsupport.h"

namespace orvanta::vision::tracking {
namespace {

using numerics::Matrix;
using testsupport::testPose;

const Camera kChecksCamera{600, 600, 319.5, 239.5};
const ImageSize kChecksImage{640, 480};

CommonModelData checksModel(uint32_t flags) {
    CommonModelData data;
    data.flags = flags;
    data.modelScale = 1.0;
    data.viewpointBins.resize(12);
    for (int i = 0; i < 12; ++i)
        data.viewpointBins[i].scale = i / 3.0f;
    data.boundingBoxCorners[0] = Point3f(-100.f, -75.f, 0.f);
    data.boundingBoxCorners[1] = Point3f(100.f, -75.f, 0.f);
    data.boundingBoxCorners[2] = Point3f(100.f, 75.f, 0.f);
    data.boundingBoxCorners[3] = Point3f(-100.f, 75.f, 0.f);
    return data;
}

PointFeatureMatch matchAt(int bin, uint32_t level, float imageOrientation = 0, float modelOrientation = 0) {
    PointFeatureMatch m;
    m.viewpointBin = bin;
    m.pyramidLevel = level;
    m.imageOrientation = imageOrientation;
    m.modelOrientation = modelOrientation;
    return m;
}

TEST(GeometryChecks, FactoriesFollowTheModelFlags) {
    const CommonModelData none = checksModel(0);
    const CommonModelData all = checksModel(127);
    EXPECT_FALSE(SE3geometryChecks::makeInlierGeometryCheck(none, &kChecksCamera));
    EXPECT_FALSE(SE3geometryChecks::makeBasePointGeometryCheck(none, kChecksCamera));
    EXPECT_FALSE(SE3geometryChecks::makeDetectionPoseCheck(none, {}, kChecksCamera, kChecksImage));
    EXPECT_TRUE(SE3geometryChecks::makeInlierGeometryCheck(all, &kChecksCamera));
    EXPECT_TRUE(SE3geometryChecks::makeDetectionPoseCheck(all, {}, kChecksCamera, kChecksImage));
    // Homography and affine detection checks are always built; Sim2 only with a limit.
    EXPECT_TRUE(homographyGeometryChecks::makeDetectionPoseCheck(none, {}, kChecksCamera, kChecksImage));
    EXPECT_TRUE(affineTransformGeometryChecks::makeDetectionPoseCheck(none, {}, kChecksCamera, kChecksImage));
    EXPECT_FALSE(sim2GeometryChecks::makePoseCheck(all, {}, kChecksCamera, kChecksImage));
    PoseCheckOptions limited;
    limited.maxRotationAngle = 1.0f;
    EXPECT_TRUE(sim2GeometryChecks::makePoseCheck(all, limited, kChecksCamera, kChecksImage));
    // The plain families test the single value 0x200 for spherical models.
    CommonModelData spherical = checksModel(0x200 | 127);
    EXPECT_FALSE(poseFLgeometryChecks::makeInlierGeometryCheck(spherical, &kChecksCamera));
    EXPECT_FALSE(homographyGeometryChecks::makeBasePointGeometryCheck(spherical, kChecksCamera));
    EXPECT_TRUE(SE3geometryChecks::makeBasePointGeometryCheck(spherical, kChecksCamera));
}

TEST(GeometryChecks, ScaleConsistencyWithinHalfAnOctave) {
    const CommonModelData data = checksModel(127);
    auto check = SE3geometryChecks::makeBasePointGeometryCheck(data, kChecksCamera);
    // t.z x r = 600 x (1 / 600) = 1: predicted level 0. Bin 1 at level 0 is
    // 1/3 octave off; bin 3 at level 1 is 0.
    const auto p = testPose(0.f, 0.f, 600.f);
    const PointFeatureMatch consistent[3] = {matchAt(1, 0), matchAt(3, 1), matchAt(0, 0)};
    EXPECT_TRUE(check->check(p, consistent));
    const PointFeatureMatch off[3] = {matchAt(1, 0), matchAt(2, 0), matchAt(0, 0)}; // 2/3 octave
    EXPECT_FALSE(check->check(p, off));

    CommonModelData exact = checksModel(127);
    exact.viewpointBins[1].scale = 0.5f;
    exact.viewpointBins[2].scale = 0.5001f;
    auto exactCheck = SE3geometryChecks::makeBasePointGeometryCheck(exact, kChecksCamera);
    const PointFeatureMatch half[3] = {matchAt(1, 0), matchAt(1, 0), matchAt(1, 0)};
    const PointFeatureMatch beyond[3] = {matchAt(2, 0), matchAt(1, 0), matchAt(1, 0)};
    EXPECT_TRUE(exactCheck->check(p, half));
    EXPECT_FALSE(exactCheck->check(p, beyond));
}

// A picture tilted by 60 degrees about the x axis at depth 600 (level 0 at
// the origin): at y = 600 / sin 60 its points lie at depth 1200, at
// y = +-300 / sin 60 at 900 and 300, at y = -900 / sin 60 behind the camera. The refit's check judges each match
// at its own depth, the search's at the origin's.
TEST(GeometryChecks, RefitCheckJudgesScaleAtEachPoint) {
    const CommonModelData data = checksModel(127);
    const float tilt = 1.0471976f, s = std::sin(tilt);
    const auto p = testPose(tilt, 0.f, 600.f);
    auto refit = SE3geometryChecks::makeRefitInlierCheck(data, kChecksCamera);
    auto search = SE3geometryChecks::makeInlierGeometryCheck(data, &kChecksCamera);
    ASSERT_TRUE(refit);
    struct Case {
        float y;
        int bin;
        uint32_t level;
        float imageOrientation;
        bool refitPasses, searchPasses;
    };
    // Bin scales are a third of an octave apart: bin 3 is one octave.
    const Case cases[] = {
        {0.f, 0, 0, 0.f, true, true},          // origin: both agree
        {0.f, 3, 0, 0.f, false, false},        // origin, an octave off
        {600.f / s, 3, 0, 0.f, true, false},   // far side, level 1 there
        {600.f / s, 0, 0, 0.f, false, true},   // far side, an octave off
        {-300.f / s, 0, 1, 0.f, true, false},  // near side, level -1 there
        {-300.f / s, 0, 0, 0.f, false, true},  // near side, an octave off
        {300.f / s, 1, 0, 0.f, true, true},    // level 0.58, bin 1/3 octave
        {600.f / s, 3, 0, 3.1f, false, false}, // right scale, turned round
        {-900.f / s, 0, 0, 0.f, false, false}, // behind the camera
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "y " << c.y << ", bin " << c.bin << ", level " << c.level);
        PointFeatureMatch m = matchAt(c.bin, c.level, c.imageOrientation, 0.f);
        m.modelPoint[1] = c.y;
        refit->setPose(p);
        search->setPose(p);
        EXPECT_EQ(refit->check(p, m), c.refitPasses);
        EXPECT_EQ(search->check(p, m), c.searchPasses);
    }
    // Models without the check, spherical models and the fundamental matrix
    // are refitted as they are searched.
    EXPECT_FALSE(SE3geometryChecks::makeRefitInlierCheck(checksModel(0), kChecksCamera));
    EXPECT_FALSE(GeometryChecks<FundamentalMatrix<float>>::makeRefitInlierCheck(data, kChecksCamera));
    CommonModelData spherical = checksModel(0x200 | 127);
    EXPECT_FALSE(poseFLgeometryChecks::makeRefitInlierCheck(spherical, kChecksCamera));
}

TEST(GeometryChecks, OrientationWithinPointEightRadians) {
    const CommonModelData data = checksModel(127);
    auto check = sim2GeometryChecks::makeInlierGeometryCheck(data, nullptr);
    numerics::Sim2<float> sim;
    check->setPose(sim);
    EXPECT_TRUE(check->check(sim, matchAt(0, 0, 0.7999f, 0.0f)));
    EXPECT_FALSE(check->check(sim, matchAt(0, 0, 0.8f, 0.0f)));
    // Angles wrap: 3.0 against -3.0 is 0.28 apart.
    EXPECT_TRUE(check->check(sim, matchAt(0, 0, 3.0f, -3.0f)));

    auto se3 = SE3geometryChecks::makeInlierGeometryCheck(checksModel(127), nullptr);
    const auto spun = testPose(0.f, 0.5f, 600.f);
    se3->setPose(spun);
    EXPECT_TRUE(se3->check(spun, matchAt(0, 0, 0.5f, 0.0f)));
    EXPECT_FALSE(se3->check(spun, matchAt(0, 0, -0.5f, 0.0f)));
}

// Over a sweep of orientations around the whole circle, a rigid pose spun
// in the image plane keeps exactly the matches whose orientation difference
// wraps to less than 0.8 radians; only a sliver at the limit, where float
// rounding of the reference itself decides, is left out.
TEST(GeometryChecks, RigidOrientationTestAgreesWithTheWrappedDifference) {
    auto se3 = SE3geometryChecks::makeInlierGeometryCheck(checksModel(127), nullptr);
    const float spin = 0.5f;
    const auto spun = testPose(0.f, spin, 600.f);
    se3->setPose(spun);
    int kept = 0, dropped = 0;
    for (int i = 0; i < 4000; ++i) {
        const float imageOrientation = -3.14159f + 6.28318f * float(i) / 4000.0f;
        for (const float modelOrientation : {-3.1f, -1.3f, 0.0f, 0.35f, 2.9f}) {
            double d = double(imageOrientation) - spin - modelOrientation;
            d = std::remainder(d, 2 * M_PI);
            if (std::fabs(std::fabs(d) - 0.8) < 1e-4)
                continue;
            const bool expected = std::fabs(d) < 0.8;
            EXPECT_EQ(se3->check(spun, matchAt(0, 0, imageOrientation, modelOrientation)), expected)
                << imageOrientation << " " << modelOrientation;
            (expected ? kept : dropped)++;
        }
    }
    EXPECT_GT(kept, 4000);
    EXPECT_GT(dropped, 10000);
}

// With the level at each point, a rigid pose's scale test also takes a
// feature whose scale term fits the foreshortened picture at its own point:
// from half a level below log2(r / s1) to half a level above log2(r / s2),
// for s1 >= s2 the singular values of the projection's local map there
// (worked out here by finite differences); face-on both are the square root
// of its area magnification. A table of points of the 200 x 150 model seen
// face-on and tilted 60 degrees (near and far edges, corners), and scale
// terms on and off the geometric-mean level and just inside and outside each
// end of the interval. The search's base check and the refit's inlier check
// (which also judges each match at its own depth) take the same interval.
TEST(GeometryChecks, ScaleAtEachPointOfATiltedPicture) {
    const float r = 1.0f / 600.0f;
    struct Point {
        float x, y;
    };
    const Point points[] = {{0, 0}, {0, -75}, {0, 75}, {-100, -75}, {100, 75}, {100, -75}};
    int differ = 0, widened = 0, cases = 0;
    for (float tilt : {0.0f, 1.0471976f}) {
        const auto pose = testPose(tilt, 0.4f, 500.f, 20.f, -10.f);
        const auto& R = pose.m_rotation.m_matrix;
        const auto& t = pose.m_translation;
        auto project = [&](double x, double y) {
            const double px = R[0][0] * x + R[0][1] * y + t[0], py = R[1][0] * x + R[1][1] * y + t[1];
            const double pz = R[2][0] * x + R[2][1] * y + t[2];
            return std::array<double, 2>{px / pz, py / pz};
        };
        const float originLevel = std::log2(t[2] * r);
        for (const Point& q : points) {
            const double h = 1e-2;
            const auto a = project(q.x + h, q.y), b = project(q.x - h, q.y);
            const auto c = project(q.x, q.y + h), d = project(q.x, q.y - h);
            // Columns: the images of the model's x and y directions.
            const double j00 = (a[0] - b[0]) / (2 * h), j10 = (a[1] - b[1]) / (2 * h);
            const double j01 = (c[0] - d[0]) / (2 * h), j11 = (c[1] - d[1]) / (2 * h);
            const double det = j00 * j11 - j01 * j10;
            const double f = j00 * j00 + j01 * j01 + j10 * j10 + j11 * j11;
            const double sum = std::sqrt(f + 2 * det), difference = std::sqrt(std::max(f - 2 * det, 0.0));
            const double s1 = (sum + difference) / 2, s2 = (sum - difference) / 2;
            const float pointLevel = static_cast<float>(std::log2(r / std::sqrt(det)));
            const float low = static_cast<float>(std::log2(r / s1)) - 0.5f;
            const float high = static_cast<float>(std::log2(r / s2)) + 0.5f;
            const float depthLevel = std::log2((R[2][0] * q.x + R[2][1] * q.y + t[2]) * r);
            const float terms[] = {pointLevel,        pointLevel + 0.4f, pointLevel - 0.4f,
                                   pointLevel + 0.6f, pointLevel - 0.6f, low - 0.1f,
                                   low + 0.1f,        high - 0.1f,       high + 0.1f};
            for (float term : terms) {
                SCOPED_TRACE(testing::Message() << "tilt " << tilt << ", point " << q.x << ", " << q.y << ", term "
                                                << term << " in [" << low << ", " << high << "]");
                CommonModelData data = checksModel(127);
                data.viewpointBins[1].scale = term; // level 0: the term is the bin's scale
                // Its image orientation is the model's x direction seen there.
                PointFeatureMatch m = matchAt(1, 0, static_cast<float>(std::atan2(j10, j00)), 0.0f);
                m.modelPoint[0] = q.x;
                m.modelPoint[1] = q.y;
                const PointFeatureMatch sample[3] = {m, m, m};
                const bool atOrigin = std::fabs(term - originLevel) <= 0.5f;
                const bool atDepth = std::fabs(term - depthLevel) <= 0.5f;
                const bool atPoint = low <= term && term <= high;
                EXPECT_EQ(SE3geometryChecks::makeBasePointGeometryCheck(data, kChecksCamera)->check(pose, sample), atOrigin);
                EXPECT_EQ(SE3geometryChecks::makeBasePointGeometryCheck(data, kChecksCamera, true)->check(pose, sample),
                          atOrigin || atPoint);
                auto refit = SE3geometryChecks::makeRefitInlierCheck(data, kChecksCamera);
                refit->setPose(pose);
                EXPECT_EQ(refit->check(pose, m), atDepth);
                auto refitAtPoint = SE3geometryChecks::makeRefitInlierCheck(data, kChecksCamera, true);
                refitAtPoint->setPose(pose);
                EXPECT_EQ(refitAtPoint->check(pose, m), atDepth || atPoint);
                ++cases;
                differ += atOrigin != (atOrigin || atPoint);
                widened += atPoint && std::fabs(term - pointLevel) > 0.5f;
            }
        }
    }
    // Foreshortened, the interval reaches beyond half a level of the
    // geometric-mean level at both ends.
    EXPECT_GE(widened, 12) << "of " << cases;
    // The tilted picture's near and far parts are where the two answers part.
    EXPECT_GE(differ, 6) << "of " << cases;
}

// The full inlier check of flat models, four observations at a time with
// their cosines and sines kept per set, keeps exactly what the check one match
// at a time keeps: random poses, orientations all round and near the limit,
// bins outside the model, model orientations beyond four radians, NaN and
// zero-size directions, any subset of indices; for rigid poses and one family
// without the vector path.
template <typename P>
void batchEqualsOneAtATime(const std::function<P(std::mt19937&)>& randomPose, bool levelAtEachPoint = false) {
    std::mt19937 random(31);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const CommonModelData data = checksModel(127);
    size_t kept = 0, dropped = 0;
    for (int trial = 0; trial < 300; ++trial) {
        auto check = GeometryChecks<P>::makeInlierGeometryCheck(data, &kChecksCamera, levelAtEachPoint);
        ASSERT_TRUE(check);
        std::vector<PointFeatureMatch> matches(size_t(random() % 40));
        for (size_t i = 0; i < matches.size(); ++i) {
            PointFeatureMatch& m = matches[i];
            m.modelPoint[0] = 100.0f * unit(random);
            m.modelPoint[1] = 75.0f * unit(random);
            m.imageOrientation = 3.5f * unit(random);
            m.modelOrientation = i % 13 == 5 ? 4.5f * unit(random) : 3.1f * unit(random);
            m.viewpointBin = i % 11 == 3 ? 12 + int(random() % 3) : int(random() % 12);
            m.pyramidLevel = uint32_t(random() % 4);
            if (i % 17 == 7)
                m.imageOrientation = std::nanf("");
            if (i % 19 == 2)
                m.modelPoint[0] = std::numeric_limits<float>::infinity();
        }
        std::vector<unsigned long> indices;
        for (unsigned long i = 0; i < matches.size(); ++i)
            if (random() % 4 != 0)
                indices.push_back(i);
        const P pose = randomPose(random);
        check->prepare(matches);
        check->setPose(pose);
        std::vector<unsigned long> batch, single;
        check->keepPassing(pose, matches, indices, batch);
        for (unsigned long i : indices)
            if (check->check(pose, matches[i]))
                single.push_back(i);
        ASSERT_EQ(batch, single) << trial;
        kept += single.size();
        dropped += indices.size() - single.size();
    }
    EXPECT_GT(kept, 100u);
    EXPECT_GT(dropped, 1000u);
}

TEST(GeometryChecks, FlatInlierCheckOfManyEqualsOneAtATime) {
    const auto rigid = [](std::mt19937& random) {
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        // Depths around the bins' scales, so that both scale answers occur.
        return testPose(0.9f * unit(random), 3.1f * unit(random), 600.0f * std::exp2(1.5f * unit(random)),
                        50.0f * unit(random), 50.0f * unit(random));
    };
    batchEqualsOneAtATime<numerics::SE3<float>>(rigid);
    // The level at each point too, on poses up to 1.4 radians steep.
    batchEqualsOneAtATime<numerics::SE3<float>>(
        [&rigid](std::mt19937& random) {
            std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
            const float tilt = 1.4f * unit(random);
            numerics::SE3<float> pose = rigid(random);
            return testPose(tilt, 3.1f * unit(random), pose.m_translation[2], pose.m_translation[0],
                            pose.m_translation[1]);
        },
        true);
    batchEqualsOneAtATime<numerics::Homography<float>>([](std::mt19937& random) {
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        const float c = std::cos(3.0f * unit(random)), s = std::sin(3.0f * unit(random));
        const float k = 0.0015f * std::exp2(unit(random));
        return numerics::Homography<float>(Matrix<3, 3, float>(k * c, -k * s, 0.01f * unit(random), k * s, k * c,
                                                               0.01f * unit(random), 1e-5f * unit(random),
                                                               1e-5f * unit(random), 1.0f));
    });
}

TEST(GeometryChecks, StraightOnAndAngleLimitsOfRigidPoses) {
    const CommonModelData data = checksModel(127);
    PoseCheckOptions options;
    auto check = SE3geometryChecks::makeDetectionPoseCheck(data, options, kChecksCamera, kChecksImage);
    EXPECT_TRUE(check->check(testPose(0.3f, 0.2f, 800.f)));
    EXPECT_FALSE(check->check(testPose(3.0f, 0.0f, 800.f))); // seen from behind
    EXPECT_FALSE(check->check(testPose(1.4f, 0.0f, 800.f))); // nearly edge-on

    options.maxTiltAngle = 0.5f;
    options.maxRotationAngle = 0.4f;
    auto limited = SE3geometryChecks::makeDetectionPoseCheck(data, options, kChecksCamera, kChecksImage);
    EXPECT_TRUE(limited->check(testPose(0.3f, 0.2f, 800.f)));
    EXPECT_FALSE(limited->check(testPose(0.6f, 0.2f, 800.f)));
    EXPECT_FALSE(limited->check(testPose(0.3f, 0.5f, 800.f)));

    // The model (200 x 150) at depth 800 covers 0.25 x 0.1875 of the
    // normalised image area 640 x 480 / 600^2.
    PoseCheckOptions area;
    area.minAreaFraction = 0.1f;
    auto areaCheck = SE3geometryChecks::makeDetectionPoseCheck(data, area, kChecksCamera, kChecksImage);
    EXPECT_TRUE(areaCheck->check(testPose(0.f, 0.f, 400.f)));
    EXPECT_FALSE(areaCheck->check(testPose(0.f, 0.f, 4000.f)));
}

// The consistency check measures a hypothesis against the tracker's estimate
// by Mahalanobis distance, rotation differences taken the short way round.
TEST(GeometryChecks, ConsistentPoseAgainstTheTrackedDistribution) {
    EXPECT_EQ(SE3geometryChecks::makeConsistentPoseCheck(nullptr), nullptr);

    const numerics::SE3<float> tracked = testPose(0.3f, 0.2f, 500.f);
    PoseDistribution distribution;
    distribution.mean = numerics::SE3<float>::ln(tracked);
    auto check = SE3geometryChecks::makeConsistentPoseCheck(&distribution);
    ASSERT_NE(check, nullptr);

    // A zero information matrix accepts any hypothesis.
    EXPECT_TRUE(check->check(testPose(-0.8f, 2.5f, 40.f)));

    // Unit information on translation: D^2 is the squared offset, bound 150.
    for (int i = 0; i < 3; ++i)
        distribution.information[i][i] = 1.0f;
    auto shifted = [&](float dx) {
        numerics::SE3<float> p = tracked;
        p.m_translation[0] += dx;
        return p;
    };
    EXPECT_TRUE(check->check(tracked));
    EXPECT_TRUE(check->check(shifted(12.0f)));  // 144
    EXPECT_FALSE(check->check(shifted(13.0f))); // 169

    // Rotations of +3.1 and -3.1 rad about one axis lie 0.08 rad apart.
    distribution.information = {};
    for (int i = 3; i < 6; ++i)
        distribution.information[i][i] = 100.0f;
    numerics::Vector<6, float> nearHalfTurn{};
    nearHalfTurn[3] = 3.1f;
    distribution.mean = nearHalfTurn;
    nearHalfTurn[3] = -3.1f;
    EXPECT_TRUE(check->check(numerics::SE3<float>::exp(nearHalfTurn)));
    nearHalfTurn[3] = 1.9f; // 1.2 rad away: D^2 = 144
    EXPECT_TRUE(check->check(numerics::SE3<float>::exp(nearHalfTurn)));
    nearHalfTurn[3] = 1.8f; // 1.3 rad away: D^2 = 169
    EXPECT_FALSE(check->check(numerics::SE3<float>::exp(nearHalfTurn)));
}

TEST(GeometryChecks, PlanarTiltIsCappedAtSixtyDegrees) {
    const CommonModelData data = checksModel(127);
    PoseCheckOptions options;
    options.maxTiltAngle = 2.0f;
    auto homography = homographyGeometryChecks::makeDetectionPoseCheck(data, options, kChecksCamera, kChecksImage);
    auto affine = affineTransformGeometryChecks::makeDetectionPoseCheck(data, options, kChecksCamera, kChecksImage);
    // A foreshortening of cos(1.1) along x is a tilt of 1.1 rad.
    const float c = std::cos(1.1f);
    EXPECT_FALSE(
        homography->check(numerics::Homography<float>(Matrix<3, 3, float>(c, 0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f))));
    EXPECT_FALSE(affine->check(numerics::AffineHomography<float>(Matrix<2, 3, float>(c, 0.f, 0.f, 0.f, 1.f, 0.f))));
    const float mild = std::cos(0.9f);
    EXPECT_TRUE(homography->check(
        numerics::Homography<float>(Matrix<3, 3, float>(mild, 0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 1.f))));
    EXPECT_TRUE(affine->check(numerics::AffineHomography<float>(Matrix<2, 3, float>(mild, 0.f, 0.f, 0.f, 1.f, 0.f))));
    // A mirrored map fails.
    EXPECT_FALSE(affine->check(numerics::AffineHomography<float>(Matrix<2, 3, float>(-1.f, 0.f, 0.f, 0.f, 1.f, 0.f))));
}

TEST(GeometryChecks, Sim2ScaleLimitsFromAreaFractions) {
    const CommonModelData data = checksModel(127);
    PoseCheckOptions options;
    options.maxAreaFraction = 0.5f;
    auto check = sim2GeometryChecks::makePoseCheck(data, options, kChecksCamera, kChecksImage);
    numerics::Sim2<float> sim;
    sim.m_scale = 1e-9f; // no minimum with only a maximum fraction
    EXPECT_TRUE(check->check(sim));
    sim.m_scale = 1.0f; // the 200 x 150 model at scale 1 is far larger than the image
    EXPECT_FALSE(check->check(sim));

    CommonModelData flat = checksModel(127);
    for (auto& corner : flat.boundingBoxCorners)
        corner[1] = 0.0f; // no outline area
    auto degenerate = sim2GeometryChecks::makePoseCheck(flat, options, kChecksCamera, kChecksImage);
    sim.m_scale = 1e-6f;
    EXPECT_FALSE(degenerate->check(sim));
}

} // namespace
} // namespace orvanta::vision::tracking
