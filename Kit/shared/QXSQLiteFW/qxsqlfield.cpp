/*
 * Stores database values as nullable typed fields, reads them back as whatever type the caller
 * asks for, and groups them into records and record sets. A variant value enters through the
 * factories, which pick a field class from the type it holds, or through setValue(), which
 * converts or refuses it. On the way out, a getter finds the field by name, checks for null, and
 * then converts according to the field's exact class. A null field reads as 0 or as an empty
 * result, while an unknown name raises an exception. Type mismatches raise on writing, but on
 * reading they yield 0 or nothing.
 */
#include "Kit/shared/QXSQLiteFW/qxsqlfield.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "Kit/shared/QXUtilityFW/qxcontext.h"
#include "Kit/shared/QXUtilityFW/qxdate.h"

namespace {

// Reads of text as numbers: leading white space, a sign, digits; 0 when there is no number.
int textIntValue(const std::string& text) {
    errno = 0;
    // Parsing stops at the first character that is not a digit, so "12abc" gives 12 and "abc"
    // gives 0. Numbers too long for 64 bits come back as the nearest limit, which the checks below
    // then reduce to the int range.
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    // "3000000000" becomes 2147483647. Integer reads of text go through here, so text does not
    // yield more than an int even for a 64-bit target.
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// Like the integer version this takes the longest numeric start, so "1.5e3x" is 1500 and empty
// text is 0.
double textDoubleValue(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// Indexed by the variant's index(), so the order must match the alternatives of QXSQLValue. Both
// bool and signed char have the code "c"; null, text, bytes and dates have none.
const char* typeCodes[] = {"", "c", "c", "C", "s", "S", "i", "I", "l", "L", "q", "Q", "f", "d", "", "", ""};

// Marked noreturn so that the visitors can end in this call without returning a value. The class
// names follow the same index order as the type codes and must be kept in step with them.
[[noreturn]] void unrecognized(const QXSQLValue& value) {
    static const char* classNames[] = {"nil",    "NSNumber", "NSNumber", "NSNumber", "NSNumber", "NSNumber",
                                       "NSNumber", "NSNumber", "NSNumber", "NSNumber", "NSNumber", "NSNumber",
                                       "NSNumber", "NSNumber", "NSString", "NSData",   "NSDate"};
    QXContext::raiseNameFormat(QX_WHERE, QXSQLException, "Unrecognized data type of class %s",
                               classNames[value.index()]);
}

// Works by exclusion: whatever is not null, text, bytes or a date counts as a number. An
// alternative added to QXSQLValue would pass as a number until it is listed here.
bool isNumber(const QXSQLValue& value) {
    return !std::holds_alternative<std::monostate>(value) && !std::holds_alternative<std::string>(value) &&
           !std::holds_alternative<QXBytes>(value) && !std::holds_alternative<QXSQLDate>(value);
}

// A number (or text, as text reads as a number) as a 64-bit integer, truncating toward zero.
long long integerOf(const QXSQLValue& value) {
    // Null, bytes and dates end in the exception, so callers that allow null have to handle it
    // first.
    return std::visit(
        [&](const auto& v) -> long long {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>)
                return textIntValue(v);
            else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
                // NaN and out-of-range values are dealt with before the cast, because converting
                // them to an integer is undefined in C++.
                if (std::isnan(v))
                    return 0;
                // The constant is 2 to the 63rd power, one more than the largest long long. That
                // largest value has no exact double, so the comparison uses the next double up and
                // includes equality.
                if (v >= 9.2233720368547758e18)
                    return std::numeric_limits<long long>::max();
                if (v <= -9.2233720368547758e18)
                    return std::numeric_limits<long long>::min();
                return static_cast<long long>(v);
            } else if constexpr (std::is_arithmetic_v<T>)
                return static_cast<long long>(v);
            else
                unrecognized(value);
        },
        value);
}

// Integers beyond 2 to the 53rd power may be rounded here, since a double cannot hold each of
// them. A bool reads as 1 or 0.
double doubleOf(const QXSQLValue& value) {
    return std::visit(
        [&](const auto& v) -> double {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>)
                return textDoubleValue(v);
            else if constexpr (std::is_arithmetic_v<T>)
                return static_cast<double>(v);
            else
                unrecognized(value);
        },
        value);
}

