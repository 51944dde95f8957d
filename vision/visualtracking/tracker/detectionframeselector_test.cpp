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

// A frame half dark and half bright, the spread of a frame in normal light,
// with small squares 32 levels off each half: corners for detection's weak
// threshold, none for the selector's own.
std::vector<uint8_t> faintSquaresOnSplitFrame() {
    std::vector<uint8_t> pixels(640 * 480 * 3 / 2, 128);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            const int base = x < 320 ? 40 : 200;
            const bool square = x % 40 >= 16 && x % 40 < 24 && y % 40 >= 16 && y % 40 < 24;
            pixels[size_t(y) * 640 + x] = uint8_t(square ? base + (x < 320 ? 32 : -32) : base);
        }
    return pixels;
}

// Noise of about 4.6 levels (the sum of four uniform draws of 0 to 7) over a
// flat grey.
std::vector<uint8_t> noisyFlatFrame() {
    std::vector<uint8_t> pixels(640 * 480 * 3 / 2, 128);
    uint32_t state = 12345;
    for (size_t i = 0; i < 640 * 480; ++i) {
        int sum = 0;
        for (int k = 0; k < 4; ++k) {
            state = state * 1664525u + 1013904223u;
            sum += int(state >> 29); // 0..7
        }
        pixels[i] = uint8_t(100 + sum - 14);
    }
    return pixels;
}

// Whether a frame counts as textured follows the corners detection finds on
// it, weak ones included where strong ones are scarce: a smooth picture is
// searched, a flat or merely noisy frame is not.
TEST(DetectionFrameSelector, AsksWhenDetectionFindsEnoughCornersOnTheBestFrame) {
    struct Case {
        const char* name;
        std::vector<uint8_t> pixels;
        bool asks;
    };
    const std::vector<Case> cases = {
        {"flat", std::vector<uint8_t>(640 * 480 * 3 / 2, 90), false},
        {"noise over flat grey", noisyFlatFrame(), false},
        {"faint squares", faintSquaresOnSplitFrame(), true},
    };
    for (const Case& c : cases) {
        DetectionFrameSelector selector;
        const Frame frame{640, 480, 640, c.pixels.data(), nullptr, 0};
        for (unsigned i = 1; i < DetectionFrameSelector::kMinFrames; ++i)
            EXPECT_FALSE(selector.offerFrame(frame)) << c.name << " " << i;
        EXPECT_EQ(selector.offerFrame(frame), c.asks) << c.name;
        // None has enough corners at the selector's own threshold.
        EXPECT_LT(selector.bestCornerCount(), DetectionFrameSelector::kMinCorners) << c.name;
        EXPECT_EQ(selector.bestDetectionCornerCount() >= DetectionFrameSelector::kMinCorners, c.asks) << c.name;
    }
}

// A textured picture over the left share of the frame, flat grey over the
// rest: fewer corners, as in a frame blurred by motion.
std::vector<uint8_t> partlyTexturedFrame(double share) {
    std::vector<uint8_t> pixels = lumora::tools::makeTestPicture(640, 480, 3).pixels;
    pixels.resize(640 * 480 * 3 / 2, 128);
    for (int y = 0; y < 480; ++y)
        for (int x = int(share * 640); x < 640; ++x)
            pixels[size_t(y) * 640 + x] = 128;
    return pixels;
}

