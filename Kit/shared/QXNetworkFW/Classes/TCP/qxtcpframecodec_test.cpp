/*
 * Exercises the frame codec without a network. BurstReader plays the connection, feed runs one
 * receive pass and gathers what the callbacks deliver, and codecReasonOf turns a raise into text
 * that can be compared. plainPayload starts with a valid header, so its bytes can go through
 * decodePayload as well as through framing. Hand-built size words and an encryption done directly
 * with OpenSSL give expected bytes that do not come from the codec under test.
 */
#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcpframecodec.h"

#include <cstring>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "Kit/shared/QXUtilityFW/qxcodecs.h"
#include "platform/foundation/error.h"

namespace {

// At 41 characters this is nine longer than the key. Comparing against referenceEncrypt, which
// uses the first 32 bytes, thus also shows that the rest has no effect.
const std::string kCodecPassphrase = "0123456789abcdef0123456789ABCDEF-and-more";

// Bytes handed over one burst at a time; a burst read to its end reads as "nothing now".
class BurstReader : public QXTcpByteReader {
public:
    // Appends behind whatever is still unread. Consumed bytes stay in the buffer and only
    // m_position moves, so a test can add more between two receive passes.
    void add(const QXBytes& burst) { m_burst.insert(m_burst.end(), burst.begin(), burst.end()); }
    long readMaxLength(std::uint8_t* buffer, std::size_t length) override {
        // A failing read takes no bytes and is not counted in m_reads.
        if (m_fail) return -1;
        const std::size_t n = std::min(length, m_burst.size() - m_position);
        std::memcpy(buffer, m_burst.data() + m_position, n);
        m_position += n;
        // Reads that return 0 are counted too; the chunk test relies on this for its total.
        ++m_reads;
        return long(n);
    }
    bool m_fail = false;
    std::size_t m_reads = 0;

private:
    QXBytes m_burst;
    std::size_t m_position = 0;
};

// The two vectors run in parallel: entry i of each belongs to the same frame. began can exceed
// their size, since an empty frame is announced but not delivered.
struct CodecReceived {
    std::vector<int> encodings;
    std::vector<QXBytes> payloads;
    int began = 0;
};

// Runs until the reader has nothing more, because the completion callback always answers true. The
// codec keeps a partial frame between calls, so feeding again with the same codec continues it.
// Raises pass through to the caller.
void feed(QXTcpFrameCodec& codec, BurstReader& reader, CodecReceived& out, std::uint32_t max = kQXTcpDefaultMaximumMessageSize) {
    codec.receiveAvailable(
        reader, max, [&] { ++out.began; },
        [&](int encoding, QXBytes& payload) {
            out.encodings.push_back(encoding);
            out.payloads.push_back(payload);
            return true;
        });
}

// Builds the word by hand so that tests can announce lengths and encodings the sender would not
// produce. The length must fit in 30 bits, or it would run into the encoding.
QXBytes sizeWord(int encoding, std::uint32_t length) {
    const std::uint32_t w = (std::uint32_t(encoding) << 30) | length;
    return {std::uint8_t(w >> 24), std::uint8_t(w >> 16), std::uint8_t(w >> 8), std::uint8_t(w)};
}

// The first two bytes are the big-endian header length, 3, covering message id 1, user flag 2 and
// a property count of 0. The result is therefore bodyLength + 5 bytes long.
QXBytes plainPayload(std::size_t bodyLength) {
    QXBytes payload = {0, 3, 1, 2, 0};
    for (std::size_t i = 0; i < bodyLength; ++i) payload.push_back(std::uint8_t('a' + i % 26));
    return payload;
}

// Only platform::Exception is caught; any other exception goes on to the test framework. The
// fallback text matches no expected reason, so a missing raise shows up as a failed comparison.
std::string codecReasonOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const platform::Exception& e) {
        return e.reason();
    }
    return "(no raise)";
}

// AES-256-CBC, zero vector, PKCS#7, key = first 32 bytes: computed straight from OpenSSL.
QXBytes referenceEncrypt(const QXBytes& plain, const std::string& passphrase) {
    unsigned char key[32];
    std::memcpy(key, passphrase.data(), 32);
    unsigned char iv[16] = {0};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
    // PKCS#7 adds between 1 and 16 bytes, so 16 extra are enough: 5 bytes become 16, and 16 become
    // 32.
    QXBytes out(plain.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), int(plain.size()));
    // The final block goes right behind the n1 bytes already written; the buffer is then cut to
    // the sum of both counts.
    EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(std::size_t(n1 + n2));
    return out;
}

