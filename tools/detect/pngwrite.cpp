#include "tools/detect/pngwrite.h"

#include <png.h>

#include <cstdio>

namespace lumora::tools {

namespace {

// libpng may longjmp out of the calls below: nothing with a destructor lives
// in this frame.
bool writeRows(FILE* file, unsigned width, unsigned height, unsigned channels, const uint8_t* pixels) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_init_io(png, file);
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

bool writePng(const std::string& path, unsigned width, unsigned height, unsigned channels,
              const std::vector<uint8_t>& pixels) {
    if (pixels.size() < size_t(width) * height * channels)
        return false;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const bool written = writeRows(file, width, height, channels, pixels.data());
    return std::fclose(file) == 0 && written;
}

} // namespace lumora::tools
