#include "vision/visualtracking/features/fast9.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace orvanta::vision::tracking {
namespace {

using imageprocessing::ImageDimensions;
using imageprocessing::ViewF;

struct TestImage {
    int width, height, stride;
    std::vector<uint8_t> pixels;
    TestImage(int w, int h, uint8_t fill = 0) : width(w), height(h), stride(w), pixels(size_t(w) * h, fill) {}
    uint8_t& at(int x, int y) { return pixels[size_t(y) * stride + x]; }
    ViewF<8> view() const {
        return ViewF<8>(ImageDimensions{unsigned(width), unsigned(height), 0, 0}, stride, pixels.data());
    }
};

// Plain statement of the segment test: some start s with ring[s..s+8] all set.
bool referenceRun(const bool set[16]) {
    for (int s = 0; s < 16; ++s) {
        bool all = true;
        for (int k = 0; k < 9; ++k)
            all = all && set[(s + k) % 16];
        if (all)
            return true;
    }
    return false;
}

TEST(Fast9SegmentTest, EveryRingPatternMatchesTheReference) {
    const int centre = 100, t = 20;
    TestImage image(7, 7, uint8_t(centre));
    const uint8_t* p = &image.at(3, 3);
    for (int darkSide = 0; darkSide < 2; ++darkSide) {
        for (uint32_t pattern = 0; pattern < 65536; ++pattern) {
            bool set[16];
            for (int i = 0; i < 16; ++i) {
                set[i] = (pattern >> i) & 1;
                // Pixels not in the pattern sit exactly on the bound: neither.
                int value = darkSide ? (set[i] ? centre - t - 1 : centre - t) : (set[i] ? centre + t + 1 : centre + t);
                image.at(3 + kFastRingOffsets[i][0], 3 + kFastRingOffsets[i][1]) = uint8_t(value);
            }
            const bool expected = referenceRun(set);
            ASSERT_EQ(fast9IsDarker(p, image.stride, t), darkSide && expected ? 1 : 0) << pattern;
            ASSERT_EQ(fast9IsBrighter(p, image.stride, t), !darkSide && expected ? 1 : 0) << pattern;
        }
    }
}

TEST(Fast9SegmentTest, BoundsAtTheEndsOfTheGreyRange) {
    // centre - t below 0: nothing is darker; centre + t above 255: nothing brighter.
    TestImage image(7, 7, 0);
    image.at(3, 3) = 10;
    EXPECT_EQ(fast9IsDarker(&image.at(3, 3), 7, 20), 0);
    TestImage white(7, 7, 255);
    white.at(3, 3) = 250;
    EXPECT_EQ(fast9IsBrighter(&white.at(3, 3), 7, 20), 0);
}

TEST(Fast9Detect, SmallImagesAndTheSingleCentre) {
    std::vector<CornerPoint> corners;
    for (auto [w, h] : {std::pair{6, 20}, std::pair{20, 6}}) {
        TestImage image(w, h, 0);
        for (int i = 0; i < w * h; i += 2)
            image.pixels[size_t(i)] = 255;
        fast9Detect(image.view(), corners, 10);
        EXPECT_TRUE(corners.empty());
    }
    TestImage seven(7, 7, 0);
    seven.at(3, 3) = 200;
    fast9Detect(seven.view(), corners, 10);
    ASSERT_EQ(corners.size(), 1u);
    EXPECT_EQ(corners[0], (CornerPoint{3, 3}));
}

TEST(Fast9Detect, VectorPathEqualsScalarPathForEverySize) {
    std::mt19937 rng(11);
    for (int width : {7, 8, 21, 22, 23, 37, 38, 40, 53, 64, 70, 101}) {
        for (int height : {7, 9, 16}) {
            TestImage image(width, height);
            // Blobs on noise give corners of both polarities.
            for (auto& v : image.pixels)
                v = uint8_t(rng() % 256);
            for (int threshold : {0, 10, 40, 90, 254}) {
                std::vector<CornerPoint> scalar, vectorised;
                fast9DetectScalar(image.view(), scalar, threshold);
                fast9Detect(image.view(), vectorised, threshold);
                ASSERT_EQ(scalar, vectorised) << width << "x" << height << " t=" << threshold;
            }
        }
    }
}

TEST(Fast9Detect, AppendsInRowOrder) {
    TestImage image(64, 48, 30);
    const std::vector<CornerPoint> spots = {{40, 10}, {10, 10}, {20, 30}, {50, 40}};
    for (const auto& s : spots)
        image.at(s.x, s.y) = 220;
    std::vector<CornerPoint> corners = {{-1, -1}};
    fast9Detect(image.view(), corners, 40);
    const std::vector<CornerPoint> expected = {{-1, -1}, {10, 10}, {40, 10}, {20, 30}, {50, 40}};
    EXPECT_EQ(corners, expected);
}

TEST(FastCornerScore, SumsTheExcessBeyondTheThreshold) {
    TestImage image(9, 9, 50);
    image.at(4, 4) = 150; // all 16 ring pixels 100 darker
    std::vector<CornerPoint> corners = {{4, 4}};
    std::vector<int> scores = {99, 99};
    fastCornerScores(image.view(), corners, 20, scores);
    ASSERT_EQ(scores.size(), 1u);
    EXPECT_EQ(scores[0], 16 * (150 - 20 - 50));

    // Some ring pixels bright, some dark: the larger sum wins.
    image.at(4, 4) = 100;
    image.at(4, 1) = 200; // ring pixel (0, -3): 200 - 100 - 20 = 80 bright
    fastCornerScores(image.view(), corners, 20, scores);
    EXPECT_EQ(scores[0], std::max(80, 15 * (100 - 20 - 50)));
}

// The batch scores read whole rows where they can; every pixel position,
// threshold and grey level gives the single-corner score.
TEST(FastCornerScore, BatchScoresEqualTheSingleCornerScores) {
    std::mt19937 rng(5);
    for (int width : {7, 8, 9, 12, 30}) {
        TestImage image(width, 9);
        for (int round = 0; round < 20; ++round) {
            // Noise, and noise squeezed to both ends of the grey range.
            for (auto& v : image.pixels)
                v = uint8_t(round % 3 == 0 ? rng() % 256 : round % 3 == 1 ? rng() % 40 : 215 + rng() % 41);
            std::vector<CornerPoint> corners;
            for (int y = 3; y < 6; ++y)
                for (int x = 3; x < width - 3; ++x)
                    corners.push_back({x, y});
            int ringOffsets[16];
            for (int i = 0; i < 16; ++i)
                ringOffsets[i] = kFastRingOffsets[i][0] + kFastRingOffsets[i][1] * image.stride;
            for (int threshold : {0, 1, 20, 200, 254, 255, 300}) {
                std::vector<int> scores;
                fastCornerScores(image.view(), corners, threshold, scores);
                ASSERT_EQ(scores.size(), corners.size());
                for (size_t i = 0; i < corners.size(); ++i)
                    ASSERT_EQ(scores[i], fastCornerScore(image.view(), corners[i], ringOffsets, threshold))
                        << width << " (" << corners[i].x << ", " << corners[i].y << ") t=" << threshold;
            }
        }
    }
}

// O(n^2) statement of the suppression rule.
std::vector<CornerPoint> referenceSuppression(const std::vector<CornerPoint>& c, const std::vector<int>& s) {
    std::vector<CornerPoint> kept;
    for (size_t i = 0; i < c.size(); ++i) {
        bool suppressed = false;
        for (size_t j = 0; j < c.size(); ++j)
            if (j != i && std::abs(c[j].x - c[i].x) <= 1 && std::abs(c[j].y - c[i].y) <= 1 && s[j] > s[i])
                suppressed = true;
        if (!suppressed)
            kept.push_back(c[i]);
    }
    return kept;
}

TEST(FastNonMaxSuppression, EqualScoresSurviveAndHigherWins) {
    std::vector<CornerPoint> corners = {{5, 5}, {6, 5}};
    std::vector<CornerPoint> kept = {{0, 0}};
    fastNonMaxSuppression(corners, {10, 10}, kept);
    EXPECT_EQ(kept, corners);
    fastNonMaxSuppression(corners, {10, 11}, kept);
    EXPECT_EQ(kept, (std::vector<CornerPoint>{{6, 5}}));
    fastNonMaxSuppression({}, {}, kept);
    EXPECT_TRUE(kept.empty());

    std::vector<ScoredCorner> scored;
    fastNonMaxSuppressionWithScores(corners, {10, 11}, scored);
    ASSERT_EQ(scored.size(), 1u);
    EXPECT_EQ(scored[0].x, 6);
    EXPECT_EQ(scored[0].score, 11);
}

TEST(FastNonMaxSuppression, AgreesWithTheNeighbourhoodRuleOnDenseClusters) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 400; ++trial) {
        // Dense to sparse (rows without corners), anywhere, and now and then
        // spread over a very wide range of columns.
        const unsigned density = 2 + unsigned(trial % 10);
        const int dx = (trial % 4) * 1000 - 1500, dy = trial % 3 == 0 ? 0 : 500;
        std::vector<CornerPoint> corners;
        std::vector<int> scores;
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 12; ++x)
                if (rng() % density == 0) {
                    corners.push_back({x + dx, y + dy});
                    scores.push_back(int(rng() % 6));
                }
        if (trial % 25 == 0) {
            corners.push_back({dx + 100000, dy + 12});
            scores.push_back(3);
        }
        std::vector<CornerPoint> kept;
        fastNonMaxSuppression(corners, scores, kept);
        ASSERT_EQ(kept, referenceSuppression(corners, scores)) << trial;
    }
}