// The cases sit on both sides of the threshold and show that a passphrase decides first, whatever
// the payload's length.
TEST(QXTcpFrameCodec, SendingPicksTheEncoding) {
    QXTcpFrameCodec codec("QXTcpClient");
    struct Case {
        const char* name;
        std::size_t payloadLength;
        std::optional<std::string> passphrase;
        int encoding;
    };
    const std::vector<Case> cases = {
        {"300 bytes travel clear", 300, std::nullopt, kQXTcpMessageEncodingClear},
        {"301 bytes travel compressed", 301, std::nullopt, kQXTcpMessageEncodingCompressed},
        {"a header alone with a passphrase is encrypted", 5, kCodecPassphrase, kQXTcpMessageEncodingEncrypted},
        {"a passphrase wins over compression", 5000, kCodecPassphrase, kQXTcpMessageEncodingEncrypted},
    };
    for (const auto& c : cases) {
        // payloadLength counts the five header bytes that plainPayload adds, so a case must give
        // at least 5 or the unsigned subtraction wraps.
        const QXBytes payload = plainPayload(c.payloadLength - 5);
        QXBytes frame = codec.prepareMessageForSending(payload, c.passphrase, kQXTcpDefaultCompressionThreshold);
        const std::uint32_t word = (std::uint32_t(frame[0]) << 24) | (frame[1] << 16) | (frame[2] << 8) | frame[3];
        EXPECT_EQ(int(word >> 30), c.encoding) << c.name;
        // The size word counts only what follows it, hence the 4 bytes taken off.
        EXPECT_EQ(word & 0x3FFFFFFF, frame.size() - 4) << c.name;
        QXBytes body(frame.begin() + 4, frame.end());
        if (c.encoding == kQXTcpMessageEncodingClear) {
            EXPECT_EQ(body, payload) << c.name;
        }
        if (c.encoding == kQXTcpMessageEncodingCompressed) {
            // Guards the two index reads below, which would run past the end of a shorter body.
            ASSERT_GE(body.size(), 2u);
            EXPECT_EQ(body[0], 0x1F) << c.name; // gzip wrapper
            EXPECT_EQ(body[1], 0x8B) << c.name;
            EXPECT_EQ(gzipInflate(body), payload) << c.name;
        }
        if (c.encoding == kQXTcpMessageEncodingEncrypted) {
            // Byte equality is possible because the zero vector makes the cipher text depend on
            // payload and key alone.
            EXPECT_EQ(body, referenceEncrypt(payload, *c.passphrase)) << c.name;
        }
        // Completes the round trip from the framed bytes; id 1 and flag 2 are the ones
        // plainPayload wrote.
        auto message = codec.decodePayload(c.encoding, body, c.passphrase, kQXTcpDefaultMaximumMessageSize);
        ASSERT_TRUE(message) << c.name;
        EXPECT_EQ(message->messageId, 1);
        EXPECT_EQ(message->userFlag, 2);
    }
}

TEST(QXTcpFrameCodec, ShortPassphrasesAreRefusedAtBothEnds) {
    QXTcpFrameCodec codec("QXTcpServlet");
    const std::string short31(31, 'p');
    EXPECT_EQ(codecReasonOf([&] { codec.prepareMessageForSending(plainPayload(1), short31, 300); }),
              "Encryption passphrase shorter than 32 bytes");
    // Enciphered with a full 32-byte key, so the refusals that follow come from the passphrase
    // check and not from damaged data.
    const QXBytes enciphered = referenceEncrypt(plainPayload(1), std::string(32, 'p'));
    EXPECT_EQ(codecReasonOf([&] { codec.decodePayload(2, enciphered, short31, kQXTcpDefaultMaximumMessageSize); }),
              "Encryption passphrase shorter than 32 bytes");
    EXPECT_EQ(codecReasonOf([&] { codec.decodePayload(2, enciphered, std::nullopt, kQXTcpDefaultMaximumMessageSize); }),
              "Failure decrypting incoming message (no passphrase supplied by delegate)");
    // Exactly 32 bytes works.
    EXPECT_TRUE(codec.decodePayload(2, enciphered, std::string(32, 'p'), kQXTcpDefaultMaximumMessageSize));
    // A wrong key fails the padding or the header, never passes silently as the sent message.
    try {
        // Payload and both keys are fixed, so this attempt ends the same way on every run.
        auto m = codec.decodePayload(2, enciphered, std::string(32, 'q'), kQXTcpDefaultMaximumMessageSize);
        ADD_FAILURE() << "wrong key decoded";
    } catch (const platform::Exception&) {
    }
}

