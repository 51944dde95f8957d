#pragma once

// Test support: image files built in memory (PNG through libpng's writer, BMP,
// ICO and NetPBM from bytes), temporary files, files of a testdata folder, and
// a guard that shows a load makes no large allocation.

#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

// Sanitizers reserve address space of their own, so no cap can be put on it.
// g++ names them with macros, clang with __has_feature.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define LUMORA_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define LUMORA_TEST_SANITIZED 1
#endif
#endif
#ifndef LUMORA_TEST_SANITIZED
#define LUMORA_TEST_SANITIZED 0
#endif

namespace orvanta::imageprocessing::testing {

using Bytes = std::vector<uint8_t>;

inline void putLE16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void putLE32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}

// ---- PNG ----

struct PngSpec {
    uint32_t width = 1, height = 1;
    int colourType = PNG_COLOR_TYPE_GRAY;
    int bitDepth = 8;
    Bytes rows; // packed scan lines as PNG stores them, top row first
    std::vector<png_color> palette;
    Bytes paletteAlpha;                     // tRNS for palette images
    std::optional<png_color_16> trnsColour; // tRNS for grey and RGB images
    bool interlace = false;
    std::optional<std::pair<uint32_t, uint32_t>> pixelsPerMetre;
};

inline void appendToVector(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// libpng's writer aborts on a broken spec (no setjmp here): fixtures are trusted.
inline Bytes encodePng(const PngSpec& s) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, appendToVector, nullptr);
    png_set_IHDR(png, info, s.width, s.height, s.bitDepth, s.colourType,
                 s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!s.palette.empty())
        png_set_PLTE(png, info, s.palette.data(), int(s.palette.size()));
    if (!s.paletteAlpha.empty())
        png_set_tRNS(png, info, s.paletteAlpha.data(), int(s.paletteAlpha.size()), nullptr);
    if (s.trnsColour) {
        png_color_16 c = *s.trnsColour;
        png_set_tRNS(png, info, nullptr, 0, &c);
    }
    if (s.pixelsPerMetre)
        png_set_pHYs(png, info, s.pixelsPerMetre->first, s.pixelsPerMetre->second, PNG_RESOLUTION_METER);
    png_write_info(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    std::vector<png_bytep> rows(s.height);
    Bytes copy = s.rows;
    copy.resize(rowBytes * s.height);
    for (uint32_t i = 0; i < s.height; ++i)
        rows[i] = copy.data() + i * rowBytes;
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// ---- BMP and ICO ----

struct BmpSpec {
    int32_t width = 1, height = 1; // negative height: rows stored top-down
    uint16_t bits = 24;
    uint32_t headerSize = 40; // 12 selects the OS/2 header
    uint32_t compression = 0;
    std::vector<std::array<uint8_t, 4>> palette; // B, G, R, reserved (3 bytes written for OS/2)
    std::optional<uint32_t> coloursUsed;         // default: the palette's size
    int32_t xPixelsPerMetre = 0, yPixelsPerMetre = 0;
    Bytes rows; // rows in file order, each padded to the 4-byte source stride
    std::optional<uint32_t> declaredFileSize, pixelDataOffset, imageSize;
};

// The info header, palette and rows: a DIB as icons hold it.
inline Bytes dibBytes(const BmpSpec& s) {
    Bytes b;
    putLE32(b, s.headerSize);
    if (s.headerSize == 12) {
        putLE16(b, uint16_t(s.width));
        putLE16(b, uint16_t(s.height));
        putLE16(b, 1);
        putLE16(b, s.bits);
    } else {
        putLE32(b, uint32_t(s.width));
        putLE32(b, uint32_t(s.height));
        putLE16(b, 1);
        putLE16(b, s.bits);
        putLE32(b, s.compression);
        putLE32(b, s.imageSize.value_or(uint32_t(s.rows.size())));
        putLE32(b, uint32_t(s.xPixelsPerMetre));
        putLE32(b, uint32_t(s.yPixelsPerMetre));
        putLE32(b, s.coloursUsed.value_or(uint32_t(s.palette.size())));
        putLE32(b, 0);
        if (s.headerSize > 40)
            b.resize(b.size() + (s.headerSize - 40), 0);
    }
    for (const auto& e : s.palette)
        b.insert(b.end(), e.begin(), e.begin() + (s.headerSize == 12 ? 3 : 4));
    b.insert(b.end(), s.rows.begin(), s.rows.end());
    return b;
}

inline Bytes bmpFile(const BmpSpec& s, const char magic[2] = "BM") {
    const Bytes dib = dibBytes(s);
    const uint32_t paletteBytes = uint32_t(s.palette.size()) * (s.headerSize == 12 ? 3 : 4);
    Bytes b = {uint8_t(magic[0]), uint8_t(magic[1])};
    putLE32(b, s.declaredFileSize.value_or(uint32_t(14 + dib.size())));
    putLE32(b, 0);
    putLE32(b, s.pixelDataOffset.value_or(14 + s.headerSize + paletteBytes));
    b.insert(b.end(), dib.begin(), dib.end());
    return b;
}

struct IconEntry {
    uint8_t widthByte, heightByte;
    Bytes picture; // the DIB (or anything else) the entry points to
};

inline Bytes icoFile(const std::vector<IconEntry>& entries, uint8_t type = 1) {
    Bytes b = {0, 0, type, 0};
    putLE16(b, uint16_t(entries.size()));
    uint32_t offset = uint32_t(6 + 16 * entries.size());
    for (const IconEntry& e : entries) {
        b.insert(b.end(), {e.widthByte, e.heightByte, 0, 0, 1, 0, 32, 0});
        putLE32(b, uint32_t(e.picture.size()));
        putLE32(b, offset);
        offset += uint32_t(e.picture.size());
    }
    for (const IconEntry& e : entries)
        b.insert(b.end(), e.picture.begin(), e.picture.end());
    return b;
}

inline Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---- Files and memory limits ----

// A file under the test's temporary folder holding `bytes`, removed on destruction.
class TempFile {
public:
    explicit TempFile(const Bytes& bytes, const std::string& suffix = ".img") {
        static int counter = 0;
        m_path =
            ::testing::TempDir() + "imagelibs_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + suffix;
        std::ofstream(m_path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    ~TempFile() { std::remove(m_path.c_str()); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// A file of a testdata folder, unpacked when its name ends in ".gz" (large
// fixtures are kept packed). A relative name is found beside the test's
// source, wherever the test is started.
inline Bytes readTestData(const std::string& name) {
#ifdef LUMORA_TEST_SOURCE_DIR
    const std::string path = !name.empty() && name[0] != '/' ? std::string(LUMORA_TEST_SOURCE_DIR) + "/" + name : name;
#else
    const std::string& path = name;
#endif
    const bool packed = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
    Bytes bytes;
    if (!packed) {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw std::runtime_error("missing test data " + path);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    gzFile file = gzopen(path.c_str(), "rb");
    if (!file)
        throw std::runtime_error("missing test data " + path);
    uint8_t block[65536];
    int got;
    while ((got = gzread(file, block, sizeof block)) > 0)
        bytes.insert(bytes.end(), block, block + got);
    gzclose(file);
    if (got < 0)
        throw std::runtime_error("broken test data " + path);
    return bytes;
}

// Caps this process's address space at its current size plus `extra` bytes,
// so that an allocation larger than that fails. For use in death-test children.
inline void capAddressSpace(uint64_t extra) {
    long pages = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld", &pages) != 1)
            pages = 0;
        fclose(f);
    }
    const uint64_t current = uint64_t(pages) * uint64_t(sysconf(_SC_PAGESIZE));
    struct rlimit limit = {current + extra, current + extra};
    setrlimit(RLIMIT_AS, &limit);
}

// Expects `load` to fail with an exception of exactly `message` while the address space allows
// only 64 MiB more than the process already has: a decoder that allocated from
// an oversize header first would die of std::bad_alloc instead.
inline void expectRefusedWithoutLargeAllocation(const std::function<void()>& load, const std::string& message) {
#if LUMORA_TEST_SANITIZED
    // Sanitizers reserve address space of their own: check the failure alone.
    try {
        load();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const std::exception& e) {
        EXPECT_EQ(e.what(), message);
    }
    return;
#endif
    EXPECT_EXIT(
        {
            capAddressSpace(uint64_t(64) << 20);
            int code = 1;
            try {
                load();
            } catch (const std::bad_alloc&) {
                code = 2;
            } catch (const std::exception& e) {
                code = e.what() == message ? 0 : 3;
            }
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "")
        << message;
}

} // namespace orvanta::imageprocessing::testing
