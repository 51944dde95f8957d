/*
 * Checks the coder against known vectors, random round trips and malformed text. The tests go
 * through two string helpers that size the raw buffers and hold checks of their own, so each
 * encoding is also tested for its terminator and each decoding for stray writes.
 */
#include "core/augmentations/base64/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace orvanta::augmentations {
namespace {

std::string encode(const std::string& bytes) {
    // Room for 4 * ceil(n / 3) characters and the NUL, so 4 bytes get 9. The '?' fill makes sure a
    // NUL found later was written by the encoder.
    std::vector<char> out(4 * ((bytes.size() + 2) / 3) + 1, '?');
    const int n = base64Encode(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    EXPECT_EQ(out[size_t(n)], '\0');
    return std::string(out.data(), size_t(n));
}

// Decodes into a buffer of exactly (length / 4) * 3 bytes followed by guard
// bytes, which must stay untouched.
int decode(const std::string& text, std::string* bytes = nullptr) {
    const size_t room = text.size() / 4 * 3;
    std::vector<unsigned char> out(room + 4, 0xA5);
    const int n = base64Decode(out.data(), text.data(), int(text.size()));
    // After a failure the whole decoded room may have been written, so only the bytes behind it
    // are checked.
    for (size_t i = n > 0 ? size_t(n) : room; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xA5) << "byte " << i << " written past the decoded length of \"" << text << "\"";
    if (bytes && n >= 0)
        *bytes = std::string(reinterpret_cast<const char*>(out.data()), size_t(n));
    return n;
}

TEST(Base64, RfcVectorsBothWays) {
    const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                           {"f", "Zg=="},
                                                           {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},
                                                           {"foob", "Zm9vYg=="},
                                                           {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, coded] : vectors) {
        EXPECT_EQ(encode(plain), coded);
        std::string back;
        EXPECT_EQ(decode(coded, &back), int(std::strlen(plain)));
        EXPECT_EQ(back, plain);
    }
}

TEST(Base64, RandomBytesRoundTrip) {
    // The fixed seed gives the same bytes on every run, and the lengths cover all three remainders
    // modulo 3.
    std::mt19937 rng(5);
    for (int length = 0; length < 64; ++length) {
        std::string bytes(size_t(length), '\0');
        for (char& c : bytes)
            c = char(rng());
        std::string back;
        EXPECT_EQ(decode(encode(bytes), &back), length);
        EXPECT_EQ(back, bytes);
    }
}

TEST(Base64, RejectsAnythingButStrictText) {
    // The texts of 3, 5 and 9 characters fail the length check; the others have a multiple of four
    // and fail at the table lookup.
    const char* rejected[] = {
        "Zm9",         // 3 characters
        "Zm9vY",       // 5 characters
        "Zm 9",        // a space
        "Zg=a",        // "=" before the last two positions
        "Z===",        // three "="
        "====",        // four "="
        "Zm9v\nYmFy",  // a line break
        "Zm-_",        // URL-safe alphabet
        "Zm9vYmF\x80", // a byte above 127
    };
    for (const char* text : rejected)
        EXPECT_EQ(decode(text), -1) << text;
    // The explicit length keeps the NUL inside the text; without it the string would end after
    // "Zm".
    EXPECT_EQ(decode(std::string("Zm\0v", 4)), -1);
}

TEST(Base64, SpareLowBitsOfAShortFinalGroupAreIgnored) {
    std::string a, b;
    // 'g' is 32 and 'h' is 33, so they differ only in a bit that one decoded byte does not use.
    EXPECT_EQ(decode("Zg==", &a), 1);
    EXPECT_EQ(decode("Zh==", &b), 1);
    EXPECT_EQ(a, b);
}

} // namespace
} // namespace orvanta::augmentations
