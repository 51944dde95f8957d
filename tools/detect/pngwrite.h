#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumora::tools {

// Writes rows-packed 8-bit grey (channels 1) or RGB (channels 3) pixels as a
// PNG file; false when the file cannot be written.
bool writePng(const std::string& path, unsigned width, unsigned height, unsigned channels,
              const std::vector<uint8_t>& pixels);

} // namespace lumora::tools