// Once a cycle's best frame has been searched, a frame clearly sharper than it
// is searched at once instead of at the end of the next cycle: the sharp frame
// as a fast pan turns, after a cycle of blurred ones that showed nothing.
TEST(DetectionFrameSelector, AsksAtOnceForAFrameClearlySharperThanTheLastSearched) {
    struct Case {
        const char* name;
        double searched, next;
        bool searchedFirst, asksAtOnce;
    };
    const std::vector<Case> cases = {
        {"a quarter, then the whole", 0.25, 1.0, true, true},
        {"flat, then the whole", 0.0, 1.0, true, true},
        {"the whole, then the whole", 1.0, 1.0, true, false},
        {"a half, then two thirds", 0.5, 0.67, true, false},
        {"a quarter, then the whole, within the first cycle", 0.25, 1.0, false, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> searched = partlyTexturedFrame(c.searched), next = partlyTexturedFrame(c.next);
        const Frame searchedFrame{640, 480, 640, searched.data(), nullptr, 0};
        const Frame nextFrame{640, 480, 640, next.data(), nullptr, 0};
        DetectionFrameSelector selector;
        // A searched cycle, or the first frames of the first one.
        const unsigned before = c.searchedFirst ? DetectionFrameSelector::kMinFrames : 2;
        for (unsigned i = 0; i < before; ++i)
            selector.offerFrame(searchedFrame);
        const unsigned searchedCorners = selector.bestCornerCount();
        if (c.searchedFirst)
            selector.clear();
        EXPECT_EQ(selector.offerFrame(nextFrame), c.asksAtOnce)
            << c.name << ": " << searchedCorners << " corners, then " << selector.bestCornerCount();
        EXPECT_TRUE(selector.laterFrames().empty()) << c.name;
    }
}

// The frames a cycle cut short saves are added to the next one, up to a cycle
// less one: detection runs about as often as before.
TEST(DetectionFrameSelector, ACycleCutShortLengthensTheNext) {
    std::vector<uint8_t> quarter = partlyTexturedFrame(0.25), half = partlyTexturedFrame(0.5),
                         whole = partlyTexturedFrame(1.0);
    const Frame blurred{640, 480, 640, quarter.data(), nullptr, 0}, sharper{640, 480, 640, half.data(), nullptr, 0},
        sharp{640, 480, 640, whole.data(), nullptr, 0};
    const auto framesToAsk = [](DetectionFrameSelector& selector, const Frame& frame) {
        for (unsigned n = 1; n <= 2 * DetectionFrameSelector::kMaxCycleFrames; ++n)
            if (selector.offerFrame(frame))
                return n;
        return 0u;
    };
    DetectionFrameSelector selector;
    EXPECT_EQ(framesToAsk(selector, blurred), DetectionFrameSelector::kMinFrames);
    selector.clear();
    selector.offerFrame(blurred);
    ASSERT_TRUE(selector.offerFrame(sharper)); // the second frame of five
    selector.clear();
    // Three frames saved: the next cycle takes eight.
    EXPECT_EQ(framesToAsk(selector, sharper), 8u);
    selector.clear();
    EXPECT_EQ(framesToAsk(selector, sharper), DetectionFrameSelector::kMinFrames);
    selector.clear();
    // Cut short at its first frame by a frame much sharper again; the next
    // one takes the most.
    EXPECT_EQ(framesToAsk(selector, sharp), 1u);
    selector.clear();
    EXPECT_EQ(framesToAsk(selector, sharp), DetectionFrameSelector::kMaxCycleFrames);
    EXPECT_EQ(selector.laterFrames().size(), DetectionFrameSelector::kMaxCycleFrames - 1);
    selector.clear();
    EXPECT_EQ(framesToAsk(selector, sharp), DetectionFrameSelector::kMinFrames);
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

// The frames offered after the best one are kept, copies with their times,
// for a detection on the best one to catch up with; a better frame starts
// them afresh, and more than a cycle's worth leaves none (they would no
// longer follow on from the best frame).
TEST(DetectionFrameSelector, KeepsTheFramesAfterTheBestOneWithTheirTimes) {
    DetectionFrameSelector selector;
    const TestFrame textured(true, 3), flat1(false, 11, true), flat2(false, 12), flat3(false, 13);
    selector.offerFrame(flat1.frame, 0.0);
    EXPECT_TRUE(selector.laterFrames().empty());
    selector.offerFrame(textured.frame, 0.1);
    EXPECT_TRUE(selector.laterFrames().empty());
    selector.offerFrame(flat2.frame, 0.2);
    selector.offerFrame(flat3.frame, 0.3);
    const auto& later = selector.laterFrames();
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].time, 0.2);
    EXPECT_EQ(later[1].time, 0.3);
    EXPECT_EQ(later[0].frame.monoBytes[0], 12);
    EXPECT_EQ(later[1].frame.monoBytes[640 * 480 - 1], 13);
    EXPECT_NE(later[1].frame.monoBytes, flat3.frame.monoBytes); // a copy
    EXPECT_EQ(later[0].frame.chromaBytes, nullptr);

    for (unsigned i = 2; i < DetectionFrameSelector::kMaxLaterFrames; ++i)
        selector.offerFrame(flat1.frame, 0.4 + i);
    EXPECT_EQ(selector.laterFrames().size(), DetectionFrameSelector::kMaxLaterFrames);
    selector.offerFrame(flat1.frame, 9.0);
    EXPECT_TRUE(selector.laterFrames().empty());
    // A better frame starts them afresh.
    selector.clear();
    selector.offerFrame(flat1.frame, 10.0);
    selector.offerFrame(flat2.frame, 10.1);
    ASSERT_EQ(selector.laterFrames().size(), 1u);
    selector.offerFrame(textured.frame, 10.2);
    EXPECT_TRUE(selector.laterFrames().empty());
    selector.offerFrame(flat3.frame, 10.3);
    ASSERT_EQ(selector.laterFrames().size(), 1u);
    EXPECT_EQ(selector.laterFrames()[0].time, 10.3);
    selector.clear();
    EXPECT_TRUE(selector.laterFrames().empty());
}

} // namespace
} // namespace orvanta::vision::tracking
