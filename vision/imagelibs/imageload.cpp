/*
 * Loads a picture from a file or a caller's buffer and returns it in the format asked for. Both
 * entry points settle the type, by detectFileType when none is given, let decode pass the source
 * to the matching decoder, and let convertLoadedImage change the result where needed. The source's
 * position is shared state: reading and skipping continue from where the last call stopped. A type
 * without a decoder ends in the same error as a file that cannot be opened.
 */
#include "vision/imagelibs/imageload.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "vision/imageprocess/imageconvert.h"
#include "vision/imagelibs/bitmapdecoder.h"
#include "vision/imagelibs/decoderio.h"
#include "vision/imagelibs/netpbmdecoder.h"
#include "vision/imagelibs/pngdecoder.h"

namespace orvanta::imageprocessing {

// After a short read the bytes that did arrive are consumed and dst is partly written, so a caller
// cannot simply retry.
bool readFromFile(void* file, void* dst, int32_t count) {
    if (count < 0)
        return false;
    return fread(dst, 1, size_t(count), static_cast<FILE*>(file)) == size_t(count);
}

bool readFromMemory(void* reader, void* dst, int32_t count) {
    auto* m = static_cast<MemoryReader*>(reader);
    if (count < 0 || m->end - m->cursor < count)
        return false;
    std::memcpy(dst, m->cursor, size_t(count));
    m->cursor += count;
    return true;
}

namespace decoder {

uint64_t remainingBytes(FILE* file, const MemoryReader* memory) {
    if (memory)
        return uint64_t(memory->end - memory->cursor);
    struct stat st;
    const long position = ftell(file);
    // Pipes and devices have no usable size, so only regular files pass. With 100 bytes and the
    // position at 15 the result is 85; a position beyond the end must give 0, since the negative
    // difference would wrap to a huge unsigned value.
    if (position < 0 || fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < position)
        return 0;
    return uint64_t(st.st_size - position);
}

bool skipBytes(FILE* file, MemoryReader* memory, uint64_t count) {
    if (memory) {
        if (uint64_t(memory->end - memory->cursor) < count)
            return false;
        memory->cursor += count;
        return true;
    }
    // The INT32_MAX bound keeps the cast exact where long has 32 bits.
    return count <= uint64_t(INT32_MAX) && fseek(file, long(count), SEEK_CUR) == 0;
}

} // namespace decoder

eFileType detectFileType(const uint8_t* d, unsigned length) {
    // The two-byte checks below index d[0] and d[1] without looking at the length and rely on this
    // return. Longer signatures go through starts, which compares the length itself.
    if (length < 4)
        return FILETYPE_NONE;
    auto starts = [&](std::initializer_list<uint8_t> bytes) {
        return length >= bytes.size() && std::equal(bytes.begin(), bytes.end(), d);
    };
    auto pair = [&](char a, char b) { return d[0] == uint8_t(a) && d[1] == uint8_t(b); };
    if (starts({0x4D, 0x4D, 0x00, 0x2A}) || starts({0x49, 0x49, 0x2A, 0x00}))
        return FILETYPE_TIFF;
    if (starts({0xFF, 0xD8, 0xFF}))
        return FILETYPE_JPEG;
    if (starts({0x47, 0x49, 0x46, 0x38}))
        return FILETYPE_GIF;
    if (starts({0x89, 0x50, 0x4E, 0x47}))
        return FILETYPE_PNG;
    if (pair('B', 'M') || pair('B', 'A') || pair('C', 'I') || pair('C', 'P') || pair('I', 'C') || pair('P', 'T'))
        return FILETYPE_BMP;
    if (pair('P', '1') || pair('P', '4'))
        return FILETYPE_PBM;
    if (pair('P', '2') || pair('P', '5'))
        return FILETYPE_PGM;
    if (pair('P', '3') || pair('P', '6'))
        return FILETYPE_PPM;
    if (starts({0x00, 0x00, 0x01, 0x00}) || starts({0x00, 0x00, 0x02, 0x00}))
        return FILETYPE_ICO;
    if (starts({0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A}) ||
        starts({0xFF, 0x4F, 0xFF, 0x51}))
        return FILETYPE_JP2;
    if (starts({0x25, 0x50, 0x44, 0x46}))
        return FILETYPE_PDF;
    if (starts({0x3C, 0x3F, 0x78, 0x6D, 0x6C, 0x20, 0x76, 0x65, 0x72, 0x73, 0x69, 0x6F, 0x6E, 0x3D}))
        return FILETYPE_XML;
    return FILETYPE_NONE;
}

namespace {

SharedImage<0, 0> decode(eFileType type, FILE* file, MemoryReader* memory, const std::string& name,
                         const ImageLoadOptions& options, eLoadFormat format) {
    switch (type) {
    case FILETYPE_PNG: {
        PngImageData png;
        if (readPngImage(file, memory, png, format, options.messageCallback, options.callbackContext,
                         options.rowAlignment) != PNG_RESULT_OK)
            decoder::fail(name);
        return makeImageFromPng(png);
    }
    case FILETYPE_BMP:
        return readBitmapFile(file, memory, name, options, format);
    case FILETYPE_PBM:
    case FILETYPE_PGM:
    case FILETYPE_PPM:
        return readNetpbmImage(file, memory, name, options);
    case FILETYPE_ICO:
        return readIconFile(file, memory, name, options, format);
    // Types that are detected but have no decoder, such as JPEG or TIFF, arrive here, as do values
    // outside the enum. fail does not return, so nothing follows the switch.
    default:
        decoder::fail(name);
    }
}

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

} // namespace

SharedImage<0, 0> loadImage(const std::string& fileName, const ImageLoadOptions& options, eFileType type,
                            eLoadFormat format) {
    std::unique_ptr<FILE, FileCloser> file;
    // Values above 12, and negative ones, which become large unsigned numbers, leave file empty
    // and fail like a missing file.
    if (unsigned(type) <= 12)
        file.reset(fopen(fileName.c_str(), "rb"));
    if (!file)
        decoder::fail(fileName);
    if (type == FILETYPE_NONE) {
        // 16 bytes cover the longest signature, the 14 bytes of XML.
        uint8_t head[16];
        const size_t got = fread(head, 1, sizeof head, file.get());
        if (got == 0)
            decoder::fail(fileName);
        type = detectFileType(head, unsigned(got));
        // Detection consumed the head, and a decoder such as readNetpbmImage reads the signature
        // again.
        rewind(file.get());
    }
    SharedImage<0, 0> image;
    image = decode(type, file.get(), nullptr, fileName, options, format);
    convertLoadedImage(image, format, options.rowAlignment);
    return image;
}

SharedImage<0, 0> loadImageFromMemory(const uint8_t* data, unsigned length, const ImageLoadOptions& options,
                                      eFileType type, eLoadFormat format) {
    if (type == FILETYPE_NONE)
        type = detectFileType(data, length);
    SharedImage<0, 0> image;
    // The reader only borrows data, so the buffer has to stay valid until decode returns.
    MemoryReader reader{data, data, data + length};
    image = decode(type, nullptr, &reader, "imagedata", options, format);
    convertLoadedImage(image, format, options.rowAlignment);
    return image;
}

namespace {
// Builds a new image and replaces the old one last, because convert still reads the source; an
// exception before the assignment leaves the caller's image as it was. Five RGB pixels take 15
// bytes, which an alignment of 16 turns into a stride of 16.
template <int F>
void convertInto(SharedImage<0, 0>& image, uint64_t bytesPerPixel, uint32_t rowAlignment,
                 void (*convert)(const MutableViewF<0>&, const ViewF<0>&)) {
    const uint64_t stride = decoder::alignRow(uint64_t(image.width()) * bytesPerPixel, rowAlignment);
    if (stride > uint64_t(INT32_MAX))
        throw std::bad_alloc();
    auto converted = SharedImage<F, 0>::createWithStride(image.dimensions(), int32_t(stride));
    convert(converted, image);
    image = SharedImage<0, 0>(std::move(converted));
}
} // namespace

// An image already in the wanted format keeps its buffer and stride; rowAlignment counts only when
// a new image is made.
void convertLoadedImage(SharedImage<0, 0>& image, eLoadFormat format, uint32_t rowAlignment) {
    switch (format) {
    case LOAD_GREY:
        if (image.format() != 8)
            convertInto<8>(image, 1, rowAlignment, copyImageToGreyscale8);
        break;
    case LOAD_RGB:
        if (image.format() != 24)
            convertInto<24>(image, 3, rowAlignment, copyImageToRGB);
        break;
    case LOAD_YCC:
        if (image.format() != 536)
            convertInto<536>(image, 3, rowAlignment, copyImageToYCC);
        break;
    case LOAD_BGR:
        if (image.format() != 280)
            convertInto<280>(image, 3, rowAlignment, copyImageToBGR);
        break;
    default:
        break;
    }
}

} // namespace orvanta::imageprocessing
