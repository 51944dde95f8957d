/*
 * Draws numbers and strings from the kernel's random source. Every value goes through
 * fillRandomBytes: the integer functions take their bits from generateUint32, and the string
 * functions make one such draw per character and use its remainder as an index into an alphabet.
 * There is no seed or other stored state, so no set-up call is needed.
 */
#include "Kit/shared/QXUtilityFW/qxrandomgenerator.h"

#include <cerrno>
#include <cstdlib>

#include <sys/random.h>

#include "Kit/shared/QXUtilityFW/qxcontext.h"

const char* const QXRandomGenerator::kAlphabet36 = "abcdefghijklmnopqrstuvwxyz0123456789";
const char* const QXRandomGenerator::kAlphabet52 = "abcdefghkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXY3456789";

void QXRandomGenerator::fillRandomBytes(void* bytes, std::size_t length) {
    auto* out = static_cast<std::uint8_t*>(bytes);
    while (length > 0) {
        // getrandom may deliver fewer bytes than asked for, so the loop moves on by what it got
        // until the length is used up.
        ssize_t got = getrandom(out, length, 0);
        if (got < 0) {
            // A signal interrupted the call before it wrote anything, so the same request is
            // simply repeated.
            if (errno == EINTR)
                continue;
            std::abort(); // no entropy source at all: nothing sound to hand out
        }
        out += got;
        length -= static_cast<std::size_t>(got);
    }
}

std::uint32_t QXRandomGenerator::generateUint32() {
    std::uint32_t value;
    fillRandomBytes(&value, sizeof value);
    return value;
}

std::uint16_t QXRandomGenerator::generateUint16() { return static_cast<std::uint16_t>(generateUint32() & 0xFFFF); }

bool QXRandomGenerator::generateBOOL() { return generateUint32() & 1; }

std::uint64_t QXRandomGenerator::generateUint64() {
    std::uint64_t high = generateUint32();
    std::uint64_t low = generateUint32();
    return high << 32 | low;
}

std::int32_t QXRandomGenerator::generateUuid() { return static_cast<std::int32_t>(generateUint32()); }

std::string QXRandomGenerator::generateRandomStringOfLength(int length) {
    std::string text;
    for (int i = 0; i < length; ++i)
        text += kAlphabet36[generateUint32() % 36];
    return text;
}

std::string QXRandomGenerator::generateRandomStringOfMaxLength(int maxLength) {
    if (maxLength < 1)
        return {};
    // The remainder runs from 0 to maxLength - 1, and adding one shifts it: for 10, the length is
    // between 1 and 10.
    int length = static_cast<int>(generateUint32() % static_cast<std::uint32_t>(maxLength)) + 1;
    return generateRandomStringOfLength(length);
}

std::string QXRandomGenerator::generateRandomPasswordOfLength(int length) {
    std::string text;
    // A zero or negative length skips the loop and gives the empty string.
    for (int i = 0; i < length; ++i)
        text += kAlphabet52[generateUint32() % 52];
    return text;
}

bool QXRandomGenerator::generateRandomStringOfLengthResult(int length, std::string* result) {
    // Cleared before the check, so a refused length cannot leave old text behind. With a null
    // result the length is still checked and reported through the return value.
    if (result)
        result->clear();
    try {
        if (length < 1 || length > 32)
            QXContext::raiseNameFormat(QX_WHERE, "Invalid argument", "Length %i invalid, must be 1..%i", length, 32);
        if (result)
            *result = generateRandomStringOfLength(length);
        return true;
    } catch (const platform::Exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
        return false;
    }
}
