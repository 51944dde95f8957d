#pragma once

// Typed SQL values with a name, result rows (records) and the rows of a query (record sets).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

using QXBytes = std::vector<std::uint8_t>;

// A date as seconds since 1970, kept apart from plain numbers.
struct QXSQLDate {
    double timeIntervalSince1970 = 0;
    bool operator==(const QXSQLDate&) const = default;
};

// An object value: nil, a number of one C type, text, data or a date.
using QXSQLValue = std::variant<std::monostate, bool, signed char, unsigned char, short, unsigned short, int,
                                unsigned int, long, unsigned long, long long, unsigned long long, float, double,
                                std::string, QXBytes, QXSQLDate>;

// The C type code of a number ("c", "C", "s", ...), empty for other values.
std::string QXSQLValueTypeCode(const QXSQLValue& value);

// One named value. The base class carries no value: it stands for NULL columns and nil parameters.
class QXSQLField {
public:
    QXSQLField() = default;
    explicit QXSQLField(std::optional<std::string> name) : m_name(std::move(name)) {}
    virtual ~QXSQLField() = default;

    static std::shared_ptr<QXSQLField> fieldWithName(std::optional<std::string> name) {
        return std::make_shared<QXSQLField>(std::move(name));
    }
    // A field of the typed class chosen from the value (nil gives a NULL base field). Raises "SQL Exception" for a
    // value it cannot map.
    static std::shared_ptr<QXSQLField> fieldWithValue(const QXSQLValue& value);
    static std::shared_ptr<QXSQLField> fieldWithNameValue(std::optional<std::string> name, const QXSQLValue& value);
    static std::shared_ptr<QXSQLField> fieldWithData(QXBytes data);
    static std::shared_ptr<QXSQLField> fieldWithDate(double secondsSince1970);
    static std::shared_ptr<QXSQLField> fieldWithString(std::string text);
    static std::shared_ptr<QXSQLField> fieldWithInt8(std::uint8_t value);
    static std::shared_ptr<QXSQLField> fieldWithInt16(std::uint16_t value);
    static std::shared_ptr<QXSQLField> fieldWithInt32(std::uint32_t value);
    static std::shared_ptr<QXSQLField> fieldWithInt64(std::int64_t value);
    static std::shared_ptr<QXSQLField> fieldWithFloat(float value);
    static std::shared_ptr<QXSQLField> fieldWithDouble(double value);

    // The value as an object; nil when NULL.
    virtual QXSQLValue value() const { return {}; }
    // Stores the class's reading of the object; nil makes the field NULL.
    virtual void setValue(const QXSQLValue&) {}

    // "table.name" when the table is set, else the name.
    std::string key() const;
    std::string description() const;

    const std::optional<std::string>& name() const { return m_name; }
    void setName(std::optional<std::string> name) { m_name = std::move(name); }
    const std::optional<std::string>& orgName() const { return m_orgName; }
    void setOrgName(std::optional<std::string> name) { m_orgName = std::move(name); }
    const std::optional<std::string>& table() const { return m_table; }
    void setTable(std::optional<std::string> table) { m_table = std::move(table); }
    const std::optional<std::string>& db() const { return m_db; }
    void setDb(std::optional<std::string> db) { m_db = std::move(db); }
    bool isNull() const { return m_isNull; }
    void setIsNull(bool isNull) { m_isNull = isNull; }

    virtual const char* className() const { return "QXSQLField"; }

protected:
    std::optional<std::string> m_name;
    std::optional<std::string> m_orgName;
    std::optional<std::string> m_table;
    std::optional<std::string> m_db;
    bool m_isNull = false;
};

// A typed field: a raw value beside isNull.
template <class Raw>
class QXSQLTypedField : public QXSQLField {
public:
    QXSQLTypedField(std::optional<std::string> name, Raw raw) : QXSQLField(std::move(name)), m_raw(std::move(raw)) {}
    const Raw& rawValue() const { return m_raw; }
    // Leaves isNull as it is.
    void setRawValue(Raw raw) { m_raw = std::move(raw); }

protected:
    Raw m_raw;
};

