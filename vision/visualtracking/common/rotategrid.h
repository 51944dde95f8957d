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

// The grids of the histogram descriptors: sample (r, c) of an N x N grid lies
// at x = x0 + c stepX - r stepY, y = y0 + c stepY + r stepX (1/128 pixel from
// corner's top-left) and is written to out[N r + c]. Offsets are formed in
// full width, so any row stride samples correctly.
void rotateGridBlocks(const uint8_t* corner, int rowStride, int stepX, int stepY, int x0, int y0, uint8_t out[256]);
void rotateGridSamples18(const uint8_t* corner, int rowStride, int stepX, int stepY, int x0, int y0, uint8_t out[324]);

// Pixels the N x N grid of rotateGridN may reach on every side of the key
// point (11 for the 16 x 16 grid at scale 1, 13 for the 18 x 18 one).
int rotateGridRadius(int n, int sampleSpacing, float scale);

// Samples the 16 x 16 grid (OSID) and the 18 x 18 grid (HOG) of spacing
// sampleSpacing (1 or 2) pixels, scaled by scale, around pixel, turned by
// angle radians; out row by row.
void rotateGrid16(const uint8_t* pixel, int rowStride, float angle, int sampleSpacing, float scale, uint8_t out[256]);
void rotateGrid18(const uint8_t* pixel, int rowStride, float angle, int sampleSpacing, float scale, uint8_t out[324]);

} // namespace orvanta::vision::tracking
