#pragma once

// The feature-independent data of every trained model, in the compact forms
// detection, verification and tracking read.

#include <cstdint>
#include <memory>
#include <vector>

#include "vision/imageprocess/imagetypes.h"
#include "vision/numerics/vector.h"

namespace orvanta::vision::tracking {

using Point3f = numerics::Vector<3, float>;

struct ViewpointBin {
    std::vector<int32_t> neighbours; // a bin lists itself among them
    float scale = 0.0f;
    Point3f viewDirection;
    Point3f upDirection;
};

// Either all three lists are empty or each holds exactly 200 entries.
struct WatermarkData {
    std::vector<int32_t> bits;
    std::vector<int32_t> factors;
    std::vector<int32_t> positions;
};

// A record whose threshold6 is negative counts as not set.
struct ScaleThresholds {
    float threshold1 = 0.0f;
    float threshold2 = 0.0f;
    float threshold3 = 0.0f;
    float threshold4 = 0.0f;
    float threshold5 = 0.0f;
    float threshold6 = 0.0f;
};

using VerificationImage = imageprocessing::UniqueImage<8>;

struct VerificationImageData {
    std::shared_ptr<VerificationImage> smallVerificationImage;
    int32_t regionWidth = 0;
    int32_t regionHeight = 0;
    int32_t margin = 0;
    std::shared_ptr<VerificationImage> alphaChannelImage;
    bool hasAlphaChannel = false;
    std::shared_ptr<VerificationImage> maskImage;
};

struct OrientedPoint {
    Point3f point;
    Point3f normal;
    float visibilityLimit = 0.0f;
};

struct PixelTest {
    int32_t firstPoint = 0;
    int32_t secondPoint = 0;
    uint8_t offset = 0;
};

struct VerificationTests {
    int32_t resultCount = 0;
    std::vector<Point3f> points;
    std::vector<OrientedPoint> orientedPoints;
    std::vector<PixelTest> pixelTests;
    uint8_t firstPixelTestResult = 0;
    std::vector<uint8_t> combinationProgram;
    int32_t testParameter = -1;
    bool enabled = true;
};

struct ObjectEnvironmentTests {
    VerificationTests tests;
    std::vector<VerificationTests> shadeTests;
    bool oldStyle = false; // taken from the oldest form of pixel tests
};

struct ColourTest {
    int32_t colourClass = 0;
    Point3f position;
    uint8_t threshold = 0;
};

// Model flags.
enum : uint32_t {
    kModelFlagInlierGeometryCheck = 0x02,
    kModelFlagBasePointCheck = 0x04,
    kModelFlagDetectionPoseCheck = 0x08,
    kModelFlagPairwiseConsistency = 0x10,
    kModelFlagPosePlausibility = 0x40,
    kModelFlagGeometryMask = 0xF00, // non-zero: the file's viewpoint bins are used unchanged
};

struct CommonModelData {
    std::vector<ViewpointBin> viewpointBins;
    int32_t thresholdReference = 0; // fixed inlier count when no per-level threshold applies
    bool twoPyramidLevels = false;
    double modelScale = 0.0;
    Point3f boundingBoxCorners[4];
    WatermarkData watermark;
    uint32_t flags = 127;
    int32_t countParameter = 10000;
    bool databaseModel = false;
    std::vector<ScaleThresholds> threshData;
    bool alignmentMarkPresent = false;
    float alignmentMarkValue = 0.0f;
    bool modelFlag = false;
    int32_t fastBarrier = 40;
    int32_t densityFactor = 0;
    VerificationImageData verificationImageData;
    std::vector<ObjectEnvironmentTests> objectEnvironmentTests;
    std::vector<ColourTest> colourTests;
    std::vector<Point3f> extraPoints;
};

// Geometry kind 2: a model on a sphere rather than a plane.
inline bool isSphericalModel(const CommonModelData& data) { return (data.flags & kModelFlagGeometryMask) == 0x200; }

} // namespace orvanta::vision::tracking
