#include "vision/visualtracking/tracker/detectionframeselector.h"

#include <gtest/gtest.h>

#include <vector>

#include "tools/modelbuilder/trainer.h"

namespace orvanta::vision::tracking {
namespace {

// A 640 x 480 frame: a textured picture (many corners) or a flat grey level.
struct TestFrame {
    std::vector<uint8_t> pixels;
    Frame frame;
    TestFrame(bool textured, uint8_t level, bool withChroma = false) {
        if (textured) {
            pixels = lumora::tools::makeTestPicture(640, 480, level).pixels;
        } else {
            pixels.assign(640 * 480, level);
        }
        pixels.resize(640 * 480 * 3 / 2, 128);
        frame = Frame{640, 480, 640, pixels.data(), withChroma ? pixels.data() + 640 * 480 : nullptr, 0};
    }
};

TEST(DetectionFrameSelector, AsksAfterFiveFramesWhenTheBestIsTextured) {
    DetectionFrameSelector selector;
    const TestFrame textured(true, 3), flat(false, 90);
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(selector.offerFrame(textured.frame)) << i;
    EXPECT_TRUE(selector.offerFrame(textured.frame));
    EXPECT_GE(selector.bestCornerCount(), DetectionFrameSelector::kMinCorners);

    selector.clear();
    for (int i = 0; i < 8; ++i)
        EXPECT_FALSE(selector.offerFrame(flat.frame)) << i;
    // A textured frame later in the cycle is enough.
    EXPECT_TRUE(selector.offerFrame(textured.frame));
}

TEST(DetectionFrameSelector, KeepsTheFirstOfEqualFramesAndTheFirstAfterClear) {
    DetectionFrameSelector selector;
    const TestFrame a(false, 10, true), b(false, 200);
    selector.offerFrame(a.frame);
    selector.offerFrame(b.frame); // no more corners than the stored one
    EXPECT_EQ(selector.bestFrame().monoBytes[0], 10);
    ASSERT_NE(selector.bestFrame().chromaBytes, nullptr);
    EXPECT_NE(selector.bestFrame().monoBytes, a.frame.monoBytes); // a copy
    selector.clear();
    selector.offerFrame(b.frame); // stored although it has no corners
    EXPECT_EQ(selector.bestFrame().monoBytes[0], 200);
    EXPECT_EQ(selector.bestFrame().chromaBytes, nullptr);
    EXPECT_EQ(selector.bestCornerCount(), 0u);
}

} // namespace
} // namespace orvanta::vision::tracking
