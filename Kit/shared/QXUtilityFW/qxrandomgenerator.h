#pragma once

// Random numbers and random strings from the system's random source.

#include <cstddef>
#include <cstdint>
#include <string>

class QXRandomGenerator {
public:
    // "abcdefghijklmnopqrstuvwxyz0123456789"
    static const char* const kAlphabet36;
    // Letters and digits that cannot be mistaken for one another.
    static const char* const kAlphabet52;

    static std::uint32_t generateUint32();
    static std::uint16_t generateUint16();
    static bool generateBOOL();
    static std::uint64_t generateUint64();
    static std::int32_t generateUuid();
    static std::string generateRandomStringOfLength(int length);
    static std::string generateRandomStringOfMaxLength(int maxLength);
    static std::string generateRandomPasswordOfLength(int length);
    // Length 1 to 32; otherwise false with the empty string (the refusal is handled and logged).
    static bool generateRandomStringOfLengthResult(int length, std::string* result);

    // Fills bytes from the kernel's random source.
    static void fillRandomBytes(void* bytes, std::size_t length);
};