TEST(FastNonMaxSuppression, OnDetectedCornersOfASyntheticImage) {
    // Bright squares give clusters of corners along their outlines.
    TestImage image(80, 60, 40);
    for (int y = 10; y < 22; ++y)
        for (int x = 10; x < 25; ++x)
            image.at(x, y) = 200;
    for (int y = 35; y < 50; ++y)
        for (int x = 45; x < 70; ++x)
            image.at(x, y) = uint8_t(120 + (x - 45) * 3);
    std::vector<CornerPoint> corners, kept;
    std::vector<int> scores;
    fast9Detect(image.view(), corners, 30);
    ASSERT_FALSE(corners.empty());
    fastCornerScores(image.view(), corners, 30, scores);
    fastNonMaxSuppression(corners, scores, kept);
    EXPECT_EQ(kept, referenceSuppression(corners, scores));
    EXPECT_LT(kept.size(), corners.size());
    EXPECT_TRUE(std::find(kept.begin(), kept.end(), CornerPoint{10, 10}) != kept.end());
}

TEST(DetectFastCorners, ThresholdLimitAndBorder) {
    TestImage image(64, 64, 30);
    std::mt19937 rng(9);
    for (auto& v : image.pixels)
        v = uint8_t(rng() % 256);
    std::vector<CornerPoint> out = {{1, 1}};
    detectFastCorners(image.view(), out, true, 255, 0);
    EXPECT_TRUE(out.empty());
    detectFastCorners(image.view(), out, false, 20, 16);
    ASSERT_FALSE(out.empty());
    for (const auto& c : out) {
        EXPECT_GE(c.x, 16);
        EXPECT_LT(c.x, 48);
        EXPECT_GE(c.y, 16);
        EXPECT_LT(c.y, 48);
    }
}

