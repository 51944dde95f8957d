// Fixtures for the command-line tests: an image enlarged by a whole factor
// (each pixel repeated), written as PNG or JPEG.
//   lumora_cli_fixtures png|jpeg IN OUT FACTOR

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include <string>
#include <vector>

#include "tools/detect/pngwrite.h"
#include "tools/modelbuilder/picturefile.h"

namespace {

// Writes the picture as a quality 95 JPEG. False means the file did not open or close; on its own
// errors libjpeg's standard handler exits the process instead of returning.
bool writeJpeg(const std::string& path, const lumora::tools::ColourPicture& picture) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    jpeg_compress_struct info;
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = picture.width;
    info.image_height = picture.height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults are derived from in_color_space, so it must be set before this call, and the
    // quality after it, since the defaults reset the quantization tables.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 95, TRUE);
    jpeg_start_compress(&info, TRUE);
    // jpeg_write_scanlines advances next_scanline, which is what ends the loop.
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(picture.pixels.data() + size_t(info.next_scanline) * picture.width * 3);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // fclose flushes what stdio still buffers, so a full disk may show only here.
    return std::fclose(file) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5 || (std::strcmp(argv[1], "png") != 0 && std::strcmp(argv[1], "jpeg") != 0)) {
        std::fprintf(stderr, "usage: lumora_cli_fixtures png|jpeg IN OUT FACTOR\n");
        return 2;
    }
    try {
        const lumora::tools::ColourPicture in = lumora::tools::loadColourPicture(argv[2]);
        // atoi gives 0 for text without a leading number, and a negative becomes a huge unsigned,
        // so both fail the range check below.
        const unsigned factor = unsigned(std::atoi(argv[4]));
        if (factor < 1 || factor > 8)
            throw std::runtime_error("the factor must be 1 to 8");
        lumora::tools::ColourPicture out;
        out.width = in.width * factor;
        out.height = in.height * factor;
        out.pixels.resize(size_t(out.width) * out.height * 3);
        // Integer division maps each output pixel to its source: with factor 2, output (5, 3)
        // copies input (2, 1), so each input pixel fills a 2 x 2 block.
        for (unsigned y = 0; y < out.height; ++y)
            for (unsigned x = 0; x < out.width; ++x)
                std::memcpy(&out.pixels[(size_t(y) * out.width + x) * 3],
                            &in.pixels[(size_t(y / factor) * in.width + x / factor) * 3], 3);
        if (std::strcmp(argv[1], "png") == 0)
            lumora::tools::writePng(argv[3], out.width, out.height, 3, out.pixels);
        else if (!writeJpeg(argv[3], out))
            throw std::runtime_error(std::string("cannot write ") + argv[3]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora_cli_fixtures: %s\n", e.what());
        return 1;
    }
    return 0;
}
