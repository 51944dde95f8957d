/*
 * Tests the PNG decoder on files encoded in memory from a PngSpec, and on damaged copies of them.
 * The decode helper calls readPngImage directly, which exposes result codes, bit depths and
 * messages that the general loaders turn into images or exceptions; some tests use those loaders
 * to check that translation. Cases cover the layout for each colour type, exact pixel values,
 * interlacing, resolution, and refusal of bad or oversize data.
 */
#include "vision/imagelibs/pngdecoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>

#include "vision/imageprocess/testimages.h"
#include "vision/imagelibs/testfixtures.h"

namespace orvanta::imageprocessing {
namespace {

using testing::Bytes;
using testing::bytesOf;
using testing::encodePng;
using testing::PngSpec;
using Image = SharedImage<0, 0>;

// Passed as the callback context, so collect can be a plain function and still reach the list.
// Texts are copied into strings and outlive the call that reported them.
struct Messages {
    std::vector<std::string> texts;
    static void collect(void* context, const char* message) {
        static_cast<Messages*>(context)->texts.push_back(message);
    }
};

// readPngImage on bytes in memory; the decoded buffer is adopted by an image.
struct Decoded {
    int result;
    // Zeroed because readPngImage fills it only on success. Once the image has adopted the block,
    // its data pointer is valid only as long as the image is.
    PngImageData data{};
    Image image;
    Messages messages;
};

Decoded decode(const Bytes& bytes, eLoadFormat format = LOAD_NATIVE, uint32_t alignment = 0) {
    Decoded d;
    MemoryReader reader{bytes.data(), bytes.data(), bytes.data() + bytes.size()};
    // The address of d.messages is used only during this call, so returning d afterwards leaves no
    // dangling context.
    d.result = readPngImage(nullptr, &reader, d.data, format, Messages::collect, &d.messages, alignment);
    if (d.result == PNG_RESULT_OK)
        d.image = makeImageFromPng(d.data);
    return d;
}

// Rows are packed as PNG stores them: the default four pixels take one byte at 1 or 2 bits, two at
// 4 bits and eight at 16 bits.
PngSpec grey(int bitDepth, Bytes rows, uint32_t width = 4) {
    PngSpec s;
    s.width = width;
    s.bitDepth = bitDepth;
    s.rows = std::move(rows);
    return s;
}

TEST(Png, LayoutsByColourTypeAndRequest) {
    PngSpec greyTrns = grey(8, {1, 2, 3, 4});
    // The last field is the grey value, so the pixel 2 becomes transparent; for RGB below, the
    // three middle fields hold the colour.
    greyTrns.trnsColour = png_color_16{0, 0, 0, 0, 2};
    PngSpec greyAlpha = grey(8, Bytes(8, 7));
    greyAlpha.colourType = PNG_COLOR_TYPE_GRAY_ALPHA;
    PngSpec palette;
    palette.colourType = PNG_COLOR_TYPE_PALETTE;
    palette.palette = {{1, 2, 3}, {4, 5, 6}};
    palette.rows = {1};
    PngSpec paletteTrns = palette;
    // Covers the first palette entry only; PNG treats entries beyond the list as opaque.
    paletteTrns.paletteAlpha = {9};
    PngSpec rgb;
    rgb.colourType = PNG_COLOR_TYPE_RGB;
    rgb.rows = {1, 2, 3};
    PngSpec rgbTrns = rgb;
    rgbTrns.trnsColour = png_color_16{0, 1, 2, 3, 0};
    PngSpec rgba;
    rgba.colourType = PNG_COLOR_TYPE_RGB_ALPHA;
    rgba.rows = {1, 2, 3, 4};

    struct Case {
        const char* what;
        PngSpec spec;
        // Expected depths for LOAD_GREY, for LOAD_RGB, and for both LOAD_NATIVE and LOAD_YCC.
        // Palette and colour sources show the same depth in all three, because the decoder lets
        // the request change grey sources only.
        uint32_t greyBits, rgbBits, otherBits;
    } cases[] = {
        {"grey 1", grey(1, {0xA0}), 8, 24, 1},
        {"grey 2", grey(2, {0x1B}), 8, 24, 8},
        {"grey 4", grey(4, {0x12, 0x34}), 8, 24, 8},
        {"grey 8", grey(8, {1, 2, 3, 4}), 8, 24, 8},
        {"grey 16", grey(16, Bytes(8, 1)), 8, 24, 8},
        {"grey tRNS", greyTrns, 8, 32, 32},
        {"grey alpha", greyAlpha, 8, 32, 32},
        {"palette", palette, 24, 24, 24},
        {"palette tRNS", paletteTrns, 32, 32, 32},
        {"rgb", rgb, 24, 24, 24},
        {"rgb tRNS", rgbTrns, 32, 32, 32},
        {"rgba", rgba, 32, 32, 32},
    };
    for (const Case& c : cases) {
        const Bytes png = encodePng(c.spec);
        EXPECT_EQ(decode(png, LOAD_GREY).data.bitsPerPixel, c.greyBits) << c.what;
        EXPECT_EQ(decode(png, LOAD_RGB).data.bitsPerPixel, c.rgbBits) << c.what;
        EXPECT_EQ(decode(png, LOAD_NATIVE).data.bitsPerPixel, c.otherBits) << c.what;
        EXPECT_EQ(decode(png, LOAD_YCC).data.bitsPerPixel, c.otherBits) << c.what;
    }
}

TEST(Png, PixelValuesAfterTheTransformations) {
    // 1-bit grey stays packed (1 = white) unless grey is asked for.
    Decoded mono = decode(encodePng(grey(1, {0xA0}, 3)));
    EXPECT_EQ(mono.image.format(), 1);
    // Only the top three bits are pixels; the mask ignores the padding in the rest of the byte.
    EXPECT_EQ(mono.image.data()[0] & 0xE0, 0xA0);
    EXPECT_EQ(bytesOf(decode(encodePng(grey(1, {0xA0}, 3)), LOAD_GREY).image), (Bytes{255, 0, 255}));
    // 0x1B is 00 01 10 11, and each 2-bit step widens to 85.
    EXPECT_EQ(bytesOf(decode(encodePng(grey(2, {0x1B}))).image), (Bytes{0, 85, 170, 255}));
    EXPECT_EQ(bytesOf(decode(encodePng(grey(8, {9, 8}, 2)), LOAD_RGB).image), (Bytes{9, 9, 9, 8, 8, 8}));

    PngSpec rgba16;
    rgba16.colourType = PNG_COLOR_TYPE_RGB_ALPHA;
    rgba16.bitDepth = 16;
    rgba16.rows = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    Decoded deep = decode(encodePng(rgba16));
    EXPECT_EQ(deep.image.format(), 32);
    // One byte per 16-bit sample survives, the high one: 0x12 from 0x1234, 0x56 from 0x5678.
    EXPECT_EQ(bytesOf(deep.image), (Bytes{0x12, 0x56, 0x9A, 0xDE}));

    PngSpec rgbTrns;
    rgbTrns.colourType = PNG_COLOR_TYPE_RGB;
    rgbTrns.width = 2;
    rgbTrns.rows = {1, 2, 3, 4, 5, 6};
    rgbTrns.trnsColour = png_color_16{0, 1, 2, 3, 0};
    Decoded keyed = decode(encodePng(rgbTrns));
    EXPECT_EQ(keyed.image.stride(), 8);
    // The pixel equal to the transparent colour 1, 2, 3 gets alpha 0 and the other 255. Two pixels
    // of four bytes make the stride of 8.
    EXPECT_EQ(bytesOf(keyed.image), (Bytes{1, 2, 3, 0, 4, 5, 6, 255}));

    PngSpec palette;
    palette.colourType = PNG_COLOR_TYPE_PALETTE;
    palette.width = 3;
    palette.palette = {{10, 20, 30}, {40, 50, 60}};
    palette.paletteAlpha = {128};
    palette.rows = {1, 0, 1};
    // Index 0 takes its alpha of 128 from the list, while index 1 has no entry there and comes out
    // as 255.
    EXPECT_EQ(bytesOf(decode(encodePng(palette)).image), (Bytes{40, 50, 60, 255, 10, 20, 30, 128, 40, 50, 60, 255}));

    PngSpec greyAlpha = grey(8, {7, 0, 9, 255}, 2);
    greyAlpha.colourType = PNG_COLOR_TYPE_GRAY_ALPHA;
    // Alpha is dropped, not blended: the 7 with alpha 0 stays 7.
    EXPECT_EQ(bytesOf(decode(encodePng(greyAlpha), LOAD_GREY).image), (Bytes{7, 9}));
}

TEST(Png, InterlacedImagesAreDeinterlaced) {
    PngSpec spec;
    spec.colourType = PNG_COLOR_TYPE_RGB;
    spec.width = 9;
    spec.height = 7;
    // The 189 values all differ, since 7 is odd and i stays below 256, so a misplaced byte cannot
    // go unnoticed.
    for (int i = 0; i < 9 * 7 * 3; ++i)
        spec.rows.push_back(uint8_t(i * 7));
    const Bytes plain = bytesOf(decode(encodePng(spec)).image);
    spec.interlace = true;
    EXPECT_EQ(bytesOf(decode(encodePng(spec)).image), plain);
    // Ties the plain result to the source bytes; without this, both decodes could be wrong in the
    // same way and still agree.
    EXPECT_EQ(plain, spec.rows);
}

TEST(Png, ResolutionAndRowAlignment) {
    PngSpec spec;
    spec.colourType = PNG_COLOR_TYPE_RGB;
    spec.width = 3;
    spec.rows = Bytes(9, 1);
    // 2835 pixels per metre is 72.009 per inch, which rounds to 72. The 9-byte row is padded to
    // the requested 16.
    spec.pixelsPerMetre = std::make_pair(2835u, 2835u);
    Decoded d = decode(encodePng(spec), LOAD_NATIVE, 16);
    EXPECT_EQ(d.image.dimensions().xDpi, 72);
    EXPECT_EQ(d.image.dimensions().yDpi, 72);
    EXPECT_EQ(d.image.stride(), 16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d.image.data()) % 16, 0u);
    // 10 pixels per metre rounds to 0 per inch, and one unusable axis clears the other as well.
    spec.pixelsPerMetre = std::make_pair(2835u, 10u);
    Decoded coarse = decode(encodePng(spec));
    EXPECT_EQ(coarse.image.dimensions().xDpi, 0);
    EXPECT_EQ(coarse.image.dimensions().yDpi, 0);
    EXPECT_EQ(coarse.image.stride(), 9);
}

// A valid PNG whose header declares another size (CRC recomputed).
Bytes withDeclaredSize(Bytes png, uint32_t width, uint32_t height) {
    // Width and height are big-endian at bytes 16 and 20, after the 8-byte signature and the
    // length and type of the header chunk.
    for (int i = 0; i < 4; ++i) {
        png[16 + i] = uint8_t(width >> (24 - 8 * i));
        png[20 + i] = uint8_t(height >> (24 - 8 * i));
    }
    // The CRC covers the type and the 13 data bytes, 17 from byte 12 on, and is stored at byte 29.
    // Without the new value libpng would stop at the mismatch, before the size checks.
    const uint32_t crc = uint32_t(crc32(0, png.data() + 12, 17));
    for (int i = 0; i < 4; ++i)
        png[29 + i] = uint8_t(crc >> (24 - 8 * i));
    return png;
}

TEST(Png, BadDataFailsWithResultCodesAndMessages) {
    const Bytes good = encodePng(grey(8, {1, 2, 3, 4}));
    // The last 20 bytes are the 12-byte end chunk plus the tail of the image data, so reading runs
    // out in the middle of the rows.
    Decoded cut = decode(Bytes(good.begin(), good.end() - 20));
    EXPECT_EQ(cut.result, PNG_RESULT_LIBPNG_ERROR);
    EXPECT_EQ(cut.messages.texts, (std::vector<std::string>{"Read past end of buffer"}));

    Bytes corrupt = good;
    // Bytes 29 to 32 hold the stored CRC, so the flip damages the checksum and leaves the size
    // fields intact.
    corrupt[30] ^= 0xFF; // inside the header chunk: its CRC no longer matches
    Decoded bad = decode(corrupt);
    EXPECT_EQ(bad.result, PNG_RESULT_LIBPNG_ERROR);
    EXPECT_FALSE(bad.messages.texts.empty());

    PngImageData unused;
    EXPECT_EQ(readPngImage(nullptr, nullptr, unused, LOAD_NATIVE, nullptr, nullptr, 0), PNG_RESULT_NO_SOURCE);

    // Rows wider than 32 bits in all, and rows that the data could never hold.
    for (auto size : {std::make_pair(100000u, 100000u), std::make_pair(30000u, 30000u)}) {
        // 100000 squared exceeds 32 bits. 30000 squared fits, but 30001 * 30000 / 1032 asks for
        // over 872000 bytes of data, far more than this small file has.
        Decoded large = decode(withDeclaredSize(good, size.first, size.second));
        EXPECT_EQ(large.result, PNG_RESULT_NO_MEMORY) << size.first;
        EXPECT_EQ(large.messages.texts, (std::vector<std::string>{"PNG image too large"}));
    }
    const Bytes declared = withDeclaredSize(encodePng(grey(8, Bytes(64 * 4, 0), 64)), 60000, 60000);
    testing::expectRefusedWithoutLargeAllocation(
        [&] {
            loadImageFromMemory(declared.data(), unsigned(declared.size()), ImageLoadOptions{}, FILETYPE_NONE,
                                LOAD_NATIVE);
        },
        "Error : imagedata");

    Messages seen;
    ImageLoadOptions options;
    options.messageCallback = Messages::collect;
    options.callbackContext = &seen;
    try {
        const Bytes truncated(good.begin(), good.end() - 20);
        loadImageFromMemory(truncated.data(), unsigned(truncated.size()), options, FILETYPE_NONE, LOAD_NATIVE);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error : imagedata");
    }
    // The exception carries just the general text; the cause reaches the caller through the
    // callback alone.
    EXPECT_EQ(seen.texts, (std::vector<std::string>{"Read past end of buffer"}));
}

// Inserts a chunk after the header chunk.
Bytes withChunk(Bytes png, const char type[4], const Bytes& data) {
    Bytes chunk;
    for (int i = 0; i < 4; ++i)
        chunk.push_back(uint8_t(data.size() >> (24 - 8 * i)));
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    // Starts at offset 4 because the CRC covers type and data but not the length field.
    const uint32_t crc = uint32_t(crc32(0, chunk.data() + 4, uInt(4 + data.size())));
    for (int i = 0; i < 4; ++i)
        chunk.push_back(uint8_t(crc >> (24 - 8 * i)));
    // 33 is the end of the header chunk: 8 signature bytes, 4 length, 4 type, 13 data and 4 CRC.
    png.insert(png.begin() + 33, chunk.begin(), chunk.end());
    return png;
}

TEST(Png, WarningsReachTheCallbackAndDecodingGoesOn) {
    // A resolution chunk of the wrong length is a recoverable fault.
    Decoded d = decode(withChunk(encodePng(grey(8, {1, 2, 3, 4})), "pHYs", {0, 0, 1}));
    // The faulty chunk costs one message and leaves the pixels untouched, whereas the damaged
    // header CRC above ends decoding.
    EXPECT_EQ(d.result, PNG_RESULT_OK);
    EXPECT_EQ(bytesOf(d.image), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(d.messages.texts.size(), 1u);
}

TEST(Png, LoadsFromAFile) {
    PngSpec spec;
    spec.colourType = PNG_COLOR_TYPE_RGB;
    spec.width = 2;
    spec.rows = {1, 2, 3, 4, 5, 6};
    testing::TempFile file(encodePng(spec), ".png");
    Image image = loadImage(file.path(), ImageLoadOptions{}, FILETYPE_NONE, LOAD_BGR);
    // The decoder itself delivers R, G, B, so the swapped bytes and format 280 show that loadImage
    // converts afterwards.
    EXPECT_EQ(image.format(), 280);
    EXPECT_EQ(bytesOf(image), (Bytes{3, 2, 1, 6, 5, 4}));
    Image grey = loadImage(file.path(), ImageLoadOptions{}, FILETYPE_PNG, LOAD_GREY);
    // Here too the reduction happens after decoding, as readPngImage leaves RGB data at 24 bits
    // for LOAD_GREY.
    EXPECT_EQ(grey.format(), 8);
}

} // namespace
} // namespace orvanta::imageprocessing
