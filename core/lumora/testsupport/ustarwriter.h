#pragma once

// Builds ustar archives in memory for tests, hostile ones included: any name,
// type flag, declared size or checksum.

#include <cstdint>
#include <string>
#include <vector>

namespace orvanta::lumora::testsupport {

struct TarMember {
    TarMember(std::string name_, std::string data_ = "", char type_ = '0', std::string linkName_ = "")
        : name(std::move(name_)), data(std::move(data_)), type(type_), linkName(std::move(linkName_)) {}

    std::string name;
    std::string data;
    char type;
    std::string linkName;
    // A declared size other than the data's (the data is written as given).
    int64_t declaredSize = -1;
    bool badChecksum = false;
};

// The members, then two zero blocks (no padding to a record size).
std::vector<uint8_t> makeTar(const std::vector<TarMember>& members);

// One 512-byte header block.
std::vector<uint8_t> makeTarHeader(const TarMember& member);

} // namespace orvanta::lumora::testsupport
