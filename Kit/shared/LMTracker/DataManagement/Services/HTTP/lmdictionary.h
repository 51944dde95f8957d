#pragma once
// Reading the values of a requester's dictionary (LMDictionary) by the kind a request needs.
#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmhttpservicecall.h"
#include "Kit/shared/LMTracker/Models/lklocation.h"

namespace lmdict {

// The dictionary a tuple's user data holds; nothing when it holds none.
const LMDictionary* fromAny(const std::any& value);

const std::any* find(const LMDictionary* dictionary, const std::string& key);
template <class T> const T* get(const LMDictionary* dictionary, const std::string& key) {
    const std::any* value = find(dictionary, key);
    return value ? std::any_cast<T>(value) : nullptr;
}
// Text (std::string or const char*).
std::optional<std::string> string(const LMDictionary* dictionary, const std::string& key);
// Any number kind or a boolean.
std::optional<double> number(const LMDictionary* dictionary, const std::string& key);
std::optional<bool> boolean(const LMDictionary* dictionary, const std::string& key);
// A vector of text, or a JSON array of text.
std::optional<std::vector<std::string>> strings(const LMDictionary* dictionary, const std::string& key);
std::optional<LKLocation> location(const LMDictionary* dictionary, const std::string& key);
// A value as a request field: text, numbers and booleans as their text, arrays of text, JSON; nothing otherwise.
std::optional<nlohmann::json> fieldValue(const std::any& value);
// Every entry that makes a field, in key order.
LMHTTPFields fields(const LMDictionary* dictionary);

} // namespace lmdict
