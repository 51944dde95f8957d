/*
 * Compares the encoders' output with bytes written out by hand, so that a change of field order,
 * width or byte order fails here. The values are chosen to make each byte's origin visible, and
 * hex renders both sides as text that is easy to compare.
 */
#include "tools/modelbuilder/modelfile.h"

#include <sstream>

#include <gtest/gtest.h>

namespace lumora::tools {
namespace {

std::string hex(const std::string& bytes) {
    std::ostringstream out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        static const char digits[] = "0123456789ABCDEF";
        // Without the cast, a byte above 7F could be negative and index outside digits.
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (i)
            out << ' ';
        out << digits[c >> 4] << digits[c & 15];
    }
    return out.str();
}

TEST(ModelFile, FeatureRecordLayoutIsPinned) {
    HIPFeatureRecord record;
    // Eight different bytes show the order within a word; setting the last band shows where the
    // descriptor ends.
    record.descriptor.bands[0] = 0x0807060504030201ull;
    record.descriptor.bands[4] = 0x8000000000000001ull;
    record.x = 1;
    record.y = -2;
    record.z = 0x0300;
    record.orientationCode = 0x4000;
    record.indexKey = 8191;
    EXPECT_EQ(hex(encodeFeatureRecord(record)),
              "01 02 03 04 05 06 07 08 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
              "00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 80 "
              "01 00 FE FF 00 03 00 40 FF 1F");
}

TEST(ModelFile, ContainerLayoutIsPinned) {
    // The second offset is 2, the length of "ab".
    const std::vector<uint8_t> bytes = buildModelContainer("PH", 5, 2, {{0, "ab"}, {7, "c"}});
    EXPECT_EQ(hex(std::string(bytes.begin(), bytes.end())),
              "41 9E 50 48 05 00 02 00 02 00 00 00 00 00 00 00 07 00 02 00 00 00 F8 8F 61 62 63");
}

TEST(ModelFile, OrientationCodesWrapToOneTurn) {
    EXPECT_EQ(orientationCode(0.0f), 0);
    EXPECT_EQ(orientationCode(1.5707963f), 16384);
    // Negative angles land in the upper half: 65536 - 16384 = 49152.
    EXPECT_EQ(orientationCode(-1.5707963f), 49152);
    EXPECT_EQ(orientationCode(-3.1415926f), 32768);
    EXPECT_EQ(orientationCode(6.2831853f), 0);
}

TEST(ModelFile, TrainingRecordStartsWithItsViewpointBins) {
    lumora_serialization::NimboWorldModelDataBlob record;
    record.viewpointBins.resize(1);
    const std::string bytes = serializeTrainingRecord(record);
    // field 1, list of one struct
    EXPECT_EQ(hex(bytes.substr(0, 8)), "0F 00 01 0C 00 00 00 01");
    // A Thrift struct ends with a zero stop byte.
    EXPECT_EQ(static_cast<unsigned char>(bytes.back()), 0u);
}

} // namespace
} // namespace lumora::tools
