/*
 * Tests the hashing, the Base64 decoding and the signature check against keys made for the test.
 * The signature cases run through one table that separates three outcomes: true, false and a
 * thrown error. The content key is global to the process, so each signature test installs its own
 * before signing.
 */
#include "core/lumora/worldmodel/datasignature.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/lumora/testsupport/contentkeys.h"
#include "core/lumora/testsupport/logcapture.h"

namespace orvanta::lumora {
namespace {

using namespace testsupport;

TEST(Md5Hex, RfcVectors) {
    // The last text has 80 bytes, more than MD5's 64-byte block, so the digest also has to carry
    // its state from one block to the next.
    const std::pair<const char*, const char*> vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"}};
    for (const auto& [text, hex] : vectors)
        EXPECT_EQ(md5Hex(reinterpret_cast<const uint8_t*>(text), int(std::strlen(text))), hex);
    EXPECT_EQ(md5Hex(nullptr, 3), "");
}

TEST(Base64DecodeString, ExactBytesOrNothing) {
    EXPECT_EQ(base64DecodeString("Zm9vYmE="), (std::vector<uint8_t>{'f', 'o', 'o', 'b', 'a'}));
    // The same text without its padding is refused, and a line break inside the text is refused
    // too, rather than skipped.
    EXPECT_TRUE(base64DecodeString("Zm9vYmE").empty());
    EXPECT_TRUE(base64DecodeString("Zm9v\nYmFy").empty());
}

// Only a genuine signature passes; a wrong one is false and one the
// library cannot read is an error (logged with 40009).
TEST(VerifyDataSignature, OnlyTheGenuineSignaturePasses) {
    const SigningKey& key = installTestContentKey();
    const std::vector<uint8_t> data = {'w', 'o', 'r', 'l', 'd', ' ', 'm', 'o', 'd', 'e', 'l', 0, 1, 2, 3};
    const std::vector<uint8_t> good = key.sign(data.data(), data.size());
    const auto rsa = SigningKey::generate("RSA");

    enum Outcome { Passes, Fails, Error };
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        std::vector<uint8_t> signature;
        Outcome expected;
    };
    std::vector<Case> cases;
    cases.push_back({"good", data, good, Passes});
    {
        auto flipped = data;
        // The signature stays well formed while the MD5 text changes, so the check must say false
        // and not throw.
        flipped[4] ^= 0x01;
        cases.push_back({"data bit flipped", flipped, good, Fails});
    }
    {
        // A bit of the last byte of s: still well-formed DER, wrong value.
        auto flipped = good;
        flipped.back() ^= 0x01;
        cases.push_back({"signature bit flipped", data, flipped, Fails});
    }
    // Cutting the last byte leaves the DER lengths pointing past the end, which is a parse error
    // and not a mismatch.
    cases.push_back({"signature one byte short", data, std::vector<uint8_t>(good.begin(), good.end() - 1), Error});
    {
        auto longer = good;
        // A byte after the complete DER value is refused as well, so a signature has only one
        // accepted length.
        longer.push_back(0);
        cases.push_back({"signature one byte long", data, longer, Error});
    }
    cases.push_back({"empty signature", data, {}, Fails});
    cases.push_back({"empty signature over empty data", {}, {}, Fails});
    // Raw RSA signature bytes are not the DER structure a DSA key expects, hence an error instead
    // of false.
    cases.push_back({"signature by an RSA key", data, rsa->sign(data.data(), data.size()), Error});
    // Without its first character the text is no longer a multiple of four long, so decoding gives
    // an empty vector and the check sees an empty signature.
    cases.push_back({"bad Base64", data, base64DecodeString(toBase64(good).substr(1)), Fails});

    for (const Case& c : cases) {
        // A new capture for each case keeps a 40009 logged by an earlier case from satisfying this
        // one.
        LogCapture log;
        Outcome outcome;
        try {
            outcome = verifyDataSignature(c.data.empty() ? nullptr : c.data.data(), int(c.data.size()),
                                          c.signature.empty() ? nullptr : c.signature.data(), int(c.signature.size()))
                          ? Passes
                          : Fails;
        } catch (const std::runtime_error& e) {
            // Only std::runtime_error is caught: std::invalid_argument is a logic_error and would
            // escape and fail the test.
            EXPECT_STREQ(e.what(), "Error while verifying signature") << c.name;
            EXPECT_TRUE(log.hasCode(40009)) << c.name;
            outcome = Error;
        }
        EXPECT_EQ(outcome, c.expected) << c.name;
    }
}

TEST(VerifyDataSignature, AKeyThatDoesNotParseVerifiesNothing) {
    const SigningKey& key = installTestContentKey();
    const std::vector<uint8_t> data = {1, 2, 3};
    const std::vector<uint8_t> signature = key.sign(data.data(), data.size());
    // Kept so that the same signature can be checked again once the unreadable key is replaced,
    // which shows that the key alone made it fail.
    const std::string installed = contentVerificationKey();
    setContentVerificationKey("-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n");
    LogCapture log;
    EXPECT_FALSE(verifyDataSignature(data.data(), 3, signature.data(), int(signature.size())));
    EXPECT_TRUE(log.hasCode(40009));
    setContentVerificationKey(installed);
    EXPECT_TRUE(verifyDataSignature(data.data(), 3, signature.data(), int(signature.size())));
    // The null pointer is rejected before the key is read or anything is hashed.
    EXPECT_THROW(verifyDataSignature(nullptr, 3, signature.data(), int(signature.size())), std::invalid_argument);
}

} // namespace
} // namespace orvanta::lumora
