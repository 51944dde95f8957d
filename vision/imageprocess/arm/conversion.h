#pragma once

// Camera frames: bi-planar 4:2:0 YCbCr (a luma plane and a half-height plane
// of Cb, Cr pairs, both with row pitch srcStride) to RGB or RGBA. Width must
// be a multiple of 32 and height even.

#include <cstdint>

namespace orvanta::imageprocessing {

void convertYccIphoneFormatToRgb(uint8_t* dst, int dstStride, const uint8_t* yPlane, const uint8_t* cbcrPlane,
                                 int imgWidth, int imgHeight, int srcStride);
void convertYccIphoneFormatToRgba(uint8_t* dst, int dstStride, const uint8_t* yPlane, const uint8_t* cbcrPlane,
                                  int imgWidth, int imgHeight, int srcStride);

} // namespace orvanta::imageprocessing