// Floating point to an integer type: toward zero, clamped to the type's range.
template <class T>
T clampToward(double value) {
    // NaN compares false with both limits and would otherwise reach the cast.
    if (std::isnan(value))
        return 0;
    // For an unsigned target the lower limit is 0, so -5.5 gives 0; for a 32-bit signed one 3e9
    // gives 2147483647.
    double truncated = std::trunc(value);
    if (truncated <= static_cast<double>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    // The 64-bit maximum rounds up to 2 to the 63rd power as a double. Equality therefore has to
    // clamp as well, or that value would overflow the cast.
    if (truncated >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(truncated);
}

// Decodes each sequence in full instead of only checking bit patterns, because some well-formed
// patterns still stand for forbidden code points. Empty input is valid.
bool isValidUTF8(const QXBytes& bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::uint8_t c = bytes[i];
        int extra;
        std::uint32_t code;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            // The lead byte fixes how many bytes follow and supplies the top bits of the code
            // point.
            extra = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07;
        } else {
            // Reached by a continuation byte with no lead before it and by lead bytes of 0xF8 and
            // above.
            return false;
        }
        // i + extra is the index of the sequence's last byte. With 3 bytes in total and a two-byte
        // lead at index 2, 2 + 1 is not below 3, so the sequence is cut short and refused.
        if (i + static_cast<std::size_t>(extra) >= bytes.size())
            return false;
        // Each following byte must start with the bits 10 and adds six bits. E2 82 AC goes from 2
        // to 130 to 8364, which is 0x20AC.
        for (int k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80)
                return false;
            code = code << 6 | (bytes[i + k] & 0x3F);
        }
        // Smallest code point that needs each length, indexed by the number of extra bytes. C0 80
        // decodes to 0, below 0x80, and is refused as overlong. Surrogates and values above
        // 0x10FFFF fail as well. Entry 0 is a filler, as single bytes were handled above.
        static const std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (code < minimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

} // namespace

// Gives an empty string for null, text, bytes and dates, which have no numeric code.
std::string QXSQLValueTypeCode(const QXSQLValue& value) { return typeCodes[value.index()]; }

// ---------------------------------------------------------------------------------------------------------------
// Factories

std::shared_ptr<QXSQLField> QXSQLField::fieldWithValue(const QXSQLValue& value) { return fieldWithNameValue({}, value); }

// The class chosen here decides how the getters later read the field, as they match on the exact
// class. Signed values are stored as unsigned bit patterns up to 32 bits: a short of -1 is kept as
// 65535 and an int of -1 as 4294967295.
std::shared_ptr<QXSQLField> QXSQLField::fieldWithNameValue(std::optional<std::string> name, const QXSQLValue& value) {
    return std::visit(
        [&](const auto& v) -> std::shared_ptr<QXSQLField> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                // Null has no type to go by, so it becomes a plain base field with the null flag
                // set.
                auto field = std::make_shared<QXSQLField>(name);
                field->setIsNull(true);
                return field;
            } else if constexpr (std::is_same_v<T, QXBytes>)
                return QXSQLFieldBlob::fieldWithNameDataValue(name, v);
            else if constexpr (std::is_same_v<T, QXSQLDate>)
                return QXSQLFieldDateTime::fieldWithNameDateValue(name, v.timeIntervalSince1970);
            else if constexpr (std::is_same_v<T, std::string>)
                return QXSQLFieldString::fieldWithNameStringValue(name, v);
            else if constexpr (std::is_same_v<T, bool>)
                return QXSQLFieldInt8::fieldWithNameInt8value(name, v ? 1 : 0);
            else if constexpr (std::is_same_v<T, signed char>)
                return QXSQLFieldInt8::fieldWithNameInt8value(name, v != 0 ? 1 : 0); // "c" reads as a boolean
            else if constexpr (std::is_same_v<T, unsigned char>)
                return QXSQLFieldInt8::fieldWithNameInt8value(name, v);
            else if constexpr (std::is_same_v<T, short> || std::is_same_v<T, unsigned short>)
                return QXSQLFieldInt16::fieldWithNameInt16value(name, static_cast<std::uint16_t>(v));
            else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, unsigned int>)
                return QXSQLFieldInt32::fieldWithNameInt32value(name, static_cast<std::uint32_t>(v));
            else if constexpr (std::is_same_v<T, long> || std::is_same_v<T, long long>)
                return QXSQLFieldInt64::fieldWithNameInt64value(name, static_cast<std::int64_t>(v));
            else if constexpr (std::is_same_v<T, unsigned long> || std::is_same_v<T, unsigned long long>)
                return QXSQLFieldInt64::fieldWithNameInt64value(name, static_cast<std::int64_t>(v));
            else if constexpr (std::is_same_v<T, float>)
                return QXSQLFieldFloat::fieldWithNameFloatValue(name, v);
            else if constexpr (std::is_same_v<T, double>)
                return QXSQLFieldDouble::fieldWithNameDoubleValue(name, v);
            else
                unrecognized(value);
        },
        value);
}

