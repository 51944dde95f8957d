#pragma once

// Picture files for the command-line tools.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/modelbuilder/trainer.h"

namespace lumora::tools {

// The whole file. Throws std::runtime_error("cannot open PATH"), and for a
// file above the limit of files read whole (a device such as /dev/zero too).
std::vector<uint8_t> readFileBytes(const std::string& path);

// A PNG, BMP or PNM file in 8-bit grey, rows packed. Throws as readFileBytes,
// and the decoder's error for a file it cannot read.
GreyPicture loadGreyPicture(const std::string& path);

} // namespace lumora::tools