#define QX_SQL_NUMERIC_FIELD(Class, Raw, Suffix)                                                                     \
    class Class : public QXSQLTypedField<Raw> {                                                                      \
    public:                                                                                                          \
        Class(std::optional<std::string> name, Raw raw) : QXSQLTypedField<Raw>(std::move(name), raw) {}              \
        static std::shared_ptr<Class> fieldWithName##Suffix(std::optional<std::string> name, Raw raw) {              \
            return std::make_shared<Class>(std::move(name), raw);                                                    \
        }                                                                                                            \
        /* The number's value (0 and NULL for nil). */                                                               \
        static std::shared_ptr<Class> fieldWithNameNumber(std::optional<std::string> name,                           \
                                                          const QXSQLValue& number);                                 \
        QXSQLValue value() const override;                                                                           \
        void setValue(const QXSQLValue& value) override;                                                             \
        const char* className() const override { return #Class; }                                                    \
    };

QX_SQL_NUMERIC_FIELD(QXSQLFieldInt8, std::uint8_t, Int8value)
QX_SQL_NUMERIC_FIELD(QXSQLFieldInt16, std::uint16_t, Int16value)
QX_SQL_NUMERIC_FIELD(QXSQLFieldInt32, std::uint32_t, Int32value)
// Signed, so that every SQLite integer (-2^63 included) survives a round trip.
QX_SQL_NUMERIC_FIELD(QXSQLFieldInt64, std::int64_t, Int64value)
QX_SQL_NUMERIC_FIELD(QXSQLFieldFloat, float, FloatValue)
QX_SQL_NUMERIC_FIELD(QXSQLFieldDouble, double, DoubleValue)
#undef QX_SQL_NUMERIC_FIELD

#define QX_SQL_OBJECT_FIELD(Class, Raw, Suffix)                                                                      \
    class Class : public QXSQLTypedField<Raw> {                                                                      \
    public:                                                                                                          \
        Class(std::optional<std::string> name, Raw raw) : QXSQLTypedField<Raw>(std::move(name), std::move(raw)) {}   \
        /* A nil value gives a NULL field. */                                                                        \
        static std::shared_ptr<Class> fieldWithName##Suffix(std::optional<std::string> name,                         \
                                                            std::optional<Raw> raw) {                                \
            auto field = std::make_shared<Class>(std::move(name), Raw{});                                            \
            if (raw)                                                                                                 \
                field->setRawValue(std::move(*raw));                                                                 \
            field->setIsNull(!raw);                                                                                  \
            return field;                                                                                            \
        }                                                                                                            \
        QXSQLValue value() const override;                                                                           \
        void setValue(const QXSQLValue& value) override;                                                             \
        const char* className() const override { return #Class; }                                                    \
    };

QX_SQL_OBJECT_FIELD(QXSQLFieldString, std::string, StringValue)
QX_SQL_OBJECT_FIELD(QXSQLFieldBlob, QXBytes, DataValue)
// The date as seconds since 1970.
QX_SQL_OBJECT_FIELD(QXSQLFieldDateTime, double, DateValue)
#undef QX_SQL_OBJECT_FIELD

using QXSQLFieldPointer = std::shared_ptr<QXSQLField>;
// Fields by name: a record's dictionary.
using QXSQLFieldMap = std::map<std::string, QXSQLFieldPointer>;

// Typed getters over a dictionary of fields. A missing name raises "SQL Exception" ("Field not found: name"); a
// NULL field gives nil or 0; a conversion that makes no sense for the field's class gives nil or 0.
struct QXRecordSetGetters {
    static const QXSQLFieldPointer& fieldNamed(const QXSQLFieldMap& fields, const std::string& name);
    static bool fieldExists(const QXSQLFieldMap& fields, const std::string& name) { return fields.count(name) != 0; }
    static bool fieldIsNull(const QXSQLFieldMap& fields, const std::string& name);
    static std::optional<QXBytes> getBlob(const QXSQLFieldMap& fields, const std::string& name);
    static std::optional<double> getDateTime(const QXSQLFieldMap& fields, const std::string& name);
    static QXSQLValue getNumber(const QXSQLFieldMap& fields, const std::string& name);
    static double getDouble(const QXSQLFieldMap& fields, const std::string& name);
    static float getFloat(const QXSQLFieldMap& fields, const std::string& name);
    static std::uint8_t getInt8(const QXSQLFieldMap& fields, const std::string& name);
    static std::uint16_t getInt16(const QXSQLFieldMap& fields, const std::string& name);
    static std::uint32_t getInt32(const QXSQLFieldMap& fields, const std::string& name);
    static std::int64_t getInt64(const QXSQLFieldMap& fields, const std::string& name);
    static std::optional<std::string> getString(const QXSQLFieldMap& fields, const std::string& name);
};

