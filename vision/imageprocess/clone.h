#pragma once

// Deep copies of pixels: clones, sub-image copies, copying into an image at an
// offset and filling.

#include <cstdint>

#include "vision/imageprocess/imagetypes.h"

namespace orvanta::imageprocessing {

// A new image with the default stride holding a copy of the view's pixels.
SharedImage<0, 0> cloneImage(const ViewF<0>& view);
// A new image whose rows are packed (stride = minimum row size).
SharedImage<0, 0> cloneImage(const SharedImage<0, 0>& image);

// Copy of a rectangle; throws std::invalid_argument for planar sources and
// rectangles outside the image.
SharedImage<0, 0> cloneSubImage(const ViewF<0>& image, ImageRect bounds);
SharedImage<0, 0> cloneSubImageMonoInternal(const ViewF<0>& image, ImageRect bounds);

// Copies src into dst with its top-left pixel at (dstx, dsty).
void copyPixels(const MutableViewF<0>& dst, int dstx, int dsty, const ViewF<0>& src);

// Sets every byte of every row's pixel part.
void fillImage(const MutableViewF<0>& image, uint8_t value);

} // namespace orvanta::imageprocessing
