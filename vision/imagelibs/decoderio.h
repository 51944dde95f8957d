#pragma once

// Helpers shared by the image-file decoders (not part of the public interface).

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "vision/imagelibs/imageload.h"
#include "vision/imagelibs/inputlimits.h"

namespace orvanta::imageprocessing::decoder {

[[noreturn]] inline void fail(const std::string& name) { throw std::runtime_error("Error : " + name); }

// Bytes left between the source's position and its end; 0 when a file's size
// cannot be found (such a source is never trusted with a large allocation).
uint64_t remainingBytes(FILE* file, const MemoryReader* memory);

// Skips count bytes; false when the source cannot move that far.
bool skipBytes(FILE* file, MemoryReader* memory, uint64_t count);

// rowBytes rounded up to a multiple of alignment (when not 0).
inline uint64_t alignRow(uint64_t rowBytes, uint32_t alignment) {
    if (alignment == 0)
        return rowBytes;
    return (rowBytes + alignment - 1) - ((rowBytes + alignment - 1) % alignment);
}

// True when stride * height does not fit 32 bits (the decoders' size limit).
inline bool exceeds32Bits(uint64_t stride, uint64_t height) {
    return stride == 0 || height == 0 || ((0xFFFFFFFFull / stride) / height) == 0;
}

// True when a declared size is above the pixel limit of every decoder
// (width and height are below 2^32, so the product cannot wrap).
inline bool exceedsPixelLimit(uint64_t width, uint64_t height) { return width * height > inputlimits::kMaxImagePixels; }

} // namespace orvanta::imageprocessing::decoder