TEST(ChooseFastThreshold, FlatAndHighlyTexturedImages) {
    TestImage flat(320, 240, 128);
    EXPECT_EQ(chooseFastThreshold(flat.view(), 0, 400), 20);

    // White spots 4 pixels apart on black: every spot is a corner at every
    // threshold below 255, so the search settles high and is capped.
    TestImage board(320, 240, 0);
    for (int y = 4; y < 236; y += 4)
        for (int x = 4; x < 316; x += 4)
            board.at(x, y) = 255;
    EXPECT_EQ(chooseFastThreshold(board.view(), 0, 400), 40);
}

// A blotchy texture over the whole grey range, then lit by `gain` about
// black with Gaussian sensor noise: a scene in normal and in dim light.
TestImage litTexture(double gain, double noiseSigma, uint32_t seed = 5) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> level(0, 255);
    const int cells = 8; // pixels per blotch
    std::vector<int> coarse(size_t(320 / cells + 2) * (240 / cells + 2));
    for (int& v : coarse)
        v = level(random);
    std::mt19937 noiseRandom(seed);
    std::normal_distribution<double> noise(0.0, noiseSigma > 0 ? noiseSigma : 1.0);
    TestImage image(320, 240);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            const int cx = x / cells, cy = y / cells;
            const double fx = double(x % cells) / cells, fy = double(y % cells) / cells;
            const auto at = [&](int i, int j) { return double(coarse[size_t(j) * (320 / cells + 2) + size_t(i)]); };
            const double v = (1 - fy) * ((1 - fx) * at(cx, cy) + fx * at(cx + 1, cy)) +
                             fy * ((1 - fx) * at(cx, cy + 1) + fx * at(cx + 1, cy + 1));
            const double lit = v * gain + (noiseSigma > 0 ? noise(noiseRandom) : 0.0);
            image.at(x, y) = uint8_t(std::clamp(std::lround(lit), 0L, 255L));
        }
    return image;
}

size_t suppressedCount(const TestImage& image, int threshold) {
    std::vector<CornerPoint> corners;
    detectFastCorners(image.view(), corners, true, threshold, 3);
    return corners.size();
}

