/*
 * Pins the header format to literal bytes: what the encoder writes, what the decoder accepts or
 * refuses, and where each limit lies. The first two tests run tables of named cases, encoding
 * through the outgoing factory and decoding raw payloads through headerWithEncodedData, so both
 * directions are held to the same layout. The later tests cover the size limits, the rules for
 * changing a set, equality and copying. Failures that raise are compared by their exact reason
 * text, so rewording a message in the codec breaks a test here.
 */
#include "Kit/shared/QXNetworkFW/Classes/TCP/qxtcpmessageheader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/foundation/error.h"

namespace {

// Takes ints so that character literals and values such as 0xFF mix in one list without narrowing
// errors; each is cut to its low 8 bits.
QXBytes bytes(std::initializer_list<int> values) {
    QXBytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

QXBytes concat(QXBytes a, const QXBytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Gives back the reason text for comparison. When nothing is raised, the placeholder fails that
// comparison with a readable message; other exception types pass through and fail the test.
std::string headerReasonOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const platform::Exception& e) {
        return e.reason();
    }
    return "(no raise)";
}

TEST(QXTcpMessageHeader, EncodesTheDocumentedBytes) {
    struct Case {
        const char* name;
        std::uint8_t id, flag;
        std::optional<QXTcpPropertyMap> props;
        QXBytes expected;
    };
    // H counts everything after its own two bytes up to the body. For "k" = "vv" that is id 1 +
    // flag 1 + count 1 + key 1+1 + value 1+2 = 8.
    const std::vector<Case> cases = {
        {"no properties: H = 3, count 0", 7, 9, std::nullopt, bytes({0, 3, 7, 9, 0})},
        {"empty dictionary", 255, 0, QXTcpPropertyMap{}, bytes({0, 3, 255, 0, 0})},
        {"one property", 1, 2, QXTcpPropertyMap{{"k", "vv"}}, bytes({0, 8, 1, 2, 1, 1, 'k', 2, 'v', 'v'})},
        {"UTF-8 counted in bytes", 0, 0, QXTcpPropertyMap{{"\xC3\xA9", "x"}},
         bytes({0, 8, 0, 0, 1, 2, 0xC3, 0xA9, 1, 'x'})},
    };
    for (const auto& c : cases) {
        auto header = QXTcpMessageHeader::headerWithMessageIdUserFlagProperties(c.id, c.flag, c.props);
        ASSERT_TRUE(header) << c.name;
        EXPECT_FALSE(header->isIncoming());
        EXPECT_EQ(header->encodedData(), c.expected) << c.name;
        // Decodes the literal bytes rather than the encoder's output, so a mistake made alike in
        // both directions cannot cancel out.
        auto back = QXTcpMessageHeader::headerWithEncodedData(c.expected);
        ASSERT_TRUE(back) << c.name;
        EXPECT_TRUE(back->isIncoming());
        EXPECT_EQ(back->messageId(), c.id);
        EXPECT_EQ(back->userFlag(), c.flag);
        // No dictionary and an empty one both encode as count 0, so the decoder cannot tell them
        // apart and both compare as an empty map.
        EXPECT_EQ(back->properties()->props(), c.props.value_or(QXTcpPropertyMap{})) << c.name;
        // A payload that ends with its header has no body at all, which differs from a body of
        // zero bytes.
        EXPECT_FALSE(back->messageBody()) << c.name;
    }
}

TEST(QXTcpMessageHeader, DecodesOrRefusesPayloads) {
    struct Case {
        const char* name;
        QXBytes payload;
        bool accepted;
        QXTcpPropertyMap props;
        std::optional<QXBytes> body;
    };
    // The body starts at offset 2 + H, wherever the entries end. With H = 8 and one entry "k" =
    // "v", the entry uses 7 of the 8 counted bytes, 0xEE is the skipped eighth, and 'z' is the
    // body. H below 3 leaves no room for id, flag and count.
    const std::vector<Case> cases = {
        {"H = 0", bytes({0, 0, 1, 2, 0}), false, {}, {}},
        {"H = 1", bytes({0, 1, 1, 2, 0}), false, {}, {}},
        {"H = 2", bytes({0, 2, 1, 2, 0}), false, {}, {}},
        {"H beyond the end", bytes({0, 9, 1, 2, 0}), false, {}, {}},
        {"four bytes only", bytes({0, 3, 1, 2}), false, {}, {}},
        {"empty", bytes({}), false, {}, {}},
        {"body after the header", bytes({0, 3, 1, 2, 0, 'a', 'b'}), true, {}, bytes({'a', 'b'})},
        {"repeated key keeps the last value", bytes({0, 11, 1, 2, 2, 1, 'k', 1, 'a', 1, 'k', 1, 'b'}), true,
         {{"k", "b"}}, {}},
        {"bytes after the last entry ignored", bytes({0, 8, 1, 2, 1, 1, 'k', 1, 'v', 0xEE, 'z'}), true,
         {{"k", "v"}}, bytes({'z'})},
        {"empty key and value as written by the encoder", bytes({0, 5, 1, 2, 1, 0, 0}), true, {{"", ""}}, {}},
        {"count larger than entries", bytes({0, 6, 1, 2, 2, 1, 'k', 0}), false, {}, {}},
        {"key cut short", bytes({0, 5, 1, 2, 1, 5, 'k'}), false, {}, {}},
        {"value length missing", bytes({0, 5, 1, 2, 1, 1, 'k'}), false, {}, {}},
        {"key not UTF-8", bytes({0, 7, 1, 2, 1, 1, 0xFF, 1, 'v'}), false, {}, {}},
        {"value not UTF-8", bytes({0, 8, 1, 2, 1, 1, 'k', 2, 0xC3, 0x28}), false, {}, {}},
    };
    for (const auto& c : cases) {
        auto header = QXTcpMessageHeader::headerWithEncodedData(c.payload);
        EXPECT_EQ(bool(header), c.accepted) << c.name;
        if (!header || !c.accepted) continue;
        EXPECT_EQ(header->properties()->props(), c.props) << c.name;
        EXPECT_EQ(header->messageBody(), c.body) << c.name;
    }
}

TEST(QXTcpHeaderProperties, LimitsAtAndBeyondEachMaximum) {
    const std::string s255(255, 'a'), s256(256, 'a');
    // Exactly 255 bytes is accepted for a key and a value, and the block carries the length byte 255.
    auto ok = QXTcpHeaderProperties::propertiesWithProperties(QXTcpPropertyMap{{s255, s255}});
    ASSERT_TRUE(ok);
    QXBytes block = ok->encodedData();
    // Count byte at 0, key length at 1, key from 2 to 256, value length at 257, then the value.
    ASSERT_EQ(block.size(), 1u + 1 + 255 + 1 + 255);
    EXPECT_EQ(block[1], 255);
    EXPECT_EQ(block[257], 255);
    // 256 bytes is refused when building, when setting, and by the header factory.
    EXPECT_FALSE(QXTcpHeaderProperties::propertiesWithProperties(QXTcpPropertyMap{{s256, "v"}}));
    EXPECT_FALSE(QXTcpHeaderProperties::propertiesWithProperties(QXTcpPropertyMap{{"k", s256}}));
    EXPECT_FALSE(QXTcpMessageHeader::headerWithMessageIdUserFlagProperties(1, 1, QXTcpPropertyMap{{"k", s256}}));
    QXTcpHeaderProperties outgoing;
    // The setter raises for an overlong string, whereas the factories above return nothing for the
    // same fault.
    EXPECT_EQ(headerReasonOf([&] { outgoing.setPropertyForKey(s256, "k"); }),
              "Length [256] of UTF8-encoded data for key/property " + s256 + " >= 256");

    // 255 properties encode; a 256th added later makes the encoder raise.
    QXTcpPropertyMap many;
    // The keys run from k0 to k254, so the k255 added further down is a new key and not an
    // overwrite.
    for (int i = 0; i < 255; ++i) many["k" + std::to_string(i)] = "v";
    auto full = QXTcpHeaderProperties::propertiesWithProperties(many);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->encodedData()[0], 255);
    // The setter checks string lengths but not the number of entries, so the 256th is taken and
    // the limit shows only when encoding.
    full->setPropertyForKey("v", "one too many");
    EXPECT_EQ(headerReasonOf([&] { full->encodedData(); }), "Number of properties [256] too high: Must be 255 of less");
    many["k255"] = "v";
    EXPECT_FALSE(QXTcpHeaderProperties::propertiesWithProperties(many));
}

