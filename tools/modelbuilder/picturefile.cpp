#include "tools/modelbuilder/picturefile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "vision/imagelibs/imageload.h"
#include "vision/imagelibs/inputlimits.h"

namespace lumora::tools {

namespace ip = orvanta::imageprocessing;

std::vector<uint8_t> readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    constexpr size_t kLimit = orvanta::inputlimits::kMaxFileBytes;
    constexpr size_t kBlock = size_t(1) << 20;
    const auto tooLarge = [&] {
        return std::runtime_error(path + " is larger than " + std::to_string(kLimit >> 20) + " MB");
    };
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && uint64_t(status.st_size) > kLimit)
        throw tooLarge();
    // Read in blocks up to one block past the limit: devices and pipes tell
    // no size, and a file can grow while it is read.
    std::vector<uint8_t> bytes;
    while (in) {
        if (bytes.size() > kLimit)
            throw tooLarge();
        const size_t have = bytes.size();
        // Grown by doubling, but never past one byte over the limit.
        if (have + kBlock > bytes.capacity())
            bytes.reserve(std::min(std::max(2 * bytes.capacity(), have + kBlock), kLimit + kBlock));
        bytes.resize(have + kBlock);
        in.read(reinterpret_cast<char*>(bytes.data() + have), static_cast<std::streamsize>(kBlock));
        bytes.resize(have + static_cast<size_t>(in.gcount()));
    }
    if (in.bad())
        throw std::runtime_error("cannot read " + path);
    return bytes;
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
