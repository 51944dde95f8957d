/*
 * Converts the header of a TCP message to and from bytes, and to and from a JSON archive. On the
 * wire it is a 16-bit length, an id byte, a flag byte and a property block; bytes after that
 * become the message body. QXTcpMessageHeader handles the framing and hands the block to
 * QXTcpHeaderProperties, which reads or writes a count byte followed by length-prefixed key and
 * value strings. Bad input raises an exception: the decoding setters catch it, drop their contents
 * and return false, which the factories turn into null, while encodedData and setPropertyForKey
 * let it reach the caller.
 */
#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcpmessageheader.h"

#include <nlohmann/json.hpp>

#include "Kit/shared/QXUtilityFW/qxcontainers.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "platform/foundation/utf8.h"

const char* const kQXTcpHeaderPropertiesName = "QXTcpHeaderProperties";
const char* const kQXTcpMessageHeaderName = "QXTcpMessageHeader";

namespace {

bool isValidUTF8(const QXBytes& bytes) { return platform::isValidUtf8(bytes.data(), bytes.size()); }

// Reads a length byte and that many bytes as UTF-8; an empty string for length 0, since the encoder writes one.
std::string readString(QXData& cursor, const char* lengthFailure, const char* dataFailure, const char* decodeFailure) {
    std::uint8_t length = 0;
    if (cursor.getBytesLength(&length, 1) != 1)
        QXContext::raiseNameFormat(QX_WHERE, kQXTcpHeaderPropertiesName, "%s", lengthFailure);
    // Returns before getBytes, so a zero length is never mistaken for a failed read.
    if (length == 0) return std::string();
    auto bytes = cursor.getBytes(length);
    // The raise must not return, because the next check dereferences bytes.
    if (!bytes) QXContext::raiseNameFormat(QX_WHERE, kQXTcpHeaderPropertiesName, "%s", dataFailure);
    if (!isValidUTF8(*bytes)) QXContext::raiseNameFormat(QX_WHERE, kQXTcpHeaderPropertiesName, "%s", decodeFailure);
    return std::string(bytes->begin(), bytes->end());
}

const QXTcpPropertyMap& emptyMap() {
    // Static, so props() can return a reference that outlives the call even when no map is set.
    static const QXTcpPropertyMap empty;
    return empty;
}

} // namespace

bool QXTcpIsValidUTF8(const QXBytes& bytes) { return isValidUTF8(bytes); }

// ---- QXTcpHeaderProperties

std::shared_ptr<QXTcpHeaderProperties> QXTcpHeaderProperties::propertiesWithEncodedData(const QXBytes& data) {
    auto properties = std::make_shared<QXTcpHeaderProperties>();
    if (!properties->setToEncodedData(data)) return nullptr;
    return properties;
}

// An absent map gives an object with an empty map, not null; null means that a limit was exceeded.
std::shared_ptr<QXTcpHeaderProperties> QXTcpHeaderProperties::propertiesWithProperties(
    const std::optional<QXTcpPropertyMap>& map) {
    auto properties = std::make_shared<QXTcpHeaderProperties>();
    if (!properties->setToProperties(map)) return nullptr;
    return properties;
}

// Decodes a bare property block without the header's length, id and flag. For example 01 01 61 01
// 62 reads as one pair: a key of length 1, "a", then a value of length 1, "b". m_isIncoming is set
// first and stays true even when decoding fails.
bool QXTcpHeaderProperties::setToEncodedData(const QXBytes& data) {
    try {
        m_isIncoming = true;
        if (data.empty()) QXContext::raiseNameFormat(QX_WHERE, kQXTcpHeaderPropertiesName, "Invalid incoming data");
        QXData cursor(data);
        std::uint8_t count = 0;
        if (cursor.getBytesLength(&count, 1) != 1)
            QXContext::raiseNameFormat(QX_WHERE, kQXTcpHeaderPropertiesName, "Unable to read property count");
        QXTcpPropertyMap map;
        for (unsigned i = 0; i < count; ++i) {
            std::string key =
                readString(cursor, "Unable to read key length", "Unable to read key data", "Unable to decode key data");
            std::string value = readString(cursor, "Unable to read property length", "Unable to read property data",
                                           "Unable to decode property data");
            map[std::move(key)] = std::move(value); // a repeated key keeps its last value
        }
        m_props = std::move(map);
        return true;
    } catch (const platform::Exception& exception) {
        QXContext::handleExceptionException(QX_WHERE, exception);
        // The earlier properties are not kept after a failure; the object then reads as having
        // none.
        m_props.reset();
        return false;
    }
}