TEST(QXTcpHeaderProperties, BlockLongerThanTheHeaderLengthCanCountIsRefused) {
    // 255 entries of 128-byte keys and values make a block of 1 + 255 * 258 = 65,791 bytes, beyond 65,533.
    QXTcpPropertyMap big;
    for (int i = 0; i < 255; ++i) {
        std::string key(128, 'k');
        // The prefixes run from 100 to 354, three digits each, so every key is distinct and stays
        // 128 bytes long.
        key.replace(0, 3, std::to_string(100 + i));
        big[key] = std::string(128, 'v');
    }
    auto header = QXTcpMessageHeader::headerWithMessageIdUserFlagProperties(1, 1, big);
    // The factory does not measure the whole block, so a header can exist that its encoder
    // refuses.
    ASSERT_TRUE(header);
    EXPECT_EQ(headerReasonOf([&] { header->encodedData(); }),
              "Properties block length [65791] greater than maximum [65533]");
    // The largest block that fits: 65,533 bytes, giving H = 65,535.
    QXTcpPropertyMap fits;
    std::size_t length = 1;
    int i = 0;
    // Each turn adds 512 bytes. After 127 turns the length is 1 + 127 * 512 = 65,025, and another
    // full entry would overshoot.
    while (length + 2 + 255 + 255 <= 65533) {
        std::string key(255, 'k');
        key.replace(0, 3, std::to_string(100 + i++));
        fits[key] = std::string(255, 'v');
        length += 2 + 255 + 255;
    }
    // One more entry fills the block exactly: 2 length bytes, then key and value share what is left.
    const std::size_t rest = 65533 - length - 2;
    fits["x" + std::string(rest / 2 - 1, 'y')] = std::string(rest - rest / 2, 'v');
    auto exact = QXTcpMessageHeader::headerWithMessageIdUserFlagProperties(1, 1, fits);
    ASSERT_TRUE(exact);
    QXBytes encoded = exact->encodedData();
    EXPECT_EQ(encoded[0], 0xFF);
    EXPECT_EQ(encoded[1], 0xFF);
    // The extra byte shows that the decoder still finds the end of the header when H has its
    // highest value.
    auto back = QXTcpMessageHeader::headerWithEncodedData(concat(encoded, bytes({'b'})));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->properties()->props(), fits);
    EXPECT_EQ(back->messageBody(), bytes({'b'}));
}

