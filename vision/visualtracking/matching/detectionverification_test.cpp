#include "vision/visualtracking/matching/detectionverification.h"

#include <gtest/gtest.h>

#include <cmath>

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
    bool verify(unsigned flags, float quadThreshold = 0.0f, std::vector<PointFeatureMatch> inliers = {}) const {
        return verifyDetection(nullptr, inliers, data, frame, kTestCamera, flags, pose, 0, quadThreshold, 0.58f,
                               nullptr, 0, 2);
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

} // namespace
} // namespace orvanta::vision::tracking
