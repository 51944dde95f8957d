#include "platform/ui/camera/nv12picture.h"

#include <cairo.h>

#include <cstddef>
#include <cstring>

#include "vision/imageprocess/arm/conversion.h"

namespace platform::ui {

void convertNv12ToPicturePixels(std::uint8_t* dst, const std::uint8_t* luma, const std::uint8_t* chroma, int width,
                                int height, int srcStride) {
    orvanta::imageprocessing::convertYccIphoneFormatToRgb(dst, 3 * width, luma, chroma, width, height, srcStride);
    // Backwards, so that no packed pixel is overwritten before it is read.
    for (std::ptrdiff_t i = std::ptrdiff_t(width) * height - 1; i >= 0; --i) {
        const std::uint8_t* in = dst + 3 * i;
        std::uint8_t* out = dst + 4 * i;
        const std::uint8_t r = in[0], g = in[1], b = in[2];
        out[0] = b;
        out[1] = g;
        out[2] = r;
        out[3] = 255;
    }
}

namespace {
// The picture's pixels when they are height rows of exactly 4 x width bytes, else null.
std::uint8_t* packedPixels(Image& picture, int width, int height) {
    cairo_surface_t* surface = picture.surface();
    if (!surface || picture.pixelWidth() != width || picture.pixelHeight() != height ||
        cairo_image_surface_get_stride(surface) != 4 * width)
        return nullptr;
    cairo_surface_flush(surface);
    return cairo_image_surface_get_data(surface);
}
} // namespace

bool writeNv12IntoPicture(Image& picture, const std::uint8_t* luma, const std::uint8_t* chroma, int width, int height,
                          int srcStride) {
    std::uint8_t* pixels = packedPixels(picture, width, height);
    if (!pixels)
        return false;
    convertNv12ToPicturePixels(pixels, luma, chroma, width, height, srcStride);
    cairo_surface_mark_dirty(picture.surface());
    return true;
}

std::shared_ptr<Image> pictureWithPixels(const std::uint8_t* pixels, int width, int height, int rowBytes,
                                         Image::Format format) {
    auto picture = Image::create(width, height, format);
    std::uint8_t* out = picture ? packedPixels(*picture, width, height) : nullptr;
    if (!out)
        return nullptr;
    for (int y = 0; y < height; ++y)
        std::memcpy(out + std::size_t(y) * 4 * width, pixels + std::size_t(y) * rowBytes, std::size_t(4) * width);
    cairo_surface_mark_dirty(picture->surface());
    return picture;
}

} // namespace platform::ui
