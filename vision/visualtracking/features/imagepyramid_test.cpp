#include "vision/visualtracking/features/imagepyramid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

namespace orvanta::vision::tracking {
namespace {

using imageprocessing::ImageDimensions;
using imageprocessing::Point;
using imageprocessing::ViewF;

struct Frame {
    unsigned width, height;
    int stride;
    std::vector<uint8_t> pixels;
    Frame(unsigned w, unsigned h, int s, uint8_t fill = 0)
        : width(w), height(h), stride(s), pixels(size_t(s) * h, fill) {}
    uint8_t& at(unsigned x, unsigned y) { return pixels[size_t(y) * size_t(stride) + x]; }
    ViewF<8> view() const { return ViewF<8>(ImageDimensions{width, height, 0, 0}, stride, pixels.data()); }
};

Frame noiseFrame(unsigned w, unsigned h, int stride) {
    Frame f(w, h, stride);
    std::mt19937 rng(w * 31 + h);
    for (auto& p : f.pixels)
        p = uint8_t(rng());
    return f;
}

// The truncating 2x2 mean of a view, as a plain statement.
std::vector<uint8_t> referenceHalf(const ViewF<8>& v) {
    const unsigned w = v.width() / 2, h = v.height() / 2;
    std::vector<uint8_t> out(size_t(w) * h);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            const uint8_t* p = v.data() + int64_t(2 * y) * v.stride() + 2 * x;
            out[size_t(y) * w + x] = uint8_t((p[0] + p[1] + p[v.stride()] + p[v.stride() + 1]) >> 2);
        }
    return out;
}

std::vector<uint8_t> pixelsOf(const ViewF<8>& v) {
    std::vector<uint8_t> out;
    for (unsigned y = 0; y < v.height(); ++y)
        out.insert(out.end(), v.data() + int64_t(y) * v.stride(), v.data() + int64_t(y) * v.stride() + v.width());
    return out;
}

TEST(ImagePyramid, LevelsOfA640x480FrameLieOneAfterAnother) {
    const Frame frame = noiseFrame(640, 480, 640);
    ImagePyramid pyramid;
    pyramid.setImage(frame.view(), 0);
    ASSERT_EQ(pyramid.numLevelsMade(), 1u);
    const ViewF<8> level0 = pyramid.getLevel(0);
    EXPECT_EQ(level0.width(), 640u);
    EXPECT_EQ(level0.stride(), 640);
    EXPECT_EQ(level0.data(), pyramid.levelBuffer());
    EXPECT_EQ(pixelsOf(level0), frame.pixels);

    const ViewF<8> level2 = pyramid.getLevel(2);
    ASSERT_EQ(pyramid.numLevelsMade(), 3u);
    const ViewF<8> level1 = pyramid.getLevel(1);
    EXPECT_EQ(level1.width(), 320u);
    EXPECT_EQ(level1.height(), 240u);
    EXPECT_EQ(level1.stride(), 320);
    EXPECT_EQ(level2.width(), 160u);
    EXPECT_EQ(level2.height(), 120u);
    EXPECT_EQ(level1.data() - pyramid.levelBuffer(), 307200);
    EXPECT_EQ(level2.data() - pyramid.levelBuffer(), 384000);
    EXPECT_EQ(pixelsOf(level1), referenceHalf(level0));
    EXPECT_EQ(pixelsOf(level2), referenceHalf(level1));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pyramid.levelBuffer()) % 64, 0u);

    // A level that exists is returned as stored, not halved again.
    EXPECT_EQ(pyramid.getLevel(1).data(), level1.data());
    EXPECT_EQ(pyramid.numLevelsMade(), 3u);
}

