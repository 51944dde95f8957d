#include "vision/visualtracking/matching/verificationtests.h"

#include <gtest/gtest.h>

#include "vision/visualtracking/matching/worldpointprojector.h"
#include "vision/visualtracking/types/visualtrackertypes.h"

namespace orvanta::vision::tracking {
namespace {

using numerics::Matrix;

TEST(CombinationProgram, Instructions) {
    struct Case {
        const char* name;
        std::vector<uint8_t> program;
        int result;
        int entry10;
    };
    // Entries 1 and 2 are set to 1 and 2, the rest unknown.
    const std::vector<Case> cases = {
        {"negation then a vote that passes", {10, 0, 2, 255, 2, 1, 128, 1, 10}, 1, 1},
        {"vote with quorum 0 and no known inputs", {10, 1, 0, 200, 7}, 1, 1},
        {"failing verdict stops at once", {255, 1, 1, 255, 2, 10, 0, 1}, 0, 0},
        {"trailing negation is left over", {10, 0, 1}, 2, 0},
        {"vote cut short", {10, 3, 1, 128, 1}, 2, 0},
        {"vote below quorum is unknown", {10, 2, 2, 128, 1, 9}, 1, 0},
        {"share not reached", {10, 2, 1, 200, 1, 2}, 1, 2},
    };
    for (const Case& c : cases) {
        int table[256] = {};
        table[1] = 1;
        table[2] = 2;
        table[255] = 0;
        EXPECT_EQ(runCombinationProgram(c.program, table), c.result) << c.name;
        EXPECT_EQ(table[10], c.entry10) << c.name;
    }
    // A largest quorum lowers a vote's quorum, never raises it.
    for (const auto& [largest, entry10] : {std::pair{255u, 0}, {2u, 0}, {1u, 1}, {0u, 1}}) {
        int table[256] = {};
        table[1] = 1;
        EXPECT_EQ(runCombinationProgram({10, 3, 2, 128, 1, 8, 9}, table, largest), 1) << largest;
        EXPECT_EQ(table[10], entry10) << largest;
    }
}

// An image whose left half is dark and right half bright, and a projector
// that maps model (x, y) to pixel (x, y) with fx = fy = 1, c = 0.
struct TestsScene {
    std::vector<uint8_t> pixels = std::vector<uint8_t>(20 * 10);
    HomographyProjector projector{Matrix<3, 3, float>::identity()};
    Camera camera{1, 1, 0, 0};
    imageprocessing::ViewF<0> view() const {
        return imageprocessing::ViewF<0>(imageprocessing::ImageDimensions{20, 10, 0, 0}, 8, 20, pixels.data());
    }
    TestsScene() {
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 20; ++x)
                pixels[size_t(y) * 20 + x] = x < 10 ? 30 : 200;
    }
};

// Brighter-than test of point 0 against point 1, verdict in entry 255.
VerificationTests brighterTest(Point3f a, Point3f b) {
    VerificationTests tests;
    tests.resultCount = 2;
    tests.points = {a, b};
    tests.pixelTests = {{0, 1, 20}};
    tests.firstPixelTestResult = 0;
    tests.combinationProgram = {255, 1, 1, 128, 0}; // vote of entry 0 alone
    return tests;
}

TEST(ObjectEnvironment, PixelTestsDecideTheVerdict) {
    const TestsScene scene;
    const auto passes = brighterTest(Point3f(15.f, 5.f, 0.f), Point3f(3.f, 5.f, 0.f));
    const auto fails = brighterTest(Point3f(3.f, 5.f, 0.f), Point3f(15.f, 5.f, 0.f));
    EXPECT_EQ(runVerificationTests(passes, scene.view(), scene.projector, scene.camera), 1);
    EXPECT_EQ(runVerificationTests(fails, scene.view(), scene.projector, scene.camera), 0);

    // A point on the last column leaves its test unknown; the vote's quorum
    // of 1 is not reached, so entry 255 becomes 0 and the verdict fails.
    const auto edge = brighterTest(Point3f(19.f, 5.f, 0.f), Point3f(3.f, 5.f, 0.f));
    EXPECT_EQ(runVerificationTests(edge, scene.view(), scene.projector, scene.camera), 0);

    VerificationTests disabled = passes;
    disabled.enabled = false;
    EXPECT_EQ(runVerificationTests(disabled, scene.view(), scene.projector, scene.camera), 0);
    VerificationTests tooMany = passes;
    tooMany.firstPixelTestResult = 2; // writes past resultCount
    EXPECT_EQ(runVerificationTests(tooMany, scene.view(), scene.projector, scene.camera), 2);
}

TEST(ObjectEnvironment, CountsThePixelTestsTheImageCanMake) {
    const TestsScene scene;
    VerificationTests tests = brighterTest(Point3f(15.f, 5.f, 0.f), Point3f(3.f, 5.f, 0.f));
    tests.points.push_back(Point3f(19.f, 5.f, 0.f)); // on the last column: no 2 x 2 patch
    tests.pixelTests = {{0, 1, 20}, {1, 0, 20}, {0, 1, 200}, {2, 1, 20}, {0, 1, 20}};
    const PixelTestCount count = countPixelTests(tests, scene.view(), scene.projector, scene.camera);
    EXPECT_EQ(count.known, 4u);
    EXPECT_EQ(count.agreeing, 2u);
    tests.enabled = false;
    EXPECT_EQ(countPixelTests(tests, scene.view(), scene.projector, scene.camera).known, 0u);
}

TEST(ObjectEnvironment, ShadeModes) {
    const TestsScene scene;
    ObjectEnvironmentTests environment;
    environment.tests = brighterTest(Point3f(15.f, 5.f, 0.f), Point3f(3.f, 5.f, 0.f));
    VerificationTests failing = brighterTest(Point3f(3.f, 5.f, 0.f), Point3f(15.f, 5.f, 0.f));
    VerificationTests invalid = failing;
    invalid.resultCount = 300;
    environment.shadeTests = {failing, invalid, environment.tests};
    auto run = [&](int mode) {
        return verifyDetectionUsingObjectEnvironment(environment, scene.view(), scene.projector, scene.camera, mode);
    };
    EXPECT_EQ(run(3), 1); // the main set
    EXPECT_EQ(run(1), 0); // the first shade set
    EXPECT_EQ(run(0), 1); // the last shade set
    EXPECT_EQ(run(2), 2); // the first non-zero answer in order
}

TEST(ColourTest, ThreeQuartersMustMatch) {
    // A grey frame with neutral chroma: every window is colourless (code 0).
    std::vector<uint8_t> luma(16 * 16, 120), chroma(16 * 8, 128);
    const Frame frame{16, 16, 16, luma.data(), chroma.data(), 0};
    const HomographyProjector projector(Matrix<3, 3, float>::identity());
    const Camera camera{1, 1, 0, 0};
    auto testAt = [](int colourClass, float x) { return ColourTest{colourClass, Point3f(x, 8.f, 0.f), 2}; };
    EXPECT_TRUE(verifyDetectionUsingColour({testAt(0, 4), testAt(0, 8), testAt(0, 12), testAt(1, 8)}, frame, projector,
                                           camera, 4));
    EXPECT_FALSE(verifyDetectionUsingColour({testAt(0, 4), testAt(1, 8), testAt(1, 12)}, frame, projector, camera, 4));
    EXPECT_TRUE(verifyDetectionUsingColour({testAt(1, 100)}, frame, projector, camera, 4)); // nothing evaluated
    const Frame grey{16, 16, 16, luma.data(), nullptr, 0};
    EXPECT_TRUE(verifyDetectionUsingColour({testAt(1, 8)}, grey, projector, camera, 4));

    EXPECT_EQ(colourDominanceCode(200, 100, 50, 10), 1 | 0x20 | 4);
    EXPECT_EQ(colourDominanceCode(50, 100, 200, 10), 2 | 0x10 | 8);
    EXPECT_EQ(colourDominanceCode(100, 105, 95, 10), 0);
}

TEST(ObjectEnvironment, SelectionByScale) {
    int level = -1;
    EXPECT_EQ(selectObjectEnvironment(0, 0, 3, 3, level), 0);
    EXPECT_EQ(level, -1);
    EXPECT_EQ(selectObjectEnvironment(-6, 0, 3, 3, level), 0);
    EXPECT_EQ(level, 2);
    level = -1;
    EXPECT_EQ(selectObjectEnvironment(9, 0, 3, 3, level), 2);
    EXPECT_EQ(selectObjectEnvironment(30, 0, 3, 3, level), 2);
    EXPECT_EQ(level, -1);
}

} // namespace
} // namespace orvanta::vision::tracking
