#pragma once
// The plain payload of a framed message: a header (message id, user flag, up to 255 string properties) and an
// opaque body. All integers are big-endian; strings are UTF-8 without a terminator.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

using QXBytes = std::vector<std::uint8_t>;
using QXTcpPropertyMap = std::map<std::string, std::string>;

extern const char* const kQXTcpHeaderPropertiesName; // "QXTcpHeaderProperties"
extern const char* const kQXTcpMessageHeaderName;    // "QXTcpMessageHeader"

// Limits of the format.
constexpr std::size_t kQXTcpMaxProperties = 255;
constexpr std::size_t kQXTcpMaxStringLength = 255;
// The header length field counts 2 bytes of id and flag plus the block, in 16 bits.
constexpr std::size_t kQXTcpMaxPropertiesBlockLength = 65533;

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool QXTcpIsValidUTF8(const QXBytes& bytes);

class QXTcpHeaderProperties {
public:
    QXTcpHeaderProperties() = default;

    // Decodes a properties block; nothing when it cannot be decoded.
    static std::shared_ptr<QXTcpHeaderProperties> propertiesWithEncodedData(const QXBytes& data);
    // An outgoing set (empty for nothing); nothing when the dictionary breaks a limit.
    static std::shared_ptr<QXTcpHeaderProperties> propertiesWithProperties(const std::optional<QXTcpPropertyMap>& map);

    // The decoders behind the two factories: false (and an empty set) on failure, the cause logged.
    bool setToEncodedData(const QXBytes& data);
    bool setToProperties(const std::optional<QXTcpPropertyMap>& map);

    // The block; raises (named "QXTcpHeaderProperties") when a limit is broken, including a block too long for the
    // header's 16-bit length.
    QXBytes encodedData() const;

    std::size_t count() const { return m_props ? m_props->size() : 0; }
    std::optional<std::string> propertyForKey(const std::string& key) const;
    // Raises on an incoming set or a string of 256 bytes or more; no key does nothing; no value removes the key.
    void setPropertyForKey(const std::optional<std::string>& value, const std::optional<std::string>& key);
    // Raises when the string's UTF-8 form is 256 bytes or longer.
    void verifyString(const std::string& string) const;

    bool isIncoming() const { return m_isIncoming; }
    bool hasProps() const { return m_props.has_value(); }
    // The dictionary (empty when there is none).
    const QXTcpPropertyMap& props() const;

    // Keyed coding: "props".
    void encodeWithCoder(nlohmann::json& archive) const;
    static std::shared_ptr<QXTcpHeaderProperties> initWithCoder(const nlohmann::json& archive);

    std::string description() const;
    std::size_t hash() const;
    bool operator==(const QXTcpHeaderProperties& other) const;

private:
    bool m_isIncoming = false;
    std::optional<QXTcpPropertyMap> m_props;
};

class QXTcpMessageHeader {
public:
    QXTcpMessageHeader() = default;

    // Decodes a plain payload (header and body); nothing when it cannot be decoded.
    static std::shared_ptr<QXTcpMessageHeader> headerWithEncodedData(const QXBytes& data);
    // An outgoing header without body. Nothing when the dictionary breaks a limit: such a header would be refused
    // by every receiver, so it is never built.
    static std::shared_ptr<QXTcpMessageHeader> headerWithMessageIdUserFlagProperties(
        std::uint8_t messageId, std::uint8_t userFlag, const std::optional<QXTcpPropertyMap>& properties);

    bool setToEncodedData(const QXBytes& data);
    // Header length, id, flag and properties block (not the body). Raises when the properties break a limit.
    QXBytes encodedData() const;

    std::optional<std::string> propertyForKey(const std::string& key) const;
    void setPropertyForKey(const std::optional<std::string>& value, const std::optional<std::string>& key);

    bool isIncoming() const { return m_isIncoming; }
    void setIsIncoming(bool incoming) { m_isIncoming = incoming; }
    std::uint8_t messageId() const { return m_messageId; }
    void setMessageId(std::uint8_t id) { m_messageId = id; }
    std::uint8_t userFlag() const { return m_userFlag; }
    void setUserFlag(std::uint8_t flag) { m_userFlag = flag; }
    const std::shared_ptr<QXTcpHeaderProperties>& properties() const { return m_properties; }
    void setProperties(std::shared_ptr<QXTcpHeaderProperties> properties) { m_properties = std::move(properties); }
    const std::optional<QXBytes>& messageBody() const { return m_messageBody; }
    void setMessageBody(std::optional<QXBytes> body) { m_messageBody = std::move(body); }

    // Keyed coding: "isIncoming", "messageId", "userFlag", "properties", "messageBody".
    void encodeWithCoder(nlohmann::json& archive) const;
    static std::shared_ptr<QXTcpMessageHeader> initWithCoder(const nlohmann::json& archive);
    // A deep copy.
    std::shared_ptr<QXTcpMessageHeader> copy() const;

    std::string description() const;
    std::size_t hash() const;
    // The body is not compared.
    bool operator==(const QXTcpMessageHeader& other) const;

private:
    void clear();

    bool m_isIncoming = false;
    std::uint8_t m_messageId = 0;
    std::uint8_t m_userFlag = 0;
    std::shared_ptr<QXTcpHeaderProperties> m_properties;
    std::optional<QXBytes> m_messageBody;
};
