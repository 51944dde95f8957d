#pragma once

// Conversions between pixel formats. Each writes every pixel of a destination
// of the source's size; destination strides may be negative (bottom-up rows).
// In-place conversion is allowed only between equal pixel sizes and strides.

#include <cstdint>

#include "vision/imageprocess/imagetypes.h"

namespace orvanta::imageprocessing {

void copyImage1to8bpp(const MutableViewF<0>& dst, const ViewF<0>& src);
void copyImageToGreyscale8(const MutableViewF<0>& dst, const ViewF<0>& src);
void copyImageToRGB(const MutableViewF<0>& dst, const ViewF<0>& src);
void copyImageToBGR(const MutableViewF<0>& dst, const ViewF<0>& src);
void copyImageToYCC(const MutableViewF<0>& dst, const ViewF<0>& src);
void copyImageToBGRA(const MutableViewF<0>& dst, const ViewF<0>& src);
void copyImageToRGBA(const MutableViewF<0>& dst, const ViewF<0>& src);

// YCbCr (536 or 544) into a raw buffer with its own row pitch.
void copyYCCtoRGB(uint8_t* pcRGB, int nStepOut, const ViewF<0>& src);
void copyYCCtoBGR(uint8_t* pcBGR, int nStepOut, const ViewF<0>& src);

// Row kernels over 32-bit pixels c0..c3; rowBytes is the source row length.
// Grey = (19 c0 + 183 c1 + 54 c2 + 128) >> 8.
void grey8FromBytes32(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int rowBytes, int rows);
// The same for pixels 0, 2, 4, ... of each row.
void grey8FromBytes32HalfWidth(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int rowBytes, int rows);
// c0 c1 c2 c3 -> c2 c1 c0.
void bytes24ReversedFrom32(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int rowBytes, int rows);
// c0 c1 c2 c3 -> c3 c2 c1 c0.
void bytes32Reversed(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int rowBytes, int rows);

} // namespace orvanta::imageprocessing