// The unnamed factories pass an empty name. A record files such fields under the empty string, so
// two of them in one record replace each other.
std::shared_ptr<QXSQLField> QXSQLField::fieldWithData(QXBytes data) {
    return QXSQLFieldBlob::fieldWithNameDataValue({}, std::move(data));
}
// The number is seconds since 1970, the same unit that QXSQLDate carries.
std::shared_ptr<QXSQLField> QXSQLField::fieldWithDate(double seconds) {
    return QXSQLFieldDateTime::fieldWithNameDateValue({}, seconds);
}
std::shared_ptr<QXSQLField> QXSQLField::fieldWithString(std::string text) {
    return QXSQLFieldString::fieldWithNameStringValue({}, std::move(text));
}
// Going straight to the typed class keeps the number as given: 5 stays 5, whereas a signed char of
// 5 passed to fieldWithValue() is stored as 1.
std::shared_ptr<QXSQLField> QXSQLField::fieldWithInt8(std::uint8_t v) { return QXSQLFieldInt8::fieldWithNameInt8value({}, v); }
std::shared_ptr<QXSQLField> QXSQLField::fieldWithInt16(std::uint16_t v) {
    return QXSQLFieldInt16::fieldWithNameInt16value({}, v);
}
std::shared_ptr<QXSQLField> QXSQLField::fieldWithInt32(std::uint32_t v) {
    return QXSQLFieldInt32::fieldWithNameInt32value({}, v);
}
std::shared_ptr<QXSQLField> QXSQLField::fieldWithInt64(std::int64_t v) {
    return QXSQLFieldInt64::fieldWithNameInt64value({}, v);
}
std::shared_ptr<QXSQLField> QXSQLField::fieldWithFloat(float v) { return QXSQLFieldFloat::fieldWithNameFloatValue({}, v); }
std::shared_ptr<QXSQLField> QXSQLField::fieldWithDouble(double v) {
    return QXSQLFieldDouble::fieldWithNameDoubleValue({}, v);
}

// A field "id" of table "t" gives "t.id", and without a table just "id". A missing name shows up
// as "(null)". Records do not use this key; they file by name alone.
std::string QXSQLField::key() const {
    std::string name = m_name.value_or("(null)");
    return m_table ? *m_table + "." + name : name;
}

