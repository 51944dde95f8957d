/*
 * Rewrites palette entries in place and expands indices through them, so colour arithmetic runs
 * once per entry instead of once per pixel. The format returned by convertPalette fits the
 * dstFormat of paletteUnpack, which copies that many leading bytes of an entry. Entries keep their
 * spacing even when reduced to one grey byte, so both steps need the same entry size.
 */
#include "vision/imagelibs/palette/palette.h"

#include <cassert>
#include <cstring>
#include <utility>

namespace orvanta::imageprocessing {

namespace {
// The weights add up to 65536, so white stays 255 and the result fits a byte; 32768 rounds to
// nearest.
inline uint8_t greyOf(int r, int g, int b) { return uint8_t((19595 * r + 38470 * g + 7471 * b + 32768) >> 16); }
} // namespace

int convertPalette(uint8_t* palette, int entrySize, int count, int formatIn, eLoadFormat format) {
    // The assertion text is part of its failure message.
    // clang-format off
    assert(formatIn == 24 || formatIn == (24|IMG_BGR) || formatIn == 32 || formatIn == (32|IMG_BGR));
    // clang-format on
    const bool blueFirst = (formatIn & IMG_BGR) != 0;
    // Copies all three channels out first, since the callers then overwrite the entry they came
    // from.
    auto channels = [&](const uint8_t* e, int& r, int& g, int& b) {
        r = blueFirst ? e[2] : e[0];
        g = e[1];
        b = blueFirst ? e[0] : e[2];
    };
    switch (format) {
    case LOAD_GREY:
        for (int i = 0; i < count; ++i) {
            uint8_t* e = palette + size_t(i) * entrySize;
            int r, g, b;
            channels(e, r, g, b);
            e[0] = greyOf(r, g, b);
        }
        return 8;
    case LOAD_NATIVE:
        // One coloured entry keeps the whole palette in colour. If all are grey, nothing needs
        // rewriting, as the first byte already holds the grey value.
        for (int i = 0; i < count; ++i) {
            const uint8_t* e = palette + size_t(i) * entrySize;
            if (e[0] != e[1] || e[1] != e[2])
                return formatIn;
        }
        return 8;
    case LOAD_YCC:
        for (int i = 0; i < count; ++i) {
            uint8_t* e = palette + size_t(i) * entrySize;
            int r, g, b;
            channels(e, r, g, b);
            e[0] = greyOf(r, g, b);
            // Adding 32767 rather than 32768 keeps pure blue in range: (32768 * 255 + 32767) >> 16
            // is 127, giving 255, while one more would give 256 and wrap to 0. Red in the next
            // line behaves alike.
            e[1] = uint8_t(128 + ((-11058 * r - 21708 * g + 32768 * b + 32767) >> 16));
            e[2] = uint8_t(128 + ((32768 * r - 27438 * g - 5328 * b + 32767) >> 16));
        }
        return 536;
    case LOAD_RGB:
    case LOAD_BGR:
        // True when the stored order differs from the requested one: 280 with LOAD_RGB swaps and
        // returns 24.
        if (blueFirst == (format == LOAD_RGB)) {
            for (int i = 0; i < count; ++i) {
                uint8_t* e = palette + size_t(i) * entrySize;
                std::swap(e[0], e[2]);
            }
            return formatIn ^ IMG_BGR;
        }
        return formatIn;
    default:
        return formatIn;
    }
}

void paletteUnpack(unsigned width, unsigned height, uint8_t* dst, int dstStride, int dstFormat, const uint8_t* src,
                   int srcStride, int bpp, const uint8_t* palette, int paletteEntrySize) {
    assert(bpp == 4 || bpp == 8);
    // The mask drops the flag bits above the depth: 280 >> 3 is 35, and 35 & 31 leaves 3 bytes.
    const int byteppOut = (dstFormat >> 3) & 0x1F;
    assert(byteppOut >= 1 && byteppOut <= 4);
    for (unsigned r = 0; r < height; ++r) {
        const uint8_t* in = src + int64_t(r) * srcStride;
        uint8_t* out = dst + int64_t(r) * dstStride;
        for (unsigned x = width; x-- > 0;) {
            // The left pixel sits in the high half: 0x12 holds index 1, then 2. Each index needs a
            // palette entry.
            unsigned index;
            if (bpp == 8)
                index = in[x];
            else
                index = (x & 1) ? (in[x / 2] & 0x0F) : (in[x / 2] >> 4);
            std::memcpy(out + size_t(x) * byteppOut, palette + size_t(index) * paletteEntrySize, size_t(byteppOut));
        }
    }
}

} // namespace orvanta::imageprocessing