// One result row: fields by column name.
class QXSQLRecord {
public:
    QXSQLRecord() = default;
    explicit QXSQLRecord(QXSQLFieldMap fields) : m_fields(std::move(fields)) {}
    static std::shared_ptr<QXSQLRecord> record() { return std::make_shared<QXSQLRecord>(); }
    static std::shared_ptr<QXSQLRecord> recordWithFields(QXSQLFieldMap fields) {
        return std::make_shared<QXSQLRecord>(std::move(fields));
    }

    // Stores under the field's name, replacing a field of that name.
    void addField(const QXSQLFieldPointer& field);
    std::vector<std::string> fieldNames() const;
    std::vector<QXSQLFieldPointer> fieldValues() const;
    const QXSQLFieldMap& fields() const { return m_fields; }
    void setFields(QXSQLFieldMap fields) { m_fields = std::move(fields); }

    bool fieldExists(const std::string& name) const { return QXRecordSetGetters::fieldExists(m_fields, name); }
    const QXSQLFieldPointer& fieldNamed(const std::string& name) const {
        return QXRecordSetGetters::fieldNamed(m_fields, name);
    }
    bool fieldIsNull(const std::string& n) const { return QXRecordSetGetters::fieldIsNull(m_fields, n); }
    std::optional<QXBytes> getBlob(const std::string& n) const { return QXRecordSetGetters::getBlob(m_fields, n); }
    std::optional<double> getDateTime(const std::string& n) const {
        return QXRecordSetGetters::getDateTime(m_fields, n);
    }
    QXSQLValue getNumber(const std::string& n) const { return QXRecordSetGetters::getNumber(m_fields, n); }
    double getDouble(const std::string& n) const { return QXRecordSetGetters::getDouble(m_fields, n); }
    float getFloat(const std::string& n) const { return QXRecordSetGetters::getFloat(m_fields, n); }
    std::uint8_t getInt8(const std::string& n) const { return QXRecordSetGetters::getInt8(m_fields, n); }
    std::uint16_t getInt16(const std::string& n) const { return QXRecordSetGetters::getInt16(m_fields, n); }
    std::uint32_t getInt32(const std::string& n) const { return QXRecordSetGetters::getInt32(m_fields, n); }
    std::int64_t getInt64(const std::string& n) const { return QXRecordSetGetters::getInt64(m_fields, n); }
    std::optional<std::string> getString(const std::string& n) const {
        return QXRecordSetGetters::getString(m_fields, n);
    }

    auto begin() const { return m_fields.begin(); }
    auto end() const { return m_fields.end(); }
    std::string description() const;

private:
    QXSQLFieldMap m_fields;
};

// The rows of a query in order.
class QXSQLRecordSet {
public:
    QXSQLRecordSet() = default;
    explicit QXSQLRecordSet(std::vector<std::shared_ptr<QXSQLRecord>> records) : m_records(std::move(records)) {}
    static std::shared_ptr<QXSQLRecordSet> recordSet() { return std::make_shared<QXSQLRecordSet>(); }
    static std::shared_ptr<QXSQLRecordSet> recordSetWithRecords(std::vector<std::shared_ptr<QXSQLRecord>> records) {
        return std::make_shared<QXSQLRecordSet>(std::move(records));
    }

    std::size_t count() const { return m_records.size(); }
    // An index past the end raises "NSRangeException".
    const std::shared_ptr<QXSQLRecord>& recordAtIndex(std::size_t index) const;
    void addRecord(std::shared_ptr<QXSQLRecord> record) { m_records.push_back(std::move(record)); }
    const std::vector<std::shared_ptr<QXSQLRecord>>& records() const { return m_records; }
    auto begin() const { return m_records.begin(); }
    auto end() const { return m_records.end(); }
    std::string description() const;

private:
    std::vector<std::shared_ptr<QXSQLRecord>> m_records;
};