namespace {
// Meant for descriptions, not for reading values back: bytes appear only as a count, and %g keeps
// six significant digits, so 1234567.0 prints as 1.23457e+06.
std::string valueText(const QXSQLValue& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return "(null)";
            else if constexpr (std::is_same_v<T, std::string>)
                return v;
            else if constexpr (std::is_same_v<T, QXBytes>)
                return "<" + std::to_string(v.size()) + " bytes>";
            else if constexpr (std::is_same_v<T, QXSQLDate>)
                return QXFormat("%.3f", v.timeIntervalSince1970);
            else if constexpr (std::is_floating_point_v<T>)
                return QXFormat("%g", static_cast<double>(v));
            else if constexpr (std::is_same_v<T, bool>)
                return v ? "1" : "0";
            else
                return std::to_string(v);
        },
        value);
}
} // namespace

// Database, table and name appear only when they are set. The null flag is looked at before the
// value, so a null field prints NULL.
std::string QXSQLField::description() const {
    std::string text = className();
    if (m_db)
        text += ", db=" + *m_db;
    if (m_table)
        text += ", table=" + *m_table;
    if (m_name)
        text += ", name=" + *m_name;
    text += m_isNull ? ", value=NULL" : ", value=" + valueText(value());
    return text;
}

// ---------------------------------------------------------------------------------------------------------------
// Typed members

#define QX_NUMERIC_MEMBERS(Class, Raw, ObjectType, Read)                                                             \
    std::shared_ptr<Class> Class::fieldWithNameNumber(std::optional<std::string> name, const QXSQLValue& number) {   \
        auto field = std::make_shared<Class>(std::move(name), Raw{});                                                \
        field->setValue(number);                                                                                     \
        return field;                                                                                                \
    }                                                                                                                \
    QXSQLValue Class::value() const {                                                                                \
        if (m_isNull)                                                                                                \
            return {};                                                                                               \
        return static_cast<ObjectType>(m_raw);                                                                       \
    }                                                                                                                \
    void Class::setValue(const QXSQLValue& value) {                                                                  \
        if (std::holds_alternative<std::monostate>(value)) {                                                         \
            m_raw = Raw{};                                                                                           \
            m_isNull = true;                                                                                         \
            return;                                                                                                  \
        }                                                                                                            \
        if (!isNumber(value) && !std::holds_alternative<std::string>(value))                                         \
            unrecognized(value);                                                                                     \
        m_raw = static_cast<Raw>(Read(value));                                                                       \
        m_isNull = false;                                                                                            \
    }

// Arguments are the class, its storage type, the type value() returns, and the conversion used by
// setValue(). Numbers and text are accepted, null zeroes the storage and sets the flag, and bytes
// or dates raise before anything is changed. Integers wrap to the field's width: 300 put into an
// 8-bit field is stored as 44, and -1 as 255. fieldWithNameNumber() goes through setValue(), so a
// null number makes a null field.
QX_NUMERIC_MEMBERS(QXSQLFieldInt8, std::uint8_t, unsigned char, integerOf)
QX_NUMERIC_MEMBERS(QXSQLFieldInt16, std::uint16_t, unsigned short, integerOf)
QX_NUMERIC_MEMBERS(QXSQLFieldInt32, std::uint32_t, unsigned int, integerOf)
QX_NUMERIC_MEMBERS(QXSQLFieldInt64, std::int64_t, long long, integerOf)
QX_NUMERIC_MEMBERS(QXSQLFieldFloat, float, float, doubleOf)
QX_NUMERIC_MEMBERS(QXSQLFieldDouble, double, double, doubleOf)
#undef QX_NUMERIC_MEMBERS