// Each case stops at a different stage: the encoding switch, the header parser and the inflater.
TEST(QXTcpFrameCodec, DecodingRefusals) {
    QXTcpFrameCodec codec("QXTcpClient");
    EXPECT_FALSE(codec.decodePayload(3, plainPayload(0), std::nullopt, 100)); // encoding 3: no message
    // These are the bytes of plainPayload(0) except that the header length says 2 instead of 3.
    EXPECT_EQ(codecReasonOf([&] { codec.decodePayload(0, {0, 2, 1, 2, 0}, std::nullopt, 100); }),
              "Unable to decode incoming header");
    EXPECT_EQ(codecReasonOf([&] { codec.decodePayload(1, {1, 2, 3}, std::nullopt, 100); }),
              "Failure decompressing incoming message");
}

TEST(QXTcpFrameCodec, TenMebibyteGzipBombIsRefused) {
    // 64 bytes over the cap of 10,485,760, while the compressed form stays under 20,000 bytes; the
    // size of the frame alone would not reveal it.
    QXBytes zeros(10 * 1024 * 1024 + 64, 0); // inflates beyond the 10 MiB maximum
    QXBytes bomb = *gzipDeflate(zeros);
    ASSERT_LT(bomb.size(), 20000u);
    QXTcpFrameCodec codec("QXTcpServlet");
    EXPECT_EQ(codecReasonOf([&] { codec.decodePayload(1, bomb, std::nullopt, kQXTcpDefaultMaximumMessageSize); }),
              "Failure decompressing incoming message");
    // The same cap lets a payload of exactly the maximum through.
    QXBytes fits = plainPayload(kQXTcpDefaultMaximumMessageSize - 5);
    // With its five header bytes the payload is exactly 10,485,760 bytes, which the cap still
    // admits.
    auto message = codec.decodePayload(1, *gzipDeflate(fits), std::nullopt, kQXTcpDefaultMaximumMessageSize);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->messageBody->size(), kQXTcpDefaultMaximumMessageSize - 5);
}

// The three frames use the three encodings, so the order 0, 1, 2 in the result also proves that
// none was lost, merged or swapped.
TEST(QXTcpFrameCodec, ReassemblesFramesFromAnySplit) {
    QXTcpFrameCodec sender("QXTcpClient");
    const QXBytes first = sender.prepareMessageForSending(plainPayload(10), std::nullopt, 300);
    // 405 bytes with the header, so above the threshold of 300 and compressed.
    const QXBytes second = sender.prepareMessageForSending(plainPayload(400), std::nullopt, 300);
    const QXBytes third = sender.prepareMessageForSending(plainPayload(20), kCodecPassphrase, 300);
    QXBytes stream = first;
    stream.insert(stream.end(), second.begin(), second.end());
    stream.insert(stream.end(), third.begin(), third.end());

    struct Split {
        const char* name;
        std::size_t burst; // 0: everything in one burst
    };
    for (const Split& split : {Split{"one burst holds all three frames", 0}, Split{"byte by byte", 1},
                               Split{"three bytes at a time", 3}, Split{"seven bytes at a time", 7}}) {
        QXTcpFrameCodec codec("QXTcpServlet");
        BurstReader reader;
        CodecReceived out;
        // Zero stands for the whole stream; used directly as a step it would keep the loop from
        // advancing.
        const std::size_t step = split.burst ? split.burst : stream.size();
        for (std::size_t at = 0; at < stream.size(); at += step) {
            // The first frame is 19 bytes long (4 + 15), so bursts of 3 or 7 put its end and the
            // start of the second frame in the same burst.
            reader.add(QXBytes(stream.begin() + at, stream.begin() + std::min(stream.size(), at + step)));
            feed(codec, reader, out);
        }
        ASSERT_EQ(out.encodings, (std::vector<int>{0, 1, 2})) << split.name;
        EXPECT_EQ(out.began, 3) << split.name;
        EXPECT_EQ(out.payloads[0], plainPayload(10)) << split.name;
        EXPECT_EQ(gzipInflate(out.payloads[1]), plainPayload(400)) << split.name;
        // The receive side delivers the cipher text untouched, so it equals the third frame
        // without its size word.
        EXPECT_EQ(out.payloads[2], QXBytes(third.begin() + 4, third.end())) << split.name;
        EXPECT_FALSE(codec.isInsideFrame()) << split.name;
    }
}

