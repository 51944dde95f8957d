/*
 * Draws a four-colour test picture and encodes an image's pixels as JPEG in memory, one row at a
 * time, as RGB or as four-channel CMYK.
 */
#include "platform/ui/testsupport/imagebytes.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <jpeglib.h>

namespace platform::ui::testing {

std::shared_ptr<Image> quarters(int width, int height) {
    ImageContext drawing(Size{float(width), float(height)}, true, 1, Image::Format::RGBX);
    auto& context = drawing.context();
    // The halves are fractional for odd sizes: a width of 5 splits at 2.5, inside a pixel column,
    // so only even sizes give edges on pixel borders.
    const float w = width / 2.0f, h = height / 2.0f;
    const Color colours[] = {Color::rgba(1, 0, 0), Color::rgba(0, 1, 0), Color::rgba(0, 0, 1), Color::rgba(1, 1, 1)};
    for (int i = 0; i < 4; ++i) {
        context.setFillColor(colours[i]);
        // The remainder picks the column and the quotient the row: i = 2 gives x = 0, y = h, the
        // bottom left.
        context.fillRect(Rect{(i % 2) * w, (i / 2) * h, w, h});
    }
    return drawing.image();
}

std::vector<std::uint8_t> jpegBytes(const Image& image, int quality, bool cmyk) {
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    // Set before jpeg_create_compress, which may already report through it. The standard handler
    // ends the process on a fatal error, so no failure comes back to the caller.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the buffer and replaces it as the output grows; pointer and size are final
    // only after jpeg_finish_compress, and freeing it is left to this function.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(image.pixelWidth());
    info.image_height = static_cast<JDIMENSION>(image.pixelHeight());
    info.input_components = cmyk ? 4 : 3;
    info.in_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    // Picks its defaults from in_color_space, so that is set first; colour space and quality come
    // after, or this call would overwrite them.
    jpeg_set_defaults(&info);
    if (cmyk)
        jpeg_set_colorspace(&info, JCS_CMYK); // writes the Adobe marker
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(static_cast<std::size_t>(image.pixelWidth()) * info.input_components);
    auto byte = [](float v) { return static_cast<unsigned char>(std::lround(255 * v)); };
    for (int y = 0; y < image.pixelHeight(); ++y) {
        for (int x = 0; x < image.pixelWidth(); ++x) {
            const Color c = image.pixelAt(x, y);
            unsigned char* out = row.data() + x * info.input_components;
            if (cmyk) {
                // Inverted inks: a stored 255 is no ink. Colours here are fully saturated or white, so K stays empty.
                out[0] = byte(c.red);
                out[1] = byte(c.green);
                out[2] = byte(c.blue);
                out[3] = 255;
            } else {
                out[0] = byte(c.red);
                out[1] = byte(c.green);
                out[2] = byte(c.blue);
            }
        }
        JSAMPROW pointer = row.data();
        jpeg_write_scanlines(&info, &pointer, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::vector<std::uint8_t> bytes(buffer, buffer + size);
    std::free(buffer);
    return bytes;
}

} // namespace platform::ui::testing
