#pragma once

// Picture files for the command-line tools: PNG, JPEG, BMP, ICO and NetPBM.
// Errors are std::runtime_error texts of the form "cannot read PATH: REASON",
// the reason in plain words.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/modelbuilder/trainer.h"

namespace lumora::tools {

// The formats the tools read, as named in their messages and help.
inline constexpr const char* kImageFormats = "PNG, JPEG, BMP, ICO, NetPBM";

// 8-bit RGB, rows packed.
struct ColourPicture {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<uint8_t> pixels;
};

// The whole file. Throws for a file that is missing, unreadable, a folder,
// or above the limit of files read whole (a device such as /dev/zero too).
std::vector<uint8_t> readFileBytes(const std::string& path);

// The picture of the file's bytes (the path names it in errors). Throws for
// an empty file, bytes that are no image, an image format the tools do not
// read, and a damaged or oversized image.
GreyPicture decodeGreyPicture(const std::string& path, const std::vector<uint8_t>& bytes);
ColourPicture decodeColourPicture(const std::string& path, const std::vector<uint8_t>& bytes);

// readFileBytes, then decode.
GreyPicture loadGreyPicture(const std::string& path);
ColourPicture loadColourPicture(const std::string& path);

} // namespace lumora::tools
