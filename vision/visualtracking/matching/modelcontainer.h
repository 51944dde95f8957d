#pragma once

// The container of a trained model file: an 8-byte header naming the model
// type and version and, from major version 3 on, a table of typed entries
// whose data follow the table. Entry data stay in the caller's buffer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvanta::vision::tracking {

struct ModelFileHeader {
    bool valid = false;
    char type[2] = {0, 0};
    uint16_t majorVersion = 0;
    uint16_t minorVersion = 0;

    // Reads the first 8 bytes (the caller guarantees them). A bad magic
    // clears valid and both versions and leaves type as it was.
    void parse(const uint8_t* bytes);
};

struct ModelContainerEntry {
    uint16_t type = 0;
    uint32_t offset = 0;
};

struct ModelContainer {
    ModelFileHeader header;
    std::vector<ModelContainerEntry> entries;
    uint32_t length = 0;

    // Fills a freshly made container from a whole file; header.valid tells
    // whether it may be used. Never throws for bad input.
    void parse(const uint8_t* bytes, uint32_t length);

    // Bytes before the entry data: 8 below major version 3, else 12 + 6n.
    uint32_t headerSize() const;
    // Size of entry index (below entries.size()).
    uint32_t entrySize(size_t index) const;
};

// The data of the container's last type-0 entry (training data); empty when
// there is none or it is empty.
std::string trainingData(const ModelContainer& container, const uint8_t* bytes);

} // namespace orvanta::vision::tracking
