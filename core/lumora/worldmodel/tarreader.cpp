/*
 * Reads a tar archive front to back and writes its top-level regular files into a directory.
 * extractTopLevelFiles takes one 512-byte header at a time, checks it, and then has copyMember or
 * checkPaxHeader consume the data that follows. They share the file position inside Input, so each
 * member's padded data must be read in full, even when unwanted, or the next header would be read
 * from the wrong place. Refusals are thrown as TarError.
 */
#include "core/lumora/worldmodel/tarreader.h"

#include "core/lumora/worldmodel/storepaths.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace orvanta::lumora {

namespace {

constexpr size_t kBlock = 512;

// Octal, space or NUL padded; or GNU base-256 when the high bit of the first
// byte is set. Throws on anything else or on values past 2^63.
uint64_t parseNumber(const uint8_t* field, size_t length) {
    if (field[0] & 0x80) {
        if (field[0] != 0x80)
            throw TarError("Negative or oversized number in tar header");
        uint64_t value = 0;
        for (size_t i = 1; i < length; ++i) {
            // A value below 2^55 before the shift stays below 2^63 after it, so it neither wraps
            // nor turns negative when checksumValid casts it to int64_t.
            if (value >> 55)
                throw TarError("Oversized number in tar header");
            value = (value << 8) | field[i];
        }
        return value;
    }
    size_t i = 0;
    while (i < length && field[i] == ' ')
        ++i;
    uint64_t value = 0;
    bool digits = false;
    // "0000644" followed by a NUL gives 6*64 + 4*8 + 4 = 420. The guard at 2^60 keeps the product
    // with 8 below 2^63. After the digits only spaces and NULs may follow, and a field without
    // digits is refused.
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (value >> 60)
            throw TarError("Oversized number in tar header");
        value = value * 8 + uint64_t(field[i] - '0');
        digits = true;
    }
    for (; i < length; ++i)
        if (field[i] != ' ' && field[i] != '\0')
            throw TarError("Invalid number in tar header");
    if (!digits)
        throw TarError("Invalid number in tar header");
    return value;
}

// The checksum field lies inside the block it covers, so its eight bytes are summed as spaces.
// Both an unsigned and a signed sum are accepted because some old tar programs added the bytes as
// signed chars; the two differ only when a byte is 0x80 or above.
bool checksumValid(const uint8_t* block) {
    uint64_t stored = 0;
    try {
        stored = parseNumber(block + 148, 8);
    } catch (const TarError&) {
        return false;
    }
    uint64_t unsignedSum = 0;
    int64_t signedSum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        const uint8_t byte = (i >= 148 && i < 156) ? uint8_t(' ') : block[i];
        unsignedSum += byte;
        signedSum += int8_t(byte);
    }
    return stored == unsignedSum || int64_t(stored) == signedSum;
}

bool isZeroBlock(const uint8_t* block) {
    for (size_t i = 0; i < kBlock; ++i)
        if (block[i])
            return false;
    return true;
}

// A header field that fills its whole width has no closing NUL, so the scan is bounded by length
// as well.
std::string field(const uint8_t* data, size_t length) {
    size_t n = 0;
    while (n < length && data[n])
        ++n;
    return std::string(reinterpret_cast<const char*>(data), n);
}

// The member's path split into components, "." and empty ones dropped.
// Refuses absolute names, "..", and control characters.
std::vector<std::string> pathComponents(const std::string& name) {
    if (name.empty())
        throw TarError("Empty member name in tar");
    if (name[0] == '/')
        throw TarError("Absolute member name in tar: " + name);
    std::vector<std::string> components;
    size_t start = 0;
    // "./a.sig" yields the single component "a.sig", and so counts as top level. With "a/" the
    // loop runs once more at start == size and finds an empty part, which is dropped.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        const std::string part = name.substr(start, end - start);
        if (part == "..")
            throw TarError("Member name leaves the archive: " + name);
        for (char c : part)
            if (static_cast<unsigned char>(c) < 0x20)
                throw TarError("Control character in member name");
        if (!part.empty() && part != ".")
            components.push_back(part);
        start = end + 1;
    }
    if (components.empty())
        throw TarError("Empty member name in tar");
    return components;
}

class Input {
public:
    explicit Input(const std::string& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (m_fd < 0)
            throw TarError("Could not open tar file. Error: " + std::to_string(errno));
    }
    ~Input() { ::close(m_fd); }

