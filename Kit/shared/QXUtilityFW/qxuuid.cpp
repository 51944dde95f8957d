/*
 * Holds a UUID as 16 bytes and converts it to and from 36-character text, raw data and a JSON
 * archive. Equality compares the bytes; the text is a cache, either taken over as given or built
 * on first request, with an empty string meaning not built yet. Text comes in through parse and,
 * where none was kept, goes out through canonicalString. Input of the wrong size or form gives
 * null from the factories and the decoder, while the setters leave the object as it was.
 */
#include "Kit/shared/QXUtilityFW/qxuuid.h"

#include "Kit/shared/QXUtilityFW/qxrandomgenerator.h"

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

QXUuid::QXUuid() {
    QXRandomGenerator::fillRandomBytes(m_bytes.data(), m_bytes.size());
    // The high half of byte 6 becomes 4, the version, and the top two bits of byte 8 become binary
    // 10, the variant: 0xF3 turns into 0x43 in byte 6 and into 0xB3 in byte 8. The other 122 bits
    // stay random.
    m_bytes[6] = static_cast<std::uint8_t>((m_bytes[6] & 0x0F) | 0x40);
    m_bytes[8] = static_cast<std::uint8_t>((m_bytes[8] & 0x3F) | 0x80);
}

QXUuid::QXUuid(const Bytes& bytes) : m_bytes(bytes) {}

std::shared_ptr<QXUuid> QXUuid::uuidWithString(const std::string& text) {
    auto bytes = parse(text);
    if (!bytes)
        return nullptr;
    auto value = std::make_shared<QXUuid>(*bytes);
    // Lower-case input therefore reads back in lower case, where canonicalString would give upper
    // case.
    value->m_stringVal = text;
    return value;
}

std::shared_ptr<QXUuid> QXUuid::uuidWithData(const std::vector<std::uint8_t>& data) {
    if (data.size() != 16)
        return nullptr;
    Bytes bytes;
    std::copy(data.begin(), data.end(), bytes.begin());
    auto value = std::make_shared<QXUuid>(bytes);
    value->m_uuidData = data;
    return value;
}

const std::string& QXUuid::stringVal() const {
    if (m_stringVal.empty())
        m_stringVal = canonicalString(m_bytes);
    return m_stringVal;
}

void QXUuid::setStringVal(const std::string& text) {
    auto bytes = parse(text);
    if (!bytes)
        return;
    m_bytes = *bytes;
    m_stringVal = text;
}

std::vector<std::uint8_t> QXUuid::dataVal() const { return {m_bytes.begin(), m_bytes.end()}; }

void QXUuid::setDataVal(const std::vector<std::uint8_t>& data) {
    if (data.size() != 16)
        return;
    std::copy(data.begin(), data.end(), m_bytes.begin());
    m_uuidData = data;
    m_stringVal.clear(); // the old text no longer names these bytes
}

void QXUuid::setUuid(const Bytes& bytes) {
    m_bytes = bytes;
    m_stringVal.clear();
}

void QXUuid::encodeWithCoder(nlohmann::json& archive) const {
    archive["uuid"] = nlohmann::json::binary(std::vector<std::uint8_t>(m_bytes.begin(), m_bytes.end()));
}

std::shared_ptr<QXUuid> QXUuid::initWithCoder(const nlohmann::json& archive) {
    if (!archive.is_object())
        return nullptr;
    auto it = archive.find("uuid");
    // The type is tested before the size because get_binary throws on a value that is not binary.
    if (it == archive.end() || !it->is_binary() || it->get_binary().size() != 16)
        return nullptr;
    Bytes bytes;
    std::copy(it->get_binary().begin(), it->get_binary().end(), bytes.begin());
    return std::make_shared<QXUuid>(bytes);
}

std::string QXUuid::canonicalString(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before these bytes group the digits 8-4-4-4-12: 32 digits and 4 dashes fill the
        // 36 reserved characters.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

std::optional<QXUuid::Bytes> QXUuid::parse(const std::string& text) {
    if (text.size() != 36)
        return std::nullopt;
    Bytes bytes{};
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        int high = hexValue(text[i]);
        // Reading i + 1 stays in range: with the length fixed at 36 and the dashes stepped over
        // singly, the last pair starts at 34. The 32 digits fill exactly 16 bytes.
        int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return bytes;
}

std::string stringWithUUID() { return QXUuid().stringVal(); }
std::string stringWithUUIDBytes(const QXUuid::Bytes& bytes) { return QXUuid::canonicalString(bytes); }
