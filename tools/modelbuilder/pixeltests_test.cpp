/*
 * Checks the pixel tests along the whole route: pairs chosen from a generated picture, packed into
 * a record, converted to the detection core's form, and judged by the core on rendered frames.
 * loadTests covers the steps up to the conversion and verdict the last one, where 1 means accepted
 * and 0 rejected. Other tests look at one stage alone: the choice of pairs, the fitted share, the
 * quorum and the bytes of the record.
 */
#include "tools/modelbuilder/pixeltests.h"

#include <map>

#include <gtest/gtest.h>

#include "tools/modelbuilder/trainer.h"
#include "vision/numerics/matrix.h"
#include "vision/visualtracking/matching/modeldataconversion.h"
#include "vision/visualtracking/matching/verificationtests.h"
#include "vision/visualtracking/matching/worldpointprojector.h"

namespace lumora::tools {
namespace {

namespace tracking = orvanta::vision::tracking;
namespace numerics = orvanta::numerics;

// The verdict of the trained tests of a 320 x 240 picture on a frame where
// the pose maps picture pixels to frame pixels through toFrame (a camera of
// unit focal length at the origin, so the homography pose gives pixels
// directly; model coordinates have their origin at the picture's centre).
int verdict(const tracking::ObjectEnvironmentTests& tests, const GreyPicture& frame, const PlaneHomography& toFrame) {
    // The stored points count from the picture's centre, while toFrame expects picture pixels, so
    // the centre is added back first. This fits 320 x 240 pictures at one model unit a pixel.
    const PlaneHomography h = PlaneHomography::translation(pictureCentre(320), pictureCentre(240)).then(toFrame);
    const numerics::Matrix<3, 3, float> m(float(h.m[0]), float(h.m[1]), float(h.m[2]), float(h.m[3]), float(h.m[4]),
                                          float(h.m[5]), float(h.m[6]), float(h.m[7]), float(h.m[8]));
    const auto projector = tracking::makeWorldPointProjector(tracking::PoseVariant(numerics::Homography<float>(m)));
    const tracking::Camera camera{1.0, 1.0, 0.0, 0.0};
    return tracking::verifyDetectionUsingObjectEnvironment(tests, frame.view(), *projector, camera, 2);
}

// Goes through the record and its conversion, so that a mismatch between the writer and the core's
// reader shows up in the verdicts.
tracking::ObjectEnvironmentTests loadTests(const GreyPicture& picture, const PixelTestOptions& options) {
    const auto record = pixelTestRecord(choosePixelTestPairs(picture, options), picture.width, picture.height, options);
    tracking::ObjectEnvironmentTests tests;
    tracking::convertObjectEnvironmentTests(tests, record);
    return tests;
}

// Works on its own copy, so the caller's picture is unchanged. Clamping comes before the cast,
// which would otherwise wrap: 200 at gain 1.3 and shift 24 is 284 and must become 255.
GreyPicture relit(GreyPicture picture, double gain, double shift) {
    for (uint8_t& p : picture.pixels)
        p = static_cast<uint8_t>(std::clamp(std::lround(gain * p + shift), 0L, 255L));
    return picture;
}

TEST(PixelTests, PairsAreStrongSpreadAndUseEachPointTwiceAtMost) {
    const GreyPicture picture = makeTestPicture(320, 240, 5);
    const PixelTestOptions options;
    const std::vector<PixelTestPair> pairs = choosePixelTestPairs(picture, options);
    ASSERT_EQ(pairs.size(), options.maxTests);
    std::map<std::pair<double, double>, int> uses;
    int quarters[4] = {};
    for (const PixelTestPair& p : pairs) {
        for (double v : {p.brighterX, p.darkerX}) {
            EXPECT_GE(v, 0.0);
            EXPECT_LT(v, 320.0);
        }
        for (double v : {p.brighterY, p.darkerY}) {
            EXPECT_GE(v, 0.0);
            EXPECT_LT(v, 240.0);
        }
        // The choice was made on smoothed means under changed lighting; here the raw pixels at the
        // two points must differ by more than the offset as well.
        EXPECT_GT(int(picture.at(unsigned(p.brighterX), unsigned(p.brighterY))),
                  int(picture.at(unsigned(p.darkerX), unsigned(p.darkerY))) + int(options.offset));
        ++uses[{p.brighterX, p.brighterY}];
        ++uses[{p.darkerX, p.darkerY}];
        // Quarter of the brighter point: +1 for the right half, +2 for the lower half, so (200,
        // 50) counts in 1.
        ++quarters[(p.brighterX >= 160) + 2 * (p.brighterY >= 120)];
    }
    for (const auto& [point, count] : uses)
        EXPECT_LE(count, 2);
    // An even spread of 64 pairs would put 16 in each quarter; half of that is required.
    for (int q : quarters)
        EXPECT_GE(q, 8);

    // A picture without structure has nothing to compare.
    GreyPicture flat = picture;
    // With one grey level, the two sides are equal under the same lighting, so every strength is
    // 0, below minStrength.
    std::fill(flat.pixels.begin(), flat.pixels.end(), uint8_t{90});
    EXPECT_TRUE(choosePixelTestPairs(flat, options).empty());
}

TEST(PixelTests, TheTrueViewPassesUnderLightingAndTheWrongPictureFails) {
    const GreyPicture picture = makeTestPicture(320, 240, 5);
    const GreyPicture other = makeTestPicture(320, 240, 6);
    const GreyPicture clutter = makeTestPicture(640, 480, 7);
    const PixelTestOptions options;
    // One set of tests, trained on the unchanged picture, serves all the cases below.
    const tracking::ObjectEnvironmentTests tests = loadTests(picture, options);
    ASSERT_EQ(tests.tests.pixelTests.size(), options.maxTests);

    struct Case {
        const char* name;
        double scale, turn, tilt, gain, shift;
        double poseError; // frame pixels
    };
    // The last two cases use the ends of the default gain range, 0.7 and 1.3, with shifts of -20
    // and 24.
    const Case cases[] = {
        {"face-on", 1.2, 0.0, 0.0, 1.0, 0.0, 0.0},
        {"small and turned", 0.6, 2.0, 0.0, 1.0, 0.0, 1.5},
        {"tilted, darker", 1.0, -0.7, 0.7, 0.7, -20.0, 1.0},
        {"brighter, a pose two pixels off", 0.9, 0.4, 0.3, 1.3, 24.0, 2.0},
    };
    for (const Case& c : cases) {
        // Turns, tilts and scales the picture about its centre (160, 120), then puts that centre
        // in the middle of the 640 x 480 frame.
        const PlaneHomography h = PlaneHomography::translation(-160, -120)
                                      .then(PlaneHomography::tilt(c.tilt, 0.0, 2.0, 320))
                                      .then(PlaneHomography::rotation(c.turn))
                                      .then(PlaneHomography::scaling(c.scale))
                                      .then(PlaneHomography::translation(320, 240));
        const GreyPicture shown = relit(renderView(picture, h, 640, 480, 0, &clutter), c.gain, c.shift);
        // The frame is rendered through h but judged through a shifted pose. The error applies to
        // both axes, so 2.0 moves the points about 2.8 pixels.
        const PlaneHomography pose = h.then(PlaneHomography::translation(c.poseError, -c.poseError));
        EXPECT_EQ(verdict(tests, shown, pose), 1) << c.name;
        // The same place showing another picture, or nothing but grey.
        const GreyPicture wrong = relit(renderView(other, h, 640, 480, 0, &clutter), c.gain, c.shift);
        EXPECT_EQ(verdict(tests, wrong, pose), 0) << c.name;
        GreyPicture grey = shown;
        // Each test in the frame compares 128 with 128 and misses the offset, so the verdict fails
        // on agreement, not for want of tests.
        std::fill(grey.pixels.begin(), grey.pixels.end(), uint8_t{128});
        EXPECT_EQ(verdict(tests, grey, pose), 0) << c.name;
    }
}

TEST(PixelTests, APictureMostlyOutsideTheFrameFailsForWantOfTests) {
    const GreyPicture picture = makeTestPicture(320, 240, 5);
    PixelTestOptions options;
    const tracking::ObjectEnvironmentTests tests = loadTests(picture, options);
    // Only a sliver of the picture's left edge lies inside the frame.
    const PlaneHomography h = PlaneHomography::translation(640 - 12, 100);
    // Picture columns 0 to 11 land on frame columns 628 to 639. The grid starts at column 6 with
    // steps of 4, so a pair counts only if both its ends lie in columns 6 or 10, and the quorum
    // for 64 tests is 32.
    const GreyPicture shown = renderView(picture, h, 640, 480, 0);
    EXPECT_EQ(verdict(tests, shown, h), 0);
    // The whole picture inside passes.
    const PlaneHomography inside = PlaneHomography::translation(100, 100);
    EXPECT_EQ(verdict(tests, renderView(picture, inside, 640, 480, 0), inside), 1);
}

TEST(PixelTests, TheShareToAgreeRisesAboveWhatChancePlacementsReach) {
    // Tests that all say "left is brighter" agree fully wherever a frame
    // shows a left-to-right fall in brightness and the picture is turned less
    // than a quarter.
    std::vector<PixelTestPair> pairs;
    // Each pair lies along a row, with its brighter end 20 pixels to the left.
    for (int k = 0; k < 16; ++k)
        pairs.push_back({10.0 + 4 * k, 10.0 + 5 * k, 30.0 + 4 * k, 10.0 + 5 * k});
    GreyPicture slope, flat;
    slope.width = flat.width = 640;
    slope.height = flat.height = 480;
    // Brightness falls from 255 at the left edge to 1 at the right.
    for (unsigned y = 0; y < 480; ++y)
        for (unsigned x = 0; x < 640; ++x)
            slope.pixels.push_back(static_cast<uint8_t>(255 - x * 255 / 640));
    flat.pixels.assign(640 * 480, 128);
    const PixelTestOptions options;
    // On the flat frame no test agrees, so the fitted value is 1 / 16 and the option's share
    // stands. The slope lets some placement reach at least 15 of 16, and one test more makes 1.0.
    EXPECT_EQ(fitAgreement(pairs, 100, 100, {flat}, options, 1), options.agreement);
    EXPECT_EQ(fitAgreement(pairs, 100, 100, {flat, slope}, options, 1), 1.0);

    // Placements half out of the frame make no verdict: below the quorum.
    EXPECT_EQ(pixelTestQuorum(64, options), 32u);
    // Half of 16 is 8, raised to the option's 12; with 5 tests, 12 is cut back to 5.
    EXPECT_EQ(pixelTestQuorum(16, options), 12u);
    EXPECT_EQ(pixelTestQuorum(5, options), 5u);
}

TEST(PixelTests, TheRecordHoldsOneVoteOverAllTests) {
    // Points are numbered as they first appear: (10, 10) is 0, (20, 10) is 1, (10, 20) is 2 and
    // (30, 30) is 3.
    const std::vector<PixelTestPair> pairs = {{10, 10, 20, 10}, {10, 10, 10, 20}, {30, 30, 20, 10}};
    PixelTestOptions options;
    options.modelUnitsPerPixel = 0.5;
    // The default of 12 would be cut to 3, the same as the test count; 2 keeps the two bytes of
    // the program distinguishable.
    options.quorum = 2;
    options.agreement = 0.9;                                     // 231 of 256
    const auto record = pixelTestRecord(pairs, 41, 31, options); // centre (20, 15)
    tracking::ObjectEnvironmentTests tests;
    tracking::convertObjectEnvironmentTests(tests, record);
    const tracking::VerificationTests& set = tests.tests;
    EXPECT_EQ(set.resultCount, 3);
    ASSERT_EQ(set.points.size(), 4u); // (10, 10) is shared
    // (10 - 20) * 0.5 = -5 across, and for the last point (30 - 15) * 0.5 = 7.5 down.
    EXPECT_EQ(set.points[0][0], -5.0f);
    EXPECT_EQ(set.points[3][1], 7.5f);
    ASSERT_EQ(set.pixelTests.size(), 3u);
    EXPECT_EQ(set.pixelTests[1].firstPoint, 0);
    EXPECT_EQ(set.pixelTests[1].secondPoint, 2);
    EXPECT_EQ(set.pixelTests[2].offset, options.offset);
    // Verdict entry, number of tests, quorum, share in 256ths, then the three test numbers.
    const std::vector<uint8_t> program = {255, 3, 2, 231, 0, 1, 2};
    EXPECT_EQ(set.combinationProgram, program);
    EXPECT_TRUE(set.enabled);
}

} // namespace
} // namespace lumora::tools
