/*
 * Decodes the Netpbm variants P1 to P6 into 1-bit, 8-bit or 24-bit images. readNetpbmImage parses
 * the header, checks the sizes and the bytes left before it allocates, then copies raw rows in
 * blocks or parses plain samples one by one with readNetpbmNumber. The block reader and the
 * character reader advance the same source, so header and raster have to be read strictly in file
 * order.
 */
#include "vision/imagelibs/netpbmdecoder.h"

#include <cstring>

#include "vision/imagelibs/decoderio.h"

namespace orvanta::imageprocessing {

int getCharFromFile(void* file) { return fgetc(static_cast<FILE*>(file)); }

int getCharFromMemory(void* reader) {
    auto* m = static_cast<MemoryReader*>(reader);
    if (m->cursor >= m->end)
        return -1;
    return *m->cursor++;
}

namespace {

using decoder::fail;

// The C locale's whitespace.
bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Whitespace and comments, then an optional '+', then 1..maxDigits digits
// followed by whitespace.
int64_t readDigits(NetpbmNumberReader& r, int maxDigits) {
    int c = r.getChar(r.source);
    for (;;) {
        while (isSpace(c))
            c = r.getChar(r.source);
        if (c != '#')
            break;
        while (c != '\n' && c != '\r' && c != -1)
            c = r.getChar(r.source);
    }
    if (c == '+')
        c = r.getChar(r.source);
    int64_t value = 0;
    int digits = 0;
    while (c >= '0' && c <= '9') {
        if (++digits > maxDigits)
            fail(*r.name);
        value = value * 10 + (c - '0');
        c = r.getChar(r.source);
    }
    // At the end of the source c is -1, which leaves the loops above and arrives here without
    // digits.
    if (digits == 0)
        fail(*r.name);
    // This separator is already consumed, so after the last header number the source stands on the
    // first raster byte. Skipping further whitespace here would eat raw data that happens to look
    // like it.
    if (!isSpace(c))
        fail(*r.name);
    return value;
}

// A header number: 1 to 10 digits, saturating like atoi, at least 1.
int32_t readHeaderNumber(NetpbmNumberReader& r) {
    int64_t v = readDigits(r, 10);
    // 9999999999 is cut to 2147483647, which the size and maximum checks in readNetpbmImage then
    // refuse.
    if (v > INT32_MAX)
        v = INT32_MAX;
    if (v < 1)
        fail(*r.name);
    return int32_t(v);
}

} // namespace

// Five digits are enough for 65536, the largest maximum a plain picture may have.
int readNetpbmNumber(NetpbmNumberReader& reader) {
    // A sample ends with white space, the last one too: a file cut inside its
    // last sample ("15" cut to "1") would otherwise read as whole.
    const int64_t v = readDigits(reader, 5);
    if (v > reader.maxValue)
        fail(*reader.name);
    return int(v);
}

SharedImage<0, 0> readNetpbmImage(FILE* file, MemoryReader* memory, const std::string& name,
                                  const ImageLoadOptions& options) {
    if (!file && !memory)
        fail(name);
    void* source = file ? static_cast<void*>(file) : static_cast<void*>(memory);
    ReadFunction read = file ? readFromFile : readFromMemory;
    NetpbmNumberReader numbers{source, &name, file ? getCharFromFile : getCharFromMemory, INT32_MAX};

    uint8_t magic[2];
    if (!read(source, magic, 2))
        fail(name);
    if (magic[0] != 'P' || magic[1] < '1' || magic[1] > '6')
        fail(name);
    const int variant = magic[1] - '0';
    const int32_t width = readHeaderNumber(numbers);
    const int32_t height = readHeaderNumber(numbers);
    const bool bitmap = variant == 1 || variant == 4;
    // Bitmaps have no maximum in their header; asking for one would swallow raster data.
    const int32_t maximum = bitmap ? 1 : readHeaderNumber(numbers);

    const int bits = bitmap ? 1 : (variant == 2 || variant == 5) ? 8 : 24;
    // Row sizes are 32-bit quantities: refuse widths that would wrap them.
    if (uint64_t(width) * bits > 0xFFFFFFFFull)
        fail(name);
    const uint64_t rowBytes = (uint64_t(width) * bits + 7) / 8;
    const uint64_t stride = decoder::alignRow(rowBytes, options.rowAlignment);
    if (decoder::exceedsPixelLimit(uint64_t(width), uint64_t(height)) ||
        decoder::exceeds32Bits(stride, uint64_t(height)))
        throw std::runtime_error("Error : Netbpm image too large in " + name);
    // Past the pixel limit, only a very large rowAlignment can still push the stride beyond
    // int32_t.
    if (stride > uint64_t(INT32_MAX))
        fail(name);

    const bool raw = variant >= 4;
    if (raw && !bitmap && maximum > 255)
        fail(name);
    if (!raw && !bitmap && maximum > 65536)
        fail(name);
    // The raster must be there before the image is allocated: raw rows in full,
    // plain samples at least one digit and one separator each.
    const uint64_t samples = uint64_t(width) * uint64_t(height) * (variant == 3 ? 3 : 1);
    // A 5 x 1 picture needs exactly 15 bytes as raw colour and at least 10 as plain grey.
    const uint64_t needed = raw ? rowBytes * uint64_t(height) : 2 * samples;
    if (needed > decoder::remainingBytes(file, memory))
        fail(name);

    SharedImage<0, 0> image = SharedImage<0, 0>::createWithStride(
        ImageDimensions{uint32_t(width), uint32_t(height), 0, 0}, bits, int32_t(stride));

    if (raw) {
        for (int32_t y = 0; y < height; ++y)
            if (!read(source, image.row(y), int32_t(rowBytes)))
                fail(name);
        // A set bit is black in the file but white in the image, so raw rows are inverted; the
        // plain branch sets bits for 0 samples to match.
        if (bitmap) {
            for (int32_t y = 0; y < height; ++y) {
                uint8_t* row = image.row(y);
                for (uint64_t i = 0; i < rowBytes; ++i)
                    row[i] = uint8_t(~row[i]);
            }
        } else if (maximum != 255) {
            // Stretches the range to 0..255: with a maximum of 15, sample 7 becomes 1785 / 15 =
            // 119.
            for (int32_t y = 0; y < height; ++y) {
                uint8_t* row = image.row(y);
                for (uint64_t i = 0; i < rowBytes; ++i)
                    row[i] = uint8_t((row[i] * 255) / maximum);
            }
        }
        return image;
    }

    // The header was read with INT32_MAX as the bound; from here readNetpbmNumber refuses samples
    // above the picture's own maximum, 1 for a bitmap.
    numbers.maxValue = maximum;
    if (bitmap) {
        // Bits are only ORed in below, so the buffer must start at zero. Pixel 10 with sample 0
        // sets 0x80 >> 2 = 0x20 in row[1].
        std::memset(image.data(), 0, size_t(stride) * uint32_t(height));
        for (int32_t y = 0; y < height; ++y) {
            uint8_t* row = image.row(y);
            for (int32_t x = 0; x < width; ++x)
                if (readNetpbmNumber(numbers) == 0)
                    row[x / 8] |= uint8_t(0x80 >> (x % 8));
        }
        return image;
    }
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = image.row(y);
        // Each sample fills one byte, so rowBytes counts samples for grey and colour alike. No
        // sample exceeds maximum, so the result fits a byte: 500 of 1000 gives 127.
        for (uint64_t i = 0; i < rowBytes; ++i)
            row[i] = uint8_t((int64_t(readNetpbmNumber(numbers)) * 255) / maximum);
    }
    return image;
}

} // namespace orvanta::imageprocessing
