#pragma once

// A 16-byte UUID value that keeps the text it was made from.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class QXUuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // A fresh random (version 4) UUID.
    QXUuid();
    static std::shared_ptr<QXUuid> uuid() { return std::make_shared<QXUuid>(); }
    explicit QXUuid(const Bytes& bytes);
    static std::shared_ptr<QXUuid> uuidWithUUIDBytes(const Bytes& bytes) { return std::make_shared<QXUuid>(bytes); }
    // Null for empty or unparsable text; the text is kept as given.
    static std::shared_ptr<QXUuid> uuidWithString(const std::string& text);
    // Null unless data holds exactly 16 bytes; the data is kept.
    static std::shared_ptr<QXUuid> uuidWithData(const std::vector<std::uint8_t>& data);

    // The kept text, else the canonical upper-case text of the bytes (kept once computed).
    const std::string& stringVal() const;
    // Takes non-empty text the parser accepts; anything else changes nothing.
    void setStringVal(const std::string& text);
    std::vector<std::uint8_t> dataVal() const;
    // Takes exactly 16 bytes; anything else changes nothing.
    void setDataVal(const std::vector<std::uint8_t>& data);
    const std::optional<std::vector<std::uint8_t>>& uuidData() const { return m_uuidData; }
    const Bytes& uuidBytes() const { return m_bytes; }
    void setUuid(const Bytes& bytes);

    std::string description() const { return stringVal(); }
    bool isEqual(const QXUuid& other) const { return m_bytes == other.m_bytes; }
    bool operator==(const QXUuid& other) const { return isEqual(other); }
    std::size_t hash() const { return std::hash<std::string>()(stringVal()); }
    std::shared_ptr<QXUuid> copy() const { return std::make_shared<QXUuid>(m_bytes); }

    // Archive: "uuid" holds the 16 raw bytes. Decoding anything else gives null.
    void encodeWithCoder(nlohmann::json& archive) const;
    static std::shared_ptr<QXUuid> initWithCoder(const nlohmann::json& archive);

    // The platform's text form and parser.
    static std::string canonicalString(const Bytes& bytes);
    static std::optional<Bytes> parse(const std::string& text);

private:
    Bytes m_bytes{};
    mutable std::string m_stringVal;
    std::optional<std::vector<std::uint8_t>> m_uuidData;
};

// Texts of UUIDs.
std::string stringWithUUID();
std::string stringWithUUIDBytes(const QXUuid::Bytes& bytes);
