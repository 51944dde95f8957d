/*
 * Converts between raw bytes and Base64 text in buffers the caller supplies. The encoder cuts
 * three bytes into four six-bit indices; the decoder ORs one table entry per character and writes
 * out the low bytes of the result. The tables are built at compile time from the same alphabet the
 * encoder uses, so the two directions agree.
 */
#include "core/augmentations/base64/base64.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvanta::augmentations {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Marks a character outside the alphabet; above anything valid characters
// can combine to, so one comparison per group finds it.
constexpr uint32_t kBad = 0x01FFFFFF;

// One table per position in a group of four: each entry holds the character's
// six bits already placed in the group's 24-bit value read little-endian.
struct Tables {
    std::array<uint32_t, 256> t[4];
};

constexpr Tables makeTables() {
    Tables tables{};
    for (int p = 0; p < 4; ++p)
        for (int c = 0; c < 256; ++c)
            tables.t[p][std::size_t(c)] = kBad;
    for (uint32_t v = 0; v < 64; ++v) {
        const std::size_t c = static_cast<unsigned char>(kAlphabet[v]);
        // For "Zm9v" the four entries are 0x64, 0x6002, 0x400F00 and 0x2F0000; together they give
        // 0x6F6F66, whose bytes from the lowest up are "foo".
        tables.t[0][c] = v << 2;
        tables.t[1][c] = (v >> 4) | ((v & 0x0F) << 12);
        tables.t[2][c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
        tables.t[3][c] = v << 16;
    }
    return tables;
}

constexpr Tables kTables = makeTables();

uint32_t entry(int position, char c) { return kTables.t[position][static_cast<unsigned char>(c)]; }

} // namespace

int base64Encode(char* dest, const unsigned char* src, int length) {
    char* out = dest;
    int i = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned b0 = src[i], b1 = src[i + 1], b2 = src[i + 2];
        *out++ = kAlphabet[b0 >> 2];
        *out++ = kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
        *out++ = kAlphabet[((b1 & 0x0F) << 2) | (b2 >> 6)];
        *out++ = kAlphabet[b2 & 0x3F];
    }
    // One byte left, such as 0x66, gives the indices 25 and 32 and so "Zg=="; the low four bits of
    // the second index are zero.
    if (length - i == 1) {
        const unsigned b0 = src[i];
        *out++ = kAlphabet[b0 >> 2];
        *out++ = kAlphabet[(b0 & 0x03) << 4];
        *out++ = '=';
        *out++ = '=';
    } else if (length - i == 2) {
        const unsigned b0 = src[i], b1 = src[i + 1];
        *out++ = kAlphabet[b0 >> 2];
        *out++ = kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
        *out++ = kAlphabet[(b1 & 0x0F) << 2];
        *out++ = '=';
    }
    *out = '\0';
    return int(out - dest);
}

int base64Decode(unsigned char* dest, const char* src, int length) {
    if (length == 0)
        return 0;
    // Padding is required, so unpadded text fails here, as does a negative length.
    if (length < 4 || length % 4 != 0)
        return -1;
    int m = length;
    if (src[m - 1] == '=') {
        --m;
        if (src[m - 1] == '=')
            --m;
    }
    const int fullGroups = m / 4;
    const int leftover = m % 4;
    if (leftover == 1)
        return -1; // three "=" at the end
    unsigned char* out = dest;
    for (int g = 0; g < fullGroups; ++g) {
        const char* s = src + 4 * g;
        const uint32_t x = entry(0, s[0]) | entry(1, s[1]) | entry(2, s[2]) | entry(3, s[3]);
        // Valid entries stay within 24 bits, while kBad also has bit 24 set and OR never clears a
        // bit, so one bad character is enough.
        if (x >= kBad)
            return -1;
        *out++ = uint8_t(x);
        *out++ = uint8_t(x >> 8);
        *out++ = uint8_t(x >> 16);
    }
    if (leftover > 0) {
        const char* s = src + 4 * fullGroups;
        // Two characters carry one byte and three carry two; the spare low bits land in bits 12 to
        // 15 or 22 to 23, which are not written out.
        uint32_t x = entry(0, s[0]) | entry(1, s[1]);
        if (leftover == 3)
            x |= entry(2, s[2]);
        if (x >= kBad)
            return -1;
        *out++ = uint8_t(x);
        if (leftover == 3)
            *out++ = uint8_t(x >> 8);
    }
    return int(out - dest);
}

} // namespace orvanta::augmentations