    // Exactly length bytes, or a truncation error.
    void read(uint8_t* buffer, size_t length) {
        size_t got = 0;
        while (got < length) {
            const ssize_t n = ::read(m_fd, buffer + got, length - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw TarError("Could not read tar file. Error: " + std::to_string(errno));
            if (n == 0)
                throw TarError("Truncated tar file");
            got += size_t(n);
        }
    }

private:
    int m_fd;
};

void copyMember(Input& in, uint64_t size, int out) {
    uint8_t buffer[64 * 1024];
    // Data is padded to whole blocks: a size of 1000 reads 1024 bytes but writes 1000. With out at
    // -1 the bytes are only consumed, which is how members are skipped.
    uint64_t left = (size + kBlock - 1) / kBlock * kBlock;
    uint64_t dataLeft = size;
    while (left > 0) {
        const size_t chunk = size_t(std::min<uint64_t>(left, sizeof buffer));
        in.read(buffer, chunk);
        const size_t data = size_t(std::min<uint64_t>(dataLeft, chunk));
        if (out >= 0 && !writeAll(out, buffer, data))
            throw TarError("Could not write tar member. Error: " + std::to_string(errno));
        dataLeft -= data;
        left -= chunk;
    }
}

// Reads a pax extended header. Its records may only carry attributes that
// do not matter here (times, owners); one that renames the member, links it
// or changes its size refuses the archive.
void checkPaxHeader(Input& in, uint64_t size) {
    constexpr uint64_t kMaxPaxHeader = 64 * 1024;
    // Checked before the allocation below, because size comes straight from the archive.
    if (size > kMaxPaxHeader)
        throw TarError("Tar extended header too large");
    std::string text(size_t((size + kBlock - 1) / kBlock * kBlock), '\0');
    in.read(reinterpret_cast<uint8_t*>(text.data()), text.size());
    text.resize(size_t(size));
    size_t at = 0;
    while (at < text.size()) {
        const size_t space = text.find(' ', at);
        const size_t equals = text.find('=', at);
        if (space == std::string::npos || equals == std::string::npos || equals < space)
            throw TarError("Malformed tar extended header");
        // Each record is "length key=value" plus a newline, and the length counts the whole
        // record, its own digits included. "12 uid=1000" with its newline is 12 bytes, so the next
        // record starts 12 further on. A length of 0 would never advance the loop, and one past
        // the end would leave the text.
        const unsigned long length = std::strtoul(text.c_str() + at, nullptr, 10);
        if (length == 0 || length > text.size() - at)
            throw TarError("Malformed tar extended header");
        const std::string key = text.substr(space + 1, equals - space - 1);
        if (key == "path" || key == "linkpath" || key == "size" || key.compare(0, 8, "GNU.spar") == 0)
            throw TarError("Tar extended header changes the member: " + key);
        at += length;
    }
}

} // namespace

bool isUstarHeader(const uint8_t* block) { return std::memcmp(block + 257, "ustar", 5) == 0 && checksumValid(block); }

std::vector<std::string> extractTopLevelFiles(const std::string& archivePath, const std::string& targetDirectory,
                                              const TarLimits& limits) {
    Input in(archivePath);
    std::vector<std::string> extracted;
    std::set<std::string> names;
    size_t members = 0;
    uint64_t totalBytes = 0;
    uint8_t header[kBlock];
    for (;;) {
        in.read(header, kBlock);
        // Two zero blocks end the archive, and nothing after them is read. An archive that stops
        // without them fails in read as truncated.
        if (isZeroBlock(header)) {
            in.read(header, kBlock);
            if (!isZeroBlock(header))
                throw TarError("Lone zero block in tar");
            return extracted;
        }
        if (!checksumValid(header))
            throw TarError("Bad tar header checksum");
        if (header[156] == 'x' || header[156] == 'g') {
            // An extended header is followed by the header of the member it describes, so it
            // counts neither as a member nor towards the total size.
            checkPaxHeader(in, parseNumber(header + 124, 12));
            continue;
        }
        if (++members > limits.maxMembers)
            throw TarError("Tar has too many members");
        const uint64_t size = parseNumber(header + 124, 12);
        // The declared size is tested before any data is copied, and alone before it is added to
        // the total.
        if (size > limits.maxTotalBytes || totalBytes + size > limits.maxTotalBytes)
            throw TarError("Tar is too large");
        totalBytes += size;

        std::string name = field(header, 100);
        // Only POSIX ustar has a name prefix; old GNU headers keep other fields there.
        if (std::memcmp(header + 257, "ustar\0", 6) == 0) {
            const std::string prefix = field(header + 345, 155);
            if (!prefix.empty())
                name = prefix + "/" + name;
        }
        const std::vector<std::string> components = pathComponents(name);
        const char type = char(header[156]);
        if (type == '5') {
            // A directory entry creates nothing, but any data it declares must still be passed
            // over.
            copyMember(in, size, -1);
            continue;
        }
        // '0', NUL and '7' are handled as regular files. This test precedes the depth test, so a
        // link inside a directory also refuses the archive.
        if (type != '0' && type != '\0' && type != '7')
            throw TarError(std::string("Tar member of unsupported type '") + (type >= 0x20 ? type : '?') +
                           "': " + name);
        if (components.size() != 1) {
            copyMember(in, size, -1); // inside a directory: not extracted
            continue;
        }
        const std::string& file = components[0];
        // Compares the reduced name, so "a" and "./a" count as the same member.
        if (!names.insert(file).second)
            throw TarError("Tar member twice: " + file);
        const std::string path = targetDirectory + "/" + file;
        // O_EXCL makes a file already present in the target an error instead of overwriting it.
        const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (out < 0)
            throw TarError("Could not create tar member " + file + ". Error: " + std::to_string(errno));
        // copyMember throws on truncated input or a failed write, and the descriptor has no owner
        // that would close it.
        try {
            copyMember(in, size, out);
        } catch (...) {
            ::close(out);
            throw;
        }
        const bool synced = ::fsync(out) == 0;
        // close stands on the left so that it runs even when the flush failed.
        if (::close(out) != 0 || !synced)
            throw TarError("Could not write tar member " + file + ". Error: " + std::to_string(errno));
        extracted.push_back(file);
    }
}

} // namespace orvanta::lumora
