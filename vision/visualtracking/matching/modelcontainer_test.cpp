/*
 * Checks the container parser against small files written out as hex, so that each byte of header,
 * table, trailer and data can be seen in the test. The table-driven test covers the limits of the
 * format; the others cover short files, the bare header and the choice of the training data entry.
 */
#include "vision/visualtracking/matching/modelcontainer.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvanta::vision::tracking {
namespace {

// Reads tokens parted by any amount of white space, which lets the cases set off table entries
// with double spaces. Reading stops at the first token that isn't hex, so a typing error shortens
// the file instead of failing here.
std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    std::istringstream in(hex);
    unsigned value = 0;
    while (in >> std::hex >> value)
        bytes.push_back(static_cast<uint8_t>(value));
    return bytes;
}

// The result holds offsets and no pointers into the bytes, so a temporary vector may be passed.
ModelContainer parse(const std::vector<uint8_t>& bytes) {
    ModelContainer container;
    container.parse(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return container;
}

// Sizes may be shorter than entries: the bad magic case expects one entry but lists no size, since
// entrySize has no meaning for an invalid container.
struct ContainerCase {
    const char* name;
    const char* hex;
    bool valid;
    std::vector<ModelContainerEntry> entries;
    std::vector<uint32_t> sizes;
};

TEST(ModelContainer, ParsesHeadersAndEntryTablesByteForByte) {
    const ContainerCase cases[] = {
        {"17 bytes are too short", "41 9E 50 48 03 00 00 00 00 00 F8 8F 00 00 00 00 00", false, {}, {}},
        {"version 2: one implicit entry from byte 8",
         "41 9E 50 48 02 00 01 00 00 01 02 03 04 05 06 07 08 09",
         true,
         {{0, 0}},
         {10}},
        {"count 0 with its trailer", "41 9E 50 48 03 00 00 00 00 00 F8 8F 00 00 00 00 00 00", true, {}, {}},
        {"offsets 0 and 0: an empty first entry",
         "41 9E 50 48 03 00 00 00 02 00  00 00 00 00 00 00  05 00 00 00 00 00  F8 8F  AA BB",
         true,
         {{0, 0}, {5, 0}},
         {0, 2}},
        {"last offset at the end of the data",
         "41 9E 50 48 04 00 00 00 01 00  00 00 06 00 00 00  F8 8F  01 02 03 04 05 06",
         true,
         {{0, 6}},
         {0}},
        {"last offset one byte beyond the data",
         "41 9E 50 48 04 00 00 00 01 00  00 00 07 00 00 00  F8 8F  01 02 03 04 05 06",
         false,
         {},
         {}},
        {"offsets out of order",
         "41 9E 50 48 03 00 00 00 02 00  00 00 02 00 00 00  00 00 01 00 00 00  F8 8F  AA BB CC",
         false,
         {},
         {}},
        {"trailer swapped", "41 9E 50 48 03 00 00 00 00 00 8F F8 00 00 00 00 00 00", false, {}, {}},
        {"negative count", "41 9E 50 48 03 00 00 00 FF FF F8 8F 00 00 00 00 00 00", false, {}, {}},
        {"table larger than the file", "41 9E 50 48 03 00 00 00 05 00 F8 8F 00 00 00 00 00 00", false, {}, {}},
        {"bad magic keeps one implicit entry",
         "41 9F 50 48 03 00 00 00 00 00 F8 8F 00 00 00 00 00 00",
         false,
         {{0, 0}},
         {}},
    };
    for (const ContainerCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ModelContainer container = parse(fromHex(c.hex));
        EXPECT_EQ(container.header.valid, c.valid);
        // The loop below indexes both lists, so a differing count has to end the test here.
        ASSERT_EQ(container.entries.size(), c.entries.size());
        for (size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(container.entries[i].type, c.entries[i].type);
            EXPECT_EQ(container.entries[i].offset, c.entries[i].offset);
        }
        for (size_t i = 0; i < c.sizes.size(); ++i)
            EXPECT_EQ(container.entrySize(i), c.sizes[i]);
    }
}

// The magic and version 3.2 in these bytes are well formed; the length alone makes parse drop them
// and report version 0.0.
TEST(ModelContainer, AFileOfSeventeenBytesOrFewerHasNoVersion) {
    const ModelContainer container = parse(fromHex("41 9E 50 48 03 00 02 00 00 00 F8 8F 00 00 00 00 00"));
    EXPECT_FALSE(container.header.valid);
    EXPECT_EQ(container.header.majorVersion, 0);
    EXPECT_EQ(container.header.minorVersion, 0);
    EXPECT_TRUE(container.entries.empty());
}

// One header object parses both inputs, which shows what a bad magic leaves behind: the second
// input names type "PH", yet "HO" from the first stays.
TEST(ModelContainer, HeaderReadsTypeAndVersions) {
    ModelFileHeader header;
    const std::vector<uint8_t> good = fromHex("41 9E 48 4F 05 00 07 01");
    header.parse(good.data());
    EXPECT_TRUE(header.valid);
    EXPECT_EQ(std::string(header.type, 2), "HO");
    EXPECT_EQ(header.majorVersion, 5);
    EXPECT_EQ(header.minorVersion, 0x107);
    const std::vector<uint8_t> bad = fromHex("42 9E 50 48 05 00 07 01");
    header.parse(bad.data());
    EXPECT_FALSE(header.valid);
    EXPECT_EQ(header.majorVersion, 0);
    EXPECT_EQ(header.minorVersion, 0);
    EXPECT_EQ(std::string(header.type, 2), "HO");
}

TEST(ModelContainer, TrainingDataIsTheLastTypeZeroEntry) {
    // entries: type 0 "ab", type 7 "c", type 0 "de"
    const std::vector<uint8_t> bytes =
        fromHex("41 9E 50 48 03 00 00 00 03 00  00 00 00 00 00 00  07 00 02 00 00 00  00 00 03 00 00 00  "
                "F8 8F  61 62 63 64 65");
    // Three entries make a 30-byte header in a 35-byte file. The last offset is 3, so its data
    // start at byte 33 and have 35 - 30 - 3 = 2 bytes, "de".
    const ModelContainer container = parse(bytes);
    ASSERT_TRUE(container.header.valid);
    EXPECT_EQ(trainingData(container, bytes.data()), "de");

    // the second type-0 entry is empty: its emptiness wins
    const std::vector<uint8_t> emptyLast =
        fromHex("41 9E 50 48 03 00 00 00 02 00  00 00 00 00 00 00  00 00 02 00 00 00  F8 8F  61 62");
    // Here the header takes 24 of 26 bytes and the last offset is 2, which leaves 26 - 24 - 2 = 0
    // bytes. The "ab" of the first entry must not come back.
    const ModelContainer second = parse(emptyLast);
    ASSERT_TRUE(second.header.valid);
    EXPECT_EQ(trainingData(second, emptyLast.data()), "");
}

} // namespace
} // namespace orvanta::vision::tracking
