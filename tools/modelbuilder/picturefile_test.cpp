/*
 * Checks the reading of picture files against inputs whose content is known to the byte. The file
 * tests write small files into the test's temporary directory and load them by path, then compare
 * either the pixels or the start of the error text. The JPEG test encodes its input in memory with
 * libjpeg and hands the bytes straight to the two decoders, so its path argument serves only as a
 * name.
 */
#include "tools/modelbuilder/picturefile.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

namespace lumora::tools {
namespace {

// Writes the bytes as they are, embedded zeros included, since the length comes from the string.
// The stream is a temporary that closes at the end of its statement, so the file is complete
// before the path is returned.
std::string writeTemporary(const std::string& name, const std::string& bytes) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(PictureFile, DecodesToPackedGreyRows) {
    // 3 x 2 binary PGM: the decoder's rows are padded, the picture's are not.
    const std::string path =
        writeTemporary("picturefile-3x2.pgm", std::string("P5\n3 2\n255\n") + "\x01\x02\x03\x04\x05\x06");
    const GreyPicture picture = loadGreyPicture(path);
    EXPECT_EQ(picture.width, 3u);
    EXPECT_EQ(picture.height, 2u);
    EXPECT_EQ(picture.pixels, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    // Header of 3 + 4 + 4 bytes, then 6 pixels: 17.
    EXPECT_EQ(readFileBytes(path).size(), 17u);
}

// Each failure names the file and says why in plain words.
TEST(PictureFile, FailuresNameTheFileAndTheReason) {
    const std::string dir = ::testing::TempDir();
    struct Case {
        const char* name;
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {"missing", dir + "picturefile-missing.png", "no such file"},
        {"folder", dir, "a folder, not a file"},
        {"empty", writeTemporary("picturefile-empty.png", ""), "empty file"},
        {"text", writeTemporary("picturefile-text.png", "not an image\n"),
         "not an image (the formats read are PNG, JPEG, BMP, ICO, NetPBM)"},
        {"GIF", writeTemporary("picturefile.gif", "GIF89a\x01\x00\x01\x00"),
         "a GIF image, not a supported image format (PNG, JPEG, BMP, ICO, NetPBM)"},
        {"cut JPEG", writeTemporary("picturefile-cut.jpg", std::string("\xff\xd8\xff\xe0\x00\x10JFIF", 10)),
         "damaged JPEG image ("},
        {"cut PNG", writeTemporary("picturefile-cut.png", std::string("\x89PNG\r\n\x1a\n\x00\x00", 10)),
         "damaged PNG image ("},
    };
    for (const Case& c : cases) {
        try {
            loadGreyPicture(c.path);
            ADD_FAILURE() << c.name << ": must throw";
        } catch (const std::runtime_error& e) {
            // rfind limited to position 0 gives 0 only when the text starts with the expected
            // words, so the damaged cases can leave open the detail that follows the bracket.
            EXPECT_EQ(std::string(e.what()).rfind("cannot read " + c.path + ": " + c.reason, 0), 0u)
                << c.name << ": " << e.what();
        }
    }
}

// A colour JPEG (encoded here: 16 x 8, left half red, right half blue)
// decodes in colour with its colours, and in grey with the luminance of each.
TEST(PictureFile, DecodesJpegInGreyAndColour) {
    // Green stays at the vector's initial zero.
    std::vector<uint8_t> rgb(16 * 8 * 3);
    for (size_t p = 0; p < 16 * 8; ++p) {
        const bool left = p % 16 < 8;
        rgb[3 * p] = left ? 220 : 20;
        rgb[3 * p + 2] = left ? 20 : 220;
    }
    jpeg_compress_struct info;
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    // A null buffer makes libjpeg allocate one, which the caller must release with free.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = 16;
    info.image_height = 8;
    info.input_components = 3;
    // jpeg_set_defaults derives its settings from the input colour space, so that must be set
    // first.
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 100, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < 8) {
        JSAMPROW row = rgb.data() + size_t(info.next_scanline) * 16 * 3;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    const std::vector<uint8_t> jpeg(buffer, buffer + size);
    jpeg_destroy_compress(&info);
    std::free(buffer);

    const ColourPicture colour = decodeColourPicture("two.jpg", jpeg);
    ASSERT_EQ(colour.width, 16u);
    ASSERT_EQ(colour.height, 8u);
    // Row 4, columns 2 and 13: well away from the colour edge at column 8, where compression
    // blends the halves.
    const uint8_t* red = &colour.pixels[(4 * 16 + 2) * 3];
    const uint8_t* blue = &colour.pixels[(4 * 16 + 13) * 3];
    EXPECT_NEAR(red[0], 220, 12);
    EXPECT_NEAR(red[2], 20, 12);
    EXPECT_NEAR(blue[0], 20, 12);
    EXPECT_NEAR(blue[2], 220, 12);
    // About 68 is expected in the red half and 31 in the blue, further apart than the two
    // tolerances together.
    const GreyPicture grey = decodeGreyPicture("two.jpg", jpeg);
    ASSERT_EQ(grey.width, 16u);
    // Luminance: 0.299 R + 0.587 G + 0.114 B.
    EXPECT_NEAR(grey.at(2, 4), 0.299 * 220 + 0.114 * 20, 12);
    EXPECT_NEAR(grey.at(13, 4), 0.299 * 20 + 0.114 * 220, 12);
}

} // namespace
} // namespace lumora::tools
