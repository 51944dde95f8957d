/*
 * Checks the NetPBM decoder on images spelled out as literal bytes, so that each expected pixel
 * can be worked out by hand from its source. Most cases go through loadNetpbm, which loads from
 * memory in native form; a few call readNetpbmImage or readNetpbmNumber directly, and others load
 * temporary files. Errors are compared by their full text, which names "imagedata" for memory and
 * the path for files.
 */
#include "vision/imagelibs/netpbmdecoder.h"

#include <gtest/gtest.h>

#include "vision/imageprocess/testimages.h"
#include "vision/imagelibs/testfixtures.h"

namespace orvanta::imageprocessing {
namespace {

using testing::Bytes;
using testing::bytesOf;
using testing::textBytes;
using Image = SharedImage<0, 0>;

// With the default FILETYPE_NONE the caller gives no hint, so the format has to be found from the
// bytes.
Image loadNetpbm(const Bytes& bytes, uint32_t alignment = 0, eFileType type = FILETYPE_NONE) {
    ImageLoadOptions options;
    options.rowAlignment = alignment;
    return loadImageFromMemory(bytes.data(), unsigned(bytes.size()), options, type, LOAD_NATIVE);
}

// The raster is kept apart from the header text because a 0 byte inside a literal would end the
// string early.
Bytes withRaster(const std::string& header, const Bytes& raster) {
    Bytes b = textBytes(header);
    b.insert(b.end(), raster.begin(), raster.end());
    return b;
}

TEST(Netpbm, RawMaps) {
    Image grey = loadNetpbm(withRaster("P5 4 2 255\n", {0, 1, 2, 3, 250, 251, 254, 255}));
    EXPECT_EQ(grey.format(), 8);
    EXPECT_EQ(grey.width(), 4u);
    EXPECT_EQ(grey.height(), 2u);
    EXPECT_EQ(bytesOf(grey), (Bytes{0, 1, 2, 3, 250, 251, 254, 255}));
    // Samples are stretched from the declared maximum to 255: 15 of 15 gives 255, and 7 of 15
    // gives 7 * 255 / 15 = 119.
    EXPECT_EQ(bytesOf(loadNetpbm(withRaster("P5 2 1 15\n", {15, 7}))), (Bytes{255, 119}));

    // A carriage return ends the comment, a tab separates numbers, and exactly one blank follows
    // the maximum; the raster starts at the very next byte.
    Image pixels = loadNetpbm(withRaster("P6\n# a comment\r1 2\t255 ", {1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(pixels.format(), 24);
    EXPECT_EQ(bytesOf(pixels), (Bytes{1, 2, 3, 4, 5, 6}));
    // The variant comes from the data, not the caller's type.
    EXPECT_EQ(loadNetpbm(withRaster("P6 1 1 255\n", {1, 2, 3}), 0, FILETYPE_PGM).format(), 24);

    // Raw bits are inverted so that 1 means white; only the row bytes are touched.
    Image bits = loadNetpbm(withRaster("P4 5 2\n", {0xF8, 0x50}), 4);
    // 0xF8 is 11111 plus three padding bits and inverts to 0x07; 0x50 inverts to 0xAF, so the
    // padding bits flip too. One row byte is padded to a stride of 4.
    EXPECT_EQ(bits.format(), 1);
    EXPECT_EQ(bits.stride(), 4);
    EXPECT_EQ(bytesOf(bits), (Bytes{0x07, 0xAF}));
}

TEST(Netpbm, PlainMaps) {
    // Scaling truncates: 32768 * 255 / 65535 is about 127.5 and yields 127, where rounding would
    // give 128.
    EXPECT_EQ(bytesOf(loadNetpbm(textBytes("P2 3 1 65535 0 65535 32768\n"))), (Bytes{0, 255, 127}));
    // 65536 is the largest maximum a plain map may declare; the error table below has 65537
    // refused.
    EXPECT_EQ(bytesOf(loadNetpbm(textBytes("P2 1 1 65536\n65536\n"))), (Bytes{255}));
    // A leading plus sign is accepted in the header and in samples. The blank after the 3 matters,
    // because a last sample without a separator is refused.
    EXPECT_EQ(bytesOf(loadNetpbm(textBytes("P3 1 1 +255 1 +2 3 "))), (Bytes{1, 2, 3}));
    Image bitmap = loadNetpbm(textBytes("P1 2 1\n0 1\n"));
    EXPECT_EQ(bitmap.format(), 1);
    EXPECT_EQ(bitmap.data()[0], 0x80); // 0 (white) sets the bit
    // A comment holding FF is skipped like any other.
    EXPECT_EQ(bytesOf(loadNetpbm(withRaster("P2 #\xFF", {0xFF, '\n', '1', ' ', '1', ' ', '9', ' ', '9', '\n'}))),
              (Bytes{255}));
}

TEST(Netpbm, SyntaxErrors) {
    const std::string plain = "Error : imagedata";
    struct Case {
        const char* what;
        Bytes data;
        std::string error;
    } cases[] = {
        {"16-bit raw samples", withRaster("P5 1 1 65535\n", {0, 0}), plain},
        {"plain maximum above 65536", textBytes("P2 1 1 65537 1 "), plain},
        {"digits without separator", textBytes("P1 2 1\n01"), plain},
        {"comment glued to a number", textBytes("P2 1 1#c\n 255 1"), plain},
        {"11-digit header number", textBytes("P2 00000000001 1 255 1"), plain},
        {"6-digit sample", textBytes("P2 1 1 255 000001"), plain},
        {"sample above the maximum", textBytes("P2 1 1 10 11"), plain},
        {"header number 0", textBytes("P2 0 1 255 "), plain},
        {"header ends the data", textBytes("P5 1 1 255"), plain},
        {"raw raster one byte short", withRaster("P6 2 1 255\n", {1, 2, 3, 4, 5}), plain},
        {"missing sample", textBytes("P2 2 1 255 4 "), plain},
        // A truncated file can cut its last sample short: "15" becomes "1".
        {"last sample without its separator", textBytes("P2 2 1 15 4 1"), plain},
        {"width overflows 32 bits", textBytes("P6 2147483647 1 255\n"), plain},
        {"too large", textBytes("P5 100000 100000 255\n"), "Error : Netbpm image too large in imagedata"},
    };
    for (const Case& c : cases) {
        try {
            loadNetpbm(c.data);
            ADD_FAILURE() << c.what;
        } catch (const std::runtime_error& e) {
            // Comparing a char pointer with a std::string compares the characters, not addresses.
            EXPECT_EQ(e.what(), c.error) << c.what;
        }
    }
    // These calls bypass the loader, so the decoder itself has to refuse the variant digit 7, and
    // then a call with neither a file nor a memory source.
    Bytes p7 = textBytes("P7 1 1 255\n");
    p7.push_back(0);
    MemoryReader reader{p7.data(), p7.data(), p7.data() + p7.size()};
    EXPECT_THROW(readNetpbmImage(nullptr, &reader, "imagedata", ImageLoadOptions{}), std::runtime_error);
    EXPECT_THROW(readNetpbmImage(nullptr, nullptr, "x.pgm", ImageLoadOptions{}), std::runtime_error);

    const std::string name = "n";
    MemoryReader samples{nullptr, nullptr, nullptr};
    const Bytes text = textBytes(" # skip\n +12 7");
    samples = {text.data(), text.data(), text.data() + text.size()};
    // The reader skips the blank and the comment, takes the plus sign, and accepts 12 because it
    // equals the maximum. The 7 that remains is the last byte.
    NetpbmNumberReader numbers{&samples, &name, getCharFromMemory, 12};
    EXPECT_EQ(readNetpbmNumber(numbers), 12);
    EXPECT_THROW(readNetpbmNumber(numbers), std::runtime_error); // ends the data: may be cut
}

// 60000 * 60000 is 3.6 billion pixels. At one byte each that still fits in 32 bits, and a packed
// bitmap needs only 7500 * 60000 = 450 million bytes, so a check for 32-bit overflow of the byte
// size would not refuse these headers.
TEST(Netpbm, OversizeHeadersAreRefusedBeforeAllocating) {
    for (const char* header :
         {"P5 60000 60000 255\n", "P2 60000 60000 255\n", "P1 60000 60000\n", "P4 60000 60000\n"}) {
        const Bytes data = withRaster(header, {1, 2, 3});
        const std::string tooLarge = "Error : Netbpm image too large in ";
        testing::expectRefusedWithoutLargeAllocation([&] { loadNetpbm(data); }, tooLarge + "imagedata");
        testing::TempFile file(data, ".pnm");
        testing::expectRefusedWithoutLargeAllocation(
            [&] { loadImage(file.path(), ImageLoadOptions{}, FILETYPE_NONE, LOAD_NATIVE); }, tooLarge + file.path());
    }
}

TEST(Netpbm, ReadsFromFiles) {
    testing::TempFile plain(textBytes("P3\n2 1\n255\n1 2 3 4 5 6\n"), ".ppm");
    EXPECT_EQ(bytesOf(loadImage(plain.path(), ImageLoadOptions{}, FILETYPE_NONE, LOAD_NATIVE)),
              (Bytes{1, 2, 3, 4, 5, 6}));
    testing::TempFile raw(withRaster("P5 2 2 3\n", {0, 1, 2, 3}), ".pgm");
    // With a maximum of 3, each step is worth 255 / 3 = 85.
    EXPECT_EQ(bytesOf(loadImage(raw.path(), ImageLoadOptions{}, FILETYPE_NONE, LOAD_NATIVE)), (Bytes{0, 85, 170, 255}));
}

} // namespace
} // namespace orvanta::imageprocessing
