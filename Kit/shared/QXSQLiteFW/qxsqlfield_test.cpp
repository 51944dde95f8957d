/*
 * Checks the typed fields, their conversions and the record containers without any database.
 * Fields are built through the factories, collected in a map by recordOf and read back through the
 * static getters, so an expectation often covers both how a value is stored and how it is
 * converted. The numbers pin down the edges: negative values in unsigned fields, doubles too large
 * for an integer, text that is no number or date, NULL fields and missing names.
 */
#include "Kit/shared/QXSQLiteFW/qxsqlfield.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "Kit/shared/QXUtilityFW/qxdate.h"

namespace {

// The optional name is dereferenced, so each field passed in must have one; of two fields with the
// same name the later one stays.
QXSQLFieldMap recordOf(const std::vector<QXSQLFieldPointer>& fields) {
    QXSQLFieldMap map;
    for (const auto& f : fields)
        map[*f->name()] = f;
    return map;
}

TEST(QXSQLField, FactoryChoosesTheClassFromTheValue) {
    struct Case {
        QXSQLValue value;
        const char* className;
        // The value after two steps: storing in the chosen class, then reading with getInt64. The
        // small integer classes hold unsigned raw values, so a short of -2 becomes 65536 - 2 =
        // 65534 and an int of -7 becomes 4294967289.
        std::int64_t asInt64;
    } cases[] = {
        {true, "QXSQLFieldInt8", 1},
        {static_cast<signed char>(5), "QXSQLFieldInt8", 1}, // a char number reads as a boolean
        {static_cast<unsigned char>(200), "QXSQLFieldInt8", 200},
        {static_cast<short>(-2), "QXSQLFieldInt16", 65534},
        {static_cast<unsigned short>(65535), "QXSQLFieldInt16", 65535},
        {-7, "QXSQLFieldInt32", 4294967289LL},
        {4000000000u, "QXSQLFieldInt32", 4000000000LL},
        {-8L, "QXSQLFieldInt64", -8},
        {LLONG_MIN, "QXSQLFieldInt64", LLONG_MIN},
        {ULLONG_MAX, "QXSQLFieldInt64", -1},
        {1.5f, "QXSQLFieldFloat", 1},
        {-2.5, "QXSQLFieldDouble", -2},
        {std::string("12"), "QXSQLFieldString", 12},
        {QXBytes{1, 2}, "QXSQLFieldBlob", 0},
        {QXSQLDate{86400.9}, "QXSQLFieldDateTime", 86400},
    };
    for (const auto& c : cases) {
        auto field = QXSQLField::fieldWithNameValue("v", c.value);
        // Several rows share a class name, so the type code of the input tells which row failed.
        EXPECT_STREQ(field->className(), c.className) << QXSQLValueTypeCode(c.value);
        EXPECT_FALSE(field->isNull());
        EXPECT_EQ(QXRecordSetGetters::getInt64(recordOf({field}), "v"), c.asInt64) << c.className;
    }
    auto nil = QXSQLField::fieldWithValue({});
    EXPECT_STREQ(nil->className(), "QXSQLField");
    EXPECT_TRUE(nil->isNull());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(nil->value()));
}

TEST(QXSQLField, NumbersSetValuesAndDescriptions) {
    auto nilNumber = QXSQLFieldInt32::fieldWithNameNumber("n", {});
    EXPECT_TRUE(nilNumber->isNull());
    EXPECT_EQ(nilNumber->rawValue(), 0u);
    // 70000 is 65536 + 4464, so the 16-bit field keeps 4464.
    auto fromNumber = QXSQLFieldInt16::fieldWithNameNumber("n", 70000);
    EXPECT_EQ(fromNumber->rawValue(), 70000 & 0xFFFF);
    fromNumber->setValue({});
    EXPECT_TRUE(fromNumber->isNull());
    fromNumber->setRawValue(3);
    EXPECT_TRUE(fromNumber->isNull()); // the raw value leaves isNull alone

    auto text = QXSQLFieldString::fieldWithNameStringValue("s", std::nullopt);
    EXPECT_TRUE(text->isNull());
    text->setTable("t");
    // The key gets the table prefix, while the description lists table and name apart.
    EXPECT_EQ(text->key(), "t.s");
    EXPECT_EQ(text->description(), "QXSQLFieldString, table=t, name=s, value=NULL");
    // A string field refuses a number by raising instead of converting it to text.
    EXPECT_THROW(text->setValue(3), platform::Exception);
}

