#pragma once

// BMP files and icon/cursor files: uncompressed device-independent bitmaps.

#include <cstdio>
#include <string>

#include "vision/imagelibs/imageload.h"

namespace orvanta::imageprocessing {

SharedImage<0, 0> readBitmapFile(FILE* file, MemoryReader* memory, const std::string& name,
                                 const ImageLoadOptions& options, eLoadFormat format);
SharedImage<0, 0> readIconFile(FILE* file, MemoryReader* memory, const std::string& name,
                               const ImageLoadOptions& options, eLoadFormat format);

// Reads the info header (after its 4-byte size), the palette and the rows.
// A negative pixelDataOffset selects icon mode (rows followed by a mask).
void readBitmapInfo(SharedImage<0, 0>& image, void* source, ReadFunction read, uint32_t dibSize, uint32_t headerSize,
                    int32_t pixelDataOffset, const std::string& name, const ImageLoadOptions& options,
                    eLoadFormat format);

} // namespace orvanta::imageprocessing
