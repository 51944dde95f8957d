#pragma once
// Framing of messages: a big-endian size word (bits 31-30 the payload's encoding, bits 29-0 its length) and the
// payload, clear, gzip-compressed or enciphered. Sending picks the encoding; receiving reassembles frames from any
// split of the byte stream and decodes whole payloads.
//
// The cipher is AES-256-CBC with a zero vector and no authentication: equal messages encipher alike and a frame
// can be altered unnoticed. It is kept because peers of this format depend on it; traffic that needs integrity
// goes over TLS. Passphrases shorter than 32 bytes are refused at both ends, so no key byte is ever undefined.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcpmessageheader.h"

enum QXTcpMessageEncoding {
    kQXTcpMessageEncodingClear = 0,
    kQXTcpMessageEncodingCompressed = 1,
    kQXTcpMessageEncodingEncrypted = 2,
    kQXTcpMessageEncodingUnknown = 3,
};

// "Clear", "Compressed", "Encrypted", "Unknown" (also for any other value).
std::string QXTcpDescriptionForMessageEncoding(int encoding);

constexpr std::uint32_t kQXTcpDefaultCompressionThreshold = 300;
constexpr std::uint32_t kQXTcpDefaultMaximumMessageSize = 10485760;
constexpr std::uint32_t kQXTcpMaxPayloadLength = (std::uint32_t(1) << 30) - 1;
constexpr std::size_t kQXTcpMinimumPassphraseLength = 32;
// A payload is collected in reads of at most this many bytes, so a peer announcing a large frame and trickling
// bytes costs only what it sent.
constexpr std::size_t kQXTcpReadChunkLength = 65536;

// Error domain of a frame whose encoding is 3.
extern const char* const kQXTcpUnableToDecodeDataDomain; // "Unable to decode data"

// What the codec reads from: a count of bytes (at most length), 0 when nothing is there now, negative on failure.
class QXTcpByteReader {
public:
    virtual ~QXTcpByteReader() = default;
    virtual long readMaxLength(std::uint8_t* buffer, std::size_t length) = 0;
};

// A decoded message.
struct QXTcpMessage {
    std::uint8_t messageId = 0;
    std::uint8_t userFlag = 0;
    QXTcpPropertyMap properties;
    std::optional<QXBytes> messageBody;
};

// The codec of one end point. Raises carry the end point's class name ("QXTcpServlet", "QXTcpClient").
class QXTcpFrameCodec {
public:
    explicit QXTcpFrameCodec(std::string className) : m_className(std::move(className)) {}

    // Header plus body, framed. Raises when the header cannot be built or encoded, or the frame cannot be made.
    QXBytes encodeMessage(std::uint8_t messageId, std::uint8_t userFlag, const std::optional<QXTcpPropertyMap>& properties,
                          const std::optional<QXBytes>& body, const std::optional<std::string>& passphrase,
                          std::uint32_t compressionThreshold) const;
    // Encrypted when there is a passphrase, else compressed above the threshold, else clear; then the size word.
    QXBytes prepareMessageForSending(const QXBytes& payload, const std::optional<std::string>& passphrase,
                                     std::uint32_t compressionThreshold) const;

    // Reads what the reader has, frame by frame: began is told when a frame's size word has been read, complete
    // gets each whole payload with its encoding and answers whether to go on reading. Answers when the reader has
    // nothing more or complete said stop. Raises on a failed read or a frame above maximumMessageSize; the state
    // is then as it was, and resetReceiveState() starts afresh.
    void receiveAvailable(QXTcpByteReader& reader, std::uint32_t maximumMessageSize, const std::function<void()>& began,
                          const std::function<bool(int encoding, QXBytes& payload)>& complete);
    void resetReceiveState();
    bool isInsideFrame() const { return (m_sizeWord && !m_sizeWord->empty()) || m_payload.has_value(); }
    // The length the frame being received announced; -1 before its size word is whole.
    long expectedLength() const { return m_payload ? m_expectedLength : -1; }

    // Decodes a whole payload. Nothing for encoding 3 (the caller reports kQXTcpUnableToDecodeDataDomain). Raises
    // when it cannot be deciphered, inflated (output capped at maximumMessageSize) or decoded.
    std::optional<QXTcpMessage> decodePayload(int encoding, const QXBytes& payload,
                                              const std::optional<std::string>& passphrase,
                                              std::uint32_t maximumMessageSize) const;

    const std::string& className() const { return m_className; }

private:
    std::string m_className;
    std::optional<QXBytes> m_sizeWord;
    std::optional<QXBytes> m_payload;
    long m_expectedLength = -1;
    int m_encoding = 0;
};
