#pragma once

// Image files: type detection from the first bytes, loading from a file or a
// memory buffer, and conversion of the decoded picture to a requested format.
// Failures throw std::runtime_error whose text starts "Error : ".

#include <cstdint>
#include <cstdio>
#include <string>

#include "vision/imageprocess/imagetypes.h"

namespace orvanta::imageprocessing {

enum eFileType : int {
    FILETYPE_NONE = 0,
    FILETYPE_TIFF = 3,
    FILETYPE_JPEG = 4,
    FILETYPE_GIF = 5,
    FILETYPE_PNG = 6,
    FILETYPE_BMP = 7,
    FILETYPE_PBM = 8,
    FILETYPE_PGM = 9,
    FILETYPE_PPM = 10,
    FILETYPE_ICO = 11,
    FILETYPE_JP2 = 12,
    FILETYPE_PDF = 13,
    FILETYPE_XML = 19,
};

// The pixel format the caller wants; any other value keeps the decoded format.
enum eLoadFormat : int {
    LOAD_NATIVE = 0,
    LOAD_GREY = 1,
    LOAD_RGB = 2,
    LOAD_YCC = 3,
    LOAD_BGR = 4,
};

using ImageMessageCallback = void (*)(void* context, const char* message);

struct ImageLoadOptions {
    ImageMessageCallback messageCallback = nullptr; // PNG errors and warnings
    void* callbackContext = nullptr;
    uint32_t rowAlignment = 0; // 0: rows unpadded; else strides are multiples of it
    uint8_t reserved0 = 0;
    uint8_t reserved1 = 1;
};

// A byte source over a caller's buffer.
struct MemoryReader {
    const uint8_t* start;
    const uint8_t* cursor;
    const uint8_t* end;
};

// Block readers: true when exactly `count` bytes were delivered. The memory
// reader moves nothing when fewer remain.
using ReadFunction = bool (*)(void* source, void* dst, int32_t count);
bool readFromFile(void* file, void* dst, int32_t count);
bool readFromMemory(void* reader, void* dst, int32_t count);

eFileType detectFileType(const uint8_t* data, unsigned length);

SharedImage<0, 0> loadImage(const std::string& fileName, const ImageLoadOptions& options, eFileType type,
                            eLoadFormat format);
SharedImage<0, 0> loadImageFromMemory(const uint8_t* data, unsigned length, const ImageLoadOptions& options,
                                      eFileType type, eLoadFormat format);

// Replaces the image by one in the requested format when it differs.
void convertLoadedImage(SharedImage<0, 0>& image, eLoadFormat format, uint32_t rowAlignment);

} // namespace orvanta::imageprocessing
