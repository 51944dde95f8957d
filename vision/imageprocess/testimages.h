#pragma once

// Test support: small images from byte lists and back.

#include <cstring>
#include <vector>

#include "vision/imageprocess/imagetypes.h"

namespace orvanta::imageprocessing::testing {

// An image with the default stride whose rows hold `packedRows` (minimum row
// size each); the padding is filled with 0xEE so that reads of it show up.
inline SharedImage<0, 0> imageFromBytes(unsigned width, unsigned height, int format,
                                        const std::vector<uint8_t>& packedRows, ImageDimensions dpi = {}) {
    SharedImage<0, 0> image(ImageDimensions{width, height, dpi.xDpi, dpi.yDpi}, format);
    std::memset(image.data(), 0xEE, size_t(image.stride()) * storageRows(height, format));
    const size_t rowBytes = size_t(minimumRowBytes(width, format));
    for (size_t y = 0; y < storageRows(height, format); ++y)
        std::memcpy(image.row(int64_t(y)), packedRows.data() + y * rowBytes, rowBytes);
    return image;
}

// The pixel bytes of every row, without padding.
inline std::vector<uint8_t> bytesOf(const ViewF<0>& view) {
    const size_t rowBytes = size_t(minimumRowBytes(view.width(), view.format()));
    std::vector<uint8_t> out;
    for (size_t y = 0; y < storageRows(view.height(), view.format()); ++y)
        out.insert(out.end(), view.row(int64_t(y)), view.row(int64_t(y)) + rowBytes);
    return out;
}

using Bytes = std::vector<uint8_t>;

} // namespace orvanta::imageprocessing::testing
