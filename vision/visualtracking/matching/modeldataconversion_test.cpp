/*
 * Builds small training records by hand, runs them through the converters and compares the
 * resulting model data, the thrown messages and the logged lines. Packed binary fields are given
 * as raw byte strings, so the cases also pin down record sizes, leftover bytes and byte order.
 * Most cases go through convertWorldModelDataBlob, which needs four bounding box corners to
 * finish; the others call a single converter directly. The logger is the one object shared between
 * cases, and a scoped capture attaches to it only while a case needs its messages.
 */
#include "vision/visualtracking/matching/modeldataconversion.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "vision/visualtracking/common/logger.h"

namespace orvanta::vision::tracking {
namespace {

namespace ls = lumora_serialization;

// Collects log messages for as long as it lives. The logger is handed this object's address, so
// the destructor has to unregister it, and an instance must be created before the conversion whose
// messages are wanted.
class LogCapture : public LoggerEventCallback {
public:
    LogCapture() { visualTrackingLogger.addEventCallback(this, LOG_DEBUG); }
    ~LogCapture() override { visualTrackingLogger.removeEventCallback(this); }
    void onLogEvent(int, int level, const std::string&, const std::string& message) override {
        // The level number is put in front of the text, so the leading digit in the expected
        // strings below is a level and not a count of tests or records.
        messages.push_back(std::to_string(level) + " " + message);
    }
    std::vector<std::string> messages;
};

// Packs floats in host byte order, four bytes each, as the binary fields hold them. The append
// takes an explicit length because a float's bytes may be zero, which would otherwise end the
// string early.
std::string floats(std::initializer_list<float> values) {
    std::string bytes;
    for (float v : values) {
        char raw[4];
        std::memcpy(raw, &v, 4);
        bytes.append(raw, 4);
    }
    return bytes;
}

// Only the x values are set, each different, so a mixed-up corner order would show: corner 3 has x
// = 3.5. Any count other than four makes a record that convertWorldModelDataBlob refuses.
ls::NimboWorldModelDataBlob recordWithCorners(size_t corners) {
    ls::NimboWorldModelDataBlob blob;
    blob.boundingBoxCorners.resize(corners);
    for (size_t i = 0; i < corners; ++i)
        blob.boundingBoxCorners[i].x = static_cast<double>(i) + 0.5;
    return blob;
}

// Gives an empty string when the action returns normally, so a missing exception shows up as a
// mismatch with the expected message. Exceptions not derived from std::runtime_error pass through
// and fail the test.
std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Pins the order of the conversion: bins, threshold reference, pyramid levels and scale are
// written before the corner check throws, and flags only after it.
TEST(ModelDataConversion, CornerCountOtherThanFourFailsAfterTheEarlierSteps) {
    for (size_t corners : {3u, 5u}) {
        ls::NimboWorldModelDataBlob blob = recordWithCorners(corners);
        blob.viewpointBins.resize(2);
        blob.viewpointBins[1].scale = 0.5;
        blob.thresholdReference = 9;
        blob.twoPyramidLevels = 3;
        blob.modelScale = 2.5;
        // Differs from the default of 127, so the check below can tell that the flags step was not
        // reached.
        blob.flags = 5;
        CommonModelData data;
        EXPECT_EQ(messageOf([&] { convertWorldModelDataBlob(data, blob); }), "boundingBoxCorners does not have size 4");
        ASSERT_EQ(data.viewpointBins.size(), 2u);
        EXPECT_EQ(data.viewpointBins[1].scale, 0.5f);
        EXPECT_EQ(data.thresholdReference, 9);
        EXPECT_TRUE(data.twoPyramidLevels);
        EXPECT_EQ(data.modelScale, 2.5);
        EXPECT_EQ(data.flags, 127u); // later steps keep their defaults
    }
}

TEST(ModelDataConversion, CopiesAndNarrowsTheScalarFields) {
    ls::NimboWorldModelDataBlob blob = recordWithCorners(4);
    // Needs more than eight bits, so a cut to one byte would give 4 instead of 0x104.
    blob.flags = 0x104;
    blob.countParameter = 77;
    blob.databaseModel = true;
    blob.alignmentMark.present = true;
    blob.alignmentMark.value = 1.25;
    blob.fastBarrier = 31;
    blob.densityFactor = 3;
    blob.modelFlag = true;
    blob.extraPoints.resize(1);
    blob.extraPoints[0].z = -2.0;
    blob.viewpointBins.resize(1);
    blob.viewpointBins[0].neighbours = {0, 4};
    blob.viewpointBins[0].viewDirectionZ = -1.0;
    blob.viewpointBins[0].upDirectionY = 0.1;
    blob.colourVerificationTests.resize(1);
    blob.colourVerificationTests[0].colourClass = -1;
    // Does not fit the eight bits that are kept: 300 - 256 = 44 is what arrives.
    blob.colourVerificationTests[0].threshold = 300;
    CommonModelData data;
    convertWorldModelDataBlob(data, blob);
    EXPECT_EQ(data.flags, 0x104u);
    EXPECT_EQ(data.countParameter, 77);
    EXPECT_TRUE(data.databaseModel);
    EXPECT_TRUE(data.alignmentMarkPresent);
    EXPECT_EQ(data.alignmentMarkValue, 1.25f);
    EXPECT_EQ(data.fastBarrier, 31);
    EXPECT_EQ(data.densityFactor, 3);
    EXPECT_TRUE(data.modelFlag);
    EXPECT_EQ(data.boundingBoxCorners[3][0], 3.5f);
    ASSERT_EQ(data.extraPoints.size(), 1u);
    EXPECT_EQ(data.extraPoints[0][2], -2.0f);
    EXPECT_EQ(data.viewpointBins[0].neighbours, (std::vector<int32_t>{0, 4}));
    EXPECT_EQ(data.viewpointBins[0].viewDirection[2], -1.0f);
    EXPECT_EQ(data.viewpointBins[0].upDirection[1], 0.1f);
    EXPECT_EQ(data.colourTests[0].colourClass, -1);
    EXPECT_EQ(data.colourTests[0].threshold, 44);
}

// The same test set is placed in the different record forms, so each case shows which form is
// chosen and that its content is unpacked alike. Per-environment tests win over white background
// tests, and those win over the oldest form.
TEST(ModelDataConversion, PixelTestsComeFromTheNewestFormPresent) {
    ls::NimboVerificationTests tests;
    tests.combinationProgram = "\x01\x02";
    tests.resultCount = 4;
    // One point takes 12 bytes; the thirteenth does not make up another point and is dropped.
    tests.points = floats({1, 2, 3}) + "x";                            // 13 bytes
    // An oriented point is seven floats, 28 bytes: position, normal and visibility limit. The last
    // two bytes are left over.
    tests.orientedPoints = floats({1, 2, 3, 0, 0, 1, 0.5f}) + "xy";    // 30 bytes
    // Three bytes make one pixel test, so seven give two tests and a dropped byte. The second test
    // is made of 4, 5 and 6, hence firstPoint 4 and offset 6 below.
    tests.pixelTests = std::string("\x01\x02\x03\x04\x05\x06\x07", 7); // 7 bytes
    // Only the low byte survives: 0x102 becomes 2.
    tests.firstPixelTestResult = 0x102;
    tests.testParameter = 5;
    tests.enabled = false;

    struct Case {
        const char* name;
        bool perEnvironment, white, oldest;
        size_t environments;
        bool oldStyle;
        const char* message;
    };
    const Case cases[] = {
        {"per environment wins", true, true, true, 1, false, nullptr},
        {"white background next", false, true, true, 2, false,
         "0 pixel tests trained with transparent pixels set to white; may cause false negatives "
         "if detecting transparent images on non-white backgrounds"},
        {"oldest last", false, false, true, 1, true,
         "0 old style pixel tests; may cause false negatives if detecting at a much smaller "
         "scale than the training image"},
        {"none", false, false, false, 0, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ls::NimboWorldModelDataBlob blob = recordWithCorners(4);
        if (c.perEnvironment) {
            blob.objectEnvironmentVerificationTests.resize(1);
            blob.objectEnvironmentVerificationTests[0].tests = tests;
            blob.objectEnvironmentVerificationTests[0].shadeTests = {tests, tests};
        }
        if (c.white)
            blob.whiteBackgroundVerificationTests = {tests, tests};
        if (c.oldest)
            blob.verificationTests = tests;
        else
            blob.verificationTests.points = tests.points; // points alone make no tests
        // Created anew for each case, so warnings from one case cannot be counted in the next.
        LogCapture log;
        CommonModelData data;
        convertWorldModelDataBlob(data, blob);
        ASSERT_EQ(data.objectEnvironmentTests.size(), c.environments);
        if (c.message)
            EXPECT_EQ(log.messages, std::vector<std::string>{c.message});
        else
            EXPECT_TRUE(log.messages.empty());
        // Without an environment there is no first element to look at.
        if (c.environments == 0)
            continue;
        const ObjectEnvironmentTests& environment = data.objectEnvironmentTests[0];
        EXPECT_EQ(environment.oldStyle, c.oldStyle);
        // Shade tests exist only in the per-environment form; the two older forms leave the list
        // empty.
        EXPECT_EQ(environment.shadeTests.size(), c.perEnvironment ? 2u : 0u);
        const VerificationTests& converted = environment.tests;
        EXPECT_EQ(converted.resultCount, 4);
        ASSERT_EQ(converted.points.size(), 1u);
        EXPECT_EQ(converted.points[0][1], 2.0f);
        ASSERT_EQ(converted.orientedPoints.size(), 1u);
        EXPECT_EQ(converted.orientedPoints[0].normal[2], 1.0f);
        EXPECT_EQ(converted.orientedPoints[0].visibilityLimit, 0.5f);
        ASSERT_EQ(converted.pixelTests.size(), 2u);
        EXPECT_EQ(converted.pixelTests[1].firstPoint, 4);
        EXPECT_EQ(converted.pixelTests[1].offset, 6);
        EXPECT_EQ(converted.firstPixelTestResult, 2);
        EXPECT_EQ(converted.combinationProgram.size(), 2u);
        EXPECT_EQ(converted.testParameter, 5);
        EXPECT_FALSE(converted.enabled);
    }
}

// An empty combination program means there are no tests, so the result count of 4 and the valid
// point are dropped, while the parameter is still copied.
TEST(ModelDataConversion, ATestSetWithoutProgramKeepsOnlyItsParameterAndFlag) {
    ls::NimboVerificationTests tests;
    tests.resultCount = 4;
    tests.points = floats({1, 2, 3});
    tests.testParameter = 9;
    VerificationTests converted;
    convertVerificationTests(converted, tests);
    EXPECT_EQ(converted.resultCount, 0);
    EXPECT_TRUE(converted.points.empty());
    EXPECT_EQ(converted.testParameter, 9);
    EXPECT_TRUE(converted.enabled);
}

TEST(ModelDataConversion, WatermarkNeedsThreeBinariesOfExactly800Bytes) {
    ls::NimboWatermarkingTest watermark;
    watermark.positions = std::string(800, '\0');
    watermark.bits = std::string(800, '\0');
    // 796 bytes are still a whole number of four-byte values, 199 of them, yet one short field
    // leaves all three outputs empty.
    watermark.factors = std::string(796, '\0');
    WatermarkData data;
    convertWatermarkingTest(data, watermark);
    EXPECT_TRUE(data.bits.empty() && data.factors.empty() && data.positions.empty());

    watermark.factors = std::string(800, '\0');
    // Byte 4 is the lowest byte of value 1, as the values are little-endian.
    watermark.bits[4] = 1;
    // Byte 799 is the highest byte of value 199, so it sets the sign bit.
    watermark.positions[799] = '\x80';
    convertWatermarkingTest(data, watermark);
    ASSERT_EQ(data.bits.size(), 200u);
    EXPECT_EQ(data.bits[1], 1);
    EXPECT_EQ(data.positions[199], static_cast<int32_t>(0x80000000u));
    EXPECT_EQ(data.factors.size(), 200u);
}

TEST(ModelDataConversion, VerificationImagesAreCheckedAgainstTheirSize) {
    ls::NimboVerificationImageData image;
    image.width = 3;
    image.height = 2;
    image.image = "abcdef";
    // A region height of zero means no small verification image, even though the six image bytes
    // match 3 x 2. The alpha image does not depend on it.
    image.regionHeight = 0;
    image.alphaChannelImage = "ABCDEF";
    VerificationImageData data;
    convertVerificationImageData(data, image);
    EXPECT_EQ(data.smallVerificationImage, nullptr);
    ASSERT_NE(data.alphaChannelImage, nullptr);
    EXPECT_TRUE(data.hasAlphaChannel);
    // Rows are stored without padding: row 1, column 2 is byte 1 * 3 + 2 = 5.
    EXPECT_EQ(data.alphaChannelImage->row(1)[2], 'F');

    image.regionHeight = 2;
    image.regionWidth = 3;
    image.margin = 1;
    VerificationImageData withImage;
    convertVerificationImageData(withImage, image);
    ASSERT_NE(withImage.smallVerificationImage, nullptr);
    EXPECT_EQ(withImage.smallVerificationImage->row(1)[0], 'd');
    EXPECT_EQ(withImage.margin, 1);

    struct Case {
        int16_t width, height;
        const char* alpha;
    };
    // One byte too few; two negative sides whose product, 6, equals the byte count and must still
    // be refused; and a byte where a size of zero allows none.
    const Case bad[] = {{3, 2, "ABCDE"}, {-3, -2, "ABCDEF"}, {0, 0, "A"}};
    for (const Case& c : bad) {
        ls::NimboVerificationImageData broken;
        broken.width = c.width;
        broken.height = c.height;
        broken.alphaChannelImage = c.alpha;
        VerificationImageData out;
        EXPECT_EQ(messageOf([&] { convertVerificationImageData(out, broken); }),
                  "Image data does not have the expected length");
    }
}

TEST(ModelDataConversion, OldThresholdsWarnAndTheCurrentOnesAreUsed) {
    ls::NimboWorldModelDataBlob blob = recordWithCorners(4);
    // Old records alone give no threshold data, only the message.
    blob.oldThresholdData.resize(2);
    LogCapture log;
    CommonModelData data;
    convertWorldModelDataBlob(data, blob);
    EXPECT_TRUE(data.threshData.empty());
    EXPECT_EQ(log.messages,
              std::vector<std::string>{"3 old variablethresholding data; fixed threshold will be used instead"});

    // The old records stay in the blob, so this shows that they do not keep the current ones from
    // being used.
    blob.thresholdData.resize(1);
    blob.thresholdData[0].threshold6 = -0.5;
    blob.thresholdData[0].threshold2 = 1.0 / 3.0;
    CommonModelData both;
    convertWorldModelDataBlob(both, blob);
    ASSERT_EQ(both.threshData.size(), 1u);
    EXPECT_EQ(both.threshData[0].threshold6, -0.5f);
    // A third has no exact binary form, so the expected value is narrowed from double in the same
    // way.
    EXPECT_EQ(both.threshData[0].threshold2, static_cast<float>(1.0 / 3.0));
}

} // namespace
} // namespace orvanta::vision::tracking
