#pragma once
// Strings tables, the text files of a bundle's localised strings: entries `"key" = "value";` (or `"key";` for a
// value equal to its key), with /* */ and // comments between them. Quoted strings take the escapes \" \\ \' \n \t
// \r and \Uxxxx (UTF-16 units, surrogate pairs joined); any other escaped character stands for itself. Unquoted
// keys and values of letters, digits and _$+/:.- are allowed. The text is UTF-8 (a byte-order mark is skipped) or
// UTF-16 with a byte-order mark. A later entry for a key replaces an earlier one.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

constexpr std::size_t kMaxStringsTableBytes = 4u << 20;

// The table's entries; none when the text is not a well-formed table, with the reason (and its line) in *error.
std::optional<std::map<std::string, std::string>> parseStringsTable(const std::vector<std::uint8_t>& bytes,
                                                                    std::string* error = nullptr);

} // namespace platform
