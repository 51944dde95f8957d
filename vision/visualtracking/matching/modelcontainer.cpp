/*
 * Reads the byte layout of a trained model file: magic, versions, then a table of typed offsets
 * closed by a two-byte trailer. ModelContainer::parse has to run first and leave header.valid set;
 * headerSize, entrySize and trainingData build on its checks and test no bounds themselves.
 * Offsets count from the end of the table, not from the start of the file.
 */
#include "vision/visualtracking/matching/modelcontainer.h"

namespace orvanta::vision::tracking {

namespace {

// The low byte comes first whatever the host's byte order: 07 01 gives 0x107.
uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t readU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

void ModelFileHeader::parse(const uint8_t* bytes) {
    if (bytes[0] == 0x41 && bytes[1] == 0x9E) {
        valid = true;
        type[0] = static_cast<char>(bytes[2]);
        type[1] = static_cast<char>(bytes[3]);
        majorVersion = readU16(bytes + 4);
        minorVersion = readU16(bytes + 6);
    } else {
        valid = false;
        majorVersion = 0;
        minorVersion = 0;
    }
}

void ModelContainer::parse(const uint8_t* bytes, uint32_t byteLength) {
    length = byteLength;
    if (length <= 17) {
        header.valid = false;
        header.majorVersion = 0;
        header.minorVersion = 0;
        return;
    }
    // At least 18 bytes are there now, enough for the header, the count at byte 8 and the trailer
    // of an empty table at bytes 10 and 11.
    header.parse(bytes);
    if (!header.valid || header.majorVersion < 3) {
        // Files below version 3 have no table, so one type-0 entry at offset 0 stands for all that
        // follows the 8-byte header.
        entries.assign(1, ModelContainerEntry{});
        return;
    }
    const int16_t count = static_cast<int16_t>(readU16(bytes + 8));
    const uint64_t tableEnd = 12 + 6 * static_cast<uint64_t>(count < 0 ? 0 : count);
    if (count < 0 || length < tableEnd) {
        header.valid = false;
        return;
    }
    const uint32_t dataSize = length - static_cast<uint32_t>(tableEnd);
    entries.resize(static_cast<size_t>(count));
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        const uint8_t* entry = bytes + 10 + 6 * i;
        entries[i].type = readU16(entry);
        entries[i].offset = readU32(entry + 2);
        // An offset equal to dataSize passes and makes an empty last entry. Falling offsets are
        // refused because entrySize subtracts neighbours as unsigned numbers.
        if (entries[i].offset > dataSize)
            ok = false;
        else if (i > 0 && entries[i].offset < entries[i - 1].offset)
            ok = false;
    }
    if (ok && (bytes[10 + 6 * count] != 0xF8 || bytes[11 + 6 * count] != 0x8F))
        ok = false;
    if (!ok) {
        header.valid = false;
        entries.clear();
    }
}

uint32_t ModelContainer::headerSize() const {
    if (header.majorVersion < 3)
        return 8;
    return 12 + 6 * static_cast<uint32_t>(entries.size());
}

uint32_t ModelContainer::entrySize(size_t index) const {
    if (index + 1 == entries.size())
        return length - headerSize() - entries[index].offset;
    return entries[index + 1].offset - entries[index].offset;
}

std::string trainingData(const ModelContainer& container, const uint8_t* bytes) {
    std::string data;
    const uint32_t start = container.headerSize();
    for (size_t i = 0; i < container.entries.size(); ++i) {
        if (container.entries[i].type != 0)
            continue;
        const uint8_t* begin = bytes + start + container.entries[i].offset;
        data.assign(reinterpret_cast<const char*>(begin), container.entrySize(i));
    }
    return data;
}

} // namespace orvanta::vision::tracking
