/*
 * Turns messages into length-prefixed frames for a byte stream and turns the stream back into
 * messages. Outbound, encodeMessage joins header and body, and prepareMessageForSending picks one
 * encoding and puts the size word in front. Inbound, receiveAvailable keeps a partly read frame in
 * the members between calls and hands each whole payload, still encoded, to a callback.
 * decodePayload then undoes the encoding and parses the header; it touches no receive state, so it
 * can be called from inside that callback.
 */
#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcpframecodec.h"

#include "Kit/shared/QXUtilityFW/qxcodecs.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "Kit/shared/QXUtilityFW/qxcrypto.h"

const char* const kQXTcpUnableToDecodeDataDomain = "Unable to decode data";

std::string QXTcpDescriptionForMessageEncoding(int encoding) {
    switch (encoding) {
    case kQXTcpMessageEncodingClear: return "Clear";
    case kQXTcpMessageEncodingCompressed: return "Compressed";
    case kQXTcpMessageEncodingEncrypted: return "Encrypted";
    default: return "Unknown";
    }
}

// Properties travel in the header, so header, properties and body form one payload and are
// compressed or enciphered together. An absent body and an empty one give the same bytes.
QXBytes QXTcpFrameCodec::encodeMessage(std::uint8_t messageId, std::uint8_t userFlag,
                                       const std::optional<QXTcpPropertyMap>& properties,
                                       const std::optional<QXBytes>& body, const std::optional<std::string>& passphrase,
                                       std::uint32_t compressionThreshold) const {
    auto header = QXTcpMessageHeader::headerWithMessageIdUserFlagProperties(messageId, userFlag, properties);
    if (!header) QXContext::raiseNameFormat(QX_WHERE, m_className, "Unable to create message header");
    QXBytes payload = header->encodedData();
    if (payload.empty()) QXContext::raiseNameFormat(QX_WHERE, m_className, "Unable to encode message header");
    if (body) payload.insert(payload.end(), body->begin(), body->end());
    QXBytes frame = prepareMessageForSending(payload, passphrase, compressionThreshold);
    if (frame.empty()) QXContext::raiseNameFormat(QX_WHERE, m_className, "Unable to encode message");
    return frame;
}

