#include "tools/modelbuilder/picturefile.h"

#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace lumora::tools {
namespace {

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
    EXPECT_EQ(readFileBytes(path).size(), 17u);
}

TEST(PictureFile, MissingAndUnreadableFilesThrow) {
    const std::string missing = ::testing::TempDir() + "picturefile-missing.png";
    try {
        loadGreyPicture(missing);
        FAIL() << "a missing file must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot open " + missing);
    }
    EXPECT_ANY_THROW(loadGreyPicture(writeTemporary("picturefile-broken.png", "not an image\n")));
}

} // namespace
} // namespace lumora::tools
