#pragma once

// Scaling by factors or to a size, and integral reductions.

#include "vision/imageprocess/imagetypes.h"

namespace orvanta::imageprocessing {

enum { SCALE_NEAREST = 0, SCALE_BILINEAR = 1, SCALE_AREA = 2, SCALE_AREA_OR_BILINEAR = 3 };

// Errors are std::invalid_argument; output sizes that do not fit 32 bits raise
// boost::numeric::bad_numeric_cast.
SharedImage<0, 0> scaleImage(const ViewF<0>& image, double xFactor, double yFactor, int mode);
SharedImage<0, 0> resizeImage(const ViewF<0>& image, unsigned width, unsigned height, int mode);
SharedImage<0, 0> scaleImageBilinear(const ViewF<0>& image, double xFactor, double yFactor);

// Reductions by an integer factor: every factor-th pixel, or the truncated
// mean of each factor x factor block (1-bit sources give 8-bit results).
SharedImage<0, 0> downsampleImage(const ViewF<0>& imageIn, int factor);
SharedImage<0, 0> downsizeImage(const ViewF<0>& imageIn, int factor);

} // namespace orvanta::imageprocessing