// The limit is inclusive, and a refusal comes from the size word alone: the rejected cases supply
// no payload bytes.
TEST(QXTcpFrameCodec, SizeWordLimitsAndEmptyFrames) {
    struct Case {
        const char* name;
        std::uint32_t length;
        std::uint32_t maximum;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"maximum - 1", 99, 100, true},
        {"maximum", 100, 100, true},
        {"maximum + 1", 101, 100, false},
        {"default maximum + 1", kQXTcpDefaultMaximumMessageSize + 1, kQXTcpDefaultMaximumMessageSize, false},
        {"largest length field", kQXTcpMaxPayloadLength, kQXTcpDefaultMaximumMessageSize, false},
    };
    for (const auto& c : cases) {
        QXTcpFrameCodec codec("QXTcpClient");
        BurstReader reader;
        reader.add(sizeWord(0, c.length));
        CodecReceived out;
        if (c.accepted) {
            feed(codec, reader, out, c.maximum);
            // Only the size word has arrived, yet the codec is already inside the frame because
            // m_payload exists.
            EXPECT_TRUE(codec.isInsideFrame()) << c.name;
            reader.add(QXBytes(c.length, 'x'));
            feed(codec, reader, out, c.maximum);
            ASSERT_EQ(out.payloads.size(), 1u) << c.name;
            EXPECT_EQ(out.payloads[0].size(), c.length) << c.name;
        } else {
            EXPECT_EQ(codecReasonOf([&] { feed(codec, reader, out, c.maximum); }),
                      "Incoming message size [" + std::to_string(c.length) + "] greater than specified maximum [" +
                          std::to_string(c.maximum) + "]")
                << c.name;
        }
    }
    // A frame of length 0 is skipped and the next one read normally.
    QXTcpFrameCodec codec("QXTcpClient");
    // The three bursts join into one stream, so a single pass has to get past the empty frame to
    // the one of 5 bytes.
    BurstReader reader;
    reader.add(sizeWord(0, 0));
    reader.add(sizeWord(0, 5));
    reader.add(plainPayload(0));
    CodecReceived out;
    feed(codec, reader, out);
    ASSERT_EQ(out.payloads.size(), 1u);
    EXPECT_EQ(out.payloads[0], plainPayload(0));
    // Encoding 3 is carried to the decoder as it stands.
    reader.add(sizeWord(3, 5));
    reader.add(plainPayload(0));
    feed(codec, reader, out);
    ASSERT_EQ(out.encodings.back(), 3);
    // The five bytes are a valid payload, so the empty result is due to the encoding alone.
    EXPECT_FALSE(codec.decodePayload(3, out.payloads.back(), std::nullopt, 100));
}

TEST(QXTcpFrameCodec, LargePayloadIsReadInBoundedChunks) {
    QXTcpFrameCodec codec("QXTcpClient");
    BurstReader reader;
    // Makes 15 full chunks of 65,536 bytes, 983,040 in all, and a last read of 16,960.
    const std::uint32_t length = 1000000;
    reader.add(sizeWord(0, length));
    reader.add(QXBytes(length, 'z'));
    CodecReceived out;
    feed(codec, reader, out);
    ASSERT_EQ(out.payloads.size(), 1u);
    // Size word + ceil(1,000,000 / 65,536) payload reads + the read that found nothing.
    EXPECT_EQ(reader.m_reads, 1u + 16 + 1);
}

TEST(QXTcpFrameCodec, FailedReadRaisesAndResetStartsAfresh) {
    QXTcpFrameCodec codec("QXTcpClient");
    BurstReader reader;
    // Half a size word: two bytes are held and the pass ends on an empty read, which leaves the
    // codec inside a frame.
    reader.add({0, 0});
    CodecReceived out;
    feed(codec, reader, out);
    EXPECT_TRUE(codec.isInsideFrame());
    reader.m_fail = true;
    EXPECT_EQ(codecReasonOf([&] { feed(codec, reader, out); }), "Unable to read bytes from reader");
    // The raise does not clear the two held bytes; this call does.
    codec.resetReceiveState();
    EXPECT_FALSE(codec.isInsideFrame());
}

TEST(QXTcpFrameCodec, EncodeMessageRefusesAnInvalidHeader) {
    QXTcpFrameCodec codec("QXTcpClient");
    EXPECT_EQ(codecReasonOf([&] {
                  // The header stores a value's length in one byte, as the frame below shows, and
                  // 256 is one more than that can hold.
                  codec.encodeMessage(1, 2, QXTcpPropertyMap{{"k", std::string(256, 'v')}}, std::nullopt,
                                      std::nullopt, 300);
              }),
              "Unable to create message header");
    QXBytes frame = codec.encodeMessage(1, 2, QXTcpPropertyMap{{"k", "v"}}, QXBytes{'b'}, std::nullopt, 300);
    // The size word says 10: two bytes of header length, seven of header and one of body. The
    // seven are id 1, flag 2, one property, then key and value, each behind its length.
    EXPECT_EQ(frame, (QXBytes{0, 0, 0, 10, 0, 7, 1, 2, 1, 1, 'k', 1, 'v', 'b'}));
}

} // namespace
