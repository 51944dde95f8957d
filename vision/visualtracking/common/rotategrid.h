#pragma once

// Rotated sampling grids of the point descriptors: fixed-point bilinear
// samples (1/128 pixel) on a grid turned to the key point's orientation.

#include <cstdint>

namespace orvanta::vision::tracking {

// Bilinear samples of an 8 x 8 grid in 1/128-pixel fixed point, starting at
// (x0, y0) relative to corner's top-left, group steps (stepX, stepY), lane
// steps (-stepY, stepX). Lane k of a group uses lane index lArr[k].
template <bool Bilinear, int Lanes>
void rotateGrid8(const uint8_t* corner, int rowStride, int stepX, int stepY, unsigned x0, unsigned y0, uint8_t out[64]);

// Samples the 8 x 8 grid of spacing sampleSpacing (1 or 2) pixels, scaled by
// scale, around pixel, turned by angle radians; out in sample order.
void rotateGrid(const uint8_t* pixel, int rowStride, float angle, int sampleSpacing, float scale, uint8_t out[64]);

} // namespace orvanta::vision::tracking