TEST(ContrastAdaptedFastThreshold, FollowsTheLightDownToTheNoise) {
    const TestImage normal = litTexture(1.0, 2.0);
    const int nominal = 40;
    EXPECT_EQ(contrastAdaptedFastThreshold(normal.view(), nominal), nominal);
    const size_t normalCount = suppressedCount(normal, nominal);
    ASSERT_GT(normalCount, 100u);
    // Dim light: the threshold follows the contrast, and the picture keeps
    // most of its corners; at the nominal threshold it keeps few.
    struct Case {
        double gain, noise;
    };
    for (const Case c : {Case{0.7, 3.0}, Case{0.55, 3.0}, Case{0.4, 3.0}, Case{0.4, 1.0}}) {
        SCOPED_TRACE(::testing::Message() << "gain " << c.gain << ", noise " << c.noise);
        const TestImage dim = litTexture(c.gain, c.noise);
        const int threshold = contrastAdaptedFastThreshold(dim.view(), nominal);
        // The texture spreads over about 160 levels in full light, more than
        // the reference: the threshold follows its dimmed spread from there.
        const int expected = std::min(
            nominal, int(std::lround(nominal * c.gain * 160.0 / ContrastAdaptedThreshold::kReferenceSpread)));
        EXPECT_LE(threshold, expected + 2);
        EXPECT_GE(threshold, expected - 4);
        EXPECT_GE(suppressedCount(dim, threshold), normalCount * 7 / 10);
        if (c.gain <= 0.55) {
            EXPECT_LT(suppressedCount(dim, nominal), normalCount / 2);
        }
    }
    // A flat, noisy frame: the threshold stays above what noise passes.
    for (const double sigma : {2.0, 4.0, 8.0}) {
        SCOPED_TRACE(::testing::Message() << "flat, noise " << sigma);
        TestImage flat(320, 240, 100);
        std::mt19937 random(3);
        std::normal_distribution<double> noise(0.0, sigma);
        for (uint8_t& p : flat.pixels)
            p = uint8_t(std::clamp(std::lround(100 + noise(random)), 0L, 255L));
        const int threshold = contrastAdaptedFastThreshold(flat.view(), nominal);
        EXPECT_GE(threshold, std::max(ContrastAdaptedThreshold::kMinimum, int(3.5 * sigma)));
        EXPECT_LE(suppressedCount(flat, threshold), 5u);
    }
    // Nothing to measure: the nominal threshold.
    EXPECT_EQ(contrastAdaptedFastThreshold(TestImage(2, 2).view(), nominal), nominal);
}

struct RecordingCallback : PointFeatureDetectorCallback {
    std::vector<CornerPoint> points;
    std::vector<int> polarities;
    void operator()(const CornerPoint* point, float, int polarity) override {
        points.push_back(*point);
        polarities.push_back(polarity);
    }
};

TEST(Fast9FeatureDetector, ReportsSuppressedCornersWithPolarity) {
    TestImage image(40, 40, 128);
    image.at(10, 10) = 10;  // dark spot
    image.at(30, 30) = 250; // bright spot
    Fast9FeatureDetector detector(40, 400);
    RecordingCallback callback;
    detector.detect(image.view(), callback);
    EXPECT_EQ(callback.points, (std::vector<CornerPoint>{{10, 10}, {30, 30}}));
    EXPECT_EQ(callback.polarities, (std::vector<int>{1, 0}));
}

TEST(Fast9FeatureDetector, ThresholdsFollowTheContrastWhenAsked) {
    const TestImage normal = litTexture(1.0, 2.0), dim = litTexture(0.4, 3.0);
    Fast9FeatureDetector fixed(40, 400, 25), adapted(40, 400, 25);
    adapted.m_referenceSpread = ContrastAdaptedThreshold::kDetectionReferenceSpread;
    RecordingCallback inNormal, adaptedInNormal, inDim, adaptedInDim;
    fixed.detect(normal.view(), inNormal);
    adapted.detect(normal.view(), adaptedInNormal);
    fixed.detect(dim.view(), inDim);
    adapted.detect(dim.view(), adaptedInDim);
    ASSERT_GT(inNormal.points.size(), 100u);
    // A frame of normal contrast keeps its thresholds; a dim one keeps most
    // of its corners only where they follow its contrast.
    EXPECT_EQ(adaptedInNormal.points, inNormal.points);
    EXPECT_LT(inDim.points.size(), inNormal.points.size() / 2);
    EXPECT_GE(adaptedInDim.points.size(), inNormal.points.size() * 7 / 10);
}