TEST(QXSQLField, ConversionMatrix) {
    // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte, so this cannot be read as
    // text.
    QXBytes invalidUTF8 = {0xC3, 0x28};
    auto fields = recordOf({
        QXSQLFieldInt64::fieldWithNameInt64value("minus1", -1),
        QXSQLFieldDouble::fieldWithNameDoubleValue("minus3.7", -3.7),
        QXSQLFieldFloat::fieldWithNameFloatValue("float1.5", 1.5f),
        QXSQLFieldBlob::fieldWithNameDataValue("badText", invalidUTF8),
        QXSQLFieldBlob::fieldWithNameDataValue("goodText", QXBytes{'h', 'i'}),
        QXSQLFieldString::fieldWithNameStringValue("isoDate", "2013-04-05 14:30:00"),
        QXSQLFieldString::fieldWithNameStringValue("number", " -42.5xyz"),
        QXSQLFieldInt64::fieldWithNameInt64value("zero", 0),
        QXSQLFieldInt32::fieldWithNameInt32value("big32", 2147483648u),
        QXSQLFieldDateTime::fieldWithNameDateValue("date", 1000.75),
        QXSQLFieldDouble::fieldWithNameDoubleValue("huge", 1e300),
    });
    using G = QXRecordSetGetters;
    EXPECT_EQ(G::getInt64(fields, "minus1"), -1);
    EXPECT_EQ(G::getString(fields, "minus1"), "-1");
    EXPECT_EQ(G::getDouble(fields, "minus1"), -1.0);
    // An integer wraps: -1 becomes 2^32 - 1.
    EXPECT_EQ(G::getInt32(fields, "minus1"), 0xFFFFFFFFu);
    // A negative double gives 0 here, yet the two narrower getters below keep the low bits of -3:
    // 256 - 3 = 253 and 65536 - 3 = 65533.
    EXPECT_EQ(G::getInt32(fields, "minus3.7"), 0u);
    EXPECT_EQ(G::getInt8(fields, "minus3.7"), 253);
    EXPECT_EQ(G::getInt16(fields, "minus3.7"), 65533);
    EXPECT_EQ(G::getInt64(fields, "minus3.7"), -3);
    EXPECT_EQ(G::getString(fields, "float1.5"), "1.500000");
    EXPECT_FALSE(G::getString(fields, "badText"));
    EXPECT_EQ(G::getString(fields, "goodText"), "hi");
    EXPECT_FALSE(G::getBlob(fields, "float1.5"));
    EXPECT_EQ(G::getDateTime(fields, "isoDate"), dateFromYearMonthDay(2013, 4, 5) + 14.5 * 3600);
    EXPECT_EQ(G::getDateTime(fields, "zero"), 0.0);
    EXPECT_FALSE(G::getDateTime(fields, "float1.5"));
    EXPECT_FALSE(G::getDateTime(fields, "number"));
    // The leading space is skipped, reading stops at the first letter, and the fraction is cut
    // off.
    EXPECT_EQ(G::getInt32(fields, "number"), static_cast<std::uint32_t>(-42));
    EXPECT_DOUBLE_EQ(G::getDouble(fields, "number"), -42.5);
    EXPECT_EQ(std::get<double>(G::getNumber(fields, "number")), -42.5);
    // Text is made from the signed 32-bit reading, 2147483648 - 2^32, whereas getInt64 below keeps
    // the unsigned value.
    EXPECT_EQ(G::getString(fields, "big32"), "-2147483648");
    EXPECT_EQ(G::getInt64(fields, "big32"), 2147483648LL);
    EXPECT_EQ(G::getInt32(fields, "date"), 1000u);
    EXPECT_EQ(std::get<double>(G::getNumber(fields, "date")), 1000.75);
    // Doubles beyond the range stop at the largest value instead of wrapping.
    EXPECT_EQ(G::getInt32(fields, "huge"), UINT32_MAX);
    EXPECT_EQ(G::getInt64(fields, "huge"), INT64_MAX);
    EXPECT_EQ(G::getInt8(fields, "huge"), 0xFF); // INT32_MAX's low byte

    EXPECT_FALSE(G::fieldExists(fields, "absent"));
    // Caught by hand, because the name and reason of the exception are checked too.
    try {
        G::getInt32(fields, "absent");
        ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), QXSQLException);
        EXPECT_EQ(e.reason(), "Field not found: absent");
    }
}

TEST(QXSQLRecordSet, RecordsInOrderAndRangeChecks) {
    auto set = QXSQLRecordSet::recordSet();
    auto record = QXSQLRecord::record();
    record->addField(QXSQLField::fieldWithNameValue("a", 1));
    // Replaces the first "a", which is why one name and the value 2 are expected below.
    record->addField(QXSQLField::fieldWithNameValue("a", 2));
    set->addRecord(record);
    EXPECT_EQ(set->count(), 1u);
    EXPECT_EQ(set->recordAtIndex(0)->fieldNames(), std::vector<std::string>{"a"});
    EXPECT_EQ(set->recordAtIndex(0)->getInt32("a"), 2u);
    EXPECT_THROW(set->recordAtIndex(1), platform::Exception);
    // rfind with start 0 can match only at the beginning, so this tests the prefix alone.
    EXPECT_EQ(set->description().rfind("QXSQLRecordSet 1 records{\n", 0), 0u);
}

} // namespace