TEST(ImagePyramid, FirstLevelsAboveTheFrame) {
    const Frame odd = noiseFrame(641, 481, 656);
    ImagePyramid pyramid;
    pyramid.setImage(odd.view(), 1);
    ViewF<8> level0 = pyramid.getLevel(0);
    EXPECT_EQ(level0.width(), 320u);
    EXPECT_EQ(level0.height(), 240u);
    EXPECT_EQ(pixelsOf(level0), referenceHalf(odd.view()));

    const Frame frame = noiseFrame(640, 480, 640);
    pyramid.setImage(frame.view(), 3);
    EXPECT_EQ(pyramid.numLevelsMade(), 1u);
    level0 = pyramid.getLevel(0);
    EXPECT_EQ(level0.width(), 80u);
    EXPECT_EQ(level0.height(), 60u);
    // The scratch buffer holds 320x240 and then 160x120.
    const std::vector<uint8_t> half = referenceHalf(frame.view());
    const ViewF<8> halfView(ImageDimensions{320, 240, 0, 0}, 320, half.data());
    const std::vector<uint8_t> quarter = referenceHalf(halfView);
    const ViewF<8> quarterView(ImageDimensions{160, 120, 0, 0}, 160, quarter.data());
    EXPECT_TRUE(std::equal(half.begin(), half.end(), pyramid.scratchBuffer()));
    EXPECT_TRUE(std::equal(quarter.begin(), quarter.end(), pyramid.scratchBuffer() + 76800));
    EXPECT_EQ(pixelsOf(level0), referenceHalf(quarterView));
}

TEST(ImagePyramid, OddSizesHalveDownToNothing) {
    const Frame frame = noiseFrame(5, 5, 5);
    ImagePyramid pyramid;
    pyramid.setImage(frame.view(), 0);
    const unsigned expected[] = {5, 2, 1, 0, 0};
    for (uint32_t level = 0; level < 5; ++level) {
        const ViewF<8> v = pyramid.getLevel(level);
        EXPECT_EQ(v.width(), expected[level]) << level;
        EXPECT_EQ(v.height(), expected[level]) << level;
    }
}

TEST(PyramidKeyPoints, RequestBeforeResetThrows) {
    PyramidKeyPoints keyPoints;
    try {
        keyPoints.getLevel(0);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Empty field m_imagePyramid");
    }
}

// Bright and dark 2x2 blocks on grey; at level 1 each block is one pixel.
Frame spotFrame() {
    Frame frame(640, 480, 640, 128);
    auto block = [&](unsigned x, unsigned y, uint8_t value) {
        for (unsigned dy = 0; dy < 2; ++dy)
            for (unsigned dx = 0; dx < 2; ++dx)
                frame.at(x + dx, y + dy) = value;
    };
    block(320, 240, 250); // level 1 (160, 120), bright
    block(100, 60, 5);    // level 1 (50, 30), dark
    block(500, 400, 5);   // level 1 (250, 200), dark
    block(40, 440, 250);  // level 1 (20, 220), bright
    return frame;
}

TEST(PyramidKeyPoints, SplitsKeptCornersByPolarityWithTheirScores) {
    const Frame frame = spotFrame();
    ImagePyramid pyramid;
    pyramid.setImage(frame.view(), 0);
    PyramidKeyPoints keyPoints;
    keyPoints.reset(&pyramid, 40, Camera{500, 500, 320, 240}, 0);
    LevelKeyPoints& level1 = keyPoints.getLevel(1);

    EXPECT_EQ(level1.m_keptCorners, (std::vector<Point<int>>{{50, 30}, {160, 120}, {250, 200}, {20, 220}}));
    EXPECT_EQ(level1.m_darkCorners, (std::vector<Point<int>>{{50, 30}, {250, 200}}));
    EXPECT_EQ(level1.m_brightCorners, (std::vector<Point<int>>{{160, 120}, {20, 220}}));
    ASSERT_EQ(level1.m_brightPoints.size(), 2u);
    EXPECT_FLOAT_EQ(level1.m_brightPoints[0][0], 0.001f);
    EXPECT_FLOAT_EQ(level1.m_brightPoints[0][1], 0.001f);
    ASSERT_EQ(level1.m_darkScores.size(), 2u);
    ASSERT_EQ(level1.m_brightScores.size(), 2u);
    EXPECT_EQ(level1.m_darkOrientations.size(), 2u);
    // The score of each kept corner is its entry of m_scores.
    for (size_t k = 0; k < 2; ++k) {
        const auto it = std::find(level1.m_corners.begin(), level1.m_corners.end(), level1.m_brightCorners[k]);
        ASSERT_NE(it, level1.m_corners.end());
        EXPECT_EQ(level1.m_brightScores[k], level1.m_scores[size_t(it - level1.m_corners.begin())]);
        EXPECT_EQ(level1.m_brightScores[k], 16 * (250 - 128 - 40));
        EXPECT_EQ(level1.m_darkScores[k], 16 * (128 - 40 - 5));
    }

    // Level offset 1 at level 0 describes the same intrinsics.
    ImagePyramid halfPyramid;
    halfPyramid.setImage(frame.view(), 1);
    PyramidKeyPoints offsetKeyPoints;
    offsetKeyPoints.reset(&halfPyramid, 40, Camera{500, 500, 320, 240}, 1);
    const LevelKeyPoints& level0 = offsetKeyPoints.getLevel(0);
    EXPECT_EQ(level0.m_brightCorners, level1.m_brightCorners);
    ASSERT_EQ(level0.m_brightPoints.size(), 2u);
    EXPECT_EQ(level0.m_brightPoints[0], level1.m_brightPoints[0]);
}