// Replaces all properties and marks the object as outgoing, which lets setPropertyForKey change it
// later. Every string is checked before the map is stored, so a single overlong one rejects the
// whole map.
bool QXTcpHeaderProperties::setToProperties(const std::optional<QXTcpPropertyMap>& map) {
    try {
        m_isIncoming = false;
        m_props.reset();
        if (map) {
            if (map->size() > kQXTcpMaxProperties)
                QXContext::raiseNameFormat(QX_WHERE, kQXTcpHeaderPropertiesName,
                                           "Number of properties [%i] too high: Must be 255 of less",
                                           static_cast<int>(map->size()));
            for (const auto& [key, value] : *map) {
                verifyString(key);
                verifyString(value);
            }
        }
        m_props = map ? *map : QXTcpPropertyMap();
        return true;
    } catch (const platform::Exception& exception) {
        QXContext::handleExceptionException(QX_WHERE, exception);
        m_props.reset();
        return false;
    }
}

// Writes the count byte, then each pair in map order; an empty map gives a single zero byte. The
// limits are tested again here because setPropertyForKey does not check the count and
// initWithCoder checks neither count nor lengths. Without these tests the casts to one byte would
// silently cut off a larger value.
QXBytes QXTcpHeaderProperties::encodedData() const {
    const QXTcpPropertyMap& map = props();
    if (map.size() > kQXTcpMaxProperties)
        QXContext::raiseNameFormat(QX_WHERE, kQXTcpHeaderPropertiesName,
                                   "Number of properties [%i] too high: Must be 255 of less",
                                   static_cast<int>(map.size()));
    QXBytes out;
    out.push_back(static_cast<std::uint8_t>(map.size()));
    for (const auto& [key, value] : map) {
        if (key.size() > kQXTcpMaxStringLength)
            QXContext::raiseNameFormat(QX_WHERE, kQXTcpHeaderPropertiesName,
                                       "Length [%i] of UTF8-encoded data for key %s >= 256",
                                       static_cast<int>(key.size()), key.c_str());
        if (value.size() > kQXTcpMaxStringLength)
            QXContext::raiseNameFormat(QX_WHERE, kQXTcpHeaderPropertiesName,
                                       "Length [%i] of UTF8-encoded data for property %s >= 256",
                                       static_cast<int>(value.size()), value.c_str());
        out.push_back(static_cast<std::uint8_t>(key.size()));
        out.insert(out.end(), key.begin(), key.end());
        out.push_back(static_cast<std::uint8_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    }
    // The header length is 16 bits and counts the block plus id and flag; a longer block would misframe.
    if (out.size() > kQXTcpMaxPropertiesBlockLength)
        QXContext::raiseNameFormat(QX_WHERE, kQXTcpHeaderPropertiesName,
                                   "Properties block length [%zu] greater than maximum [%zu]", out.size(),
                                   kQXTcpMaxPropertiesBlockLength);
    return out;
}

// A missing key gives nullopt, whereas a key stored with an empty value gives an empty string.
std::optional<std::string> QXTcpHeaderProperties::propertyForKey(const std::string& key) const {
    if (!m_props) return std::nullopt;
    auto it = m_props->find(key);
    if (it == m_props->end()) return std::nullopt;
    return it->second;
}

// A missing value removes the key, and a missing key does nothing. The incoming test comes first,
// so a decoded object raises even for those calls.
void QXTcpHeaderProperties::setPropertyForKey(const std::optional<std::string>& value,
                                              const std::optional<std::string>& key) {
    if (m_isIncoming)
        QXContext::raiseNameFormat(QX_WHERE, kQXTcpHeaderPropertiesName,
                                   "Cannot set properties on incoming QXTcpHeaderProperties objects");
    if (!key) return;
    if (!value) {
        if (m_props) m_props->erase(*key);
        return;
    }
    verifyString(*key);
    verifyString(*value);
    // The map is created only after both strings pass, so a raise leaves the object as it was.
    if (!m_props) m_props.emplace();
    (*m_props)[*key] = *value;
}

// Counts bytes, not characters: a letter that takes two bytes in UTF-8 counts as 2 towards the
// limit.
void QXTcpHeaderProperties::verifyString(const std::string& string) const {
    if (string.size() > kQXTcpMaxStringLength)
        QXContext::raiseNameFormat(QX_WHERE, kQXTcpHeaderPropertiesName,
                                   "Length [%i] of UTF8-encoded data for key/property %s >= 256",
                                   static_cast<int>(string.size()), string.c_str());
}

// The reference points into m_props when that is set, so it must not be held across a change to
// the properties.
const QXTcpPropertyMap& QXTcpHeaderProperties::props() const { return m_props ? *m_props : emptyMap(); }

void QXTcpHeaderProperties::encodeWithCoder(nlohmann::json& archive) const {
    archive["isIncoming"] = m_isIncoming;
    // Left out when no map is set, so that initWithCoder can restore unset as distinct from empty.
    if (m_props) archive["props"] = *m_props;
}

std::shared_ptr<QXTcpHeaderProperties> QXTcpHeaderProperties::initWithCoder(const nlohmann::json& archive) {
    if (!archive.is_object()) return nullptr;
    auto properties = std::make_shared<QXTcpHeaderProperties>();
    try {
        // An archive without this entry restores as outgoing, and so can be edited.
        properties->m_isIncoming = archive.value("isIncoming", false);
        if (archive.contains("props")) properties->m_props = archive.at("props").get<QXTcpPropertyMap>();
    } catch (const nlohmann::json::exception&) {
        return nullptr;
    }
    return properties;
}

std::string QXTcpHeaderProperties::description() const {
    std::string text = "QXTcpHeaderProperties props={";
    bool first = true;
    for (const auto& [key, value] : props()) {
        text += (first ? "" : ", ") + key + " = " + value;
        first = false;
    }
    return text + "}";
}

// Each step mixes in the running value, so the order of the pairs matters: equal maps hash alike
// only if they iterate in the same order.
std::size_t QXTcpHeaderProperties::hash() const {
    std::size_t h = props().size();
    for (const auto& [key, value] : props())
        h ^= std::hash<std::string>()(key) * 31 + std::hash<std::string>()(value) + (h << 6) + (h >> 2);
    return h;
}

// Compares through props(), so an unset map equals an empty one; m_isIncoming is ignored.
bool QXTcpHeaderProperties::operator==(const QXTcpHeaderProperties& other) const { return props() == other.props(); }

// ---- QXTcpMessageHeader

std::shared_ptr<QXTcpMessageHeader> QXTcpMessageHeader::headerWithEncodedData(const QXBytes& data) {
    auto header = std::make_shared<QXTcpMessageHeader>();
    if (!header->setToEncodedData(data)) return nullptr;
    return header;
}

std::shared_ptr<QXTcpMessageHeader> QXTcpMessageHeader::headerWithMessageIdUserFlagProperties(
    std::uint8_t messageId, std::uint8_t userFlag, const std::optional<QXTcpPropertyMap>& properties) {
    // Built first, so properties over a limit give null before any header exists.
    auto props = QXTcpHeaderProperties::propertiesWithProperties(properties);
    if (!props) return nullptr;
    auto header = std::make_shared<QXTcpMessageHeader>();
    header->m_messageId = messageId;
    header->m_userFlag = userFlag;
    header->m_properties = std::move(props);
    return header;
}

// Leaves m_isIncoming alone, so a header that failed to decode is still marked as incoming.
void QXTcpMessageHeader::clear() {
    m_messageId = 0;
    m_userFlag = 0;
    m_properties.reset();
    m_messageBody.reset();
}

bool QXTcpMessageHeader::setToEncodedData(const QXBytes& data) {
    try {
        m_isIncoming = true;
        // The shortest valid header has 5 bytes: two for the length, then id, flag and a zero
        // property count.
        if (data.size() <= 4) QXContext::raiseNameFormat(QX_WHERE, kQXTcpMessageHeaderName, "Invalid incoming data");
        QXData cursor(data);
        std::uint8_t lengthBytes[2];
        if (cursor.getBytesLength(lengthBytes, 2) != 2)
            QXContext::raiseNameFormat(QX_WHERE, kQXTcpMessageHeaderName, "Unable to header length");
        // High byte first: 01 02 gives 258. The length does not count its own two bytes.
        const unsigned headerLength = (unsigned(lengthBytes[0]) << 8) | lengthBytes[1];
        // Id and flag take two bytes and the property block needs at least its count byte, so 3 is
        // the minimum.
        if (headerLength <= 2)
            QXContext::raiseNameFormat(QX_WHERE, kQXTcpMessageHeaderName, "Invalid header length: %i",
                                       static_cast<int>(headerLength));
        auto headerBytes = cursor.getBytes(headerLength);
        if (!headerBytes) QXContext::raiseNameFormat(QX_WHERE, kQXTcpMessageHeaderName, "Invalid incoming data");
        // headerLength > 2, so id and flag are there.
        m_messageId = (*headerBytes)[0];
        m_userFlag = (*headerBytes)[1];
        QXBytes block(headerBytes->begin() + 2, headerBytes->end());
        m_properties = QXTcpHeaderProperties::propertiesWithEncodedData(block);
        // The properties object has already caught and reported its own exception and returned
        // null. Raising again makes the whole header fail, so the handler runs once for each
        // level.
        if (!m_properties)
            QXContext::raiseNameFormat(QX_WHERE, kQXTcpMessageHeaderName, "Unable to read message properties");
        m_messageBody = cursor.remainingBytes(); // nothing when no bytes remain
        return true;
    } catch (const platform::Exception& exception) {
        QXContext::handleExceptionException(QX_WHERE, exception);
        clear();
        return false;
    }
}

// Writes the header alone; m_messageBody is not part of the result.
QXBytes QXTcpMessageHeader::encodedData() const {
    // With no properties object the block is still one zero byte, a count of 0, since the decoder
    // refuses a header without it.
    QXBytes block = m_properties ? m_properties->encodedData() : QXBytes{0};
    // Counts id and flag but not the length field, hence the extra 2 in the reserve. A 5-byte
    // block gives a length of 7, written as 00 07, and 9 bytes in total.
    const std::size_t headerLength = block.size() + 2;
    QXBytes out;
    out.reserve(headerLength + 2);
    out.push_back(static_cast<std::uint8_t>(headerLength >> 8));
    out.push_back(static_cast<std::uint8_t>(headerLength));
    out.push_back(m_messageId);
    out.push_back(m_userFlag);
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

std::optional<std::string> QXTcpMessageHeader::propertyForKey(const std::string& key) const {
    return m_properties ? m_properties->propertyForKey(key) : std::nullopt;
}

void QXTcpMessageHeader::setPropertyForKey(const std::optional<std::string>& value,
                                           const std::optional<std::string>& key) {
    // Created on demand, even if the call then stores nothing. Whether a change is allowed depends
    // on the flag of the properties object, not on that of the header.
    if (!m_properties) m_properties = std::make_shared<QXTcpHeaderProperties>();
    m_properties->setPropertyForKey(value, key);
}

void QXTcpMessageHeader::encodeWithCoder(nlohmann::json& archive) const {
    archive["isIncoming"] = m_isIncoming;
    archive["messageId"] = static_cast<std::int32_t>(m_messageId);
    archive["userFlag"] = static_cast<std::int32_t>(m_userFlag);
    if (m_properties) {
        nlohmann::json props = nlohmann::json::object();
        m_properties->encodeWithCoder(props);
        archive["properties"] = props;
    }
    // Stored as a binary value, which JSON text cannot carry: after a dump and parse it comes back
    // as an object, and initWithCoder rejects it. Use one of the library's binary formats to save
    // a header with a body.
    if (m_messageBody) archive["messageBody"] = nlohmann::json::binary(*m_messageBody);
}

std::shared_ptr<QXTcpMessageHeader> QXTcpMessageHeader::initWithCoder(const nlohmann::json& archive) {
    if (!archive.is_object()) return nullptr;
    auto header = std::make_shared<QXTcpMessageHeader>();
    try {
        header->m_isIncoming = archive.value("isIncoming", false);
        // 32-bit integers read back as their low byte.
        header->m_messageId = static_cast<std::uint8_t>(archive.value("messageId", std::int32_t(0)) & 0xFF);
        // For example 258 gives 2 and -1 gives 255.
        header->m_userFlag = static_cast<std::uint8_t>(archive.value("userFlag", std::int32_t(0)) & 0xFF);
        if (archive.contains("properties")) {
            header->m_properties = QXTcpHeaderProperties::initWithCoder(archive.at("properties"));
            // Damaged properties reject the whole archive instead of yielding a header that
            // silently lacks them.
            if (!header->m_properties) return nullptr;
        }
        if (archive.contains("messageBody")) {
            const auto& body = archive.at("messageBody");
            if (!body.is_binary()) return nullptr;
            header->m_messageBody = QXBytes(body.get_binary().begin(), body.get_binary().end());
        }
    } catch (const nlohmann::json::exception&) {
        return nullptr;
    }
    return header;
}

// Copies by way of the archive, so the copy gets its own properties object and changes to it do
// not reach the source. A new field must be added to both encodeWithCoder and initWithCoder, or
// copies will lose it. The copy of an incoming header still refuses property changes.
std::shared_ptr<QXTcpMessageHeader> QXTcpMessageHeader::copy() const {
    nlohmann::json archive = nlohmann::json::object();
    encodeWithCoder(archive);
    return initWithCoder(archive);
}

std::string QXTcpMessageHeader::description() const {
    return QXFormat("QXTcpMessageHeader isIncoming=%s, messageId=%i, userFlag=%i, properties=%s",
                    m_isIncoming ? "YES" : "NO", int(m_messageId), int(m_userFlag),
                    m_properties ? m_properties->description().c_str() : "(null)");
}

// Uses the same fields as operator== and, like it, leaves out the body, so equal headers get equal
// hashes if their properties do.
std::size_t QXTcpMessageHeader::hash() const {
    return std::size_t(m_isIncoming) + m_userFlag + m_messageId + (m_properties ? m_properties->hash() : 0);
}

// Two headers that differ only in their body are equal.
bool QXTcpMessageHeader::operator==(const QXTcpMessageHeader& other) const {
    if (m_isIncoming != other.m_isIncoming || m_messageId != other.m_messageId || m_userFlag != other.m_userFlag)
        return false;
    // Two headers without a properties object match, but one without and one with an empty object
    // do not.
    if (!m_properties || !other.m_properties) return !m_properties && !other.m_properties;
    return *m_properties == *other.m_properties;
}
