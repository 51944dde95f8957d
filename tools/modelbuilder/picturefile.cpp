#include "tools/modelbuilder/picturefile.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "vision/imagelibs/imageload.h"

namespace lumora::tools {

namespace ip = orvanta::imageprocessing;

std::vector<uint8_t> readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

GreyPicture loadGreyPicture(const std::string& path) {
    const std::vector<uint8_t> bytes = readFileBytes(path);
    // The decoder recognises the file type from the first bytes.
    const ip::SharedImage<0, 0> image = ip::loadImageFromMemory(
        bytes.data(), static_cast<unsigned>(bytes.size()), ip::ImageLoadOptions{}, ip::FILETYPE_NONE, ip::LOAD_GREY);
    GreyPicture picture;
    picture.width = image.width();
    picture.height = image.height();
    picture.pixels.resize(size_t(picture.width) * picture.height);
    for (unsigned y = 0; y < picture.height; ++y)
        std::memcpy(picture.pixels.data() + size_t(y) * picture.width, image.row(y), picture.width);
    return picture;
}

} // namespace lumora::tools
