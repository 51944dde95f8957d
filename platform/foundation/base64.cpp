/*
 * Turns bytes into padded Base64 text and back. Encoding packs three bytes into a 24-bit number
 * and looks up its four 6-bit groups in the alphabet; decoding maps characters back through
 * valueOf, refuses text that does not fit and drops the bytes that padding stands for.
 */
#include "platform/foundation/base64.h"

namespace platform {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}
} // namespace

std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Bytes past the end count as 0 and their characters become '='. For "AB" (0x41, 0x42) n
        // is 0x414200 and the text is "QUI=".
        const std::uint32_t n = (std::uint32_t(bytes[i]) << 16) |
                                (i + 1 < bytes.size() ? std::uint32_t(bytes[i + 1]) << 8 : 0) |
                                (i + 2 < bytes.size() ? std::uint32_t(bytes[i + 2]) : 0);
        text += kAlphabet[(n >> 18) & 63];
        text += kAlphabet[(n >> 12) & 63];
        text += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> base64Decode(const std::string& text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Counts trailing '=' only: "QQ==" gives 2 and "QUI=" gives 1, while "QQ=A" gives 0 and is
        // refused below, because valueOf returns -1 for '='.
        const int pad = (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=');
        if (pad && !last)
            return std::nullopt;
        std::uint32_t n = 0;
        for (int k = 0; k < 4; ++k) {
            const int v = k >= 4 - pad ? 0 : valueOf(text[i + k]);
            if (v < 0)
                return std::nullopt;
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        bytes.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2)
            bytes.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1)
            bytes.push_back(static_cast<std::uint8_t>(n));
    }
    return bytes;
}

} // namespace platform
