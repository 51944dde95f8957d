/*
 * Runs hand-built BMP and icon bytes through the image loader and compares the decoded pixels,
 * formats and strides, or the text of the exception. A BmpSpec describes a picture, bmpFile or
 * dibBytes turns it into bytes, and icoFile wraps such pictures in an icon directory. loadBitmap
 * and errorOf go through the loader's own choice of decoder, while a few checks call a decoder
 * directly with a MemoryReader.
 */
#include "vision/imagelibs/bitmapdecoder.h"

#include <gtest/gtest.h>

#include "vision/imageprocess/testimages.h"
#include "vision/imagelibs/testfixtures.h"

namespace orvanta::imageprocessing {
namespace {

using testing::bmpFile;
using testing::BmpSpec;
using testing::Bytes;
using testing::bytesOf;
using testing::dibBytes;
using testing::icoFile;
using Image = SharedImage<0, 0>;

// FILETYPE_NONE leaves the choice of decoder to the loader, so this helper serves icons as well as
// bitmaps. Alignment 0 leaves the rows unpadded.
Image loadBitmap(const Bytes& bytes, eLoadFormat format = LOAD_NATIVE, uint32_t alignment = 0) {
    ImageLoadOptions options;
    options.rowAlignment = alignment;
    return loadImageFromMemory(bytes.data(), unsigned(bytes.size()), options, FILETYPE_NONE, format);
}

// The text returned on success makes a wrongly accepted file show up as a failed comparison.
std::string errorOf(const Bytes& bytes, eLoadFormat format = LOAD_NATIVE) {
    try {
        loadBitmap(bytes, format);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

// Rows of a 5-pixel 24-bit picture: 15 bytes of pixels and one of padding.
Bytes rows24x5(int count) {
    Bytes rows;
    for (int r = 0; r < count; ++r) {
        // Row r holds 16 * r + 0 to 14, so a byte tells its row and column; the padding value 0xAA
        // must not turn up in an image.
        for (int i = 0; i < 15; ++i)
            rows.push_back(uint8_t(16 * r + i));
        rows.push_back(0xAA);
    }
    return rows;
}

TEST(Bitmap, TwentyFourBitRowsBottomUpAndTopDown) {
    BmpSpec spec;
    spec.width = 5;
    spec.height = 2;
    spec.rows = rows24x5(2);
    // (2835 * 254 + 5000) / 10000 gives 72 dpi, and 3780 gives 96.
    spec.xPixelsPerMetre = 2835;
    spec.yPixelsPerMetre = 3780;
    Image image = loadBitmap(bmpFile(spec));
    // 280 is 24 bits per pixel plus the BGR flag, 256. The stride of 15 shows that the file's
    // padding byte was dropped.
    EXPECT_EQ(image.format(), 280);
    EXPECT_EQ(image.stride(), 15);
    EXPECT_EQ(image.dimensions().xDpi, 72);
    EXPECT_EQ(image.dimensions().yDpi, 96);
    const Bytes file = rows24x5(2);
    const Bytes first(file.begin(), file.begin() + 15), second(file.begin() + 16, file.begin() + 31);
    Bytes expected = second; // the file's last row is the top one
    expected.insert(expected.end(), first.begin(), first.end());
    EXPECT_EQ(bytesOf(image), expected);

    // With a negative height the file's first row is the top one, so the rows keep their order.
    spec.height = -2;
    Bytes topDown = first;
    topDown.insert(topDown.end(), second.begin(), second.end());
    EXPECT_EQ(bytesOf(loadBitmap(bmpFile(spec))), topDown);

    // Converted on load; with alignment 16 the stride is padded.
    Image rgb = loadBitmap(bmpFile(spec), LOAD_RGB, 16);
    EXPECT_EQ(rgb.format(), 24);
    EXPECT_EQ(rgb.stride(), 16);
    // The file stores blue, green, red, so the third byte, red, leads the RGB pixel.
    EXPECT_EQ(rgb.row(0)[0], first[2]);
}

TEST(Bitmap, OtherDepths) {
    // 16-bit 5-5-5 words, 32-bit with a fourth byte, 4-bit palette with an odd width.
    BmpSpec s16;
    s16.width = 2;
    s16.bits = 16;
    s16.rows = {0x1F, 0x00, 0xE0, 0x7F}; // blue 31; green 31 and red 31
    // 31 << 3 is 248, or 0xF8. The 4 source bytes grow to 6 in the same row, so a wrong unpacking
    // order would spoil the second pixel.
    EXPECT_EQ(bytesOf(loadBitmap(bmpFile(s16))), (Bytes{0xF8, 0, 0, 0, 0xF8, 0xF8}));

    BmpSpec s32;
    s32.bits = 32;
    s32.rows = {1, 2, 3, 4};
    Image image32 = loadBitmap(bmpFile(s32));
    EXPECT_EQ(image32.format(), 288);
    EXPECT_EQ(bytesOf(image32), (Bytes{1, 2, 3, 4}));

    BmpSpec s4;
    s4.width = 3;
    s4.bits = 4;
    s4.palette = {{{0, 0, 0, 0}}, {{10, 20, 30, 0}}, {{40, 50, 60, 0}}};
    // The high nibble is the left pixel: 0x12 0x10 gives the indices 1, 2 and 1, with the last
    // nibble unused. Two zero bytes pad the row to 4.
    s4.rows = {0x12, 0x10, 0, 0};
    EXPECT_EQ(bytesOf(loadBitmap(bmpFile(s4))), (Bytes{10, 20, 30, 40, 50, 60, 10, 20, 30}));
    EXPECT_EQ(bytesOf(loadBitmap(bmpFile(s4), LOAD_RGB)), (Bytes{30, 20, 10, 60, 50, 40, 30, 20, 10}));

    BmpSpec os2;
    // The 12-byte header has no colour count, so all 256 entries must be present. Index 3 gives 3,
    // 3, 252 and index 250 gives 250, 250, 5.
    os2.headerSize = 12;
    os2.width = 2;
    os2.bits = 8;
    for (int i = 0; i < 256; ++i)
        os2.palette.push_back({uint8_t(i), uint8_t(i), uint8_t(255 - i), 0});
    os2.rows = {3, 250, 0, 0};
    Image fromOs2 = loadBitmap(bmpFile(os2));
    EXPECT_EQ(fromOs2.format(), 280);
    EXPECT_EQ(bytesOf(fromOs2), (Bytes{3, 3, 252, 250, 250, 5}));
}

TEST(Bitmap, PalettesBecomeTheRequestedForm) {
    BmpSpec grey;
    grey.bits = 8;
    grey.width = 2;
    for (int i = 0; i < 256; ++i)
        grey.palette.push_back({uint8_t(i), uint8_t(i), uint8_t(i), 0});
    grey.rows = {7, 200, 0, 0};
    // Entry i is the grey level i, so the native form can keep the indices as one-byte grey
    // pixels.
    Image native = loadBitmap(bmpFile(grey));
    EXPECT_EQ(native.format(), 8);
    EXPECT_EQ(bytesOf(native), (Bytes{7, 200}));
    Image rgb = loadBitmap(bmpFile(grey), LOAD_RGB);
    EXPECT_EQ(rgb.format(), 24);
    EXPECT_EQ(bytesOf(rgb), (Bytes{7, 7, 7, 200, 200, 200}));

    // 16 colours used: index 200 lies in the zero-filled part of the palette.
    BmpSpec few;
    few.bits = 8;
    few.width = 2;
    // Entries are in blue, green, red order, so these 16 are pure red.
    for (int i = 0; i < 16; ++i)
        few.palette.push_back({0, 0, 255, 0});
    few.rows = {1, 200, 0, 0};
    EXPECT_EQ(bytesOf(loadBitmap(bmpFile(few))), (Bytes{0, 0, 255, 0, 0, 0}));
    Image ycc = loadBitmap(bmpFile(few), LOAD_YCC);
    // 536 is 24 bits plus a flag of 512. Red has a luma of 0.299 * 255 = 76 and a Cb of 128 -
    // 0.169 * 255 = 85, while Cr reaches the top of the range, 255.
    EXPECT_EQ(ycc.format(), 536);
    EXPECT_EQ(bytesOf(ycc), (Bytes{76, 85, 255, 0, 0, 0}));
    EXPECT_EQ(bytesOf(loadBitmap(bmpFile(few), LOAD_GREY)), (Bytes{76, 0}));

    // 1-bit: a white-then-black palette is inverted so that 1 means white.
    BmpSpec mono;
    mono.bits = 1;
    mono.width = 10;
    // Ten pixels take 2 bytes, followed by 2 of padding. Inverted, 0xC0 becomes 0x3F and 0x40
    // becomes 0xBF, so the six unused bits flip too.
    mono.rows = {0xC0, 0x40, 0, 0};
    mono.palette = {{{255, 255, 255, 0}}, {{0, 0, 0, 0}}};
    Image inverted = loadBitmap(bmpFile(mono));
    EXPECT_EQ(inverted.format(), 1);
    EXPECT_EQ(bytesOf(inverted), (Bytes{0x3F, 0xBF}));
    mono.palette = {{{0, 0, 0, 0}}, {{255, 255, 255, 0}}};
    EXPECT_EQ(bytesOf(loadBitmap(bmpFile(mono))), (Bytes{0xC0, 0x40}));
    // Red and green are not the white and black pair, so the bits stay as stored.
    mono.palette = {{{255, 0, 0, 0}}, {{0, 255, 0, 0}}};
    EXPECT_EQ(bytesOf(loadBitmap(bmpFile(mono))), (Bytes{0xC0, 0x40}));
}

TEST(Bitmap, HeaderChecks) {
    BmpSpec ok;
    // One 24-bit pixel and a byte of padding; the cases below start from this valid picture.
    ok.rows = {1, 2, 3, 0};
    const std::string plain = "Error : imagedata";

    BmpSpec v64 = ok;
    // 36 of the 64 header bytes are parsed and 28 skipped; a wrong skip would shift the pixel.
    v64.headerSize = 64;
    EXPECT_EQ(bytesOf(loadBitmap(bmpFile(v64))), (Bytes{1, 2, 3}));

    struct Case {
        const char* what;
        BmpSpec spec;
        std::string error;
    };
    std::vector<Case> cases;
    // Applies one change to a copy of the valid picture, so the error can only come from that
    // change.
    auto with = [&](const char* what, auto change, std::string error) {
        BmpSpec s = ok;
        change(s);
        cases.push_back({what, s, error});
    };
    with(
        "gap after the palette", [](BmpSpec& s) { s.pixelDataOffset = 14 + 40 + 4; }, plain);
    with(
        "image size disagrees", [](BmpSpec& s) { s.imageSize = 8; }, plain);
    // 0 - 14 wraps to 4294967282, which cannot equal the header plus the image size.
    with(
        "declared size 0 with an image size", [](BmpSpec& s) { s.declaredFileSize = 0; }, plain);
    // A non-zero colour count is accepted only at 1, 4 and 8 bits.
    with(
        "colours used at 24 bits", [](BmpSpec& s) { s.coloursUsed = 2; }, plain);
    with(
        "2 bits", [](BmpSpec& s) { s.bits = 2; }, plain);
    with(
        "0 bits", [](BmpSpec& s) { s.bits = 0; }, plain);
    with(
        "width 0", [](BmpSpec& s) { s.width = 0; }, plain);
    with(
        "height 0", [](BmpSpec& s) { s.height = 0; }, plain);
    // From 7 up the plain message is used; 1 to 6 are reported as unsupported, like the 3 in the
    // next case.
    with(
        "compression 7", [](BmpSpec& s) { s.compression = 7; }, plain);
    with(
        "bit fields", [](BmpSpec& s) { s.bits = 16, s.compression = 3; },
        "Error : Unsupported Bitmap compression (#3) in imagedata");
    with(
        "16-byte header", [](BmpSpec& s) { s.headerSize = 16; },
        "Error : Unrecognised bitmap header (size 16) in imagedata");
    // An image size of 0 turns off the comparison with the declared size, so a later check has to
    // refuse the file.
    with(
        "truncated rows", [](BmpSpec& s) { s.height = 2, s.imageSize = 0; }, plain);
    with(
        "width overflows 32 bits", [](BmpSpec& s) { s.width = 0x7FFFFFFF, s.imageSize = 0; }, plain);
    // 2^30 entries of 4 bytes would be 4 GiB; the count itself is refused at this limit.
    with(
        "2^30 colours", [](BmpSpec& s) { s.bits = 8, s.coloursUsed = 1u << 30; }, plain);
    for (const Case& c : cases)
        EXPECT_EQ(errorOf(bmpFile(c.spec)), c.error) << c.what;

    // A declared file size of 0 wraps and passes when the image size field is 0 too.
    BmpSpec zero = ok;
    zero.declaredFileSize = 0;
    zero.imageSize = 0;
    EXPECT_EQ(bytesOf(loadBitmap(bmpFile(zero))), (Bytes{1, 2, 3}));

    // Calling the decoder directly tests its own magic check, whatever the loader would make of
    // "BX". A call with neither source must throw too.
    Bytes badMagic = bmpFile(ok, "BX");
    MemoryReader reader{badMagic.data(), badMagic.data(), badMagic.data() + badMagic.size()};
    EXPECT_THROW(readBitmapFile(nullptr, &reader, "x.bmp", ImageLoadOptions{}, LOAD_NATIVE), std::runtime_error);
    EXPECT_THROW(readBitmapFile(nullptr, nullptr, "x.bmp", ImageLoadOptions{}, LOAD_NATIVE), std::runtime_error);
    for (const char* magic : {"BA", "CI", "CP", "IC", "PT"}) {
        Bytes other = bmpFile(ok, magic);
        EXPECT_EQ(bytesOf(loadBitmap(other)), (Bytes{1, 2, 3})) << magic;
    }
}

TEST(Bitmap, OversizeHeadersAreRefusedBeforeAllocating) {
    BmpSpec huge;
    huge.width = 30000;
    huge.height = 30000; // 2.7 GB of rows declared, 4 bytes present
    huge.rows = {1, 2, 3, 0};
    huge.imageSize = 0;
    const Bytes declared = bmpFile(huge);
    testing::expectRefusedWithoutLargeAllocation([&] { loadBitmap(declared); }, "Error : imagedata");
    // Only the comparison with the bytes really left can now refuse the picture, first in memory
    // and then from a file, where the message carries the path.
    huge.declaredFileSize = 0; // the wrapped size passes the declared-size test
    const Bytes wrapped = bmpFile(huge);
    testing::expectRefusedWithoutLargeAllocation([&] { loadBitmap(wrapped); }, "Error : imagedata");
    testing::TempFile file(wrapped, ".bmp");
    testing::expectRefusedWithoutLargeAllocation(
        [&] { loadImage(file.path(), ImageLoadOptions{}, FILETYPE_NONE, LOAD_NATIVE); }, "Error : " + file.path());

    BmpSpec colours;
    colours.bits = 8;
    // One below the limit on the count, so the refusal has to come from comparing the palette size
    // with the bytes left.
    colours.coloursUsed = (1u << 30) - 1; // a 4 GiB palette declared
    colours.rows = {0, 0, 0, 0};
    const Bytes palette = bmpFile(colours);
    testing::expectRefusedWithoutLargeAllocation([&] { loadBitmap(palette); }, "Error : imagedata");
}

// Builds a picture whose colour bytes all equal the marker, so a test can tell which entry was
// decoded; the mask bytes are 0.
Bytes iconPicture(int size, uint8_t marker, uint16_t bits = 32) {
    BmpSpec s;
    s.width = size;
    s.height = 2 * size; // colour rows and mask rows
    s.bits = bits;
    s.imageSize = 0;
    // No padding is added, so size * bits / 8 must be a multiple of 4, as it is for 32 bits and
    // for 256 pixels at 24 bits.
    const size_t rowBytes = size_t(size) * bits / 8;
    s.rows.assign(rowBytes * size, marker);
    const size_t maskRow = ((size_t(size) + 7) / 8 + 3) / 4 * 4;
    s.rows.resize(s.rows.size() + maskRow * size, 0);
    Bytes dib = dibBytes(s);
    return dib;
}

TEST(Icon, TheWidestLastEntryIsDecoded) {
    // Markers 2 and 3 share the greatest width, so finding a 3 in the last byte proves that the
    // later entry won.
    const Bytes ico =
        icoFile({{16, 16, iconPicture(16, 1)}, {32, 32, iconPicture(32, 2)}, {32, 32, iconPicture(32, 3)}});
    Image image = loadBitmap(ico);
    EXPECT_EQ(image.width(), 32u);
    EXPECT_EQ(image.height(), 32u);
    EXPECT_EQ(image.format(), 288);
    EXPECT_EQ(image.row(31)[127], 3);

    // Zeros in the directory stand for 256 pixels.
    Image big = loadBitmap(icoFile({{0, 0, iconPicture(256, 9, 24)}}));
    EXPECT_EQ(big.width(), 256u);
    EXPECT_EQ(big.height(), 256u);

    // The 2 makes it a cursor. The result is 4 * 4 * 4 = 64 colour bytes without any from the
    // mask.
    testing::TempFile cursor(icoFile({{4, 4, iconPicture(4, 5)}}, 2), ".cur");
    Image fromFile = loadImage(cursor.path(), ImageLoadOptions{}, FILETYPE_NONE, LOAD_NATIVE);
    EXPECT_EQ(bytesOf(fromFile), Bytes(64, 5));
}

TEST(Icon, BadDirectoriesAndPictures) {
    // The first four bytes, read as a little-endian header size, are 0x474E5089, which is the
    // 1196314761 in the message.
    const Bytes pngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13};
    EXPECT_EQ(errorOf(icoFile({{16, 16, pngSignature}})),
              "Error : Unrecognised bitmap header (size 1196314761) in imagedata");
    EXPECT_EQ(errorOf(icoFile({{16, 8, iconPicture(16, 1)}})), "Error : imagedata"); // height disagrees
    Bytes reserved = icoFile({{4, 4, iconPicture(4, 1)}});
    reserved[3] = 1; // type 1 with a non-zero second byte: detected as nothing, refused by the decoder
    MemoryReader reader{reserved.data(), reserved.data(), reserved.data() + reserved.size()};
    EXPECT_THROW(readIconFile(nullptr, &reader, "imagedata", ImageLoadOptions{}, LOAD_NATIVE), std::runtime_error);
    Bytes farOffset = icoFile({{4, 4, iconPicture(4, 1)}});
    // The first entry starts at byte 6 and its offset field 12 bytes later, so this changes the
    // lowest byte of the offset.
    farOffset[6 + 12] = 0xFF; // offset beyond the data
    EXPECT_EQ(errorOf(farOffset), "Error : imagedata");
    EXPECT_EQ(errorOf(Bytes(reserved.begin(), reserved.begin() + 10)), "Error : imagedata");
}

} // namespace
} // namespace orvanta::imageprocessing
