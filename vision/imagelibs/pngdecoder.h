#pragma once

// PNG files through libpng.

#include <cstdint>
#include <cstdio>

#include "vision/imagelibs/imageload.h"

namespace orvanta::imageprocessing {

// Filled only on success; data is a 16-byte aligned block of stride * height
// bytes whose ownership passes to makeImageFromPng.
struct PngImageData {
    uint8_t* data;
    uint32_t stride;
    uint32_t width;
    uint32_t height;
    uint32_t bitsPerPixel; // 1, 8, 24 (R, G, B) or 32 (R, G, B, A)
    int32_t xDpi;
    int32_t yDpi;
};

// Result codes of readPngImage.
enum {
    PNG_RESULT_OK = 0,
    PNG_RESULT_NO_MEMORY = 2,     // structures, buffers, or the image is too large
    PNG_RESULT_BAD_LAYOUT = 3,    // transformed pixels are not 1, 8, 24 or 32 bits
    PNG_RESULT_LIBPNG_ERROR = 12, // bad or truncated data
    PNG_RESULT_NO_SOURCE = 18,    // no source, or an empty image
};

// Never throws for bad data; causes reach the callback only.
int readPngImage(FILE* file, MemoryReader* memory, PngImageData& out, eLoadFormat format, ImageMessageCallback callback,
                 void* callbackContext, uint32_t rowAlignment);

SharedImage<0, 0> makeImageFromPng(const PngImageData& png);

} // namespace orvanta::imageprocessing