// Single-pixel spots brighter than a grey ground by the given contrast, on a
// grid of the given spacing inside [x0, x1) x [y0, y1).
void addSpots(TestImage& image, int x0, int x1, int y0, int y1, int spacing, int contrast) {
    for (int y = y0; y < y1; y += spacing)
        for (int x = x0; x < x1; x += spacing)
            image.at(x, y) = uint8_t(100 + contrast);
}

std::vector<CornerPoint> detectedBy(const Fast9FeatureDetector& detector, const TestImage& image) {
    RecordingCallback callback;
    detector.detect(image.view(), callback);
    return callback.points;
}

bool inRowOrder(const std::vector<CornerPoint>& c) {
    return std::is_sorted(c.begin(), c.end(), [](const CornerPoint& a, const CornerPoint& b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
}

TEST(WeakCornerFill, PoorCellsTakeWeakCornersAndRichCellsKeepTheirs) {
    // Left half: strong spots, many per 32-pixel cell. Right half: spots of
    // contrast 30, corners at threshold 25 but not at 40.
    TestImage image(128, 64, 100);
    addSpots(image, 6, 64, 6, 60, 8, 100);
    addSpots(image, 70, 124, 6, 60, 8, 30);
    const std::vector<CornerPoint> strongOnly = detectedBy(Fast9FeatureDetector(40, 400), image);
    const std::vector<CornerPoint> filled = detectedBy(Fast9FeatureDetector(40, 400, 25), image);
    ASSERT_FALSE(strongOnly.empty());
    for (const CornerPoint& c : strongOnly)
        EXPECT_LT(c.x, 64);

    std::vector<CornerPoint> left;
    std::vector<CornerPoint> right;
    for (const CornerPoint& c : filled)
        (c.x < 64 ? left : right).push_back(c);
    EXPECT_EQ(left, strongOnly);
    EXPECT_GE(right.size(), 20u); // every right-half cell holds ten or fewer spots
    for (const CornerPoint& c : right)
        EXPECT_EQ(image.at(c.x, c.y), 130) << c.x << "," << c.y;
    EXPECT_TRUE(inRowOrder(filled));

    // Off, or a weak threshold not below the strong one, changes nothing.
    EXPECT_EQ(detectedBy(Fast9FeatureDetector(40, 400, 40), image), strongOnly);
    EXPECT_EQ(detectedBy(Fast9FeatureDetector(40, 400, 0), image), strongOnly);
}

TEST(WeakCornerFill, EdgesAreNotTakenAndEachPoorCellKeepsItsStrongest) {
    // A faint one-pixel line fires the segment test all along it at low
    // thresholds; it has no two-dimensional structure.
    TestImage line(64, 64, 100);
    for (int x = 0; x < 64; ++x)
        line.at(x, 20) = 135;
    std::vector<CornerPoint> corners;
    fillWeakCorners(line.view(), corners, 25);
    EXPECT_TRUE(corners.empty());

    // Sixteen faint spots in one cell, contrasts 26..41: about the ten
    // strongest are kept.
    TestImage spots(32, 32, 100);
    int contrast = 26;
    for (int y = 5; y < 29; y += 6)
        for (int x = 5; x < 29; x += 6)
            spots.at(x, y) = uint8_t(100 + contrast++);
    corners.clear();
    fillWeakCorners(spots.view(), corners, 25);
    EXPECT_EQ(corners.size(), size_t(WeakCornerFill::kPerCell));
    for (const CornerPoint& c : corners)
        EXPECT_GE(spots.at(c.x, c.y), 100 + 32);
}

TEST(WeakCornerFill, TwoDimensionalStructure) {
    TestImage image(40, 40, 100);
    image.at(10, 10) = 140; // spot
    for (int y = 0; y < 40; ++y)
        image.at(30, y) = 140; // vertical line
    for (int y = 20; y < 40; ++y)
        for (int x = 0; x < 20; ++x)
            image.at(x, y) = 160; // square whose corner is at (19, 20)
    struct Case {
        int x, y;
        bool expected;
    };
    for (const Case& c : {Case{10, 10, true}, Case{30, 12, false}, Case{19, 20, true}, Case{10, 30, false},
                          Case{10, 25, false}, Case{2, 10, false}, Case{36, 36, false}})
        EXPECT_EQ(hasTwoDimensionalStructure(image.view(), c.x, c.y), c.expected) << c.x << "," << c.y;
}

} // namespace
} // namespace orvanta::vision::tracking
