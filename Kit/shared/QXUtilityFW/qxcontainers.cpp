/*
 * Keeps an ordered list of keyed elements beside a key-to-position map, holds 64 flags in one
 * integer, and reads a byte buffer from a moving position. The list and its map must agree, so
 * operations that shift positions rebuild the map from the list. List operations that raise on a
 * bad argument catch that exception themselves and pass it to QXContext, so their callers see a
 * normal return; a bad bit index travels on to the caller instead. A byte read that cannot be met
 * in full says so through its result and leaves the position alone.
 */
#include "Kit/shared/QXUtilityFW/qxcontainers.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "Kit/shared/QXUtilityFW/qxcontext.h"

// ---------------------------------------------------------------------------------------------------------------
// QXIndexedList

QXIndexedList::QXIndexedList() : m_key("IndexedListKey") {}

std::vector<std::string> QXIndexedList::allKeys() const {
    std::vector<std::string> keys;
    // The map iterates in key order, so the result is sorted by key and need not match the order
    // of the list.
    for (const auto& [key, position] : m_index)
        keys.push_back(key);
    return keys;
}

QXIndexedList::Element QXIndexedList::elementForKey(const std::string& key) const {
    auto it = m_index.find(key);
    // The position is checked against the list as well, because index() hands out the map for
    // writing and an entry may then point outside the list.
    if (it == m_index.end() || it->second < 0 || it->second >= static_cast<long>(m_list.size()))
        return nullptr;
    return m_list[static_cast<std::size_t>(it->second)];
}

QXIndexedList::Element QXIndexedList::elementAtIndex(long index) const {
    if (index < 0 || index >= static_cast<long>(m_list.size()))
        return nullptr;
    return m_list[static_cast<std::size_t>(index)];
}

std::optional<std::string> QXIndexedList::keyForIndex(long index) const {
    auto element = elementAtIndex(index);
    if (!element)
        return std::nullopt;
    return element->key();
}

long QXIndexedList::indexForKey(const std::string& key) const {
    auto it = m_index.find(key);
    return it == m_index.end() ? -1 : it->second;
}

void QXIndexedList::addElement(const Element& element) {
    // A null element is logged by the handler below and the list stays as it was; the caller gets
    // no sign of it.
    try {
        if (!element)
            QXContext::raiseNameFormat(QX_WHERE, QXValidationException, "nil element");
        long position = indexForKey(element->key());
        if (position >= 0) {
            // The new element has the same key and takes the same position, so the map needs no
            // change.
            m_list[static_cast<std::size_t>(position)] = element;
        } else {
            // The size before the push is the position the element is about to get: with three
            // elements stored, the fourth is indexed as 3.
            m_index[element->key()] = static_cast<long>(m_list.size());
            m_list.push_back(element);
        }
    } catch (const platform::Exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
    }
}

void QXIndexedList::insertElementAtIndex(const Element& element, long index) {
    try {
        if (!element)
            QXContext::raiseNameFormat(QX_WHERE, QXValidationException, "nil element");
        long existing = indexForKey(element->key());
        // Removing the old element first keeps keys distinct, and it shifts what follows.
        // Inserting A at 2 into [A, B, C] first leaves [B, C], then gives [B, C, A].
        if (existing >= 0)
            removeElementAtIndex(existing);
        if (index < 0 || index > static_cast<long>(m_list.size()))
            QXContext::raiseNameFormat(QX_WHERE, "NSRangeException", "index %li beyond bounds [0 .. %zu]", index,
                                       m_list.size());
        m_list.insert(m_list.begin() + index, element);
        reIndexUnguarded();
    } catch (const platform::Exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
    }
}

void QXIndexedList::removeElementForKey(const std::string& key) {
    long position = indexForKey(key);
    if (position >= 0)
        removeElementAtIndex(position);
}

void QXIndexedList::removeElementAtIndex(long index) {
    if (index < 0 || index >= static_cast<long>(m_list.size()))
        return;
    m_list.erase(m_list.begin() + index);
    // Elements after the removed one have moved down by one, so their map entries are stale until
    // this rebuild.
    reIndexUnguarded();
}

void QXIndexedList::addElementsFromList(const QXIndexedList& other) {
    // A copy, so that adding a list to itself walks a stable sequence.
    auto elements = other.m_list;
    for (const auto& element : elements)
        addElement(element);
}

void QXIndexedList::sortUsingSelector(const Comparator& comparator) {
    try {
        if (!comparator)
            QXContext::raiseNameFormat(QX_WHERE, QXValidationException, "no comparator");
        // Stable, so elements that compare as equal keep their relative order. The dereferences
        // rely on addElement and insertElementAtIndex refusing null elements.
        std::stable_sort(m_list.begin(), m_list.end(),
                         [&](const Element& a, const Element& b) { return comparator(*a, *b) < 0; });
        reIndexUnguarded();
    } catch (const platform::Exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
    }
}

// Needed after setKey on an element already in the list: elements are shared pointers and do not
// notify the list, so the map still holds the old key.
void QXIndexedList::reIndex() { reIndexUnguarded(); }

void QXIndexedList::reIndexUnguarded() {
    m_index.clear();
    // If two elements have come to share a key, the later position overwrites the earlier one and
    // the map ends up smaller than the list, which verifyIndexes reports.
    for (std::size_t p = 0; p < m_list.size(); ++p)
        m_index[m_list[p]->key()] = static_cast<long>(p);
}

