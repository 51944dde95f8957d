/*
 * Tests the Base64 and compression functions through their public interface, in memory and on
 * files. Fixed vectors pin the exact output, round trips compare the file functions with the
 * in-memory ones, and damaged, oversized or cancelled input must give nothing. The file tests work
 * in a temporary directory and also check that no destination is left behind.
 */
#include "Kit/shared/QXUtilityFW/qxcodecs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/testsupport/foundationtesting.h"

namespace {

QXBytes codecBytesOf(const std::string& s) { return QXBytes(s.begin(), s.end()); }

std::string readCodecFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void writeFile(const std::string& path, const std::string& content) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the code under test opens it.
    std::ofstream(path, std::ios::binary) << content;
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

// Cancelled from its construction on, so the first check a codec makes already stops it.
struct CancelledCodecOperation : platform::Operation {
    CancelledCodecOperation() { cancel(); }
};

TEST(QXBase64, RFC4648Vectors) {
    struct Case {
        const char* plain;
        const char* encoded;
    } cases[] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"}};
    for (const auto& c : cases) {
        EXPECT_EQ(*base64EncodedString(codecBytesOf(c.plain)), c.encoded) << c.plain;
        EXPECT_EQ(*dataWithBase64EncodedString(c.encoded), codecBytesOf(c.plain)) << c.encoded;
    }
    // These reach the last two characters of the alphabet: 0xFF splits into 63 and 48, and 0xFB
    // 0xFF into 62, 63 and 60.
    EXPECT_EQ(*base64EncodedString({0xFF}), "/w==");
    EXPECT_EQ(*base64EncodedString({0xFB, 0xFF}), "+/8=");
}

TEST(QXBase64, LenientDecoding) {
    // An empty plain text and nullopt are different results: blanks alone decode to no bytes,
    // while a lone "Y" is refused. "Y=WJj" shows that "=" doesn't end the text.
    struct Case {
        const char* text;
        std::optional<std::string> plain;
    } cases[] = {
        {"YWJj", "abc"},       {"YW Jj\n", "abc"},  {"YWJj====", "abc"}, {"YWJ", "ab"},       {"YW", "a"},
        {"Y", std::nullopt},   {"YW*j", std::nullopt}, {"", ""},          {"Y=WJj", "abc"},    {"\r\n\t", ""},
        {"Zm9v\nYmFy", "foobar"}, {"YWJj\xC3\xA9", std::nullopt},
    };
    for (const auto& c : cases) {
        auto decoded = dataWithBase64EncodedString(c.text);
        if (c.plain)
            EXPECT_EQ(decoded, codecBytesOf(*c.plain)) << c.text;
        else
            EXPECT_FALSE(decoded) << c.text;
    }
}

TEST(QXBase64, CancellationStopsBeforeTheFirstGroup) {
    CancelledCodecOperation cancelled;
    EXPECT_FALSE(dataWithBase64EncodedString("YWJj", &cancelled));
    EXPECT_FALSE(base64EncodedString(codecBytesOf("abc"), &cancelled));
    // Empty data has no group to encode, so the cancellation is never looked at.
    EXPECT_EQ(*base64EncodedString({}, &cancelled), "");
}

TEST(QXCompression, RoundTripsAndCrossFormats) {
    std::string text;
    for (int i = 0; i < 5000; ++i)
        text += "line " + std::to_string(i) + " of a compressible text\n";
    // About 164,000 bytes, well below the default inflation limit, so the calls below need no
    // maxLength.
    QXBytes plain = codecBytesOf(text);
    auto gz = gzipDeflate(plain);
    auto z = zlibDeflate(plain);
    ASSERT_TRUE(gz && z);
    EXPECT_LT(gz->size(), plain.size() / 4);
    EXPECT_EQ((*gz)[0], 0x1F);
    EXPECT_EQ((*gz)[1], 0x8B);
    EXPECT_EQ((*z)[0], 0x78);
    EXPECT_EQ(gzipInflate(*gz), plain);
    EXPECT_EQ(gzipInflate(*z), plain);
    EXPECT_EQ(zlibInflate(*z), plain);
    // zlibInflate doesn't detect the wrapping, so a gzip header is an error to it.
    EXPECT_FALSE(zlibInflate(*gz));

    // Truncated streams fail; empty data comes back as it is.
    for (std::size_t cut : {std::size_t(1), gz->size() / 2, gz->size() - 1}) {
        // With size - 1 only the last byte of the trailer is missing: the text inflates in full,
        // but the end of the stream is never reached.
        QXBytes truncated(gz->begin(), gz->begin() + static_cast<long>(cut));
        EXPECT_FALSE(gzipInflate(truncated)) << cut;
    }
    EXPECT_EQ(gzipDeflate({}), QXBytes());
    EXPECT_EQ(gzipInflate({}), QXBytes());
    EXPECT_EQ(zlibDeflate({}), QXBytes());
    EXPECT_FALSE(gzipInflate(codecBytesOf("not compressed at all")));
}

// Fixed gzip members: "hello\n" as written by gzip(1), and the RFC 1950 stream of "abc".
TEST(QXCompression, KnownStreams) {
    QXBytes gzipHello = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xcb, 0x48, 0xcd,
                         0xc9, 0xc9, 0xe7, 0x02, 0x00, 0x20, 0x30, 0x3a, 0x36, 0x06, 0x00, 0x00, 0x00};
    EXPECT_EQ(gzipInflate(gzipHello), codecBytesOf("hello\n"));
    QXBytes zlibAbc = {0x78, 0x9c, 0x4b, 0x4c, 0x4a, 0x06, 0x00, 0x02, 0x4d, 0x01, 0x27};
    EXPECT_EQ(zlibInflate(zlibAbc), codecBytesOf("abc"));
    EXPECT_EQ(gzipInflate(zlibAbc), codecBytesOf("abc"));
}

