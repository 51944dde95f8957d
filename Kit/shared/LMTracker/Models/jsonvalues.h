#pragma once

// Reading optional text fields of a service reply or a stored dictionary.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace lkjson {

// The text under `key`, or nothing when it is missing or not text.
inline std::optional<std::string> string(const nlohmann::json& dictionary, const char* key) {
    auto it = dictionary.find(key);
    if (it == dictionary.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// The text under `key` where the dictionary has that key, otherwise under `fallback`.
inline std::optional<std::string> firstString(const nlohmann::json& dictionary, const char* key, const char* fallback) {
    return dictionary.contains(key) ? string(dictionary, key) : string(dictionary, fallback);
}

} // namespace lkjson
