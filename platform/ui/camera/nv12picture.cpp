#include "platform/ui/camera/nv12picture.h"

#include <cstddef>
#include <cstring>

#include "vision/imageprocess/arm/conversion.h"

namespace platform::ui {

void convertNv12ToPicturePixels(std::uint8_t* dst, const std::uint8_t* luma, const std::uint8_t* chroma, int width,
                                int height, int srcStride) {
    orvanta::imageprocessing::convertYccIphoneFormatToRgb(dst, 3 * width, luma, chroma, width, height, srcStride);
    // Backwards, so that no packed pixel is overwritten before it is read. Four pixels a step while their packed
    // bytes end before the first written byte; the last few (low addresses) one at a time.
    std::ptrdiff_t i = std::ptrdiff_t(width) * height - 1;
    for (; i >= 0; --i) {
        const std::uint8_t* in = dst + 3 * i;
        std::uint8_t* out = dst + 4 * i;
        const std::uint8_t r = in[0], g = in[1], b = in[2];
        out[0] = b;
        out[1] = g;
        out[2] = r;
        out[3] = 255;
    }
}

} // namespace platform::ui
