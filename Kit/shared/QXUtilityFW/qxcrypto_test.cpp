/*
 * Checks the ciphers and digests against published or openssl-made answers, then their handling of
 * keys, bad input, cancellation and files. Expected values are written in hexadecimal and turned
 * into bytes by hex(), so most comparisons are byte for byte. The file test also compares its
 * output with the in-memory cipher, which ties the two implementations together.
 */
#include "Kit/shared/QXUtilityFW/qxcrypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Kit/shared/QXUtilityFW/qxcodecs.h"
#include "platform/testsupport/foundationtesting.h"

namespace {

// Reads two digits at a time in either case; an odd last digit is ignored, and empty text gives no
// bytes.
QXBytes hex(const std::string& text) {
    QXBytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

QXBytes cryptoBytesOf(const std::string& s) { return QXBytes(s.begin(), s.end()); }

std::string readCryptoFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Cancelled from construction, so the first check the code under test makes already sees it.
struct CancelledCryptoOperation : platform::Operation {
    CancelledCryptoOperation() { cancel(); }
};

// Ciphertexts from `openssl enc -aes-256-cbc -K <key> -iv 0`, and the AES-256 known answers of FIPS-197 (C.3) and
// SP 800-38A (F.1.5), whose first block is what CBC with a zero vector gives; a padding block follows.
TEST(QXAES256, VectorTable) {
    // The key, plain text and expected start of the ciphertext are hexadecimal. length is the full
    // ciphertext size in bytes, always the next multiple of 16 above the plain size: 43 gives 48,
    // 0 gives 16, and 16 gives 32 because a full padding block is added.
    struct Case {
        std::string key;
        std::string plain;
        std::string cipherPrefix;
        std::size_t length;
    } cases[] = {
        {"3031323334353637383961626364656630313233343536373839616263646566",
         "54686520717569636b2062726f776e20666f78206a756d7073206f76657220746865206c617a7920646f67",
         "08bd9995d03ceec879e26eff0ddac112e82faa6e8d3936edb780301c235f87b436fd02ec91d67adf345271d4a058e18f", 48},
        {"3031323334353637383961626364656630313233343536373839616263646566", "",
         "8aa36241fde8df054dc325c6c695b89e", 16},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
         "8ea2b7ca516745bfeafc49904b496089", 32},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "6bc1bee22e409f96e93d7e117393172a",
         "f3eed1bdb5d2a03c064b5a7e3db181f8", 32},
    };
    for (const auto& c : cases) {
        auto ciphered = encryptWithKey(hex(c.plain), hex(c.key));
        ASSERT_TRUE(ciphered) << c.plain;
        EXPECT_EQ(ciphered->size(), c.length);
        QXBytes prefix = hex(c.cipherPrefix);
        // Compares only as many bytes as the case lists; the last two cases give the first block
        // and leave the padding block to the length check and the round trip.
        EXPECT_EQ(QXBytes(ciphered->begin(), ciphered->begin() + static_cast<long>(prefix.size())), prefix)
            << c.plain;
        EXPECT_EQ(decryptWithKey(*ciphered, hex(c.key)), hex(c.plain));
    }
}

TEST(QXAES256, KeysArePaddedOrCut) {
    QXBytes plain = cryptoBytesOf("secret");
    // A 5-byte passphrase is the key "abcde" plus 27 zero bytes.
    QXBytes padded = cryptoBytesOf("abcde");
    // Spells out by hand what keyFrom does with a short key.
    padded.resize(32, 0);
    EXPECT_EQ(encryptWithPassphrase(plain, "abcde"), encryptWithKey(plain, padded));
    // Passphrases sharing their first 32 bytes are one key.
    std::string first(32, 'k');
    // Both passphrases are 40 bytes long and differ only from the 33rd on, the part that is cut
    // off.
    EXPECT_EQ(encryptWithPassphrase(plain, first + "11111111"), encryptWithPassphrase(plain, first + "22222222"));
    // `openssl enc` with the key "secret" zero-padded.
    EXPECT_EQ(*encryptWithPassphrase(std::string("secret"), "secret"), "hFCx8iyB5usN/h1sR5dzdN==");
    EXPECT_EQ(*decryptWithPassphrase(std::string("hFCx8iyB5usN/h1sR5dzdN=="), "secret"), "secret");
}

