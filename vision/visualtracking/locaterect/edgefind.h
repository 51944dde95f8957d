#pragma once

// Edge finding for rectangle location: per pixel a horizontal (X) and a
// vertical (Y) gradient strength, kept only where it is a local maximum
// across the edge and at least 16.

#include <cstdint>

#include "vision/imageprocess/imagetypes.h"

namespace orvanta::vision::tracking {

// Pixels of this frame on each side of an edge image are always zero.
constexpr int EDGE_DETECTION_BORDER = 11;

// Caller-owned output: two bytes per pixel, the X edge (change along the row)
// then the Y edge (change along the column).
struct EdgeImage {
    int width = 0;
    int height = 0;
    int stride = 0;          // bytes per row, a multiple of 4, at least 2 * width
    uint8_t* data = nullptr; // 4-byte aligned
};

// Whether calcXYedges accepts the source: 1, 3 or 4 bytes per pixel and more
// than 2 * EDGE_DETECTION_BORDER pixels in each direction.
bool edgeSourceSupported(const imageprocessing::ViewF<0>& image);

// Fills the edge image (of the source's size) from a grey or colour source.
// Returns false, leaving the edge image untouched, for a source that
// edgeSourceSupported refuses.
bool calcXYedges(const imageprocessing::ViewF<0>& image, EdgeImage& edge);

// The grey path (16 pixels a step) and its scalar twin; both expect a cleared
// edge image and give identical results. On a tie between neighbours across
// the edge the first (left, upper) one is kept.
void calcXYEdgesFast(const imageprocessing::ViewF<0>& image, EdgeImage& edge);
void calcXYEdgesScalar(const imageprocessing::ViewF<0>& image, EdgeImage& edge);

// Suppresses non-maxima in place over the interior rows from rowOutStart (the
// pixel at column EDGE_DETECTION_BORDER of the first interior row) to rowOutEnd
// (the same pixel one row past the last interior row). A value survives when
// it is at least 16, at least its right (lower) neighbour and greater than
// its left (upper) neighbour, so a plateau keeps its first pixel.
void getPeaks(uint8_t* rowOutStart, uint8_t* rowOutEnd, const EdgeImage& edge);

} // namespace orvanta::vision::tracking