TEST(QXCompression, ZeroBombStopsAtTheCap) {
    QXBytes zeros(10 * 1000 * 1000, 0);
    auto bomb = gzipDeflate(zeros);
    ASSERT_TRUE(bomb);
    // Long runs of zeros shrink enormously, so the size of the input says little about the size of
    // the output.
    EXPECT_LT(bomb->size(), 20000u);
    EXPECT_FALSE(gzipInflate(*bomb)); // default cap 1 MiB
    EXPECT_FALSE(zlibInflate(*zlibDeflate(zeros)));
    // The limit equals the output size. It still passes because the buffer may hold one byte more
    // than the limit.
    auto allowed = gzipInflate(*bomb, nullptr, zeros.size());
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->size(), zeros.size());
    // Exactly at the cap is still accepted.
    QXBytes mebibyte(kQXInflateDefaultMaxLength, 7);
    EXPECT_EQ(gzipInflate(*gzipDeflate(mebibyte)), mebibyte);
}

TEST(QXCompression, CancellationGivesNothing) {
    CancelledCodecOperation cancelled;
    QXBytes plain = codecBytesOf("some text to compress");
    // The text fits into one deflate call, so this relies on the check made after that call.
    EXPECT_FALSE(gzipDeflate(plain, &cancelled));
    // The inner call has no operation, so inflation gets a valid stream and only the cancellation
    // can stop it.
    EXPECT_FALSE(gzipInflate(*gzipDeflate(plain), &cancelled));
}

// googletest builds a new fixture object for each test, so tests can reuse file names such as
// "plain" without meeting each other's files.
class QXCodecFiles : public ::testing::Test {
protected:
    platform::testing::TemporaryDirectory m_dir;
};

TEST_F(QXCodecFiles, Base64FilesRoundTripAcrossChunks) {
    std::string content;
    // Steps through the byte values 0 to 250. The 40,000 bytes need three encoding chunks and
    // leave one byte over, so the text ends in "==".
    for (int i = 0; i < 40000; ++i)
        content += static_cast<char>(i * 31 % 251);
    writeFile(m_dir / "plain", content);
    ASSERT_TRUE(base64EncodeFileToFile(m_dir / "plain", m_dir / "text"));
    std::string text = readCodecFile(m_dir / "text");
    // Equality with the in-memory result shows that no padding appears where two chunks meet.
    EXPECT_EQ(text, *base64EncodedString(codecBytesOf(content)));
    ASSERT_TRUE(base64DecodeFileToFile(m_dir / "text", m_dir / "back"));
    EXPECT_EQ(readCodecFile(m_dir / "back"), content);

    // Lines of 76 characters move the group boundaries against the 16,384-byte chunks.
    std::string wrapped;
    // The 53,336 characters make 702 lines; substr shortens the last one to the 60 that remain.
    for (std::size_t i = 0; i < text.size(); i += 76)
        wrapped += text.substr(i, 76) + "\r\n";
    writeFile(m_dir / "wrapped", wrapped);
    ASSERT_TRUE(base64DecodeFileToFile(m_dir / "wrapped", m_dir / "back2"));
    EXPECT_EQ(readCodecFile(m_dir / "back2"), content);
}

