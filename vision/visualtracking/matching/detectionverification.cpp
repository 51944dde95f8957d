#include "vision/visualtracking/matching/detectionverification.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "vision/visualtracking/features/imagepyramid.h"
#include "vision/visualtracking/common/logger.h"
#include "vision/visualtracking/matching/posevisitors.h"
#include "vision/visualtracking/matching/quadrilateralpointtest.h"
#include "vision/visualtracking/matching/verificationtests.h"
#include "vision/visualtracking/matching/waveletwatermarking.h"
#include "vision/visualtracking/matching/worldpointprojector.h"
#include "vision/visualtracking/types/detectionoptions.h"
#include "vision/visualtracking/types/visualtrackertypes.h"
#include "vision/visualtracking/verification/gradientcorrelation.h"

namespace orvanta::vision::tracking {

namespace {

void logLine(const char* text, int level = LOG_DEBUG) { visualTrackingLogger.getStream(level, 0) << text << std::endl; }

// How far past its inliers' outline a picture counts as shown, as a share of
// its longer side: features lie a little inside the edges of what is seen.
constexpr float kSupportMargin = 0.1f;

// A picture is judged on the part its matches show only where their own
// outline holds at least this share of its tests (both points of a test in
// it). Matches on a smaller part leave the rest of the pose a guess: a
// blurred view of repeated structure gives wrong poses that the tests of a
// small part agree with (a building's windows, 20 px off, with 9 and 10 of
// its 64 tests in the outline). A picture with 40 % of it covered leaves 4
// to 12 of them in its matches' outline, most often 7 to 12.
constexpr unsigned kLeastShownTestsDivisor = 6;

bool showsEnoughOfThePicture(const VerificationTests& tests, ContiguousRange<const PointFeatureMatch> inliers) {
    if (tests.pixelTests.empty())
        return false; // tests by shade only: nothing to count the part by
    const PlanarSupport outline(inliers, 0.0f);
    return !outline.empty() &&
           kLeastShownTestsDivisor * countPixelTestsWithin(tests, outline) >= tests.pixelTests.size();
}

float longerSide(const CommonModelData& data) {
    const Point3f* c = data.boundingBoxCorners;
    return std::max(std::hypot(c[1][0] - c[0][0], c[1][1] - c[0][1]), std::hypot(c[3][0] - c[0][0], c[3][1] - c[0][1]));
}

} // namespace

bool verifyQuadrilateral(ContiguousRange<const PointFeatureMatch> inliers, const CommonModelData& data,
                         int32_t scaleIndex, float threshold, const Camera& camera) {
    const float s = static_cast<float>(std::exp(double(static_cast<float>(scaleIndex) / 3.0f) * std::log(2.0)));
    const Point3f* c = data.boundingBoxCorners;
    const float w = static_cast<float>(data.modelScale * double(static_cast<float>(c[1][0] - c[0][0])));
    const float h = static_cast<float>(data.modelScale * double(static_cast<float>(c[3][1] - c[0][1])));
    const float area = (w / s) * (h / s);
    // A degenerate outline cannot be judged.
    if (!(area > 0.0f) || !std::isfinite(area))
        return false;
    const float k = threshold / std::sqrt(area);
    std::vector<OutlineTestPoint> points;
    points.reserve(inliers.size());
    for (const PointFeatureMatch& m : inliers) {
        const float x = static_cast<float>(camera.cx + camera.fx * m.imagePoint[0]);
        const float y = static_cast<float>(camera.cy + camera.fy * m.imagePoint[1]);
        points.push_back({double(x * k), double(y * k)});
    }
    const int r = quadrilateralPointTest(points);
    return r > 4 || r == -1;
}

bool verifyDetection(GPUBackgroundSubtract* gpuRectifier, ContiguousRange<const PointFeatureMatch> inliers,
                     const CommonModelData& data, const Frame& frame, const Camera& camera, unsigned verificationFlags,
                     const PoseVariant& pose, int32_t scaleIndex, float quadrilateralThreshold,
                     float gradientCorrelationThreshold, ImagePyramid* pyramid, unsigned levelOffset,
                     int backgroundTypeMode, unsigned partJudgedInliers) {
    if (quadrilateralThreshold > 0 && !verifyQuadrilateral(inliers, data, scaleIndex, quadrilateralThreshold, camera)) {
        logLine("Verify Quadrilateral FAILED");
        return false;
    }
    const std::shared_ptr<WorldPointProjector> projector = makeWorldPointProjector(pose);
    if (!projector)
        return true;
    const imageprocessing::ViewF<0> luma = frame.lumaView();

    const WatermarkData& watermark = data.watermark;
    if (watermark.positions.size() == 200 && (verificationFlags & kVerifyWatermark)) {
        bool found = false;
        try {
            const auto rectified = rectifyDetection(gpuRectifier, pose, *projector, camera, data, frame, 1280, 960);
            found = waveletWatermarkTest(rectified, watermark.bits, watermark.factors, watermark.positions);
        } catch (const std::runtime_error&) {
            // Unreadable watermark data fails the test rather than the whole detection pass.
            found = false;
        }
        if (!found) {
            logLine("Watermark FAILED");
            return false;
        }
        logLine("Watermark PASSED");
    }

    if (!data.objectEnvironmentTests.empty() && (verificationFlags & kVerifyObjectEnvironment)) {
        int level = -1;
        const int index = selectObjectEnvironment(scaleIndex, static_cast<int>(levelOffset), 3,
                                                  static_cast<int>(data.objectEnvironmentTests.size()), level);
        const ObjectEnvironmentTests& environment = data.objectEnvironmentTests[size_t(index)];
        const bool atLevel = level != -1 && !environment.oldStyle && pyramid;
        const double factor = atLevel ? std::ldexp(1.0, level + static_cast<int>(levelOffset)) : 1.0;
        const Camera levelCamera{camera.fx / factor, camera.fy / factor, camera.cx / factor, camera.cy / factor};
        const imageprocessing::ViewF<0> image =
            atLevel ? imageprocessing::ViewF<0>(pyramid->getLevel(static_cast<uint32_t>(level))) : luma;
        int answer =
            verifyDetectionUsingObjectEnvironment(environment, image, *projector, levelCamera, backgroundTypeMode);
        const bool denseEnough = partJudgedInliers > 0 && inliers.size() >= partJudgedInliers;
        if (answer == 0 && (denseEnough || showsEnoughOfThePicture(environment.tests, inliers))) {
            // Something may lie over part of the picture: judge the part its
            // matches show, as a picture partly outside the frame is judged
            // by the part inside.
            const PlanarSupport support(inliers, kSupportMargin * longerSide(data));
            if (verifyDetectionUsingObjectEnvironment(environment, image, *projector, levelCamera, backgroundTypeMode,
                                                      &support) == 1) {
                logLine("Verify detected model PASSED where its matches show it");
                answer = 1;
            }
        }
        if (answer == 1) {
            logLine("Verify detected model PASSED");
        } else if (answer == 0) {
            logLine("Verify detected model FAILED");
            return false;
        } else {
            logLine("Invalid verification tests for model", LOG_WARNING);
        }
    }

    const VerificationImageData& image = data.verificationImageData;
    if (image.regionHeight != 0 && (verificationFlags & kVerifyGradientCorrelation) && image.smallVerificationImage) {
        if (image.regionWidth <= 0 || image.regionHeight < 0) {
            logLine("Gradient Correlation Test FAILED");
            return false;
        }
        const auto rectified =
            rectifyDetection(gpuRectifier, pose, *projector, camera, data, frame,
                             static_cast<unsigned>(image.regionWidth), static_cast<unsigned>(image.regionHeight));
        const imageprocessing::ViewF<0> mask = image.maskImage
                                                   ? imageprocessing::ViewF<0>(*image.maskImage)
                                                   : imageprocessing::ViewF<0>(*image.smallVerificationImage);
        const imageprocessing::ViewF<0> alpha = image.alphaChannelImage
                                                    ? imageprocessing::ViewF<0>(*image.alphaChannelImage)
                                                    : imageprocessing::ViewF<0>(*image.smallVerificationImage);
        const GradientCorrelationReference reference{imageprocessing::ViewF<0>(*image.smallVerificationImage),
                                                     image.maskImage ? &mask : nullptr,
                                                     image.alphaChannelImage ? &alpha : nullptr,
                                                     image.regionWidth,
                                                     image.regionHeight,
                                                     image.margin};
        if (!performGradientCorrelationTest(rectified, reference, gradientCorrelationThreshold, backgroundTypeMode)) {
            logLine("Gradient Correlation Test FAILED");
            return false;
        }
        logLine("Gradient Correlation Test PASSED");
    }

    if (!data.colourTests.empty() && (verificationFlags & kVerifyColour)) {
        if (!verifyDetectionUsingColour(data.colourTests, frame, *projector, camera, 4)) {
            logLine("Verify detected model colour FAILED");
            return false;
        }
        logLine("Verify detected model colour PASSED");
    }
    return true;
}

} // namespace orvanta::vision::tracking