QXBytes QXTcpFrameCodec::prepareMessageForSending(const QXBytes& payload, const std::optional<std::string>& passphrase,
                                                  std::uint32_t compressionThreshold) const {
    QXBytes body;
    int encoding;
    // The passphrase is tested first, so with one present the threshold is not looked at and the
    // payload is enciphered without being compressed.
    if (passphrase) {
        if (passphrase->size() < kQXTcpMinimumPassphraseLength)
            QXContext::raiseNameFormat(QX_WHERE, m_className, "Encryption passphrase shorter than %zu bytes",
                                       kQXTcpMinimumPassphraseLength);
        auto encrypted = encryptWithPassphrase(payload, *passphrase);
        if (!encrypted) QXContext::raiseNameFormat(QX_WHERE, m_className, "Unable to encrypt message");
        body = std::move(*encrypted);
        encoding = kQXTcpMessageEncodingEncrypted;
    } else if (payload.size() > compressionThreshold) {
        // Reached only strictly above the threshold: at 300, a payload of 300 bytes goes clear and
        // one of 301 comes here. The compressed form is sent even if it turns out longer than the
        // payload.
        auto compressed = gzipDeflate(payload);
        if (!compressed) QXContext::raiseNameFormat(QX_WHERE, m_className, "Unable to compress message");
        body = std::move(*compressed);
        encoding = kQXTcpMessageEncodingCompressed;
    } else {
        body = payload;
        encoding = kQXTcpMessageEncodingClear;
    }
    // Checked on the encoded body, because that is the length that travels. Without the limit, a
    // clear body of 2^30 bytes would set bit 30 and announce a compressed frame of length 0.
    if (body.size() > kQXTcpMaxPayloadLength)
        QXContext::raiseNameFormat(QX_WHERE, m_className, "Payload length exceeds max length of 1 GB (30 bits)");
    // A compressed body of 10 bytes gives 0x4000000A, sent as 40 00 00 0A. Shifting from the top
    // byte down keeps that order on any host.
    const std::uint32_t word = (std::uint32_t(encoding) << 30) | std::uint32_t(body.size());
    QXBytes frame;
    frame.reserve(body.size() + 4);
    frame.push_back(std::uint8_t(word >> 24));
    frame.push_back(std::uint8_t(word >> 16));
    frame.push_back(std::uint8_t(word >> 8));
    frame.push_back(std::uint8_t(word));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// Both optionals empty is the state between frames. Bytes already taken from the reader are
// dropped, so after a reset in mid-frame the next byte read counts as the first of a size word.
void QXTcpFrameCodec::resetReceiveState() {
    m_sizeWord.reset();
    m_payload.reset();
    m_expectedLength = -1;
    m_encoding = 0;
}

// The two optionals act as the state: m_sizeWord is set while the four size bytes are collected,
// m_payload while the payload is. A read of 0 returns with both kept, so the next call resumes at
// the same byte.
void QXTcpFrameCodec::receiveAvailable(QXTcpByteReader& reader, std::uint32_t maximumMessageSize,
                                       const std::function<void()>& began,
                                       const std::function<bool(int, QXBytes&)>& complete) {
    std::uint8_t buffer[kQXTcpReadChunkLength];
    for (;;) {
        if (m_sizeWord && m_sizeWord->size() < 4) {
            // Asks only for the rest of the size word, so no payload byte is taken here: with 3
            // bytes held, 1 is requested.
            const long n = reader.readMaxLength(buffer, 4 - m_sizeWord->size());
            if (n < 0) QXContext::raiseNameFormat(QX_WHERE, m_className, "Unable to read bytes from reader");
            if (n == 0) return;
            m_sizeWord->insert(m_sizeWord->end(), buffer, buffer + n);
            if (m_sizeWord->size() < 4) continue;
            const QXBytes& w = *m_sizeWord;
            const std::uint32_t word =
                (std::uint32_t(w[0]) << 24) | (std::uint32_t(w[1]) << 16) | (std::uint32_t(w[2]) << 8) | w[3];
            const std::uint32_t length = word & 0x3FFFFFFF;
            // Refused before m_payload exists, so the announced length alone allocates nothing. A
            // length equal to the maximum is accepted.
            if (length > maximumMessageSize)
                QXContext::raiseNameFormat(QX_WHERE, m_className,
                                           "Incoming message size [%u] greater than specified maximum [%u]", length,
                                           maximumMessageSize);
            m_encoding = int(word >> 30);
            m_expectedLength = length;
            m_sizeWord.reset();
            m_payload.emplace();
            // Called once m_expectedLength and m_payload are set, so expectedLength() already
            // answers inside the callback. An empty frame is announced here too, though complete
            // is not called for it.
            if (began) began();
            if (length == 0) resetReceiveState(); // an empty frame carries nothing: skipped
            continue;
        }
        if (m_payload && long(m_payload->size()) < m_expectedLength) {
            const std::size_t missing = std::size_t(m_expectedLength) - m_payload->size();
            // The request stops at the end of this frame, which leaves the next frame's size word
            // in the reader.
            const long n = reader.readMaxLength(buffer, std::min(missing, sizeof buffer));
            if (n < 0) QXContext::raiseNameFormat(QX_WHERE, m_className, "Unable to read bytes from reader");
            if (n == 0) return;
            m_payload->insert(m_payload->end(), buffer, buffer + n);
            if (long(m_payload->size()) < m_expectedLength) continue;
            // Payload and encoding go to locals and the state is cleared before the callback runs.
            // If complete stops the loop or throws, the next call therefore begins at a new frame.
            QXBytes payload = std::move(*m_payload);
            const int encoding = m_encoding;
            resetReceiveState();
            if (!complete(encoding, payload)) return;
            continue;
        }
        // Between frames: a new one begins.
        resetReceiveState();
        // Present but empty, the size word does not count as being inside a frame, so
        // isInsideFrame() stays false if the next read finds nothing.
        m_sizeWord.emplace();
    }
}

// Takes the payload without its size word and leaves it unchanged.
std::optional<QXTcpMessage> QXTcpFrameCodec::decodePayload(int encoding, const QXBytes& payload,
                                                           const std::optional<std::string>& passphrase,
                                                           std::uint32_t maximumMessageSize) const {
    QXBytes plain;
    switch (encoding) {
    case kQXTcpMessageEncodingEncrypted: {
        if (!passphrase)
            QXContext::raiseNameFormat(QX_WHERE, m_className,
                                       "Failure decrypting incoming message (no passphrase supplied by delegate)");
        if (passphrase->size() < kQXTcpMinimumPassphraseLength)
            QXContext::raiseNameFormat(QX_WHERE, m_className, "Encryption passphrase shorter than %zu bytes",
                                       kQXTcpMinimumPassphraseLength);
        auto decrypted = decryptWithPassphrase(payload, *passphrase);
        if (!decrypted) QXContext::raiseNameFormat(QX_WHERE, m_className, "Failure decrypting incoming message");
        plain = std::move(*decrypted);
        break;
    }
    case kQXTcpMessageEncodingCompressed: {
        // The inflated payload may not exceed what the peer could have sent clear.
        auto inflated = gzipInflate(payload, nullptr, maximumMessageSize);
        if (!inflated) QXContext::raiseNameFormat(QX_WHERE, m_className, "Failure decompressing incoming message");
        plain = std::move(*inflated);
        break;
    }
    case kQXTcpMessageEncodingClear: plain = payload; break;
    // Ends with an empty result instead of a raise, before any header parsing, so a caller has to
    // handle both an empty optional and an exception.
    default: return std::nullopt;
    }
    // The three encodings meet here: plain now holds the encoded header followed by the body, and
    // the header object supplies both.
    auto header = QXTcpMessageHeader::headerWithEncodedData(plain);
    if (!header) QXContext::raiseNameFormat(QX_WHERE, m_className, "Unable to decode incoming header");
    QXTcpMessage message;
    message.messageId = header->messageId();
    message.userFlag = header->userFlag();
    message.properties = header->properties()->props();
    message.messageBody = header->messageBody();
    return message;
}
