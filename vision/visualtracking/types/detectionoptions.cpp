/*
 * Turns the detection options into a verification test mask, and picks a pyramid level from the
 * image size unless one is fixed.
 */
#include "vision/visualtracking/types/detectionoptions.h"

namespace orvanta::vision::tracking {

unsigned DetectionOptions::verificationFlags() const {
    unsigned flags = kVerifyWatermark;
    if (useObjectEnvironmentTests)
        flags |= kVerifyObjectEnvironment;
    if (useVariableThresholds)
        flags |= kUseVariableThresholds;
    if (useFeatureCountThresholds)
        flags |= kUseFeatureCountThresholds;
    if (useGradientCorrelationTest)
        flags |= kVerifyGradientCorrelation;
    if (useColourTest)
        flags |= kVerifyColour;
    return flags;
}

int32_t firstPyramidLevelFor(unsigned width, unsigned height, const std::optional<int32_t>& firstPyramidLevel) {
    if (firstPyramidLevel)
        return *firstPyramidLevel;
    const unsigned pixels = width * height;
    if (pixels < 487711u)
        return 0;
    double p = static_cast<double>(pixels);
    int32_t level = 0;
    // Each level halves both sides and so quarters the pixels: 1920 x 1080 gives 2073600, then
    // 518400, still above the limit, then 129600, so level 2.
    while (p > 487710.72) {
        p *= 0.25;
        ++level;
    }
    return level;
}

} // namespace orvanta::vision::tracking
