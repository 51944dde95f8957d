#pragma once

// Rotation by multiples of 90 degrees.

#include <cstdint>

#include "vision/imageprocess/imagetypes.h"

namespace orvanta::imageprocessing {

// A new rotated image (default stride); 1-bit sources give 8-bit results.
// Throws std::invalid_argument unless angle is a multiple of 90.
SharedImage<0, 0> makeRotatedImage(const ViewF<0>& image, int angle);

// Rotates by 90, 180 or 270 degrees into a caller's buffer.
void copyRotatedImage(uint8_t* dstData, int dstStride, const ViewF<0>& source, int angle);
void rotateImage1To8(uint8_t* dstData, int dstStride, const ViewF<0>& source, int angle);

} // namespace orvanta::imageprocessing
