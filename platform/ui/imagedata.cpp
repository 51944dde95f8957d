// Images from encoded bytes (PNG through Cairo, JPEG through libjpeg) and their PNG encoding.
#include "platform/ui/graphics.h"

#include <cairo.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

namespace platform::ui {

namespace {

// Cairo's image surfaces hold at most this many pixels a side.
constexpr std::uint32_t kMaxSide = 32767;

// The size test comes first, as std::equal walks the whole prefix and would read past the end of
// shorter data.
bool startsWith(const std::vector<std::uint8_t>& data, std::initializer_list<std::uint8_t> prefix) {
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

// The caller must make sure that four bytes are there. Each byte is widened before its shift, so a
// first byte of 0x80 or more does not run into the sign bit of an int. The bytes 00 00 01 00 give
// 256.
std::uint32_t bigEndian32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Empty when an image of that size may be decoded, else why not.
std::string sizeProblem(std::uint64_t width, std::uint64_t height, std::uint64_t maxPixels) {
    if (width == 0 || height == 0)
        return "an image without pixels";
    // The sides are 64 bits wide, so the product of two 32-bit sizes cannot wrap: 100000 x 100000
    // stays 10000000000 and is refused.
    if (width > kMaxSide || height > kMaxSide || width * height > maxPixels)
        return "image too large (" + std::to_string(width) + " x " + std::to_string(height) + " pixels; at most " +
               std::to_string(maxPixels) + " pixels and " + std::to_string(kMaxSide) + " a side)";
    return {};
}

// The unread rest of a buffer that it does not own: the bytes must outlive the decoding, and
// cursor never passes end.
struct ByteReader {
    const std::uint8_t* cursor;
    const std::uint8_t* end;
};

cairo_status_t readBytes(void* closure, unsigned char* out, unsigned int length) {
    auto* reader = static_cast<ByteReader*>(closure);
    // Cairo needs exactly the length it asks for, so a short rest is an error and not a partial
    // read. A truncated file ends here.
    if (static_cast<std::size_t>(reader->end - reader->cursor) < length)
        return CAIRO_STATUS_READ_ERROR;
    std::memcpy(out, reader->cursor, length);
    reader->cursor += length;
    return CAIRO_STATUS_SUCCESS;
}

cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

// Returns a surface that the caller must destroy, or null with error set. The PNG signature itself
// was matched by imageWithData.
cairo_surface_t* decodePNG(const std::vector<std::uint8_t>& data, std::uint64_t maxPixels, std::string& error) {
    // The header chunk comes first in every PNG: its size is checked before Cairo allocates the pixels.
    if (data.size() < 24 || std::memcmp(data.data() + 12, "IHDR", 4) != 0) {
        error = "invalid PNG data (no header)";
        return nullptr;
    }
    error = sizeProblem(bigEndian32(data.data() + 16), bigEndian32(data.data() + 20), maxPixels);
    if (!error.empty())
        return nullptr;
    ByteReader reader{data.data(), data.data() + data.size()};
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(readBytes, &reader);
    // Cairo answers a failure with an error surface, not with null, so the status has to be asked.
    // The error surface is destroyed like a real one.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        error = std::string("invalid PNG data (") + cairo_status_to_string(cairo_surface_status(surface)) + ")";
        cairo_surface_destroy(surface);
        return nullptr;
    }
    return surface;
}

// The manager must stay the first member: libjpeg hands back only a pointer to it, and failJPEG
// casts that to the whole struct.
struct JPEGFailure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The message is written before the jump, while
// the decoder's state still exists.
[[noreturn]] void failJPEG(j_common_ptr info) {
    auto* failure = reinterpret_cast<JPEGFailure*>(info->err);
    info->err->format_message(info, failure->message);
    std::longjmp(failure->jump, 1);
}

// libjpeg warns of damaged or truncated data and goes on with grey pixels: refused here, as a damaged PNG is.
void warnJPEG(j_common_ptr info, int level) {
    // Negative levels are warnings, the others mere trace messages, which are dropped.
    if (level < 0)
        failJPEG(info);
}

// Only plain C objects live in this frame: a failure leaves it by longjmp.
cairo_surface_t* decodeJPEGPixels(const std::uint8_t* data, std::size_t size, std::uint64_t maxPixels, char* reason,
                                  std::size_t reasonSize) {
    jpeg_decompress_struct info;
    JPEGFailure failure;
    // Changed after setjmp and read after longjmp: without volatile its value would be
    // indeterminate there. Null means that there is no surface to release yet.
    cairo_surface_t* volatile surface = nullptr;
    // jpeg_std_error fills in all the default handlers, so the two replacements must follow it.
    // All are in place before jpeg_create_decompress, which can already fail.
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = failJPEG;
    failure.manager.emit_message = warnJPEG;
    // Zero on the first pass. failJPEG comes back here with 1 from whichever libjpeg call failed,
    // and both the decoder and the surface are released.
    if (setjmp(failure.jump)) {
        jpeg_destroy_decompress(&info);
        if (surface)
            cairo_surface_destroy(surface);
        std::snprintf(reason, reasonSize, "invalid JPEG data (%s)", failure.message);
        return nullptr;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    {
        // Gone before the next libjpeg call that may jump out of this frame.
        const std::string problem = sizeProblem(info.image_width, info.image_height, maxPixels);
        if (!problem.empty()) {
            jpeg_destroy_decompress(&info);
            std::snprintf(reason, reasonSize, "%s", problem.c_str());
            return nullptr;
        }
    }
    // libjpeg turns YCCK into CMYK but neither into RGB, so both are read as CMYK and mixed in the
    // loop below.
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const J_COLOR_SPACE native = JCS_EXT_BGRX; // Cairo's RGB24 is one native 32-bit word per pixel
#else
    const J_COLOR_SPACE native = JCS_EXT_XRGB;
#endif
    info.out_color_space = cmyk ? JCS_CMYK : native;
    jpeg_start_decompress(&info);
    const int width = static_cast<int>(info.output_width), height = static_cast<int>(info.output_height);
    // Assigned before its status is checked and before any row is read, so that a later jump finds
    // the surface and destroys it.
    surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        jpeg_destroy_decompress(&info);
        cairo_surface_destroy(surface);
        std::snprintf(reason, reasonSize, "no memory for a %d x %d image", width, height);
        return nullptr;
    }
    unsigned char* pixels = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // Memory from the image pool belongs to the decoder and goes with it, so no path here frees
    // the row, not even after a jump.
    JSAMPARRAY cmykRow = cmyk ? (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                                          info.output_width * 4, 1)
                              : nullptr;
    // Adobe's CMYK JPEGs store the inks inverted.
    const bool inverted = info.saw_Adobe_marker;
    while (info.output_scanline < info.output_height) {
        // Computed before the read, because jpeg_read_scanlines advances output_scanline. Rows are
        // stride bytes apart, which may be more than width * 4.
        unsigned char* target = pixels + static_cast<std::ptrdiff_t>(info.output_scanline) * stride;
        JSAMPROW row = cmyk ? cmykRow[0] : target;
        jpeg_read_scanlines(&info, &row, 1);
        if (!cmyk)
            continue;
        for (int x = 0; x < width; ++x) {
            const unsigned char* ink = row + 4 * x;
            // The light an ink lets through: 255 for no ink, 0 for full ink.
            auto level = [&](int i) { return inverted ? unsigned(ink[i]) : 255u - ink[i]; };
            const unsigned k = level(3);
            // Black dims each colour: a level of 200 under a k of 128 gives 200 * 128 / 255 = 100.
            const std::uint32_t r = level(0) * k / 255, g = level(1) * k / 255, b = level(2) * k / 255;
            const std::uint32_t px = 0xff000000u | r << 16 | g << 8 | b;
            std::memcpy(target + 4 * x, &px, 4);
        }
    }
    // Still under the setjmp above: a warning raised here, such as for a missing end, refuses the
    // image although all rows were read.
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    cairo_surface_mark_dirty(surface);
    return surface;
}

} // namespace

// The leading bytes choose the decoder. The error string is written only on failure, so after a
// success it keeps what it held.
std::shared_ptr<Image> Image::imageWithData(const std::vector<std::uint8_t>& data, std::string* error,
                                            std::uint64_t maxPixels) {
    // A caller can lower the limit but not raise it.
    maxPixels = std::min(maxPixels, kMaxDecodedPixels);
    std::string reason;
    cairo_surface_t* surface = nullptr;
    if (data.empty()) {
        reason = "no image data";
    } else if (startsWith(data, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'})) {
        surface = decodePNG(data, maxPixels, reason);
    } else if (startsWith(data, {0xff, 0xd8, 0xff})) {
        // The extra 64 bytes leave room for the words put around a full libjpeg message. Zeroed,
        // so a success leaves the reason empty.
        char message[JMSG_LENGTH_MAX + 64] = {};
        surface = decodeJPEGPixels(data.data(), data.size(), maxPixels, message, sizeof message);
        reason = message;
    } else {
        reason = "not a PNG or JPEG image";
    }
    if (!surface) {
        if (error)
            *error = reason;
        return nullptr;
    }
    const Format format = cairo_image_surface_get_format(surface) == CAIRO_FORMAT_RGB24 ? Format::RGBX
                                                                                         : Format::Premultiplied;
    return std::shared_ptr<Image>(new Image(surface, format, 1, ImageOrientation::Up));
}

std::vector<std::uint8_t> Image::pngRepresentation() const {
    std::vector<std::uint8_t> bytes;
    if (pixelWidth() == 0 || pixelHeight() == 0)
        return bytes;
    cairo_surface_flush(m_surface);
    // Pieces already appended before a failure are dropped: the caller gets a whole PNG or
    // nothing.
    if (cairo_surface_write_to_png_stream(m_surface, appendBytes, &bytes) != CAIRO_STATUS_SUCCESS)
        bytes.clear();
    return bytes;
}

} // namespace platform::ui
