#pragma once

// How much a chroma pair looks like skin: a smooth bell over the 87 x 87
// table of Cb 62..148 by Cr 110..196, 255 at its single peak (Cb 109,
// Cr 155), at most 3 along its edges, and 0 outside the table.

#include <cstdint>

namespace orvanta::vision::tracking {

constexpr int kSkinToneTableSize = 87;
constexpr int kSkinToneMinCb = 62;
constexpr int kSkinToneMinCr = 110;

// Row r is Cr = 110 + r, column c is Cb = 62 + c.
const uint8_t* skinToneTable();

inline uint8_t skinToneWeight(int cb, int cr) {
    const int c = cb - kSkinToneMinCb, r = cr - kSkinToneMinCr;
    if (c < 0 || r < 0 || c >= kSkinToneTableSize || r >= kSkinToneTableSize)
        return 0;
    return skinToneTable()[r * kSkinToneTableSize + c];
}

} // namespace orvanta::vision::tracking
