#pragma once

// Colour palettes of indexed pictures: converting the palette once to the
// wanted form, then expanding indices through it.

#include <cstdint>

#include "vision/imagelibs/imageload.h"

namespace orvanta::imageprocessing {

// Converts the first `count` entries in place for the requested format and
// returns the pixel format the expanded picture will have (8, 24, 280, 288, 32
// or 536). formatIn is 24, 280, 32 or 288.
int convertPalette(uint8_t* palette, int entrySize, int count, int formatIn, eLoadFormat format);

// Replaces 4- or 8-bit indices by the first bytes-per-pixel bytes of their
// palette entries. Pixels are produced right to left so that source and
// destination may be the same rows.
void paletteUnpack(unsigned width, unsigned height, uint8_t* dst, int dstStride, int dstFormat, const uint8_t* src,
                   int srcStride, int bpp, const uint8_t* palette, int paletteEntrySize);

} // namespace orvanta::imageprocessing