QXSQLValue QXSQLFieldString::value() const { return m_isNull ? QXSQLValue{} : QXSQLValue(m_raw); }
// Accepts text or null only; a number is refused rather than formatted.
void QXSQLFieldString::setValue(const QXSQLValue& value) {
    if (std::holds_alternative<std::monostate>(value)) {
        // The old text is dropped along with the flag change, so rawValue() does not go on showing
        // it.
        m_raw.clear();
        m_isNull = true;
        return;
    }
    // Checked before the assignment, so a refused value leaves the field as it was.
    if (!std::holds_alternative<std::string>(value))
        unrecognized(value);
    m_raw = std::get<std::string>(value);
    m_isNull = false;
}

QXSQLValue QXSQLFieldBlob::value() const { return m_isNull ? QXSQLValue{} : QXSQLValue(m_raw); }
// Bytes or null only. Text is not taken as bytes here, although getString() does read bytes as
// text.
void QXSQLFieldBlob::setValue(const QXSQLValue& value) {
    if (std::holds_alternative<std::monostate>(value)) {
        m_raw.clear();
        m_isNull = true;
        return;
    }
    if (!std::holds_alternative<QXBytes>(value))
        unrecognized(value);
    m_raw = std::get<QXBytes>(value);
    m_isNull = false;
}

QXSQLValue QXSQLFieldDateTime::value() const { return m_isNull ? QXSQLValue{} : QXSQLValue(QXSQLDate{m_raw}); }
// A plain number is refused even though the storage is a double; it must be wrapped in a
// QXSQLDate.
void QXSQLFieldDateTime::setValue(const QXSQLValue& value) {
    if (std::holds_alternative<std::monostate>(value)) {
        // 0 is also a real moment, the start of 1970, so only the null flag tells the two apart.
        m_raw = 0;
        m_isNull = true;
        return;
    }
    if (!std::holds_alternative<QXSQLDate>(value))
        unrecognized(value);
    m_raw = std::get<QXSQLDate>(value).timeIntervalSince1970;
    m_isNull = false;
}

// ---------------------------------------------------------------------------------------------------------------
// Getters

namespace {

// Compares the dynamic type itself, so an object of a class derived from T does not match, unlike
// with dynamic_cast. That makes the order of the tests in the getters irrelevant.
template <class T>
const T* exactly(const QXSQLField& field) {
    return typeid(field) == typeid(T) ? static_cast<const T*>(&field) : nullptr;
}

// The field's value as a double, for the numeric getters; nothing for blobs and base fields.
struct Numeric {
    // Tells which member holds the value: Floating and Date use floating, SmallInteger uses small,
    // Integer64 uses integer and Text uses text. The others keep their defaults.
    enum Kind { None, Floating, SmallInteger, Integer64, Text, Date } kind = None;
    double floating = 0;
    // Unsigned, so 8, 16 and 32-bit fields are widened without a sign: an 8-bit field set to -1
    // reads as 255.
    std::uint32_t small = 0;
    std::int64_t integer = 0;
    std::string text;
};

// Does not look at the null flag; the getters test isNull() before calling. Blob and base fields
// match no branch and come back as None, which the integer and double getters turn into 0.
Numeric numericOf(const QXSQLField& field) {
    Numeric n;
    if (auto* f = exactly<QXSQLFieldDouble>(field)) {
        n.kind = Numeric::Floating;
        n.floating = f->rawValue();
    } else if (auto* f = exactly<QXSQLFieldFloat>(field)) {
        n.kind = Numeric::Floating;
        n.floating = f->rawValue();
    } else if (auto* f = exactly<QXSQLFieldInt8>(field)) {
        n.kind = Numeric::SmallInteger;
        n.small = f->rawValue();
    } else if (auto* f = exactly<QXSQLFieldInt16>(field)) {
        n.kind = Numeric::SmallInteger;
        n.small = f->rawValue();
    } else if (auto* f = exactly<QXSQLFieldInt32>(field)) {
        n.kind = Numeric::SmallInteger;
        n.small = f->rawValue();
    } else if (auto* f = exactly<QXSQLFieldInt64>(field)) {
        n.kind = Numeric::Integer64;
        n.integer = f->rawValue();
    } else if (auto* f = exactly<QXSQLFieldString>(field)) {
        n.kind = Numeric::Text;
        n.text = f->rawValue();
    } else if (auto* f = exactly<QXSQLFieldDateTime>(field)) {
        n.kind = Numeric::Date;
        n.floating = f->rawValue();
    }
    return n;
}

// The integer getters of 8 and 16 bits: the low bits of a signed 32-bit reading.
std::int64_t smallIntegerReading(const Numeric& n) {
    // Fractions are cut and clamped to the signed 32-bit range before the caller drops the high
    // bits. For getInt8(), 300.7 becomes 300 and then 44, while 3e9 becomes 2147483647 and then
    // 255. 64-bit integers pass through whole, since narrowing keeps their low bits anyway.
    switch (n.kind) {
    case Numeric::Floating:
    case Numeric::Date: return clampToward<std::int32_t>(n.floating);
    case Numeric::SmallInteger: return n.small;
    case Numeric::Integer64: return n.integer;
    case Numeric::Text: return textIntValue(n.text);
    default: return 0;
    }
}

} // namespace

