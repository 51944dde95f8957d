#pragma once

// A bounded reader of ustar archives that extracts only top-level regular
// files. Directories are skipped, files inside them are not written, and
// everything else (links, devices, FIFOs, long-name and extended headers,
// absolute names, "..", a bad header checksum, a truncated archive, too many
// members or too many bytes) refuses the whole archive.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvanta::lumora {

class TarError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TarLimits {
    size_t maxMembers = 10000;
    uint64_t maxTotalBytes = uint64_t(1) << 30; // declared member sizes, summed
};

// True when the 512-byte block is a ustar header: "ustar" at offset 257 and
// a valid checksum.
bool isUstarHeader(const uint8_t* block);

// Extracts the archive's top-level regular files into the directory (which
// should be new and empty) and returns their names in archive order. Throws
// TarError; files written before the refusal stay for the caller to remove.
std::vector<std::string> extractTopLevelFiles(const std::string& archivePath, const std::string& targetDirectory,
                                              const TarLimits& limits = TarLimits());

} // namespace orvanta::lumora