TEST(QXTcpHeaderProperties, IncomingSetsCannotChangeAndNilValuesRemove) {
    auto incoming = QXTcpHeaderProperties::propertiesWithEncodedData(bytes({1, 1, 'k', 1, 'v'}));
    ASSERT_TRUE(incoming);
    EXPECT_TRUE(incoming->isIncoming());
    EXPECT_EQ(headerReasonOf([&] { incoming->setPropertyForKey("x", "k"); }),
              "Cannot set properties on incoming QXTcpHeaderProperties objects");
    QXTcpHeaderProperties outgoing;
    outgoing.setPropertyForKey("v", "k");
    // A missing key is ignored even with a value given, so the count stays at 1.
    outgoing.setPropertyForKey("w", std::nullopt);
    EXPECT_EQ(outgoing.count(), 1u);
    outgoing.setPropertyForKey(std::nullopt, "k");
    EXPECT_EQ(outgoing.count(), 0u);
    EXPECT_FALSE(outgoing.propertyForKey("k"));
}

TEST(QXTcpMessageHeader, EqualityIgnoresTheBodyAndCopiesAreDeep) {
    auto a = QXTcpMessageHeader::headerWithMessageIdUserFlagProperties(3, 4, QXTcpPropertyMap{{"k", "v"}});
    auto b = QXTcpMessageHeader::headerWithMessageIdUserFlagProperties(3, 4, QXTcpPropertyMap{{"k", "v"}});
    a->setMessageBody(bytes({1}));
    // Only one of the two has a body here; since they compare equal, their hashes must match too.
    EXPECT_TRUE(*a == *b);
    EXPECT_EQ(a->hash(), b->hash());
    b->setPropertyForKey("w", "k");
    EXPECT_FALSE(*a == *b);

    auto copy = a->copy();
    ASSERT_TRUE(copy);
    EXPECT_TRUE(*copy == *a);
    EXPECT_EQ(copy->messageBody(), bytes({1}));
    // The properties are held by shared pointer, so a shallow copy would let this change show up
    // in the source header.
    copy->setPropertyForKey("changed", "k");
    EXPECT_EQ(a->propertyForKey("k"), "v");
    EXPECT_EQ(a->description(),
              "QXTcpMessageHeader isIncoming=NO, messageId=3, userFlag=4, properties=QXTcpHeaderProperties props={k = v}");
}

} // namespace
