/*
 * Reads typed values out of a dictionary whose values are std::any. The readers go through find,
 * which turns a null dictionary, a missing key and an empty value into one null answer, and then
 * try the stored types one by one. A value of an unexpected type reads as nothing instead of
 * throwing. For requests, fields passes each entry through fieldValue, which in turn uses number
 * for the numeric types.
 */
#include "Kit/shared/LMTracker/DataManagement/Services/HTTP/lmdictionary.h"

#include <cmath>

namespace lmdict {

// Accepts a dictionary stored by value or through a shared pointer. The result is borrowed: it
// stays valid only while the std::any, or another owner of the shared dictionary, keeps it alive.
const LMDictionary* fromAny(const std::any& value) {
    if (auto d = std::any_cast<LMDictionary>(&value))
        return d;
    if (auto p = std::any_cast<std::shared_ptr<LMDictionary>>(&value))
        return p->get();
    return nullptr;
}

const std::any* find(const LMDictionary* dictionary, const std::string& key) {
    if (!dictionary)
        return nullptr;
    auto it = dictionary->find(key);
    if (it == dictionary->end() || !it->second.has_value())
        return nullptr;
    return &it->second;
}

std::optional<std::string> string(const LMDictionary* dictionary, const std::string& key) {
    const std::any* value = find(dictionary, key);
    if (!value)
        return std::nullopt;
    if (auto s = std::any_cast<std::string>(value))
        return *s;
    // The second test guards against a stored null pointer, from which no std::string may be
    // built.
    if (auto c = std::any_cast<const char*>(value); c && *c)
        return std::string(*c);
    if (auto j = std::any_cast<nlohmann::json>(value); j && j->is_string())
        return j->get<std::string>();
    return std::nullopt;
}

std::optional<double> number(const LMDictionary* dictionary, const std::string& key) {
    const std::any* value = find(dictionary, key);
    if (!value)
        return std::nullopt;
    // std::any_cast matches the exact type and converts nothing, so each numeric type needs its
    // own test; a stored short, for one, gives nothing.
    if (auto v = std::any_cast<int>(value))
        return *v;
    if (auto v = std::any_cast<unsigned>(value))
        return *v;
    if (auto v = std::any_cast<long>(value))
        return static_cast<double>(*v);
    if (auto v = std::any_cast<long long>(value))
        return static_cast<double>(*v);
    if (auto v = std::any_cast<unsigned long>(value))
        return static_cast<double>(*v);
    if (auto v = std::any_cast<double>(value))
        return *v;
    if (auto v = std::any_cast<float>(value))
        return *v;
    if (auto v = std::any_cast<bool>(value))
        return *v ? 1 : 0;
    if (auto j = std::any_cast<nlohmann::json>(value); j && (j->is_number() || j->is_boolean()))
        return j->is_boolean() ? (j->get<bool>() ? 1 : 0) : j->get<double>();
    return std::nullopt;
}

std::optional<bool> boolean(const LMDictionary* dictionary, const std::string& key) {
    auto value = number(dictionary, key);
    if (!value)
        return std::nullopt;
    // Any number but zero counts as true, so 2 and 0.5 do; the text "true" is no number and gives
    // nothing.
    return *value != 0;
}

std::optional<std::vector<std::string>> strings(const LMDictionary* dictionary, const std::string& key) {
    const std::any* value = find(dictionary, key);
    if (!value)
        return std::nullopt;
    if (auto v = std::any_cast<std::vector<std::string>>(value))
        return *v;
    if (auto j = std::any_cast<nlohmann::json>(value); j && j->is_array()) {
        std::vector<std::string> texts;
        // Elements that are not text are dropped: ["a", 3, "b"] gives "a" and "b", and an array
        // with no text gives an empty vector, not nothing.
        for (const auto& element : *j)
            if (element.is_string())
                texts.push_back(element.get<std::string>());
        return texts;
    }
    return std::nullopt;
}

std::optional<LKLocation> location(const LMDictionary* dictionary, const std::string& key) {
    if (auto l = get<LKLocation>(dictionary, key))
        return *l;
    // The value may also have been stored as an optional; an empty one comes back as nothing.
    if (auto l = get<std::optional<LKLocation>>(dictionary, key))
        return *l;
    return std::nullopt;
}

std::optional<nlohmann::json> fieldValue(const std::any& value) {
    if (!value.has_value())
        return std::nullopt;
    if (auto s = std::any_cast<std::string>(&value))
        return nlohmann::json(*s);
    // Must come before the number step, since number() also accepts a bool and would turn true
    // into "1".
    if (auto b = std::any_cast<bool>(&value))
        return nlohmann::json(*b ? "true" : "false");
    if (auto v = std::any_cast<std::vector<std::string>>(&value))
        return nlohmann::json(*v);
    if (auto j = std::any_cast<nlohmann::json>(&value))
        return j->is_null() ? std::nullopt : std::optional<nlohmann::json>(*j);
    // number() reads from a dictionary, so the value is wrapped in one with a single entry.
    LMDictionary one{{"v", value}};
    if (auto n = number(&one, "v")) {
        // Whole numbers become text without a fraction: 3.0 gives "3", while 2.5 stays a JSON
        // number. The bound lies just under 2 to the power 53, where a double still holds each
        // whole number exactly and the cast to long long cannot overflow.
        if (std::isfinite(*n) && *n == std::floor(*n) && std::fabs(*n) < 9.0e15)
            return nlohmann::json(std::to_string(static_cast<long long>(*n)));
        return nlohmann::json(*n);
    }
    return std::nullopt;
}

LMHTTPFields fields(const LMDictionary* dictionary) {
    LMHTTPFields result;
    if (!dictionary)
        return result;
    for (const auto& [key, value] : *dictionary)
        if (auto field = fieldValue(value))
            result.emplace_back(key, *field);
    return result;
}

} // namespace lmdict
