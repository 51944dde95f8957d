/*
 * Checks the empty state of a detection result, and that a frame without chroma still gives its
 * luma rows by stride.
 */
#include "vision/visualtracking/types/visualtrackertypes.h"

#include <gtest/gtest.h>

#include "vision/visualtracking/matching/visualtrackingmodel.h"

namespace orvanta::vision::tracking {
namespace {

TEST(VisualTrackerTypes, DefaultDetectionResultHasNoModel) {
    const DetectionResult result;
    EXPECT_FALSE(result.model);
    EXPECT_EQ(result.frameIndex, -1);
    EXPECT_EQ(result.pose.which(), kPoseSE3);
    EXPECT_EQ(boost::get<numerics::SE3<float>>(result.pose), numerics::SE3<float>());
    EXPECT_EQ(result.numInliers, 0);
}

TEST(VisualTrackerTypes, GreyOnlyFrameGivesALumaView) {
    uint8_t pixels[4 * 3] = {};
    // With stride 4, index 5 is row 1, column 1; stepping by the width of 3 would read index 4
    // instead.
    pixels[5] = 9;
    const Frame frame{3, 3, 4, pixels, nullptr, 0};
    const auto view = frame.lumaView();
    EXPECT_EQ(view.width(), 3u);
    EXPECT_EQ(view.stride(), 4);
    EXPECT_EQ(view.row(1)[1], 9);
}

} // namespace
} // namespace orvanta::vision::tracking
