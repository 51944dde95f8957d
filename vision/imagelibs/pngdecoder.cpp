/*
 * Decodes a PNG from a file or from memory into one aligned block, with libpng transformations
 * chosen so that pixels come out at 1, 8, 24 or 32 bits. readPngImage reads the header, sets the
 * transformations, checks the resulting size against the data left, and only then allocates and
 * reads the rows. libpng errors jump back to its setjmp, which frees everything and returns a
 * code. On success the block goes to the caller in PngImageData, and makeImageFromPng gives it an
 * owner. Colour samples stay in R, G, B order, even for LOAD_BGR.
 */
#include "vision/imagelibs/pngdecoder.h"

#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "vision/imagelibs/decoderio.h"

// libpng reports errors by longjmp: everything between the setjmp in
// readPngImage and the libpng calls is plain data, so no destructor is skipped.

namespace orvanta::imageprocessing {

namespace {

// Lives on the stack of readPngImage while libpng holds a pointer to it, so the read structure
// must be destroyed before that function returns.
struct PngErrorContext {
    ImageMessageCallback callback;
    void* context;
};

// Deflate never packs more than 1032 bytes into one, so scan lines that would
// need more than this many times the bytes left cannot be in the data.
constexpr uint64_t kMaxDeflateRatio = 1032;

extern "C" void pngErrorHandler(png_structp png, png_const_charp message) {
    auto* errors = static_cast<PngErrorContext*>(png_get_error_ptr(png));
    if (errors && errors->callback)
        errors->callback(errors->context, message);
    // libpng requires that its error handler does not return; the jump lands in the setjmp branch
    // of readPngImage.
    longjmp(png_jmpbuf(png), 1);
}

// Returns normally, unlike the error handler, so decoding goes on after a warning.
extern "C" void pngWarningHandler(png_structp png, png_const_charp message) {
    auto* errors = static_cast<PngErrorContext*>(png_get_error_ptr(png));
    if (errors && errors->callback)
        errors->callback(errors->context, message);
}

extern "C" void pngReadFromMemory(png_structp png, png_bytep data, png_size_t length) {
    auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
    // Compares the bytes left instead of forming cursor + length, which could point past the
    // buffer. png_error does not return, so the copy runs only when all bytes are there.
    if (uint64_t(reader->end - reader->cursor) < length)
        png_error(png, "Read past end of buffer");
    std::memcpy(data, reader->cursor, length);
    reader->cursor += length;
}

void report(const PngErrorContext& errors, const char* message) {
    if (errors.callback)
        errors.callback(errors.context, message);
}

} // namespace

int readPngImage(FILE* file, MemoryReader* memory, PngImageData& out, eLoadFormat format, ImageMessageCallback callback,
                 void* callbackContext, uint32_t rowAlignment) {
    PngErrorContext errors{callback, callbackContext};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, pngErrorHandler, pngWarningHandler);
    if (!png)
        return PNG_RESULT_NO_MEMORY;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return PNG_RESULT_NO_MEMORY;
    }
    // Locals changed after setjmp and read after a jump are volatile.
    png_bytep* volatile rows = nullptr;
    // Both pointers start as null so that the jump branch can free them however early the error
    // comes.
    uint8_t* volatile pixels = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        free(rows);
        free(pixels);
        png_destroy_read_struct(&png, &info, nullptr);
        return PNG_RESULT_LIBPNG_ERROR;
    }

    if (file) {
        png_init_io(png, file);
    } else if (memory) {
        png_set_read_fn(png, memory, pngReadFromMemory);
    } else {
        png_destroy_read_struct(&png, &info, nullptr);
        return PNG_RESULT_NO_SOURCE;
    }

    png_read_info(png, info);
    const int colourType = png_get_color_type(png, info);
    const int bitDepth = png_get_bit_depth(png, info);
    const bool hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    // Taken before the transformations, because afterwards the row size describes the output. Each
    // stored scan line has one extra filter byte in front.
    const uint64_t encodedBytes = (uint64_t(png_get_rowbytes(png, info)) + 1) * png_get_image_height(png, info);

    if (hasTrns)
        png_set_tRNS_to_alpha(png);
    if (colourType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    // Grey with alpha would be 16 bits per pixel, which is no accepted layout: either alpha is
    // dropped, leaving 8 bits, or grey is spread to R, G, B, making 32.
    if (colourType == PNG_COLOR_TYPE_GRAY_ALPHA || (colourType == PNG_COLOR_TYPE_GRAY && hasTrns)) {
        if (format == LOAD_GREY)
            png_set_strip_alpha(png);
        else
            png_set_gray_to_rgb(png);
        if (bitDepth < 8)
            png_set_expand_gray_1_2_4_to_8(png);
    } else if (colourType == PNG_COLOR_TYPE_GRAY) {
        // Opaque 1-bit grey stays packed unless LOAD_GREY or LOAD_RGB asks for more; 2 and 4 bits
        // are always widened to 8.
        if (format == LOAD_RGB) {
            png_set_gray_to_rgb(png);
            if (bitDepth < 8)
                png_set_expand_gray_1_2_4_to_8(png);
        } else if (bitDepth == 2 || bitDepth == 4 || (bitDepth == 1 && format == LOAD_GREY)) {
            png_set_expand_gray_1_2_4_to_8(png);
        }
    }
    // Keeps the high byte of each sample: 0x1234 becomes 0x12.
    if (bitDepth == 16)
        png_set_strip_16(png);
    // Has to follow the last png_set call and precede the queries below, which must see the
    // transformed layout.
    png_read_update_info(png, info);

    const uint32_t bitsPerPixel = uint32_t(png_get_channels(png, info)) * png_get_bit_depth(png, info);
    if (bitsPerPixel != 1 && bitsPerPixel != 8 && bitsPerPixel != 24 && bitsPerPixel != 32) {
        png_destroy_read_struct(&png, &info, nullptr);
        return PNG_RESULT_BAD_LAYOUT;
    }
    const uint32_t height = png_get_image_height(png, info);
    const uint64_t rowBytes = png_get_rowbytes(png, info);
    const uint32_t width = png_get_image_width(png, info);
    if (width == 0 || height == 0 || rowBytes < 1) {
        png_destroy_read_struct(&png, &info, nullptr);
        return PNG_RESULT_NO_SOURCE;
    }
    const uint64_t stride = decoder::alignRow(rowBytes, rowAlignment);
    const uint64_t available = decoder::remainingBytes(file, memory);
    // Refuses before any pixel memory is allocated. For 60000 x 60000 8-bit grey, encodedBytes is
    // 60001 * 60000, and dividing by 1032 shows that at least 3488430 bytes would be needed. The
    // 64 adds slack for very small files.
    if (decoder::exceedsPixelLimit(width, height) || decoder::exceeds32Bits(stride, height) || stride > 0xFFFFFFFFull ||
        encodedBytes / kMaxDeflateRatio > available + 64) {
        report(errors, "PNG image too large");
        png_destroy_read_struct(&png, &info, nullptr);
        return PNG_RESULT_NO_MEMORY;
    }

    rows = static_cast<png_bytep*>(malloc(sizeof(png_bytep) * height));
    void* block = nullptr;
    if (!rows || posix_memalign(&block, 16, size_t(stride * height)) != 0) {
        free(rows);
        png_destroy_read_struct(&png, &info, nullptr);
        return PNG_RESULT_NO_MEMORY;
    }
    // posix_memalign needs the address of a plain pointer. The block is handed to the volatile one
    // before png_read_image, so an error while reading still frees it.
    pixels = static_cast<uint8_t*>(block);
    for (uint32_t i = 0; i < height; ++i)
        rows[i] = pixels + size_t(i) * stride;
    png_read_image(png, rows);

    // Pixels per metre to dots per inch, rounded: 2835 * 254 + 5000 is 725090, which gives 72.
    // Should either axis come to 0, both are cleared.
    uint32_t xDpi = (png_get_x_pixels_per_meter(png, info) * 254u + 5000u) / 10000u;
    uint32_t yDpi = (png_get_y_pixels_per_meter(png, info) * 254u + 5000u) / 10000u;
    if (xDpi == 0 || yDpi == 0)
        xDpi = yDpi = 0;

    // The block now belongs to the caller, so only the row table is freed. No earlier return
    // writes to out.
    out = PngImageData{pixels, uint32_t(stride), width, height, bitsPerPixel, int32_t(xDpi), int32_t(yDpi)};
    free(rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return PNG_RESULT_OK;
}

// Call it once per decoded result, since a second call would create another owner for the same
// block.
SharedImage<0, 0> makeImageFromPng(const PngImageData& png) {
    auto owner = std::make_shared<AlignedImageData>(png.data);
    return SharedImage<0, 0>(png.width, png.height, int(png.bitsPerPixel), int32_t(png.stride), png.data,
                             std::move(owner), png.xDpi, png.yDpi);
}

} // namespace orvanta::imageprocessing
