/*
 * Rotates images by quarter turns, visiting source pixels in order and writing each to its
 * computed destination. makeRotatedImage normalises the angle, allocates the result and calls
 * copyRotatedImage, which hands 1-bit sources to rotateImage1To8. Callers of the copying functions
 * supply a buffer already sized for the turned image.
 */
#include "vision/imageprocess/rotate.h"

#include <cstring>
#include <stdexcept>

#include "vision/imageprocess/clone.h"

namespace orvanta::imageprocessing {

namespace {

// Destination column and row of source pixel (x, y).
inline void rotatedPosition(int angle, unsigned w, unsigned h, unsigned x, unsigned y, unsigned& dx, unsigned& dy) {
    // Quarter turns run counter-clockwise: with w = 4 and angle 90, the top-left pixel (0, 0)
    // lands at column 0, row 3, the bottom left.
    switch (angle) {
    case 90:
        dx = y;
        dy = w - 1 - x;
        break;
    case 180:
        dx = w - 1 - x;
        dy = h - 1 - y;
        break;
    default: // 270
        dx = h - 1 - y;
        dy = x;
        break;
    }
}

} // namespace

SharedImage<0, 0> makeRotatedImage(const ViewF<0>& image, int angle) {
    if (angle % 90 != 0)
        throw std::invalid_argument("Rotation only supported for multiples of 90 degrees");
    angle %= 360;
    // The remainder keeps the sign of the dividend, so -90 becomes 270 here.
    if (angle < 0)
        angle += 360;
    // Handled first because copyRotatedImage rejects 0.
    if (angle == 0)
        return cloneImage(image);
    ImageDimensions d = image.dimensions();
    // Quarter turns swap the resolutions along with the sides.
    if (angle != 180)
        d = ImageDimensions{d.height, d.width, d.yDpi, d.xDpi};
    SharedImage<0, 0> out(d, image.format() == 1 ? 8 : image.format());
    copyRotatedImage(out.data(), out.stride(), image, angle);
    return out;
}

void copyRotatedImage(uint8_t* dstData, int dstStride, const ViewF<0>& source, int angle) {
    if (angle != 90 && angle != 180 && angle != 270)
        throw std::invalid_argument("Rotation only supported for 90, 180 or 270 degrees");
    if (source.format() == 1) {
        rotateImage1To8(dstData, dstStride, source, angle);
        return;
    }
    const unsigned w = source.width();
    const unsigned h = source.height();
    const size_t bpp = size_t(source.bytespp());
    for (unsigned y = 0; y < h; ++y) {
        const uint8_t* in = source.row(y);
        for (unsigned x = 0; x < w; ++x) {
            unsigned dx, dy;
            rotatedPosition(angle, w, h, x, y, dx, dy);
            std::memcpy(dstData + int64_t(dy) * dstStride + dx * bpp, in + x * bpp, bpp);
        }
    }
}

void rotateImage1To8(uint8_t* dstData, int dstStride, const ViewF<0>& source, int angle) {
    if (angle != 90 && angle != 180 && angle != 270) {
        assert(false);
        return;
    }
    const unsigned w = source.width();
    const unsigned h = source.height();
    for (unsigned y = 0; y < h; ++y) {
        const uint8_t* in = source.row(y);
        for (unsigned x = 0; x < w; ++x) {
            unsigned dx, dy;
            rotatedPosition(angle, w, h, x, y, dx, dy);
            // The leftmost pixel is the top bit: x = 10 reads byte 1 with mask 0x20.
            dstData[int64_t(dy) * dstStride + dx] = (in[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
        }
    }
}

} // namespace orvanta::imageprocessing