TEST_F(QXCodecFiles, FailedOrCancelledRunsLeaveNoDestination) {
    // The "*" stands at offset 20000, in the second chunk of 16384, so the run fails after the
    // first chunk was already decoded and passed on.
    writeFile(m_dir / "bad", std::string(20000, 'A') + "*" + std::string(100, 'A'));
    EXPECT_FALSE(base64DecodeFileToFile(m_dir / "bad", m_dir / "out1"));
    EXPECT_FALSE(exists(m_dir / "out1"));
    // Five characters leave one value over, which is noticed only when the end of the file is
    // reached.
    writeFile(m_dir / "lone", "YWJjY");
    EXPECT_FALSE(base64DecodeFileToFile(m_dir / "lone", m_dir / "out2"));
    EXPECT_FALSE(exists(m_dir / "out2"));
    // The source is opened first, so this run fails before a destination is created.
    EXPECT_FALSE(base64EncodeFileToFile(m_dir / "missing", m_dir / "out3"));
    EXPECT_FALSE(exists(m_dir / "out3"));

    CancelledCodecOperation cancelled;
    writeFile(m_dir / "plain", std::string(50000, 'x'));
    // The destination is opened before the first cancellation check, so it has to be removed
    // again.
    EXPECT_FALSE(base64EncodeFileToFile(m_dir / "plain", m_dir / "out4", nullptr, &cancelled));
    EXPECT_FALSE(exists(m_dir / "out4"));
    EXPECT_FALSE(gzipDeflateFileToFile(m_dir / "plain", m_dir / "out5", nullptr, &cancelled));
    EXPECT_FALSE(exists(m_dir / "out5"));
}

TEST_F(QXCodecFiles, GzipFilesRoundTripAndTruncationFails) {
    std::string content;
    for (int i = 0; i < 100000; ++i)
        content += std::to_string(i);
    writeFile(m_dir / "plain", content);
    ASSERT_TRUE(gzipDeflateFileToFile(m_dir / "plain", m_dir / "plain.gz"));
    std::string compressed = readCodecFile(m_dir / "plain.gz");
    // The file's content must also be readable by the in-memory function. Its limit is set to the
    // exact plain size of 488,890 bytes.
    EXPECT_EQ(gzipInflate(codecBytesOf(compressed), nullptr, content.size()), codecBytesOf(content));
    ASSERT_TRUE(gzipInflateFileToFile(m_dir / "plain.gz", m_dir / "back"));
    EXPECT_EQ(readCodecFile(m_dir / "back"), content);

    // Half of the file keeps the gzip header, so opening and the first reads can succeed; the
    // missing end has to be noticed later.
    writeFile(m_dir / "cut.gz", compressed.substr(0, compressed.size() / 2));
    EXPECT_FALSE(gzipInflateFileToFile(m_dir / "cut.gz", m_dir / "cut"));
    EXPECT_FALSE(exists(m_dir / "cut"));
}

} // namespace

namespace {

// Every cut of a compressed stream is refused, in both wrappings; only the whole stream inflates.
TEST(QXCompression, EveryTruncationIsRefused) {
    QXBytes plain;
    for (int i = 0; i < 3000; ++i)
        plain.push_back(static_cast<std::uint8_t>((i * 7) % 13 + 'a'));
    for (bool gzip : {true, false}) {
        auto whole = gzip ? gzipDeflate(plain) : zlibDeflate(plain);
        ASSERT_TRUE(whole);
        int accepted = 0;
        // Starts at 1 because empty data is returned as it is and would count as accepted.
        for (std::size_t cut = 1; cut < whole->size(); ++cut) {
            QXBytes part(whole->begin(), whole->begin() + static_cast<long>(cut));
            // gzipInflate accepts both wrappings and so is tried on each cut; zlibInflate is added
            // only for the zlib stream.
            if (gzipInflate(part) || (!gzip && zlibInflate(part)))
                ++accepted;
        }
        EXPECT_EQ(accepted, 0) << (gzip ? "gzip" : "zlib") << " of " << whole->size() << " bytes";
        EXPECT_EQ(gzipInflate(*whole), plain);
    }
}

// Decoding arbitrary bytes never reads past its input: every byte value in every position of a short text.
TEST(QXBase64, EveryByteValueInEveryPosition) {
    std::string base = "Zm9vYmFy";
    int decoded = 0, refused = 0;
    // Position 8 inserts after the last character, which makes nine positions and 9 * 256 = 2304
    // texts.
    for (std::size_t position = 0; position <= base.size(); ++position)
        for (int value = 0; value < 256; ++value) {
            std::string text = base;
            text.insert(text.begin() + static_cast<long>(position), static_cast<char>(value));
            auto result = dataWithBase64EncodedString(text);
            if (result) {
                ++decoded;
                // Nine characters carry at most 54 bits, which is less than 7 bytes.
                EXPECT_LE(result->size(), 7u);
            } else {
                ++refused;
            }
        }
    // 64 alphabet characters give a lone last value (refused); skipped characters (6 blanks and "=") decode.
    EXPECT_EQ(decoded, 7 * 9);
    // The 249 refused values are the 64 of the alphabet and 185 that are neither in it nor
    // skipped.
    EXPECT_EQ(refused, (256 - 7) * 9);
}

} // namespace
