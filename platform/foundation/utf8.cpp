/*
 * Validates UTF-8 by decoding it: the lead byte gives the sequence length and the smallest value
 * that length may carry, each further byte adds six bits, and the result is then range-checked.
 * The string overload passes its size along, so a zero byte inside the text does not end the
 * check.
 */
#include "platform/foundation/utf8.h"

#include <cstdint>

namespace platform {

bool isValidUtf8(const std::string& text) { return isValidUtf8(text.data(), text.size()); }

bool isValidUtf8(const void* bytes, std::size_t size) {
    const auto* text = static_cast<const unsigned char*>(bytes);
    std::size_t i = 0;
    while (i < size) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length;
        std::uint32_t min;
        std::uint32_t value;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2, min = 0x80, value = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, min = 0x800, value = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, min = 0x10000, value = c & 0x07;
        } else {
            return false;
        }
        // Tested before the continuation bytes are read, so a sequence cut off at the end does not
        // read past the buffer.
        if (i + length > size)
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (next & 0x3F);
        }
        // C0 80 decodes to 0, below the two-byte minimum 0x80, and ED A0 80 decodes to the
        // surrogate 0xD800; both are refused.
        if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

} // namespace platform
