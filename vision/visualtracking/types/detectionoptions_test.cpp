/*
 * Pins the pyramid level picked from an image size when no level is given, and the search and
 * verification settings of default options.
 */
#include "vision/visualtracking/types/detectionoptions.h"

#include <gtest/gtest.h>

namespace orvanta::vision::tracking {
namespace {

TEST(DetectionOptions, AutomaticFirstLevelFollowsThePixelCount) {
    struct Case {
        unsigned width, height;
        int32_t level;
    };
    // The last two cases bracket the step from level 0 to level 1: 698 x 698 is 487204 pixels, 700
    // x 700 is 490000.
    for (const Case c :
         {Case{640, 480, 0}, Case{1280, 720, 1}, Case{1920, 1080, 2}, Case{698, 698, 0}, Case{700, 700, 1}})
        EXPECT_EQ(firstPyramidLevelFor(c.width, c.height, std::nullopt), c.level) << c.width << "x" << c.height;
}

TEST(DetectionOptions, DefaultsSearchSE3AtLevelOneWithObjectEnvironmentTests) {
    const DetectionOptions options;
    // The default level is an explicit one and wins over the pixel count, which would give 2 for
    // this size.
    EXPECT_EQ(firstPyramidLevelFor(1920, 1080, options.firstPyramidLevel), 1);
    EXPECT_EQ(options.detectionGeometry, SE3Geometry);
    EXPECT_EQ(options.backgroundTypeMode, 2);
    EXPECT_FALSE(options.useMatchSubsets);
    EXPECT_EQ(options.verificationFlags(), kVerifyWatermark | kVerifyObjectEnvironment | kUseVariableThresholds);

    DetectionOptions all;
    all.useColourTest = all.useFeatureCountThresholds = all.useGradientCorrelationTest = true;
    all.useObjectEnvironmentTests = all.useVariableThresholds = false;
    // The watermark flag is expected in both sets, though no option is set for it here.
    EXPECT_EQ(all.verificationFlags(),
              kVerifyWatermark | kVerifyColour | kUseFeatureCountThresholds | kVerifyGradientCorrelation);
}

} // namespace
} // namespace orvanta::vision::tracking
