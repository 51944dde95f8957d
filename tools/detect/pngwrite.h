#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumora::tools {

// Rows-packed 8-bit grey (channels 1) or RGB (channels 3) pixels as PNG bytes.
std::vector<uint8_t> encodePng(unsigned width, unsigned height, unsigned channels, const std::vector<uint8_t>& pixels);

// Encodes and writes the PNG whole or not at all (see writeOutputFile);
// throws "cannot write PATH: REASON".
void writePng(const std::string& path, unsigned width, unsigned height, unsigned channels,
              const std::vector<uint8_t>& pixels);

} // namespace lumora::tools