TEST(QXAES256, BadInputGivesNothing) {
    QXBytes key(32, 1);
    // One byte either side of a single block; both fail the length check before any deciphering.
    EXPECT_FALSE(decryptWithKey(QXBytes(15, 0), key));
    EXPECT_FALSE(decryptWithKey(QXBytes(17, 0), key));
    auto ciphered = encryptWithKey(cryptoBytesOf("0123456789"), key);
    EXPECT_FALSE(decryptWithKey(*ciphered, QXBytes(32, 2))); // wrong key: the padding does not check out
    EXPECT_FALSE(decryptWithPassphrase(std::string("not base64 *"), "p"));
    // 7 is neither encrypt nor decrypt, so no cipher context is made.
    EXPECT_FALSE(cipherOperationWithKey(7, cryptoBytesOf("x"), key));

    // A cancelled operation is seen after the whole input is ciphered.
    CancelledCryptoOperation cancelled;
    EXPECT_FALSE(encryptWithKey(cryptoBytesOf("abc"), key, &cancelled));
    EXPECT_FALSE(encryptWithPassphrase(std::string("abc"), "p", &cancelled));
}

TEST(QXAES256, FilesInChunks) {
    platform::testing::TemporaryDirectory dir;
    // 10,000 bytes are read as chunks of 4,096, 4,096 and 1,808, and the pattern covers every byte
    // value, zero included.
    std::string content;
    for (int i = 0; i < 10000; ++i)
        content += static_cast<char>(i % 256);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(dir / "plain", std::ios::binary) << content;
    ASSERT_TRUE(encryptFileToFileKey(dir / "plain", dir / "ciphered", "file key"));
    std::string ciphered = readCryptoFile(dir / "ciphered");
    // 10,000 is exactly 625 blocks, so padding adds a whole one: 626 times 16 is 10,016.
    EXPECT_EQ(ciphered.size(), (content.size() / 16 + 1) * 16);
    // Equal bytes show that chunk boundaries leave no trace in the output.
    EXPECT_EQ(cryptoBytesOf(ciphered), *encryptWithPassphrase(cryptoBytesOf(content), "file key"));
    ASSERT_TRUE(decryptFileToFileKey(dir / "ciphered", dir / "back", "file key"));
    EXPECT_EQ(readCryptoFile(dir / "back"), content);

    // The wrong key is noticed in the final step, when the destination already exists, so this
    // also covers its removal.
    EXPECT_FALSE(decryptFileToFileKey(dir / "ciphered", dir / "wrong", "other key"));
    EXPECT_FALSE(std::ifstream(dir / "wrong").good());
    // 132 bytes is one more than the longest key text accepted.
    EXPECT_FALSE(encryptFileToFileKey(dir / "plain", dir / "long", std::string(132, 'k')));
    CancelledCryptoOperation cancelled;
    // The destination is opened before the first cancellation check, so it has to be deleted
    // again.
    EXPECT_FALSE(encryptFileToFileKey(dir / "plain", dir / "cancelled", "k", nullptr, &cancelled));
    EXPECT_FALSE(std::ifstream(dir / "cancelled").good());
}

// FIPS 180 and RFC 1321 digests.
TEST(QXDigests, VectorTable) {
    using Text = std::string (*)(const std::string&);
    // The function pointer type selects the text overload of each digest, since the names alone
    // are ambiguous.
    struct Case {
        Text digest;
        const char* input;
        const char* expected;
    } cases[] = {
        {md5, "", "D41D8CD98F00B204E9800998ECF8427E"},
        {md5, "abc", "900150983CD24FB0D6963F7D28E17F72"},
        {md5, "message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {md5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
        {sha1, "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {sha1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        {sha224, "abc", "23097D223405D8228642A477BDA255B32AADBCE4BDA0B3F7E36C9DA7"},
        {sha256, "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        {sha256, "", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
        {sha384, "abc",
         "CB00753F45A35E8BB5A03D699AC65007272C32AB0EDED1631A8B605A43FF5BED8086072BA1E7CC2358BAECA134C825A7"},
        {sha512, "abc",
         "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A2192992A274FC1A836BA3C23A3FEEBBD"
         "454D4423643CE80E2A9AC94FA54CA49F"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.digest(c.input), c.expected) << c.input;
    // Takes the byte overload. Its raw result is compared with decoded bytes, so the lower-case
    // digits make no difference.
    EXPECT_EQ(sha1(cryptoBytesOf("abc")), hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    EXPECT_EQ(sha512(QXBytes()).size(), 64u);
    // Text is digested up to its first zero character.
    EXPECT_EQ(sha1(std::string("abc\0def", 7)), sha1(std::string("abc")));
}

} // namespace
