#pragma once

// NetPBM bitmaps, grey maps and pixel maps, plain and raw.

#include <cstdio>
#include <string>

#include "vision/imagelibs/imageload.h"

namespace orvanta::imageprocessing {

using CharFunction = int (*)(void* source); // 0..255, or -1 at the end
int getCharFromFile(void* file);
int getCharFromMemory(void* reader);

struct NetpbmNumberReader {
    void* source;
    const std::string* name;
    CharFunction getChar;
    int32_t maxValue;
};

// One plain raster sample (1 to 5 digits, at most maxValue).
int readNetpbmNumber(NetpbmNumberReader& reader);

SharedImage<0, 0> readNetpbmImage(FILE* file, MemoryReader* memory, const std::string& name,
                                  const ImageLoadOptions& options);

} // namespace orvanta::imageprocessing
