/*
 * Turns member descriptions into the bytes of a tar archive. For each member, makeTar takes a
 * header block from makeTarHeader, then appends the data and zero padding. The header may declare
 * a size other than that of the data that follows.
 */
#include "core/lumora/testsupport/ustarwriter.h"

#include <cstdio>
#include <cstring>

namespace orvanta::lumora::testsupport {

std::vector<uint8_t> makeTarHeader(const TarMember& member) {
    std::vector<uint8_t> block(512, 0);
    // Longer text is cut at the field's end: a 120-character name keeps its first 100 bytes and
    // has no NUL.
    const auto put = [&](size_t offset, size_t length, const std::string& text) {
        std::memcpy(block.data() + offset, text.data(), std::min(length, text.size()));
    };
    // Zero-padded digits leave the field's last byte NUL: 0644 in 8 bytes becomes "0000644".
    const auto octal = [&](size_t offset, size_t length, uint64_t value) {
        char text[32];
        std::snprintf(text, sizeof text, "%0*llo", int(length - 1), static_cast<unsigned long long>(value));
        put(offset, length - 1, text);
    };
    put(0, 100, member.name);
    octal(100, 8, 0644);
    octal(108, 8, 0);
    octal(116, 8, 0);
    const uint64_t size = member.declaredSize >= 0 ? uint64_t(member.declaredSize) : member.data.size();
    // The limit is eleven octal digits, 8 GiB less one byte.
    if (size > 077777777777ull) { // GNU base-256 for large sizes
        block[124] = 0x80;
        for (int i = 0; i < 8; ++i)
            block[135 - size_t(i)] = uint8_t(size >> (8 * i));
    } else {
        octal(124, 12, size);
    }
    octal(136, 12, 0);
    block[156] = uint8_t(member.type);
    put(157, 100, member.linkName);
    put(257, 6, std::string("ustar\0", 6));
    put(263, 2, "00");
    // The checksum is summed with its own field read as spaces, so they must be in place first.
    std::memset(block.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t b : block)
        sum += b;
    if (member.badChecksum)
        sum += 1;
    char text[8];
    std::snprintf(text, sizeof text, "%06o", sum);
    std::memcpy(block.data() + 148, text, 7); // six digits, NUL, then the space
    return block;
}

std::vector<uint8_t> makeTar(const std::vector<TarMember>& members) {
    std::vector<uint8_t> out;
    for (const TarMember& member : members) {
        const std::vector<uint8_t> header = makeTarHeader(member);
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), member.data.begin(), member.data.end());
        // Rounds up to whole blocks: 512 + 5 bytes become 1024, while an exact multiple stays as
        // it is.
        out.resize((out.size() + 511) / 512 * 512, 0);
    }
    out.resize(out.size() + 1024, 0);
    return out;
}

} // namespace orvanta::lumora::testsupport
