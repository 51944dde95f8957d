/*
 * Checks md5Digest against known digests written as lowercase hex, and that the hash depends on
 * the given length and not on a zero byte.
 */
#include "vision/graphics/render/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace orvanta::graphics::render {
namespace {

std::string hex(const MD5Digest& d) {
    std::string s;
    // Two hex digits and the terminating zero; %02x keeps a leading zero, so 0x0c becomes "0c".
    char b[3];
    for (uint8_t v : d) {
        std::snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

TEST(MD5, RFC1321TestSuite) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : cases)
        EXPECT_EQ(hex(md5Digest(text)), digest) << text;
}

TEST(MD5, CoversTheBytesNotATerminator) {
    const char bytes[] = {'a', '\0', 'b'};
    // The explicit length 3 takes in the zero byte and the 'b' behind it.
    EXPECT_NE(md5Digest(bytes, 3), md5Digest("a"));
    EXPECT_EQ(md5Digest(bytes, 1), md5Digest("a"));
}

} // namespace
} // namespace orvanta::graphics::render
