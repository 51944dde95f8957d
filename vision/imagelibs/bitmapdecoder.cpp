/*
 * Decodes uncompressed BMP, icon and cursor data from a file or a memory reader into a
 * SharedImage. The two entry points parse their own container header and stop just after the
 * 4-byte size that opens the info header; readBitmapInfo then reads the rest of the header, the
 * palette and the rows in sequence, and compares the declared sizes with the bytes left before it
 * allocates the pixels. Rows are read straight into the output image and unpacked or inverted
 * there in place. Input that fails a check ends in an exception.
 */
#include "vision/imagelibs/bitmapdecoder.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "vision/imagelibs/decoderio.h"
#include "vision/imagelibs/palette/palette.h"

namespace orvanta::imageprocessing {

namespace {

using decoder::fail;

inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
// The bytes are widened before the shift; as a promoted int, a top byte of 0x80 or more would be
// shifted into the sign bit.
inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool isBitmapMagic(uint8_t a, uint8_t b) {
    static const char* const pairs[] = {"BM", "BA", "CI", "CP", "IC", "PT"};
    for (const char* p : pairs)
        if (a == uint8_t(p[0]) && b == uint8_t(p[1]))
            return true;
    return false;
}

// Dots per inch from pixels per metre, rounded.
int32_t dpiFromPixelsPerMetre(int32_t ppm) { return int32_t((int64_t(ppm) * 254 + 5000) / 10000); }

} // namespace

// The reader must stand just past the header's size field. The kind of source is told from the
// read function, so source has to be a FILE* for readFromFile and a MemoryReader* otherwise.
void readBitmapInfo(SharedImage<0, 0>& image, void* source, ReadFunction read, uint32_t dibSize, uint32_t headerSize,
                    int32_t pixelDataOffset, const std::string& name, const ImageLoadOptions& options,
                    eLoadFormat format) {
    FILE* file = read == readFromFile ? static_cast<FILE*>(source) : nullptr;
    MemoryReader* memory = file ? nullptr : static_cast<MemoryReader*>(source);

    // Must stay in ascending order for the binary search.
    static const uint32_t windowsSizes[] = {40, 52, 56, 64, 108, 124};
    const bool windows = std::binary_search(std::begin(windowsSizes), std::end(windowsSizes), headerSize);
    if (!windows && headerSize != 12)
        throw std::runtime_error("Error : Unrecognised bitmap header (size " + std::to_string(headerSize) + ") in " +
                                 name);

    int64_t width, height;
    uint32_t bits;
    int32_t xPpm = 0, yPpm = 0;
    uint64_t paletteBytes = 0;
    int entrySize = 0;
    std::vector<uint8_t> palette;
    if (windows) {
        // These 32 bytes follow the size field: width at 0, height at 4, bits at 10, compression
        // at 12, image size at 16, resolution at 20 and 24, colour count at 28.
        uint8_t h[32];
        if (!read(source, h, 32))
            fail(name);
        width = int32_t(le32(h));
        height = int32_t(le32(h + 4));
        bits = le16(h + 10);
        const uint32_t compression = le32(h + 12);
        const uint32_t imageSize = le32(h + 16);
        xPpm = int32_t(le32(h + 20));
        yPpm = int32_t(le32(h + 24));
        uint32_t count = le32(h + 28);
        if (xPpm < 1 || yPpm < 1)
            xPpm = yPpm = 0;
        if (bits == 0 || compression >= 7)
            fail(name);
        if (compression != 0)
            throw std::runtime_error("Error : Unsupported Bitmap compression (#" + std::to_string(compression) +
                                     ") in " + name);
        // 4 + 32 = 36 header bytes are consumed by now. The smallest accepted size is 40, so the
        // difference cannot wrap.
        if (!decoder::skipBytes(file, memory, headerSize - 36))
            fail(name);
        if (bits <= 8) {
            if (count == 0)
                count = 1u << bits;
            // The count comes from the file: refuse what cannot be there before allocating for it.
            if (count >= (1u << 30) || uint64_t(count) * 4 > decoder::remainingBytes(file, memory))
                fail(name);
            entrySize = 4;
            paletteBytes = uint64_t(count) * 4;
            // Room for each index the depth can express, zero-filled past the stored colours: with
            // 16 colours at 8 bits, index 200 reads as zeros instead of running off the end.
            palette.assign(size_t(std::max<uint64_t>(count, 1u << bits)) * 4, 0);
            if (!read(source, palette.data(), int32_t(paletteBytes)))
                fail(name);
        }
        if (imageSize != 0 && uint64_t(headerSize) + paletteBytes + imageSize != dibSize)
            fail(name);
        // For 8 bits and less the count is non-zero by now, so depths such as 2 are refused here;
        // the deeper formats must not declare any colours.
        if (count != 0 ? (bits != 1 && bits != 4 && bits != 8) : (bits != 16 && bits != 24 && bits != 32))
            fail(name);
    } else {
        uint8_t h[8];
        if (!read(source, h, 8))
            fail(name);
        width = int16_t(le16(h));
        height = int16_t(le16(h + 2));
        bits = le16(h + 6);
        if (bits == 1 || bits == 4 || bits == 8) {
            entrySize = 3;
            // The 12-byte header has no colour count, so the palette is full: 3 << 8 = 768 bytes
            // for 256 entries of 3.
            paletteBytes = 3u << bits;
            palette.assign(size_t(paletteBytes), 0);
            if (!read(source, palette.data(), int32_t(paletteBytes)))
                fail(name);
        } else if (bits != 24) {
            fail(name);
        }
    }

    if (width < 1 || height == 0)
        fail(name);
    // A negative height means the first stored row is the top one. The negation is done in 64
    // bits, so even the lowest 32-bit value has a positive counterpart.
    const bool topDown = height < 0;
    if (topDown)
        height = -height;
    // Row sizes are 32-bit quantities: refuse widths that would wrap them.
    if (uint64_t(width) * bits > 0xFFFFFFFFull)
        fail(name);
    // Rows are padded to 4 bytes: 5 pixels of 24 bits are 15 bytes and take 16.
    const uint64_t srcStride = ((uint64_t(width) * bits + 7) / 8 + 3) / 4 * 4;

    uint64_t dib = dibSize;
    // An icon's colour rows are followed by its AND mask, one bit a pixel.
    uint64_t mask = 0;
    if (pixelDataOffset >= 0) {
        // The rows are read from where the palette ended, without a seek, so a gap between the two
        // cannot be accepted.
        if (uint64_t(pixelDataOffset) != 14 + uint64_t(headerSize) + paletteBytes)
            fail(name);
    } else {
        // An icon's header counts colour rows and mask rows together. A 32-pixel picture says 64;
        // its mask takes 32 rows of 4 bytes, 128 in all.
        height /= 2;
        mask = uint64_t(height) * (((uint64_t(width) + 7) / 8 + 3) / 4 * 4);
        if (mask > dib)
            fail(name);
        dib -= mask;
    }
    // Checked again because halving turns an icon height of 1 into 0.
    if (height == 0)
        fail(name);
    if (dib < uint64_t(headerSize) + paletteBytes + uint64_t(height) * srcStride)
        fail(name);
    // The rows (and an icon's mask, though unused: a cut-off mask means a
    // truncated file) must really be there before the image is allocated.
    if (uint64_t(height) * srcStride + mask > decoder::remainingBytes(file, memory))
        fail(name);

    int outFormat;
    bool invertMono = false;
    if (bits == 1) {
        outFormat = 1;
        const uint8_t* e1 = palette.data() + entrySize;
        // White first and black second means a 0 bit is white; the rows are then complemented so
        // that 1 means white. Other colour pairs leave the bits alone.
        invertMono =
            palette[0] == 0xFF && palette[1] == 0xFF && palette[2] == 0xFF && e1[0] == 0 && e1[1] == 0 && e1[2] == 0;
    } else if (bits == 16) {
        outFormat = 24 | IMG_BGR;
    } else if (bits > 8) {
        outFormat = int(bits) | IMG_BGR;
    } else {
        // Counts the entries really read, not the zero-filled ones behind them.
        const int count = entrySize == 3 ? (1 << bits) : int(paletteBytes / 4);
        outFormat = convertPalette(palette.data(), entrySize, count, 24 | IMG_BGR, format);
    }

    if (uint64_t(width) * IMG_GETBPP(outFormat) > 0xFFFFFFFFull)
        fail(name);
    const uint64_t dstStride =
        decoder::alignRow((uint64_t(width) * IMG_GETBPP(outFormat) + 7) / 8, options.rowAlignment);
    if (decoder::exceedsPixelLimit(uint64_t(width), uint64_t(height)) ||
        decoder::exceeds32Bits(dstStride, uint64_t(height)))
        throw std::runtime_error("Error : Bitmap image too large in " + name);
    // The stride is passed on as an int32_t.
    if (dstStride > uint64_t(INT32_MAX))
        fail(name);

    const ImageDimensions dims{uint32_t(width), uint32_t(height), dpiFromPixelsPerMetre(xPpm),
                               dpiFromPixelsPerMetre(yPpm)};
    SharedImage<0, 0> out = SharedImage<0, 0>::createWithStride(dims, outFormat, int32_t(dstStride));

    // The two strides can differ either way. For 5 pixels at 24 bits with unpadded output, 15
    // bytes go into the row and the 16th into skipped, which keeps the reader in step with the
    // file.
    const uint64_t stored = std::min(srcStride, dstStride);
    std::vector<uint8_t> skipped(size_t(srcStride - stored));
    for (int64_t i = 0; i < height; ++i) {
        uint8_t* row = out.row(topDown ? i : height - 1 - i);
        if (!read(source, row, int32_t(stored)))
            fail(name);
        if (!skipped.empty() && !read(source, skipped.data(), int32_t(skipped.size())))
            fail(name);
    }

    if (bits == 4 || bits == 8) {
        // Source and destination are the same rows, so the unpacking has to cope with output that
        // grows over its own input.
        paletteUnpack(uint32_t(width), uint32_t(height), out.data(), out.stride(), outFormat, out.data(), out.stride(),
                      int(bits), palette.data(), entrySize);
    } else if (bits == 16) {
        for (int64_t y = 0; y < height; ++y) {
            uint8_t* row = out.row(y);
            // Right to left, because 3 output bytes replace 2 input bytes in the same row: pixel 1
            // is read from bytes 2-3 and written to 3-5, leaving pixel 0 intact. The other way
            // round, pixel 0 would overwrite byte 2 before it was read.
            for (int64_t x = width; x-- > 0;) {
                const uint16_t v = le16(row + 2 * x);
                row[3 * x] = uint8_t((v & 0x1F) << 3);
                row[3 * x + 1] = uint8_t(((v >> 5) & 0x1F) << 3);
                row[3 * x + 2] = uint8_t(((v >> 10) & 0x1F) << 3);
            }
        }
    } else if (invertMono) {
        const size_t rowBytes = size_t((width + 7) / 8);
        for (int64_t y = 0; y < height; ++y) {
            uint8_t* row = out.row(y);
            for (size_t i = 0; i < rowBytes; ++i)
                row[i] = uint8_t(~row[i]);
        }
    }
    // Assigned last, so the caller's image stays as it was when anything above throws.
    image = std::move(out);
}

SharedImage<0, 0> readBitmapFile(FILE* file, MemoryReader* memory, const std::string& name,
                                 const ImageLoadOptions& options, eLoadFormat format) {
    if (!file && !memory)
        fail(name);
    void* source = file ? static_cast<void*>(file) : static_cast<void*>(memory);
    ReadFunction read = file ? readFromFile : readFromMemory;
    // After the magic come the file size at 0, the pixel data offset at 8 and the info header's
    // size at 12.
    uint8_t magic[2], h[16];
    if (!read(source, magic, 2) || !read(source, h, 16))
        fail(name);
    if (!isBitmapMagic(magic[0], magic[1]))
        fail(name);
    // A declared size below 14 wraps; readBitmapInfo still checks the rows
    // against the bytes really there.
    const uint32_t dibSize = le32(h) - 14u;
    SharedImage<0, 0> image;
    readBitmapInfo(image, source, read, dibSize, le32(h + 12), int32_t(le32(h + 8)), name, options, format);
    return image;
}

SharedImage<0, 0> readIconFile(FILE* file, MemoryReader* memory, const std::string& name,
                               const ImageLoadOptions& options, eLoadFormat format) {
    if (!file && !memory)
        fail(name);
    void* source = file ? static_cast<void*>(file) : static_cast<void*>(memory);
    ReadFunction read = file ? readFromFile : readFromMemory;
    // Picture offsets count from the start of the icon data, so the start is kept before the reads
    // move the cursor.
    const uint8_t* base = memory ? memory->cursor : nullptr;
    uint8_t h[6];
    if (!read(source, h, 6))
        fail(name);
    if (h[0] != 0 || h[1] != 0 || (h[2] != 1 && h[2] != 2) || h[3] != 0)
        fail(name);
    const unsigned count = le16(h + 4);
    uint32_t bestWidth = 0, bestHeight = 0, size = 0, offset = 0;
    for (unsigned i = 0; i < count; ++i) {
        uint8_t e[16];
        if (!read(source, e, 16))
            fail(name);
        const uint32_t w = e[0] ? e[0] : 256;
        // The comparison with >= makes the last of several equally wide entries win. A width or
        // height byte of 0 stands for 256.
        if (w >= bestWidth) {
            bestWidth = w;
            bestHeight = e[1] ? e[1] : 256;
            size = le32(e + 8);
            offset = le32(e + 12);
        }
    }
    if (file) {
        if (offset > uint32_t(INT32_MAX) || fseek(file, long(offset), SEEK_SET) != 0)
            fail(name);
    } else {
        if (offset > uint64_t(memory->end - base))
            fail(name);
        memory->cursor = base + offset;
    }
    // With an empty directory the offset is still 0, so an icon's own first bytes are read here as
    // a header size of 65536, which is refused.
    uint8_t headerSize[4];
    if (!read(source, headerSize, 4))
        fail(name);
    SharedImage<0, 0> image;
    readBitmapInfo(image, source, read, size, le32(headerSize), -1, name, options, format);
    // The directory and the picture must agree on the size; the picture's height has been halved
    // by now.
    if (image.width() != bestWidth || image.height() != bestHeight)
        fail(name);
    return image;
}

} // namespace orvanta::imageprocessing
