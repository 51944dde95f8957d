/*
 * Exercises the UUID, random string, indexed list, bit field, byte buffer and date helpers, mostly
 * at the edges of their accepted ranges. The tests do not depend on one another's order. The date
 * tests that need a fixed "now" use the QXDates fixture, which installs a manual clock before each
 * test and withdraws it afterwards. Several expected texts are English weekday names, so those
 * tests need an English default locale.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "Kit/shared/QXUtilityFW/qxcontainers.h"
#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "Kit/shared/QXUtilityFW/qxdate.h"
#include "Kit/shared/QXUtilityFW/qxrandomgenerator.h"
#include "Kit/shared/QXUtilityFW/qxuuid.h"
#include "platform/foundation/clock.h"

namespace {

// A UUID made from text keeps that text's letter case, while one made from bytes is written in
// capitals. Equality must therefore come from the bytes, or the two would differ.
TEST(QXUuid, KeepsItsTextAndComparesByBytes) {
    auto lower = QXUuid::uuidWithString("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->stringVal(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    auto fromBytes = QXUuid::uuidWithUUIDBytes(lower->uuidBytes());
    EXPECT_EQ(fromBytes->stringVal(), "6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
    EXPECT_TRUE(lower->isEqual(*fromBytes));
    EXPECT_TRUE(fromBytes->copy()->isEqual(*lower));

    // In turn: empty, one digit short, a wrong separator at the right length, and a last character
    // that is not hexadecimal.
    for (const char* bad : {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810x9dad-11d1-80b4-00c04fd430c8",
                            "6ba7b810-9dad-11d1-80b4-00c04fd430cg"})
        EXPECT_FALSE(QXUuid::uuidWithString(bad)) << bad;
}

TEST(QXUuid, DataOfSixteenBytesOnly) {
    EXPECT_FALSE(QXUuid::uuidWithData(std::vector<std::uint8_t>(15)));
    EXPECT_FALSE(QXUuid::uuidWithData(std::vector<std::uint8_t>(17)));
    std::vector<std::uint8_t> bytes(16);
    // Sixteen different values, 0 to 105, so that a swapped or lost byte would show in the
    // comparison.
    for (int i = 0; i < 16; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7);
    auto value = QXUuid::uuidWithData(bytes);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->dataVal(), bytes);

    nlohmann::json archive;
    value->encodeWithCoder(archive);
    auto decoded = QXUuid::initWithCoder(archive);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->isEqual(*value));
    // Puts a value one byte short under the same archive key. Decoding must refuse it just as
    // uuidWithData does.
    archive["uuid"] = nlohmann::json::binary(std::vector<std::uint8_t>(15));
    EXPECT_FALSE(QXUuid::initWithCoder(archive));
}

TEST(QXUuid, FreshValuesAreVersionFourAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        QXUuid value;
        // The upper four bits of byte 6 hold the version number of a UUID.
        EXPECT_EQ(value.uuidBytes()[6] >> 4, 4);
        seen.insert(value.stringVal());
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(QXRandomGenerator, StringsDrawFromTheirAlphabets) {
    // The old content shows that a refused length clears the result rather than leaving it. 0 and
    // 33 lie just outside the accepted 1 to 32.
    std::string result = "stale";
    EXPECT_FALSE(QXRandomGenerator::generateRandomStringOfLengthResult(0, &result));
    EXPECT_EQ(result, "");
    result = "stale";
    EXPECT_FALSE(QXRandomGenerator::generateRandomStringOfLengthResult(33, &result));
    EXPECT_EQ(result, "");
    EXPECT_TRUE(QXRandomGenerator::generateRandomStringOfLengthResult(32, &result));
    ASSERT_EQ(result.size(), 32u);
    EXPECT_EQ(result.find_first_not_of(QXRandomGenerator::kAlphabet36), std::string::npos);

    // In 5000 draws from 52 characters each one turns up about 96 times, so a look-alike character
    // left in the alphabet would almost surely appear.
    std::string password = QXRandomGenerator::generateRandomPasswordOfLength(5000);
    EXPECT_EQ(password.find_first_of("ijloIOZ012"), std::string::npos);
    EXPECT_EQ(std::string(QXRandomGenerator::kAlphabet52).size(), 52u);
    // With a maximum of 1 the remainder is 0, and the added one makes the length exactly 1 every
    // time.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(QXRandomGenerator::generateRandomStringOfMaxLength(1).size(), 1u);
    EXPECT_EQ(QXRandomGenerator::generateRandomStringOfLength(-3), "");
}

// A minimal list element. The number v plays no part in the key, so it tells a replaced element
// from the one that stood there before.
struct Item : QXKeyedDatum {
    Item(std::string k, int v) : k(std::move(k)), v(v) {}
    std::string key() const override { return k; }
    void setKey(const std::string& key) override { k = key; }
    std::shared_ptr<QXKeyedDatum> copy() const override { return std::make_shared<Item>(k, v); }
    std::string k;
    int v;
};

// Joins the keys in list order. With one-letter keys, the order can be checked as a single short
// string.
std::string keysOf(const QXIndexedList& list) {
    std::string keys;
    for (const auto& e : list)
        keys += e->key();
    return keys;
}

TEST(QXIndexedList, AddReplacesInPlaceAndIndexesFollow) {
    QXIndexedList list;
    list.addElement(std::make_shared<Item>("a", 1));
    list.addElement(std::make_shared<Item>("b", 2));
    // The key "a" is already present, so the new element takes over position 0 with its value 3,
    // and the count stays at 2.
    list.addElement(std::make_shared<Item>("a", 3));
    EXPECT_EQ(list.count(), 2u);
    EXPECT_EQ(std::static_pointer_cast<Item>(list.elementAtIndex(0))->v, 3);
    EXPECT_EQ(list.indexForKey("b"), 1);
    EXPECT_EQ(list.indexForKey("c"), -1);
    EXPECT_TRUE(list.verifyIndexes());

    QXIndexedList abc;
    for (const char* k : {"a", "b", "c"})
        abc.addElement(std::make_shared<Item>(k, 0));
    // Inserting a key that is already in the list moves it: "abc" becomes "bac", "a" shifts from 0
    // to 1, and "c" keeps index 2.
    abc.insertElementAtIndex(std::make_shared<Item>("b", 9), 0);
    EXPECT_EQ(keysOf(abc), "bac");
    EXPECT_EQ(abc.indexForKey("a"), 1);
    EXPECT_EQ(abc.indexForKey("c"), 2);
    EXPECT_TRUE(abc.verifyIndexes());

    // Out of range: nothing changes, and a bad insert is handled inside.
    abc.removeElementAtIndex(-1);
    // With three elements the last valid index is 2, so 3 is the first one past the end.
    abc.removeElementAtIndex(3);
    EXPECT_EQ(keysOf(abc), "bac");
    // Taken beforehand and compared as a difference, because exceptions handled earlier in the run
    // may already have been counted.
    auto handled = QXContext::handledExceptionCount();
    abc.insertElementAtIndex(std::make_shared<Item>("d", 0), 7);
    EXPECT_EQ(QXContext::handledExceptionCount(), handled + 1);
    EXPECT_EQ(keysOf(abc), "bac");
    EXPECT_FALSE(abc.elementAtIndex(3));
    EXPECT_FALSE(abc.keyForIndex(-1));

    abc.sortUsingSelector([](const QXKeyedDatum& x, const QXKeyedDatum& y) { return x.key().compare(y.key()); });
    EXPECT_EQ(keysOf(abc), "abc");
    EXPECT_EQ(abc.indexForKey("c"), 2);
    abc.removeElementForKey("a");
    EXPECT_EQ(keysOf(abc), "bc");
    EXPECT_EQ(abc.indexForKey("b"), 0);

    auto copy = std::static_pointer_cast<QXIndexedList>(abc.copy());
    EXPECT_EQ(copy->key(), "IndexedListKey");
    EXPECT_EQ(keysOf(*copy), "bc");
    // The copy must hold its own elements: same keys, different objects.
    EXPECT_NE(copy->elementAtIndex(0).get(), abc.elementAtIndex(0).get());
}

TEST(QXIndexedList, VerifyFindsABrokenIndex) {
    QXIndexedList list;
    list.addElement(std::make_shared<Item>("a", 1));
    list.addElement(std::make_shared<Item>("b", 2));
    // Damages the index behind the list's back: "a" really stands at 0. The stray key "c" added
    // next matches no element at all.
    list.index()["a"] = 1;
    EXPECT_FALSE(list.verifyIndexes());
    list.index()["c"] = 0;
    EXPECT_FALSE(list.verifyIndexes());
    list.reIndex();
    EXPECT_TRUE(list.verifyIndexes());
}

// Valid bit indexes run from 0 to 63, and 64 is the first to throw. The mask 0xFF keeps only bits
// 0 to 7, so bit 63 is lost and the field ends at 0.
TEST(QXBitField, BitsDescriptionAndBounds) {
    QXBitField field;
    field.setBitAtIndex(true, 63);
    field.orWithBitField(QXBitField());
    EXPECT_TRUE(field.bitAtIndex(63));
    EXPECT_THROW(field.bitAtIndex(64), platform::Exception);
    EXPECT_THROW(field.setBitAtIndex(true, 200), platform::Exception);
    field.andWithBitField(QXBitField::initWithOneByte(0xFF));
    EXPECT_EQ(field.bits(), 0u);

    // The description writes bit 0 first: 5 has bits 0 and 2 set, giving "101", and zeros fill the
    // rest up to 64 digits.
    std::string expected = "QXBitField: 5 [1010" + std::string(60, '0') + "]";
    EXPECT_EQ(QXBitField::initWithOneByte(0x05).description(), expected);
    // Four bytes means the low 32 bits, so the leading 0x12 falls away.
    EXPECT_EQ(QXBitField::initWithEightBytes(0x1234567890ULL).bitFieldFourBytes(), 0x34567890u);

    nlohmann::json archive;
    QXBitField::initWithFourBytes(77).encodeWithCoder(archive);
    EXPECT_EQ(QXBitField::initWithCoder(archive)->bits(), 77u);
}

TEST(QXData, ReadsWithinTheBuffer) {
    QXData data({1, 2, 3, 4, 5});
    // Asking for nothing, or for more than the five bytes left, gives no data and must not move
    // the position.
    EXPECT_FALSE(data.getBytes(0));
    EXPECT_FALSE(data.getBytes(6));
    EXPECT_EQ(data.position(), 0u);
    EXPECT_EQ(*data.getBytes(2), (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(data.remainingLength(), 3u);
    std::uint8_t out[3] = {};
    // Copies bytes 3, 4 and 5 and leaves the position at the end, so the next call has nothing to
    // give. Rewinding by 2 then lands on 5 - 2 = 3.
    EXPECT_EQ(data.remainingBytes(out), 3u);
    EXPECT_EQ(out[2], 5);
    EXPECT_FALSE(data.remainingBytes());
    data.rewindBy(2);
    EXPECT_EQ(data.position(), 3u);
    EXPECT_EQ(data.description(), "QXData data.length=5 position=3");
}

// Dates read the project's clock: a manual one fixes "now" at a known local time.
class QXDates : public ::testing::Test {
protected:
    // The afternoon hour leaves room on both sides of midnight: if the local clock changed by an
    // hour in the days around it, whole-day offsets of 86400 seconds would still land on the
    // intended date.
    void SetUp() override {
        // 2024-03-13 (a Wednesday) 15:30 local time.
        m_now = dateFromYearMonthDay(2024, 3, 13) + 15.5 * 3600;
        m_clock = std::make_shared<platform::ManualClock>(m_now);
        platform::Clock::setCurrent(m_clock);
    }
    void TearDown() override { platform::Clock::setCurrent(nullptr); }
    double m_now = 0;
    std::shared_ptr<platform::ManualClock> m_clock;
};

TEST_F(QXDates, RelativeDatesWithoutTime) {
    double day = 86400;
    // Offsets are in days from Wednesday 15:30. -0.6 is 14.4 hours earlier, 01:06 on the same day,
    // hence still "Today". -2 is Monday the 11th and -6 is Thursday the 7th.
    struct Case {
        double offsetDays;
        std::string expected;
    } cases[] = {
        {0, "Today"},     {-0.6, "Today"},     {-1, "Yesterday"}, {1, "Tomorrow"}, {-2, "Monday"},
        {-6, "Thursday"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(humanReadableRelativeDate(m_now + c.offsetDays * day, false), c.expected) << c.offsetDays;
    // Seven days ago and the day after tomorrow: the short date.
    std::string weekAgo = humanReadableRelativeDate(m_now - 7 * day, false);
    EXPECT_EQ(weekAgo, formatDateWithTimeStyleDateStyle(m_now - 7 * day, kQXDateFormatterNoStyle,
                                                        kQXDateFormatterShortStyle));
    // A week before the 13th is the 6th, so that digit must appear however the locale orders the
    // short date.
    EXPECT_NE(weekAgo.find("6"), std::string::npos) << weekAgo;
    EXPECT_EQ(humanReadableRelativeDate(m_now + 2 * day, false),
              formatDateWithTimeStyleDateStyle(m_now + 2 * day, kQXDateFormatterNoStyle, kQXDateFormatterShortStyle));
    // The form of the time depends on the locale, so only the leading word is checked.
    std::string yesterdayWithTime = humanReadableRelativeDate(m_now - day, true);
    EXPECT_EQ(yesterdayWithTime.rfind("Yesterday ", 0), 0u) << yesterdayWithTime;
}

TEST_F(QXDates, UnitsAndIntervals) {
    EXPECT_EQ(daysSinceNow(m_now - 3 * 86400), 3);
    // The extra ten seconds show that an unfinished hour is not counted.
    EXPECT_EQ(hoursSinceNow(m_now - 5 * 3600 - 10), 5);
    EXPECT_EQ(minutesSinceNow(m_now + 120), -2);
    // From 1 December to 13 March three full months have passed; the twelve remaining days do not
    // count.
    EXPECT_EQ(monthsSinceNow(dateFromYearMonthDay(2023, 12, 1)), 3);
    EXPECT_EQ(unitsSinceNow(m_now, 12345), 16);
    EXPECT_DOUBLE_EQ(dateWithMinutesFromNow(10), m_now + 600);
    // An unknown unit is taken as days when adding, but answers the fixed 16 when counting.
    EXPECT_DOUBLE_EQ(dateWithComponentInterval(12345, 1), dateWithDaysFromNow(1));
    EXPECT_EQ(daysSinceNow(dateWithWeeksFromNow(-2)), 14);
}

TEST(QXDateText, ReadsOnlyTheISOLayout) {
    double date = 0;
    ASSERT_TRUE(dateFromISOText("2013-04-05 14:30:00", &date));
    // 14:30 is 14.5 hours after local midnight, so the text is read in the default time zone, not
    // as UTC.
    EXPECT_DOUBLE_EQ(date, dateFromYearMonthDay(2013, 4, 5) + 14.5 * 3600);
    for (const char* bad : {"2013-04-05", "2013-4-05 14:30:00", "2013-04-05T14:30:00", "2013-04-05 25:30:00", "x"})
        EXPECT_FALSE(dateFromISOText(bad, &date)) << bad;
}

} // namespace