bool QXIndexedList::verifyIndexes() const {
    try {
        // Equal sizes matter because the loop below walks just the map. Distinct map keys that
        // each match their element, in equal number, leave no element without an entry.
        if (m_index.size() != m_list.size())
            QXContext::raiseNameFormat(QX_WHERE, QXValidationException, "index count = %i != list count = %i",
                                       static_cast<int>(m_index.size()), static_cast<int>(m_list.size()));
        int i = 0;
        for (const auto& [key, position] : m_index) {
            auto element = elementAtIndex(position);
            // A position outside the list yields no element, so a placeholder stands in for its
            // key in the message.
            std::string elementKey = element ? element->key() : std::string("(null)");
            if (!element || elementKey != key)
                QXContext::raiseNameFormat(QX_WHERE, QXValidationException, "index[%i]=%s != list[%i]=%s", i,
                                           key.c_str(), static_cast<int>(position), elementKey.c_str());
            ++i;
        }
        return true;
    } catch (const platform::Exception& e) {
        QXContext::handleExceptionException(QX_WHERE, e);
        return false;
    }
}

void QXIndexedList::clear() {
    m_list.clear();
    m_index.clear();
}

std::shared_ptr<QXKeyedDatum> QXIndexedList::copy() const {
    auto list = std::make_shared<QXIndexedList>();
    // Each element is copied too, so changing one in the new list does not go through this list's
    // pointers. addElement builds the new map along the way.
    for (const auto& element : m_list)
        list->addElement(element->copy());
    return list;
}

std::string QXIndexedList::description() const {
    // Elements print in list order, map entries in key order. With elements b then a that use the
    // default description, the text is "IndexedList 2 key=IndexedListKey{ba}Index 2{{a: 1}{b:
    // 0}}".
    std::string text = QXFormat("%s %i key=%s{", "IndexedList", static_cast<int>(m_list.size()), m_key.c_str());
    for (const auto& element : m_list)
        text += element->description();
    text += QXFormat("}Index %i{", static_cast<int>(m_index.size()));
    for (const auto& [key, position] : m_index)
        text += QXFormat("{%s: %i}", key.c_str(), static_cast<int>(position));
    text += "}";
    return text;
}

// ---------------------------------------------------------------------------------------------------------------
// QXBitField

bool QXBitField::bitAtIndex(std::uint8_t index) const {
    // The check must precede the shift, since shifting a 64-bit value by 64 or more is undefined.
    if (index >= 64)
        QXContext::raiseNameFormat(QX_WHERE, "QXBitField", "Index %i beyond bounds [0..63]", index);
    return (m_bits >> index) & 1;
}

void QXBitField::setBitAtIndex(bool value, std::uint8_t index) {
    if (index >= 64)
        QXContext::raiseNameFormat(QX_WHERE, "QXBitField", "Index %i beyond bounds [0..63]", index);
    // The 1 is widened first, because a plain int could not be shifted to the upper bits. Clearing
    // uses the inverted mask: 7 with index 1 cleared is 7 & ~2 = 5.
    if (value)
        m_bits |= std::uint64_t(1) << index;
    else
        m_bits &= ~(std::uint64_t(1) << index);
}

void QXBitField::orWithBitField(const QXBitField& other) { m_bits |= other.m_bits; }
void QXBitField::andWithBitField(const QXBitField& other) { m_bits &= other.m_bits; }

std::string QXBitField::description() const {
    // The number prints as signed, so it is negative when bit 63 is set. The digits start at bit
    // 0, the reverse of usual binary notation: 5 begins "101" and 6 begins "011".
    std::string text = QXFormat("QXBitField: %lli [", static_cast<long long>(m_bits));
    for (int i = 0; i < 64; ++i)
        text += ((m_bits >> i) & 1) ? '1' : '0';
    text += "]";
    return text;
}

std::optional<QXBitField> QXBitField::initWithCoder(const nlohmann::json& archive) {
    // The order of the tests matters: reading "bits" from a constant JSON value requires an object
    // that has the key. Floating-point numbers are refused.
    if (!archive.is_object() || !archive.contains("bits") || !archive["bits"].is_number_integer())
        return std::nullopt;
    return QXBitField(archive["bits"].get<std::uint64_t>());
}

// ---------------------------------------------------------------------------------------------------------------
// QXData

std::optional<std::vector<std::uint8_t>> QXData::getBytes(std::uint32_t n) {
    // The sum is made in 64 bits because it could wrap in 32: position 8 plus 4294967295 would
    // become 7 and pass for a 10-byte buffer.
    if (n == 0 || static_cast<std::uint64_t>(m_position) + n > m_data.size())
        return std::nullopt;
    std::vector<std::uint8_t> bytes(m_data.begin() + m_position, m_data.begin() + m_position + n);
    m_position += n;
    return bytes;
}

std::uint32_t QXData::getBytesLength(void* destination, std::uint32_t n) {
    auto bytes = getBytes(n);
    // There are no partial reads: asking for 5 bytes when 3 remain returns 0 and leaves the
    // destination untouched. Otherwise the destination must have room for n bytes.
    if (!bytes)
        return 0;
    std::memcpy(destination, bytes->data(), bytes->size());
    return n;
}

void QXData::rewindBy(std::uint32_t n) {
    assert(n <= m_position);
    // Where assertions are compiled out, the minimum stops the unsigned position from wrapping:
    // going back 5 from position 3 ends at 0.
    m_position -= std::min(n, m_position);
}

std::string QXData::description() const {
    return QXFormat("%s data.length=%i position=%i", "QXData", static_cast<int>(m_data.size()),
                    static_cast<int>(m_position));
}