// A picture dimmer than the rest of the frame: the frame spreads over the
// whole grey range (dark and bright blocks), so its threshold stays nominal,
// and the picture's spots, 30 levels above its grey, are corners only below
// it.
TEST(PyramidKeyPoints, CellsPoorInCornersTakeWeakOnesWhenAdaptingToContrast) {
    Frame frame(640, 480, 640, 128);
    for (unsigned y = 0; y < 480; ++y)
        for (unsigned x = 0; x < 160; ++x)
            frame.at(x, y) = y < 240 ? 20 : 230;
    std::vector<Point<int>> spots;
    for (unsigned y = 104; y < 200; y += 8)
        for (unsigned x = 404; x < 560; x += 8) {
            frame.at(x, y) = 158;
            spots.push_back({int(x), int(y)});
        }
    ImagePyramid pyramid;
    pyramid.setImage(frame.view(), 0);
    const Camera camera{500, 500, 320, 240};
    const auto has = [](const std::vector<Point<int>>& list, Point<int> p) {
        return std::find(list.begin(), list.end(), p) != list.end();
    };

    PyramidKeyPoints fixed;
    fixed.reset(&pyramid, 40, camera, 0, false);
    const LevelKeyPoints& plain = fixed.getLevel(0);
    for (const Point<int>& p : spots)
        EXPECT_FALSE(has(plain.m_keptCorners, p));
    EXPECT_TRUE(plain.m_weakCorners.empty());

    PyramidKeyPoints adapted;
    adapted.reset(&pyramid, 40, camera, 0, true);
    const LevelKeyPoints& level = adapted.getLevel(0);
    EXPECT_EQ(level.m_weakCorners, spots);
    ASSERT_EQ(level.m_weakScores.size(), spots.size());
    for (size_t k = 0; k < spots.size(); ++k) {
        EXPECT_TRUE(has(level.m_brightCorners, spots[k]));
        EXPECT_FALSE(has(level.m_corners, spots[k]));
        // Scored at the weak threshold, 25 here.
        EXPECT_EQ(level.m_weakScores[k], 16 * (30 - 25));
    }
    // The strong corners (the blocks' corners) are kept as without it.
    for (const Point<int>& p : plain.m_keptCorners)
        EXPECT_TRUE(has(level.m_keptCorners, p));
    EXPECT_EQ(level.m_keptCorners.size(), plain.m_keptCorners.size() + spots.size());
    EXPECT_EQ(level.m_darkCorners.size() + level.m_brightCorners.size(), level.m_keptCorners.size());
}

TEST(PyramidKeyPoints, LevelsAreComputedOncePerResetAndKeepTheirAddress) {
    const Frame frame = spotFrame();
    ImagePyramid pyramid;
    pyramid.setImage(frame.view(), 0);
    PyramidKeyPoints keyPoints;
    keyPoints.reset(&pyramid, 40, Camera{500, 500, 320, 240}, 0);

    LevelKeyPoints& level3 = keyPoints.getLevel(3);
    const LevelKeyPoints* address = &level3;
    level3.m_scores.push_back(-7); // a marker a recomputation would clear
    LevelKeyPoints& level1 = keyPoints.getLevel(1);
    EXPECT_FALSE(level1.m_keptCorners.empty());
    EXPECT_EQ(&keyPoints.getLevel(3), address);
    EXPECT_EQ(keyPoints.getLevel(3).m_scores.back(), -7);

    keyPoints.reset(&pyramid, 40, Camera{500, 500, 320, 240}, 0);
    EXPECT_TRUE(keyPoints.getLevel(3).m_scores.empty() || keyPoints.getLevel(3).m_scores.back() != -7);

    // Levels too small for the detector are empty and still valid.
    const LevelKeyPoints& tiny = keyPoints.getLevel(7); // 5x3 pixels
    EXPECT_TRUE(tiny.m_corners.empty());
    EXPECT_TRUE(tiny.m_darkCorners.empty() && tiny.m_brightCorners.empty());
}

