/*
 * Checks the viewpoint bins, the scale conversions, the choice of threshold record and the inlier
 * formula with small inputs whose results can be traced by hand. Log warnings are part of the
 * expected behaviour, so a listener collects them while it is in scope. The threshold tests share
 * a table in which every record holds different values, so an output shows which record it came
 * from.
 */
#include "vision/visualtracking/matching/detectionthresholds.h"

#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "vision/visualtracking/common/logger.h"

namespace orvanta::vision::tracking {
namespace {

// Listens for as long as the object lives: the constructor registers it and the destructor removes
// it, so the logger is not left with a dangling pointer. Tests limit what is collected by the
// block the object stands in.
class WarningCount : public LoggerEventCallback {
public:
    WarningCount() { visualTrackingLogger.addEventCallback(this, LOG_WARNING); }
    ~WarningCount() override { visualTrackingLogger.removeEventCallback(this); }
    void onLogEvent(int, int, const std::string&, const std::string& message) override { messages.push_back(message); }
    std::vector<std::string> messages;
};

TEST(ViewpointBins, DefaultChainOfScaleBins) {
    CommonModelData data;
    validateViewpointBins(data, 4);
    const std::vector<std::vector<int32_t>> neighbours = {{0, 1}, {0, 1, 2}, {1, 2, 3}, {2, 3}};
    ASSERT_EQ(data.viewpointBins.size(), 4u);
    for (unsigned m = 0; m < 4; ++m) {
        EXPECT_EQ(data.viewpointBins[m].neighbours, neighbours[m]);
        EXPECT_EQ(data.viewpointBins[m].scale, static_cast<float>(m) / 3.0f);
        EXPECT_EQ(data.viewpointBins[m].viewDirection[2], -1.0f);
        EXPECT_EQ(data.viewpointBins[m].upDirection[1], -1.0f);
    }
    CommonModelData single;
    // Three bins shrink to one, and the neighbours 7 and 8 must not survive in the bin that is
    // kept.
    single.viewpointBins.resize(3);
    single.viewpointBins[0].neighbours = {7, 8};
    validateViewpointBins(single, 1);
    ASSERT_EQ(single.viewpointBins.size(), 1u);
    EXPECT_EQ(single.viewpointBins[0].neighbours, std::vector<int32_t>{0});
}

TEST(ViewpointBins, FileBinsAreCheckedWhenTheGeometryBitsAreSet) {
    struct Case {
        size_t bins;
        int32_t neighbour;
        const char* message;
    };
    // With 4 locations the neighbours may run from 0 to 3, so 4 and -1 fail on either side and 3
    // passes. Every case needs at least 3 bins, since the loop writes to bin 2.
    const Case cases[] = {
        {5, 0, "Mismatch between the number of bins and the number of viewpoint locations"},
        {4, 4, "Bin neighbour out of range"},
        {4, -1, "Bin neighbour out of range"},
        {4, 3, nullptr},
    };
    for (const Case& c : cases) {
        CommonModelData data;
        // 0x100 is one of the geometry bits, which makes the function check the bins instead of
        // rebuilding them.
        data.flags = 0x100;
        data.viewpointBins.resize(c.bins);
        data.viewpointBins[2].neighbours = {1, c.neighbour};
        data.viewpointBins[2].scale = 9.0f;
        if (c.message) {
            try {
                validateViewpointBins(data, 4);
                // Without this line a call that fails to throw would pass unnoticed.
                ADD_FAILURE() << "expected " << c.message;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
        } else {
            validateViewpointBins(data, 4);
            // Rebuilding would have set this scale to 2/3; 9 shows that valid bins are left as
            // they are.
            EXPECT_EQ(data.viewpointBins[2].scale, 9.0f);
        }
    }
}

TEST(ScaleFunctions, OffsetsAndModelSizeLevel) {
    EXPECT_EQ(computeImageScaleOffset(640, 480), 4);
    // Twice the side length is one octave, so the offset falls by 3, and half the side length
    // raises it by 3.
    EXPECT_EQ(computeImageScaleOffset(1280, 960), 1);
    EXPECT_EQ(computeImageScaleOffset(320, 240), 7);
    EXPECT_EQ(computeImageScaleOffset(0, 480), 0);
    ScaleOffset offset;
    makeScaleOffset(offset, {1280, 960}, 2);
    EXPECT_EQ(offset.scaleOffset, 1);
    EXPECT_EQ(offset.scaleMode, 2);
    makeScaleOffset(offset, {1280, 960}, 1);
    EXPECT_EQ(offset.scaleOffset, 0);
    EXPECT_EQ(offset.scaleMode, 1);
    makeScaleOffset(offset, {1280, 960}, 0);
    EXPECT_EQ(offset.scaleMode, 0);

    CommonModelData data;
    // Only corners 1 and 3 are set, because the width is read from corner 0 to 1 and the height
    // from corner 0 to 3. Scaled by 1280 they give 1280 x 960, four times the reference area.
    data.boundingBoxCorners[1] = Point3f(1.0f, 0.0f, 0.0f);
    data.boundingBoxCorners[3] = Point3f(0.0f, 0.75f, 0.0f);
    data.modelScale = 1280.0; // a 1280 x 960 picture: one octave above 640 x 480
    EXPECT_FLOAT_EQ(computeModelSizeLevel(data), 1.0f);
}

// Record i holds i + 1, 10 + i and 100 + i, and with 9 scales the table has 3 records per level
// count.
std::vector<ScaleThresholds> table(int n) {
    std::vector<ScaleThresholds> records(n);
    for (int i = 0; i < n; ++i) {
        records[i].threshold2 = static_cast<float>(i + 1);
        records[i].threshold4 = static_cast<float>(10 + i);
        records[i].threshold6 = static_cast<float>(100 + i);
    }
    return records;
}

TEST(ThresholdSelection, PicksTheRecordOfTheLevelCountAndFallsBack) {
    std::vector<ScaleThresholds> records = table(9);
    float a = 0, b = 0, d = 0;
    {
        WarningCount warnings;
        // Two levels and offset 3 select (2 - 1) * 3 + 3 / 3 = record 4, which gives 104 and 14.
        selectThresholdRecord(records, 2, 3, 9, a, b, d);
        EXPECT_TRUE(warnings.messages.empty());
    }
    EXPECT_EQ(d, 104.0f);
    EXPECT_EQ(b, 14.0f);
    // threshold2 of records 3 and 6
    EXPECT_EQ(a, 5.0f * (4.0f + 7.0f));

    // Marks record 4 as not set, so the search steps back by 3 to record 1 and warns once.
    records[4].threshold6 = -1.0f;
    WarningCount warnings;
    selectThresholdRecord(records, 2, 3, 9, a, b, d);
    EXPECT_EQ(d, 101.0f);
    ASSERT_EQ(warnings.messages.size(), 1u);
    EXPECT_EQ(warnings.messages[0], "model has not had thresholds set to this number of levels, threshold from highest "
                                    "number of levels stored will be used which may increase chance of a false "
                                    "positive");

    // a negative offset moves down one level: L' = 1, o' = 2 selects record 0
    records = table(9);
    // A value under 6 shows that b is raised to the minimum of 6.
    records[0].threshold4 = 2.0f;
    selectThresholdRecord(records, 2, -1, 9, a, b, d);
    EXPECT_EQ(d, 100.0f);
    EXPECT_EQ(b, 6.0f);
    EXPECT_EQ(a, 5.0f * 3.0f); // only index 2 of {-1, 2} lies in range
    // Indices -4 and -1 both lie below the table, so the first record's threshold2 of 1 is
    // returned instead of an empty sum.
    EXPECT_EQ(sumThreshold2(records, 2, -4, 9), 1.0f);
    // No levels at offset 3 does not meet that condition, and the sum stays 0.
    EXPECT_EQ(sumThreshold2(records, 0, 3, 9), 0.0f);
}

TEST(ThresholdSelection, InlierThresholdFromGaussians) {
    // An e of 0 returns the minimum before any logarithm is taken, and NaN on the next line takes
    // the same way out.
    EXPECT_EQ(inlierThresholdFromGaussians(50, 10, 1, 1, 0, 2000), 6);
    EXPECT_EQ(inlierThresholdFromGaussians(50, 10, 1, 1, NAN, 2000), 6);
    {
        WarningCount warnings;
        // Equal a and b leave no difference to divide by, which is reported as -1 with a warning.
        EXPECT_EQ(inlierThresholdFromGaussians(10, 10, 1, 1, 40, 2000), -1);
        EXPECT_EQ(warnings.messages, std::vector<std::string>{"Model undetectable"});
    }
    // W = 50 * (40 + (ln 2000 + 40 - 50 + 5 ln 5)) * 10 / 40
    const float t1 = logf(2000.0f);
    const float t2 = logf(5.0f);
    const float u = (t1 + 40.0f) + -50.0f;
    // Keeps the function's mix of float and double, so that rounding cannot move the root across a
    // whole number. W is about 570.6, which makes the expected count 24.
    const float W = static_cast<float>(50.0 * (40.0 + (u + 5.0f * t2)) * 10.0 / 40.0);
    const int expected = std::max(static_cast<int>(std::sqrt(W)) + 1, 6);
    EXPECT_EQ(inlierThresholdFromGaussians(50, 10, 1, 1, 40, 2000), expected);
    EXPECT_GT(expected, 6);
    // a strongly negative exponent term makes W negative
    EXPECT_EQ(inlierThresholdFromGaussians(50, 10, 1, 1e-30f, 1, 2000), 6);
}

} // namespace
} // namespace orvanta::vision::tracking
