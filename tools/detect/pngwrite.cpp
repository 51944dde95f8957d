/*
 * Turns packed 8-bit grey or RGB pixels into PNG bytes in memory and, on request, writes them to a
 * file. encodePng checks the input and gives libpng a byte vector that the write callback extends;
 * writePng passes the finished bytes to writeOutputFile, so an encoding failure throws before that
 * call is made.
 */
#include "tools/detect/pngwrite.h"

#include <png.h>

#include <stdexcept>

#include "tools/modelbuilder/toolfiles.h"

namespace lumora::tools {

namespace {

void appendBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* bytes = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    bytes->insert(bytes->end(), data, data + length);
}

void noFlush(png_structp) {}

// libpng may longjmp out of the calls below: nothing with a destructor lives
// in this frame.
bool encodeRows(std::vector<uint8_t>* out, unsigned width, unsigned height, unsigned channels,
                const uint8_t* pixels) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    // setjmp returns 0 at first; a libpng error in a call below jumps back here with a nonzero
    // value, so this branch frees the structs for those failures too.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_set_write_fn(png, out, appendBytes, noFlush);
    png_set_IHDR(png, info, width, height, 8, channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (unsigned y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(pixels + size_t(y) * width * channels));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

std::vector<uint8_t> encodePng(unsigned width, unsigned height, unsigned channels, const std::vector<uint8_t>& pixels) {
    // Widening to size_t first keeps the product from wrapping at unsigned's width. A 640 x 480
    // RGB image needs 921600 bytes; a longer buffer passes and its tail is ignored.
    if ((channels != 1 && channels != 3) || pixels.size() < size_t(width) * height * channels)
        throw std::invalid_argument("encodePng: pixels do not match the size");
    std::vector<uint8_t> bytes;
    if (!encodeRows(&bytes, width, height, channels, pixels.data()))
        throw std::runtime_error("cannot encode a PNG image");
    return bytes;
}

void writePng(const std::string& path, unsigned width, unsigned height, unsigned channels,
              const std::vector<uint8_t>& pixels) {
    writeOutputFile(path, encodePng(width, height, channels, pixels));
}

} // namespace lumora::tools