// Trackers of one frame read the same levels; a new frame, or new pixels at
// the same address once forgotten, gets new ones.
TEST(SharedFramePyramid, LevelsAreMadeOncePerFrameAndKey) {
    Frame first = spotFrame(), second = spotFrame();
    auto setBlock = [&](uint8_t value) { // a dark spot only the second frame has
        for (unsigned y = 100; y < 102; ++y)
            for (unsigned x = 200; x < 202; ++x)
                second.at(x, y) = value;
    };
    setBlock(5);
    const Camera camera{500, 500, 320, 240};
    SharedFramePyramid shared;
    EXPECT_FALSE(shared.bound());

    shared.bind(first.view(), 1.0);
    SharedFramePyramid::Levels& levels = shared.levels(1, 40, camera);
    EXPECT_EQ(levels.pyramid.getLevel(0).width(), first.width / 2);
    levels.keyPoints.getLevel(0).m_scores.push_back(-7); // a marker a recomputation would clear

    // The same frame bound again, by another tracker: the same levels.
    shared.bind(first.view(), 1.0);
    EXPECT_EQ(&shared.levels(1, 40, camera), &levels);
    EXPECT_EQ(shared.levels(1, 40, camera).keyPoints.getLevel(0).m_scores.back(), -7);

    // Another level offset, threshold or camera has levels of its own.
    EXPECT_NE(&shared.levels(0, 40, camera), &levels);
    EXPECT_EQ(shared.levels(0, 40, camera).pyramid.getLevel(0).width(), first.width);
    EXPECT_NE(&shared.levels(1, 20, camera), &levels);
    EXPECT_NE(&shared.levels(1, 40, Camera{400, 400, 320, 240}), &levels);
    EXPECT_EQ(&shared.levels(1, 40, camera), &levels);

    // The key points equal those of a tracker's own pyramid.
    auto ownKeyPoints = [&](const Frame& frame) {
        ImagePyramid pyramid;
        pyramid.setImage(frame.view(), 1);
        PyramidKeyPoints keyPoints;
        keyPoints.reset(&pyramid, 40, camera, 1);
        return keyPoints.getLevel(0).m_keptCorners;
    };
    EXPECT_EQ(shared.levels(1, 40, camera).keyPoints.getLevel(0).m_keptCorners, ownKeyPoints(first));
    ASSERT_NE(ownKeyPoints(first), ownKeyPoints(second));

    // Another frame (another time, another buffer) forgets the levels.
    for (const auto& [frame, time] : {std::pair<const Frame*, double>{&first, 2.0}, {&second, 2.0}}) {
        shared.bind(frame->view(), time);
        const LevelKeyPoints& level0 = shared.levels(1, 40, camera).keyPoints.getLevel(0);
        EXPECT_TRUE(level0.m_scores.empty() || level0.m_scores.back() != -7);
        EXPECT_EQ(shared.levels(1, 40, camera).keyPoints.getLevel(0).m_keptCorners, ownKeyPoints(*frame));
        shared.levels(1, 40, camera).keyPoints.getLevel(0).m_scores.push_back(-7);
    }

    // New pixels in the same buffer at the same time: forget() makes them count.
    setBlock(128);
    shared.forget();
    EXPECT_FALSE(shared.bound());
    shared.bind(second.view(), 2.0);
    const LevelKeyPoints& level0 = shared.levels(1, 40, camera).keyPoints.getLevel(0);
    EXPECT_TRUE(level0.m_scores.empty() || level0.m_scores.back() != -7);
    EXPECT_EQ(shared.levels(1, 40, camera).keyPoints.getLevel(0).m_keptCorners, ownKeyPoints(second));
}

} // namespace
} // namespace orvanta::vision::tracking
