#pragma once
// Statement parameters as the database's tables write them, shared by the files that make up LMDatabase.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Kit/shared/QXSQLiteFW/qxsqlfield.h"

namespace lmdbfields {

inline QXSQLFieldPointer null() { return QXSQLField::fieldWithValue(QXSQLValue{}); }
inline QXSQLFieldPointer int32(std::int32_t value) { return QXSQLField::fieldWithInt64(value); }
inline QXSQLFieldPointer int64(std::int64_t value) { return QXSQLField::fieldWithInt64(value); }

// The text, or NULL when there is none.
inline QXSQLFieldPointer text(const std::optional<std::string>& value) {
    return value ? QXSQLField::fieldWithString(*value) : null();
}

inline std::vector<QXSQLFieldPointer> texts(const std::vector<std::string>& values) {
    std::vector<QXSQLFieldPointer> fields;
    for (const auto& value : values)
        fields.push_back(QXSQLField::fieldWithString(value));
    return fields;
}

// "?, ?, ?" for a statement's list of `count` parameters.
inline std::string placeholders(std::size_t count) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i)
        list += i ? ", ?" : "?";
    return list;
}

} // namespace lmdbfields
