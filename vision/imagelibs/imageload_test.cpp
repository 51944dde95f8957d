/*
 * Checks type detection, loading from files and memory, and the final conversion, partly with
 * small pictures built in the tests. Error texts are compared in full, because a refusal by the
 * size limit and one for missing data share an exception type. loadError loads named files in
 * their decoded format, while loadGrey loads buffers with detection and conversion to grey.
 */
#include "vision/imagelibs/imageload.h"

#include <gtest/gtest.h>

#include "vision/imageprocess/testimages.h"
#include "vision/imagelibs/inputlimits.h"
#include "vision/imagelibs/testfixtures.h"

namespace orvanta::imageprocessing {
namespace {

using testing::Bytes;
using testing::bytesOf;
using testing::textBytes;
using Image = SharedImage<0, 0>;

TEST(FileType, DetectedFromTheFirstBytes) {
    // Near misses stand beside the real signatures: three bytes are below the minimum of four, and
    // the longer JP2 and XML rows that expect FILETYPE_NONE lack just their last byte.
    struct Case {
        Bytes head;
        eFileType type;
    } cases[] = {
        {{0x4D, 0x4D, 0x00}, FILETYPE_NONE},
        {{0x4D, 0x4D, 0x00, 0x2A}, FILETYPE_TIFF},
        {{0x49, 0x49, 0x2A, 0x00}, FILETYPE_TIFF},
        {{0xFF, 0xD8, 0xFF, 0x00}, FILETYPE_JPEG},
        {{0xFF, 0xD8, 0x00, 0x00}, FILETYPE_NONE},
        {textBytes("GIF89a"), FILETYPE_GIF},
        {{0x89, 'P', 'N', 'G'}, FILETYPE_PNG},
        {textBytes("BMxx"), FILETYPE_BMP},
        {textBytes("PT.."), FILETYPE_BMP},
        {textBytes("P1 2"), FILETYPE_PBM},
        {textBytes("P4 2"), FILETYPE_PBM},
        {textBytes("P5 2"), FILETYPE_PGM},
        {textBytes("P3 2"), FILETYPE_PPM},
        {textBytes("P7 2"), FILETYPE_NONE},
        {textBytes("P0 2"), FILETYPE_NONE},
        {{0, 0, 1, 0}, FILETYPE_ICO},
        {{0, 0, 2, 0}, FILETYPE_ICO},
        {{0, 0, 0, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A}, FILETYPE_JP2},
        {{0, 0, 0, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87}, FILETYPE_NONE},
        {{0xFF, 0x4F, 0xFF, 0x51}, FILETYPE_JP2},
        {textBytes("%PDF-1.4"), FILETYPE_PDF},
        {textBytes("<?xml version="), FILETYPE_XML},
        {textBytes("<?xml version"), FILETYPE_NONE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detectFileType(c.head.data(), unsigned(c.head.size())), c.type)
            << std::string(c.head.begin(), c.head.end());
}

// The text "no error" equals no expected message, so a load that wrongly succeeds shows up in the
// comparison.
std::string loadError(const std::string& path, eFileType type) {
    try {
        loadImage(path, ImageLoadOptions{}, type, LOAD_NATIVE);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

TEST(Loading, RefusedFilesNameThemselves) {
    // The first three have signatures that detection recognises but decode has no case for; the
    // empty file fails earlier, when no head byte can be read.
    testing::TempFile jpeg({0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10}, ".jpg");
    testing::TempFile gif(textBytes("GIF89a...."), ".gif");
    testing::TempFile tiff({0x49, 0x49, 0x2A, 0x00, 8, 0, 0, 0}, ".tif");
    testing::TempFile empty({}, ".png");
    const Bytes png = testing::encodePng(testing::PngSpec{});
    testing::TempFile pngFile(png, ".png");
    for (const testing::TempFile* f : {&jpeg, &gif, &tiff, &empty})
        EXPECT_EQ(loadError(f->path(), FILETYPE_NONE), "Error : " + f->path());
    const std::string missing = ::testing::TempDir() + "no_such_image.png";
    EXPECT_EQ(loadError(missing, FILETYPE_NONE), "Error : " + missing);
    // A given type is used without looking at the bytes.
    EXPECT_EQ(loadError(pngFile.path(), FILETYPE_BMP), "Error : " + pngFile.path());
    // 12 passes the range check in loadImage, so the file is opened and decode refuses it; 40 is
    // stopped before opening. The message is the same.
    EXPECT_EQ(loadError(pngFile.path(), FILETYPE_JP2), "Error : " + pngFile.path());
    EXPECT_EQ(loadError(pngFile.path(), eFileType(40)), "Error : " + pngFile.path());
    EXPECT_EQ(loadError(missing, eFileType(13)), "Error : " + missing);
    EXPECT_EQ(loadImage(pngFile.path(), ImageLoadOptions{}, FILETYPE_PNG, LOAD_NATIVE).format(), 8);

    // No signature matches this text. A buffer has no path, hence the fixed name imagedata in the
    // message.
    const Bytes junk = textBytes("hello world");
    try {
        loadImageFromMemory(junk.data(), unsigned(junk.size()), ImageLoadOptions{}, FILETYPE_NONE, LOAD_NATIVE);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error : imagedata");
    }
    // The bytes would load as PNG, but the given type rules out detection, and JPEG has no
    // decoder.
    try {
        loadImageFromMemory(png.data(), unsigned(png.size()), ImageLoadOptions{}, FILETYPE_JPEG, LOAD_NATIVE);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error : imagedata");
    }
}

TEST(Loading, FinalConversion) {
    // 8-bit grey asked for as grey: the decoded image is returned as it is.
    Image grey = testing::imageFromBytes(5, 1, 8, {1, 2, 3, 4, 5});
    // An unchanged data pointer shows that no new image was made, which equal pixels alone would
    // not.
    const uint8_t* before = grey.data();
    convertLoadedImage(grey, LOAD_GREY, 0);
    EXPECT_EQ(grey.data(), before);

    // Five RGB pixels fill 15 bytes, so the stride becomes 16, while the comparison covers the 15
    // pixel bytes only. The 72 dpi survive because the new image is created from the old
    // dimensions.
    Image rgba = testing::imageFromBytes(5, 1, 32, Bytes(20, 100), ImageDimensions{0, 0, 72, 72});
    convertLoadedImage(rgba, LOAD_RGB, 16);
    EXPECT_EQ(rgba.format(), 24);
    EXPECT_EQ(rgba.stride(), 16);
    EXPECT_EQ(rgba.dimensions().xDpi, 72);
    EXPECT_EQ(bytesOf(rgba), Bytes(15, 100));

    // With alignment 0 a converted row is exactly 1 or 3 bytes, whereas LOAD_RGB, LOAD_NATIVE and
    // the unknown value 7 leave the source and its stride of 16 alone.
    struct Case {
        eLoadFormat format;
        int result;
        int stride; // 16: the source kept as it is
        Bytes pixels;
    } cases[] = {
        {LOAD_GREY, 8, 1, {76}},         {LOAD_RGB, 24, 16, {255, 0, 0}},    {LOAD_YCC, 536, 3, {76, 85, 255}},
        {LOAD_BGR, 280, 3, {0, 0, 255}}, {LOAD_NATIVE, 24, 16, {255, 0, 0}}, {eLoadFormat(7), 24, 16, {255, 0, 0}},
    };
    for (const Case& c : cases) {
        Image red = testing::imageFromBytes(1, 1, 24, {255, 0, 0});
        convertLoadedImage(red, c.format, 0);
        EXPECT_EQ(red.format(), c.result) << c.format;
        EXPECT_EQ(red.stride(), c.stride) << c.format;
        EXPECT_EQ(bytesOf(red), c.pixels) << c.format;
    }

    // Runs the whole path: P6 is detected, 15 raster bytes become five RGB pixels, and the five
    // grey bytes are padded to a stride of 16.
    testing::TempFile ppm(textBytes("P6 5 1 255\n" + std::string(15, 'x')), ".ppm");
    ImageLoadOptions aligned;
    aligned.rowAlignment = 16;
    Image loaded = loadImage(ppm.path(), aligned, FILETYPE_NONE, LOAD_GREY);
    EXPECT_EQ(loaded.format(), 8);
    EXPECT_EQ(loaded.stride(), 16);
}

// Files found by fuzzing the tools: truncated files that used to load as good
// and images whose declared size alone asks for gigabytes. Each is refused
// with the decoder's error, the large ones before anything is allocated.
Image loadGrey(const Bytes& bytes) {
    return loadImageFromMemory(bytes.data(), unsigned(bytes.size()), ImageLoadOptions{}, FILETYPE_NONE, LOAD_GREY);
}

TEST(Loading, HostileFilesAreRefused) {
    // 20000 x 20000 is 400,000,000 pixels against a limit of 67,108,864, so the declared size is
    // already enough to refuse it.
    struct Case {
        const char* file;
        const char* why;
    } cases[] = {
        {"testdata/icon-without-mask.ico", "the icon's AND mask is cut off"},
        {"testdata/plain-pgm-cut.pgm", "the last sample 15 is cut to 1"},
        {"testdata/bomb64k.png.gz", "65535 x 65535 grey from a 4 MB file"},
        {"testdata/bomb20k.png.gz", "20000 x 20000 grey"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const Bytes bytes = testing::readTestData(c.file);
        testing::expectRefusedWithoutLargeAllocation([&] { loadGrey(bytes); }, "Error : imagedata");
    }
}

TEST(Loading, AnIconIsWholeOnlyWithItsWholeMask) {
    // The 64 x 64 icon of the fuzzing finding with its 512 mask bytes added.
    Bytes whole = testing::readTestData("testdata/icon-without-mask.ico");
    const size_t cut = whole.size();
    // A mask row of 64 pixels at one bit each is 8 bytes, and there are 64 rows.
    whole.resize(cut + 64 * 8, 0);
    EXPECT_EQ(loadGrey(whole).width(), 64u);
    // Tries each length from no mask at all to one byte short of it, 512 in total.
    for (size_t size = cut; size < whole.size(); ++size) {
        const Bytes truncated(whole.begin(), whole.begin() + long(size));
        EXPECT_THROW(loadGrey(truncated), std::runtime_error) << size;
    }
}

TEST(Loading, ThePixelLimitIsCheckedBeforeTheRaster) {
    // 8192 x 8192 is at the limit: refused only for its missing raster.
    EXPECT_EQ(inputlimits::kMaxImagePixels, 8192u * 8192u);
    const auto failure = [](const char* header) {
        try {
            loadGrey(textBytes(header));
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        // Empty when nothing was thrown, which matches neither expected text.
        return std::string();
    };
    // The size passes, then 67,108,864 raster bytes are needed and none remain, which gives the
    // plain message. One column more makes 67,117,056 pixels and meets the limit first.
    EXPECT_EQ(failure("P5 8192 8192 255\n"), "Error : imagedata");
    EXPECT_EQ(failure("P5 8193 8192 255\n"), "Error : Netbpm image too large in imagedata");
    EXPECT_EQ(failure("P2 1 67108865 255\n"), "Error : Netbpm image too large in imagedata");
}

} // namespace
} // namespace orvanta::imageprocessing