// The getters start here, so an unknown name raises in each of them. The result is a reference
// into the map and holds only while that entry stays in place.
const QXSQLFieldPointer& QXRecordSetGetters::fieldNamed(const QXSQLFieldMap& fields, const std::string& name) {
    auto it = fields.find(name);
    // An entry with an empty pointer counts as missing, which lets callers dereference the result
    // without a test.
    if (it == fields.end() || !it->second)
        QXContext::raiseNameFormat(QX_WHERE, QXSQLException, "Field not found: %s", name.c_str());
    return it->second;
}

bool QXRecordSetGetters::fieldIsNull(const QXSQLFieldMap& fields, const std::string& name) {
    return fieldNamed(fields, name)->isNull();
}

// A null field and a field of another class both give nothing; fieldIsNull() tells them apart.
std::optional<QXBytes> QXRecordSetGetters::getBlob(const QXSQLFieldMap& fields, const std::string& name) {
    const auto& field = fieldNamed(fields, name);
    if (field->isNull())
        return std::nullopt;
    if (auto* blob = exactly<QXSQLFieldBlob>(*field))
        return blob->rawValue();
    return std::nullopt;
}

// Double and 64-bit fields are taken as seconds since 1970 and text is parsed as a date. Fields of
// other classes, such as 32-bit integers and floats, give nothing.
std::optional<double> QXRecordSetGetters::getDateTime(const QXSQLFieldMap& fields, const std::string& name) {
    const auto& field = fieldNamed(fields, name);
    if (field->isNull())
        return std::nullopt;
    if (auto* f = exactly<QXSQLFieldDouble>(*field))
        return f->rawValue();
    if (auto* f = exactly<QXSQLFieldInt64>(*field))
        return static_cast<double>(f->rawValue());
    if (auto* f = exactly<QXSQLFieldDateTime>(*field))
        return f->rawValue();
    if (auto* f = exactly<QXSQLFieldString>(*field)) {
        // The parsed number is used only when the parser reports success, so unreadable text gives
        // nothing rather than the start of 1970.
        double date = 0;
        if (dateFromISOText(f->rawValue(), &date))
            return date;
    }
    return std::nullopt;
}

// Text always turns into a double, so "42" comes back as 42.0, and a date as its seconds.
QXSQLValue QXRecordSetGetters::getNumber(const QXSQLFieldMap& fields, const std::string& name) {
    const auto& field = fieldNamed(fields, name);
    if (field->isNull())
        return {};
    Numeric n = numericOf(*field);
    switch (n.kind) {
    case Numeric::Text: return textDoubleValue(n.text);
    case Numeric::Date: return n.floating;
    case Numeric::None: return {};
    // Number fields return their own value with its type kept: an 8-bit field gives an unsigned
    // char, not a double.
    default: return field->value();
    }
}

