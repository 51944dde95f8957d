#include "vision/visualtracking/matching/detectionverification.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <utility>

#include "vision/visualtracking/matching/verificationtests.h"
#include "vision/visualtracking/testsupport/detectiontestsupport.h"
#include "vision/visualtracking/types/detectionoptions.h"
#include "vision/visualtracking/types/visualtrackertypes.h"

namespace orvanta::vision::tracking {
namespace {

using namespace testsupport;

uint8_t verificationTexture(int x, int y) {
    return uint8_t(128 + 60 * std::sin(x * 0.21) * std::cos(y * 0.17) + 40 * std::sin((x - y) * 0.09));
}

// A 640 x 480 frame in which the model (240 x 180 units, seen straight on at
// depth 600) covers pixels (200, 150) .. (440, 330): a model unit is a pixel.
struct VerificationScene {
    std::vector<uint8_t> luma = std::vector<uint8_t>(640 * 480, 90);
    CommonModelData data = flatTestModel();
    PoseVariant pose = PoseVariant(testPose(0.f, 0.f, 600.f, 0.5f, 0.5f));
    Frame frame{640, 480, 640, luma.data(), nullptr, 0};

    VerificationScene() {
        for (int y = 150; y < 330; ++y)
            for (int x = 200; x < 440; ++x)
                luma[size_t(y) * 640 + x] = verificationTexture(x - 200, y - 150);
    }
    bool verify(unsigned flags, float quadThreshold = 0.0f, std::vector<PointFeatureMatch> inliers = {},
                unsigned partJudgedInliers = 0) const {
        return verifyDetection(nullptr, inliers, data, frame, kTestCamera, flags, pose, 0, quadThreshold, 0.58f,
                               nullptr, 0, 2, partJudgedInliers);
    }
};

TEST(DetectionVerification, QuadrilateralRejectsInliersOnAnOutline) {
    const CommonModelData data = flatTestModel();
    auto matchAt = [](float x, float y) {
        PointFeatureMatch m;
        m.imagePoint[0] = x;
        m.imagePoint[1] = y;
        return m;
    };
    std::vector<PointFeatureMatch> outline, spread;
    for (int i = 0; i <= 10; ++i) {
        const float t = -0.2f + 0.04f * i;
        outline.insert(outline.end(), {matchAt(t, -0.15f), matchAt(t, 0.15f), matchAt(-0.2f, 0.03f * i - 0.15f),
                                       matchAt(0.2f, 0.03f * i - 0.15f)});
        spread.push_back(matchAt(t, 0.1f * std::sin(7.0f * i)));
        spread.push_back(matchAt(0.5f * t, 0.12f * std::cos(5.0f * i)));
    }
    EXPECT_FALSE(verifyQuadrilateral(outline, data, 0, 0.5f, kTestCamera));
    EXPECT_TRUE(verifyQuadrilateral(spread, data, 0, 0.5f, kTestCamera));
    CommonModelData flat = data;
    flat.boundingBoxCorners[3] = flat.boundingBoxCorners[0]; // no height
    EXPECT_FALSE(verifyQuadrilateral(spread, flat, 0, 0.5f, kTestCamera));
}

VerificationTests brighter(Point3f a, Point3f b) {
    VerificationTests tests;
    tests.resultCount = 1;
    tests.points = {a, b};
    tests.pixelTests = {{0, 1, 10}};
    tests.combinationProgram = {255, 1, 1, 128, 0};
    return tests;
}

TEST(DetectionVerification, PixelTestProgramDecides) {
    VerificationScene scene;
    scene.luma.assign(scene.luma.size(), 20);
    for (int y = 0; y < 480; ++y)
        for (int x = 320; x < 640; ++x)
            scene.luma[size_t(y) * 640 + x] = 220;
    ObjectEnvironmentTests environment;
    environment.tests = brighter(Point3f(60.f, 0.f, 0.f), Point3f(-60.f, 0.f, 0.f));
    scene.data.objectEnvironmentTests = {environment};
    EXPECT_TRUE(scene.verify(kVerifyObjectEnvironment));
    EXPECT_TRUE(scene.verify(0)); // not asked for
    scene.data.objectEnvironmentTests[0].tests = brighter(Point3f(-60.f, 0.f, 0.f), Point3f(60.f, 0.f, 0.f));
    EXPECT_FALSE(scene.verify(kVerifyObjectEnvironment));
}

TEST(DetectionVerification, WatermarkOnTheRectifiedPicture) {
    VerificationScene scene;
    // An all-one layout reads every non-zero coefficient as a one: the
    // textured picture passes, a flat one does not.
    scene.data.watermark.bits.assign(200, 1);
    scene.data.watermark.factors.assign(200, 300);
    for (int i = 0; i < 200; ++i)
        scene.data.watermark.positions.push_back(i);
    EXPECT_TRUE(scene.verify(kVerifyWatermark));
    scene.luma.assign(scene.luma.size(), 90);
    EXPECT_FALSE(scene.verify(kVerifyWatermark));
    // A position outside the bands fails the test instead of escaping.
    scene.data.watermark.positions[0] = 5000;
    EXPECT_FALSE(scene.verify(kVerifyWatermark));
}

TEST(DetectionVerification, GradientCorrelationAgainstTheVerificationImage) {
    VerificationScene scene;
    auto small = std::make_shared<VerificationImage>(imageprocessing::ImageDimensions{120, 90, 0, 0});
    for (int y = 0; y < 90; ++y)
        for (int x = 0; x < 120; ++x)
            small->row(y)[x] = verificationTexture(2 * x, 2 * y);
    VerificationImageData& image = scene.data.verificationImageData;
    image.smallVerificationImage = small;
    image.regionWidth = 130;
    image.regionHeight = 98;
    image.margin = 4;
    // The model rectangle reaches 8 units past the picture, so the rectified
    // 130 x 98 image shows the picture with a margin of about four pixels.
    scene.data.boundingBoxCorners[0] = Point3f(-120.f - 8.f, -90.f - 8.f, 0.f);
    scene.data.boundingBoxCorners[1] = Point3f(120.f + 8.f, -90.f - 8.f, 0.f);
    scene.data.boundingBoxCorners[3] = Point3f(-120.f - 8.f, 90.f + 8.f, 0.f);
    EXPECT_TRUE(scene.verify(kVerifyGradientCorrelation));
    for (int y = 0; y < 90; ++y)
        for (int x = 0; x < 120; ++x)
            small->row(y)[x] = uint8_t(((x / 5 + y / 9) % 2) ? 200 : 40);
    EXPECT_FALSE(scene.verify(kVerifyGradientCorrelation));
}

// Pixel tests spread over the whole picture, each a pair of points a few
// units apart that the texture tells apart by a wide margin, as training
// chooses them; one vote: half of them in view, four in five agreeing.
VerificationTests spreadTests(const VerificationScene& scene) {
    auto meanAt = [&scene](int X, int Y) {
        const size_t at = size_t(Y + 240) * 640 + size_t(X + 320);
        return (scene.luma[at] + scene.luma[at + 1] + scene.luma[at + 640] + scene.luma[at + 641]) / 4;
    };
    VerificationTests tests;
    for (int gy = 0; gy < 6; ++gy)
        for (int gx = 0; gx < 8; ++gx) {
            const int X = -105 + 30 * gx, Y = -75 + 30 * gy;
            for (const auto& [dx, dy] : {std::pair{5, 0}, {0, 5}, {4, 4}, {-4, 4}, {7, 0}, {0, 7}}) {
                const int a = meanAt(X, Y), b = meanAt(X + dx, Y + dy);
                if (std::abs(a - b) < 30)
                    continue;
                const Point3f p(float(X), float(Y), 0.f), q(float(X + dx), float(Y + dy), 0.f);
                const int32_t first = int32_t(tests.points.size());
                tests.points.push_back(a > b ? p : q);
                tests.points.push_back(a > b ? q : p);
                tests.pixelTests.push_back({first, first + 1, 10});
                break;
            }
        }
    const auto n = uint8_t(tests.pixelTests.size());
    tests.resultCount = n;
    tests.combinationProgram = {255, n, uint8_t((n + 1) / 2), 205};
    for (uint8_t k = 0; k < n; ++k)
        tests.combinationProgram.push_back(k);
    return tests;
}

// Inliers on a grid over the picture's x from `left` to `right` (model units).
std::vector<PointFeatureMatch> inliersOver(float left, float right, float z = 0.f, float bottom = -80.f,
                                           float top = 80.f) {
    std::vector<PointFeatureMatch> inliers;
    for (int i = 0; i <= 5; ++i)
        for (int j = 0; j <= 4; ++j) {
            PointFeatureMatch m;
            m.modelPoint[0] = left + (right - left) * float(i) / 5.f;
            m.modelPoint[1] = bottom + (top - bottom) * float(j) / 4.f;
            m.modelPoint[2] = z;
            inliers.push_back(m);
        }
    return inliers;
}

// Something flat lying over the picture's left `share` of its width.
void coverLeft(VerificationScene& scene, float share) {
    for (int y = 150; y < 330; ++y)
        for (int x = 200; x < 200 + int(240 * share); ++x)
            scene.luma[size_t(y) * 640 + x] = 90;
}

TEST(DetectionVerification, ACoveredPictureIsJudgedWhereItsMatchesShowIt) {
    struct Case {
        const char* name;
        float cover;          // share of the width covered from the left
        float left, right, z; // where the inliers lie on the picture
        float shift;          // pose error along x, model units
        bool passes;
        unsigned partInliers = 0; // partJudgedInliers (the inliers below are 30)
        float half = 80.f;        // the inliers' half height
    };
    // The visible part of a picture 40 % covered begins at x = -24.
    const Case cases[] = {
        {"uncovered, inliers everywhere", 0.0f, -110.f, 110.f, 0.f, 0.f, true},
        {"40 % covered, inliers on the rest", 0.4f, -15.f, 110.f, 0.f, 0.f, true},
        {"40 % covered, inliers claim the covered part too", 0.4f, -110.f, 110.f, 0.f, 0.f, false},
        {"40 % covered, inliers on a sixth of it", 0.4f, 70.f, 110.f, 0.f, 0.f, false},
        // Inliers on x 20..110, y -35..35: their outline holds 6 of the 39
        // tests, fewer than a sixth, and the part judged 12.
        {"40 % covered, inliers on a small part", 0.4f, 20.f, 110.f, 0.f, 0.f, false, 0, 35.f},
        {"40 % covered, as many inliers on a small part as a tracker asks", 0.4f, 20.f, 110.f, 0.f, 0.f, true, 30,
         35.f},
        {"40 % covered, fewer inliers on a small part than a tracker asks", 0.4f, 20.f, 110.f, 0.f, 0.f, false, 31,
         35.f},
        {"40 % covered, dense inliers on a small part, the pose 12 units off", 0.4f, 20.f, 110.f, 0.f, 12.f, false, 30,
         35.f},
        {"40 % covered, dense inliers claim the covered part too", 0.4f, -110.f, 110.f, 0.f, 0.f, false, 30},
        {"70 % covered, inliers on the rest", 0.7f, 55.f, 110.f, 0.f, 0.f, true},
        {"70 % covered, the pose 12 units off", 0.7f, 55.f, 110.f, 0.f, 12.f, false},
        {"40 % covered, the pose 12 units off", 0.4f, -15.f, 110.f, 0.f, 12.f, false},
        {"uncovered, the pose 12 units off, inliers on the right", 0.0f, -15.f, 110.f, 0.f, 12.f, false},
        {"40 % covered, inliers off the plane", 0.4f, -15.f, 110.f, 5.f, 0.f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VerificationScene scene;
        ObjectEnvironmentTests environment;
        environment.tests = spreadTests(scene);
        ASSERT_GE(environment.tests.pixelTests.size(), 36u);
        scene.data.objectEnvironmentTests = {environment};
        coverLeft(scene, c.cover);
        scene.pose = PoseVariant(testPose(0.f, 0.f, 600.f, 0.5f + c.shift, 0.5f));
        EXPECT_EQ(scene.verify(kVerifyObjectEnvironment, 0.0f, inliersOver(c.left, c.right, c.z, -c.half, c.half),
                               c.partInliers),
                  c.passes);
    }
}

TEST(DetectionVerification, PlanarSupportIsTheInliersOutlineWidened) {
    const PlanarSupport support(inliersOver(-50.f, 50.f), 10.f); // x -50..50, y -80..80
    EXPECT_TRUE(support.contains(Point3f(0.f, 0.f, 0.f)));
    EXPECT_TRUE(support.contains(Point3f(59.f, 0.f, 0.f)));
    EXPECT_FALSE(support.contains(Point3f(61.f, 0.f, 0.f)));
    EXPECT_FALSE(support.contains(Point3f(0.f, -91.f, 0.f)));
    EXPECT_FALSE(support.contains(Point3f(0.f, 0.f, 1.f)));
    EXPECT_TRUE(PlanarSupport(inliersOver(0.f, 0.f), 10.f).empty()); // a line spans no area
    EXPECT_TRUE(PlanarSupport(inliersOver(-50.f, 50.f, 3.f), 10.f).empty());
}

} // namespace
} // namespace orvanta::vision::tracking
