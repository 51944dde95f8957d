#pragma once

#include <cstdint>
#include <vector>

#include "vision/imageprocess/imagetypes.h"

namespace orvanta::vision::tracking {

// Converts an 8-bit grey image, or the luma byte of a 32-bit YCbCr image, into
// one float per pixel. Other formats throw "Unsupported image format".
void imgToFloatBuff(const imageprocessing::ViewF<0>& img, float* buff);

// Reads the watermark bits back from the rectified picture (1280 x 960, other
// sizes are resized first) and passes when at most 75 of them disagree with the
// trained ones. Throws "Invalid watermark data" for lists of unequal length or
// a position outside its level's bands. An element whose normalising
// denominator is zero makes the test fail.
bool waveletWatermarkTest(const imageprocessing::ViewF<0>& image, const std::vector<int32_t>& bits,
                          const std::vector<int32_t>& factors, const std::vector<int32_t>& positions);

} // namespace orvanta::vision::tracking