// Text without a number, blobs and null all read as 0, so a caller who must tell them from a
// stored zero needs fieldIsNull() or getNumber().
double QXRecordSetGetters::getDouble(const QXSQLFieldMap& fields, const std::string& name) {
    const auto& field = fieldNamed(fields, name);
    if (field->isNull())
        return 0;
    Numeric n = numericOf(*field);
    switch (n.kind) {
    case Numeric::Floating:
    case Numeric::Date: return n.floating;
    case Numeric::SmallInteger: return n.small;
    case Numeric::Integer64: return static_cast<double>(n.integer);
    case Numeric::Text: return textDoubleValue(n.text);
    default: return 0;
    }
}

// Floats and text are handled first so that they are not routed through a double; text is then
// rounded once, straight to float. The other classes take getDouble()'s result, which looks the
// name up again.
float QXRecordSetGetters::getFloat(const QXSQLFieldMap& fields, const std::string& name) {
    const auto& field = fieldNamed(fields, name);
    if (field->isNull())
        return 0;
    if (auto* f = exactly<QXSQLFieldFloat>(*field))
        return f->rawValue();
    if (auto* f = exactly<QXSQLFieldString>(*field))
        return std::strtof(f->rawValue().c_str(), nullptr);
    return static_cast<float>(getDouble(fields, name));
}

// Keeps the low 8 bits of the reading: a 32-bit field holding 511 gives 255.
std::uint8_t QXRecordSetGetters::getInt8(const QXSQLFieldMap& fields, const std::string& name) {
    const auto& field = fieldNamed(fields, name);
    if (field->isNull())
        return 0;
    return static_cast<std::uint8_t>(smallIntegerReading(numericOf(*field)));
}

// Same path with 16 bits kept, so 70000 gives 4464.
std::uint16_t QXRecordSetGetters::getInt16(const QXSQLFieldMap& fields, const std::string& name) {
    const auto& field = fieldNamed(fields, name);
    if (field->isNull())
        return 0;
    return static_cast<std::uint16_t>(smallIntegerReading(numericOf(*field)));
}

// Unlike the 8 and 16-bit getters, this one clamps fractions to the unsigned range: 3e9 stays
// 3000000000 and -1.5 gives 0. Text still goes through a signed int, so "-1" gives 4294967295.
std::uint32_t QXRecordSetGetters::getInt32(const QXSQLFieldMap& fields, const std::string& name) {
    const auto& field = fieldNamed(fields, name);
    if (field->isNull())
        return 0;
    Numeric n = numericOf(*field);
    switch (n.kind) {
    case Numeric::Floating:
    case Numeric::Date: return clampToward<std::uint32_t>(n.floating);
    case Numeric::SmallInteger: return n.small;
    case Numeric::Integer64: return static_cast<std::uint32_t>(n.integer);
    case Numeric::Text: return static_cast<std::uint32_t>(textIntValue(n.text));
    default: return 0;
    }
}

// Smaller integer fields arrive unsigned, so a 32-bit field set to -1 reads as 4294967295 here.
// Text is limited to the int range.
std::int64_t QXRecordSetGetters::getInt64(const QXSQLFieldMap& fields, const std::string& name) {
    const auto& field = fieldNamed(fields, name);
    if (field->isNull())
        return 0;
    Numeric n = numericOf(*field);
    switch (n.kind) {
    case Numeric::Floating:
    case Numeric::Date: return clampToward<std::int64_t>(n.floating);
    case Numeric::SmallInteger: return n.small;
    case Numeric::Integer64: return n.integer;
    case Numeric::Text: return textIntValue(n.text);
    default: return 0;
    }
}

