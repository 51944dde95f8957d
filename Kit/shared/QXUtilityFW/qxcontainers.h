#pragma once

// Small containers: a keyed list with a key index, a 64-bit bit field and a read cursor over bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// An element of a QXIndexedList.
class QXKeyedDatum {
public:
    virtual ~QXKeyedDatum() = default;
    virtual std::string key() const = 0;
    virtual void setKey(const std::string& key) = 0;
    virtual std::shared_ptr<QXKeyedDatum> copy() const = 0;
    virtual std::string description() const { return key(); }
};

// Elements in order with an index from each element's key to its position. Keys are distinct.
class QXIndexedList : public QXKeyedDatum {
public:
    using Element = std::shared_ptr<QXKeyedDatum>;
    // Sorting: negative, zero or positive as a orders before, with or after b.
    using Comparator = std::function<int(const QXKeyedDatum& a, const QXKeyedDatum& b)>;

    QXIndexedList();
    static std::shared_ptr<QXIndexedList> indexedList() { return std::make_shared<QXIndexedList>(); }

    std::size_t count() const { return m_list.size(); }
    const std::vector<Element>& allElements() const { return m_list; }
    const std::vector<Element>& allValues() const { return m_list; }
    std::vector<std::string> allKeys() const;
    Element objectForKey(const std::string& key) const { return elementForKey(key); }
    Element elementForKey(const std::string& key) const;
    Element objectAtIndex(long index) const { return elementAtIndex(index); }
    Element elementAtIndex(long index) const;
    std::optional<std::string> keyForIndex(long index) const;
    long indexForKey(const std::string& key) const; // -1 when absent

    // An element with a key already present replaces it in place; otherwise it is appended.
    void addElement(const Element& element);
    // Removes an element of the same key first, then inserts at index of the list as it then is.
    void insertElementAtIndex(const Element& element, long index);
    void removeElementForKey(const std::string& key);
    void removeElementAtIndex(long index);
    void addElementsFromList(const QXIndexedList& other);
    void sortUsingSelector(const Comparator& comparator);
    void reIndex();
    bool verifyIndexes() const;
    void clear();

    std::string key() const override { return m_key; }
    void setKey(const std::string& key) override { m_key = key; }
    // A new list (key "IndexedListKey") holding copies of the elements.
    std::shared_ptr<QXKeyedDatum> copy() const override;
    std::string description() const override;

    auto begin() const { return m_list.begin(); }
    auto end() const { return m_list.end(); }

    // Direct access for tests of the invariant.
    std::map<std::string, long>& index() { return m_index; }

private:
    void reIndexUnguarded();

    std::vector<Element> m_list;
    std::map<std::string, long> m_index;
    std::string m_key;
};

// 64 bits; bit i is (bits >> i) & 1.
class QXBitField {
public:
    QXBitField() = default;
    static QXBitField initWithOneByte(std::uint8_t value) { return QXBitField(value); }
    static QXBitField initWithTwoBytes(std::uint16_t value) { return QXBitField(value); }
    static QXBitField initWithFourBytes(std::uint32_t value) { return QXBitField(value); }
    static QXBitField initWithEightBytes(std::uint64_t value) { return QXBitField(value); }
    static std::shared_ptr<QXBitField> bitFieldWithOneByte(std::uint8_t v) { return std::make_shared<QXBitField>(v); }
    static std::shared_ptr<QXBitField> bitFieldWithTwoBytes(std::uint16_t v) { return std::make_shared<QXBitField>(v); }
    static std::shared_ptr<QXBitField> bitFieldWithFourBytes(std::uint32_t v) { return std::make_shared<QXBitField>(v); }
    static std::shared_ptr<QXBitField> bitFieldWithEightBytes(std::uint64_t v) {
        return std::make_shared<QXBitField>(v);
    }
    explicit QXBitField(std::uint64_t bits) : m_bits(bits) {}

    std::uint8_t bitFieldOneByte() const { return static_cast<std::uint8_t>(m_bits); }
    std::uint16_t bitFieldTwoBytes() const { return static_cast<std::uint16_t>(m_bits); }
    std::uint32_t bitFieldFourBytes() const { return static_cast<std::uint32_t>(m_bits); }
    std::uint64_t bitFieldEightBytes() const { return m_bits; }
    std::uint64_t bits() const { return m_bits; }
    void setBits(std::uint64_t bits) { m_bits = bits; }

    // An index of 64 or more raises "QXBitField" to the caller.
    bool bitAtIndex(std::uint8_t index) const;
    void setBitAtIndex(bool value, std::uint8_t index);
    void orWithBitField(const QXBitField& other);
    void andWithBitField(const QXBitField& other);

    std::string description() const;
    bool isEqual(const QXBitField& other) const { return m_bits == other.m_bits; }
    bool operator==(const QXBitField& other) const { return isEqual(other); }
    std::uint32_t hash() const { return static_cast<std::uint32_t>(m_bits); }

    // Archive: "bits" as a 64-bit integer.
    void encodeWithCoder(nlohmann::json& archive) const { archive["bits"] = m_bits; }
    static std::optional<QXBitField> initWithCoder(const nlohmann::json& archive);

private:
    std::uint64_t m_bits = 0;
};

// A read cursor over a byte buffer.
class QXData {
public:
    explicit QXData(std::vector<std::uint8_t> data) : m_data(std::move(data)) {}
    static std::shared_ptr<QXData> dataWithData(std::vector<std::uint8_t> data) {
        return std::make_shared<QXData>(std::move(data));
    }

    // The next n bytes, advancing; nothing (position unchanged) for 0 or more than remain.
    std::optional<std::vector<std::uint8_t>> getBytes(std::uint32_t n);
    std::uint32_t getBytesLength(void* destination, std::uint32_t n);
    std::uint32_t remainingLength() const { return static_cast<std::uint32_t>(m_data.size()) - m_position; }
    std::optional<std::vector<std::uint8_t>> remainingBytes() { return getBytes(remainingLength()); }
    std::uint32_t remainingBytes(void* destination) { return getBytesLength(destination, remainingLength()); }
    void rewind() { m_position = 0; }
    // n must not exceed the position.
    void rewindBy(std::uint32_t n);

    const std::vector<std::uint8_t>& data() const { return m_data; }
    std::uint32_t position() const { return m_position; }
    void setPosition(std::uint32_t position) { m_position = position; }
    std::string description() const;

private:
    std::vector<std::uint8_t> m_data;
    std::uint32_t m_position = 0;
};