std::optional<std::string> QXRecordSetGetters::getString(const QXSQLFieldMap& fields, const std::string& name) {
    const auto& field = fieldNamed(fields, name);
    if (field->isNull())
        return std::nullopt;
    // %f prints six decimals, so 1.5 reads as "1.500000".
    if (auto* f = exactly<QXSQLFieldDouble>(*field))
        return QXFormat("%f", f->rawValue());
    if (auto* f = exactly<QXSQLFieldFloat>(*field))
        return QXFormat("%f", static_cast<double>(f->rawValue()));
    if (auto* f = exactly<QXSQLFieldInt8>(*field))
        return QXFormat("%i", static_cast<int>(f->rawValue()));
    if (auto* f = exactly<QXSQLFieldInt16>(*field))
        return QXFormat("%i", static_cast<int>(f->rawValue()));
    // The cast brings the sign back for 32-bit fields: a stored 4294967295 prints as -1. The 8 and
    // 16-bit values fit in an int and print unsigned, so 255 stays 255.
    if (auto* f = exactly<QXSQLFieldInt32>(*field))
        return QXFormat("%i", static_cast<int>(f->rawValue()));
    if (auto* f = exactly<QXSQLFieldInt64>(*field))
        return QXFormat("%lld", static_cast<long long>(f->rawValue()));
    if (auto* f = exactly<QXSQLFieldString>(*field))
        return f->rawValue();
    if (auto* f = exactly<QXSQLFieldDateTime>(*field))
        return formatDateWithTimeStyleDateStyle(f->rawValue(), kQXDateFormatterMediumStyle,
                                                kQXDateFormatterShortStyle);
    // Bytes become text only if they are valid UTF-8; otherwise the result is nothing, the same as
    // for null. An empty blob gives an empty string.
    if (auto* f = exactly<QXSQLFieldBlob>(*field)) {
        if (!isValidUTF8(f->rawValue()))
            return std::nullopt;
        // Built from a range, so zero bytes inside the blob are kept.
        return std::string(f->rawValue().begin(), f->rawValue().end());
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------------
// Records

void QXSQLRecord::addField(const QXSQLFieldPointer& field) {
    // Empty pointers are ignored. The table is not part of the key, so "id" from two joined tables
    // shares one entry and the field added last stays.
    if (field)
        m_fields[field->name().value_or(std::string())] = field;
}

// Walks the same map as fieldValues(), so while no field is added the two lists match position by
// position. The order is the map's, which need not be the order of adding.
std::vector<std::string> QXSQLRecord::fieldNames() const {
    std::vector<std::string> names;
    for (const auto& [name, field] : m_fields)
        names.push_back(name);
    return names;
}

std::vector<QXSQLFieldPointer> QXSQLRecord::fieldValues() const {
    std::vector<QXSQLFieldPointer> values;
    for (const auto& [name, field] : m_fields)
        values.push_back(field);
    return values;
}

std::string QXSQLRecord::description() const {
    // The size is cast to int because %i expects one.
    std::string text = QXFormat("%s %i fields {\n", "QXSQLRecord", static_cast<int>(m_fields.size()));
    for (const auto& [name, field] : m_fields)
        text += "{\t" + field->description() + "\n}";
    return text + "}";
}

// The index is unsigned, so one comparison covers the whole check, and an empty set refuses any
// index. With 3 records, index 3 raises "index 3 beyond bounds [0 .. 3)".
const std::shared_ptr<QXSQLRecord>& QXSQLRecordSet::recordAtIndex(std::size_t index) const {
    if (index >= m_records.size())
        QXContext::raiseNameFormat(QX_WHERE, "NSRangeException", "index %zu beyond bounds [0 .. %zu)", index,
                                   m_records.size());
    // Returned by reference, so it holds only while the list of records is left unchanged.
    return m_records[index];
}

// Nests each record's description, and through it each field's, so the text grows with the whole
// result.
std::string QXSQLRecordSet::description() const {
    std::string text = QXFormat("%s %i records{\n", "QXSQLRecordSet", static_cast<int>(m_records.size()));
    for (const auto& record : m_records)
        text += "{\t" + record->description() + "\n}";
    return text + "}";
}
